#!/usr/bin/python3
"""The helper's tray icon on a tray of one colour, and its panel window under openbox.

Runs inside with-desktop-session.sh, whose tray takes its colour from BREVANTO_TEST_TRAY_TINT.
The icon must stand out from the tray whatever the tray's colour: it is painted in the ink that
contrasts with the pixels around it, or in the foreground the tray names. A click opens the
panel, which is cut to its rounded corners (Xvfb has no compositor) and which the window manager
must keep on every workspace (_NET_WM_DESKTOP all, _NET_WM_STATE_STICKY where it has that).
Screenshots of the tray and of the panel go to --out.

    tray_test.py --helper EXE --out DIR --name light|dark
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import time

from desktop_test import DEADLINE, Desktop, Failure, poll

# The smallest difference in grey, of 255, between the icon's ink and the tray behind it.
LEAST_CONTRAST = 100
geometry = Desktop.geometry
windows_named = Desktop.windows_named


def run(*args, check=True, binary=False):
    done = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=not binary, timeout=DEADLINE)
    if check and done.returncode != 0:
        raise Failure("%s failed (%d): %s" % (" ".join(args), done.returncode, done.stderr))
    return done


def grab(x, y, w, h):
    """The screen's pixels in a rectangle, as rows of (r, g, b)."""
    data = run("import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-depth", "8", "ppm:-",
               binary=True).stdout
    # P6, width, height, maximum, then the pixels.
    fields = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    if not fields:
        raise Failure("the screen grab is not a PPM image")
    width, height = int(fields.group(1)), int(fields.group(2))
    pixels = data[fields.end():]
    return [[tuple(pixels[(row * width + col) * 3:(row * width + col) * 3 + 3]) for col in range(width)]
            for row in range(height)]


def grey(rgb):
    r, g, b = rgb
    return (r * 11 + g * 16 + b * 5) // 32


def contrast_of_icon(rows):
    """The tray's grey behind the icon (its corners' median) and the greatest difference from it."""
    h, w = len(rows), len(rows[0])
    corners = sorted(grey(rows[y][x]) for x, y in ((0, 0), (w - 1, 0), (0, h - 1), (w - 1, h - 1)))
    background = corners[1]
    most = max(abs(grey(p) - background) for row in rows for p in row)
    return background, most


def run_helper(helper_path, err_path, body, logs=()):
    """Starts the helper on this desktop, runs body(helper), and ends the helper by its PID;
    0 when body passes, else 1 with the failure and the tails of `logs` and the helper's
    error output."""
    def stopped(signum, _frame):
        raise Failure("stopped by signal %d" % signum)
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, stopped)

    env = dict(os.environ)
    env.pop("QT_QPA_PLATFORM", None)
    env.pop("BREVANTO_SIMULATED_DESKTOP", None)
    with open(os.devnull, "wb") as out, open(err_path, "wb") as err:
        helper = subprocess.Popen([helper_path], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    try:
        body(helper)
    except Exception as failure:  # noqa: BLE001 - report whatever went wrong with the log
        print("FAIL: %s: %s" % (type(failure).__name__, failure), file=sys.stderr)
        for path in (*logs, err_path):
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    print("--- " + path, file=sys.stderr)
                    sys.stderr.write(f.read()[-8000:])
            except FileNotFoundError:
                pass
        return 1
    finally:
        if helper.poll() is None:
            helper.terminate()
            try:
                helper.wait(timeout=10)
            except subprocess.TimeoutExpired:
                helper.kill()
                helper.wait()
    print("PASS")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--helper", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--name", required=True)
    options = parser.parse_args()
    os.makedirs(options.out, exist_ok=True)
    log_path = os.path.join(os.environ["XDG_STATE_HOME"], "Brevanto", "helper.log")
    err_path = os.path.join(options.out, "helper-%s.stderr" % options.name)
    return run_helper(options.helper, err_path, lambda helper: scenario(options, helper), logs=(log_path,))


