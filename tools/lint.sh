#!/usr/bin/env bash
# Static analysis of the product code (the module, the host program, Dravelin and
# the VST 2 and VST3 declarations): the layout's include rules (tools/check_layers.py),
# then cppcheck; exits non-zero on any finding. A
# finding that is wrong is silenced where it stands, with the reason:
#   // cppcheck-suppress <id>  (why)
# Each configuration of the preprocessor is checked, the Windows branches too.
set -euo pipefail
cd "$(dirname "$0")/.."

python3 tools/check_layers.py

command -v cppcheck >/dev/null || { echo "cppcheck is missing (Debian package cppcheck)" >&2; exit 1; }
# Kept results: a second run checks only what changed.
mkdir -p build/cppcheck
# python and posix: cppcheck's own descriptions of the CPython and POSIX
# interfaces (Py_RETURN_NONE returns, for one), as their headers are not read.
exec cppcheck --enable=warning,style,performance,portability --inline-suppr --std=c++17 \
    --error-exitcode=1 -q --library=python --library=posix -I . -I sondrel \
    --cppcheck-build-dir=build/cppcheck -j "$(nproc)" \
    sondrel dravelin vsthost vst vst3
