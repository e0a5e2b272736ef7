/*
 * Answers permission queries for target apps from tables that the setters fill, all kept in the
 * world's AutomationState and read or written under the world's lock. A query is logged, waits out
 * any delay, then goes through three gates: no target, not running, and the stored decision. Only
 * an undecided, running target with asking allowed leads to a prompt, whose answer is stored and
 * settles later queries.
 */
#include "platform/sim/SimulatedAutomation.h"

#include "platform/sim/SimulatedApps.h"

namespace brevanto {

std::optional<int> SimulatedAutomation::determine(const std::string& bundleID, const std::string&,
                                                  const std::string&, bool askUserIfNeeded) {
    Duration delay = Duration::zero();
    {
        auto held = world_->lock();
        auto& state = world_->part<AutomationState>(held);
        state.queries.push_back(bundleID);
        // The delay is copied out so that the sleep below runs without the lock and other threads
        // can still use the world.
        if (auto slow = state.delays.find(bundleID); slow != state.delays.end()) delay = slow->second;
    }
    if (delay > Duration::zero()) world_->runtime().sleeper->sleep(delay);
    const bool running = !SimulatedApps(world_).applications(bundleID).empty();
    // The state is fetched again after the sleep, so a setter called during the delay still
    // affects this answer.
    auto held = world_->lock();
    auto& state = world_->part<AutomationState>(held);
    if (state.noTarget.count(bundleID) != 0) return std::nullopt;
    if (!running) return notRunning;
    auto decided = state.consent.find(bundleID);
    const int now = decided == state.consent.end() ? wouldAsk : decided->second;
    // With no entries, a first asking query logs a prompt, stores allowed and returns it; a second
    // stops here with allowed and no new prompt.
    if (now != wouldAsk || !askUserIfNeeded) return now;
    state.prompts.push_back(bundleID);
    auto answer = state.answers.find(bundleID);
    const int given = answer == state.answers.end() ? allowed : answer->second;
    state.consent[bundleID] = given;
    return given;
}

void SimulatedAutomation::setConsent(const std::string& bundleID, int status) {
    auto held = world_->lock();
    world_->part<AutomationState>(held).consent[bundleID] = status;
}

void SimulatedAutomation::setAnswer(const std::string& bundleID, int status) {
    auto held = world_->lock();
    world_->part<AutomationState>(held).answers[bundleID] = status;
}

void SimulatedAutomation::setNoTarget(const std::string& bundleID, bool none) {
    auto held = world_->lock();
    auto& targets = world_->part<AutomationState>(held).noTarget;
    if (none) {
        targets.insert(bundleID);
    } else {
        targets.erase(bundleID);
    }
}

void SimulatedAutomation::setDelay(const std::string& bundleID, Duration delay) {
    auto held = world_->lock();
    world_->part<AutomationState>(held).delays[bundleID] = delay;
}

std::vector<std::string> SimulatedAutomation::queries() const {
    auto held = world_->lock();
    return world_->part<AutomationState>(held).queries;
}

std::vector<std::string> SimulatedAutomation::prompts() const {
    auto held = world_->lock();
    return world_->part<AutomationState>(held).prompts;
}

int SimulatedAutomation::consent(SimulatedDesktop& world, const std::string& bundleID) {
    auto held = world.lock();
    const auto& state = world.part<AutomationState>(held);
    auto decided = state.consent.find(bundleID);
    return decided == state.consent.end() ? wouldAsk : decided->second;
}

}  // namespace brevanto
