#!/usr/bin/env bash
# Runs "$@" as in a KDE Plasma Wayland session whose KWin is a stand-in (kwin_standin.py,
# journal in $BREVANTO_KWIN_JOURNAL) on a private D-Bus bus that both DBUS_SYSTEM_BUS_ADDRESS
# and DBUS_SESSION_BUS_ADDRESS name. WAYLAND_DISPLAY names a display that does not exist and
# DISPLAY is unset, so nothing reaches the real machine's session. Ended by PID.
#     with-kwin-standin.sh <command> [args...]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/standin-bus.sh"
unset DISPLAY SWAYSOCK
export WAYLAND_DISPLAY=brevanto-test-none XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=KDE

start_standin_bus with-kwin-standin

export BREVANTO_KWIN_JOURNAL="$dir/journal"
start_standin with-kwin-standin "$here/kwin_standin.py" "$BREVANTO_KWIN_JOURNAL"

status=0
"$@" || status=$?
if [ "$status" -ne 0 ]; then cat "$dir/kwin_standin.log" >&2; fi
exit "$status"
