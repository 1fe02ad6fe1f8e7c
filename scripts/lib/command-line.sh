# Sourced by the README scripts (not run on its own): the project's version, read from the
# one place the build reads it (project(Tarnwick VERSION ...) in the top CMakeLists.txt),
# and the command-line manners that the scripts share with the programs: --help and
# --version on standard output with status 0 and nothing else done; a bad option as one
# line and the usage hint on standard error with status 2.
#
# The sourcing script sets `script` (its name, e.g. run-agent.sh) and `usage` (its usage
# text) and has cd'd to the top of the source tree.

tarnwick_version() {
  sed -n 's/^project(Tarnwick VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt
}

# tarnwick_bad_usage LINE: prints "SCRIPT: LINE" and the hint; exits 2.
tarnwick_bad_usage() {
  printf '%s: %s\nTry '\''%s --help'\''.\n' "$script" "$1" "$script" >&2
  exit 2
}

# tarnwick_common_option ARG: answers --help and --version (and exits 0); exits 2 on any
# other option. Returns for an argument that is not an option.
tarnwick_common_option() {
  case "$1" in
    --help | -h) printf '%s' "$usage"; exit 0 ;;
    --version) printf '%s %s\n' "$script" "$(tarnwick_version)"; exit 0 ;;
    -*) tarnwick_bad_usage "unknown option $1" ;;
  esac
}
