#!/bin/sh
# Runs a command against a private PulseAudio server: its own runtime folder and HOME, the
# native protocol on a private socket, two null sinks ("speakers", "headset") and a null
# source ("mic"). PULSE_SERVER names the socket for the command.
#
#   with-pulseaudio.sh COMMAND [ARG...]
#
# Exits with the command's status (125 when the server could not be started). The server is
# ended by its PID and the temporary folder removed before it returns.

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

dir=$(mktemp -d "${TMPDIR:-/tmp}/brevanto-pulse.XXXXXX") || exit 125
mkdir -m 700 "$dir/run" "$dir/home"
pid=
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
    rm -rf "$dir"
}
trap 'cleanup' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home" pulseaudio -n --daemonize=no \
    --exit-idle-time=-1 --disallow-exit --use-pid-file=no --log-target=stderr --log-level=error \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$dir/native" \
    -L "module-null-sink sink_name=speakers sink_properties=device.description=Speakers" \
    -L "module-null-sink sink_name=headset sink_properties=device.description=Headset" \
    -L "module-null-source source_name=mic" &
pid=$!

PULSE_SERVER="unix:$dir/native"
# Tests that take the server away need its PID.
BREVANTO_PULSE_PID=$pid
export BREVANTO_PULSE_PID
export PULSE_SERVER
# Ready once the socket answers; at most about 10 s.
tries=0
until [ -S "$dir/native" ] && pactl info >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then
        echo "with-pulseaudio: the server did not start" >&2
        exit 125
    fi
    sleep 0.1
done

"$@"
status=$?
exit "$status"
