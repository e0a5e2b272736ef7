#!/usr/bin/env python3
"""The real helper, headless, under with-secret-service.sh: its start line names the version
the build gave it, and a paired phone's macStatusGet is answered with this machine's storage,
memory and thermal state.

    helper_status_test.py BREVANTO_HELPER VERSION
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))
from helper_process_test import (  # noqa: E402
    exchange, fail, hello, log_path, seed_legacy_phone, start_helper, stop_helper, wait_for_line)


def main():
    helper_path, version = sys.argv[1], sys.argv[2]
    log_file = log_path()
    seed_legacy_phone()
    helper = start_helper(helper_path)

    start = wait_for_line(log_file, r"^\[helper\] start .+ \((.*)\) id [0-9A-F-]{36}, macOS .+, helper (.+), "
                                    r"accessibility (true|false), paired 1$", helper)
    if start.group(2) != version:
        fail("the start line names version %r, not %r" % (start.group(2), version), log_file, helper)
    if not start.group(1):
        fail("the start line names no model", log_file, helper)
    port = int(wait_for_line(log_file, r"^\[server\] control listener ready on port (\d+)$", helper).group(1))

    by_id, client_err = exchange(port, [hello(1), {"id": 2, "message": {"macStatusGet": {}}}])
    status = by_id.get(2, {}).get("macStatus", {}).get("_0")
    if status is None:
        fail("macStatusGet was answered with %r; openssl said: %s" % (by_id.get(2), client_err), log_file, helper)
    for key in ("storageTotal", "storageFree", "memoryTotal", "memoryUsed"):
        if not isinstance(status.get(key), int) or status[key] <= 0:
            fail("macStatus has %s = %r: %r" % (key, status.get(key), status), log_file, helper)
    if status["memoryUsed"] > status["memoryTotal"] or status["storageFree"] > status["storageTotal"]:
        fail("macStatus is inconsistent: %r" % status, log_file, helper)
    if status.get("thermal") not in (0, 1, 2, 3):
        fail("macStatus has no thermal state: %r" % status, log_file, helper)

    stop_helper(helper, log_file)
    print("helper %s (%s) on port %d answered macStatusGet with %r" % (version, start.group(1), port, status))


if __name__ == "__main__":
    main()
