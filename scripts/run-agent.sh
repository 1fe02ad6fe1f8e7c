#!/usr/bin/env bash
# Builds the agent and starts it from its build-tree bundle, on this computer's real devices
# and session bus, until it is stopped (Ctrl-C). Before it starts, it says what it runs: the
# bundle, the handset IDs it serves, the session bus it found or not, and where its login
# item goes. The login item goes to a temporary folder, removed afterwards, unless
# --install-login-item is given: a developer's run leaves the user's login items alone.
set -euo pipefail
cd "$(dirname "$0")/.."
script=run-agent.sh
usage='usage: scripts/run-agent.sh [--install-login-item] [--help] [--version]
Builds the agent (preset dev, or TARNWICK_PRESET) and runs it from its build-tree bundle on your
real devices and session bus until you press Ctrl-C (or send it SIGTERM).
  --install-login-item  let the agent add its login item to your real login items
                        (${XDG_CONFIG_HOME:-~/.config}/autostart), so that this build
                        tree'\''s agent starts at your next login; without it the item goes
                        to a temporary folder that is removed when the agent ends
  --help                this text
  --version             the version
'
. scripts/lib/command-line.sh

install_login_item=0
for arg in "$@"; do
  case "$arg" in
    --install-login-item) install_login_item=1 ;;
    *)
      tarnwick_common_option "$arg"
      tarnwick_bad_usage "unexpected argument $arg"
      ;;
  esac
done

preset="${TARNWICK_PRESET:-dev}"
scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target TarnwickApp >&2
build="$PWD/build/$preset"
bundle="$build/Applications/HXBSkypePlugIn/HXBSkypePlugIn.app"
agent="$bundle/Contents/MacOS/TarnwickApp"

say() {
  printf 'run-agent: %s\n' "$*" >&2
}

# A USB ID from the build's cache ("0x1209") as the agent's trace and lsusb show it ("1209").
cached_id() {
  local value
  value=$(sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt")
  printf '%04x' "$((value))"
}

real_config="${XDG_CONFIG_HOME:-$HOME/.config}"
served="$(cached_id TARNWICK_SUPPORTED_VENDOR_ID):$(cached_id TARNWICK_SUPPORTED_PRODUCT_ID) (this build's supported handset)"
for file in /etc/tarnwick/handsets.conf "$real_config/tarnwick/handsets.conf"; do
  if [ -f "$file" ]; then
    served="$served, and those listed in $file"
  fi
done

if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  bus="found: $DBUS_SESSION_BUS_ADDRESS"
elif [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -S "$XDG_RUNTIME_DIR/bus" ]; then
  bus="found: unix:path=$XDG_RUNTIME_DIR/bus"
else
  bus="not found: the agent will reach no softphone (start one with dbus-run-session -- scripts/run-agent.sh, or log in to a desktop session)"
fi

config=
cleanup() {
  if [ -n "$config" ]; then
    rm -rf -- "$config"
  fi
}
trap cleanup EXIT
if [ "$install_login_item" = 1 ]; then
  login_item="$real_config/autostart (your real login items: this build tree's agent starts at your next login)"
else
  config=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-run-agent.XXXXXX")
  # The handsets the user lists are served all the same.
  if [ -d "$real_config/tarnwick" ]; then
    ln -s "$real_config/tarnwick" "$config/tarnwick"
  fi
  export XDG_CONFIG_HOME="$config"
  login_item="$config/autostart (a temporary folder, removed when the agent ends; --install-login-item writes your real login items)"
fi

say "agent: $agent"
say "bundle: $bundle"
say "handsets served: $served"
say "session bus $bus"
say "login item: $login_item"
say "running; Ctrl-C stops it"

# The agent runs as a child, so that the temporary folder is removed after it ends, in a
# session of its own, so that the terminal's Ctrl-C reaches this script alone: Ctrl-C,
# SIGTERM and SIGHUP reach the agent once, as SIGTERM (it darkens the lamps and closes the
# devices first).
setsid "$agent" &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true' INT TERM HUP
# A wait cut short by a signal returns while the agent still runs: wait again.
while kill -0 "$pid" 2>/dev/null; do
  wait "$pid" || true
done
wait "$pid" && status=0 || status=$?
say "the agent ended with status $status"
exit "$status"
