#include "platform/linux/XTestKeyEvents.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <mutex>

#include "platform/linux/MacKeyCodes.h"

namespace brevanto {

struct XTestKeyEvents::Connection {
    Display* display = nullptr;
    int minKeycode = 8;
    int maxKeycode = 255;
    // Set when the server went away: Xlib's default would end the process.
    std::atomic<bool> lost{false};

    ~Connection() {
        if (display) XCloseDisplay(display);
    }
};

namespace {

constexpr std::int16_t kAuxControlButtons = 8;
constexpr int kKeyDown = 0x0A;
constexpr int kKeyUp = 0x0B;

void connectionLost(Display*, void* data) { static_cast<XTestKeyEvents::Connection*>(data)->lost = true; }

// Xlib's default error handler ends the process; an event the server refuses only fails.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::shared_ptr<XTestKeyEvents> XTestKeyEvents::open(const std::string& displayName) {
    static std::once_flag handler;
    std::call_once(handler, [] { XSetErrorHandler(ignoreErrors); });
    auto connection = std::make_unique<Connection>();
    connection->display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!connection->display) return nullptr;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(connection->display, &event, &error, &major, &minor)) return nullptr;
    XSetIOErrorExitHandler(connection->display, connectionLost, connection.get());
    XDisplayKeycodes(connection->display, &connection->minKeycode, &connection->maxKeycode);
    return std::shared_ptr<XTestKeyEvents>(new XTestKeyEvents(std::move(connection)));
}

XTestKeyEvents::XTestKeyEvents(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

XTestKeyEvents::~XTestKeyEvents() {
    std::lock_guard lock(mutex_);
    // Never leave a key (a modifier above all) held on the desktop.
    for (unsigned keycode : std::set<unsigned>(down_)) fake(keycode, false);
}

bool XTestKeyEvents::canMakeKeyEvent(std::uint16_t keyCode) const {
    std::lock_guard lock(mutex_);
    const auto evdev = evdevCode(keyCode);
    if (!evdev || connection_->lost) return false;
    const int keycode = *evdev + 8;
    return keycode >= connection_->minKeycode && keycode <= connection_->maxKeycode;
}

bool XTestKeyEvents::fake(unsigned keycode, bool down) {
    if (connection_->lost) return false;
    if (static_cast<int>(keycode) < connection_->minKeycode || static_cast<int>(keycode) > connection_->maxKeycode) {
        return false;
    }
    if (!XTestFakeKeyEvent(connection_->display, keycode, down ? True : False, CurrentTime)) return false;
    // Each event leaves at once, so the gaps between them stay what the caller waited.
    XFlush(connection_->display);
    if (connection_->lost) return false;
    if (down) {
        down_.insert(keycode);
    } else {
        down_.erase(keycode);
    }
    return true;
}

bool XTestKeyEvents::postKey(std::uint16_t keyCode, bool down, std::optional<std::uint64_t>) {
    const auto evdev = evdevCode(keyCode);
    if (!evdev) return false;
    std::lock_guard lock(mutex_);
    return fake(*evdev + 8u, down);
}

bool XTestKeyEvents::postSystemDefined(std::int16_t subtype, std::uint64_t, std::int64_t data1, std::int64_t) {
    if (subtype != kAuxControlButtons) return false;
    const auto evdev = evdevMediaCode(static_cast<int>((data1 >> 16) & 0xFF));
    const int state = static_cast<int>((data1 >> 8) & 0xFF);
    if (!evdev || (state != kKeyDown && state != kKeyUp)) return false;
    std::lock_guard lock(mutex_);
    return fake(*evdev + 8u, state == kKeyDown);
}

}  // namespace brevanto
