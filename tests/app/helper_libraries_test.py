#!/usr/bin/env python3
"""The libraries the real helper opens on first use, each case in fresh HOME and XDG folders
inside the private session of with-secret-service.sh, beside the private sound server of
with-pulseaudio.sh:

- headless and with no sound server named, it maps neither the download, sound, X11,
  keyboard-layout nor collation libraries, and says nothing about them;
- with a sound server, it loads the sound library and uses the server;
- with a broken sound library, it says so in one line and runs without sound;
- with a broken TLS library, it starts, and a phone's connection is refused with one line;
- with a broken crypto library, a phone that asks to pair is refused and the helper runs on;
- a TLS library that could not be loaded is loaded on a connection a few seconds after it is
  mended, in one more line, and TLS answers from then on.

    helper_libraries_test.py BREVANTO_HELPER
"""
import os
import re
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from helper_life_test import Failure, Helper, run_cases  # noqa: E402
from helper_panel_test import READY, lines_with, mapped, run_case  # noqa: E402

# Opened on first use: libcurl (with GnuTLS, Kerberos, LDAP behind it), libpulse (with
# libsndfile and its codecs), Xlib and its extensions, libxkbcommon, ICU's collation and
# regular expressions, OpenSSL, librsvg and cairo.
LAZY_LIBRARIES = re.compile(
    r"/lib(curl|gnutls|krb5|ldap|pulse\w*|sndfile|X11|Xtst|Xrandr|Xext|xkbcommon|icui18n|ssl|crypto|rsvg-2|cairo)[.-][^/]*$")
START = r"^\[helper\] start .*\bdesktop Linux \((?P<forms>[^)]*)\)"


def lazy_files(helper):
    return [path for path in mapped(helper.process.pid) if LAZY_LIBRARIES.search(path)]


def without_sound_server(helper):
    helper.env.pop("PULSE_SERVER", None)
    return helper


def nothing_used_maps_nothing(binary, root):
    def body(helper):
        helper.wait_for(READY)
        found = lazy_files(helper)
        if found:
            raise Failure("the idle headless helper maps %s" % ", ".join(found))
        if lines_with(helper, "not available: "):
            raise Failure("a library was reported missing: %r" % lines_with(helper, "not available: "))

    run_case(without_sound_server(Helper(binary, root, "idle")), body)


def a_sound_server_loads_the_sound_library(binary, root):
    def body(helper):
        forms = helper.wait_for(START).group("forms")
        helper.wait_for(READY)
        if "PulseAudio" not in forms:
            raise Failure("the start line names %r, not the sound server" % forms)
        paths = mapped(helper.process.pid)
        if not any("/libpulse.so" in path for path in paths):
            raise Failure("libpulse is not loaded")
        if any("/libcurl" in path for path in paths):
            raise Failure("libcurl is loaded without a download")

    run_case(Helper(binary, root, "sound"), body)


def a_broken_sound_library_is_one_line(binary, root):
    broken = os.path.join(root, "broken")
    os.makedirs(broken)
    open(os.path.join(broken, "libpulse.so.0"), "wb").close()

    def body(helper):
        forms = helper.wait_for(START).group("forms")
        helper.wait_for(READY)
        said = lines_with(helper, "not available: ")
        if len(said) != 1 or not said[0].startswith("[helper] sound (libpulse) not available: ") \
                or "libpulse.so.0" not in said[0]:
            raise Failure("the broken library was reported as %r" % said)
        if "PulseAudio" in forms:
            raise Failure("the start line names a sound server: %r" % forms)

    run_case(Helper(binary, root, "broken", {"LD_LIBRARY_PATH": broken}), body)


