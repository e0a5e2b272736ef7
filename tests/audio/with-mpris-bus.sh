#!/bin/sh
# Runs a command on a private D-Bus session bus of its own, where the MPRIS tests start their
# stand-in players (and end them by PID); the user's own players are never reached. The bus
# ends with the command. The system bus and the sound server point nowhere, so a whole Linux
# platform made here reaches neither the machine's services nor another test's.
#
#   with-mpris-bus.sh COMMAND [ARG...]
#
# Exits with the command's status (125 when no bus can be made here).
if [ $# -lt 1 ]; then
    echo "usage: $0 COMMAND [ARG...]" >&2
    exit 2
fi
if ! command -v dbus-run-session >/dev/null 2>&1; then
    echo "with-mpris-bus: dbus-run-session is missing" >&2
    exit 125
fi
exec env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY \
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/brevanto-no-system-bus \
    PULSE_SERVER=unix:/nonexistent/brevanto-no-sound-server \
    dbus-run-session -- "$@"
