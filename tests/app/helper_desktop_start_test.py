#!/usr/bin/env python3
"""The helper as a desktop without a tray meets it, on the private Xvfb of with-xvfb.sh (no
window manager, no tray) inside the private session of with-secret-service.sh:

- a second start asks the running helper to open its panel: the panel's window maps, and the
  second start ends with status 0;
- Ctrl+Q in the open panel ends the helper with status 0 (the model's loop stops first);
- `cmake --install` into a temporary prefix puts the helper, its panel module and resources,
  brevanto-phone, the desktop entry and the icon in place; the entry passes
  desktop-file-validate and starts the installed helper, which loads its panel module from the
  prefix.

    helper_desktop_start_test.py BREVANTO_HELPER BUILD_DIR
"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from helper_life_test import TIMEOUT, Failure, Helper, run_cases  # noqa: E402
from helper_panel_test import MODULE, mapped, run_case  # noqa: E402

BUILD = None


def visible_windows(pid):
    done = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True, text=True,
                          timeout=TIMEOUT)
    return done.stdout.split()


def second_start_opens_the_panel(binary, root):
    def body(helper):
        helper.wait_for(r"^\[helper\] no system tray: ")
        helper.wait_for(r"^\[local\] pairing approval and the panel for this user at ")
        if visible_windows(helper.process.pid):
            raise Failure("the panel showed before anyone asked for it")

        second = subprocess.run([binary], env=helper.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=TIMEOUT)
        if second.returncode != 0:
            raise Failure("the second start ended with %d: %r" % (second.returncode, second.stderr))
        if "its panel is open" not in second.stdout:
            raise Failure("the second start said %r" % second.stdout)
        deadline = time.monotonic() + TIMEOUT
        while not visible_windows(helper.process.pid):
            if time.monotonic() > deadline:
                raise Failure("the running helper's panel did not map")
            time.sleep(0.05)
        helper.wait_for(r"^\[local\] a second start asked for the panel$")
        if helper.count("[helper] start ") != 1:
            raise Failure("the second start started another helper")

    run_case(Helper(binary, root, "second", {"DISPLAY": os.environ["DISPLAY"]}), body)


def quit_from_the_panel_ends_the_helper(binary, root):
    helper = Helper(binary, root, "quit", {"DISPLAY": os.environ["DISPLAY"]})
    try:
        helper.start()
        helper.wait_for(r"^\[local\] pairing approval and the panel for this user at ")
        subprocess.run([binary], env=helper.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        deadline = time.monotonic() + TIMEOUT
        while not visible_windows(helper.process.pid):
            if time.monotonic() > deadline:
                raise Failure("the running helper's panel did not map")
            time.sleep(0.05)
        panel = visible_windows(helper.process.pid)[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", panel], timeout=TIMEOUT, check=True)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+q"], timeout=TIMEOUT, check=True)
        try:
            status = helper.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure("Ctrl+Q in the panel did not end the helper")
        if status != 0:
            raise Failure("quitting from the panel ended the helper with %d" % status)
        if helper.count("[helper] the model did not stop in time"):
            raise Failure("the model's loop did not stop when the panel quit")
    except Failure as failure:
        raise Failure(str(failure) + "\n" + helper.report())
    finally:
        helper.kill()


def installed_helper_runs_from_its_prefix(binary, root):
    prefix = os.path.join(root, "prefix with space")
    done = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], capture_output=True, text=True,
                          timeout=TIMEOUT)
    if done.returncode != 0:
        raise Failure("cmake --install failed: %s" % done.stderr)
    expected = ["bin/brevanto-helper", "bin/brevanto-phone", "lib/brevanto/" + MODULE,
                "share/brevanto/BrevantoPackages_BrevantoUI.bundle/Fonts",
                "share/applications/brevanto-helper.desktop", "share/icons/hicolor/scalable/apps/brevanto-helper.svg"]
    missing = [path for path in expected if not os.path.exists(os.path.join(prefix, path))]
    if missing:
        raise Failure("the install lacks %s" % ", ".join(missing))

    entry = os.path.join(prefix, "share/applications/brevanto-helper.desktop")
    check = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True, timeout=TIMEOUT)
    if check.returncode != 0 or check.stdout.strip() or check.stderr.strip():
        raise Failure("desktop-file-validate: %s%s" % (check.stdout, check.stderr))
    with open(entry, encoding="utf-8") as f:
        text = f.read()
    installed = os.path.join(prefix, "bin", "brevanto-helper")
    if 'Exec="%s"\n' % installed not in text or "Icon=brevanto-helper\n" not in text:
        raise Failure("the desktop entry does not start the installed helper:\n%s" % text)

    def body(helper):
        helper.wait_for(r"^\[server\] control listener ready on port \d+$")
        helper.wait_for(r"^\[helper\] no system tray: ")
        paths = mapped(helper.process.pid)
        module = os.path.join(prefix, "lib", "brevanto", MODULE)
        if module not in paths:
            raise Failure("the installed helper did not load %s; it maps %s" %
                          (module, [p for p in paths if "brevanto" in p]))
        for part in ("the panel cannot be loaded", "no usable display"):
            if helper.count("[helper] " + part):
                raise Failure("the installed helper logged %r" % part)

    try:
        run_case(Helper(installed, root, "installed", {"DISPLAY": os.environ["DISPLAY"]}), body)
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


CASES = [second_start_opens_the_panel, quit_from_the_panel_ends_the_helper, installed_helper_runs_from_its_prefix]


def main():
    global BUILD
    if not os.environ.get("DISPLAY"):
        print("helper_desktop_start_test.py: run it inside with-xvfb.sh", file=sys.stderr)
        sys.exit(2)
    BUILD = sys.argv.pop(2)
    run_cases(CASES, "helper-desktop-")


if __name__ == "__main__":
    main()
