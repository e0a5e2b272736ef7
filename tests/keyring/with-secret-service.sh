#!/bin/sh
# Runs a command against a private Secret Service: its own D-Bus session bus, its own
# gnome-keyring-daemon with an unlocked default collection, and a temporary HOME and XDG
# folders, so the user's own keyring is never read or written.
#
#   with-secret-service.sh COMMAND [ARG...]
#
# Exits with the command's status (125 when the service could not be set up). Every process
# started here is stopped before it returns, and the temporary folder is removed.

set -u

if [ "${1-}" != "--inside-session" ]; then
    if [ $# -lt 1 ]; then
        echo "usage: $0 COMMAND [ARG...]" >&2
        exit 2
    fi
    for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "with-secret-service: $tool is missing" >&2
            exit 125
        fi
    done

    root=$(mktemp -d "${TMPDIR:-/tmp}/brevanto-keyring.XXXXXX") || exit 125
    session_pid=
    cleanup() {
        # Stopping the script inside the session stops its command and daemon; the session
        # then ends its bus by itself, as it does whenever its child exits.
        if [ -n "$session_pid" ]; then
            if [ -s "$root/inner.pid" ]; then
                kill -TERM "$(cat "$root/inner.pid")" 2>/dev/null
            else
                kill -TERM "$session_pid" 2>/dev/null
            fi
            wait "$session_pid" 2>/dev/null
        fi
        rm -rf "$root"
    }
    trap 'cleanup; exit 130' INT
    trap 'cleanup; exit 143' TERM HUP

    mkdir -p "$root/home" "$root/config" "$root/data" "$root/cache" "$root/state" "$root/run"
    chmod 700 "$root" "$root/run"

    # No display: the daemon must never pop a prompt, and nothing may reach a desktop session.
    # --inside-session must stay the first argument, so it goes before "$@".
    env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
        -u GNOME_KEYRING_CONTROL -u SSH_AUTH_SOCK \
        HOME="$root/home" \
        XDG_CONFIG_HOME="$root/config" \
        XDG_DATA_HOME="$root/data" \
        XDG_CACHE_HOME="$root/cache" \
        XDG_STATE_HOME="$root/state" \
        XDG_RUNTIME_DIR="$root/run" \
        BREVANTO_KEYRING_ROOT="$root" \
        dbus-run-session -- /bin/sh "$0" --inside-session "$@" &
    session_pid=$!
    wait "$session_pid"
    status=$?
    session_pid=
    rm -rf "$root"
    exit "$status"
fi

# Inside the private session bus from here on.
shift
echo $$ >"$BREVANTO_KEYRING_ROOT/inner.pid"

daemon_pid=
command_pid=
stop_all() {
    if [ -n "$command_pid" ]; then
        kill -TERM "$command_pid" 2>/dev/null
        wait "$command_pid" 2>/dev/null
        command_pid=
    fi
    stop_daemon
}
stop_daemon() {
    if [ -n "$daemon_pid" ]; then
        kill -TERM "$daemon_pid" 2>/dev/null
        wait "$daemon_pid" 2>/dev/null
        daemon_pid=
    fi
}
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM HUP

fail() {
    echo "with-secret-service: $*" >&2
    if [ -s "$BREVANTO_KEYRING_ROOT/daemon.log" ]; then
        sed 's/^/  keyring: /' "$BREVANTO_KEYRING_ROOT/daemon.log" >&2
    fi
    stop_daemon
    exit 125
}

bus_call() {
    # bus_call DEST PATH METHOD ARGS... (prints the reply, fails on an error reply)
    dest=$1 path=$2 method=$3
    shift 3
    dbus-send --session --print-reply=literal --reply-timeout=5000 \
        --dest="$dest" "$path" "$method" "$@" 2>/dev/null
}

# A throwaway password for a throwaway keyring; it only has to be non-empty, since
# gnome-keyring creates no login collection for an empty one.
password=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
[ -n "$password" ] || fail "no random password"

# Started in the foreground so that this script owns it and can stop it; the password
# arrives on stdin and unlocks (creating on first use) the login collection.
printf '%s' "$password" | gnome-keyring-daemon --foreground --components=secrets --unlock \
    >"$BREVANTO_KEYRING_ROOT/daemon.log" 2>&1 &
daemon_pid=$!
unset password

# Wait for the daemon to own the service name. NameHasOwner never activates a service,
# so this cannot start a second daemon through D-Bus activation.
tries=0
until bus_call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
        string:org.freedesktop.secrets | grep -q true; do
    kill -0 "$daemon_pid" 2>/dev/null || fail "gnome-keyring-daemon exited"
    tries=$((tries + 1))
    [ "$tries" -le 200 ] || fail "no Secret Service after 20 s"
    sleep 0.1
done

service=/org/freedesktop/secrets
login=$service/collection/login

# The login collection appears once the password is processed; wait for it, unlocked.
tries=0
until bus_call org.freedesktop.secrets "$login" org.freedesktop.DBus.Properties.Get \
        string:org.freedesktop.Secret.Collection string:Locked | grep -q false; do
    kill -0 "$daemon_pid" 2>/dev/null || fail "gnome-keyring-daemon exited"
    tries=$((tries + 1))
    [ "$tries" -le 200 ] || fail "the login collection was not unlocked"
    sleep 0.1
done

# Stores go to the default alias; point it at the login collection if nothing else has.
alias=$(bus_call org.freedesktop.secrets "$service" org.freedesktop.Secret.Service.ReadAlias \
    string:default | tr -d ' ')
if [ "$alias" != "$login" ]; then
    bus_call org.freedesktop.secrets "$service" org.freedesktop.Secret.Service.SetAlias \
        string:default objpath:"$login" >/dev/null || fail "could not set the default collection"
fi

# Run in the background and wait, so that a signal to this script is handled at once.
# The command keeps this script's stdin.
"$@" <&0 &
command_pid=$!
wait "$command_pid"
status=$?
command_pid=
stop_daemon
exit "$status"
