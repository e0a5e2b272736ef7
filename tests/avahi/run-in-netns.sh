#!/usr/bin/env bash
# Runs a command next to a private Avahi daemon, inside a private network namespace
# whose only interface is a multicast-capable loopback, so that no test traffic leaves
# the namespace. Usage: run-in-netns.sh <command> [args...]
#
# Needs root. When the namespace cannot be made, this FAILS, unless
# BREVANTO_SKIP_AVAHI=1 is set: then it exits 77, which CTest reports as skipped.
set -euo pipefail

SKIP_CODE=77
me="$(readlink -f "$0")"

die() {
  echo "run-in-netns: $*" >&2
  exit 1
}

cannot_run() {
  if [ "${BREVANTO_SKIP_AVAHI:-}" = "1" ]; then
    echo "run-in-netns: SKIPPED (BREVANTO_SKIP_AVAHI=1): $*" >&2
    exit "$SKIP_CODE"
  fi
  echo "run-in-netns: FAILED: $*" >&2
  echo "run-in-netns: set BREVANTO_SKIP_AVAHI=1 to skip the Avahi tests on this machine" >&2
  exit 1
}

if [ "${1:-}" != "--inside" ]; then
  [ $# -ge 1 ] || die "usage: $0 <command> [args...]"
  [ "$(id -u)" -eq 0 ] || cannot_run "must run as root to make a network namespace"
  for tool in unshare ip mount dbus-daemon dbus-send avahi-daemon; do
    command -v "$tool" >/dev/null 2>&1 || cannot_run "missing tool: $tool (see scripts/setup)"
  done
  # Probe first, so that a refusal is told apart from a failing test.
  if ! probe_err="$(unshare --net --mount --fork -- true 2>&1)"; then
    cannot_run "cannot create a network namespace: $probe_err"
  fi
  # --kill-child: the namespace and all in it die with this script.
  exec unshare --net --mount --fork --kill-child -- "$me" --inside "$@"
fi
shift  # --inside

# ---- inside the private network and mount namespaces ----

tmp="$(mktemp -d /tmp/brevanto-avahi.XXXXXX)"
dbus_pid=""
avahi_pid=""

cleanup() {
  local status=$?
  if [ -n "$avahi_pid" ]; then kill -TERM "$avahi_pid" 2>/dev/null || true; wait "$avahi_pid" 2>/dev/null || true; fi
  if [ -n "$dbus_pid" ]; then kill -TERM "$dbus_pid" 2>/dev/null || true; wait "$dbus_pid" 2>/dev/null || true; fi
  if [ $status -ne 0 ] && [ -f "$tmp/avahi.log" ]; then
    echo "run-in-netns: avahi-daemon log:" >&2
    sed 's/^/  /' "$tmp/avahi.log" >&2 || true
  fi
  # Unmount before deleting, so nothing outside the temp folder is touched.
  umount "$tmp/avahi-run" 2>/dev/null || true
  rm -rf "$tmp"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Keep our mounts to ourselves.
mount --make-rprivate / || die "cannot make mounts private"

# Loopback with multicast: Avahi ignores an interface without the MULTICAST flag.
ip link set lo multicast on up || die "cannot bring up lo"
ip route add 224.0.0.0/4 dev lo || die "cannot add the multicast route"

# Nothing but lo may exist here, or traffic could leave.
others="$(ip -o link show | awk -F': ' '{print $2}' | sed 's/@.*//' | grep -vx lo || true)"
[ -z "$others" ] || die "namespace has other interfaces: $others"

# avahi-daemon keeps its pid file and socket in /run/avahi-daemon (compiled in); give it
# a private /run here, backed by the temp folder, and hide the host's static services.
mkdir -p "$tmp/run" "$tmp/avahi-run" "$tmp/services"
mount -t tmpfs -o mode=0755 tmpfs /run || die "cannot mount a private /run"
mkdir -p /run/avahi-daemon
mount --bind "$tmp/avahi-run" /run/avahi-daemon || die "cannot bind the avahi runtime folder"
if [ -d /etc/avahi/services ]; then
  mount --bind "$tmp/services" /etc/avahi/services || die "cannot hide the static services"
fi

# A private system bus.
cat >"$tmp/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$tmp/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$tmp/bus.conf" --nofork --nopidfile --nosyslog >"$tmp/dbus.log" 2>&1 &
dbus_pid=$!
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$tmp/system_bus_socket"

wait_for() {  # wait_for <seconds> <what> <command...>: bounded wait on a condition
  local limit=$(( $1 * 20 )) what="$2"
  shift 2
  local i=0
  until "$@" >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -lt $limit ] || die "timed out waiting for $what"
    sleep 0.05
  done
}
bus_up() { dbus-send --system --dest=org.freedesktop.DBus --print-reply / org.freedesktop.DBus.GetId; }
wait_for 10 "the private system bus" bus_up

# Avahi limited to the loopback, IPv4 only, publishing nothing of its own.
cat >"$tmp/avahi-daemon.conf" <<EOF
[server]
host-name=brevanto-netns
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
allow-point-to-point=no
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
disable-publishing=no
disable-user-service-publishing=no
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
publish-domain=no
publish-aaaa-on-ipv4=no
publish-a-on-ipv6=no

[reflector]
enable-reflector=no

[rlimits]
EOF
debug=()
[ "${BREVANTO_AVAHI_DEBUG:-}" = "1" ] && debug=(--debug)  # a verbose daemon log on failure
avahi-daemon -f "$tmp/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title "${debug[@]}" \
  >"$tmp/avahi.log" 2>&1 &
avahi_pid=$!

# State 2 is AVAHI_SERVER_RUNNING: the host name is established on lo.
avahi_running() {
  kill -0 "$avahi_pid" || die "avahi-daemon exited"
  dbus-send --system --dest=org.freedesktop.Avahi --print-reply / org.freedesktop.Avahi.Server.GetState \
    | grep -q 'int32 2'
}
wait_for 20 "avahi-daemon to run on lo" avahi_running

# Run the command as a child (not exec), so the trap stops the daemons afterwards.
set +e
"$@"
status=$?
set -e
exit $status
