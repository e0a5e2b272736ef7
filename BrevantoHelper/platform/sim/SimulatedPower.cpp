/*
 * Keeps the simulated power manager's assertions, declared activities and display state in the
 * world's PowerState, read and changed under the world's lock. The calls of the Power interface
 * first report themselves through noteBlockingCall, before that lock is taken. Creating an
 * assertion and declaring activity draw ids from one counter, so either kind is released the same
 * way. Display changes go through setDisplayAsleep, which posts a workspace note once the lock is
 * dropped.
 */
#include "platform/sim/SimulatedPower.h"
#include "platform/sim/SimulatedBlockingCalls.h"

#include "platform/sim/SimulatedApps.h"

namespace brevanto {

int SimulatedPower::createAssertion(const std::string& type, std::uint32_t level, const std::string& name,
                                    std::uint32_t& id) {
    noteBlockingCall(*world_, "power.assert");
    auto held = world_->lock();
    auto& state = world_->part<PowerState>(held);
    // A refusal comes before an id is drawn: the caller's id stays untouched and no number is used
    // up.
    if (state.createResult != 0) return state.createResult;
    id = state.nextID++;
    state.assertions[id] = {type, level, name};
    return 0;
}

int SimulatedPower::releaseAssertion(std::uint32_t id) {
    noteBlockingCall(*world_, "power.release");
    auto held = world_->lock();
    // The erase count tells a held id from an unknown one, so releasing the same id twice answers
    // 0, then badArgument.
    return world_->part<PowerState>(held).assertions.erase(id) == 1 ? 0 : badArgument;
}

int SimulatedPower::declareUserActivity(const std::string& reason, std::uint32_t& id) {
    noteBlockingCall(*world_, "power.activity");
    {
        auto held = world_->lock();
        auto& state = world_->part<PowerState>(held);
        // A refused declaration records no reason and leaves a sleeping display asleep.
        if (state.activityResult != 0) return state.activityResult;
        state.activities.push_back(reason);
        // The activity's own assertion, released by the caller.
        id = state.nextID++;
        state.assertions[id] = {"UserIsActive", Power::assertionLevelOn, reason};
    }
    // This takes the lock itself and posts a note, so the block above has to end first.
    setDisplayAsleep(*world_, false);
    return 0;
}

bool SimulatedPower::mainDisplayAsleep() {
    noteBlockingCall(*world_, "power.display");
    auto held = world_->lock();
    return world_->part<PowerState>(held).displayAsleep;
}

std::map<std::uint32_t, PowerState::Assertion> SimulatedPower::assertions() const {
    auto held = world_->lock();
    return world_->part<PowerState>(held).assertions;
}

std::vector<std::string> SimulatedPower::activities() const {
    auto held = world_->lock();
    return world_->part<PowerState>(held).activities;
}

std::vector<TimePoint> SimulatedPower::sleeps() const {
    auto held = world_->lock();
    return world_->part<PowerState>(held).sleeps;
}

void SimulatedPower::setCreateResult(int code) {
    auto held = world_->lock();
    world_->part<PowerState>(held).createResult = code;
}

void SimulatedPower::setActivityResult(int code) {
    auto held = world_->lock();
    world_->part<PowerState>(held).activityResult = code;
}

void SimulatedPower::setDisplayAsleep(SimulatedDesktop& world, bool asleep) {
    {
        auto held = world.lock();
        auto& state = world.part<PowerState>(held);
        // Only a real change is announced: declaring activity while the display is awake posts no
        // wake note.
        if (state.displayAsleep == asleep) return;
        state.displayAsleep = asleep;
    }
    SimulatedApps::post(world, WorkspaceNote{asleep ? ScreensNote::didSleep : ScreensNote::didWake, std::nullopt});
}

void SimulatedPower::sleepNow(SimulatedDesktop& world) {
    auto held = world.lock();
    world.part<PowerState>(held).sleeps.push_back(world.now());
}

}  // namespace brevanto
