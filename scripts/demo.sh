#!/usr/bin/env bash
# The demo: the real agent from its build-tree bundle, a virtual handset plugged in
# through umockdev, and the softphone simulator on a private session bus. You play
# both sides: make a call ring at the softphone, lift the handset to answer it,
# watch the lamps, put it down to hang up.
#
# Nothing of your desktop is touched: the bus, the handset and the agent's login
# item all live in a temporary folder that goes when the demo ends.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh
preset="${TARNWICK_PRESET:-dev}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target TarnwickApp virtual-handset softphone-simulator >/dev/null
build="$root/build/$preset"
agent="$build/Applications/HXBSkypePlugIn/HXBSkypePlugIn.app/Contents/MacOS/TarnwickApp"

work="$(mktemp -d /tmp/tarnwick-demo-XXXXXX)"
pids=()
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=$work/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/></policy></busconfig>
CONF
dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=1 >"$work/bus.address" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do grep -q 'guid=' "$work/bus.address" 2>/dev/null && break; sleep 0.05; done
address="$(head -n 1 "$work/bus.address")"

mkfifo "$work/softphone.in" "$work/handset.in"
"$build/tools/softphone-simulator/softphone-simulator" --address "$address" <"$work/softphone.in" \
  > >(sed -u 's/^/softphone: /') 2>&1 &
pids+=($!)
exec 3>"$work/softphone.in"
for _ in $(seq 100); do busctl --address="$address" status com.Skype.API >/dev/null 2>&1 && break; sleep 0.05; done

DBUS_SESSION_BUS_ADDRESS="$address" XDG_CONFIG_HOME="$work/config" \
  "$build/tools/virtual-handset/virtual-handset" --plug 1 -- "$agent" <"$work/handset.in" \
  > >(sed -u -e 's/^Handle_/agent: Handle_/') 2>&1 &
pids+=($!)
exec 4>"$work/handset.in"

cat <<'HELP'
Tarnwick demo. Commands:
  at the softphone:  ring, answer, hangup, logout, login, calls, status
  at the handset:    lift, replace, press, lamps, unplug, plug
  quit               end the demo
Try: ring, then lift (the call is answered and the Off-Hook lamp lights), then replace.
HELP
while IFS= read -r line; do
  case "${line%% *}" in
    ring | answer | hangup | logout | login | calls | status | notify | attach) printf '%s\n' "$line" >&3 ;;
    lift | replace | press | button | lamps | plug | unplug) printf '%s\n' "$line" >&4 ;;
    quit | exit) break ;;
    "" | help) echo "softphone: ring answer hangup logout login calls status; handset: lift replace press lamps plug unplug; quit" ;;
    *) echo "unknown command: $line (try help)" ;;
  esac
done
printf 'quit\n' >&4 2>/dev/null || true
printf 'quit\n' >&3 2>/dev/null || true
