// The instant readings: which power source gives the battery, and the fallbacks of storage
// and memory.
#include <gtest/gtest.h>

#include "FakeStatusSource.h"
#include "mac/MacStatusReader.h"

namespace brevanto {
namespace {

using mac::MacStatusReader::readStatic;
using PowerSource = SystemStatusSource::PowerSource;

// Feeds hand-built power sources, volume and memory values to readStatic() and checks the
// MacStatus that a single call returns. A power source counts only if its type is InternalBattery,
// both capacities are integers and the maximum is not zero; the charge is then current over
// maximum. The helpers build one valid battery and variants of it, so a case differs from the norm
// in one detail.
PowerSource battery(std::int64_t current, std::int64_t maximum) {
    return {{"Type", std::string("InternalBattery")}, {"Current Capacity", current}, {"Max Capacity", maximum}};
}

// Takes the source by value and returns the changed copy. The key is added or replaced, and the
// new value may be of another type, which is how the wrongly typed cases are built.
PowerSource with(PowerSource source, const std::string& key, SystemStatusSource::Value value) {
    source[key] = std::move(value);
    return source;
}

// A bad charging flag loses only the flag, while a bad capacity drops the whole source. In the
// last case 10/100 with a flag comes first, then 30/60 without one, then a zero maximum that is
// skipped: the result is 0.5 with no flag, not the flag of the first battery.
TEST(MacStatusReader, BatteryAndCharging) {
    struct Case {
        const char* name;
        std::vector<PowerSource> sources;
        std::optional<double> battery;
        std::optional<bool> charging;
    };
    const std::vector<Case> cases{
        {"no power source: no battery", {}, std::nullopt, std::nullopt},
        {"a charging battery", {with(battery(45, 60), "Is Charging", true)}, 0.75, true},
        {"a battery without a charging flag", {battery(87, 100)}, 0.87, std::nullopt},
        {"a charging flag that is not a Boolean", {with(battery(87, 100), "Is Charging", std::string("Yes"))}, 0.87,
         std::nullopt},
        {"mains power only", {{{"Type", std::string("Mains")}, {"Is Charging", false}}}, std::nullopt, std::nullopt},
        {"a battery of another type", {with(battery(50, 100), "Type", std::string("UPS"))}, std::nullopt,
         std::nullopt},
        {"a zero maximum", {battery(50, 0)}, std::nullopt, std::nullopt},
        {"capacities that are not integers", {with(battery(50, 100), "Current Capacity", 50.0)}, std::nullopt,
         std::nullopt},
        {"a missing maximum", {{{"Type", std::string("InternalBattery")}, {"Current Capacity", std::int64_t{5}}}},
         std::nullopt, std::nullopt},
        {"the last qualifying battery wins, flag and all",
         {with(battery(10, 100), "Is Charging", true), battery(30, 60), battery(1, 0)}, 0.5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeStatusSource source;
        source.power = c.sources;
        const MacStatus status = readStatic(source);
        EXPECT_EQ(status.battery, c.battery);
        EXPECT_EQ(status.charging, c.charging);
    }
}

TEST(MacStatusReader, StorageMemoryAndThermalState) {
    test::FakeStatusSource source;
    source.volume = {std::nullopt, 500};
    source.inUse.reset();
    // 16 GiB, which does not fit in 32 bits, so the total has to pass through in 64.
    source.physical = 17179869184;
    source.thermal = 2;
    const MacStatus status = readStatic(source);
    EXPECT_EQ(status.storageFree, 0) << "a missing value reads 0";
    EXPECT_EQ(status.storageTotal, 500);
    EXPECT_FALSE(status.memoryUsed);
    EXPECT_EQ(status.memoryTotal, 17179869184);
    EXPECT_EQ(status.thermal, 2);
    // Rates need two samples of a counter, so a single reading leaves them empty.
    EXPECT_FALSE(status.cpu);
    EXPECT_FALSE(status.netIn);
    EXPECT_FALSE(status.netOut);

    source.volume = {};
    EXPECT_EQ(readStatic(source).storageTotal, 0);
}

}  // namespace
}  // namespace brevanto
