#pragma once

#include <functional>
#include <string>

namespace brevanto {

// Reports the machine and its screens going to sleep and waking, by notification name.
class SleepSource {
public:
    static constexpr const char* willSleep = "NSWorkspaceWillSleepNotification";
    static constexpr const char* screensDidSleep = "NSWorkspaceScreensDidSleepNotification";
    static constexpr const char* didWake = "NSWorkspaceDidWakeNotification";
    static constexpr const char* screensDidWake = "NSWorkspaceScreensDidWakeNotification";

    virtual ~SleepSource() = default;

    // Calls `handler` with one of the names above for each event, from any thread, for as
    // long as the process lives.
    virtual void observe(std::function<void(const std::string& name)> handler) = 0;
};

}  // namespace brevanto
