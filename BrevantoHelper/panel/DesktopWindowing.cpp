/*
 * Each call fetches Qt's Xlib display afresh and hands it to the x11 helpers; a null display is
 * the one sign of running off X11 and selects the fallback answer.
 */
#include "panel/DesktopWindowing.h"

#include <QGuiApplication>
#include <QWidget>

#include "platform/linux/X11WindowHints.h"

namespace brevanto::desktop {
namespace {

// Qt's own Xlib display on X11; none elsewhere.
void* display() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 != nullptr ? static_cast<void*>(x11->display()) : nullptr;
}

}  // namespace

bool compositing() {
    void* dpy = display();
    return dpy == nullptr || x11::compositing(dpy);
}

bool keepOnAllWorkspaces(QWidget* window) {
    void* dpy = display();
    if (dpy == nullptr || window == nullptr) return false;
    // winId() creates the native window if none exists yet, so this also works before the first
    // show.
    x11::keepOnAllWorkspaces(dpy, static_cast<unsigned long>(window->winId()), window->isVisible());
    return true;
}

std::optional<QColor> trayForeground() {
    void* dpy = display();
    if (dpy == nullptr) return std::nullopt;
    const auto rgb = x11::trayForeground(dpy);
    if (!rgb) return std::nullopt;
    return QColor((*rgb)[0], (*rgb)[1], (*rgb)[2]);
}

}  // namespace brevanto::desktop
