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

. "$here/standin-bus.sh"
start_standin_bus with-portal-standin

export BREVANTO_PORTAL_JOURNAL="$dir/journal"
start_standin with-portal-standin "$here/portal_standin.py" "$BREVANTO_PORTAL_JOURNAL"

status=0
"$@" || status=$?
if [ "$status" -ne 0 ]; then cat "$dir/portal_standin.log" >&2; fi
exit "$status"
