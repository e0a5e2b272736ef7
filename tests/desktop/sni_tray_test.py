#!/usr/bin/python3
"""The helper's tray icon on a StatusNotifierItem tray (KDE, GNOME's AppIndicator extension,
waybar), with a stand-in host on the session bus of with-desktop-session.sh.

The host owns org.kde.StatusNotifierWatcher before the helper starts, so the helper's tray icon
registers with it instead of embedding in the X tray. Like a real host it reads the item's
IconName, finds that icon in the icon theme (here the folder given as --icons, standing in for
hicolor) and paints it in the tray's own foreground, once as KDE recolours (the icon's
ColorScheme-Text colour) and once as GTK does (the fill of every shape). The icon must stand out
from a light and from a dark tray either way, its ring keeping its hole. The item's IconPixmap,
what a host that does not find the name shows, must be there too. Each tray is drawn to
sni-tray-<name>.png in --out: the named icon as KDE and as GTK paint it, then the pixmap.

    sni_tray_test.py --helper EXE --icons DIR --out DIR
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

DEADLINE = 45.0
WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
PROPERTIES = "org.freedesktop.DBus.Properties"
# The smallest difference in grey, of 255, between the icon and the tray behind it.
LEAST_CONTRAST = 100
ICON = 22
TRAYS = {"light": (0xF0F0F0, 0x232629), "dark": (0x202020, 0xECEAE4)}


INTROSPECTION = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>"""


class Failure(Exception):
    pass


class Watcher(dbus.service.Object):
    """The part of a StatusNotifier host an item talks to: it says a host is there and takes
    the items' registrations."""

    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names its bus name, or only its object path on the sender's connection.
        if service.startswith("/"):
            self.items.append((sender, service))
        else:
            self.items.append((service, "/StatusNotifierItem"))
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    def properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([s for s, _ in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    # Qt reads IsStatusNotifierHostRegistered only when the introspection data lists it.
    @dbus.service.method("org.freedesktop.DBus.Introspectable", out_signature="s")
    def Introspect(self):
        return INTROSPECTION

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()


def pump_until(what, check, deadline=DEADLINE):
    context = GLib.MainContext.default()
    end = time.monotonic() + deadline
    while True:
        while context.pending():
            context.iteration(False)
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.05)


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
    parser.add_argument("--icons", required=True)
    parser.add_argument("--out", required=True)
    options = parser.parse_args()
    os.makedirs(options.out, exist_ok=True)

    def stopped(signum, _frame):
        raise Failure("stopped by signal %d" % signum)
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, stopped)

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)

    env = dict(os.environ)
    env.pop("QT_QPA_PLATFORM", None)
    env.pop("BREVANTO_SIMULATED_DESKTOP", None)
    err_path = os.path.join(options.out, "helper-sni.stderr")
    with open(os.devnull, "wb") as out, open(err_path, "wb") as err:
        helper = subprocess.Popen([options.helper], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    try:
        scenario(options, bus, watcher, helper)
    except Exception as failure:  # noqa: BLE001 - report whatever went wrong with the helper's output
        print("FAIL: %s: %s" % (type(failure).__name__, failure), file=sys.stderr)
        with open(err_path, encoding="utf-8", errors="replace") as f:
            sys.stderr.write(f.read()[-4000:])
        return 1
    finally:
        if helper.poll() is None:
            helper.terminate()
            try:
                helper.wait(timeout=10)
            except subprocess.TimeoutExpired:
                helper.kill()
                helper.wait()
        del name
    print("PASS")
    return 0


def scenario(options, bus, watcher, helper):
    def registered():
        if helper.poll() is not None:
            raise Failure("the helper ended with status %s" % helper.returncode)
        return watcher.items
    service, path = pump_until("the helper's tray icon to register with the StatusNotifier host", registered)[0]
    item = bus.get_object(service, path, introspect=False)

    # Asked without blocking: the helper's Qt asks the watcher things of its own meanwhile.
    def prop(key):
        answer = []
        item.Get(ITEM, key, dbus_interface=PROPERTIES, reply_handler=lambda value: answer.append(value),
                 error_handler=lambda error: answer.append(Failure("reading %s: %s" % (key, error))))
        value = pump_until("the tray icon's " + key, lambda: answer)[0]
        if isinstance(value, Failure):
            raise value
        return value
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
