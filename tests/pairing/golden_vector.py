#!/usr/bin/env python3
"""Regenerates the pairing golden vector with an independent implementation.

Run it by hand (python3 with the `cryptography` package) and paste the printed
hex into PairingDerivationTest.cpp; the C++ test never runs this script.
"""
import hashlib
import hmac
import struct

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

TRANSCRIPT_LABEL = b"brevanto-pair-v3"
PSK_LABEL = b"brevanto-psk-v3"
CONFIRM_LABEL = b"brevanto-confirm-v3"
CODE_TAG = b"code"
DEVICE_ROLE = b"device"
MAC_ROLE = b"mac"

# RFC 7748 section 6.1: Alice is the phone, Bob the helper.
DEVICE_PRIVATE = bytes.fromhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")
HELPER_PRIVATE = bytes.fromhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")
DEVICE_NONCE = bytes(range(0x00, 0x20))
HELPER_NONCE = bytes(range(0xA0, 0xC0))
DEVICE_ID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301"
HELPER_ID = "B7C1E9D2-0A4F-4C11-8E53-6D2F90A1B3C4"


def raw_public(private):
    return private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def field(data):
    return struct.pack(">I", len(data)) + data


def hkdf(ikm, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def main():
    device = X25519PrivateKey.from_private_bytes(DEVICE_PRIVATE)
    helper = X25519PrivateKey.from_private_bytes(HELPER_PRIVATE)
    device_pub = raw_public(device)
    helper_pub = raw_public(helper)
    shared = device.exchange(helper.public_key())
    assert shared == helper.exchange(device.public_key())

    commitment = hashlib.sha256(device_pub + DEVICE_NONCE).digest()
    transcript = hashlib.sha256(
        TRANSCRIPT_LABEL
        + field(DEVICE_ID.encode())
        + field(HELPER_ID.encode())
        + field(device_pub)
        + field(DEVICE_NONCE)
        + field(helper_pub)
        + field(HELPER_NONCE)
    ).digest()
    psk = hkdf(shared, transcript, PSK_LABEL)
    confirm_key = hkdf(shared, transcript, CONFIRM_LABEL)
    d = hashlib.sha256(transcript + CODE_TAG).digest()
    code = "%06u" % (struct.unpack(">I", d[:4])[0] % 1000000)
    device_mac = hmac.new(confirm_key, DEVICE_ROLE + transcript, hashlib.sha256).digest()
    helper_mac = hmac.new(confirm_key, MAC_ROLE + transcript, hashlib.sha256).digest()

    for name, value in [
        ("devicePublicKey", device_pub),
        ("helperPublicKey", helper_pub),
        ("sharedSecret", shared),
        ("commitment", commitment),
        ("transcript", transcript),
        ("psk", psk),
        ("confirmKey", confirm_key),
        ("deviceMac", device_mac),
        ("helperMac", helper_mac),
    ]:
        print(f'{name} = "{value.hex()}"')
    print(f'code = "{code}"')


if __name__ == "__main__":
    main()
