#pragma once

#include <string>
#include <string_view>

namespace brevanto {

// A peer that closes early must never kill the process: ignore SIGPIPE once at start.
void ignoreSigpipe();

// Where the environment names no session bus, names the one a login session keeps in the
// runtime folder ($XDG_RUNTIME_DIR/bus, else /run/user/<uid>/bus), whether or not it is
// there. Without an address the D-Bus libraries (GIO, libdbus) start a bus of their own for
// the X display ("autolaunch"), and its dbus-launch and dbus-daemon stay behind after the
// process ends. Changes the environment: call it first in main, before any thread exists.
void pinSessionBus();
// The session bus address for `runtimeDirectory`: "unix:path=" and the socket's path, escaped
// as D-Bus addresses require.
std::string sessionBusAddress(std::string_view runtimeDirectory);

}  // namespace brevanto
