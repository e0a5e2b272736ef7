// Xlib and its extensions, opened when a display is first asked for: a helper without one never
// maps them. Without them every display reads as unreachable.
#pragma GCC visibility push(hidden)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>
#pragma GCC visibility pop

#include "lazy/LazyStub.h"

namespace {

// The four getters hold separate objects, so the libraries open, fail, wait for a retry and log
// independently. The static is built on the first call and stores just the names; the dlopen comes
// with the first symbol lookup.
brevanto::LazyLibrary& x11Library() {
    static brevanto::LazyLibrary library("libX11.so.6", "the X display (libX11)");
    return library;
}

// Without libXtst the display still opens and just the two XTest stubs are affected:
// XTestQueryExtension answers 0, the same as a server that lacks the extension, so a caller that
// asks first sends no key events.
brevanto::LazyLibrary& xtestLibrary() {
    static brevanto::LazyLibrary library("libXtst.so.6", "key events (libXtst)");
    return library;
}

// A missing libXrandr reads as a missing extension: XRRQueryExtension answers 0 and XRRGetMonitors
// null. The count behind nmonitors is not written then, so the returned pointer has to be checked
// before the count is used.
brevanto::LazyLibrary& xrandrLibrary() {
    static brevanto::LazyLibrary library("libXrandr.so.2", "screens (libXrandr)");
    return library;
}

// The DPMS calls live in libXext, hence this soname. The loader keeps one copy of libX11 in the
// process, so a Display opened through x11Library() can be handed to the functions found here.
brevanto::LazyLibrary& xextLibrary() {
    static brevanto::LazyLibrary library("libXext.so.6", "display power (libXext)");
    return library;
}

}  // namespace

