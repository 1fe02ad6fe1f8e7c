#!/usr/bin/env bash
# Runs every test: installs what is missing, builds with warnings as errors, runs CTest.
# With the ci preset it first builds the Debian package, which the install tests install.
set -euo pipefail
cd "$(dirname "$0")/.."
script=test.sh
usage='usage: scripts/test.sh [--help] [--version] [CTEST-ARGUMENT...]
Runs every test: installs the Debian packages that are missing, builds with warnings as errors
and runs CTest, to which the arguments go (for example -R Handsets -j4 --output-on-failure).
With the ci preset (the default; TARNWICK_PRESET names another) it first builds the Debian
package, which the install tests install.
'
. scripts/lib/command-line.sh
case "${1:-}" in
  --help | -h | --version) tarnwick_common_option "$1" ;;
esac
# The other arguments go to ctest: an option that ctest does not list is refused now, not
# after the build.
ctest_options=$(ctest --help 2>/dev/null || true)
for arg in "$@"; do
  case "$arg" in
    --*) name=${arg%%=*} ;;
    -?*) name=${arg:0:2} ;;
    *) continue ;;
  esac
  if ! printf '%s\n' "$ctest_options" | grep -qE -- "(^|[ ,])${name}([ ,=<]|\$)"; then
    tarnwick_bad_usage "unknown option $arg (not one of ctest's)"
  fi
done
scripts/install-deps.sh
preset="${TARNWICK_PRESET:-ci}"
if [ "$preset" = ci ]; then
  deb=$(scripts/package.sh | tail -n 1)
  export TARNWICK_TEST_DEB="$PWD/$deb"
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" "$@"
