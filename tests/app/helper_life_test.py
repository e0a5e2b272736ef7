#!/usr/bin/env python3
"""The real helper as a person meets it, each case in fresh HOME and XDG folders inside the
private session of with-secret-service.sh:

- a second start says "already running (pid N)" and ends non-zero;
- a setting a phone changes just before SIGTERM is in the settings file afterwards;
- Ctrl+C (SIGINT) ends it like SIGTERM;
- a DISPLAY that cannot be reached gives a headless run with a line saying why;
- a desktop without a system tray gets a line saying so;
- with no Secret Service the start says so in one line;
- a Secret Service that hangs holds the start for a bounded time only, and SIGTERM still ends
  the helper at once.

    helper_life_test.py BREVANTO_HELPER
"""
import base64
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

DEVICE_ID = "phone-1"
DEVICE_NAME = "Test Phone"
KEY = bytes(range(1, 33))
TIMEOUT = 60.0


class Failure(Exception):
    pass


def message_of(line):
    # "<ISO-8601 time> <message>"
    return line.split(" ", 1)[1] if " " in line else line


class Helper:
    """One helper process in folders of its own."""

    def __init__(self, binary, root, name, extra_env=None, legacy_phone=False):
        self.binary = binary
        self.dir = os.path.join(root, name)
        self.env = dict(os.environ)
        for var in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            self.env.pop(var, None)
        # No system bus: neither Avahi nor logind is reachable, nothing is announced.
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/brevanto-no-system-bus"
        for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                         ("XDG_STATE_HOME", "state"), ("XDG_CACHE_HOME", "cache")):
            path = os.path.join(self.dir, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            self.env[var] = path
        self.env.update(extra_env or {})
        self.log_file = os.path.join(self.env["XDG_STATE_HOME"], "Brevanto", "helper.log")
        self.settings = os.path.join(self.env["XDG_CONFIG_HOME"], "Brevanto", "defaults.json")
        if legacy_phone:
            legacy = os.path.join(self.env["XDG_DATA_HOME"], "Brevanto", "helper-devices.json")
            os.makedirs(os.path.dirname(legacy), mode=0o700, exist_ok=True)
            with open(legacy, "w", encoding="utf-8") as f:
                json.dump([{"id": DEVICE_ID, "name": DEVICE_NAME, "key": base64.b64encode(KEY).decode(),
                            "pairedAt": 760000000.5}], f)
        self.process = None
        self.stderr_path = os.path.join(self.dir, "stderr")

    def start(self):
        self.process = self.spawn()
        return self

    def spawn(self):
        err = open(self.stderr_path, "ab")
        return subprocess.Popen([self.binary], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err)

    def lines(self):
        try:
            with open(self.log_file, encoding="utf-8") as f:
                return [message_of(line) for line in f.read().splitlines()]
        except FileNotFoundError:
            return []

    def wait_for(self, pattern, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        while time.monotonic() < deadline:
            for line in self.lines():
                match = regex.search(line)
                if match:
                    return match
            if self.process is not None and self.process.poll() is not None:
                raise Failure("the helper ended with status %s before logging %r" % (self.process.returncode, pattern))
            time.sleep(0.05)
        raise Failure("no log line matching %r within %.0f s" % (pattern, timeout))

    def count(self, prefix):
        return len([line for line in self.lines() if line.startswith(prefix)])

    def catches(self, sig):
        # The disposition is set only once launching has finished; before that the signal
        # keeps its default effect, as it should.
        try:
            with open("/proc/%d/status" % self.process.pid) as f:
                for line in f:
                    if line.startswith("SigCgt:"):
                        return bool(int(line.split()[1], 16) & (1 << (sig - 1)))
        except FileNotFoundError:
            pass
        return False

    def stop(self, sig=signal.SIGTERM, within=TIMEOUT):
        deadline = time.monotonic() + TIMEOUT
        while not self.catches(sig):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise Failure("the helper never took over signal %d" % sig)
            time.sleep(0.02)
        self.process.send_signal(sig)
        try:
            return self.process.wait(timeout=within)
        except subprocess.TimeoutExpired:
            raise Failure("the helper did not end within %.1f s of signal %d" % (within, sig))

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def report(self):
        text = "--- %s/helper.log\n" % self.dir + "\n".join(self.lines())
        if os.path.exists(self.stderr_path):
            with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
                text += "\n--- stderr\n" + f.read()[-4000:]
        return text


def frame(envelope):
    payload = json.dumps(envelope, separators=(",", ":")).encode()
    return struct.pack(">I", len(payload)) + payload


class FrameReader:
    """Length-prefixed JSON payloads from a pipe, keeping what is left of a read for the next."""

    def __init__(self, stream):
        self.fd = stream.fileno()
        self.buffer = b""

    def next(self, deadline):
        while time.monotonic() < deadline:
            if len(self.buffer) >= 4:
                (length,) = struct.unpack(">I", self.buffer[:4])
                if len(self.buffer) >= 4 + length:
                    payload = self.buffer[4:4 + length]
                    self.buffer = self.buffer[4 + length:]
                    return json.loads(payload)
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if not ready:
                continue
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return None
            self.buffer += chunk
        return None


def ask(port, messages):
    """Sends envelopes as the paired phone over TLS (OpenSSL's own client); returns the replies."""
    client = subprocess.Popen(
        ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-psk", KEY.hex(), "-psk_identity", DEVICE_ID,
         "-tls1_2", "-cipher", "ECDHE-PSK-CHACHA20-POLY1305", "-quiet"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    answers = {}
    try:
        for i, message in enumerate(messages, start=1):
            client.stdin.write(frame({"id": i, "message": message}))
        client.stdin.flush()
        # Pushes (id 0) may come between the replies.
        deadline = time.monotonic() + TIMEOUT
        reader = FrameReader(client.stdout)
        while len(answers) < len(messages):
            reply = reader.next(deadline)
            if reply is None:
                break
            if reply["id"] != 0:
                answers[reply["id"]] = reply["message"]
    finally:
        client.kill()
        client.communicate()
    return answers


def bus_call(*args):
    return subprocess.run(["dbus-send", "--session", "--print-reply=literal", "--reply-timeout=5000"] + list(args),
                          capture_output=True, text=True, timeout=30)


def secret_service_pid():
    reply = bus_call("--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                     "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets")
    match = re.search(r"uint32 (\d+)", reply.stdout)
    if not match:
        raise Failure("cannot find the private Secret Service: %s" % reply.stderr)
    return int(match.group(1))


# --- the cases ---

def second_start_and_settings_kept_at_exit(binary, root):
    helper = Helper(binary, root, "main", legacy_phone=True).start()
    try:
        port = int(helper.wait_for(r"^\[server\] control listener ready on port (\d+)$").group(1))
        helper.wait_for(r"^\[helper\] start .*, paired 1$")

        second = helper.spawn()
        try:
            status = second.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            second.kill()
            raise Failure("a second helper with the same settings kept running")
        if status == 0:
            raise Failure("the second helper ended with status 0")
        with open(helper.stderr_path, encoding="utf-8", errors="replace") as f:
            said = f.read()
        if "already running (pid %d)" % helper.process.pid not in said:
            raise Failure("the second helper said %r, not 'already running (pid %d)'" % (said, helper.process.pid))
        if helper.count("[helper] start ") != 1:
            raise Failure("the second helper started anyway")

        # A phone turns the level meter on, and the helper is ended right after the answer:
        # the change must be in the settings file all the same.
        replies = ask(port, [{"levelMeterSet": {"_0": True}}])
        if "done" not in replies.get(1, {}):
            raise Failure("levelMeterSet was answered with %r" % replies.get(1))
        # The phone has hung up; its closing line comes on the helper's own time.
        helper.wait_for(r"^\[control\] closed")
        if helper.stop() != 0:
            raise Failure("SIGTERM did not end the helper with status 0")
        with open(helper.settings, encoding="utf-8") as f:
            settings = json.load(f)
        if settings.get("levelMeter") is not True:
            raise Failure("the level meter setting was lost at exit: %r" % settings)
        if helper.lines()[-1] != "[helper] SIGTERM: meter stopped, quitting":
            raise Failure("the last line is %r" % helper.lines()[-1])
    except Failure as failure:
        raise Failure(str(failure) + "\n" + helper.report())
    finally:
        helper.kill()


def ctrl_c_ends_it_like_sigterm(binary, root):
    helper = Helper(binary, root, "sigint").start()
    try:
        helper.wait_for(r"^\[settings\] new iPhones ")
        status = helper.stop(signal.SIGINT)
        if status != 0:
            raise Failure("SIGINT ended the helper with status %d" % status)
        if helper.lines()[-1] != "[helper] SIGINT: meter stopped, quitting":
            raise Failure("the last line is %r" % helper.lines()[-1])
    except Failure as failure:
        raise Failure(str(failure) + "\n" + helper.report())
    finally:
        helper.kill()


def unusable_display_runs_headless(binary, root):
    # A display number nothing serves, as a stale ssh session leaves behind.
    helper = Helper(binary, root, "display", {"DISPLAY": ":97"}).start()
    try:
        helper.wait_for(r"^\[helper\] no usable display \(DISPLAY=:97\): .+; running without the status item$")
        helper.wait_for(r"^\[helper\] start ")
        if helper.stop() != 0:
            raise Failure("the headless helper did not end with status 0")
    except Failure as failure:
        raise Failure(str(failure) + "\n" + helper.report())
    finally:
        helper.kill()


def no_system_tray_is_said(binary, root):
    helper = Helper(binary, root, "notray", {"QT_QPA_PLATFORM": "offscreen"}).start()
    try:
        helper.wait_for(r"^\[helper\] no system tray: ")
        if helper.count("[helper] no usable display") != 0:
            raise Failure("the offscreen platform was taken for a missing display")
        if helper.stop() != 0:
            raise Failure("the helper with a panel did not end with status 0")
    except Failure as failure:
        raise Failure(str(failure) + "\n" + helper.report())
    finally:
        helper.kill()


def no_secret_service_is_said_once(binary, root):
    helper = Helper(binary, root, "nobus", {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/brevanto-no-bus"},
                    legacy_phone=True).start()
    try:
        helper.wait_for(r"^\[helper\] start .*, paired 0$")
        helper.wait_for(r"^\[server\] control listener ready on port ")
        lines = [line for line in helper.lines() if line.startswith("[keychain] paired phones not read: ")]
        if lines != ["[keychain] paired phones not read: Keychain error -25291: Secret Service: Could not connect: "
                     "No such file or directory"]:
            raise Failure("the missing Secret Service was reported as %r" % lines)
        if helper.stop() != 0:
            raise Failure("SIGTERM did not end the helper with status 0")
    except Failure as failure:
        raise Failure(str(failure) + "\n" + helper.report())
    finally:
        helper.kill()


def hanging_secret_service_holds_nothing(binary, root):
    daemon = secret_service_pid()
    os.kill(daemon, signal.SIGSTOP)
    helper = Helper(binary, root, "hang", legacy_phone=True)
    try:
        began = time.monotonic()
        helper.start()
        helper.wait_for(r"^\[helper\] start ", timeout=30)
        took = time.monotonic() - began
        if took > 15:
            raise Failure("the start waited %.1f s for a Secret Service that hangs" % took)
        if helper.count("[keychain] paired phones not read: the keychain did not answer within 5 s") != 1:
            raise Failure("the hanging Secret Service was not reported in one line")
        helper.wait_for(r"^\[server\] control listener ready on port ")
        stopping = time.monotonic()
        if helper.stop(within=5) != 0:
            raise Failure("SIGTERM did not end the helper with status 0")
        if time.monotonic() - stopping > 2.5:
            raise Failure("SIGTERM took %.1f s" % (time.monotonic() - stopping))
    except Failure as failure:
        raise Failure(str(failure) + "\n" + helper.report())
    finally:
        helper.kill()
        os.kill(daemon, signal.SIGCONT)


CASES = [
    second_start_and_settings_kept_at_exit,
    ctrl_c_ends_it_like_sigterm,
    unusable_display_runs_headless,
    no_system_tray_is_said,
    no_secret_service_is_said_once,
    hanging_secret_service_holds_nothing,
]


def run_cases(cases, prefix):
    """Runs the cases named on the command line (all when none is) against the helper named
    first, each given the binary and a scratch folder, and exits with the verdict."""
    binary = sys.argv[1]
    wanted = sys.argv[2:]
    root = tempfile.mkdtemp(prefix=prefix, dir=os.environ.get("XDG_RUNTIME_DIR"))
    failed = 0
    passed = 0
    try:
        for case in cases:
            if wanted and case.__name__ not in wanted:
                continue
            try:
                case(binary, root)
                passed += 1
                print("ok   " + case.__name__)
            except Failure as failure:
                failed += 1
                print("FAIL " + case.__name__ + ": " + str(failure), file=sys.stderr)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)


def main():
    run_cases(CASES, "helper-life-")


if __name__ == "__main__":
    main()
