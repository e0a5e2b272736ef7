#pragma once

#include <string>

namespace brevanto {

// What the X display offers this process: the ground of the real forms of Accessibility and
// key events. Xlib stays inside the .cpp.
struct X11Probe {
    bool display = false;  // an X display opened
    bool xtest = false;    // with the XTest extension
    bool wayland = false;  // the session is Wayland: X clients cannot control its windows
    std::string name;      // the display's name, e.g. ":0"

    // Whether this desktop lets the helper control windows and keys.
    bool controls() const { return display && xtest && !wayland; }
    // "X11 :0 with XTest", "X11 :0 without XTest", "Wayland", "no X display".
    std::string describe() const;

    // Opens the display named by DISPLAY (or `displayName`), asks for XTest, and closes it.
    static X11Probe now(const char* displayName = nullptr);
};

}  // namespace brevanto
