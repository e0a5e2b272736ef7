#pragma once

#include <optional>
#include <string>

#include "wire/NowPlaying.h"

namespace brevanto {

// The user's consent for this application to script another one. Blocking: asking may wait for
// the user. Callers run it off the main loop.
class AutomationPermission {
public:
    virtual ~AutomationPermission() = default;

    static constexpr int allowed = 0;
    static constexpr int denied = -1743;      // the user refused
    static constexpr int wouldAsk = -1744;    // consent would have to be asked for
    static constexpr int notRunning = -600;   // the target application does not run

    // The status for the application with `bundleID` and the event class and id ("****" for
    // any); none when no target can be made for it.
    virtual std::optional<int> determine(const std::string& bundleID, const std::string& eventClass,
                                         const std::string& eventID, bool askUserIfNeeded) = 0;
};

// A status as the phone sees the access: allowed, not asked yet or refused; none otherwise.
std::optional<PlayerAccess> accessFromAutomationStatus(std::optional<int> status);

}  // namespace brevanto
