#pragma once

#include <filesystem>

#include "platform/HardwareModelSource.h"

namespace brevanto {

// The machine's model on Linux: the device tree's model is the firmware's product name
// (boards that boot with a device tree), and the DMI product name is the model identifier
// (on Mac hardware it reads like "MacBookPro11,1"). The roots can point at fixture trees.
class LinuxHardwareModel final : public HardwareModelSource {
public:
    struct Roots {
        std::filesystem::path proc = "/proc";
        std::filesystem::path sys = "/sys";
    };

    LinuxHardwareModel() = default;
    explicit LinuxHardwareModel(Roots roots) : roots_(std::move(roots)) {}

    std::optional<std::string> productName() const override;
    std::string modelIdentifier() const override;

private:
    Roots roots_;
};

}  // namespace brevanto
