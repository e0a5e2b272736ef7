#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/Power.h"
#include "platform/sim/SimulatedDesktop.h"

namespace brevanto {

struct PowerState {
    struct Assertion {
        std::string type;
        std::uint32_t level = 0;
        std::string name;
    };
    std::map<std::uint32_t, Assertion> assertions;
    std::uint32_t nextID = 1;
    int createResult = 0;    // what the next assertions answer; not 0: none is made
    int activityResult = 0;  // the same for declared user activity
    std::vector<std::string> activities;  // reasons of the activity declared
    bool displayAsleep = false;
    std::vector<TimePoint> sleeps;  // each time the simulated machine was put to sleep
};

// The power manager of the simulated desktop. Its display sleeps through the pmset tool and
// wakes on declared user activity, with the workspace's screen notes.
class SimulatedPower final : public Power {
public:
    static constexpr int badArgument = -536870206;  // kIOReturnBadArgument

    explicit SimulatedPower(SimulatedDesktopPtr world) : world_(std::move(world)) {}

    int createAssertion(const std::string& type, std::uint32_t level, const std::string& name,
                        std::uint32_t& id) override;
    int releaseAssertion(std::uint32_t id) override;
    int declareUserActivity(const std::string& reason, std::uint32_t& id) override;
    bool mainDisplayAsleep() override;

    // The simulation's side.
    std::map<std::uint32_t, PowerState::Assertion> assertions() const;
    std::vector<std::string> activities() const;
    std::vector<TimePoint> sleeps() const;
    void setCreateResult(int code);
    void setActivityResult(int code);
    static void setDisplayAsleep(SimulatedDesktop& world, bool asleep);
    static void sleepNow(SimulatedDesktop& world);

private:
    SimulatedDesktopPtr world_;
};

}  // namespace brevanto
