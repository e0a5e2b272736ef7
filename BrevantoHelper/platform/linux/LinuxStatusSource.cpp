/*
 * Takes system readings from procfs, sysfs and a few system calls, and reshapes them into the
 * structures of SystemStatusSource. Each call reads its source afresh and keeps nothing between
 * calls; the roots decide which trees and which volume are read. Small helpers carry the sysfs
 * work: attribute trims a file's text, number accepts it only if all of it parses, and entriesIn
 * lists a class folder in name order. What cannot be read becomes none, zero, a skipped entry or a
 * left-out key, depending on the reading.
 */
#include "platform/linux/LinuxStatusSource.h"

#include <ifaddrs.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <sstream>
#include <string_view>

#include "support/FileIO.h"

namespace brevanto {

// Interface entries carry the system's raw family number, so code that compares it with
// kLinkLayerFamily works only while the two are equal.
static_assert(AF_PACKET == kLinkLayerFamily);

namespace {

namespace fs = std::filesystem;

constexpr auto kInt64Max = std::numeric_limits<std::int64_t>::max();

std::optional<std::string> readText(const fs::path& file) {
    std::string text;
    if (readWholeFile(file, text) != ReadOutcome::read) return std::nullopt;
    return text;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text of nothing but whitespace has no first character to start from and gives an empty view.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The whole of `text` as a number, or none.
template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars skips no leading space and stops at the first character that does not fit, so
    // "12kB" and "12\n" both fail here. Callers trim or split the text first.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// A sysfs attribute: one line of text.
std::optional<std::string> attribute(const fs::path& file) {
    auto text = readText(file);
    if (!text) return std::nullopt;
    return std::string(trimmed(*text));
}

std::optional<std::int64_t> integerAttribute(const fs::path& file) {
    const auto text = attribute(file);
    return text ? number<std::int64_t>(*text) : std::nullopt;
}

std::int64_t clampedProduct(std::uint64_t a, std::uint64_t b) {
    // Tested by division, because the product itself could wrap. With b = 1024 the largest a that
    // passes is 9007199254740991; one more would make 2^63 and gives the maximum instead.
    if (b != 0 && a > static_cast<std::uint64_t>(kInt64Max) / b) return kInt64Max;
    return static_cast<std::int64_t>(a * b);
}

// The entries of a sysfs class folder, by name, so that a walk visits them in a stable order.
std::vector<fs::path> entriesIn(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    // A folder that cannot be opened gives an empty list, and an error midway ends the walk with
    // the entries found so far.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Capacity as now and full: the percentage when the driver gives one, else energy or charge.
std::optional<std::pair<std::int64_t, std::int64_t>> batteryCapacity(const fs::path& supply) {
    // A capacity of 57 gives {57, 100}. Without that file, energy 30000000 of 40000000 is returned
    // as that pair, not as 75, so readers must divide by the second number. Now and full must come
    // from the same kind, since energy and charge have different units.
    if (auto percent = integerAttribute(supply / "capacity")) return std::pair{*percent, std::int64_t{100}};
    for (const char* kind : {"energy", "charge"}) {
        const auto now = integerAttribute(supply / (std::string(kind) + "_now"));
        const auto full = integerAttribute(supply / (std::string(kind) + "_full"));
        if (now && full) return std::pair{*now, *full};
    }
    return std::nullopt;
}

int thermalLevel(std::string_view tripType) {
    if (tripType == "passive") return 1;
    if (tripType == "hot") return 2;
    if (tripType == "critical") return 3;
    // Other trip types, such as "active", leave the state as it is even when reached.
    return 0;
}

}  // namespace

std::optional<SystemStatusSource::ProcessorTicks> LinuxStatusSource::processorTicks() const {
    const auto text = readText(roots_.proc / "stat");
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string label;
        fields >> label;
        // Only the line for all processors together; "cpu0" and the others after it are passed
        // over.
        if (label != "cpu") continue;
        // user nice system idle [iowait irq softirq steal guest guest_nice]; guest time is
        // already in user and nice, and steal is time this machine did not get.
        std::uint64_t value[8] = {};
        int count = 0;
        // Fields beyond the eighth are not read, and those the line lacks stay 0. A field that is
        // not a number fails the whole reading.
        for (std::string token; count < 8 && fields >> token; ++count) {
            const auto parsed = number<std::uint64_t>(token);
            if (!parsed) return std::nullopt;
            value[count] = *parsed;
        }
        if (count < 4) return std::nullopt;
        ProcessorTicks ticks;
        ticks.user = value[0];
        ticks.nice = value[1];
        // Waiting for I/O is idle time; serving interrupts is system time.
        ticks.system = value[2] + value[5] + value[6];
        // For "cpu 100 5 50 800 20 3 2" the result is user 100, nice 5, system 50 + 3 + 2 = 55 and
        // idle 800 + 20 = 820.
        ticks.idle = value[3] + value[4];
        return ticks;
    }
    return std::nullopt;
}

std::optional<std::int64_t> LinuxStatusSource::memoryInUse() const {
    const auto text = readText(roots_.proc / "meminfo");
    if (!text) return std::nullopt;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> available;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string key, amount, unit;
        fields >> key >> amount >> unit;
        if (key != "MemTotal:" && key != "MemAvailable:") continue;
        const auto kibibytes = number<std::uint64_t>(amount);
        // A malformed line for either key fails the reading, rather than leaving a figure built
        // from one half.
        if (!kibibytes || unit != "kB") return std::nullopt;
        (key == "MemTotal:" ? total : available) = *kibibytes;
    }
    // Available above total would wrap the unsigned subtraction below into a huge number.
    if (!total || !available || *available > *total) return std::nullopt;
    // With 16000000 kB in total and 10000000 available, 6000000 * 1024 gives 6144000000 bytes.
    return clampedProduct(*total - *available, 1024);
}

std::int64_t LinuxStatusSource::physicalMemory() const {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf gives -1 when it cannot tell; 0 then stands for an unknown size.
    if (pages <= 0 || pageSize <= 0) return 0;
    return clampedProduct(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(pageSize));
}

SystemStatusSource::VolumeCapacity LinuxStatusSource::volumeCapacity() const {
    struct statvfs info{};
    if (::statvfs(roots_.volume.c_str(), &info) != 0) return {};
    // Both counts are in units of f_frsize. f_bavail leaves out the blocks reserved for privileged
    // users, so it can be below the free space.
    return {clampedProduct(info.f_bavail, info.f_frsize), clampedProduct(info.f_blocks, info.f_frsize)};
}

std::vector<SystemStatusSource::PowerSource> LinuxStatusSource::powerSources() const {
    std::vector<PowerSource> sources;
    for (const auto& supply : entriesIn(roots_.sys / "class" / "power_supply")) {
        const auto type = attribute(supply / "type");
        if (!type) continue;
        // A battery in a mouse or a headset has the scope "Device"; one that is not
        // plugged in reads present 0.
        const bool internal = *type == "Battery" && attribute(supply / "scope").value_or("") != "Device" &&
                              integerAttribute(supply / "present").value_or(1) != 0;
        // A missing scope or present file counts as a built-in, plugged-in battery. Only such a
        // battery is renamed; a headset's stays "Battery" and a charger keeps its own type.
        PowerSource source;
        source["Type"] = internal ? std::string("InternalBattery") : *type;
        if (const auto capacity = batteryCapacity(supply)) {
            source["Current Capacity"] = capacity->first;
            source["Max Capacity"] = capacity->second;
        }
        // "Full" and "Not charging" read as false; without a status file the key is left out.
        if (const auto status = attribute(supply / "status")) source["Is Charging"] = *status == "Charging";
        sources.push_back(std::move(source));
    }
    return sources;
}

// The highest level reached in any zone. At 96000 with a passive trip at 95000 and a critical one
// at 105000, only the passive one counts and the state is 1.
std::int64_t LinuxStatusSource::thermalState() const {
    int state = 0;
    for (const auto& zone : entriesIn(roots_.sys / "class" / "thermal")) {
        // The same class folder also lists cooling devices, which have no temperature to compare.
        if (!zone.filename().string().starts_with("thermal_zone")) continue;
        const auto temperature = integerAttribute(zone / "temp");
        if (!temperature) continue;
        for (int trip = 0;; ++trip) {
            const std::string prefix = "trip_point_" + std::to_string(trip);
            const auto type = attribute(zone / (prefix + "_type"));
            // Trips are numbered from 0 without a known count, so the first missing type ends the
            // zone.
            if (!type) break;
            const auto limit = integerAttribute(zone / (prefix + "_temp"));
            // Disabled trips read at or below 0 m°C (the kernel's invalid temperature is
            // -274000); none of them is ever reached.
            if (!limit || *limit <= 0 || *temperature < *limit) continue;
            state = std::max(state, thermalLevel(*type));
        }
    }
    return state;
}

std::optional<std::vector<SystemStatusSource::InterfaceEntry>> LinuxStatusSource::interfaces() const {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    // The entries must hold copies, as the list they are read from is freed next.
    auto entries = entriesOf(list);
    ::freeifaddrs(list);
    return entries;
}

// Gives one entry per list item, so an interface with several addresses appears several times
// under one name; index and byte counts are filled only in its link-layer entry.
std::vector<SystemStatusSource::InterfaceEntry> LinuxStatusSource::entriesOf(const ifaddrs* list) {
    std::vector<InterfaceEntry> entries;
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        InterfaceEntry entry;
        entry.name = item->ifa_name ? item->ifa_name : "";
        // An item may have no address; family 0 then also keeps the link-layer branch from reading
        // through the null pointer.
        entry.family = item->ifa_addr ? item->ifa_addr->sa_family : 0;
        entry.loopback = (item->ifa_flags & IFF_LOOPBACK) != 0;
        entry.hasData = item->ifa_data != nullptr;
        if (entry.family == AF_PACKET) {
            sockaddr_ll link{};
            std::memcpy(&link, item->ifa_addr, sizeof link);
            entry.index = link.sll_ifindex;
            if (entry.hasData) {
                // The link-layer entry's data is the interface's statistics with 32-bit counters.
                rtnl_link_stats stats{};
                std::memcpy(&stats, item->ifa_data, sizeof stats);
                // These counters start again from 0 after 4294967295, so a later reading can be
                // lower than an earlier one.
                entry.receivedBytes = stats.rx_bytes;
                entry.sentBytes = stats.tx_bytes;
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace brevanto
