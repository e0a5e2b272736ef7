#pragma once

#include <functional>
#include <vector>

#include "support/PortTypes.h"
#include "wire/MacControl.h"

namespace brevanto {

// The six Mac switches, lock and sleep. Main loop; completions come back on it.
class MacSwitches {
public:
    using StatesCompletion = std::function<void(const std::vector<SwitchState>&)>;

    virtual ~MacSwitches() = default;

    // Starts the watchers and the poll timer, then reads once. Called once.
    virtual void start() = 0;
    // Seconds between polls; the caller restarts the timer after changing it.
    virtual double interval() const = 0;
    virtual void setInterval(double seconds) = 0;
    // Whether the poll timer exists (after start()).
    virtual bool hasTimer() const = 0;
    // Replaces the running timer by one with the current interval.
    virtual void startPolling() = 0;
    // Reads the six states off the main loop; back on it, a change is logged, kept as current()
    // and reported, then `done` (may be empty) gets the states.
    virtual void read(StatesCompletion done) = 0;
    // The states last read.
    virtual std::vector<SwitchState> current() const = 0;
    virtual void set(MacSwitch which, bool on, ErrorCompletion done) = 0;
    virtual void perform(MacAction action, ErrorCompletion done) = 0;
    // Asks for the permission the switch needs, then reads again.
    virtual void allow(MacSwitch which, std::function<void()> done) = 0;

    std::function<void(const std::vector<SwitchState>&)> onChange;
    LogLine log = [](const std::string&) {};
};

}  // namespace brevanto
