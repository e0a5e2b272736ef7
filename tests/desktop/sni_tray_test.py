#!/usr/bin/python3
"""The helper's tray icon on a StatusNotifierItem tray (KDE, GNOME's AppIndicator extension,
waybar), with a stand-in host on the session bus of with-desktop-session.sh.

The stand-in watcher of tests/app owns org.kde.StatusNotifierWatcher before the helper starts,
so the helper's tray icon registers with it instead of embedding in the X tray. Like a real
host, this reads the item's IconName, finds that icon in the icon theme (here the folder given
as --icons, standing in for hicolor) and paints it in the tray's own foreground, once as KDE recolours (the icon's
ColorScheme-Text colour) and once as GTK does (the fill of every shape). The icon must stand out
from a light and from a dark tray either way, its ring keeping its hole. The item's IconPixmap,
what a host that does not find the name shows, must be there too. Each tray is drawn to
sni-tray-<name>.png in --out: the named icon as KDE and as GTK paint it, then the pixmap.

    sni_tray_test.py --helper EXE --watcher status_notifier_watcher.py --icons DIR --out DIR
"""
import argparse
import os
import re
import subprocess
import sys

import dbus
import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

from desktop_test import Failure, poll  # noqa: E402
from tray_test import run_helper  # noqa: E402

ITEM = "org.kde.StatusNotifierItem"
PROPERTIES = "org.freedesktop.DBus.Properties"
# The smallest difference in grey, of 255, between the icon and the tray behind it.
LEAST_CONTRAST = 100
ICON = 22
TRAYS = {"light": (0xF0F0F0, 0x232629), "dark": (0x202020, 0xECEAE4)}


def hex_colour(rgb):
    return "#%06x" % rgb


def recoloured(svg, colour, way):
    """The symbolic icon's text as a host paints it in `colour`."""
    if way == "kde":
        text, n = re.subn(r"(\.ColorScheme-Text\s*\{\s*color:\s*)#[0-9a-fA-F]{3,6}", r"\g<1>" + hex_colour(colour), svg)
        if n != 1:
            raise Failure("the symbolic icon has no ColorScheme-Text colour for KDE to set")
        return text
    # GTK puts the foreground on the fill of every shape.
    style = "<style>path,circle,rect,ellipse,polygon{fill:%s !important}</style>" % hex_colour(colour)
    return re.sub(r"(<svg\b[^>]*>)", lambda m: m.group(1) + style, svg, count=1)


def rendered(svg_text):
    stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(svg_text.encode()))
    return GdkPixbuf.Pixbuf.new_from_stream_at_scale(stream, ICON, ICON, True, None)


def from_argb(width, height, data):
    """An IconPixmap entry (ARGB32 in network byte order) as a pixbuf."""
    rgba = bytearray(len(data))
    rgba[0::4], rgba[1::4], rgba[2::4], rgba[3::4] = data[1::4], data[2::4], data[3::4], data[0::4]
    return GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(rgba)), GdkPixbuf.Colorspace.RGB, True, 8, width,
                                           height, width * 4)


def grey_at(pixbuf, x, y):
    row = pixbuf.get_rowstride()
    n = pixbuf.get_n_channels()
    p = pixbuf.get_pixels()[y * row + x * n:y * row + x * n + 3]
    return (p[0] * 11 + p[1] * 16 + p[2] * 5) // 32


