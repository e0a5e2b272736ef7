#!/usr/bin/python3
"""A stand-in for KWin's scripting interface (org.kde.KWin /Scripting, as Plasma 6 has it) on
the bus that DBUS_SESSION_BUS_ADDRESS names. A loaded script really runs: in node, against a
small desktop of two windows and a dock on one 1920x1080 screen with a 44-pixel panel at the
bottom, through the parts of KWin's script API that real scripts see (workspace.windowList(),
activeWindow, screens, clientArea, the windows' properties) and callDBus, whose calls are then
made on the bus. What the script changed stays in the desktop for the next one. Every call is
appended to the journal file given as the first argument; the last line written at start is
"ready". While "<journal>.impostor" exists, another connection answers each script first with a
report of its own, which the helper must not take."""

import json
import shutil
import subprocess
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

KWIN = "org.kde.KWin"
SCRIPTING = "org.kde.kwin.Scripting"
SCRIPT = "org.kde.kwin.Script"

journal_path = sys.argv[1]

desktop = {
    "active": "{b0b0b0b0-0000-0000-0000-000000000002}",
    "windows": [
        {"internalId": "{a0a0a0a0-0000-0000-0000-000000000001}", "pid": 4242, "caption": "Doc",
         "resourceClass": "kate", "resourceName": "kate", "desktopFileName": "org.kde.kate",
         "frame": {"x": 100, "y": 100, "width": 800, "height": 600}, "minimized": False,
         "normalWindow": True, "dialog": False, "stackingOrder": 1},
        {"internalId": "{b0b0b0b0-0000-0000-0000-000000000002}", "pid": 4343, "caption": "Photo",
         "resourceClass": "gwenview", "resourceName": "gwenview", "desktopFileName": "org.kde.gwenview",
         "frame": {"x": 900, "y": 150, "width": 500, "height": 400}, "minimized": False,
         "normalWindow": True, "dialog": False, "stackingOrder": 2},
        {"internalId": "{c0c0c0c0-0000-0000-0000-000000000003}", "pid": 4444, "caption": "Panel",
         "resourceClass": "plasmashell", "resourceName": "plasmashell", "desktopFileName": "org.kde.plasmashell",
         "frame": {"x": 0, "y": 1036, "width": 1920, "height": 44}, "minimized": False,
         "normalWindow": False, "dialog": False, "stackingOrder": 3},
    ],
}

# KWin's script API over the desktop above, in one node process for every script: each line
# in is a script with the desktop, each line out what the script left behind.
RUNNER = r"""
const lines = require("readline").createInterface({input: process.stdin});
lines.on("line", (line) => {
    const job = JSON.parse(line);
    const state = job.state;
    const calls = [];
    function callDBus() { calls.push(Array.prototype.slice.call(arguments)); }
    const KWin = { MaximizeArea: 2 };
    function windowOf(d) {
        return {
            get internalId() { return d.internalId; },
            get pid() { return d.pid; },
            get caption() { return d.caption; },
            get resourceClass() { return d.resourceClass; },
            get resourceName() { return d.resourceName; },
            get desktopFileName() { return d.desktopFileName; },
            get normalWindow() { return d.normalWindow; },
            get dialog() { return d.dialog; },
            get stackingOrder() { return d.stackingOrder; },
            get isOnCurrentDesktop() { return true; },
            get minimized() { return d.minimized; },
            set minimized(v) { d.minimized = !!v; },
            get frameGeometry() { return Object.assign({}, d.frame); },
            set frameGeometry(r) {
                for (const k of ["x", "y", "width", "height"]) {
                    if (typeof r[k] !== "number") throw new TypeError("frameGeometry needs a rectangle");
                }
                d.frame = {x: r.x, y: r.y, width: r.width, height: r.height};
            },
        };
    }
    const windows = state.windows.map(windowOf);
    const screen = { name: "DP-1", geometry: {x: 0, y: 0, width: 1920, height: 1080} };
    const workspace = {
        windowList() { return windows; },
        get activeWindow() { return windows.find((w) => w.internalId === state.active) || null; },
        set activeWindow(w) { state.active = w.internalId; },
        screens: [screen],
        currentDesktop: {},
        clientArea(kind, output, desktop) {
            if (kind !== KWin.MaximizeArea || output !== screen || desktop !== workspace.currentDesktop) {
                throw new Error("clientArea: unexpected arguments");
            }
            return {x: 0, y: 0, width: 1920, height: 1036};
        },
    };
    let error = null;
    try {
        new Function("workspace", "KWin", "callDBus", job.code)(workspace, KWin, callDBus);
    } catch (e) {
        error = String(e && e.stack ? e.stack : e);
    }
    process.stdout.write(JSON.stringify({state: state, calls: calls, error: error}) + "\n");
});
"""
runner = None


