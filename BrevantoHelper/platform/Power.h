#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brevanto {

// The power manager: assertions that keep the machine or its display awake, declared user
// activity, and the state of the main display. Any thread. Calls answer the power manager's
// return codes: 0 for success.
class Power {
public:
    virtual ~Power() = default;

    static constexpr const char* preventUserIdleDisplaySleep = "PreventUserIdleDisplaySleep";
    static constexpr std::uint32_t assertionLevelOn = 255;

    // Sets `id` on success.
    virtual int createAssertion(const std::string& type, std::uint32_t level, const std::string& name,
                                std::uint32_t& id) = 0;
    virtual int releaseAssertion(std::uint32_t id) = 0;
    // Local user activity: wakes the display and ends the screen saver. Sets `id`, an
    // assertion the caller releases.
    virtual int declareUserActivity(const std::string& reason, std::uint32_t& id) = 0;
    virtual bool mainDisplayAsleep() = 0;
    // Why the machine cannot go to sleep now; none when it can. Blocking (bounded): never on
    // the main loop.
    virtual std::optional<std::string> sleepRefusal() { return std::nullopt; }
};

// The workspace notes of the displays going to sleep and waking, delivered through
// RunningApps::observe.
struct ScreensNote {
    static constexpr const char* didSleep = "NSWorkspaceScreensDidSleepNotification";
    static constexpr const char* didWake = "NSWorkspaceScreensDidWakeNotification";
};

}  // namespace brevanto
