#!/usr/bin/env bash
# Builds the agent and starts it from its build-tree bundle. It runs until stopped (Ctrl-C).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target TarnwickApp
exec build/dev/Applications/HXBSkypePlugIn/HXBSkypePlugIn.app/Contents/MacOS/TarnwickApp "$@"
