#pragma once

#include <optional>
#include <string>

#include "support/PortTypes.h"

namespace brevanto {

// logind on the system bus and the desktop's screen saver (org.freedesktop.ScreenSaver) on the
// session bus. Each call opens its own connection and waits at most a second for the answer,
// so any thread may call and none blocks for long when a service hangs.
class SessionServices {
public:
    // Bus addresses; empty means the default bus, which honours DBUS_SYSTEM_BUS_ADDRESS and
    // DBUS_SESSION_BUS_ADDRESS (tests point both at a private bus).
    struct Buses {
        std::string system;
        std::string session;
    };

    explicit SessionServices(Buses buses = {}) : buses_(std::move(buses)) {}

    // Manager.Inhibit: a descriptor of this process that holds the inhibitor until it is
    // closed, or a negative errno.
    int inhibit(const std::string& what, const std::string& who, const std::string& why, const std::string& mode) const;
    // Session.Lock of the session this process belongs to.
    ErrorText lockSession() const;
    // Manager.Suspend, without asking the user.
    ErrorText suspend() const;
    // Manager.CanSuspend: none when logind answers "yes", else why not.
    ErrorText canSuspend() const;
    // ScreenSaver.GetActive; none when the screen saver does not answer.
    std::optional<bool> screenSaverActive() const;
    // ScreenSaver.SetActive.
    ErrorText setScreenSaverActive(bool active) const;

    // Whether each service answers now (for the start line).
    bool logindAnswers() const;
    bool screenSaverAnswers() const;

private:
    Buses buses_;
};

}  // namespace brevanto
