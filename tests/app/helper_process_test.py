#!/usr/bin/env python3
"""The real helper, headless, in the temporary HOME and XDG folders of with-secret-service.sh:
it moves a paired phone from the legacy file into the Keychain, serves that phone over TLS
with its pre-shared key (through OpenSSL's own client), answers a switch it cannot set with a
failure, runs without Avahi, and ends with status 0 and a last log line on SIGTERM. Started
again with BREVANTO_SIMULATED_DESKTOP=1, it says in its start line that it runs on the
simulated desktop (trusted, as its demo world is).

    helper_process_test.py BREVANTO_HELPER
"""
import base64
import json
import os
import re
import select
import signal
import struct
import subprocess
import sys
import time

START_LINE = (r"^\[helper\] start (.+) \((.*)\) id ([0-9A-F-]{36}), macOS (.+?), desktop (.+), helper (.+), "
              r"accessibility (true|false), paired (\d+)$")
DEVICE_ID = "phone-1"
DEVICE_NAME = "Test Phone"
KEY = bytes(range(1, 33))
TIMEOUT = 60.0


def fail(message, log_file=None, helper=None):
    print("FAIL: " + message, file=sys.stderr)
    if log_file and os.path.exists(log_file):
        print("--- helper.log", file=sys.stderr)
        with open(log_file, encoding="utf-8", errors="replace") as f:
            sys.stderr.write(f.read())
    if helper is not None:
        if helper.poll() is None:
            helper.kill()
            helper.wait()
        for name in ("stdout", "stderr"):
            path = os.path.join(os.environ["XDG_STATE_HOME"], "helper." + name)
            if os.path.exists(path):
                print("--- helper " + name, file=sys.stderr)
                with open(path, encoding="utf-8", errors="replace") as f:
                    sys.stderr.write(f.read()[-8000:])
    sys.exit(1)


