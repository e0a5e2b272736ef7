#!/usr/bin/env python3
"""Writes the structured seeds of fuzz_message_channel and fuzz_pairing_responder.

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


if __name__ == "__main__":
    channel_seeds()
    responder_seeds()
