#!/usr/bin/env bash
# Runs "$@" with SWAYSOCK and WAYLAND_DISPLAY naming a private headless sway (one 1440x900
# output, no input devices, software rendering), started here and ended by PID. sway refuses
# to run as root: as root it runs as nobody, in a runtime folder of nobody's own that root
# still reaches.
#     with-sway.sh <command> [args...]
set -euo pipefail

dir=$(mktemp -d)
spid=""
cleanup() {
  if [ -n "$spid" ]; then kill "$spid" 2>/dev/null || true; wait "$spid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/run" "$dir/home"
cat >"$dir/config" <<'CONFIG'
output HEADLESS-1 resolution 1440x900 position 0 0
xwayland disable
focus_follows_mouse no
CONFIG
chmod 755 "$dir"
chmod 700 "$dir/run"

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chown 65534:65534 "$dir/run" "$dir/home"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
env -i PATH="$PATH" HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" \
  WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman WLR_HEADLESS_OUTPUTS=1 \
  "${as_user[@]}" sway -c "$dir/config" >"$dir/sway.log" 2>&1 &
spid=$!

socket=""
for _ in $(seq 1 400); do
  socket=$(find "$dir/run" -maxdepth 1 -name 'sway-ipc.*.sock' -print -quit 2>/dev/null || true)
  if [ -n "$socket" ] && [ -n "$(find "$dir/run" -maxdepth 1 -name 'wayland-*' ! -name '*.lock' -print -quit)" ]; then break; fi
  if ! kill -0 "$spid" 2>/dev/null; then cat "$dir/sway.log" >&2; echo "with-sway: sway ended" >&2; exit 1; fi
  sleep 0.05
done
if [ -z "$socket" ]; then cat "$dir/sway.log" >&2; echo "with-sway: no IPC socket within 20 s" >&2; exit 1; fi

wayland=$(basename "$(find "$dir/run" -maxdepth 1 -name 'wayland-*' ! -name '*.lock' -print -quit)")
export SWAYSOCK="$socket" XDG_RUNTIME_DIR="$dir/run" WAYLAND_DISPLAY="$wayland"
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway
unset DISPLAY
"$@"
