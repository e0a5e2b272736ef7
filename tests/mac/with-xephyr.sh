#!/usr/bin/env bash
# Runs "$@" with DISPLAY on a private Xephyr with two 1280x800 screens side by side joined by
# Xinerama, nested in the X display named by DISPLAY (see with-xvfb.sh), started here and ended
# by PID: two monitors, which Xvfb alone cannot lay out.
#     with-xvfb.sh with-xephyr.sh <command> [args...]
set -euo pipefail

dir=$(mktemp -d)
xpid=""
cleanup() {
  if [ -n "$xpid" ]; then kill "$xpid" 2>/dev/null || true; wait "$xpid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

exec 3>"$dir/display"
Xephyr -displayfd 3 -screen 1280x800 -screen 1280x800 +xinerama -nolisten tcp -noreset >"$dir/xephyr.log" 2>&1 &
xpid=$!
exec 3>&-

for _ in $(seq 1 100); do
  if [ -s "$dir/display" ]; then break; fi
  if ! kill -0 "$xpid" 2>/dev/null; then cat "$dir/xephyr.log" >&2; echo "with-xephyr: Xephyr ended" >&2; exit 1; fi
  sleep 0.05
done
if [ ! -s "$dir/display" ]; then echo "with-xephyr: Xephyr named no display within 5 s" >&2; exit 1; fi

export DISPLAY=":$(tr -d '[:space:]' < "$dir/display")"
export BREVANTO_TEST_MONITORS=2
"$@"
