#!/usr/bin/env bash
# Runs "$@" as in a Wayland session that has only a stand-in desktop portal: a private D-Bus
# bus that both DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS name, carrying
# portal_standin.py (journal in $BREVANTO_PORTAL_JOURNAL; while "$BREVANTO_PORTAL_JOURNAL.refuse"
# exists the consent is refused). WAYLAND_DISPLAY names a display that does not exist and
# DISPLAY is unset, so nothing reaches the real machine's session. Ended by PID.
#     with-portal-standin.sh <command> [args...]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/standin-bus.sh"
unset DISPLAY
export WAYLAND_DISPLAY=brevanto-test-none XDG_SESSION_TYPE=wayland

start_standin_bus with-portal-standin

export BREVANTO_PORTAL_JOURNAL="$dir/journal"
start_standin with-portal-standin "$here/portal_standin.py" "$BREVANTO_PORTAL_JOURNAL"

status=0
"$@" || status=$?
if [ "$status" -ne 0 ]; then cat "$dir/portal_standin.log" >&2; fi
exit "$status"
