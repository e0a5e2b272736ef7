#!/bin/sh
# Renders every named state of the panel; each must give a PNG. People look at the pictures.
set -eu
tool=$1
out=$2
mkdir -p "$out"
export QT_QPA_PLATFORM=offscreen
for state in $("$tool" --list | cut -d' ' -f1); do
  "$tool" --state "$state" --out "$out/$state.png" >/dev/null
  test -s "$out/$state.png"
done
"$tool" --state idle --closed --out "$out/idle-closed.png" >/dev/null
test -s "$out/idle-closed.png"
"$tool" --state idle --scale 1 --out "$out/idle-1x.png" >/dev/null
test -s "$out/idle-1x.png"
if "$tool" --state no-such-state --out "$out/none.png" 2>/dev/null; then
  echo "an unknown state was accepted" >&2
  exit 1
fi
