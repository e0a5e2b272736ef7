#!/usr/bin/env python3
"""The real helper and its panel module, each case in fresh HOME and XDG folders inside the
private session of with-secret-service.sh and on the private Xvfb of with-xvfb.sh:

- headless (no display named) it maps neither the panel module nor Qt, GL or the font stack;
- with a display named but out of reach it says why and maps none of them either;
- with a display and no module beside the executable it says so in one line and runs headless;
- with a display and a StatusNotifier tray it loads the module and its status item registers
  with the tray, with the helper's tooltip.

    helper_panel_test.py BREVANTO_HELPER
"""
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from helper_life_test import TIMEOUT, Failure, Helper, run_cases  # noqa: E402

MODULE = "brevanto-helper-panel.so"
# What a headless helper must not map: Qt, GL and the font stack.
GUI_LIBRARIES = re.compile(r"/lib(Qt6\w*|GL\w*|EGL|OpenGL|fontconfig|freetype|harfbuzz)\.so[^/]*$")
READY = r"^\[server\] control listener ready on port \d+$"
HEADLESS = "; running without the status item"


def mapped(pid):
    """The files the process maps, by path."""
    with open("/proc/%d/maps" % pid, encoding="utf-8", errors="replace") as f:
        return sorted({line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6})


def gui_files(pid):
    return [path for path in mapped(pid) if GUI_LIBRARIES.search(path) or path.endswith("/" + MODULE)]


def expect_headless(helper):
    helper.wait_for(READY)
    found = gui_files(helper.process.pid)
    if found:
        raise Failure("the headless helper maps %s" % ", ".join(found))


def lines_with(helper, part):
    return [line for line in helper.lines() if part in line]


def run_case(helper, body):
    try:
        helper.start()
        body(helper)
        if helper.stop() != 0:
            raise Failure("SIGTERM did not end the helper with status 0")
    except Failure as failure:
        raise Failure(str(failure) + "\n" + helper.report())
    finally:
        helper.kill()


def no_display_maps_no_gui(binary, root):
    run_case(Helper(binary, root, "headless"), expect_headless)


def unreachable_display_maps_no_gui(binary, root):
    def body(helper):
        helper.wait_for(r"^\[helper\] no usable display \(DISPLAY=:97\): .+" + re.escape(HEADLESS) + "$")
        expect_headless(helper)

    run_case(Helper(binary, root, "unreachable", {"DISPLAY": ":97"}), body)


def missing_module_is_one_line(binary, root):
    # The executable alone in a folder of its own: the module is looked for beside it only.
    alone = os.path.join(root, "alone")
    os.makedirs(alone)
    copy = os.path.join(alone, os.path.basename(binary))
    shutil.copy2(binary, copy)

    def body(helper):
        helper.wait_for(r"^\[helper\] the panel cannot be loaded: " + re.escape(os.path.join(alone, MODULE)) +
                        r": .*No such file or directory" + re.escape(HEADLESS) + "$")
        expect_headless(helper)
        said = lines_with(helper, "the panel cannot be loaded") + lines_with(helper, "no usable display")
        if len(said) != 1:
            raise Failure("the missing module was reported as %r" % said)

    run_case(Helper(copy, root, "nomodule", {"DISPLAY": os.environ["DISPLAY"]}), body)


def bus_property(dest, path, interface, name):
    reply = subprocess.run(["dbus-send", "--session", "--print-reply", "--reply-timeout=5000", "--dest=" + dest, path,
                            "org.freedesktop.DBus.Properties.Get", "string:" + interface, "string:" + name],
                           capture_output=True, text=True, timeout=30)
    if reply.returncode != 0:
        raise Failure("cannot read %s of %s: %s" % (name, dest, reply.stderr.strip()))
    return reply.stdout


def display_and_tray_show_the_status_item(binary, root):
    journal = os.path.join(root, "tray.journal")
    tray = subprocess.Popen([os.path.join(os.path.dirname(os.path.abspath(__file__)), "status_notifier_watcher.py"),
                             journal])
    try:
        deadline = time.monotonic() + TIMEOUT
        while not (os.path.exists(journal) and "ready" in open(journal).read().split()):
            if tray.poll() is not None or time.monotonic() > deadline:
                raise Failure("the stand-in tray did not start")
            time.sleep(0.05)

        def body(helper):
            helper.wait_for(READY)
            deadline = time.monotonic() + TIMEOUT
            items = []
            while not items:
                items = open(journal).read().split()[1:]
                if time.monotonic() > deadline:
                    raise Failure("no status item registered with the tray")
                time.sleep(0.05)
            paths = mapped(helper.process.pid)
            if not any(path.endswith("/" + MODULE) for path in paths):
                raise Failure("the panel module is not loaded")
            if not any("/libQt6Widgets.so" in path for path in paths):
                raise Failure("Qt Widgets is not loaded")
            tooltip = bus_property(items[0], "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip")
            if '"Brevanto' not in tooltip:
                raise Failure("the status item's tooltip is %r" % tooltip)
            for part in ("no system tray", "no usable display", "the panel cannot be loaded"):
                if lines_with(helper, part):
                    raise Failure("the helper with a display and a tray logged %r" % lines_with(helper, part))

        run_case(Helper(binary, root, "tray", {"DISPLAY": os.environ["DISPLAY"]}), body)
    finally:
        tray.terminate()
        tray.wait()


CASES = [
    no_display_maps_no_gui,
    unreachable_display_maps_no_gui,
    missing_module_is_one_line,
    display_and_tray_show_the_status_item,
]


def main():
    if not os.environ.get("DISPLAY"):
        print("helper_panel_test.py: run it inside with-xvfb.sh", file=sys.stderr)
        sys.exit(2)
    run_cases(CASES, "helper-panel-")


if __name__ == "__main__":
    main()
