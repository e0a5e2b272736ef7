#!/usr/bin/python3
"""A stand-in for the XDG desktop portal's RemoteDesktop interface (with its Request and
Session objects) on the bus that DBUS_SESSION_BUS_ADDRESS names. Every call is appended to the
journal file given as the first argument, one line each; the last line written at start is
"ready". The person's answer to the consent dialog is a file beside the journal: while
"<journal>.refuse" exists, Start answers as a refusal. The test's own interface
(org.brevanto.StandIn) closes the running sessions, as a person revoking the grant would."""

import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
REMOTE = "org.freedesktop.portal.RemoteDesktop"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
PROPERTIES = "org.freedesktop.DBus.Properties"
STANDIN = "org.brevanto.StandIn"

journal_path = sys.argv[1]
tokens_given = 0


def note(line):
    with open(journal_path, "a") as journal:
        journal.write(line + "\n")


def mangled(sender):
    return sender.lstrip(":").replace(".", "_")


class Request(dbus.service.Object):
    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, response, results):
        pass


class Session(dbus.service.Object):
    def __init__(self, bus, path, sessions):
        super().__init__(bus, path)
        self.path = path
        self.sessions = sessions

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        note("Close")
        self.sessions.pop(self.path, None)
        self.remove_from_connection()

    @dbus.service.signal(SESSION, signature="a{sv}")
    def Closed(self, details):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PORTAL_PATH)
        self.bus = bus
        self.sessions = {}
        self.started = set()

    def answer(self, sender, token, response, results):
        path = "%s/request/%s/%s" % (PORTAL_PATH, mangled(sender), token)
        request = Request(self.bus, path)

        def respond():
            request.Response(dbus.UInt32(response), dbus.Dictionary(results, signature="sv"))
            request.remove_from_connection()
            return False

        # After the method's reply, as a portal answers once the person has.
        GLib.timeout_add(5, respond)
        return dbus.ObjectPath(path)

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != REMOTE:
            return dbus.Dictionary({}, signature="sv")
        return dbus.Dictionary({"AvailableDeviceTypes": dbus.UInt32(3), "version": dbus.UInt32(2)}, signature="sv")

    @dbus.service.method(REMOTE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        path = "%s/session/%s/%s" % (PORTAL_PATH, mangled(sender), options["session_handle_token"])
        self.sessions[path] = Session(self.bus, path, self.sessions)
        note("CreateSession")
        return self.answer(sender, options["handle_token"], 0, {"session_handle": dbus.String(path)})

    @dbus.service.method(REMOTE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session, options, sender=None):
        note("SelectDevices types=%d persist_mode=%d restore_token=%s" % (
            options.get("types", 0), options.get("persist_mode", 0), options.get("restore_token", "-")))
        return self.answer(sender, options["handle_token"], 0 if session in self.sessions else 2, {})

    @dbus.service.method(REMOTE, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent, options, sender=None):
        global tokens_given
        note("Start")
        try:
            open(journal_path + ".refuse").close()
            return self.answer(sender, options["handle_token"], 1, {})
        except FileNotFoundError:
            pass
        tokens_given += 1
        self.started.add(session)
        return self.answer(sender, options["handle_token"], 0, {
            "devices": dbus.UInt32(1), "restore_token": dbus.String("token-%d" % tokens_given)})

    def check(self, session):
        if session not in self.started or session not in self.sessions:
            raise dbus.exceptions.DBusException("session not started", name="org.freedesktop.DBus.Error.AccessDenied")

    @dbus.service.method(REMOTE, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeycode(self, session, options, keycode, state):
        self.check(session)
        note("Keycode %d %s" % (keycode, "pressed" if state else "released"))

    @dbus.service.method(REMOTE, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeysym(self, session, options, keysym, state):
        self.check(session)
        note("Keysym 0x%x %s" % (keysym, "pressed" if state else "released"))

    @dbus.service.method(STANDIN, in_signature="", out_signature="")
    def CloseSessions(self):
        for path, session in list(self.sessions.items()):
            session.Closed(dbus.Dictionary({}, signature="sv"))
            session.remove_from_connection()
        self.sessions.clear()
        self.started.clear()
        note("CloseSessions")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(PORTAL, bus)
    Portal(bus)
    note("ready")
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
