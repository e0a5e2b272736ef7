#pragma once

// What the Mac status readers take from the system: processor ticks, the interface list with
// its byte counters, power sources, the capacity of the start-up volume, memory and thermal
// state. Each call reads afresh; none of them fails outward.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brevanto {

// The address family of an interface's link-layer entry (Linux's AF_PACKET).
inline constexpr int kLinkLayerFamily = 17;

class SystemStatusSource {
public:
    // The host's processor tick counters, summed over every processor.
    struct ProcessorTicks {
        std::uint64_t user = 0;
        std::uint64_t system = 0;
        std::uint64_t idle = 0;
        std::uint64_t nice = 0;
    };

    // One entry of the interface list as the system gives it. The counters are the kernel's
    // 32-bit ones, read only for link-layer entries with interface data.
    struct InterfaceEntry {
        std::string name;
        int index = 0;   // the interface's index; a re-created interface gets a new one
        int family = 0;  // of the entry's address; 0 without one
        bool loopback = false;
        bool hasData = false;
        std::uint32_t receivedBytes = 0;
        std::uint32_t sentBytes = 0;
    };

    // A power source's description: loosely typed values under the power-source keys
    // ("Type", "Current Capacity", "Max Capacity", "Is Charging").
    using Value = std::variant<bool, std::int64_t, double, std::string>;
    using PowerSource = std::map<std::string, Value>;

    struct VolumeCapacity {
        std::optional<std::int64_t> availableForImportantUsage;
        std::optional<std::int64_t> total;
    };

    virtual ~SystemStatusSource() = default;

    // None when the counters cannot be read.
    virtual std::optional<ProcessorTicks> processorTicks() const = 0;
    // None when the list cannot be obtained.
    virtual std::optional<std::vector<InterfaceEntry>> interfaces() const = 0;
    virtual std::vector<PowerSource> powerSources() const = 0;
    // Of the start-up volume; a value that cannot be read is absent.
    virtual VolumeCapacity volumeCapacity() const = 0;
    // Bytes of memory in use by the system and applications; none when unreadable.
    virtual std::optional<std::int64_t> memoryInUse() const = 0;
    // Bytes of physical memory.
    virtual std::int64_t physicalMemory() const = 0;
    // 0 nominal, 1 fair, 2 serious, 3 critical.
    virtual std::int64_t thermalState() const = 0;
};

}  // namespace brevanto
