#!/usr/bin/env bash
# Formats the C++ files by .clang-format.
#   tools/format.sh [FILE...]           rewrites them in place (all of the tree's by default)
#   tools/format.sh --check [FILE...]   changes nothing: names each file that formatting would
#                                       change and exits non-zero if there is one
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [[ ${1:-} == --check ]]; then
    check=1
    shift
fi
if (($#)); then
    files=("$@")
else
    mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
fi
command -v clang-format >/dev/null || { echo "clang-format is missing (Debian package clang-format)" >&2; exit 1; }

if ((!check)); then
    clang-format --style=file -i "${files[@]}"
    exit 0
fi
unformatted=0
for f in "${files[@]}"; do
    if ! clang-format --style=file "$f" | cmp -s - "$f"; then
        echo "$f"
        unformatted=$((unformatted + 1))
    fi
done
if ((unformatted)); then
    echo "$unformatted file(s) differ from .clang-format; tools/format.sh rewrites them" >&2
    exit 1
fi
