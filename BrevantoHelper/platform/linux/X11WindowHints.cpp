/*
 * Talks to the window manager, the compositing manager and the tray through window properties,
 * selections and client messages, on an Xlib display that stays the caller's and is not closed
 * here. Selection owners tell whether a manager runs; perScreen builds the selection's name and
 * longs reads the properties. Atoms are looked up anew on each call, so nothing is kept in
 * between.
 */
#include "platform/linux/X11WindowHints.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace brevanto::x11 {
namespace {

// False lets the server create a name that no client has used yet.
Atom atom(Display* dpy, const std::string& name) { return XInternAtom(dpy, name.c_str(), False); }

// On screen 0 the prefix "_NET_WM_CM_S" becomes "_NET_WM_CM_S0".
Atom perScreen(Display* dpy, const char* prefix) { return atom(dpy, prefix + std::to_string(DefaultScreen(dpy))); }

// A 32-bit property's items of `type`, as Xlib hands them: one long each.
std::vector<unsigned long> longs(Display* dpy, Window window, Atom property, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    // Takes at most 64 items. A missing property or one of another type or format gives an empty
    // list.
    if (XGetWindowProperty(dpy, window, property, 0, 64, False, type, &actual, &format, &count, &after, &data) == Success &&
        data != nullptr && actual == type && format == 32) {
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        out.assign(items, items + count);
    }
    if (data != nullptr) XFree(data);
    return out;
}

void askRoot(Display* dpy, Window window, Atom type, std::initializer_list<long> data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    int i = 0;
    // The message holds five longs, so data may have no more; those not given stay zero.
    for (long value : data) event.xclient.data.l[i++] = value;
    // The window manager selects redirection on the root window, and this mask brings the event to
    // it.
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

constexpr unsigned long kAllDesktops = 0xFFFFFFFFul;
constexpr long kStateAdd = 1;
constexpr long kFromApplication = 1;

}  // namespace

bool compositing(void* display) {
    auto* dpy = static_cast<Display*>(display);
    return dpy != nullptr && XGetSelectionOwner(dpy, perScreen(dpy, "_NET_WM_CM_S")) != None;
}

void keepOnAllWorkspaces(void* display, unsigned long window, bool mapped) {
    auto* dpy = static_cast<Display*>(display);
    if (dpy == nullptr || window == 0) return;
    const Atom state = atom(dpy, "_NET_WM_STATE");
    const Atom sticky = atom(dpy, "_NET_WM_STATE_STICKY");
    const Atom desktop = atom(dpy, "_NET_WM_DESKTOP");
    if (!mapped) {
        const unsigned long all = kAllDesktops;
        XChangeProperty(dpy, window, desktop, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&all), 1);
        const std::vector<unsigned long> states = longs(dpy, window, state, XA_ATOM);
        // Appended, not replaced, so that states set by the toolkit survive, and only when
        // missing, so that it is not listed twice.
        if (std::find(states.begin(), states.end(), sticky) == states.end()) {
            const unsigned long item = sticky;
            XChangeProperty(dpy, window, state, XA_ATOM, 32, PropModeAppend, reinterpret_cast<const unsigned char*>(&item), 1);
        }
    } else {
        askRoot(dpy, window, desktop, {static_cast<long>(kAllDesktops), kFromApplication});
        // The zero stands in the place of a second state to change along with this one.
        askRoot(dpy, window, state, {kStateAdd, static_cast<long>(sticky), 0, kFromApplication});
    }
    // Xlib buffers requests; without this they could wait for the caller's next one.
    XFlush(dpy);
}

std::optional<std::array<int, 3>> trayForeground(void* display) {
    auto* dpy = static_cast<Display*>(display);
    if (dpy == nullptr) return std::nullopt;
    const Window tray = XGetSelectionOwner(dpy, perScreen(dpy, "_NET_SYSTEM_TRAY_S"));
    if (tray == None) return std::nullopt;
    // Foreground, error, warning and success, each as red, green and blue of 16 bits.
    const std::vector<unsigned long> colours = longs(dpy, tray, atom(dpy, "_NET_SYSTEM_TRAY_COLORS"), XA_CARDINAL);
    // The tray may publish just the first colour; the others are not needed.
    if (colours.size() < 3) return std::nullopt;
    // Keeps the upper 8 of 16 bits: 0xFFFF gives 255, 0x8000 gives 128.
    auto channel = [](unsigned long value) { return static_cast<int>((value & 0xFFFF) >> 8); };
    return std::array<int, 3>{channel(colours[0]), channel(colours[1]), channel(colours[2])};
}

}  // namespace brevanto::x11
