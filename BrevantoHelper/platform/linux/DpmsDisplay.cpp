/*
 * Reads and switches the monitor's power state through the X server's DPMS extension. open()
 * yields an object only when the display connects and supports DPMS; after that asleep() and
 * setAsleep() take turns on the connection under its lock. Once the server is lost, both return
 * false without touching Xlib.
 */
#include "platform/linux/DpmsDisplay.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

#include <atomic>
#include <mutex>

namespace brevanto {

struct DpmsDisplay::Connection {
    Display* display = nullptr;
    std::string name;
    std::mutex lock;
    // Set when the server went away: Xlib's default would end the process.
    std::atomic<bool> lost{false};

    ~Connection() {
        if (display) XCloseDisplay(display);
    }
};

namespace {

void connectionLost(Display*, void* data) { static_cast<DpmsDisplay::Connection*>(data)->lost = true; }

// A refused request must not end the process, as Xlib's default handler would.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::shared_ptr<DpmsDisplay> DpmsDisplay::open(const char* displayName) {
    auto connection = std::make_unique<Connection>();
    connection->display = XOpenDisplay(displayName);
    if (!connection->display) return nullptr;
    int event = 0, error = 0;
    // Returning here also closes the display, through Connection's destructor.
    if (!DPMSQueryExtension(connection->display, &event, &error) || !DPMSCapable(connection->display)) return nullptr;
    static std::once_flag handler;
    // The error handler is process-wide, so it is installed once, however many displays are
    // opened.
    std::call_once(handler, [] { XSetErrorHandler(ignoreErrors); });
    // Xlib keeps this raw pointer. It stays valid after the move below, because moving the
    // unique_ptr does not move the Connection itself.
    XSetIOErrorExitHandler(connection->display, connectionLost, connection.get());
    connection->name = DisplayString(connection->display);
    return std::shared_ptr<DpmsDisplay>(new DpmsDisplay(std::move(connection)));
}

DpmsDisplay::DpmsDisplay(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

DpmsDisplay::~DpmsDisplay() = default;

bool DpmsDisplay::asleep() {
    std::lock_guard guard(connection_->lock);
    if (connection_->lost) return false;
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    if (!DPMSInfo(connection_->display, &level, &enabled)) return false;
    // Standby and suspend count as asleep just like off; with DPMS disabled the level is ignored.
    return enabled && level != DPMSModeOn;
}

bool DpmsDisplay::setAsleep(bool asleep) {
    std::lock_guard guard(connection_->lock);
    if (connection_->lost) return false;
    Display* display = connection_->display;
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    if (!DPMSInfo(display, &level, &enabled)) return false;
    // Forcing a level needs DPMS on; waking a display whose DPMS is off has nothing to do.
    if (!enabled) {
        if (!asleep) return true;
        DPMSEnable(display);
    }
    DPMSForceLevel(display, asleep ? DPMSModeOff : DPMSModeOn);
    // Waits until the server has handled the requests, so the DPMSInfo() below reports their
    // outcome. A refusal shows only there, since ignoreErrors() swallows it.
    XSync(display, False);
    if (connection_->lost || !DPMSInfo(display, &level, &enabled)) return false;
    // Success is judged by the state read back: sleeping needs DPMS enabled and any level but on,
    // waking only the on level.
    return asleep ? (enabled && level != DPMSModeOn) : level == DPMSModeOn;
}

std::string DpmsDisplay::describe() const { return "DPMS on " + connection_->name; }

}  // namespace brevanto
