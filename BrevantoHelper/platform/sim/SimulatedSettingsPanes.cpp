/*
 * Journals the link of each pane asked for under the world's lock and reports success without
 * opening anything real.
 */
#include "platform/sim/SimulatedSettingsPanes.h"

namespace brevanto {

bool SimulatedSettingsPanes::open(SettingsPane pane) {
    auto held = world_->lock();
    world_->part<SettingsPanesState>(held).opened.push_back(link(pane));
    return true;
}

std::vector<std::string> SimulatedSettingsPanes::opened() const {
    auto held = world_->lock();
    return world_->part<SettingsPanesState>(held).opened;
}

}  // namespace brevanto
