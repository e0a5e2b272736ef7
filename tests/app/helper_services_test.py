#!/usr/bin/env python3
"""The real helper where the services around it come and go, each case in fresh HOME and XDG
folders inside the private session of with-secret-service.sh, on the display of with-xvfb.sh:

- its listeners' ports are the same at the next start, so an address given to a tool holds;
- a port taken by someone else meanwhile gives way to a new one, said in one line;
- with a display but no session bus it starts no bus of its own: once it has ended, no process
  it started is left.

    helper_services_test.py BREVANTO_HELPER
"""
import ctypes
import os
import re
import socket
import time

from helper_life_test import Failure, Helper, run_cases

READY = r"^\[server\] (pairing|control) listener ready on port (\d+)$"
PR_SET_CHILD_SUBREAPER = 36


def ports_of(helper):
    """The port each listener logged last, once both have."""
    helper.wait_for(r"^\[server\] pairing listener ready on port ")
    helper.wait_for(r"^\[server\] control listener ready on port ")
    ports = {}
    for line in helper.lines():
        match = re.match(READY, line)
        if match:
            ports[match.group(1)] = int(match.group(2))
    return ports


def guarded(helper, body):
    """Runs `body`; a failure carries the helper's log, and the helper never outlives the case."""
    try:
        body()
    except Failure as failure:
        raise Failure(str(failure) + "\n" + helper.report())
    finally:
        helper.kill()


def ended(helper):
    if helper.stop() != 0:
        raise Failure("SIGTERM did not end the helper with status 0")


def ports_at_two_starts(helper, between=lambda ports: None):
    """The listeners' ports at a first start and at the next one; `between` runs in between."""
    helper.start()
    first = ports_of(helper)
    ended(helper)
    between(first)
    os.remove(helper.log_file)
    helper.start()
    return first, ports_of(helper)


def ports_kept_at_the_next_start(binary, root):
    helper = Helper(binary, root, "ports")

    def body():
        first, again = ports_at_two_starts(helper)
        if again != first:
            raise Failure("the ports were %r, and %r at the next start" % (first, again))
        if helper.count("[server] control port ") or helper.count("[server] pairing port "):
            raise Failure("a free port was reported as taken")
        ended(helper)

    guarded(helper, body)


def a_taken_port_gives_way(binary, root):
    helper = Helper(binary, root, "taken")
    squatter = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)

    def take(ports):
        squatter.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        squatter.bind(("::", ports["control"]))
        squatter.listen(1)

    def body():
        first, again = ports_at_two_starts(helper, take)
        if again["control"] == first["control"] or again["pairing"] != first["pairing"]:
            raise Failure("with the control port taken the ports were %r, before %r" % (again, first))
        said = [line for line in helper.lines() if line.startswith("[server] control port ")]
        if len(said) != 1 or not said[0].startswith("[server] control port %d not available (" % first["control"]):
            raise Failure("the taken port was reported as %r" % said)
        ended(helper)

    try:
        guarded(helper, body)
    finally:
        squatter.close()


def orphans():
    """Processes left to this one: what a process it started left behind when it ended."""
    found = []
    me = os.getpid()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == me and fields[0] != "Z":
            found.append((int(entry), stat[stat.find("(") + 1:stat.rfind(")")]))
    return found


def no_session_bus_leaves_nothing_behind(binary, root):
    display = os.environ.get("DISPLAY")
    if not display:
        raise Failure("run this under with-xvfb.sh: autolaunch needs a display")
    # Whatever the helper's processes leave behind comes to this process, not to init.
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise Failure("cannot become a subreaper: errno %d" % ctypes.get_errno())
    runtime = os.path.join(root, "nobus-run")
    os.makedirs(runtime, mode=0o700)
    helper = Helper(binary, root, "nobus", {"DISPLAY": display, "XDG_RUNTIME_DIR": runtime,
                                           "QT_QPA_PLATFORM": "xcb"})
    helper.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    left = []

    def body():
        helper.start()
        helper.wait_for(r"^\[helper\] start ")
        helper.wait_for(r"^\[server\] control listener ready on port ")
        ended(helper)
        # Give a bus started on the side a moment to show itself.
        time.sleep(0.5)
        left.extend(orphans())
        if left:
            raise Failure("left running after the helper ended: %r" % left)
        started = os.path.join(helper.env["HOME"], ".dbus")
        if os.path.exists(started):
            raise Failure("a session bus was started for the display (%s exists)" % started)

    try:
        guarded(helper, body)
    finally:
        for pid, _ in left:
            try:
                os.kill(pid, 15)
            except OSError:
                pass


CASES = [ports_kept_at_the_next_start, a_taken_port_gives_way, no_session_bus_leaves_nothing_behind]


if __name__ == "__main__":
    run_cases(CASES, "helper-services-")
