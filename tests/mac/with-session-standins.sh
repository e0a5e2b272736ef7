#!/usr/bin/env bash
# Runs "$@" against stand-ins only: a private D-Bus bus that both DBUS_SYSTEM_BUS_ADDRESS and
# DBUS_SESSION_BUS_ADDRESS name, carrying a stand-in logind and screen saver
# (session_standins.py, journal in $BREVANTO_STANDIN_JOURNAL), and GSettings on its keyfile
# backend under a temporary XDG_CONFIG_HOME. No display: nothing can reach the real machine's
# session, screen or power. Everything started here is ended by PID.
#     with-session-standins.sh <command> [args...]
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
unset DISPLAY WAYLAND_DISPLAY
export GSETTINGS_BACKEND=keyfile

exec 3>"$dir/address"
dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" --print-address=3 \
  >"$dir/bus.log" 2>&1 &
bpid=$!
exec 3>&-
for _ in $(seq 1 100); do
  if [ -s "$dir/address" ]; then break; fi
  if ! kill -0 "$bpid" 2>/dev/null; then cat "$dir/bus.log" >&2; echo "with-session-standins: dbus-daemon ended" >&2; exit 1; fi
  sleep 0.05
done
if [ ! -s "$dir/address" ]; then echo "with-session-standins: no bus within 5 s" >&2; exit 1; fi
address=$(head -n 1 "$dir/address")
export DBUS_SESSION_BUS_ADDRESS="$address" DBUS_SYSTEM_BUS_ADDRESS="$address"

export BREVANTO_STANDIN_JOURNAL="$dir/journal"
# The system Python: the one with the Debian D-Bus bindings.
/usr/bin/python3 "$here/session_standins.py" "$BREVANTO_STANDIN_JOURNAL" >"$dir/standins.log" 2>&1 &
spid=$!
for _ in $(seq 1 200); do
  if grep -qx ready "$BREVANTO_STANDIN_JOURNAL" 2>/dev/null; then break; fi
  if ! kill -0 "$spid" 2>/dev/null; then cat "$dir/standins.log" >&2; echo "with-session-standins: stand-ins ended" >&2; exit 1; fi
  sleep 0.05
done
if ! grep -qx ready "$BREVANTO_STANDIN_JOURNAL" 2>/dev/null; then echo "with-session-standins: stand-ins not ready within 10 s" >&2; exit 1; fi

"$@"
