#!/usr/bin/env bash
# Runs "$@" against stand-ins only: a private D-Bus bus that both DBUS_SYSTEM_BUS_ADDRESS and
# DBUS_SESSION_BUS_ADDRESS name, carrying a stand-in logind and screen saver
# (session_standins.py, journal in $BREVANTO_STANDIN_JOURNAL), and GSettings on its keyfile
# backend under a temporary XDG_CONFIG_HOME. No display: nothing can reach the real machine's
# session, screen or power. Everything started here is ended by PID.
#     with-session-standins.sh <command> [args...]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/standin-bus.sh"
unset DISPLAY WAYLAND_DISPLAY
export GSETTINGS_BACKEND=keyfile

start_standin_bus with-session-standins

export BREVANTO_STANDIN_JOURNAL="$dir/journal"
start_standin with-session-standins "$here/session_standins.py" "$BREVANTO_STANDIN_JOURNAL"

"$@"