def run_script(code):
    global runner
    if runner is None:
        node = shutil.which("node") or shutil.which("nodejs")
        runner = subprocess.Popen([node, "-e", RUNNER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    runner.stdin.write(json.dumps({"state": desktop, "code": code}) + "\n")
    runner.stdin.flush()
    return json.loads(runner.stdout.readline())


def note(line):
    with open(journal_path, "a") as journal:
        journal.write(line + "\n")


def impostor_on():
    try:
        open(journal_path + ".impostor").close()
        return True
    except OSError:
        return False


class Script(dbus.service.Object):
    def __init__(self, bus, path, file, plugin, scripting):
        super().__init__(bus, path)
        self.file = file
        self.plugin = plugin
        self.scripting = scripting

    @dbus.service.method(SCRIPT, in_signature="", out_signature="")
    def run(self):
        note("run " + self.plugin)
        GLib.idle_add(self.scripting.execute, self.file)

    @dbus.service.method(SCRIPT, in_signature="", out_signature="")
    def stop(self):
        note("stop " + self.plugin)


class Scripting(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/Scripting")
        self.bus = bus
        self.scripts = {}
        self.next_id = 0
        self.other = None

    @dbus.service.method(SCRIPTING, in_signature="ss", out_signature="i")
    def loadScript(self, file, plugin):
        note("loadScript " + plugin)
        for script in self.scripts.values():
            if script.plugin == plugin:
                return -1
        self.next_id += 1
        self.scripts[self.next_id] = Script(self.bus, "/Scripting/Script%d" % self.next_id, file, plugin, self)
        return self.next_id

    @dbus.service.method(SCRIPTING, in_signature="s", out_signature="b")
    def unloadScript(self, plugin):
        note("unloadScript " + plugin)
        for number, script in list(self.scripts.items()):
            if script.plugin == plugin:
                script.remove_from_connection()
                del self.scripts[number]
                return True
        return False

    def execute(self, file):
        with open(file) as source:
            text = source.read()
        result = run_script(text)
        if result["error"] is not None:
            note("script failed: " + result["error"].replace("\n", " | "))
            return False
        before = {w["internalId"]: dict(w) for w in desktop["windows"]}
        for window in result["state"]["windows"]:
            old = before[window["internalId"]]
            if window["frame"] != old["frame"]:
                f = window["frame"]
                note("frameGeometry %d %d %d %d %d" % (window["pid"], f["x"], f["y"], f["width"], f["height"]))
            if window["minimized"] != old["minimized"]:
                note("minimized %d %s" % (window["pid"], "true" if window["minimized"] else "false"))
        if result["state"]["active"] != desktop["active"]:
            note("activeWindow " + result["state"]["active"])
        desktop.update(result["state"])
        for call in result["calls"]:
            service, path, interface, method = call[:4]
            args = call[4:]
            if impostor_on():
                if self.other is None:
                    self.other = dbus.bus.BusConnection(dbus.bus.BUS_SESSION)
                fake = json.dumps({"windows": [{"id": "{dddd}", "pid": 666, "caption": "Fake",
                                                "frame": {"x": 0, "y": 0, "width": 1, "height": 1}}],
                                   "screens": []})
                self.other.get_object(service, path).get_dbus_method(method, interface)(
                    args[0], fake, reply_handler=lambda: note("impostor taken"),
                    error_handler=lambda e: note("impostor refused"))
            self.bus.get_object(service, path).get_dbus_method(method, interface)(
                *args, reply_handler=lambda: note(method),
                error_handler=lambda e: note(method + " failed: " + e.get_dbus_name()))
        return False


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(KWIN, bus)
    Scripting(bus)
    note("ready")
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
