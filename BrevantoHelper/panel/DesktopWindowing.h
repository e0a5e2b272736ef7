#pragma once

// What the desktop does for the panel window and the tray icon beyond what Qt offers: whether
// a compositor draws the windows, keeping a window on every workspace, and the tray's colours.
// Xlib stays in the .cpp; off X11 (Wayland, offscreen) each answers as noted.

#include <QColor>
#include <optional>

class QWidget;

namespace brevanto::desktop {

// Whether a compositing manager draws this screen's windows, so that a window's translucent
// corners show what is behind them: on X11 when the _NET_WM_CM_S<screen> selection has an
// owner; always elsewhere (Wayland composites every window; offscreen has nothing behind).
bool compositing();

// Asks the window manager to show `window` on every workspace: _NET_WM_DESKTOP 0xFFFFFFFF and
// _NET_WM_STATE_STICKY, as properties before it maps and as requests to the root window once
// it has. Does nothing off X11. True when the requests went out.
bool keepOnAllWorkspaces(QWidget* window);

// The foreground colour that the XEmbed tray asks its icons to use (_NET_SYSTEM_TRAY_COLORS on
// the tray's selection owner), when the tray says.
std::optional<QColor> trayForeground();

}  // namespace brevanto::desktop
