#!/usr/bin/env bash
# Our TLS-PSK listener and framing against OpenSSL's own client: one framed payload
# sent through `openssl s_client` comes back unchanged from link_echo_server.
set -euo pipefail

server="$1"
tmp="$(mktemp -d)"
server_pid=""
client_pid=""
cleanup() {
    [[ -n "$client_pid" ]] && kill "$client_pid" 2>/dev/null || true
    [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
    [[ -n "$client_pid" ]] && wait "$client_pid" 2>/dev/null || true
    [[ -n "$server_pid" ]] && wait "$server_pid" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

identity="interop-phone"
key="$(openssl rand -hex 32)"

"$server" "$identity" "$key" >"$tmp/server.out" 2>"$tmp/server.err" &
server_pid=$!

port=""
for _ in $(seq 200); do
    port="$(sed -n 's/^port \([0-9]*\)$/\1/p' "$tmp/server.out")"
    [[ -n "$port" ]] && break
    kill -0 "$server_pid" 2>/dev/null || { echo "echo server exited"; cat "$tmp/server.err"; exit 1; }
    sleep 0.05
done
[[ -n "$port" ]] || { echo "echo server printed no port"; exit 1; }

payload='{"ping":{}}'
length=${#payload}
printf "\\x00\\x00\\x00\\x$(printf '%02x' "$length")%s" "$payload" >"$tmp/frame"
expected_size=$((length + 4))

# -quiet ignores the end of stdin, so the client stays until it is stopped.
openssl s_client -connect "127.0.0.1:$port" -psk "$key" -psk_identity "$identity" \
    -tls1_2 -cipher ECDHE-PSK-CHACHA20-POLY1305 -quiet \
    <"$tmp/frame" >"$tmp/reply" 2>"$tmp/client.err" &
client_pid=$!

for _ in $(seq 200); do
    [[ "$(stat -c %s "$tmp/reply")" -ge "$expected_size" ]] && break
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.05
done

if cmp -s "$tmp/frame" "$tmp/reply"; then
    echo "echoed $expected_size bytes through openssl s_client"
    exit 0
fi
echo "reply differs from the frame sent"
echo "sent:";  od -c "$tmp/frame"
echo "got:";   od -c "$tmp/reply"
echo "client:"; cat "$tmp/client.err"
echo "server:"; cat "$tmp/server.err"
exit 1
