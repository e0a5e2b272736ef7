#!/usr/bin/env python3
"""The real helper, headless, under with-secret-service.sh, with its apps in a temporary
XDG_DATA_DIRS: a paired phone lists the desktop entry, opens it (its Exec runs), gets its icon
as a 96 x 96 PNG, and is refused a file link and an id that climbs out of the folder.

    helper_apps_test.py BREVANTO_HELPER
"""
import base64
import os
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))
from helper_process_test import (  # noqa: E402
    exchange, fail, hello, log_path, seed_legacy_phone, start_helper, stop_helper, wait_for_line)

APP_ID = "org.example.Marker.desktop"


def png(edge, rgba):
    """A PNG of one colour, written by hand so the test needs no image library."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + bytes(rgba) * edge for _ in range(edge))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", edge, edge, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    helper_path = sys.argv[1]
    root = os.path.dirname(os.environ["XDG_STATE_HOME"])
    data_dir = os.path.join(root, "apps-data")
    marker = os.path.join(root, "opened marker")
    write(os.path.join(data_dir, "applications", APP_ID),
          ("[Desktop Entry]\nType=Application\nName=Marker App\nIcon=marker-app\n"
           "Exec=/usr/bin/touch \"%s\" %%U\n" % marker).encode())
    write(os.path.join(data_dir, "applications", "quiet.desktop"),
          b"[Desktop Entry]\nType=Application\nName=Quiet\nNoDisplay=true\nExec=true\n")
    write(os.path.join(data_dir, "icons", "hicolor", "128x128", "apps", "marker-app.png"), png(128, (0, 200, 0, 255)))

    log_file = log_path()
    seed_legacy_phone()
    helper = start_helper(helper_path, {"XDG_DATA_DIRS": data_dir})
    port = int(wait_for_line(log_file, r"^\[server\] control listener ready on port (\d+)$", helper).group(1))

    by_id, client_err = exchange(port, [
        hello(1),
        {"id": 2, "message": {"appsGet": {}}},
        {"id": 3, "message": {"appOpen": {"bundleID": APP_ID}}},
        {"id": 4, "message": {"iconGet": {"bundleID": APP_ID}}},
        {"id": 5, "message": {"linkOpen": {"_0": "FILE:///etc"}}},
        {"id": 6, "message": {"appOpen": {"bundleID": "../applications/" + APP_ID}}},
        {"id": 7, "message": {"shortcutsGet": {}}},
    ])
    if len(by_id) != 7:
        fail("the phone got %r; openssl said: %s" % (by_id, client_err), log_file, helper)

    apps = by_id[2].get("apps", {}).get("_0")
    if apps != [{"name": "Marker App", "bundleID": APP_ID}]:
        fail("appsGet was answered with %r" % by_id[2], log_file, helper)
    if "done" not in by_id[3]:
        fail("appOpen was answered with %r" % by_id[3], log_file, helper)
    deadline = time.monotonic() + 10
    while not os.path.exists(marker):
        if time.monotonic() > deadline:
            fail("the entry's Exec never ran", log_file, helper)
        time.sleep(0.05)

    icon = base64.b64decode(by_id[4].get("icon", {}).get("png", ""))
    if icon[:8] != b"\x89PNG\r\n\x1a\n" or icon[12:16] != b"IHDR":
        fail("iconGet was answered with %r" % by_id[4], log_file, helper)
    width, height, depth, colour = struct.unpack(">IIBB", icon[16:26])
    if (width, height, depth, colour) != (96, 96, 8, 6):
        fail("the icon is %d x %d, depth %d, colour type %d" % (width, height, depth, colour), log_file, helper)

    if by_id[5] != {"failure": {"_0": "links: not allowed"}}:
        fail("a file link was answered with %r" % by_id[5], log_file, helper)
    if by_id[6] != {"failure": {"_0": "apps: ../applications/%s is not installed" % APP_ID}}:
        fail("a climbing id was answered with %r" % by_id[6], log_file, helper)
    if by_id[7] != {"shortcuts": {"_0": []}}:
        fail("shortcutsGet was answered with %r" % by_id[7], log_file, helper)

    stop_helper(helper, log_file)
    print("the helper listed, opened and drew %s, and refused what it must" % APP_ID)


if __name__ == "__main__":
    main()
