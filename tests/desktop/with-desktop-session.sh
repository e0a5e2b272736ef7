#!/usr/bin/env bash
# Runs "$@" in a private Linux desktop made of the other tests' wrappers: one bus standing in
# for the system bus (logind, screen saver), a session bus with the Secret Service, PulseAudio
# with null sinks, Xvfb managed by openbox, all under temporary HOME and XDG folders. Here it
# adds a system tray (trayer) and the accessibility bus, ends them by PID, and leaves DISPLAY,
# DBUS_SESSION_BUS_ADDRESS and PULSE_SERVER set for the command.
#     with-desktop-session.sh <command> [args...]
# Exits 77 when a tool it needs is not installed (scripts/setup installs them all).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tests=$(dirname "$here")

if [ "${1-}" != "--inside" ]; then
  missing=()
  for tool in Xvfb openbox xprop trayer xdotool import dbus-daemon dbus-run-session dbus-send \
              gnome-keyring-daemon pulseaudio pactl; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  [ -x /usr/libexec/at-spi-bus-launcher ] || missing+=(at-spi-bus-launcher)
  [ -x /usr/libexec/at-spi2-registryd ] || missing+=(at-spi2-registryd)
  /usr/bin/python3 -c "import dbus, gi; gi.require_version('Atspi', '2.0'); from gi.repository import Atspi" \
    >/dev/null 2>&1 || missing+=("python3 with dbus and Atspi")
  if [ ${#missing[@]} -gt 0 ]; then
    echo "with-desktop-session: missing ${missing[*]}; scripts/setup installs them" >&2
    exit 77
  fi
  # Nothing of a desktop this may run inside: its accessibility bus, session manager and theme.
  unset AT_SPI_BUS_ADDRESS SESSION_MANAGER XDG_CURRENT_DESKTOP DESKTOP_SESSION QT_QPA_PLATFORMTHEME \
    GTK_MODULES XAUTHORITY
  # The chain runs in a process group of its own: stopping this script (a signal to it alone)
  # stops the whole group, which no single wrapper of the chain would pass on.
  setsid "$tests/mac/with-session-standins.sh" "$tests/keyring/with-secret-service.sh" \
    "$tests/audio/with-pulseaudio.sh" "$tests/mac/with-xvfb.sh" "$tests/mac/with-openbox.sh" \
    "$0" --inside "$@" &
  chain=$!
  trap 'kill -TERM -- "-$chain" 2>/dev/null; wait "$chain"; exit 143' TERM HUP
  trap 'kill -TERM -- "-$chain" 2>/dev/null; wait "$chain"; exit 130' INT
  status=0
  wait "$chain" || status=$?
  exit "$status"
fi
shift

dir=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM HUP
trap 'exit 130' INT

# until SECONDS COMMAND...: polls COMMAND until it succeeds, for at most SECONDS.
until_ok() {
  local tries=$(( $1 * 20 ))
  shift
  while ! "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.05
  done
}

has_owner() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q true
}

tray_owned() { xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null && xdotool search --classname trayer; }

# The tray along the top right, where a panel's status area would be; dark unless
# BREVANTO_TEST_TRAY_TINT names another colour (0xRRGGBB), as a light desktop panel is.
tint=${BREVANTO_TEST_TRAY_TINT:-0x202020}
case "$tint" in
  0x[0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]) ;;
  *) echo "with-desktop-session: BREVANTO_TEST_TRAY_TINT must be 0xRRGGBB" >&2; exit 2 ;;
esac
trayer --edge top --align right --widthtype request --height 26 --SetDockType true \
  --SetPartialStrut true --transparent true --alpha 0 --tint "$tint" >"$dir/trayer.log" 2>&1 &
pids+=($!)
if ! until_ok 20 tray_owned; then
  cat "$dir/trayer.log" >&2
  echo "with-desktop-session: no tray within 20 s" >&2
  exit 1
fi

# The accessibility bus, as a screen reader would have it; its registry is started here too, so
# nothing is left to D-Bus activation.
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$dir/a11y.log" 2>&1 &
pids+=($!)
if ! until_ok 20 has_owner org.a11y.Bus; then
  cat "$dir/a11y.log" >&2
  echo "with-desktop-session: no accessibility bus within 20 s" >&2
  exit 1
fi
/usr/libexec/at-spi2-registryd >"$dir/registryd.log" 2>&1 &
pids+=($!)

"$@"
