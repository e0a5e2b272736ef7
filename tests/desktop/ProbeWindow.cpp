// A plain X11 window for the desktop test to have moved and typed into: it names itself with
// the title given, carries its own PID (so the helper can name it), and writes one line per key
// pressed in it to stdout: "key <keysym name> <typed text in hex>".
//
//   desktop_probe_window TITLE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s TITLE\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 200, 150, 400, 300, 0,
                                              BlackPixel(display, screen), WhitePixel(display, screen));
    XStoreName(display, window, argv[1]);
    XClassHint hint{const_cast<char*>("desktop-probe"), const_cast<char*>("DesktopProbe")};
    XSetClassHint(display, window, &hint);
    const long pid = static_cast<long>(getpid());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window, &deleteWindow, 1);
    XSelectInput(display, window, KeyPressMask | StructureNotifyMask);
    XMapWindow(display, window);
    std::printf("window 0x%lx\n", static_cast<unsigned long>(window));
    std::fflush(stdout);

    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == KeyPress) {
            char text[32] = {};
            KeySym keysym = NoSymbol;
            const int length = XLookupString(&event.xkey, text, sizeof text - 1, &keysym, nullptr);
            const char* name = XKeysymToString(keysym);
            std::printf("key %s ", name != nullptr ? name : "NoSymbol");
            for (int i = 0; i < length; ++i) std::printf("%02x", static_cast<unsigned char>(text[i]));
            std::printf("\n");
            std::fflush(stdout);
        } else if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow) {
            break;
        }
    }
    XCloseDisplay(display);
    return 0;
}
