#!/usr/bin/python3
"""The real helper as a person meets it on a Linux desktop, driven by brevanto-phone as the phone.

Runs inside with-desktop-session.sh (Xvfb, openbox, a tray, private buses, PulseAudio). It clicks
the helper's tray icon, pairs brevanto-phone by reading the code from the panel's accessible
text and clicking "Allow iPhone", then checks that requests act on the private desktop: the sink
volume, a window's place, typed keys, the MPRIS player, the machine's figures, and an audio push
when the volume changes outside the helper. SIGTERM must end the helper with status 0.
Screenshots of the tray, the open panel and the pairing card go to --out.

    desktop_test.py --helper EXE --phone EXE --probe EXE --mpris EXE --out DIR
"""
import argparse
import json
import os
import re
import select
import signal
import subprocess
import sys
import time

import dbus
import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# Generous: the sanitizer build on a loaded machine is slow to start and to paint.
DEADLINE = 45.0
PROBE_TITLE = "Brevanto desktop probe"


class Failure(Exception):
    pass


STARTED = time.monotonic()


def step(text):
    print("%6.1f s  %s" % (time.monotonic() - STARTED, text), flush=True)


def poll(what, check, deadline=DEADLINE, interval=0.05):
    """Calls `check` until it returns something true; fails after `deadline` seconds."""
    end = time.monotonic() + deadline
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure("timed out waiting for " + what)
        time.sleep(interval)


def run(*args, check=True):
    done = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=DEADLINE)
    if check and done.returncode != 0:
        raise Failure("%s failed (%d): %s" % (" ".join(args), done.returncode, done.stderr.strip()))
    return done


class LineReader:
    """Non-blocking reading of a child's pipe, kept whole for later checks."""

    def __init__(self, stream):
        self.stream = stream
        self.text = ""

    def pump(self):
        fd = self.stream.fileno()
        while select.select([fd], [], [], 0)[0]:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            self.text += chunk.decode("utf-8", "replace")
        return self.text

    def lines(self):
        """The complete lines so far."""
        text = self.pump()
        return text[:text.rfind("\n") + 1].splitlines()


