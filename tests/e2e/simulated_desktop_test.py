#!/usr/bin/env python3
"""The real helper on its simulated desktop (BREVANTO_SIMULATED_DESKTOP=1, with a Zoom call
under way through BREVANTO_DEMO_CALL), in the temporary HOME and XDG folders and the private
Secret Service of with-secret-service.sh. A phone paired through the Secret Service (its key
moved there from the legacy file at start) sends every request kind of the protocol over TLS
with its pre-shared key, and each one must answer with content from the demo world: the table
REQUESTS below says what each reply must hold. Besides: Music's AirPlay speakers are listed
and a speaker set shows as the route in the next audio push, the installed apps come with a
PNG icon, and levels with beats arrive while the phone watches them.

    simulated_desktop_test.py BREVANTO_HELPER
"""
import base64
import json
import os
import select
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))
from helper_process_test import (DEVICE_ID, KEY, fail, frame, log_path, seed_legacy_phone,  # noqa: E402
                                 start_helper, stop_helper, wait_for_line)

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
WAIT = 20.0


class Phone:
    """One TLS connection with the pre-shared key (OpenSSL's own client): requests answered by
    id, pushes (id 0) kept in order of arrival."""

    def __init__(self, port):
        self.client = subprocess.Popen(
            ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-psk", KEY.hex(), "-psk_identity", DEVICE_ID,
             "-tls1_2", "-cipher", "ECDHE-PSK-CHACHA20-POLY1305", "-quiet"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.buffer = b""
        self.replies = {}
        self.pushes = []
        self.next_id = 1

    def close(self):
        self.client.kill()
        self.client.wait()

    def send(self, message):
        request_id = self.next_id
        self.next_id += 1
        self.client.stdin.write(frame({"id": request_id, "message": message}))
        self.client.stdin.flush()
        return request_id

    def pump(self, until):
        fd = self.client.stdout.fileno()
        ready, _, _ = select.select([fd], [], [], max(0.0, min(0.1, until - time.monotonic())))
        if not ready:
            return
        chunk = os.read(fd, 65536)
        if not chunk:
            raise RuntimeError("the helper closed the connection")
        self.buffer += chunk
        while len(self.buffer) >= 4:
            (length,) = struct.unpack(">I", self.buffer[:4])
            if len(self.buffer) < 4 + length:
                break
            envelope = json.loads(self.buffer[4:4 + length])
            self.buffer = self.buffer[4 + length:]
            if envelope["id"] == 0:
                self.pushes.append(envelope["message"])
            else:
                self.replies[envelope["id"]] = envelope["message"]

    def reply(self, request_id, wait=WAIT):
        deadline = time.monotonic() + wait
        while request_id not in self.replies and time.monotonic() < deadline:
            self.pump(deadline)
        return self.replies.pop(request_id, None)

    def request(self, message, wait=WAIT):
        return self.reply(self.send(message), wait)

    def push(self, kind, holds=lambda value: True, after=0, wait=WAIT):
        """The first push of `kind` from index `after` on whose value satisfies `holds`."""
        deadline = time.monotonic() + wait
        while True:
            for message in self.pushes[after:]:
                if kind in message and holds(message[kind]):
                    return message[kind]
            if time.monotonic() >= deadline:
                return None
            self.pump(deadline)


def value(reply, kind):
    """The payload of a reply of `kind`: "_0" unwrapped; None for another kind."""
    if not isinstance(reply, dict) or kind not in reply:
        return None
    payload = reply[kind]
    return payload.get("_0", payload) if isinstance(payload, dict) else payload


def names(items):
    return [item.get("name") for item in items or []]


def done(reply):
    return isinstance(reply, dict) and "done" in reply


def failure_text(reply):
    return reply.get("failure", {}).get("_0") if isinstance(reply, dict) else None


def png_of(reply):
    icon = value(reply, "icon")
    if not icon or "png" not in icon:
        return None
    return base64.b64decode(icon["png"])


class Check:
    def __init__(self, phone, log_file, helper):
        self.phone, self.log_file, self.helper = phone, log_file, helper
        self.table = []

    def expect(self, request, what, holds, wait=WAIT):
        reply = self.phone.request(request, wait)
        ok = False
        try:
            ok = bool(holds(reply))
        except (KeyError, TypeError, IndexError, ValueError):
            ok = False
        self.table.append((next(iter(request)), what, ok))
        if not ok:
            fail("%s should answer with %s, answered %s" % (json.dumps(request), what, json.dumps(reply)[:2000]),
                 self.log_file, self.helper)
        return reply


def audio_with(phone, holds, wait=WAIT):
    """audioGet until its state holds (Music's AirPlay route is read every 2 s)."""
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        state = value(phone.request({"audioGet": {}}), "audio")
        if state and holds(state):
            return state
        time.sleep(0.5)
    return None


def run(helper_path):
    log_file = log_path()
    seed_legacy_phone()
    helper = start_helper(helper_path, {"BREVANTO_SIMULATED_DESKTOP": "1", "BREVANTO_DEMO_CALL": "zoom"})
    port = int(wait_for_line(log_file, r"^\[server\] control listener ready on port (\d+)$", helper).group(1))
    wait_for_line(log_file, r"^\[helper\] start .*desktop simulated.*paired 1$", helper)
    wait_for_line(log_file, r"^\[keychain\] moved 1 of 1 paired devices", helper)

    phone = Phone(port)
    check = Check(phone, log_file, helper)
    try:
        check.expect({"hello": {"deviceID": DEVICE_ID, "deviceName": "Demo Phone"}}, "welcome, protocol 3",
                     lambda r: r["welcome"]["version"] == 3)
        # The bench takes its 45 s on the player queue in steps, between the other requests.
        bench = phone.send({"bench": {"_0": "music"}})
        check.expect({"ping": {}}, "pong", lambda r: r == {"pong": {}})

        # Audio: devices, Music's speakers and the headphones of the demo world.
        state = audio_with(phone, lambda s: s.get("musicSpeakers") and s.get("headphones"))
        if not state:
            fail("audioGet never listed Music's speakers and the headphones", log_file, helper)
        check.table.append(("audioGet", "outputs, Music's speakers and headphones", True))
        for wanted, got in (({"MacBook Speakers", "USB Headset"}, set(names(state["outputs"]))),
                            ({"Kitchen", "Living Room"}, set(names(state["musicSpeakers"])))):
            if not wanted <= got:
                fail("audio lists %s, not %s" % (sorted(got), sorted(wanted)), log_file, helper)
        headset = next(d["id"] for d in state["outputs"] if d["name"] == "USB Headset")
        speakers = next(d["id"] for d in state["outputs"] if d["name"] == "MacBook Speakers")
        headphones = state["headphones"][0]

        mark = len(phone.pushes)
        check.expect({"musicSpeakerSet": {"name": "Kitchen", "on": True}}, "done", done)
        route = phone.push("audio", lambda a: (a["_0"].get("musicAirPlay") or {}).get("speakers") == ["Kitchen"], mark)
        if not route:
            fail("no audio push shows Music playing to Kitchen", log_file, helper)
        check.table.append(("musicSpeakerSet", "the route in the next audio push", True))
        check.expect({"musicSpeakerVolumeSet": {"name": "Kitchen", "volume": 0.6}}, "done", done)
        mark = len(phone.pushes)
        check.expect({"volumeSet": {"_0": 0.3}}, "done", done)
        if not phone.push("audio", lambda a: abs(a["_0"].get("volume", 0) - 0.3) < 0.01, mark):
            fail("no audio push shows the volume at 0.3", log_file, helper)
        check.expect({"outputMuteSet": {"_0": False}}, "done", done)
        check.expect({"outputSet": {"deviceID": headset}}, "done", done)
        check.expect({"outputSet": {"deviceID": speakers}}, "done", done)
        check.expect({"micMuteSet": {"_0": False}}, "done", done)
        check.expect({"headphonesConnect": {"address": headphones["address"]}}, "done", done)

        # Levels: the meter hears Music's track, with beats.
        check.expect({"levelMeterSet": {"_0": True}}, "done", done)
        mark = len(phone.pushes)
        check.expect({"watchLevels": {"_0": True}}, "done", done)
        if not phone.push("level", lambda l: l.get("beat"), mark, wait=10):
            fail("no level with a beat arrived within 10 s of watching (%d levels)" %
                 len([p for p in phone.pushes[mark:] if "level" in p]), log_file, helper)
        deadline = time.monotonic() + 10
        while len([p for p in phone.pushes[mark:] if "level" in p]) < 20 and time.monotonic() < deadline:
            phone.pump(deadline)
        levels = [p["level"] for p in phone.pushes[mark:] if "level" in p]
        if len(levels) < 20 or not any(l["_0"] > 0.1 for l in levels) or not any("bands" in l for l in levels):
            fail("levels arrived without sound: %s" % json.dumps(levels[:5]), log_file, helper)
        check.table.append(("watchLevels", "levels with bands and beats", True))

        # Music.
        now = check.expect({"nowPlayingGet": {}}, "Music's playing track",
                           lambda r: value(r, "nowPlaying")["title"] == "Morning Light"
                           and value(r, "nowPlaying")["state"] == "playing")
        track = value(now, "nowPlaying")["trackID"]
        check.expect({"coverGet": {"trackID": track}}, "the track's cover as JPEG",
                     lambda r: r["cover"]["trackID"] == track and base64.b64decode(r["cover"]["data"])[:2] == b"\xff\xd8")
        mark = len(phone.pushes)
        check.expect({"watchMusic": {"_0": True}}, "done", done)
        check.expect({"player": {"_0": "music", "_1": {"next": {}}}}, "done", done)
        if not phone.push("nowPlaying", lambda n: n.get("_0", {}).get("title") == "Paper Boats", mark):
            fail("next did not bring the next track in a push", log_file, helper)
        check.expect({"player": {"_0": "music", "_1": {"seek": {"seconds": 30.0}}}}, "done", done)
        check.expect({"player": {"_0": "spotify", "_1": {"playPause": {}}}}, "Spotify not running",
                     lambda r: failure_text(r) == "not running")
        check.expect({"mediaKey": {"_0": "playPause"}}, "done", done)
        check.expect({"mediaKey": {"_0": "playPause"}}, "done", done)
        check.expect({"requestAccess": {"_0": "music"}}, "done", done)

        # The call: Zoom has the microphone.
        check.expect({"callGet": {}}, "the Zoom call",
                     lambda r: value(r, "call")["micInUse"] and value(r, "call")["app"] == "zoom"
                     and "toggleMute" in value(r, "call")["actions"])
        check.expect({"callAction": {"_0": "toggleMute"}}, "done", done)

        # Windows.
        windows = check.expect({"windowsGet": {}}, "the demo's windows",
                               lambda r: len(value(r, "windows")["windows"]) >= 2 and value(r, "windows")["displays"])
        first = value(windows, "windows")["windows"][0]
        check.expect({"watchWindows": {"_0": True}}, "done", done)
        check.expect({"windowPlace": {"_0": first["ref"], "_1": "left"}}, "done", done)
        check.expect({"windowsArrange": {"_0": [{"bundleID": first["bundleID"], "title": first.get("axTitle") or first.get("cgTitle") or "",
                                                 "frame": first["frame"], "minimized": False}]}}, "done", done)
        check.expect({"windowsAllow": {}}, "done", done)
        check.expect({"desktopShow": {"_0": True}}, "done", done)
        check.expect({"desktopShow": {"_0": False}}, "done", done)
        check.expect({"testWindowOpen": {}}, "the stand-in's failure", lambda r: failure_text(r))

        # Apps, icons, links, keys, shortcuts.
        apps = check.expect({"appsGet": {}}, "the installed apps",
                            lambda r: {"Safari", "Music", "zoom.us"} <= set(a["name"] for a in value(r, "apps")))
        for app in value(apps, "apps")[:3]:
            check.expect({"iconGet": {"bundleID": app["bundleID"]}}, "a PNG icon",
                         lambda r: png_of(r)[:8] == PNG_SIGNATURE)
        check.expect({"appOpen": {"bundleID": "com.apple.iCal"}}, "done", done)
        check.expect({"linkOpen": {"_0": "https://example.com/"}}, "done", done)
        check.expect({"keyPress": {"_0": {"key": "a", "control": False, "option": False, "shift": False,
                                          "command": True}}}, "done", done)
        shortcuts = check.expect({"shortcutsGet": {}}, "the demo's shortcuts",
                                 lambda r: "Focus Mode" in [s["name"] for s in value(r, "shortcuts")])
        check.expect({"shortcutRun": {"id": value(shortcuts, "shortcuts")[0]["id"]}}, "done", done)
        check.expect({"macStatusGet": {}}, "memory and storage",
                     lambda r: value(r, "macStatus")["memoryTotal"] > 0 and value(r, "macStatus")["storageTotal"] > 0)

        # Switches and actions.
        check.expect({"switchesGet": {}}, "the six switches", lambda r: len(value(r, "switches")) == 6)
        mark = len(phone.pushes)
        check.expect({"switchSet": {"_0": "darkMode", "on": True}}, "done", done)
        if not phone.push("switches", lambda v: any(x["id"] == "darkMode" and x["on"] for x in v["_0"]), mark):
            fail("no switches push shows dark mode on", log_file, helper)
        check.expect({"switchAllow": {"_0": "darkMode"}}, "done", done)
        check.expect({"macAction": {"_0": "lock"}}, "done", done)

        # Music's repair and revive restart Music: after everything else that reads it.
        check.expect({"musicSpeakerRevive": {"name": "Living Room"}}, "done", done)
        check.expect({"musicRepair": {}}, "done", done)
        check.expect({"callAction": {"_0": "leave"}}, "done", done)
        if not phone.push("call", lambda c: not c["_0"]["micInUse"], wait=10):
            fail("the call did not end after leave", log_file, helper)
        check.expect({"macAction": {"_0": "sleep"}}, "done", done)

        report = phone.reply(bench, wait=120)
        ok = report is not None and value(report, "report") and "bench music" in value(report, "report")
        check.table.append(("bench", "the bench report", bool(ok)))
        if not ok:
            fail("bench was answered with %r" % (report,), log_file, helper)
    finally:
        phone.close()

    kinds = sorted(set(kind for kind, _, _ in check.table))
    stop_helper(helper, log_file)
    for kind, what, ok in check.table:
        print("%-22s %-45s %s" % (kind, what, "ok" if ok else "FAILED"))
    if len(kinds) != 42:
        fail("the table covers %d request kinds, not 42: %s" % (len(kinds), kinds))


if __name__ == "__main__":
    run(sys.argv[1])
