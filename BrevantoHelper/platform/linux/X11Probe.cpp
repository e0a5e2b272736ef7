/*
 * Fills an X11Probe from the session's environment variables and a short visit to the X display,
 * whose connection is closed before the result is returned.
 */
#include "platform/linux/X11Probe.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <cstring>

namespace brevanto {

namespace {

bool waylandSession() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // An empty variable counts as unset, and XDG_SESSION_TYPE decides instead.
    if (wayland != nullptr && *wayland != '\0') return true;
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return type != nullptr && std::strcmp(type, "wayland") == 0;
}

}  // namespace

std::string X11Probe::describe() const {
    // Tested first, because an X display can open in a Wayland session too, through Xwayland.
    if (wayland) return "Wayland";
    if (!display) return "no X display";
    return "X11 " + name + (xtest ? " with XTest" : " without XTest");
}

X11Probe X11Probe::now(const char* displayName) {
    X11Probe probe;
    probe.wayland = waylandSession();
    const char* wanted = displayName != nullptr ? displayName : std::getenv("DISPLAY");
    // Without a display name the other fields keep their defaults.
    if (wanted == nullptr || *wanted == '\0') return probe;
    Display* display = XOpenDisplay(wanted);
    if (display == nullptr) return probe;
    probe.display = true;
    probe.name = DisplayString(display);
    int event = 0, error = 0, major = 0, minor = 0;
    probe.xtest = XTestQueryExtension(display, &event, &error, &major, &minor) == True;
    XCloseDisplay(display);
    return probe;
}

}  // namespace brevanto
