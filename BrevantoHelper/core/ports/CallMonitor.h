#pragma once

#include <functional>
#include <optional>

#include "support/PortTypes.h"
#include "wire/CallState.h"

namespace brevanto {

// Which app uses the microphone, whether it is a call, and the call's actions. Main loop.
class CallMonitor {
public:
    virtual ~CallMonitor() = default;

    // (Re)starts the poll timer with the current interval.
    virtual void start() = 0;
    // Reads now; reports through onChange when the state differs from current().
    virtual void poll() = 0;
    virtual void perform(CallAction action, ErrorCompletion done) = 0;
    // The state last read; no new reading is taken.
    virtual CallState current() const = 0;

    // Seconds between polls; a new value takes effect at the next start().
    virtual double interval() const = 0;
    virtual void setInterval(double seconds) = 0;
    // Whether the poll timer exists (after start()).
    virtual bool hasTimer() const = 0;

    // The system microphone, for calls in apps without a mute of their own.
    std::function<std::optional<bool>()> systemMicMuted;
    // The sound system may take a while: `done` gets the result later, on the main loop.
    std::function<void(bool muted, ErrorCompletion done)> setSystemMicMuted;
    std::function<void(const CallState&)> onChange;
};

}  // namespace brevanto
