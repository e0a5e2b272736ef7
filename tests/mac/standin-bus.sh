# Sourced by the stand-in wrappers: a temporary folder "$dir" holding a private HOME, config
# and runtime folder (removed at exit, with whatever was started here ended by PID), a private
# D-Bus bus that both DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS name, and Python
# stand-ins on it that write "ready" to their journal once they serve.
#     start_standin_bus <wrapper name>
#     start_standin <wrapper name> <script.py> <journal>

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