class Desktop:
    def __init__(self, options):
        self.options = options
        self.out = options.out
        self.children = []  # (name, Popen), ended by PID in reverse order
        self.helper = None
        self.log_path = os.path.join(os.environ["XDG_STATE_HOME"], "Brevanto", "helper.log")

    # -- processes ---------------------------------------------------------------------------

    def start(self, name, args, **kwargs):
        process = subprocess.Popen(args, **kwargs)
        self.children.append((name, process))
        return process

    def end_all(self):
        for _, process in reversed(self.children):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()

    def report(self):
        print("--- helper.log", file=sys.stderr)
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                sys.stderr.write(f.read()[-12000:])
        except FileNotFoundError:
            print("(none)", file=sys.stderr)
        path = os.path.join(self.out, "helper.stderr")
        if os.path.exists(path):
            print("--- helper.stderr", file=sys.stderr)
            with open(path, encoding="utf-8", errors="replace") as f:
                sys.stderr.write(f.read()[-8000:])

    def log_match(self, pattern):
        """The last log line matching `pattern`."""
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return None
        regex = re.compile(pattern)
        found = None
        for line in lines:
            message = line.split(" ", 1)[1] if " " in line else line
            found = regex.search(message) or found
        if found:
            return found
        if self.helper is not None and self.helper.poll() is not None:
            raise Failure("the helper ended with status %s" % self.helper.returncode)
        return None

    # -- the screen --------------------------------------------------------------------------

    def screenshot(self, name, crop=None, scale=None):
        """The whole screen, or a part of it (x, y, width, height) enlarged by `scale` percent."""
        path = os.path.join(self.out, name)
        if not crop:
            run("import", "-window", "root", path)
        else:
            whole = os.path.join(self.out, "screen.tmp.png")
            run("import", "-window", "root", whole)
            x, y, w, h = crop
            args = ["convert", whole, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage"]
            if scale:
                args += ["-scale", "%d%%" % scale]
            run(*args, path)
            os.remove(whole)
        print("screenshot: " + path)

    @staticmethod
    def geometry(window):
        """(x, y, width, height) of a window (or "root") on the screen, and whether it is viewable."""
        which = ["-root"] if window == "root" else ["-id", str(window)]
        info = run("xwininfo", *which, check=False)
        if info.returncode != 0:
            return None, False
        values = {}
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            match = re.search(r"^\s*%s:\s+(-?\d+)" % re.escape(key), info.stdout, re.M)
            values[key] = int(match.group(1)) if match else 0
        viewable = "IsViewable" in info.stdout
        return (values["Absolute upper-left X"], values["Absolute upper-left Y"], values["Width"],
                values["Height"]), viewable

    @staticmethod
    def windows_named(name):
        """The ids of the windows named `name`, anywhere in the tree (tray icons are nested)."""
        # A window destroyed while xwininfo walks the tree fails the walk (BadDrawable/BadWindow):
        # the tree is read again, since the desktop is still settling.
        for attempt in range(5):
            done = run("xwininfo", "-root", "-tree", check=False)
            if done.returncode == 0:
                break
            if attempt == 4:
                raise Failure("xwininfo -root -tree failed (%d): %s" % (done.returncode, done.stderr.strip()))
            time.sleep(0.2)
        tree = done.stdout
        return [int(m.group(1), 16) for m in re.finditer(r'^\s*(0x[0-9a-f]+) "(.*)":', tree, re.M)
                if m.group(2) == name]

    # -- accessibility -----------------------------------------------------------------------

    @staticmethod
    def helper_accessible():
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_name() == "brevanto-helper":
                return app
        return None

    def find_accessible(self, matches, below=None):
        """The first showing node below `below` (else the helper's application) that `matches`,
        depth first."""
        app = below or self.helper_accessible()
        if app is None:
            return None
        stack = [app]
        while stack:
            node = stack.pop()
            try:
                if node is not app:
                    # What is not showing hides all below it: every call is a round trip.
                    if not node.get_state_set().contains(Atspi.StateType.SHOWING):
                        continue
                    if matches(node):
                        return node
                count = node.get_child_count()
                stack.extend(node.get_child_at_index(i) for i in reversed(range(count)))
            except GLib.Error:
                continue  # a node that went away while we looked
        return None

    @staticmethod
    def centre(node):
        extents = node.get_extents(Atspi.CoordType.SCREEN)
        return extents.x + extents.width // 2, extents.y + extents.height // 2

    # -- the phone ---------------------------------------------------------------------------

    def send(self, request, port):
        """One request through brevanto-phone; its reply."""
        done = run(self.options.phone, "--host", "127.0.0.1", "--port", str(port), "--timeout", "20", "send",
                   json.dumps(request), check=False)
        if done.returncode != 0:
            raise Failure("send %s ended with %d: %s %s" % (json.dumps(request), done.returncode, done.stdout,
                                                           done.stderr))
        return json.loads(done.stdout)


def default_sink_volume():
    """The default sink's volume, as a fraction of 100 %, averaged over its channels."""
    sink = run("pactl", "get-default-sink").stdout.strip()
    text = run("pactl", "get-sink-volume", sink).stdout
    percents = [int(p) for p in re.findall(r"(\d+)%", text)]
    if not percents:
        raise Failure("no volume in %r" % text)
    return sum(percents) / len(percents) / 100.0


def mpris_status(bus, name):
    player = bus.get_object(name, "/org/mpris/MediaPlayer2")
    return str(player.Get("org.mpris.MediaPlayer2.Player", "PlaybackStatus",
                          dbus_interface="org.freedesktop.DBus.Properties"))


def main():
    parser = argparse.ArgumentParser()
    for name in ("helper", "phone", "probe", "mpris", "out"):
        parser.add_argument("--" + name, required=True)
    options = parser.parse_args()
    os.makedirs(options.out, exist_ok=True)
    for stale in ("tray.png", "panel.png", "pairing-card.png"):
        if os.path.exists(os.path.join(options.out, stale)):
            os.remove(os.path.join(options.out, stale))

    def stopped(signum, _frame):
        raise Failure("stopped by signal %d" % signum)
    # A test stopped from outside still ends what it started.
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, stopped)

    desktop = Desktop(options)
    try:
        scenario(desktop)
    except Exception as failure:  # noqa: BLE001 - whatever went wrong, report it with the log
        print("FAIL: %s: %s" % (type(failure).__name__, failure), file=sys.stderr)
        desktop.report()
        return 1
    finally:
        desktop.end_all()
    print("PASS")
    return 0


