#!/usr/bin/env python3
"""Writes the seeds of the fuzz targets but fuzz_envelope and fuzz_pairing_message.

Those targets read their input through libFuzzer's FuzzedDataProvider, which takes integers
from the end of the input and bytes and strings from the front; this builds inputs in that
layout. Run from anywhere: python3 tests/fuzz/seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


class Input:
    def __init__(self):
        self.front = bytearray()
        self.back = []  # bytes in the order they are consumed (from the end of the input)

    def int_in(self, lo, hi, value):
        span = hi - lo
        n = 0
        while n < 8 and (span >> (8 * n)) > 0:
            n += 1
        v = value - lo
        self.back.extend(((v >> (8 * (n - 1 - i))) & 0xFF) for i in range(n))
        return self

    def boolean(self, value):
        return self.int_in(0, 255, 1 if value else 0)

    def int64(self, value):
        self.back.extend(struct.pack(">q", value))
        return self

    def raw(self, data):
        self.front += data
        return self

    def string(self, data):
        self.front += data.replace(b"\\", b"\\\\") + b"\\x"
        return self

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# fuzz_message_channel: limit kind, setup, closesOnSetupFailure, end, then operations.
LIMIT_PAIRING, LIMIT_DEFAULT, LIMIT_SMALL = 0, 1, 2
READY, PREPARING_READY, WAITING_READY, FAILED, NEVER = range(5)
END_NONE, END_EOF, END_ERROR = range(3)
START = b'{"start":{"deviceID":"PHONE-1","deviceName":"Anna","commitment":"QQ=="}}'
PING = b'{"id":7,"message":{"ping":{}}}'


def channel(limit, setup, flag, end, small=None):
    i = Input().int_in(0, 4, limit)
    if limit == LIMIT_SMALL:
        i.int_in(-2, 600, small)
    return i.int_in(0, 4, setup).boolean(flag).int_in(0, 2, end)


def chunk(i, data):  # operation 0: raw bytes
    return i.int_in(0, 9, 0).int_in(0, 300, len(data)).raw(data)


def whole_frame(i, payload, cut, run_between):  # operation 4
    return i.int_in(0, 9, 4).string(payload).int_in(0, len(payload) + 4, cut).boolean(run_between)


def run(i):
    return i.int_in(0, 9, 6)


def send(i, payload):
    return i.int_in(0, 9, 8).string(payload)


def owner_close(i, timeout):
    return i.int_in(0, 9, 9).boolean(timeout)


def channel_seeds():
    t = "fuzz_message_channel"
    i = channel(LIMIT_PAIRING, READY, True, END_NONE)
    whole_frame(i, START, 2, True)
    run(i)
    write(t, "pairing-start", i.bytes())

    i = channel(LIMIT_DEFAULT, READY, True, END_EOF)
    chunk(i, frame(PING) + frame(PING))
    write(t, "two-frames-one-chunk-then-eof", i.bytes())

    i = channel(LIMIT_DEFAULT, PREPARING_READY, False, END_NONE)
    chunk(i, b"\x00\x00\x00\x00")
    write(t, "bad-length-0", i.bytes())

    i = channel(LIMIT_PAIRING, READY, True, END_NONE)
    chunk(i, b"\x00\x00\x10\x01" + b"{" * 20)
    write(t, "bad-length-4097", i.bytes())

    i = channel(LIMIT_PAIRING, READY, True, END_NONE)
    chunk(i, b"\x00\x00\x10\x00")
    for _ in range(3):
        chunk(i, b"x" * 300)
        run(i)
    write(t, "largest-pairing-frame-in-pieces", i.bytes())

    i = channel(LIMIT_DEFAULT, READY, True, END_NONE)
    chunk(i, b"\xff\xff\xff\xff")
    write(t, "bad-length-max", i.bytes())

    i = channel(LIMIT_DEFAULT, WAITING_READY, False, END_EOF)
    whole_frame(i, PING, 1, False)
    write(t, "waiting-then-ready", i.bytes())

    i = channel(LIMIT_DEFAULT, WAITING_READY, True, END_NONE)
    whole_frame(i, PING, 0, False)
    write(t, "waiting-closes", i.bytes())

    i = channel(LIMIT_DEFAULT, FAILED, False, END_NONE)
    whole_frame(i, PING, 0, False)
    write(t, "failed-stays-open", i.bytes())

    i = channel(LIMIT_DEFAULT, NEVER, False, END_NONE)
    owner_close(i, False)
    write(t, "close-before-ready", i.bytes())

    i = channel(LIMIT_DEFAULT, READY, True, END_NONE)
    whole_frame(i, PING, 0, False)
    run(i)
    chunk(i, b"\x00\x00\x00\x05")
    run(i)
    chunk(i, b"hello")
    owner_close(i, True)
    write(t, "close-with-a-body-queued", i.bytes())

    i = channel(LIMIT_DEFAULT, READY, True, END_EOF)
    send(i, b'{"id":0,"message":{"pong":{}}}')
    whole_frame(i, PING, 3, True)
    chunk(i, b"\x00\x00")
    write(t, "send-and-eof-inside-header", i.bytes())

    i = channel(LIMIT_DEFAULT, READY, True, END_EOF)
    chunk(i, b"\x00\x00\x00\x10abc")
    write(t, "eof-inside-payload", i.bytes())

    i = channel(LIMIT_SMALL, READY, True, END_ERROR, small=5)
    chunk(i, frame(b"12345") + frame(b"123456"))
    write(t, "small-limit-and-error", i.bytes())


# fuzz_pairing_responder: per step, the phone (0 or 1), the operation (0..8), its own
# inputs, then the step choice (0 = pick another step, next byte).
def step(i, phone, op, which=None):
    i.int_in(0, 1, phone).int_in(0, 8, op)
    return i


def natural(i):
    return i.int_in(0, 7, 1)


def responder_seeds():
    t = "fuzz_pairing_responder"
    i = Input()
    for op in (0, 2, 4):
        natural(step(i, 0, op))
    write(t, "honest", i.bytes())

    i = Input()
    natural(step(i, 0, 0))
    natural(step(i, 1, 2))  # the other phone reveals its own key: commitment mismatch
    natural(step(i, 0, 2))
    natural(step(i, 1, 4))  # the other phone's confirmation
    natural(step(i, 0, 5).int_in(0, 31, 3).int_in(0, 7, 0))  # one flipped bit
    natural(step(i, 0, 4))
    natural(step(i, 0, 4))  # a repeated confirm
    write(t, "mallory", i.bytes())

    i = Input()
    natural(step(i, 0, 2))  # reveal before start
    natural(step(i, 0, 4))  # confirm before reveal
    natural(step(i, 0, 0))
    natural(step(i, 1, 0))  # a second start
    natural(step(i, 0, 8).int_in(0, 40, 0).int_in(0, 2, 0))  # the offer sent back
    natural(step(i, 0, 3).boolean(True).int_in(0, 3, 2).boolean(False))  # all-zero key
    write(t, "out-of-order", i.bytes())

    i = Input()
    step(i, 0, 7).string(b'{"start":{"deviceID":"PHONE-0","deviceName":"x","commitment":"QQ=="}}')
    natural(i)
    step(i, 0, 7).string(b'{"reveal":{"publicKey":"QQ==","nonce":""}}')
    natural(i)
    write(t, "decoded", i.bytes())


# fuzz_txt_browse: the number of results, then per result: whether it names a service (its
# name, type and domain), host, port, interfaces, whether it has a TXT record (its DNS-SD
# bytes) and which type was browsed.
def txt_wire(*entries):
    return b"".join(bytes([len(e)]) + e for e in entries)


def browse_result(i, service, host, port, interfaces, txt, type_index):
    i.boolean(service is not None)
    if service is not None:
        for part in service:
            i.string(part)
    i.string(host).int_in(0, 65535, port).int_in(0, 3, len(interfaces))
    for name in interfaces:
        i.string(name)
    i.boolean(txt is not None)
    if txt is not None:
        i.int_in(0, 600, len(txt)).raw(txt)
    return i.int_in(0, 1, type_index)


def browse_seeds():
    t = "fuzz_txt_browse"
    helper_txt = txt_wire(b"id=HELPER-1", b"v=3", b"model=Linux PC", b"app=1.2")
    i = Input().int_in(0, 6, 2)
    browse_result(i, (b"Desk", b"_brevanto._tcp", b"local."), b"127.0.0.1", 49152, [b"lo"], helper_txt, 0)
    browse_result(i, (b"Desk", b"_brevantopair._tcp", b"local."), b"fe80::1%eth0", 49153, [b"eth0", b"wlan0"],
                  helper_txt, 1)
    write(t, "one-helper-two-services", i.bytes())

    i = Input().int_in(0, 6, 3)
    browse_result(i, None, b"10.0.0.2", 80, [], None, 0)
    browse_result(i, (b"Twice", b"_brevanto._tcp", b""), b"::1", 1, [b"lo"],
                  txt_wire(b"id=A", b"id=B", b"=nokey", b"", b"flag", b"v=3=3"), 0)
    browse_result(i, (b"Bad", b"_brevanto._tcp", b"local."), b"127.0.0.1", 2, [], b"\x05id", 1)
    write(t, "odd-records", i.bytes())


# fuzz_device_records: the number of records, each a key and its bytes, then the phone's record.
def records_seeds():
    t = "fuzz_device_records"
    key = b"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
    i = Input().int_in(0, 8, 3)
    for k, record in ((b"B", b'{"id":"B","name":"Bea","key":"' + key + b'","pairedAt":10}'),
                      (b"A", b'{"id":"A","name":"Al","key":"' + key + b'","pairedAt":10.5,"extra":[]}'),
                      (b"C", b'{"id":"C","name":"Cy","key":"not base64","pairedAt":1}')):
        i.string(k).string(record)
    i.raw(b'{"helperID":"H1","helperName":"Desk","key":"' + key + b'"}')
    write(t, "three-records-and-a-mac", i.bytes())


# fuzz_pairing_client: the connection's first state, then steps (0 honest offer, 1 offer of
# the helper's choosing, 2 honest proof, 3 made-up proof, 4 rejected, 5 bytes, 6 end, 7 time,
# 8 the user types, 9 cancel, 10 the client goes, 11 run).
def client_step(i, op):
    return i.int_in(0, 11, op)


def client_seeds():
    t = "fuzz_pairing_client"
    i = Input().int_in(0, 3, 0)
    client_step(i, 11)
    client_step(i, 0)
    client_step(i, 11)
    client_step(i, 8).boolean(True)
    client_step(i, 11)
    client_step(i, 2)
    write(t, "honest", i.bytes())

    i = Input().int_in(0, 3, 0)
    client_step(i, 0)
    client_step(i, 8).boolean(False).string(b"123 456")
    client_step(i, 8).boolean(True)
    client_step(i, 3).int_in(0, 2, 0).int_in(0, 255, 7)
    client_step(i, 4).string(b"busy")
    write(t, "wrong-code-then-a-forged-proof", i.bytes())

    i = Input().int_in(0, 3, 0)
    client_step(i, 1).string(b"H1").string(b"Helper").boolean(True).boolean(False).int_in(0, 2, 1)
    client_step(i, 7).int_in(0, 140000, 10000)
    client_step(i, 10)
    write(t, "zero-nonce-then-gone", i.bytes())


# The targets that read whole files or texts.
def file_seeds():
    for name, data in (("empty", b""), ("one-byte", b"QQ=="), ("two-bytes", b"QUI="), ("three-bytes", b"QUJD"),
                       ("key", b"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="), ("unused-bits", b"QR=="),
                       ("bad-padding", b"A==="), ("padding-inside", b"QQ==QQ==")):
        write("fuzz_base64", name, data)

    for name, data in (("name", b"\x07  Anna's iPhone \n"), ("family", "\U0001F468\u200d\U0001F469\u200d\U0001F467".encode()),
                       ("typed", "123-456 \uff14\uff15\uff16".encode()), ("link", b"https://user@[fe80::1]:8080/p?q#f"),
                       ("key", b"\x00\x05\x01\x01\x01\x01f12"), ("sharp-s", "stra\u00dfe".encode()),
                       ("bad-utf8", b"\xff\xc3(\xe2\x82")):
        write("fuzz_text", name, data)

    for name, data in (("defaults", b'{\n  "helperID" : "0C7E",\n  "allowNewPhones" : true,\n  "levelMeter" : 1,\n'
                                    b'  "screenSaverIdleTimeBefore" : 300.0,\n  "other" : {"a" : [1, null]}\n}\n'),
                       ("not-an-object", b"[1, 2, 3]"), ("corrupt", b'{"helperID": "0C7E"'),
                       ("big-numbers", b'{"a": 18446744073709551615, "b": -9223372036854775808, "c": 1e400}'),
                       ("empty", b"")):
        write("fuzz_settings_file", name, data)

    key = b"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
    devices = (b'[{"id":"A","name":"Anna\\u0007","key":"' + key + b'","pairedAt":700000000.25},'
               b'{"id":"B","name":"Bo","key":"' + key + b'","pairedAt":1,"extra":true},'
               b'{"id":"A","name":"Anna again","key":"","pairedAt":2}]')
    write("fuzz_legacy_devices", "three-records", b"\x00" + devices)
    write("fuzz_legacy_devices", "three-records-refused", b"\x05" + devices)
    write("fuzz_legacy_devices", "not-a-list", b"\x00" + b'{"id":"A"}')

    envelopes = sorted(os.listdir(os.path.join(HERE, "corpus", "fuzz_envelope")))
    requests = []
    for name in envelopes:
        with open(os.path.join(HERE, "corpus", "fuzz_envelope", name), "rb") as f:
            requests.append(f.read().strip())
    for start in range(0, len(requests), 12):
        chunk_ = requests[start:start + 12]
        lines = chunk_[:6] + [b"close 1"] + chunk_[6:]
        write("fuzz_dispatcher", "requests-%03d" % start, b"\n".join(lines) + b"\n")


def catalog_seeds():
    """fuzz_catalog_reply: title, artist and album strings, then the search reply's body."""
    def result(track, artist, album, art):
        return ('{"trackName":"%s","artistName":"%s","collectionName":"%s","artworkUrl100":"%s"}'
                % (track, artist, album, art)).encode()
    body = (b'{"resultCount":3,"results":[' + result("Hello Again", "Adele", "25", "https://a/1/100x100bb.jpg") + b","
            + result("Hello", "Adele feat. B", "25 (Deluxe)", "https://a/2/100x100bb.jpg") + b","
            + result("Hello (Live)", "adele", "25", "https://a/3/100x100bb.jpg") + b"]}")
    write("fuzz_catalog_reply", "three-results",
          Input().string(b"Hello (Live)").string(b"Adele & B").string(b"25").raw(body).bytes())
    write("fuzz_catalog_reply", "query-characters",
          Input().string("Rock & Roll + #1 = Beyonc\u00e9?".encode()).string(b"A x B ft. C").string(b"")
          .raw(b'{"results":[{"trackName":7}]}').bytes())
    write("fuzz_catalog_reply", "not-json", Input().string(b"Song").string(b"").string(b"").raw(b"<html>").bytes())


if __name__ == "__main__":
    channel_seeds()
    responder_seeds()
    browse_seeds()
    records_seeds()
    client_seeds()
    file_seeds()
    catalog_seeds()
