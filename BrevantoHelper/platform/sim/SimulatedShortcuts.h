#pragma once

#include <string>
#include <vector>

#include "platform/sim/SimulatedDesktop.h"
#include "platform/sim/SimulatedLauncher.h"

namespace brevanto {

// The user's shortcuts on the simulated desktop, answered by its shortcuts tool in-process.
struct ShortcutsState {
    struct Shortcut {
        std::string id;
        std::string name;
        int status = 0;      // what a run ends with
        std::string error;   // and writes to standard error
    };
    std::vector<Shortcut> shortcuts;
    std::vector<std::string> ran;  // ids, in order
};

class SimulatedShortcuts {
public:
    static constexpr const char* tool = "/usr/bin/shortcuts";

    explicit SimulatedShortcuts(SimulatedDesktopPtr world) : world_(std::move(world)) {}

    // Makes the launcher answer the tool ("list --show-identifiers", "run <id>").
    void installTool(SimulatedLauncher& launcher) const;
    void add(ShortcutsState::Shortcut shortcut);
    std::vector<std::string> ran() const;

private:
    SimulatedDesktopPtr world_;
};

}  // namespace brevanto
