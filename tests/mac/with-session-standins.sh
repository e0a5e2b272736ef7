#!/usr/bin/env bash
# Runs "$@" against stand-ins only: a private D-Bus bus that both DBUS_SYSTEM_BUS_ADDRESS and
# DBUS_SESSION_BUS_ADDRESS name, carrying a stand-in logind and screen saver
# (session_standins.py, journal in $BREVANTO_STANDIN_JOURNAL), and GSettings on its keyfile
# backend under a temporary XDG_CONFIG_HOME. No display: nothing can reach the real machine's
# session, screen or power. Everything started here is ended by PID.
#     with-session-standins.sh <command> [args...]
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
unset DISPLAY WAYLAND_DISPLAY
export GSETTINGS_BACKEND=keyfile

. "$here/standin-bus.sh"
start_standin_bus with-session-standins

export BREVANTO_STANDIN_JOURNAL="$dir/journal"
start_standin with-session-standins "$here/session_standins.py" "$BREVANTO_STANDIN_JOURNAL"

"$@"
