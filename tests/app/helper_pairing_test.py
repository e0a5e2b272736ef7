#!/usr/bin/env python3
"""Pairing a phone with a headless helper, approved from the command line: the real helper with
no display, `brevanto-phone pair` as the phone in one process and `brevanto-helper pairing` as
the approving user in another, all in fresh HOME and XDG folders inside the private session of
with-secret-service.sh (which gives them a private XDG_RUNTIME_DIR too).

One table: the approver allows, declines, or the phone gives up. Each row checks that the
approver sees the code the phone needs (the phone can only pair with it), what each side says
and how it ends, and that the code never reaches the helper's log.

    helper_pairing_test.py BREVANTO_HELPER BREVANTO_PHONE
"""
import os
import re
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from helper_life_test import TIMEOUT, Failure, Helper, run_cases  # noqa: E402

PHONE = None


class Reader:
    """A child's output read without blocking, kept whole."""

    def __init__(self, stream):
        self.fd = stream.fileno()
        self.text = ""

    def pump(self, wait=0.05):
        while select.select([self.fd], [], [], wait)[0]:
            chunk = os.read(self.fd, 65536)
            if not chunk:
                break
            self.text += chunk.decode("utf-8", "replace")
            wait = 0
        return self.text

    def wait_for(self, pattern, what, process):
        deadline = time.monotonic() + TIMEOUT
        regex = re.compile(pattern)
        while time.monotonic() < deadline:
            match = regex.search(self.pump())
            if match:
                return match
            if process.poll() is not None:
                match = regex.search(self.pump())
                if match:
                    return match
                raise Failure("%s ended with status %s before saying %r; it said %r" %
                              (what, process.returncode, pattern, self.text))
        raise Failure("%s did not say %r within %.0f s; it said %r" % (what, pattern, TIMEOUT, self.text))


def start(args, env):
    return subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def ended(process, what):
    try:
        return process.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        raise Failure("%s did not end" % what)


def pairing_case(binary, root, name, answer):
    """answer: "a" (allow), "d" (decline) or None (the phone gives up before anyone answers)."""
    helper = Helper(binary, root, name).start()
    phone_env = dict(helper.env)
    # The phone keeps its own identity file; its key goes to the same private Secret Service.
    phone_env["XDG_CONFIG_HOME"] = os.path.join(helper.dir, "phone-config")
    os.makedirs(phone_env["XDG_CONFIG_HOME"], mode=0o700, exist_ok=True)
    approver = phone = None
    try:
        port = int(helper.wait_for(r"^\[server\] pairing listener ready on port (\d+)$").group(1))
        helper.wait_for(r"^\[local\] pairing approval and the panel for this user at ")

        approver = start([binary, "pairing"], helper.env)
        said = Reader(approver.stdout)
        said.wait_for(r"Waiting for a phone to ask to pair", "the approver", approver)

        phone = start([PHONE, "--host", "127.0.0.1", "--port", str(port), "pair"], phone_env)
        phone_said = Reader(phone.stderr)
        phone_said.wait_for(r"Type the code the helper shows: ", "the phone", phone)

        shown = said.wait_for(r"(.+) wants to connect\nCode: (\d{3}) (\d{3}) \(valid for (\d:\d\d)\)\n", "the approver",
                              approver)
        code = shown.group(2) + shown.group(3)
        if shown.group(4) not in ("2:00", "1:59", "1:58"):
            raise Failure("the code was shown as valid for %s" % shown.group(4))
        if code in "\n".join(helper.lines()):
            raise Failure("the code reached the helper's log")

        if answer is None:
            # The phone gives up: the request ends, and the approver says so without pairing.
            phone.kill()
            phone.wait()
            said.wait_for(r"The request ended without pairing", "the approver", approver)
            if ended(approver, "the approver") != 4:
                raise Failure("the approver ended with %d after the phone gave up" % approver.returncode)
            return

        # The phone types the code the approver saw; the helper tells the approver it is right.
        phone.stdin.write((code + "\n").encode())
        phone.stdin.flush()
        said.wait_for(r"The code is right\. Allow this iPhone\?", "the approver", approver)
        approver.stdin.write((answer + "\n").encode())
        approver.stdin.flush()

        if answer == "a":
            said.wait_for(r"is paired\.\n", "the approver", approver)
            if ended(approver, "the approver") != 0:
                raise Failure("the approver ended with %d after allowing" % approver.returncode)
            if ended(phone, "the phone") != 0:
                raise Failure("the phone ended with %d: %s" % (phone.returncode, phone_said.pump()))
            phone_said.wait_for(r"Paired with ", "the phone", phone)
            helper.wait_for(r"^\[pairing\] paired with ")
            helper.wait_for(r"^\[local\] pairing allowed for .* from the command line$")
        else:
            said.wait_for(r"Declined\.", "the approver", approver)
            if ended(approver, "the approver") != 3:
                raise Failure("the approver ended with %d after declining" % approver.returncode)
            if ended(phone, "the phone") != 5:
                raise Failure("the declined phone ended with %d: %s" % (phone.returncode, phone_said.pump()))
            if any(line.startswith("[pairing] paired with ") for line in helper.lines()):
                raise Failure("a declined phone was paired")
        if code in "\n".join(helper.lines()):
            raise Failure("the code reached the helper's log")
        if helper.stop() != 0:
            raise Failure("SIGTERM did not end the helper with status 0")
    except Failure as failure:
        extra = ""
        if approver is not None:
            extra += "\n--- approver\n" + Reader(approver.stdout).pump() + approver.stderr.read1().decode(errors="replace")
        raise Failure(str(failure) + extra + "\n" + helper.report())
    finally:
        for process in (approver, phone):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
        helper.kill()


def approver_allows(binary, root):
    pairing_case(binary, root, "allow", "a")


def approver_declines(binary, root):
    pairing_case(binary, root, "decline", "d")


def phone_gives_up(binary, root):
    pairing_case(binary, root, "gives-up", None)


def approver_without_helper(binary, root):
    helper = Helper(binary, root, "nohelper")
    env = dict(helper.env)
    env["XDG_RUNTIME_DIR"] = os.path.join(helper.dir, "empty-runtime")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    done = subprocess.run([binary, "pairing"], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=TIMEOUT)
    if done.returncode != 1 or "no running helper to ask" not in done.stderr:
        raise Failure("with no helper the approver ended %d saying %r" % (done.returncode, done.stderr))


CASES = [approver_allows, approver_declines, phone_gives_up, approver_without_helper]


def main():
    global PHONE
    PHONE = sys.argv.pop(2)
    run_cases(CASES, "helper-pairing-")


if __name__ == "__main__":
    main()
