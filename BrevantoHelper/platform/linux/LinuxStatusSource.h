#pragma once

#include <filesystem>

#include "platform/SystemStatusSource.h"

struct ifaddrs;

namespace brevanto {

// The status readings from Linux: processor ticks from /proc/stat, memory in use from
// /proc/meminfo, batteries from /sys/class/power_supply, the highest thermal trip reached
// from /sys/class/thermal, the volume's capacity from statvfs, and the interfaces' 32-bit
// byte counters from getifaddrs. The roots can point at fixture trees.
class LinuxStatusSource final : public SystemStatusSource {
public:
    struct Roots {
        std::filesystem::path proc = "/proc";
        std::filesystem::path sys = "/sys";
        std::filesystem::path volume = "/";
    };

    LinuxStatusSource() = default;
    explicit LinuxStatusSource(Roots roots) : roots_(std::move(roots)) {}

    std::optional<ProcessorTicks> processorTicks() const override;
    std::optional<std::vector<InterfaceEntry>> interfaces() const override;
    std::vector<PowerSource> powerSources() const override;
    VolumeCapacity volumeCapacity() const override;
    std::optional<std::int64_t> memoryInUse() const override;
    std::int64_t physicalMemory() const override;
    std::int64_t thermalState() const override;

    // The entries of a getifaddrs list; link-layer entries carry their index and the
    // counters of their interface data.
    static std::vector<InterfaceEntry> entriesOf(const ifaddrs* list);

private:
    Roots roots_;
};

}  // namespace brevanto