// A Display comes from XOpenDisplay, whose stub answers null while libX11 cannot be opened, so
// callers have to stop there; the fallback answers of the other stubs leave output parameters
// unwritten. A symbol that the installed library lacks affects its own stub alone: the library
// still counts as available, the lack is logged once, and that call gives its fallback while its
// neighbours go through. The macro stringizes the function name for dlsym, so it must be spelled
// exactly as the library exports it.
BREVANTO_LAZY_STUB(x11Library(), int, XChangeProperty, (Display* a0, Window a1, Atom a2, Atom a3, int a4, int a5, const unsigned char* a6, int a7), (a0, a1, a2, a3, a4, a5, a6, a7), 0)
BREVANTO_LAZY_STUB(x11Library(), int, XCloseDisplay, (Display* a0), (a0), 0)
BREVANTO_LAZY_STUB(x11Library(), int, XDisplayKeycodes, (Display* a0, int* a1, int* a2), (a0, a1, a2), 0)
BREVANTO_LAZY_STUB(x11Library(), int, XFlush, (Display* a0), (a0), 0)
BREVANTO_LAZY_STUB(x11Library(), int, XFree, (void* a0), (a0), 0)
BREVANTO_LAZY_STUB(x11Library(), char*, XGetAtomName, (Display* a0, Atom a1), (a0, a1), nullptr)
BREVANTO_LAZY_STUB(x11Library(), Window, XGetSelectionOwner, (Display* a0, Atom a1), (a0, a1), None)
BREVANTO_LAZY_STUB(x11Library(), int, XGetWindowAttributes, (Display* a0, Window a1, XWindowAttributes* a2), (a0, a1, a2), 0)
BREVANTO_LAZY_STUB(x11Library(), int, XGetWindowProperty, (Display* a0, Window a1, Atom a2, long a3, long a4, int a5, Atom a6, Atom* a7, int* a8, unsigned long* a9, unsigned long* a10, unsigned char** a11), (a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11), 0)
BREVANTO_LAZY_STUB(x11Library(), int, XIconifyWindow, (Display* a0, Window a1, int a2), (a0, a1, a2), 0)
BREVANTO_LAZY_STUB(x11Library(), Atom, XInternAtom, (Display* a0, const char* a1, int a2), (a0, a1, a2), None)
BREVANTO_LAZY_STUB(x11Library(), int, XMapRaised, (Display* a0, Window a1), (a0, a1), 0)
BREVANTO_LAZY_STUB(x11Library(), int, XMoveWindow, (Display* a0, Window a1, int a2, int a3), (a0, a1, a2, a3), 0)
BREVANTO_LAZY_STUB(x11Library(), Display*, XOpenDisplay, (const char* a0), (a0), nullptr)
BREVANTO_LAZY_STUB(x11Library(), int, XQueryTree, (Display* a0, Window a1, Window* a2, Window* a3, Window** a4, unsigned int* a5), (a0, a1, a2, a3, a4, a5), 0)
BREVANTO_LAZY_STUB(x11Library(), int, XResizeWindow, (Display* a0, Window a1, unsigned int a2, unsigned int a3), (a0, a1, a2, a3), 0)
BREVANTO_LAZY_STUB(x11Library(), int, XSendEvent, (Display* a0, Window a1, int a2, long a3, XEvent* a4), (a0, a1, a2, a3, a4), 0)
BREVANTO_LAZY_STUB(x11Library(), XErrorHandler, XSetErrorHandler, (XErrorHandler a0), (a0), nullptr)
BREVANTO_LAZY_STUB(x11Library(), void, XSetIOErrorExitHandler, (Display* a0, XIOErrorExitHandler a1, void* a2), (a0, a1, a2), )
BREVANTO_LAZY_STUB(x11Library(), int, XSync, (Display* a0, int a1), (a0, a1), 0)
BREVANTO_LAZY_STUB(x11Library(), int, XTranslateCoordinates, (Display* a0, Window a1, Window a2, int a3, int a4, int* a5, int* a6, Window* a7), (a0, a1, a2, a3, a4, a5, a6, a7), 0)
BREVANTO_LAZY_STUB(x11Library(), int, XGetClassHint, (Display* a0, Window a1, XClassHint* a2), (a0, a1, a2), 0)
BREVANTO_LAZY_STUB(xtestLibrary(), int, XTestFakeKeyEvent, (Display* a0, unsigned int a1, int a2, unsigned long a3), (a0, a1, a2, a3), 0)
BREVANTO_LAZY_STUB(xtestLibrary(), int, XTestQueryExtension, (Display* a0, int* a1, int* a2, int* a3, int* a4), (a0, a1, a2, a3, a4), 0)
BREVANTO_LAZY_STUB(xrandrLibrary(), void, XRRFreeMonitors, (XRRMonitorInfo* monitors), (monitors), )
BREVANTO_LAZY_STUB(xrandrLibrary(), XRRMonitorInfo*, XRRGetMonitors, (Display* dpy, Window window, int get_active, int* nmonitors), (dpy, window, get_active, nmonitors), nullptr)
BREVANTO_LAZY_STUB(xrandrLibrary(), int, XRRQueryExtension, (Display* dpy, int* event_base_return, int* error_base_return), (dpy, event_base_return, error_base_return), 0)
BREVANTO_LAZY_STUB(xextLibrary(), Bool, DPMSCapable, (Display* a0), (a0), False)
BREVANTO_LAZY_STUB(xextLibrary(), Status, DPMSEnable, (Display* a0), (a0), 0)
BREVANTO_LAZY_STUB(xextLibrary(), Status, DPMSForceLevel, (Display* a0, CARD16 a1), (a0, a1), 0)
BREVANTO_LAZY_STUB(xextLibrary(), Status, DPMSInfo, (Display* a0, CARD16* a1, BOOL* a2), (a0, a1, a2), 0)
BREVANTO_LAZY_STUB(xextLibrary(), Bool, DPMSQueryExtension, (Display* a0, int* a1, int* a2), (a0, a1, a2), False)
