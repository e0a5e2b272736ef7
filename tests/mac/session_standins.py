#!/usr/bin/python3
"""Stand-ins for logind (Manager, one Session) and the desktop's screen saver
(org.freedesktop.ScreenSaver) on the bus that DBUS_SESSION_BUS_ADDRESS names. Every call is
appended to the journal file given as the only argument, one line each, so tests can see
exactly what reached the services; the last line written at start is "ready". A test changes
the stand-ins' answers by writing the file beside the journal named "<journal>.answers", one
"key value" a line: "CanSuspend <answer>" (default "yes") and "session none" (this process
belongs to no session)."""

import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MANAGER = "org.freedesktop.login1.Manager"
SESSION = "org.freedesktop.login1.Session"
SCREENSAVER = "org.freedesktop.ScreenSaver"
SESSION_PATH = "/org/freedesktop/login1/session/c1"

journal_path = sys.argv[1]


def answer(key, default):
    try:
        with open(journal_path + ".answers") as answers:
            for line in answers:
                name, _, value = line.strip().partition(" ")
                if name == key:
                    return value
    except FileNotFoundError:
        pass
    return default


def note(line):
    with open(journal_path, "a") as journal:
        journal.write(line + "\n")


class Manager(dbus.service.Object):
    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        held, given = os.pipe()
        note("Inhibit %s %s %s %s" % (what, who, mode, why))

        def released(fd, condition):
            note("Released %s" % what)
            os.close(fd)
            return False

        # The inhibitor lasts until every copy of the given end is closed.
        GLib.io_add_watch(held, GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_ERR, released)
        reply = dbus.types.UnixFd(given)
        os.close(given)
        return reply

    @dbus.service.method(MANAGER, in_signature="u", out_signature="o")
    def GetSessionByPID(self, pid):
        note("GetSessionByPID")
        if answer("session", "c1") == "none":
            raise dbus.exceptions.DBusException("PID %d does not belong to any known session" % pid,
                                                name="org.freedesktop.login1.NoSessionForPID")
        return dbus.ObjectPath(SESSION_PATH)

    @dbus.service.method(MANAGER, in_signature="", out_signature="s")
    def CanSuspend(self):
        note("CanSuspend")
        return answer("CanSuspend", "yes")

    @dbus.service.method(MANAGER, in_signature="b", out_signature="")
    def Suspend(self, interactive):
        note("Suspend %s" % ("interactive" if interactive else "quiet"))


class Session(dbus.service.Object):
    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Lock(self):
        note("Lock c1")


class ScreenSaver(dbus.service.Object):
    active = False

    @dbus.service.method(SCREENSAVER, in_signature="", out_signature="b")
    def GetActive(self):
        return self.active

    @dbus.service.method(SCREENSAVER, in_signature="b", out_signature="b")
    def SetActive(self, active):
        note("SetActive %s" % ("true" if active else "false"))
        self.active = bool(active)
        return True


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    names = [dbus.service.BusName(name, bus) for name in ("org.freedesktop.login1", SCREENSAVER)]
    objects = [
        Manager(bus, "/org/freedesktop/login1"),
        Session(bus, SESSION_PATH),
        ScreenSaver(bus, "/org/freedesktop/ScreenSaver"),
    ]
    note("ready")
    GLib.MainLoop().run()
    del names, objects


if __name__ == "__main__":
    main()
