#pragma once

#include <array>
#include <optional>

namespace brevanto::x11 {

// Window-manager hints for a window the caller's toolkit owns, on the toolkit's own Xlib
// display (`display` is its Display*). Xlib stays inside the .cpp.

// Whether a compositing manager owns _NET_WM_CM_S<screen>.
bool compositing(void* display);

// Puts `window` on every workspace: _NET_WM_DESKTOP 0xFFFFFFFF and _NET_WM_STATE_STICKY, as
// properties while it is not yet mapped (the window manager reads them when it maps), as
// requests to the root window once it is.
void keepOnAllWorkspaces(void* display, unsigned long window, bool mapped);

// The foreground colour (red, green, blue, 0 to 255) that the XEmbed tray of the display's
// screen asks its icons to use in _NET_SYSTEM_TRAY_COLORS, when there is such a tray and it says.
std::optional<std::array<int, 3>> trayForeground(void* display);

}  // namespace brevanto::x11
