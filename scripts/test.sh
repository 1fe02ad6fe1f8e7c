#!/usr/bin/env bash
# Runs every test: installs what is missing, builds with warnings as errors, runs CTest.
# With the ci preset it first builds the Debian package, which the install tests install.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
preset="${TARNWICK_PRESET:-ci}"
if [ "$preset" = ci ]; then
  deb=$(scripts/package.sh | tail -n 1)
  export TARNWICK_TEST_DEB="$PWD/$deb"
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" "$@"
