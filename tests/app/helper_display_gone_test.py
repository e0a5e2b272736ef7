#!/usr/bin/env python3
"""The real helper with its panel on the private Xvfb of with-xvfb.sh, in fresh HOME and XDG
folders inside the private session of with-secret-service.sh: when the X server is killed, the
helper says so in its log and goes on headless, as at a start with an unusable display, in the
same process; SIGTERM then still ends it with status 0.

    helper_display_gone_test.py BREVANTO_HELPER
"""
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from helper_life_test import TIMEOUT, Failure, Helper, run_cases  # noqa: E402
from helper_panel_test import READY, run_case  # noqa: E402

# Whichever X connection notices first says so: Qt's, or the window list's own.
GONE = r"^\[helper\] the display went away \((The X11 connection broke|X connection to \S+ broken).*\); starting again"
HEADLESS = r"^\[helper\] no usable display \(DISPLAY=:\d+\): .+; running without the status item$"


def ready_lines(helper):
    return [line for line in helper.lines() if re.search(READY, line)]


def killed_x_server_leaves_a_headless_helper(binary, root):
    def body(helper):
        helper.wait_for(READY)
        helper.wait_for(r"^\[helper\] no system tray")  # the panel runs on Qt
        pid = helper.process.pid

        os.kill(int(os.environ["BREVANTO_XVFB_PID"]), signal.SIGKILL)
        helper.wait_for(GONE)
        helper.wait_for(HEADLESS)
        deadline = time.monotonic() + TIMEOUT
        def gone_lines():
            return [line for line in helper.lines() if re.search(GONE, line)]

        # Each run that saw the display end starts again and listens: the last one headless.
        while len(ready_lines(helper)) < len(gone_lines()) + 1:
            if helper.process.poll() is not None:
                raise Failure("the helper ended with status %s" % helper.process.returncode)
            if time.monotonic() > deadline:
                raise Failure("the helper did not listen again after the display went away")
            time.sleep(0.05)
        if helper.process.pid != pid or helper.process.poll() is not None:
            raise Failure("the helper is not the same process any more")
        # A server still going down may take the restarted run's first connection too: then
        # the end is said once for each run that saw it, never more often.
        gone = gone_lines()
        if not 1 <= len(gone) <= len(ready_lines(helper)) - 1:
            raise Failure("the display's end was logged as %r" % gone)

    run_case(Helper(binary, root, "gone", {"DISPLAY": os.environ["DISPLAY"]}), body)


def main():
    if not os.environ.get("DISPLAY") or not os.environ.get("BREVANTO_XVFB_PID"):
        print("helper_display_gone_test.py: run it inside with-xvfb.sh", file=sys.stderr)
        sys.exit(2)
    run_cases([killed_x_server_leaves_a_headless_helper], "helper-display-gone-")


if __name__ == "__main__":
    main()
