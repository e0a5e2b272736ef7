#!/usr/bin/env bash
# Runs "$@" where no bus can be reached: no session bus address, an empty runtime folder (no
# "bus" socket in it), no display to autolaunch one from, and a system bus address that leads
# nowhere; GSettings on dconf, whose writes then go nowhere. HOME and the XDG folders are
# temporary. Nothing is started; the folder is removed at the end.
#     with-no-session-bus.sh <command> [args...]
set -euo pipefail

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/home" "$dir/config" "$dir/run"
chmod 700 "$dir/run"

env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY \
  HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/run" \
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/no-bus" GSETTINGS_BACKEND=dconf \
  "$@"