def read_log(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def message_of(line):
    # "<ISO-8601 time> <message>"
    return line.split(" ", 1)[1] if " " in line else line


def wait_for_line(path, pattern, helper, after=0):
    """The first match among the log's lines from line `after` on."""
    deadline = time.monotonic() + TIMEOUT
    regex = re.compile(pattern)
    while time.monotonic() < deadline:
        for line in read_log(path)[after:]:
            match = regex.search(message_of(line))
            if match:
                return match
        if helper.poll() is not None:
            fail("the helper ended with status %s before logging %r" % (helper.returncode, pattern), path, helper)
        time.sleep(0.05)
    fail("no log line matching %r" % pattern, path, helper)


def frame(envelope):
    payload = json.dumps(envelope, separators=(",", ":")).encode()
    return struct.pack(">I", len(payload)) + payload


def read_replies(stream, ids, deadline):
    """Reads length-prefixed JSON envelopes from a pipe until each id in `ids` has its reply,
    the pipe ends or the deadline passes. Pushes (id 0) may come at any time, before or between
    the replies: they are kept apart and never stand in for a reply."""
    buffer = b""
    replies, pushes = {}, []
    fd = stream.fileno()
    while not set(ids) <= replies.keys() and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if not ready:
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        buffer += chunk
        while len(buffer) >= 4:
            (length,) = struct.unpack(">I", buffer[:4])
            if len(buffer) < 4 + length:
                break
            envelope = json.loads(buffer[4:4 + length])
            buffer = buffer[4 + length:]
            if envelope["id"] == 0:
                pushes.append(envelope["message"])
            else:
                replies[envelope["id"]] = envelope["message"]
    return replies, pushes


def log_path():
    return os.path.join(os.environ["XDG_STATE_HOME"], "Brevanto", "helper.log")


def seed_legacy_phone():
    """Writes the one paired phone into the legacy file; returns the file's path."""
    legacy = os.path.join(os.environ["XDG_DATA_HOME"], "Brevanto", "helper-devices.json")
    os.makedirs(os.path.dirname(legacy), mode=0o700, exist_ok=True)
    with open(legacy, "w", encoding="utf-8") as f:
        json.dump([{"id": DEVICE_ID, "name": DEVICE_NAME, "key": base64.b64encode(KEY).decode(),
                    "pairedAt": 760000000.5}], f)
    return legacy


def start_helper(helper_path, extra_env=None):
    """Starts the helper headless; its output goes to files beside the log folder."""
    state_home = os.environ["XDG_STATE_HOME"]
    env = dict(os.environ)
    env.update(extra_env or {})
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    # No system bus: neither Avahi nor logind is reachable, and nothing is announced on the
    # machine's network.
    env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/brevanto-no-system-bus"
    out = open(os.path.join(state_home, "helper.stdout"), "wb")
    err = open(os.path.join(state_home, "helper.stderr"), "wb")
    return subprocess.Popen([helper_path], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)


def hello(request_id):
    return {"id": request_id, "message": {"hello": {"deviceID": DEVICE_ID, "deviceName": DEVICE_NAME}}}


def exchange(port, envelopes):
    """Sends the envelopes as the paired phone over TLS with its pre-shared key (through
    OpenSSL's own client); returns the replies by id and, for failure messages, what the client
    printed and the pushes that came meanwhile."""
    client = subprocess.Popen(
        ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-psk", KEY.hex(), "-psk_identity", DEVICE_ID,
         "-tls1_2", "-cipher", "ECDHE-PSK-CHACHA20-POLY1305", "-quiet"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        for envelope in envelopes:
            client.stdin.write(frame(envelope))
        client.stdin.flush()
        replies, pushes = read_replies(client.stdout, [envelope["id"] for envelope in envelopes],
                                       time.monotonic() + TIMEOUT)
    finally:
        client.kill()
        _, client_err = client.communicate()
    said = client_err.decode(errors="replace").strip()
    return replies, "%s; pushes meanwhile: %s" % (said or "nothing", json.dumps(pushes) if pushes else "none")


def stop_helper(helper, log_file):
    """Ends the helper with SIGTERM; it must exit with status 0."""
    helper.send_signal(signal.SIGTERM)
    try:
        status = helper.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        fail("the helper did not end within %d s of SIGTERM" % TIMEOUT, log_file, helper)
    if status != 0:
        fail("the helper ended with status %d after SIGTERM" % status, log_file, helper)


def main():
    helper_path = sys.argv[1]
    log_file = log_path()
    legacy = seed_legacy_phone()
    helper = start_helper(helper_path)

    port = int(wait_for_line(log_file, r"^\[server\] control listener ready on port (\d+)$", helper).group(1))
    start = wait_for_line(log_file, START_LINE, helper)
    helper_name, os_text, desktop, paired = start.group(1), start.group(4), start.group(5), start.group(8)
    if paired != "1":
        fail("the start line counts %s paired phones, not 1" % paired, log_file, helper)
    if not desktop.startswith("Linux"):
        fail("without the opt-in the desktop is %r" % desktop, log_file, helper)
    wait_for_line(log_file, r"^\[keychain\] moved 1 of 1 paired devices from the spike's JSON into the Keychain$", helper)
    if os.path.exists(legacy):
        fail("the legacy file is still there after moving its only record", log_file, helper)
    wait_for_line(log_file, r"^\[server\] not advertising: ", helper)

    by_id, client_err = exchange(port, [hello(1), {"id": 2, "message": {"ping": {}}},
                                        {"id": 3, "message": {"switchSet": {"_0": "hideDesktop", "on": True}}}])
    if len(by_id) != 3:
        fail("got %d of 3 replies; openssl said: %s" % (len(by_id), client_err), log_file, helper)
    welcome = by_id.get(1, {}).get("welcome")
    if welcome != {"helperName": helper_name, "macOS": os_text, "version": 3}:
        fail("hello was answered with %r" % by_id.get(1), log_file, helper)
    if by_id.get(2) != {"pong": {}}:
        fail("ping was answered with %r" % by_id.get(2), log_file, helper)
    # Nothing on this machine hides desktop icons: a failure, never done.
    if "failure" not in by_id.get(3, {}):
        fail("switchSet was answered with %r" % by_id.get(3), log_file, helper)
    wait_for_line(log_file, r"^\[cmd\] hello from Test Phone \(phone-1\)$", helper)
    # The client has gone; its close is logged before the SIGTERM, so the SIGTERM line stays last.
    wait_for_line(log_file, r"^\[control\] closed", helper)

    stop_helper(helper, log_file)
    lines = [message_of(line) for line in read_log(log_file)]
    if not lines or lines[-1] != "[helper] SIGTERM: meter stopped, quitting":
        fail("the last log line is %r" % (lines[-1] if lines else None), log_file)
    if len([line for line in lines if line.startswith("[server] not advertising: ")]) != 1:
        fail("the missing Avahi is not reported exactly once", log_file)

    text = "\n".join(read_log(log_file))
    for secret in (KEY.hex(), KEY.hex().upper(), base64.b64encode(KEY).decode()):
        if secret in text:
            fail("the pairing key is in the log", log_file)
    mode = os.stat(log_file).st_mode & 0o777
    if mode != 0o600:
        fail("the log file has mode %o" % mode, log_file)

    simulated_start(helper_path, log_file)

    print("helper served hello and ping on port %d and ended cleanly on SIGTERM" % port)


def simulated_start(helper_path, log_file):
    skip = len(read_log(log_file))
    helper = start_helper(helper_path, {"BREVANTO_SIMULATED_DESKTOP": "1"})
    start = wait_for_line(log_file, START_LINE, helper, skip)
    if start.group(5) != "simulated":
        fail("with the opt-in the desktop is %r" % start.group(5), log_file, helper)
    if start.group(7) != "true":
        fail("the simulated desktop's demo world is not trusted", log_file, helper)
    port = int(wait_for_line(log_file, r"^\[server\] control listener ready on port (\d+)$", helper, skip).group(1))
    # A reply means the launch has finished, SIGTERM handling included.
    by_id, client_err = exchange(port, [{"id": 1, "message": {"ping": {}}}])
    if by_id.get(1) != {"pong": {}}:
        fail("the simulated helper did not answer a ping; openssl said: %s" % client_err, log_file, helper)
    stop_helper(helper, log_file)


if __name__ == "__main__":
    main()
