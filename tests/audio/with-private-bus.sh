#!/bin/sh
# Runs a command on a private D-Bus bus of its own: a session-type dbus-daemon in a temporary
# folder, ended by its PID when the command ends. Exits with the command's status (125 when no
# bus can be made here). The command finds the bus in DBUS_SESSION_BUS_ADDRESS.
if ! command -v dbus-daemon >/dev/null 2>&1; then
    echo "with-private-bus: dbus-daemon is missing" >&2
    exit 125
fi
dir=$(mktemp -d) || exit 125
if ! dbus-daemon --session --fork --address="unix:dir=$dir" --print-address=1 --print-pid=1 >"$dir/daemon" 2>"$dir/error"; then
    cat "$dir/error" >&2
    rm -rf "$dir"
    exit 125
fi
address=$(sed -n 1p "$dir/daemon")
pid=$(sed -n 2p "$dir/daemon")
stop() {
    case "$pid" in
        ''|*[!0-9]*) ;;
        *) kill "$pid" 2>/dev/null ;;
    esac
    rm -rf "$dir"
}
trap 'stop; exit 130' INT TERM
DBUS_SESSION_BUS_ADDRESS="$address" "$@"
status=$?
stop
exit $status
