#!/bin/sh
# Runs a command on a private D-Bus session bus of its own, which ends with the command.
# Exits with the command's status (125 when no bus can be made here).
if ! command -v dbus-run-session >/dev/null 2>&1; then
    echo "with-session-bus: dbus-run-session is missing" >&2
    exit 125
fi
exec dbus-run-session -- "$@"