def closed_without_answer(port, first=b""):
    """Connects to the helper's port on loopback, sends `first`, and tells whether the helper
    closed the connection without sending anything."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as phone:
        if first:
            phone.sendall(first)
        phone.settimeout(10)
        try:
            return phone.recv(1) == b""
        except ConnectionResetError:
            return True


def a_broken_tls_library_refuses_a_connection_in_one_line(binary, root):
    broken = os.path.join(root, "broken-tls")
    os.makedirs(broken)
    open(os.path.join(broken, "libssl.so.3"), "wb").close()

    def body(helper):
        port = int(helper.wait_for(READY).group(0).rsplit(" ", 1)[1])
        if not closed_without_answer(port, b"\x16\x03\x01\x00\x05hello"):
            raise Failure("the connection was answered without TLS")
        helper.wait_for(r"^\[helper\] TLS \(libssl\) not available: .*libssl\.so\.3")
        said = lines_with(helper, "not available: ")
        if len(said) != 1:
            raise Failure("the broken library was reported as %r" % said)
        if helper.process.poll() is not None:
            raise Failure("the helper ended with status %s" % helper.process.returncode)

    run_case(without_sound_server(Helper(binary, root, "broken-tls", {"LD_LIBRARY_PATH": broken})), body)


def a_broken_crypto_library_refuses_pairing(binary, root):
    broken = os.path.join(root, "broken-crypto")
    os.makedirs(broken)
    open(os.path.join(broken, "libcrypto.so.3"), "wb").close()

    def body(helper):
        helper.wait_for(READY)
        port = int(helper.wait_for(r"^\[server\] pairing listener ready on port \d+$").group(0).rsplit(" ", 1)[1])
        if not closed_without_answer(port):
            raise Failure("the pairing connection was answered without the crypto library")
        helper.wait_for(r"^\[helper\] TLS and pairing \(libcrypto\) not available: .*libcrypto\.so\.3")
        helper.wait_for(r"^\[pairing\] refused from .*")
        if helper.process.poll() is not None:
            raise Failure("the helper ended with status %s" % helper.process.returncode)

    run_case(without_sound_server(Helper(binary, root, "broken-crypto", {"LD_LIBRARY_PATH": broken})), body)


def answer_to_a_bad_hello(port):
    """The first byte the helper sends back to a malformed TLS record, b"" when it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as phone:
        phone.sendall(b"\x16\x03\x01\x00\x05hello")
        phone.settimeout(10)
        try:
            return phone.recv(1)
        except ConnectionResetError:
            return b""


def a_mended_tls_library_is_loaded_later(binary, root):
    broken = os.path.join(root, "mended-tls")
    os.makedirs(broken)
    library = os.path.join(broken, "libssl.so.3")
    open(library, "wb").close()
    real = next((path for path in ("/usr/lib/x86_64-linux-gnu/libssl.so.3", "/lib/x86_64-linux-gnu/libssl.so.3",
                                   "/usr/lib/aarch64-linux-gnu/libssl.so.3") if os.path.exists(path)), None)
    if real is None:
        raise Failure("no libssl.so.3 to mend the broken one with")

    def body(helper):
        port = int(helper.wait_for(READY).group(0).rsplit(" ", 1)[1])
        if answer_to_a_bad_hello(port) != b"":
            raise Failure("the connection was answered without TLS")
        helper.wait_for(r"^\[helper\] TLS \(libssl\) not available: .*libssl\.so\.3")
        os.remove(library)
        os.symlink(real, library)
        # Tried again on a connection once its retry time (5 s) has passed since it failed.
        deadline = time.monotonic() + 30
        answer = b""
        while answer == b"" and time.monotonic() < deadline:
            time.sleep(1)
            answer = answer_to_a_bad_hello(port)
        if answer != b"\x15":
            raise Failure("TLS did not answer the bad hello with an alert after the library was mended: %r" % answer)
        helper.wait_for(r"^\[helper\] TLS \(libssl\) available again$")
        said = lines_with(helper, "not available: ")
        if len(said) != 1:
            raise Failure("the broken library was reported as %r" % said)

    run_case(without_sound_server(Helper(binary, root, "mended-tls", {"LD_LIBRARY_PATH": broken})), body)


CASES = [
    nothing_used_maps_nothing,
    a_sound_server_loads_the_sound_library,
    a_broken_sound_library_is_one_line,
    a_broken_tls_library_refuses_a_connection_in_one_line,
    a_broken_crypto_library_refuses_pairing,
    a_mended_tls_library_is_loaded_later,
]


def main():
    if not os.environ.get("PULSE_SERVER"):
        print("helper_libraries_test.py: run it inside with-pulseaudio.sh", file=sys.stderr)
        sys.exit(2)
    run_cases(CASES, "helper-libraries-")


if __name__ == "__main__":
    main()
