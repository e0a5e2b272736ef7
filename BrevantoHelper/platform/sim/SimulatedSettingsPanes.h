#pragma once

#include <string>
#include <vector>

#include "platform/SettingsPanes.h"
#include "platform/sim/SimulatedDesktop.h"

namespace brevanto {

struct SettingsPanesState {
    // The links opened, in order.
    std::vector<std::string> opened;
};

// The system settings of the simulated desktop: every pane opens, and is journalled by link.
class SimulatedSettingsPanes final : public SettingsPanes {
public:
    explicit SimulatedSettingsPanes(SimulatedDesktopPtr world) : world_(std::move(world)) {}

    bool open(SettingsPane pane) override;
    std::vector<std::string> opened() const;

private:
    SimulatedDesktopPtr world_;
};

}  // namespace brevanto
