#!/usr/bin/env bash
# Runs "$@" as in a Wayland session that has only a stand-in desktop portal: a private D-Bus
# bus that both DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS name, carrying
# portal_standin.py (journal in $BREVANTO_PORTAL_JOURNAL; while "$BREVANTO_PORTAL_JOURNAL.refuse"
# exists the consent is refused). WAYLAND_DISPLAY names a display that does not exist and
# DISPLAY is unset, so nothing reaches the real machine's session. Ended by PID.
#     with-portal-standin.sh <command> [args...]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
bpid=""
spid=""
cleanup() {
  if [ -n "$spid" ]; then kill "$spid" 2>/dev/null || true; wait "$spid" 2>/dev/null || true; fi
  if [ -n "$bpid" ]; then kill "$bpid" 2>/dev/null || true; wait "$bpid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/home" "$dir/config" "$dir/run"
chmod 700 "$dir/run"
export HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/run"
unset DISPLAY
export WAYLAND_DISPLAY=brevanto-test-none XDG_SESSION_TYPE=wayland

exec 3>"$dir/address"
dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" --print-address=3 \
  >"$dir/bus.log" 2>&1 &
bpid=$!
exec 3>&-
for _ in $(seq 1 100); do
  if [ -s "$dir/address" ]; then break; fi
  if ! kill -0 "$bpid" 2>/dev/null; then cat "$dir/bus.log" >&2; echo "with-portal-standin: dbus-daemon ended" >&2; exit 1; fi
  sleep 0.05
done
if [ ! -s "$dir/address" ]; then echo "with-portal-standin: no bus within 5 s" >&2; exit 1; fi
address=$(head -n 1 "$dir/address")
export DBUS_SESSION_BUS_ADDRESS="$address" DBUS_SYSTEM_BUS_ADDRESS="$address"

export BREVANTO_PORTAL_JOURNAL="$dir/journal"
# The system Python: the one with the Debian D-Bus bindings.
/usr/bin/python3 "$here/portal_standin.py" "$BREVANTO_PORTAL_JOURNAL" >"$dir/standin.log" 2>&1 &
spid=$!
for _ in $(seq 1 200); do
  if grep -qx ready "$BREVANTO_PORTAL_JOURNAL" 2>/dev/null; then break; fi
  if ! kill -0 "$spid" 2>/dev/null; then cat "$dir/standin.log" >&2; echo "with-portal-standin: stand-in ended" >&2; exit 1; fi
  sleep 0.05
done
if ! grep -qx ready "$BREVANTO_PORTAL_JOURNAL" 2>/dev/null; then echo "with-portal-standin: stand-in not ready within 10 s" >&2; exit 1; fi

status=0
"$@" || status=$?
if [ "$status" -ne 0 ]; then cat "$dir/standin.log" >&2; fi
exit "$status"
