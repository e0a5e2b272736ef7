#!/bin/sh
# Runs a command against a private PulseAudio server: its own runtime folder and HOME, the
# native protocol on a private socket, two null sinks ("speakers", "headset") and a null
# source ("mic"). PULSE_SERVER names the socket for the command.
#
#   with-pulseaudio.sh COMMAND [ARG...]
#   with-pulseaudio.sh --restart     (from inside COMMAND: ends the server and starts it again)
#
# Exits with the command's status (125 when the server could not be started). The server is
# ended by its PID and the temporary folder removed before it returns. BREVANTO_PULSE_PID
# names the first server's PID; BREVANTO_PULSE_DIR the folder, whose "pid" file names the
# server running now; BREVANTO_PULSE_WRAPPER this script, for the restart.

set -u

if [ $# -lt 1 ]; then
    echo "usage: $0 COMMAND [ARG...]" >&2
    exit 2
fi
for tool in pulseaudio pactl; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "with-pulseaudio: $tool is missing" >&2
        exit 125
    fi
done

# Whether a process runs (a zombie waiting for its parent does not).
alive() {
    [ -r "/proc/$1/stat" ] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null
}

# Starts the server on the folder's socket and records its PID.
start_server() {
    XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home" pulseaudio -n --daemonize=no \
        --exit-idle-time=-1 --disallow-exit --use-pid-file=no --log-target=stderr --log-level=error \
        -L "module-native-protocol-unix auth-anonymous=1 socket=$dir/native" \
        -L "module-null-sink sink_name=speakers sink_properties=device.description=Speakers" \
        -L "module-null-sink sink_name=headset sink_properties=device.description=Headset" \
        -L "module-null-source source_name=mic" "$@" &
    echo $! > "$dir/pid"
}

# Ready once the socket answers; at most about 10 s.
wait_until_ready() {
    tries=0
    until [ -S "$dir/native" ] && PULSE_SERVER="unix:$dir/native" pactl info >/dev/null 2>&1; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ] || ! alive "$(cat "$dir/pid")"; then
            echo "with-pulseaudio: the server did not start" >&2
            return 1
        fi
        sleep 0.1
    done
}

if [ "$1" = "--restart" ]; then
    dir=${BREVANTO_PULSE_DIR:?not inside with-pulseaudio.sh}
    old=$(cat "$dir/pid")
    kill "$old" 2>/dev/null
    tries=0
    while alive "$old"; do
        tries=$((tries + 1))
        [ "$tries" -gt 100 ] && { echo "with-pulseaudio: the server did not end" >&2; exit 1; }
        sleep 0.1
    done
    # Outlives this script: its output goes to a file, not to whoever waits for ours.
    start_server >>"$dir/restarted.log" 2>&1 </dev/null
    wait_until_ready || exit 1
    exit 0
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/brevanto-pulse.XXXXXX") || exit 125
mkdir -m 700 "$dir/run" "$dir/home"
first=
cleanup() {
    if [ -s "$dir/pid" ]; then
        now=$(cat "$dir/pid")
        kill "$now" 2>/dev/null
        tries=0
        while alive "$now" && [ "$tries" -lt 100 ]; do
            tries=$((tries + 1))
            sleep 0.1
        done
    fi
    if [ -n "$first" ]; then
        kill "$first" 2>/dev/null
        wait "$first" 2>/dev/null
    fi
    rm -rf "$dir"
}
trap 'cleanup' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

start_server
first=$(cat "$dir/pid")

PULSE_SERVER="unix:$dir/native"
# Tests that take the server away need its PID.
BREVANTO_PULSE_PID=$first
BREVANTO_PULSE_DIR=$dir
BREVANTO_PULSE_WRAPPER=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
export BREVANTO_PULSE_PID BREVANTO_PULSE_DIR BREVANTO_PULSE_WRAPPER PULSE_SERVER
wait_until_ready || exit 125

"$@"
status=$?
exit "$status"
