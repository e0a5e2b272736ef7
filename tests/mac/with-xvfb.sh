#!/usr/bin/env bash
# Runs "$@" with DISPLAY on a private Xvfb (1440x900, 24 bits, no TCP), started here and ended
# by PID. Xvfb picks a free display number and writes it to a descriptor. -noreset: without it
# the server resets whenever its last client leaves and drops connections made meanwhile.
#     with-xvfb.sh <command> [args...]
set -euo pipefail

dir=$(mktemp -d)
xpid=""
cleanup() {
  if [ -n "$xpid" ]; then kill "$xpid" 2>/dev/null || true; wait "$xpid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

exec 3>"$dir/display"
Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp -noreset >"$dir/xvfb.log" 2>&1 &
xpid=$!
exec 3>&-

for _ in $(seq 1 100); do
  if [ -s "$dir/display" ]; then break; fi
  if ! kill -0 "$xpid" 2>/dev/null; then cat "$dir/xvfb.log" >&2; echo "with-xvfb: Xvfb ended" >&2; exit 1; fi
  sleep 0.05
done
if [ ! -s "$dir/display" ]; then echo "with-xvfb: Xvfb named no display within 5 s" >&2; exit 1; fi

export DISPLAY=":$(tr -d '[:space:]' < "$dir/display")"
# For tests that end the X server themselves.
export BREVANTO_XVFB_PID="$xpid"
unset WAYLAND_DISPLAY
export XDG_SESSION_TYPE=x11
"$@"
