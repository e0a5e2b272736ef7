// The Linux status readings over fixture trees of /proc and /sys, the interface list as
// getifaddrs gives it, and one smoke run on this machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "ScratchFolder.h"
#include "mac/MacStatusReader.h"
#include "platform/linux/LinuxStatusSource.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using PowerSource = SystemStatusSource::PowerSource;
using Value = SystemStatusSource::Value;

// Points the source at a scratch folder in place of the real /proc, /sys and volume, so each test
// writes just the files it wants read.
class LinuxStatusSourceTest : public ::testing::Test {
protected:
    test::ScratchFolder root;
    // Declared after root, whose path it needs when it is made.
    LinuxStatusSource source{LinuxStatusSource::Roots{root / "proc", root / "sys", root.path()}};

    // Makes the missing parent folders first; those already there are left as they are.
    void put(const fs::path& relative, const std::string& content) {
        fs::create_directories((root.path() / relative).parent_path());
        test::writeFile(root.path() / relative, content);
    }
    // One sysfs device folder with one file per attribute, each ending in a newline as
    // the kernel writes them.
    void device(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& attributes) {
        for (const auto& [name, value] : attributes) put(folder + "/" + name, value + "\n");
    }
};

// The first case in numbers: system is 30 + 6 + 7 = 43 and idle is 400 + 50 = 450, while steal's 8
// and the guest counters appear nowhere. The expected values are in the order user, system, idle,
// nice, so "1 2 3 4" becomes 1, 3, 4, 2.
TEST_F(LinuxStatusSourceTest, ProcessorTicksFromProcStat) {
    struct Case {
        const char* name;
        std::optional<std::string> stat;  // none: no file
        std::optional<SystemStatusSource::ProcessorTicks> ticks;
    };
    // user nice system idle iowait irq softirq steal guest guest_nice
    const std::vector<Case> cases{
        {"a current kernel: iowait is idle, interrupts are system, steal is left out",
         "cpu  100 20 30 400 50 6 7 8 9 10\ncpu0 50 10 15 200 25 3 3 4 4 5\nintr 12345 0 0\n",
         SystemStatusSource::ProcessorTicks{100, 43, 450, 20}},
        {"only the four oldest counters", "cpu 1 2 3 4\n", SystemStatusSource::ProcessorTicks{1, 3, 4, 2}},
        {"a counter that is not a number", "cpu  100 x 30 400\n", std::nullopt},
        {"too few counters", "cpu  100 20 30\n", std::nullopt},
        {"no total line", "cpu0 1 2 3 4\n", std::nullopt},
        {"no file", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the case with no file would read the one before it. Removing a missing file
        // is not an error.
        fs::remove(root / "proc/stat");
        if (c.stat) put("proc/stat", *c.stat);
        // One source serves all the cases, so it has to read the file anew on each call.
        const auto ticks = source.processorTicks();
        // Fatal on a mismatch, because the lines below look into both values; when both are empty
        // there is nothing to compare.
        ASSERT_EQ(ticks.has_value(), c.ticks.has_value());
        if (!ticks) continue;
        EXPECT_EQ(ticks->user, c.ticks->user);
        EXPECT_EQ(ticks->system, c.ticks->system);
        EXPECT_EQ(ticks->idle, c.ticks->idle);
        EXPECT_EQ(ticks->nice, c.ticks->nice);
    }
}

TEST_F(LinuxStatusSourceTest, MemoryInUseFromProcMeminfo) {
    struct Case {
        const char* name;
        std::optional<std::string> meminfo;
        std::optional<std::int64_t> inUse;
    };
    // In the first case 16384000 - 4096000 = 12288000 kB, times 1024 for bytes. Free memory is no
    // substitute when the available line is missing, and more available than total gives no value
    // instead of a negative one.
    const std::vector<Case> cases{
        {"total less available",
         "MemTotal:       16384000 kB\nMemFree:         1000000 kB\nMemAvailable:    4096000 kB\nBuffers: 1 kB\n",
         std::int64_t{12288000} * 1024},
        {"no available line (kernels before 3.14)", "MemTotal: 16384000 kB\nMemFree: 1000 kB\n", std::nullopt},
        {"more available than total", "MemTotal: 1000 kB\nMemAvailable: 2000 kB\n", std::nullopt},
        {"a value that is not a number", "MemTotal: lots kB\nMemAvailable: 2000 kB\n", std::nullopt},
        {"no file", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the file, as the last one needs.
        fs::remove(root / "proc/meminfo");
        if (c.meminfo) put("proc/meminfo", *c.meminfo);
        EXPECT_EQ(source.memoryInUse(), c.inUse);
    }
}

TEST_F(LinuxStatusSourceTest, PowerSupplies) {
    // Each supply shows another way to describe itself: BAT0 by percentage, BAT1 by energy, BAT2
    // by charge, BAT3 as not present and the last battery as part of another device.
    device("sys/class/power_supply/AC", {{"type", "Mains"}, {"online", "1"}});
    device("sys/class/power_supply/BAT0",
           {{"type", "Battery"}, {"scope", "System"}, {"present", "1"}, {"capacity", "87"}, {"status", "Charging"}});
    device("sys/class/power_supply/BAT1",
           {{"type", "Battery"}, {"energy_now", "30000000"}, {"energy_full", "40000000"}, {"status", "Discharging"}});
    device("sys/class/power_supply/BAT2", {{"type", "Battery"}, {"charge_now", "1500000"}, {"charge_full", "3000000"}});
    device("sys/class/power_supply/BAT3", {{"type", "Battery"}, {"present", "0"}, {"status", "Unknown"}});
    device("sys/class/power_supply/hidpp_battery_0",
           {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "20"}, {"status", "Discharging"}});
    device("sys/class/power_supply/odd", {{"online", "1"}});  // no type: not a power source

    // The keys are the ones macOS uses for its power sources, so MacStatusReader can read both
    // systems alike.
    const auto internal = [](std::int64_t now, std::int64_t full) {
        return PowerSource{{"Type", Value(std::string("InternalBattery"))},
                           {"Current Capacity", Value(now)},
                           {"Max Capacity", Value(full)}};
    };
    // A percentage is given as 87 of 100, while energy and charge keep their raw figures; only the
    // ratio matters to the reader.
    auto bat0 = internal(87, 100);
    bat0["Is Charging"] = true;
    auto bat1 = internal(30000000, 40000000);
    bat1["Is Charging"] = false;
    // Without a status the charging key is absent, which is not the same as false.
    const auto bat2 = internal(1500000, 3000000);
    // A battery that is not present is not called internal and has no capacity, yet its unknown
    // status still gives a charging value of false.
    const PowerSource bat3{{"Type", Value(std::string("Battery"))}, {"Is Charging", Value(false)}};
    // Its scope is Device, so it is no internal battery and cannot be taken for the machine's own.
    const PowerSource mouse{{"Type", Value(std::string("Battery"))},
                            {"Current Capacity", Value(std::int64_t{20})},
                            {"Max Capacity", Value(std::int64_t{100})},
                            {"Is Charging", Value(false)}};
    const PowerSource mains{{"Type", Value(std::string("Mains"))}};
    // The order is part of the check: it follows the folder names with capitals before small
    // letters, and the folder without a type is left out.
    EXPECT_THAT(source.powerSources(), ElementsAre(mains, bat0, bat1, bat2, bat3, mouse));

    // BAT2, the last internal battery, has no status: charging is left out.
    const MacStatus status = mac::MacStatusReader::readStatic(source);
    // BAT2 decides: 1500000 of 3000000 is 0.5. BAT3 and the mouse come later but are not internal.
    EXPECT_EQ(status.battery, 0.5);
    EXPECT_FALSE(status.charging);

    // A machine without the folder has no power sources; that is an empty list, not an error.
    fs::remove_all(root / "sys/class/power_supply");
    EXPECT_TRUE(source.powerSources().empty());
}

TEST_F(LinuxStatusSourceTest, ThermalStateIsTheHighestTripReached) {
    EXPECT_EQ(source.thermalState(), 0) << "no thermal zones";

    // Temperatures are in thousandths of a degree. At 50000 the passive trip at 45000 is reached
    // and the critical one at 100000 is not, which gives 1.
    device("sys/class/thermal/thermal_zone0", {{"type", "x86_pkg_temp"},
                                               {"temp", "50000"},
                                               {"trip_point_0_type", "passive"},
                                               {"trip_point_0_temp", "45000"},
                                               {"trip_point_1_type", "critical"},
                                               {"trip_point_1_temp", "100000"}});
    // Lies in the same folder but is no thermal zone, so its state must not count.
    device("sys/class/thermal/cooling_device0", {{"type", "Processor"}, {"cur_state", "3"}});
    EXPECT_EQ(source.thermalState(), 1);

    // At 90000 the hot trip at 85000 is reached, which gives 2 and outranks zone 0. The critical
    // trip below absolute zero is switched off; a plain comparison would take it as reached and
    // give 3.
    device("sys/class/thermal/thermal_zone1", {{"temp", "90000"},
                                               {"trip_point_0_type", "active"},
                                               {"trip_point_0_temp", "60000"},
                                               {"trip_point_1_type", "hot"},
                                               {"trip_point_1_temp", "85000"},
                                               {"trip_point_2_type", "critical"},
                                               {"trip_point_2_temp", "-274000"}});
    EXPECT_EQ(source.thermalState(), 2) << "a disabled critical trip is never reached";

    // Its critical trip is very low, so any plausible temperature would give 3; a zone that cannot
    // be read has to be left out.
    device("sys/class/thermal/thermal_zone2", {{"temp", "not yet"},
                                               {"trip_point_0_type", "critical"},
                                               {"trip_point_0_temp", "1000"}});
    EXPECT_EQ(source.thermalState(), 2) << "a zone without a temperature";

    // Exactly at the trip counts as reached: 105000 against 105000 gives 3.
    device("sys/class/thermal/thermal_zone3", {{"temp", "105000"},
                                               {"trip_point_0_type", "critical"},
                                               {"trip_point_0_temp", "105000"}});
    EXPECT_EQ(source.thermalState(), 3);
}

TEST_F(LinuxStatusSourceTest, AVolumeThatCannotBeReadHasNoCapacity) {
    // Only the volume's path is wrong, so the missing capacity cannot come from the other roots.
    const LinuxStatusSource missing{LinuxStatusSource::Roots{root / "proc", root / "sys", root / "no-such-volume"}};
    const auto volume = missing.volumeCapacity();
    EXPECT_FALSE(volume.availableForImportantUsage);
    EXPECT_FALSE(volume.total);
    // The reader turns the missing total into 0, so callers need no special case for it.
    EXPECT_EQ(mac::MacStatusReader::readStatic(missing).storageTotal, 0);
}

// A getifaddrs list built by hand: the loopback and an Ethernet link-layer entry with their
// statistics, an IPv4 address entry and an entry without an address.
TEST(LinuxInterfaces, EntriesOfAnInterfaceList) {
    // The link-layer addresses carry the interface index; the IPv4 address below has no such
    // field.
    sockaddr_ll loLink{};
    loLink.sll_family = AF_PACKET;
    loLink.sll_ifindex = 1;
    sockaddr_ll ethLink{};
    ethLink.sll_family = AF_PACKET;
    ethLink.sll_ifindex = 4;
    sockaddr_in ethAddress{};
    ethAddress.sin_family = AF_INET;
    rtnl_link_stats loStats{};
    loStats.rx_bytes = 111;
    loStats.tx_bytes = 222;
    rtnl_link_stats ethStats{};
    // Only 16 below the 32-bit limit, so a counter read as a signed number would come out wrong.
    ethStats.rx_bytes = 0xFFFFFFF0u;
    ethStats.tx_bytes = 7;

    // Arrays and not literals, because ifa_name points to characters that may be changed.
    char lo[] = "lo", eth[] = "eth0", tun[] = "tun0";
    ifaddrs bare{};
    // The list is linked from its tail to its head. This last entry has neither an address nor a
    // successor, as can happen for an interface without addresses.
    bare.ifa_name = tun;
    ifaddrs address{};
    address.ifa_name = eth;
    address.ifa_addr = reinterpret_cast<sockaddr*>(&ethAddress);
    address.ifa_next = &bare;
    ifaddrs ethernet{};
    ethernet.ifa_name = eth;
    ethernet.ifa_addr = reinterpret_cast<sockaddr*>(&ethLink);
    ethernet.ifa_data = &ethStats;
    ethernet.ifa_next = &address;
    ifaddrs loopback{};
    loopback.ifa_name = lo;
    loopback.ifa_flags = IFF_UP | IFF_LOOPBACK;
    loopback.ifa_addr = reinterpret_cast<sockaddr*>(&loLink);
    loopback.ifa_data = &loStats;
    loopback.ifa_next = &ethernet;

    const auto entries = LinuxStatusSource::entriesOf(&loopback);
    ASSERT_EQ(entries.size(), 4u);
    const auto fields = [](const SystemStatusSource::InterfaceEntry& e) {
        // Puts the fields into one value, so a single comparison covers them and a failure prints
        // them together.
        return std::tuple{e.name, e.index, e.family, e.loopback, e.hasData, e.receivedBytes, e.sentBytes};
    };
    EXPECT_EQ(fields(entries[0]), std::tuple("lo", 1, kLinkLayerFamily, true, true, 111u, 222u));
    EXPECT_EQ(fields(entries[1]), std::tuple("eth0", 4, kLinkLayerFamily, false, true, 0xFFFFFFF0u, 7u));
    // Same interface as the entry before, but an IPv4 entry gives no index and no counters, so
    // these stay 0.
    EXPECT_EQ(fields(entries[2]), std::tuple("eth0", 0, int{AF_INET}, false, false, 0u, 0u));
    // An entry without an address is kept, with family 0; its null address must not be followed to
    // find the family.
    EXPECT_EQ(fields(entries[3]), std::tuple("tun0", 0, 0, false, false, 0u, 0u));
    // A null list is an empty one.
    EXPECT_TRUE(LinuxStatusSource::entriesOf(nullptr).empty());
}

// The real sources of this machine.
TEST(LinuxStatusSmoke, ThisMachine) {
    // Made without roots, so it reads the machine the test runs on. The checks can therefore only
    // be ranges, not exact values.
    const LinuxStatusSource source;
    const MacStatus status = mac::MacStatusReader::readStatic(source);
    EXPECT_GT(status.storageTotal, 0);
    EXPECT_GT(status.storageFree, 0);
    EXPECT_LE(status.storageFree, status.storageTotal);
    ASSERT_TRUE(status.memoryTotal);
    EXPECT_GT(*status.memoryTotal, 0);
    ASSERT_TRUE(status.memoryUsed);
    EXPECT_GT(*status.memoryUsed, 0);
    EXPECT_LE(*status.memoryUsed, *status.memoryTotal);
    ASSERT_TRUE(status.thermal);
    EXPECT_GE(*status.thermal, 0);
    EXPECT_LE(*status.thermal, 3);

    const auto ticks = source.processorTicks();
    ASSERT_TRUE(ticks);
    // Any single counter may be 0, but their sum cannot be on a machine that is running.
    EXPECT_GT(ticks->user + ticks->system + ticks->idle + ticks->nice, 0u);

    // Every Linux machine has the loopback interface, listed with its link-layer entry.
    const auto entries = source.interfaces();
    ASSERT_TRUE(entries);
    // Stays false when there is no such entry, so a missing loopback fails like a wrong one.
    bool loopback = false;
    for (const auto& entry : *entries) {
        if (entry.name == "lo" && entry.family == kLinkLayerFamily) {
            // Its flag, its counters and its index come from different parts of the system's
            // entry, and all three must have been read.
            loopback = entry.loopback && entry.hasData && entry.index > 0;
        }
    }
    EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace brevanto