def tray_strip(background, icons):
    """A tray of `background` 26 pixels high with `icons` side by side, 8 apart."""
    width = 8 + sum(icon.get_width() + 8 for icon in icons)
    strip = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, True, 8, width, 26)
    strip.fill((background << 8) | 0xFF)
    x = 8
    placed = []
    for icon in icons:
        y = (26 - icon.get_height()) // 2
        icon.composite(strip, x, y, icon.get_width(), icon.get_height(), x, y, 1, 1, GdkPixbuf.InterpType.BILINEAR, 255)
        placed.append((x, y))
        x += icon.get_width() + 8
    return strip, placed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--helper", required=True)
    parser.add_argument("--watcher", required=True)
    parser.add_argument("--icons", required=True)
    parser.add_argument("--out", required=True)
    options = parser.parse_args()
    os.makedirs(options.out, exist_ok=True)

    journal = os.path.join(options.out, "sni-tray.journal")
    if os.path.exists(journal):
        os.remove(journal)
    tray = subprocess.Popen([sys.executable, options.watcher, journal])
    try:
        def lines():
            if tray.poll() is not None:
                raise Failure("the stand-in tray ended with status %s" % tray.returncode)
            return os.path.exists(journal) and open(journal, encoding="utf-8").read().split()
        poll("the stand-in tray", lambda: "ready" in (lines() or []))
        err_path = os.path.join(options.out, "helper-sni.stderr")
        return run_helper(options.helper, err_path, lambda helper: scenario(options, helper, lines))
    finally:
        tray.terminate()
        tray.wait()


def scenario(options, helper, lines):
    def registered():
        if helper.poll() is not None:
            raise Failure("the helper ended with status %s" % helper.returncode)
        return [name for name in lines() if name != "ready"]
    service = poll("the helper's tray icon to register with the StatusNotifier host", registered)[0]
    item = dbus.SessionBus().get_object(service, "/StatusNotifierItem", introspect=False)

    def prop(key):
        return item.Get(ITEM, key, dbus_interface=PROPERTIES, timeout=10)
    icon_name = str(prop("IconName"))
    pixmaps = prop("IconPixmap")
    print("IconName %r, IconPixmap sizes %s" % (icon_name, [(int(w), int(h)) for w, h, _ in pixmaps]), flush=True)
    if not icon_name or os.path.isabs(icon_name):
        raise Failure("the tray icon gives no theme name, only pixels: the tray cannot recolour it")
    path_in_theme = os.path.join(options.icons, icon_name + ".svg")
    if not os.path.exists(path_in_theme):
        raise Failure("no icon %s in the icon theme folder %s" % (icon_name, options.icons))
    with open(path_in_theme, encoding="utf-8") as f:
        svg = f.read()
    if not pixmaps:
        raise Failure("the tray icon has no pixmap for a host that does not find its name")
    width, height, data = max(pixmaps, key=lambda p: int(p[0]))
    pixmap = from_argb(int(width), int(height), bytes(data)).scale_simple(ICON, ICON, GdkPixbuf.InterpType.BILINEAR)

    # The ring's centre, in the icon's 18-unit grid at (8, 10.2): the tray shows through it.
    hole = (round(8 / 18 * ICON), round(10.2 / 18 * ICON))
    for tray, (background, foreground) in TRAYS.items():
        kde = rendered(recoloured(svg, foreground, "kde"))
        gtk = rendered(recoloured(svg, foreground, "gtk"))
        strip, placed = tray_strip(background, [kde, gtk, pixmap])
        shot = os.path.join(options.out, "sni-tray-%s.png" % tray)
        strip.savev(shot, "png", [], [])
        print("screenshot: " + shot, flush=True)
        back = grey_at(strip, 1, 1)
        for way, (x, y) in zip(("kde", "gtk"), placed):
            most = max(abs(grey_at(strip, x + i, y + j) - back) for i in range(ICON) for j in range(ICON))
            through = abs(grey_at(strip, x + hole[0], y + hole[1]) - back)
            print("%s tray, %s: icon differs by up to %d, ring's hole by %d" % (tray, way, most, through), flush=True)
            if most < LEAST_CONTRAST:
                raise Failure("on the %s tray the icon as %s paints it does not stand out" % (tray, way))
            if through > 10:
                raise Failure("on the %s tray the ring as %s paints it is filled in" % (tray, way))


if __name__ == "__main__":
    sys.exit(main())
