#!/usr/bin/env bash
# Runs every test: sets the machine up, then C++ tests (CTest) and pytest on a
# normal build, Dravelin's tests on a Windows build under wine, the suite again
# on the binary wheel installed into a fresh environment, and all of it again on
# an AddressSanitizer + UndefinedBehaviorSanitizer build, which runs beside the
# normal and wheel legs. Exits non-zero on any failure.
#   tools/test.sh [PYTEST ARGUMENTS]
# Arguments go to every pytest run in place of its default target, tests/
# (pytest still collects tests/ when they are only options):
#   tools/test.sh tests/test_module.py -k millisleep
#   tools/test.sh -x --lf
# SONDREL_SKIP_SETUP=1 skips tools/setup.sh, for a machine already set up.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
pytest_args=("$@")
((${#pytest_args[@]})) || pytest_args=(tests)

[[ ${SONDREL_SKIP_SETUP:-} == 1 ]] || tools/setup.sh test
source .venv/bin/activate
unset PYTHONPATH
jobs=$(nproc)

configure_and_build() {  # build-dir, extra cmake arguments...
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja -DSONDREL_TESTS=ON -DPython_EXECUTABLE="$ROOT/.venv/bin/python" "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

# Every run keeps its own logs, one a leg, in build/test-runs/<time>-<pid>/
# (build/test-runs/latest names the newest). A leg that fails does not stop
# the others: each runs to its end, and the run ends with every leg's summary
# and log and one line naming the legs that passed. Ctrl-C stops them all.
run_dir=$ROOT/build/test-runs/$(date -u +%Y%m%d-%H%M%S)-$$
mkdir -p "$run_dir"
ln -sfn "$run_dir" "$ROOT/build/test-runs/latest"
LEGS=(static normal windows wheel sanitizer)
declare -A leg_status leg_pid  # status: the exit status, or why the leg did not run

static_checks() {
    echo "== format and static analysis of the shipped code"
    tools/format.sh --check
    tools/lint.sh
}

normal_build() {
    echo "== normal build"
    # The shipped targets build without a -Wshadow/-Wconversion/-Wsign-conversion warning.
    # build/dev is the tree tests/conftest.py and the benchmarks use when told no other.
    configure_and_build build/dev -DCMAKE_BUILD_TYPE=Release -DSONDREL_STRICT_WARNINGS=ON
}

normal_ctest() {
    echo "== normal build: C++ tests"
    ctest --test-dir build/dev --output-on-failure -j "$jobs"
}

windows_leg() {
    echo "== Windows build: Dravelin.dll and its tests under wine"
    # Compares its rendered blocks with the reference the normal build just wrote.
    cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DDRAVELIN_REFERENCE="$ROOT/build/dev/reference/dravelin_blocks.f32" >/dev/null
    cmake --build build/windows -j "$jobs"
    ctest --test-dir build/windows --output-on-failure -j "$jobs"
}

wheel_env=$ROOT/build/wheel/sondrel-env
wheel_build() {
    echo "== wheel: built once with the README's commands, installed into a fresh environment"
    # The README's own commands build the wheel and install it into ~/sondrel-env,
    # here build/wheel/sondrel-env; nothing is compiled on the way in. Built before
    # the legs that run together below, which all read dist/.
    rm -rf build/wheel
    mkdir -p build/wheel
    HOME=$ROOT/build/wheel bash -euo pipefail -c "$(python tests/readme_blocks.py tools/wheel.sh)"
    "$wheel_env/bin/python" -m pip install -q --disable-pip-version-check --only-binary=:all: -r tests/requirements.txt
}

# The wheel and sanitizer legs run beside the normal leg (most of a pytest run
# waits on children and the audio server, so the legs share the cores well);
# the output of each is kept in its log and printed when it ends.
wheel_leg() {
    echo "== wheel: the suite run against the installed wheel"
    deactivate
    source "$wheel_env/bin/activate"
    (cd tests && python -c 'import sondrel; print("sondrel from", sondrel.__file__)')
    # The fixtures come from build/dev.
    SONDREL_WHEEL=1 SONDREL_BUILD=$ROOT/build/dev SONDREL_DRAVELIN=$wheel_env/lib/vst/Dravelin.so \
        python -m pytest -q "${pytest_args[@]}"
}

sanitizer_leg() {
    echo "== sanitizer build: C++ tests"
    san_runtime="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
    # Huge requests from Python (numpy.zeros(2**40)) must fail as MemoryError, not abort.
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:suppressions=$ROOT/tools/asan.supp
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    configure_and_build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONDREL_SANITIZE=ON
    ctest --test-dir build/asan --output-on-failure -j "$jobs"

    echo "== sanitizer build: pytest"
    SONDREL_BUILD=$ROOT/build/asan PYTHONPATH=$ROOT/build/asan/python LD_PRELOAD=$san_runtime \
        python -m pytest -q "${pytest_args[@]}"
}

normal_suite() {
    echo "== normal build: pytest on the installed module and plug-in"
    installed_dravelin="$(python -c 'import sys; print(sys.prefix)')/lib/vst/Dravelin.so"
    (cd tests && python -c 'import sondrel; print("sondrel from", sondrel.__file__)')
    SONDREL_BUILD=$ROOT/build/dev SONDREL_DRAVELIN=$installed_dravelin python -m pytest -q "${pytest_args[@]}"
}

# A step of a leg, shown as it runs and kept in the leg's log. It runs in a
# subshell of its own, where a failing command ends the step (set -e), not the
# run; a leg's status is that of its first step that failed. Not called as a
# condition: there bash would ignore set -e inside it.
step() {  # leg, function
    local status=0
    ( "$2" 2>&1 | tee -a "$run_dir/$1.log" ) &
    wait $! || status=$?
    [[ ${leg_status[$1]:-0} != 0 ]] || leg_status[$1]=$status
}
passing() { [[ ${leg_status[$1]:-} == 0 ]]; }  # leg
declare -A leg_shown  # bytes of a leg's log already shown when it went into the background
begin_leg() {  # leg, function: runs it in the background
    echo "== $1 leg begun beside the others (its output: $run_dir/$1.log, printed when it ends)"
    leg_shown[$1]=$(stat -c %s "$run_dir/$1.log" 2>/dev/null || echo 0)
    "$2" >>"$run_dir/$1.log" 2>&1 &
    leg_pid[$1]=$!
}
await_leg() {  # leg: waits for it and prints its output
    local status=0
    echo "== waiting for the $1 leg"
    wait "${leg_pid[$1]}" || status=$?
    unset "leg_pid[$1]"
    tail -c +$((leg_shown[$1] + 1)) "$run_dir/$1.log"
    [[ ${leg_status[$1]:-0} != 0 ]] || leg_status[$1]=$status
}
stop_legs() {  # the legs still running, on Ctrl-C or a failure of the script itself
    local leg pid
    for leg in "${!leg_pid[@]}"; do
        pid=${leg_pid[$leg]}
        pkill -TERM -P "$pid" 2>/dev/null || true
        kill "$pid" 2>/dev/null || true
        leg_status[$leg]="stopped"
    done
}
summary() {
    local leg status passed=() others=()
    echo "== summary (logs in $run_dir, $SECONDS s in all)"
    for leg in "${LEGS[@]}"; do
        status=${leg_status[$leg]:-not run}
        if [[ $status == 0 ]]; then
            printf '%-10s passed      %s\n' "$leg" "$run_dir/$leg.log"
            passed+=("$leg")
        else
            [[ $status =~ ^[0-9]+$ ]] && status="failed (status $status)"
            printf '%-10s %s  %s\n' "$leg" "$status" "$run_dir/$leg.log"
            others+=("$leg: $status")
        fi
        # What its test runs counted: CTest's and pytest's last lines.
        if [[ -f $run_dir/$leg.log ]]; then
            grep -E '^[0-9]+% tests passed|^(=+ )?[0-9]+ (passed|failed|errors?)\b.* in [0-9.]+s' "$run_dir/$leg.log" |
                sed 's/^/            /' || true
        fi
    done
    if ((${#others[@]})); then
        echo "== legs passed: ${passed[*]:-none}; not passed: $(IFS=,; echo "${others[*]}" | sed 's/,/, /g')"
        return 1
    fi
    echo "== legs passed: ${passed[*]} (all tests passed)"
}
trap stop_legs EXIT
trap 'stop_legs; trap - EXIT INT TERM; summary || true; exit 130' INT TERM

step static static_checks
step normal normal_build
normal_built=${leg_status[normal]}
if [[ $normal_built == 0 ]]; then
    step normal normal_ctest
    step windows windows_leg
    step wheel wheel_build
    if passing wheel; then
        begin_leg wheel wheel_leg
    fi
else
    leg_status[windows]="not run (the normal build failed)"
    leg_status[wheel]="not run (the normal build failed)"
fi
begin_leg sanitizer sanitizer_leg
if [[ $normal_built == 0 ]]; then
    step normal normal_suite
fi

if [[ -n ${leg_pid[wheel]:-} ]]; then
    await_leg wheel
fi
await_leg sanitizer
trap - EXIT INT TERM
summary