def scenario(d):
    bus = dbus.SessionBus()
    # What a screen reader switches on; the helper's toolkit then publishes its widgets.
    a11y = bus.get_object("org.a11y.Bus", "/org/a11y/bus")
    a11y.Set("org.a11y.Status", "IsEnabled", True, dbus_interface="org.freedesktop.DBus.Properties")

    step("stand-in player")
    # The player the phone will pause: a stand-in playing as Spotify.
    mpris_name = "org.mpris.MediaPlayer2.spotify"
    journal = os.path.join(d.out, "mpris.journal")
    d.start("mpris", [d.options.mpris, "--name", "spotify", "--journal", journal, "--title", "Desktop Song",
                      "--artist", "Probe", "--status", "Playing"], stdin=subprocess.DEVNULL)
    poll("the stand-in player on the bus", lambda: bus.name_has_owner(mpris_name))

    step("probe window")
    # A window of the test's own, to be moved and typed into.
    probe = d.start("probe", [d.options.probe, PROBE_TITLE], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    probe_out = LineReader(probe.stdout)
    probe_window = int(poll("the probe window's id", lambda: next(
        (line.split()[1] for line in probe_out.lines() if line.startswith("window ")), None)), 16)
    poll("the probe window to map", lambda: Desktop.geometry(probe_window)[1])

    step("helper")
    # The helper, as on a desktop: the X11 platform, never the tests' offscreen one.
    env = dict(os.environ)
    env.pop("QT_QPA_PLATFORM", None)
    env.pop("BREVANTO_SIMULATED_DESKTOP", None)
    with open(os.path.join(d.out, "helper.stdout"), "wb") as out, open(os.path.join(d.out, "helper.stderr"), "wb") as err:
        d.helper = d.start("helper", [d.options.helper], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    start = poll("the helper's start line", lambda: d.log_match(r"^\[helper\] start .* desktop (.+), helper "))
    if "X11" not in start.group(1):
        raise Failure("the helper does not act on the X11 desktop: %s" % start.group(1))
    pairing_port = int(poll("the pairing port", lambda: d.log_match(r"^\[server\] pairing listener ready on port (\d+)$")).group(1))

    step("tray icon")
    # The tray icon: the helper's small window inside the tray along the top.
    def tray_icon():
        if d.log_match(r"^\[helper\] no system tray"):
            raise Failure("the helper found no system tray")
        for window in Desktop.windows_named("brevanto-helper"):
            geometry, viewable = Desktop.geometry(window)
            if viewable and geometry and 8 <= geometry[2] <= 64 and geometry[1] < 40:
                return window, geometry
        return None
    _, icon_geometry = poll("the tray icon", tray_icon)
    x, y, w, h = icon_geometry
    d.screenshot("tray.png", crop=(max(0, x + w - 240), 0, 240, 48), scale=300)

    step("click")
    def panel():
        for window in Desktop.windows_named("Brevanto"):
            geometry, viewable = Desktop.geometry(window)
            if viewable and geometry[2] >= 300:
                return window, geometry
        return None

    # A click on the icon opens the panel. A click that comes before the icon takes input is
    # lost, so a panel that stays away is clicked for once more.
    for attempt in (1, 2):
        run("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")
        try:
            poll("the panel to map after the click", panel, deadline=DEADLINE / 2)
            break
        except Failure:
            if attempt == 2:
                raise
    header = poll("the panel's header to be readable", lambda: d.find_accessible(
        lambda n: n.get_name() == "No iPhone connected" and n.get_role() == Atspi.Role.LABEL))
    # The panel's sections, the pairing card among them. Every accessibility call is a round trip
    # to the helper, slow while the panel animates under the sanitizers: look only in there.
    sections = header.get_parent().get_parent()
    d.screenshot("panel.png")

    step("pair")
    # The phone asks to pair; the panel shows the code, which the person types on the phone.
    pair = d.start("pair", [d.options.phone, "--host", "127.0.0.1", "--port", str(pairing_port), "pair"],
                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    pair_err = LineReader(pair.stderr)
    poll("brevanto-phone to ask for the code",
         lambda: "Type the code the helper shows" in pair_err.pump() or pair.poll() is not None)
    if pair.poll() is not None:
        raise Failure("brevanto-phone pair ended early (%d): %s" % (pair.returncode, pair_err.pump()))

    poll("the helper to show a code", lambda: d.log_match(r"^\[pairing\] code shown for "))
    spelled = re.compile(r"^\d( \d){5}$")
    code_node = poll("the code on the pairing card", lambda: d.find_accessible(
        lambda n: spelled.match(n.get_name() or "") is not None, below=sections))
    code = code_node.get_name().replace(" ", "")
    pair.stdin.write((code + "\n").encode())
    pair.stdin.flush()
    card = code_node.get_parent()
    poll("the card to say the code is right", lambda: d.find_accessible(
        lambda n: n.get_name() == "The code is right. Allow this iPhone?", below=card))
    _, panel_geometry = poll("the panel with the card", panel)
    px, py, pw, ph = panel_geometry
    d.screenshot("pairing-card.png", crop=(px, py, pw, min(ph, 300)), scale=None)

    allow = poll("the \"Allow iPhone\" button", lambda: d.find_accessible(
        lambda n: n.get_role() == Atspi.Role.PUSH_BUTTON and n.get_name() == "Allow iPhone", below=card))
    ax, ay = Desktop.centre(allow)
    if not (px <= ax < px + pw and py <= ay < py + ph):
        raise Failure("\"Allow iPhone\" at (%d, %d) lies outside the panel %s" % (ax, ay, panel_geometry))
    run("xdotool", "mousemove", str(ax), str(ay), "click", "1")
    try:
        poll("brevanto-phone pair to finish", lambda: pair.poll() is not None, deadline=DEADLINE / 2)
    except Failure:
        # Clicked again only while the button is still there, so nothing else gets the click.
        if not allow.get_state_set().contains(Atspi.StateType.SHOWING):
            raise
        ax, ay = Desktop.centre(allow)
        run("xdotool", "mousemove", str(ax), str(ay), "click", "1")
        poll("brevanto-phone pair to finish", lambda: pair.poll() is not None)
    if pair.returncode != 0 or "Paired with" not in pair_err.pump():
        raise Failure("pairing did not complete (%d): %s" % (pair.returncode, pair_err.pump()))
    poll("the helper to log the pairing", lambda: d.log_match(r"^\[pairing\] paired with "))
    poll("the card to go", lambda: not code_node.get_state_set().contains(Atspi.StateType.SHOWING))
    # The control listener started again with the new phone's key, before the pairing ended.
    control_port = int(d.log_match(r"^\[server\] control listener ready on port (\d+)$").group(1))

    step("volumeSet")
    # volumeSet: the default null sink follows.
    reply = d.send({"volumeSet": {"_0": 0.3}}, control_port)
    if "failure" in reply:
        raise Failure("volumeSet 0.3 was refused: %s" % reply)
    poll("the sink at 30 %", lambda: abs(default_sink_volume() - 0.3) <= 0.011)

    step("windowPlace")
    # windowPlace: the helper finds the test's window by its PID and moves it.
    def probe_ref():
        snapshot = d.send({"windowsGet": {}}, control_port)
        windows = snapshot.get("windows", {}).get("_0", {}).get("windows", [])
        return next((w["ref"] for w in windows if w.get("ref", {}).get("pid") == probe.pid), None)
    ref = poll("the probe window in windowsGet", probe_ref, interval=0.3)
    screen, _ = Desktop.geometry("root")
    half = screen[2] // 2
    tray_bottom = y + h
    # The frame fills its half of the area the tray leaves free; the window inside it lies
    # within the window manager's border (a few pixels) of the half's edges.
    placements = [
        ("left", 0, half),
        ("right", half, screen[2]),
    ]
    for placement, left_edge, right_edge in placements:
        reply = d.send({"windowPlace": {"_0": ref, "_1": placement}}, control_port)
        if "failure" in reply:
            raise Failure("windowPlace %s was refused: %s" % (placement, reply))

        def placed():
            gx, gy, gw, _ = Desktop.geometry(probe_window)[0]
            return abs(gx - left_edge) <= 4 and abs(gx + gw - right_edge) <= 4 and tray_bottom <= gy <= tray_bottom + 40
        try:
            poll("the probe window placed " + placement, placed)
        except Failure:
            raise Failure("windowPlace %s left the probe window at %s" % (placement, Desktop.geometry(probe_window)[0]))

    step("keyPress")
    # keyPress: keys typed into the focused window arrive there.
    run("xdotool", "windowactivate", "--sync", str(probe_window))
    keys = [
        ({"key": "h"}, "key h 68"),
        ({"key": "i", "shift": True}, "key I 49"),
    ]
    for combo, line in keys:
        request = {"key": "", "control": False, "option": False, "shift": False, "command": False}
        request.update(combo)
        reply = d.send({"keyPress": {"_0": request}}, control_port)
        if "failure" in reply:
            raise Failure("keyPress %s was refused: %s" % (combo, reply))
        poll("%r in the probe window" % line, lambda: line in probe_out.lines())
    modifiers = re.compile(r"^key (Shift|Control|Alt|Meta|Super|ISO_Level3)_")
    typed = [line for line in probe_out.lines() if line.startswith("key ") and not modifiers.match(line)]
    if typed != [line for _, line in keys]:
        raise Failure("the probe window got %s" % typed)

    step("player")
    # player: the stand-in pauses.
    if mpris_status(bus, mpris_name) != "Playing":
        raise Failure("the stand-in player was not playing to begin with")
    reply = d.send({"player": {"_0": "spotify", "_1": {"playPause": {}}}}, control_port)
    if "failure" in reply:
        raise Failure("player playPause was refused: %s" % reply)
    poll("the stand-in player to pause", lambda: mpris_status(bus, mpris_name) == "Paused")

    step("macStatusGet")
    # macStatusGet: this machine's real figures.
    status = d.send({"macStatusGet": {}}, control_port)
    check_status(status)

    step("watch")
    # watch: a volume change made outside the helper reaches the phone as an audio push.
    watch = d.start("watch", [d.options.phone, "--host", "127.0.0.1", "--port", str(control_port), "watch",
                              json.dumps({"watchLevels": {"_0": False}})], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE)
    watch_out = LineReader(watch.stdout)
    sink = run("pactl", "get-default-sink").stdout.strip()

    def pushed_volume(percent):
        for line in watch_out.lines():
            push = json.loads(line)
            volume = push.get("audio", {}).get("_0", {}).get("volume")
            if volume is not None and abs(volume - percent / 100.0) <= 0.011:
                return True
        if watch.poll() is not None:
            raise Failure("brevanto-phone watch ended (%d): %s" % (watch.returncode, watch.stderr.read()))
        return False
    # The watch is connected once its own request (one with a log line, and no effect) is done.
    poll("the watch's request to be answered", lambda: d.log_match(r"^\[cmd\] watchLevels → ok"))
    run("pactl", "set-sink-volume", sink, "42%")
    poll("an audio push with the volume at 42 %", lambda: pushed_volume(42))
    watch.send_signal(signal.SIGINT)
    watch.wait(timeout=DEADLINE)

    step("SIGTERM")
    # SIGTERM ends the helper cleanly.
    d.helper.terminate()
    try:
        status_code = d.helper.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        raise Failure("the helper did not end within %d s of SIGTERM" % DEADLINE)
    if status_code != 0:
        raise Failure("the helper ended with status %d on SIGTERM" % status_code)

    # Nothing in the run asked to lock, suspend or blank the (stand-in) machine.
    with open(os.environ["BREVANTO_STANDIN_JOURNAL"], encoding="utf-8") as f:
        asked = [line.strip() for line in f if re.match(r"^(Lock|Suspend|SetActive true)", line)]
    if asked:
        raise Failure("the helper asked the session to %s" % asked)


def check_status(reply):
    status = reply.get("macStatus", {}).get("_0")
    if not isinstance(status, dict):
        raise Failure("macStatusGet gave no figures: %s" % reply)
    problems = []
    if not 0 < status.get("storageFree", -1) <= status.get("storageTotal", 0):
        problems.append("storage")
    memory_total = status.get("memoryTotal") or 0
    if not 0 < (status.get("memoryUsed") or 0) <= memory_total:
        problems.append("memory")
    # The processor load needs two samples, so the first answer may leave it out.
    cpu = status.get("cpu")
    if cpu is not None and not 0 <= cpu <= 100:
        problems.append("cpu")
    if status.get("thermal") not in (None, 0, 1, 2, 3):
        problems.append("thermal")
    if problems:
        raise Failure("macStatusGet figures are not plausible (%s): %s" % (", ".join(problems), status))


if __name__ == "__main__":
    sys.exit(main())
