#pragma once

#include <memory>
#include <string>

namespace brevanto {

// The X server's display power management (DPMS): whether the display sleeps, and putting it
// to sleep or waking it. Any thread. Xlib stays inside the .cpp.
class DpmsDisplay {
public:
    // Null when there is no X display or it has no DPMS (Xvfb has none).
    static std::shared_ptr<DpmsDisplay> open(const char* displayName = nullptr);
    ~DpmsDisplay();
    DpmsDisplay(const DpmsDisplay&) = delete;
    DpmsDisplay& operator=(const DpmsDisplay&) = delete;

    // DPMS is on and the monitor is in standby, suspend or off.
    bool asleep();
    // Forces the monitor off (DPMS switched on first when needed) or on; false when the server
    // did not take it.
    bool setAsleep(bool asleep);
    // "DPMS on :0".
    std::string describe() const;

    struct Connection;

private:
    explicit DpmsDisplay(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> connection_;
};

}  // namespace brevanto
