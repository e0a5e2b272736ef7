#!/usr/bin/env bash
# Runs "$@" with openbox managing the X display named by DISPLAY (see with-xvfb.sh), started
# here with a temporary home and ended by PID.
#     with-xvfb.sh with-openbox.sh <command> [args...]
set -euo pipefail

dir=$(mktemp -d)
opid=""
cleanup() {
  if [ -n "$opid" ]; then kill "$opid" 2>/dev/null || true; wait "$opid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

managed() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }

HOME="$dir" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" openbox --sm-disable >"$dir/openbox.log" 2>&1 &
opid=$!
for _ in $(seq 1 100); do
  if managed; then break; fi
  if ! kill -0 "$opid" 2>/dev/null; then cat "$dir/openbox.log" >&2; echo "with-openbox: openbox ended" >&2; exit 1; fi
  sleep 0.05
done
if ! managed; then echo "with-openbox: openbox took no charge of $DISPLAY within 5 s" >&2; exit 1; fi
"$@"
