/*
 * Serves readings held in public fields, so a test sets a field and the next call through
 * SystemStatusSource returns it. Out of the box it describes a machine whose readings succeed;
 * setting ticks, entries or inUse to nullopt makes that one reading yield nothing. linkEntry
 * builds the interface entries a test puts into the list.
 */
#pragma once

// A system whose status readings the test sets, counting how often each is read.

#include <string>
#include <utility>
#include <vector>

#include "platform/SystemStatusSource.h"

namespace brevanto::test {

class FakeStatusSource final : public SystemStatusSource {
public:
    std::optional<ProcessorTicks> processorTicks() const override {
        ++tickReads;
        return ticks;
    }
    std::optional<std::vector<InterfaceEntry>> interfaces() const override {
        ++listReads;
        return entries;
    }
    std::vector<PowerSource> powerSources() const override { return power; }
    VolumeCapacity volumeCapacity() const override { return volume; }
    std::optional<std::int64_t> memoryInUse() const override { return inUse; }
    std::int64_t physicalMemory() const override { return physical; }
    std::int64_t thermalState() const override { return thermal; }

    std::optional<ProcessorTicks> ticks = ProcessorTicks{100, 50, 800, 50};
    // An engaged but empty list: the listing worked and found no interface, which differs from
    // nullopt.
    std::optional<std::vector<InterfaceEntry>> entries = std::vector<InterfaceEntry>{};
    std::vector<PowerSource> power;
    VolumeCapacity volume{100, 500};
    std::optional<std::int64_t> inUse = 8;
    std::int64_t physical = 16;
    std::int64_t thermal = 0;

    // Mutable because the overrides that count are const.
    mutable int tickReads = 0;
    mutable int listReads = 0;
};

// A link-layer entry of a network interface with its 32-bit byte counters.
inline SystemStatusSource::InterfaceEntry linkEntry(std::string name, std::uint32_t in, std::uint32_t out,
                                                    int index = 2) {
    SystemStatusSource::InterfaceEntry entry;
    entry.name = std::move(name);
    entry.index = index;
    // Loopback is not set here and keeps the entry's own default.
    entry.family = kLinkLayerFamily;
    entry.hasData = true;
    entry.receivedBytes = in;
    entry.sentBytes = out;
    return entry;
}

}  // namespace brevanto::test
