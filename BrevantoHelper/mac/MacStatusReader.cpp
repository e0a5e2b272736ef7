/*
 * Builds a fresh status from one pass over the system's readings, keeping no state between calls.
 * MacStatusSampler then adds the processor load and network rates.
 */
#include "mac/MacStatusReader.h"

namespace brevanto::mac::MacStatusReader {

namespace {

template <class T>
const T* valueOf(const SystemStatusSource::PowerSource& source, const std::string& key) {
    // An absent key and a value of another type both give null. The pointer refers into the
    // source's map, so it must not outlive it.
    const auto found = source.find(key);
    return found == source.end() ? nullptr : std::get_if<T>(&found->second);
}

}  // namespace

MacStatus readStatic(const SystemStatusSource& source) {
    MacStatus status;

    // Every qualifying internal battery is taken in turn, so the last one wins.
    for (const auto& power : source.powerSources()) {
        const auto* type = valueOf<std::string>(power, "Type");
        const auto* current = valueOf<std::int64_t>(power, "Current Capacity");
        const auto* maximum = valueOf<std::int64_t>(power, "Max Capacity");
        // A maximum of zero or less is skipped because it is the divisor below.
        if (!type || *type != "InternalBattery" || !current || !maximum || *maximum <= 0) continue;
        // A fraction, not a percentage: 4000 of 5000 gives 0.8, where integer division would give
        // 0.
        status.battery = static_cast<double>(*current) / static_cast<double>(*maximum);
        const auto* charging = valueOf<bool>(power, "Is Charging");
        status.charging = charging ? std::optional<bool>(*charging) : std::nullopt;
    }

    const auto volume = source.volumeCapacity();
    status.storageFree = volume.availableForImportantUsage.value_or(0);
    status.storageTotal = volume.total.value_or(0);

    status.memoryUsed = source.memoryInUse();
    status.memoryTotal = source.physicalMemory();
    status.thermal = source.thermalState();
    return status;
}

}  // namespace brevanto::mac::MacStatusReader
