#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "support/PortTypes.h"
#include "wire/Placement.h"
#include "wire/WindowSnapshot.h"

namespace brevanto {

// Reads, watches, places and arranges windows. Main loop.
class WindowControl {
public:
    virtual ~WindowControl() = default;

    // true: refresh every 0.5 s and report through onChange; false: stop and forget the
    // stored snapshot. Asking for the current state again does nothing.
    virtual void watch(bool on) = 0;
    // Whether the refresh timer runs (while watching).
    virtual bool hasTimer() const = 0;
    // The last snapshot read while watching.
    virtual std::optional<WindowSnapshot> last() const = 0;

    virtual void snapshot(bool minimized, std::function<void(WindowSnapshot)> done) = 0;
    virtual void place(const WindowKey& window, Placement placement, ErrorCompletion done) = 0;
    virtual void arrange(const std::vector<ArrangedWindow>& windows, ErrorCompletion done) = 0;
    virtual void showDesktop(bool show, ErrorCompletion done) = 0;

    std::function<void(const WindowSnapshot&)> onChange;
    LogLine log = [](const std::string&) {};
};

}  // namespace brevanto
