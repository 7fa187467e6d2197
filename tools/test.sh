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

echo "== format and static analysis of the shipped code"
tools/format.sh --check
tools/lint.sh

echo "== normal build: C++ tests"
# The shipped targets build without a -Wshadow/-Wconversion/-Wsign-conversion warning.
# build/dev is the tree tests/conftest.py and the benchmarks use when told no other.
configure_and_build build/dev -DCMAKE_BUILD_TYPE=Release -DSONDREL_STRICT_WARNINGS=ON
ctest --test-dir build/dev --output-on-failure -j "$jobs"

echo "== Windows build: Dravelin.dll and its tests under wine"
# Compares its rendered blocks with the reference the normal build just wrote.
cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DDRAVELIN_REFERENCE="$ROOT/build/dev/reference/dravelin_blocks.f32" >/dev/null
cmake --build build/windows -j "$jobs"
ctest --test-dir build/windows --output-on-failure -j "$jobs"

echo "== wheel: built once with the README's commands, installed into a fresh environment"
# The README's own commands build the wheel and install it into ~/sondrel-env,
# here build/wheel/sondrel-env; nothing is compiled on the way in. Built before
# the legs that run together below, which all read dist/.
rm -rf build/wheel
mkdir -p build/wheel
HOME=$ROOT/build/wheel bash -euo pipefail -c "$(python tests/readme_blocks.py tools/wheel.sh)"
wheel_env=$ROOT/build/wheel/sondrel-env
"$wheel_env/bin/python" -m pip install -q --disable-pip-version-check --only-binary=:all: -r tests/requirements.txt

# The wheel and sanitizer legs run beside the normal leg (most of a pytest run
# waits on children and the audio server, so the legs share the cores well);
# the output of each is kept in build/<leg>-leg.log and printed when it ends.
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

declare -A leg_pid
begin_leg() {  # name: runs <name>_leg in the background
    echo "== $1 leg begun beside the others (its output: build/$1-leg.log, printed when it ends)"
    "$1_leg" >"$ROOT/build/$1-leg.log" 2>&1 &
    leg_pid[$1]=$!
}
end_legs() {  # on a failure here: the legs still running go with the script
    local pid
    for pid in "${leg_pid[@]}"; do
        pkill -TERM -P "$pid" 2>/dev/null || true
        kill "$pid" 2>/dev/null || true
    done
}
await_leg() {  # name: waits for it, prints its output, fails if it failed
    local status=0
    echo "== waiting for the $1 leg"
    wait "${leg_pid[$1]}" || status=$?
    unset "leg_pid[$1]"
    cat "$ROOT/build/$1-leg.log"
    ((status == 0)) || { echo "== the $1 leg failed (status $status)"; exit "$status"; }
}
trap end_legs EXIT
begin_leg sanitizer
begin_leg wheel

echo "== normal build: pytest on the installed module and plug-in"
installed_dravelin="$(python -c 'import sys; print(sys.prefix)')/lib/vst/Dravelin.so"
(cd tests && python -c 'import sondrel; print("sondrel from", sondrel.__file__)')
SONDREL_BUILD=$ROOT/build/dev SONDREL_DRAVELIN=$installed_dravelin python -m pytest -q "${pytest_args[@]}"

await_leg wheel
await_leg sanitizer
trap - EXIT

echo "== all tests passed"
