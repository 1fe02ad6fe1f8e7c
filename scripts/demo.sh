#!/usr/bin/env bash
# The demo: the real agent from its build-tree bundle, a virtual handset plugged in
# through umockdev, and the softphone simulator on a private session bus. By default
# it plays one call through (ring, lift the hook, the call in progress with video,
# another application switches the camera, hang up), showing each lamp change and
# each command the softphone receives as it happens.
#
#   scripts/demo.sh                 play the call through, then end
#   scripts/demo.sh --interactive   drive the handset and the softphone yourself
#
# Nothing of your desktop is touched: the bus, the handset and the agent's login
# item all live in a temporary folder that goes when the demo ends.
set -euo pipefail
interactive=0
case "${1:-}" in
  --interactive | -i) interactive=1 ;;
  "") ;;
  *) echo "usage: scripts/demo.sh [--interactive]" >&2; exit 2 ;;
esac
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
: >"$work/transcript"
: >"$work/softphone.log"
: >"$work/handset.log"
"$build/tools/softphone-simulator/softphone-simulator" --address "$address" --transcript "$work/transcript" \
  <"$work/softphone.in" > >(sed -u 's/^/softphone: /' | tee -a "$work/softphone.log") 2>&1 &
pids+=($!)
exec 3>"$work/softphone.in"
for _ in $(seq 100); do busctl --address="$address" status com.Skype.API >/dev/null 2>&1 && break; sleep 0.05; done
# Every command the softphone receives, as it arrives.
tail -n 0 --pid=$$ -f "$work/transcript" | sed -u 's/^[0-9.]* [^ ]* /softphone received: /' &
pids+=($!)

DBUS_SESSION_BUS_ADDRESS="$address" XDG_CONFIG_HOME="$work/config" \
  "$build/tools/virtual-handset/virtual-handset" --plug 1 -- "$agent" <"$work/handset.in" \
  > >(sed -u -e 's/^Handle_/agent: Handle_/' | tee -a "$work/handset.log") 2>&1 &
pids+=($!)
exec 4>"$work/handset.in"

# wait_for FILE FROM_LINE PATTERN: waits (at most 15 s) until a line after FROM_LINE matches.
wait_for() {
  local file=$1 from=$2 pattern=$3
  for _ in $(seq 300); do
    tail -n "+$((from + 1))" "$file" | grep -qF -- "$pattern" && return 0
    sleep 0.05
  done
  echo "demo: gave up waiting for \"$pattern\" in $(basename "$file")" >&2
  exit 1
}
lines() { wc -l <"$1"; }
step() { printf '\n== %s\n' "$1"; }

if [ "$interactive" -eq 0 ]; then
  wait_for "$work/softphone.log" 0 "attached"
  step "A call rings at the softphone"
  h=$(lines "$work/handset.log")
  printf 'ring\n' >&3
  wait_for "$work/handset.log" "$h" "Ring=1"

  step "You lift the handset: the agent answers, the call goes in progress, video is asked for"
  h=$(lines "$work/handset.log"); t=$(lines "$work/transcript")
  printf 'lift\n' >&4
  wait_for "$work/transcript" "$t" "ALTER CALL 12  ANSWER"
  wait_for "$work/handset.log" "$h" "Ring=0 Off-Hook=1"
  wait_for "$work/transcript" "$t" "ALTER CALL 12  START_VIDEO_SEND"

  step "Another application asks for the USB camera"
  t=$(lines "$work/transcript")
  DBUS_SESSION_BUS_ADDRESS="$address" gdbus emit --session --object-path /org/tarnwick/DistributedNotificationCenter \
    --signal org.tarnwick.DistributedNotificationCenter.Notification \
    "'TWKSwitchVideoDeviceNotification'" "''" "{'VideoDeviceName': <'USB Camera'>}" >/dev/null
  wait_for "$work/transcript" "$t" "SET VIDEO_IN USB Camera"

  step "You put the handset down: the call ends, both lamps go dark"
  h=$(lines "$work/handset.log"); t=$(lines "$work/transcript")
  printf 'replace\n' >&4
  wait_for "$work/transcript" "$t" "SET CALL 12 STATUS FINISHED"
  wait_for "$work/handset.log" "$h" "Ring=0 Off-Hook=0"
  step "The call was played through. (scripts/demo.sh --interactive lets you drive it.)"
else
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
fi
printf 'quit\n' >&4 2>/dev/null || true
printf 'quit\n' >&3 2>/dev/null || true