def scenario(options, helper):
    def tray_icon():
        if helper.poll() is not None:
            raise Failure("the helper ended with status %s" % helper.returncode)
        for window in windows_named("brevanto-helper"):
            box, viewable = geometry(window)
            if viewable and box and 8 <= box[2] <= 64 and box[1] < 40:
                return window, box
        return None
    _, (x, y, w, h) = poll("the tray icon", tray_icon)

    # The icon takes its ink once it sits in the tray: give it the moments it checks at.
    def contrasted():
        background, most = contrast_of_icon(grab(x, y, w, h))
        print("tray grey %d, icon differs by up to %d" % (background, most), flush=True)
        return most >= LEAST_CONTRAST and (background, most)
    try:
        poll("the icon to stand out from the tray", contrasted, deadline=15, interval=0.5)
    finally:
        shot = os.path.join(options.out, "tray-%s.png" % options.name)
        run("import", "-window", "root", "-crop", "%dx%d+%d+0" % (240, 48, max(0, x + w - 240)), "+repage", shot)
        print("screenshot: " + shot)

    # A click opens the panel; a click before the icon takes input is lost, so once more.
    def panel():
        for window in windows_named("Brevanto"):
            box, viewable = geometry(window)
            if viewable and box[2] >= 300:
                return window
        return None
    window = None
    for attempt in (1, 2):
        run("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")
        try:
            window = poll("the panel to map after the click", panel, deadline=DEADLINE / 2)
            break
        except Failure:
            if attempt == 2:
                raise

    # No compositor draws this desktop: the window is cut to the panel's rounded corners, so no
    # square corners show behind them.
    shape = run("xwininfo", "-shape", "-id", str(window)).stdout
    print("\n".join(line.strip() for line in shape.splitlines() if "hape" in line))
    # xwininfo names the extents of a bounding shape, else says there is none.
    if not re.search(r"^\s*Window shape extents:", shape, re.M):
        raise Failure("the panel is not cut to its rounded shape on a desktop without a compositor")

    # Openbox keeps a window on every workspace as _NET_WM_DESKTOP 0xFFFFFFFF and has no sticky
    # state of its own; a window manager that lists _NET_WM_STATE_STICKY must show that too.
    supported = run("xprop", "-root", "_NET_SUPPORTED").stdout
    wants_state = "_NET_WM_STATE_STICKY" in supported

    def sticky():
        state = run("xprop", "-id", str(window), "_NET_WM_STATE", "_NET_WM_DESKTOP", check=False).stdout
        everywhere = re.search(r"_NET_WM_DESKTOP\(CARDINAL\) = 4294967295", state)
        return everywhere and ("_NET_WM_STATE_STICKY" in state or not wants_state) and state
    print(poll("the window manager to keep the panel on every workspace", sticky, deadline=10, interval=0.2).strip())

    # Another workspace: the panel is still on screen there.
    run("xdotool", "set_desktop", "1")
    poll("the second workspace", lambda: re.search(r"= 1$", run("xprop", "-root", "_NET_CURRENT_DESKTOP").stdout.strip()),
         deadline=10)
    time.sleep(0.5)
    if not geometry(window)[1]:
        raise Failure("the panel is not on screen on the second workspace")

    # A tray that names its foreground (_NET_SYSTEM_TRAY_COLORS on its selection owner, as the
    # panels of Xfce and MATE do) gets it: here a red one, read again when the icon is clicked.
    # Trayer's selection owner is a small input-only window named after it, without a class.
    trays = set(run("xdotool", "search", "--classname", "trayer", check=False).stdout.split())
    trays |= set(run("xdotool", "search", "--name", "^trayer$", check=False).stdout.split())
    for tray in trays:
        run("xprop", "-id", tray, "-f", "_NET_SYSTEM_TRAY_COLORS", "32cccccccccccc", "-set", "_NET_SYSTEM_TRAY_COLORS",
            ",".join(["65535,0,0"] * 4), check=False)
    run("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")

    def red():
        return any(r > 200 and g < 60 and b < 60 for row in grab(x, y, w, h) for (r, g, b) in row)
    poll("the icon to take the tray's own foreground", red, deadline=10, interval=0.3)
    shot = os.path.join(options.out, "panel-%s.png" % options.name)
    run("import", "-window", "root", shot)
    print("screenshot: " + shot)


if __name__ == "__main__":
    sys.exit(main())
