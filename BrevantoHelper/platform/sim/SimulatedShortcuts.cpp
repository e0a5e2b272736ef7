/*
 * Registers a command-line tool with the simulated launcher that lists and runs the shortcuts kept
 * in the world's ShortcutsState. The tool reads that state at each call, so shortcuts added after
 * installation are found too.
 */
#include "platform/sim/SimulatedShortcuts.h"

namespace brevanto {

void SimulatedShortcuts::installTool(SimulatedLauncher& launcher) const {
    // A weak reference, so the installed tool does not keep the world alive; once the world is
    // gone, a call gives a default result.
    std::weak_ptr<SimulatedDesktop> weak = world_;
    launcher.addTool(tool, [weak](const std::vector<std::string>& argv) {
        ToolResult result;
        auto world = weak.lock();
        if (!world) return result;
        auto held = world->lock();
        auto& state = world->part<ShortcutsState>(held);
        if (argv.size() == 3 && argv[1] == "list" && argv[2] == "--show-identifiers") {
            // One line per shortcut, such as Morning (A1) for the name Morning and the id A1.
            for (const auto& shortcut : state.shortcuts) result.output += shortcut.name + " (" + shortcut.id + ")\n";
            return result;
        }
        if (argv.size() == 3 && argv[1] == "run") {
            for (const auto& shortcut : state.shortcuts) {
                // Shortcuts run by id, not by name; with duplicate ids the one added first runs.
                if (shortcut.id != argv[2]) continue;
                // Recorded even when the shortcut is set up to end with an error status.
                state.ran.push_back(shortcut.id);
                result.status.code = shortcut.status;
                result.error = shortcut.error;
                return result;
            }
            result.status.code = 1;
            result.error = "Error: The shortcut could not be found.\n";
            return result;
        }
        result.status.code = 64;
        result.error = "Error: Unknown command.\n";
        return result;
    });
}

void SimulatedShortcuts::add(ShortcutsState::Shortcut shortcut) {
    auto held = world_->lock();
    world_->part<ShortcutsState>(held).shortcuts.push_back(std::move(shortcut));
}

std::vector<std::string> SimulatedShortcuts::ran() const {
    auto held = world_->lock();
    return world_->part<ShortcutsState>(held).ran;
}

}  // namespace brevanto
