#!/usr/bin/env bash
# The main command: sets the machine up, builds, and plays a short sound
# through the Dravelin ring modulator on the default output device.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh build
exec .venv/bin/python examples/demo.py "$@"
