#!/usr/bin/env bash
# Sets a fresh machine up for this project: the Debian packages it needs and a
# project virtual environment (.venv) with the Python packages.
#   tools/setup.sh build   what building and playing need
#   tools/setup.sh test    that, plus what the tests use (real plug-ins, audio server, encoders)
set -euo pipefail
cd "$(dirname "$0")/.."

profile=${1:-build}

BUILD_PACKAGES=(g++ pkg-config python3-venv portaudio19-dev libsndfile1-dev libsoxr-dev liblilv-dev lv2-dev)
TEST_PACKAGES=(libgtest-dev pulseaudio pulseaudio-utils libasound2-plugins alsa-utils sox libsox-fmt-all
               espeak-ng dpf-plugins-vst lsp-plugins-vst zynaddsubfx-vst dragonfly-reverb-vst
               iem-plugin-suite-vst zam-plugins amsynth nodejs
               lsp-plugins-lv2 x42-plugins swh-lv2 mda-lv2
               cppcheck clang-format)  # tools/lint.sh, tools/format.sh --check
# The Windows leg of the tests: Dravelin.dll cross-built, its tests run under wine.
WINDOWS_TEST_PACKAGES=(g++-mingw-w64-x86-64 wine wine64 googletest)

packages=("${BUILD_PACKAGES[@]}")
[[ $profile == test ]] && packages+=("${TEST_PACKAGES[@]}")
[[ $profile == test ]] && packages+=("${WINDOWS_TEST_PACKAGES[@]}")

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# python3-venv is only needed when the python3 in use lacks venv.
if python3 -c 'import venv, ensurepip' 2>/dev/null; then
    missing=("${missing[@]/python3-venv}")
fi
read -r -a missing <<< "${missing[*]:-}"

if ((${#missing[@]})); then
    if [[ $(id -u) == 0 ]]; then
        sudo=()
    elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
        sudo=(sudo)
    else
        echo "These Debian packages are missing and I cannot install them (not root, no sudo):" >&2
        echo "  ${missing[*]}" >&2
        echo "Install them with: apt-get install ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing Debian packages: ${missing[*]}"
    # Two set-ups started together would otherwise fail at once on "Could not get lock".
    lock_wait=(-o DPkg::Lock::Timeout=600)
    echo "(if another package manager holds the lock, this waits for it, up to 10 minutes)"
    "${sudo[@]}" apt-get "${lock_wait[@]}" update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${lock_wait[@]}" install -y -qq "${missing[@]}" >/dev/null
fi

if [[ ! -x .venv/bin/python ]]; then
    echo "Creating the project virtual environment in .venv"
    python3 -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check --upgrade pip
# What building needs (--no-build-isolation below builds with what is here);
# numpy comes with the module.
.venv/bin/python -m pip install -q --disable-pip-version-check "scikit-build-core>=0.8" cmake ninja
if [[ $profile == test ]]; then
    .venv/bin/python -m pip install -q --disable-pip-version-check -r tests/requirements.txt
fi

echo "Building and installing sondrel and Dravelin into .venv"
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
