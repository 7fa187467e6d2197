#!/bin/sh
# Runs a Windows program under wine in a private prefix of its own, in a
# temporary folder that goes when the program ends; answers the program's exit
# status. No display is needed for console programs.
set -eu
prefix=$(mktemp -d "${TMPDIR:-/tmp}/wineprefix.XXXXXX")
cleanup() {
    WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
    rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Creating the prefix talks a lot; the program's own output is what matters.
wine wineboot --init >/dev/null 2>&1
wine "$@"
