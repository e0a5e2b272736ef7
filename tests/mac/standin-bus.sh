# Sourced by the stand-in wrappers: a private D-Bus bus in "$dir" that both
# DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS name, and Python stand-ins on it that
# write "ready" to their journal once they serve. Sets bpid and spid for the caller's clean-up.
#     start_standin_bus <wrapper name>
#     start_standin <wrapper name> <script.py> <journal>

start_standin_bus() {
  exec 3>"$dir/address"
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" --print-address=3 \
    >"$dir/bus.log" 2>&1 &
  bpid=$!
  exec 3>&-
  for _ in $(seq 1 100); do
    if [ -s "$dir/address" ]; then break; fi
    if ! kill -0 "$bpid" 2>/dev/null; then cat "$dir/bus.log" >&2; echo "$1: dbus-daemon ended" >&2; exit 1; fi
    sleep 0.05
  done
  if [ ! -s "$dir/address" ]; then echo "$1: no bus within 5 s" >&2; exit 1; fi
  local address
  address=$(head -n 1 "$dir/address")
  export DBUS_SESSION_BUS_ADDRESS="$address" DBUS_SYSTEM_BUS_ADDRESS="$address"
}

start_standin() {
  local name=$1 script=$2 journal=$3
  # The system Python: the one with the Debian D-Bus bindings.
  /usr/bin/python3 "$script" "$journal" >"$dir/$(basename "$script" .py).log" 2>&1 &
  spid=$!
  for _ in $(seq 1 200); do
    if grep -qx ready "$journal" 2>/dev/null; then break; fi
    if ! kill -0 "$spid" 2>/dev/null; then cat "$dir/$(basename "$script" .py).log" >&2; echo "$name: stand-in ended" >&2; exit 1; fi
    sleep 0.05
  done
  if ! grep -qx ready "$journal" 2>/dev/null; then echo "$name: stand-in not ready within 10 s" >&2; exit 1; fi
}
