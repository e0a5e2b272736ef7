/*
 * Answers preference reads and writes from two in-memory stores, one for app values and one for
 * host values, each keyed by domain and then key. Both stores go through the same lookup and store
 * helpers, which expect the caller to hold the world's lock. The appearance is a separate flag:
 * changing it queues a job that calls the observers and then posts the theme notification. Whether
 * motion is reduced is read from the windows' state, not from a setting kept here.
 */
#include "platform/sim/SimulatedPreferences.h"
#include "platform/sim/SimulatedBlockingCalls.h"

#include "platform/NotificationCenter.h"
#include "platform/sim/SimulatedWindows.h"

namespace brevanto {

namespace {

// An unknown domain and an unknown key give the same empty answer. The value is returned as a
// copy, so it stays valid after the caller releases the lock.
std::optional<PreferenceValue> lookup(const std::map<std::string, PreferencesState::Domain>& domains,
                                      const std::string& domain, const std::string& key) {
    auto found = domains.find(domain);
    if (found == domains.end()) return std::nullopt;
    auto value = found->second.find(key);
    if (value == found->second.end()) return std::nullopt;
    return value->second;
}

// An empty value removes the key. Removing from an unknown domain does not create that domain,
// while removing the last key leaves an empty one behind; lookup answers nothing in both cases.
void store(std::map<std::string, PreferencesState::Domain>& domains, const std::string& domain,
           const std::string& key, const std::optional<PreferenceValue>& value) {
    if (value) {
        domains[domain][key] = *value;
    } else if (auto found = domains.find(domain); found != domains.end()) {
        found->second.erase(key);
    }
}

}  // namespace

bool SimulatedPreferences::reducesMotion() const {
    auto held = world_->lock();
    return world_->part<WindowsState>(held).reduceMotion;
}

bool SimulatedPreferences::synchronizeApp(const std::string& domain) {
    noteBlockingCall(*world_, "preferences.sync");
    auto held = world_->lock();
    auto& state = world_->part<PreferencesState>(held);
    // Failed synchronisations count too, since the counter moves before the outcome is decided.
    // Those of synchronizeHost are not counted.
    ++state.appSyncs;
    return state.failingSync.count(domain) == 0;
}

std::optional<PreferenceValue> SimulatedPreferences::appValue(const std::string& key, const std::string& domain) {
    noteBlockingCall(*world_, "preferences.read");
    auto held = world_->lock();
    return lookup(world_->part<PreferencesState>(held).app, domain, key);
}

std::optional<PreferenceValue> SimulatedPreferences::hostValue(const std::string& key, const std::string& domain) {
    noteBlockingCall(*world_, "preferences.read");
    auto held = world_->lock();
    return lookup(world_->part<PreferencesState>(held).host, domain, key);
}

void SimulatedPreferences::setHostValue(const std::string& key, const std::string& domain,
                                        const std::optional<PreferenceValue>& value) {
    noteBlockingCall(*world_, "preferences.write");
    auto held = world_->lock();
    store(world_->part<PreferencesState>(held).host, domain, key, value);
}

bool SimulatedPreferences::synchronizeHost(const std::string& domain) {
    noteBlockingCall(*world_, "preferences.sync");
    auto held = world_->lock();
    return world_->part<PreferencesState>(held).failingSync.count(domain) == 0;
}

std::optional<std::string> SimulatedPreferences::bestAppearanceMatch(const std::vector<std::string>& names) {
    noteBlockingCall(*world_, "preferences.read");
    auto held = world_->lock();
    const auto& state = world_->part<PreferencesState>(held);
    if (state.matchesNothing) return std::nullopt;
    // Exactly one name can match, so the order of the names does not matter: in the dark, {aqua,
    // darkAqua} gives darkAqua, and {aqua} alone gives nothing.
    const std::string mine = state.dark ? appearance::darkAqua : appearance::aqua;
    for (const auto& name : names) {
        if (name == mine) return name;
    }
    return std::nullopt;
}

Subscription SimulatedPreferences::observeAppearance(std::function<void()> observer) {
    auto held = world_->lock();
    auto& state = world_->part<PreferencesState>(held);
    const std::uint64_t id = state.nextObserver++;
    // Held by shared pointer so that a round of calls in setDark can keep an observer alive after
    // its subscription has removed it from the map.
    state.appearanceObservers[id] = std::make_shared<std::function<void()>>(std::move(observer));
    // The subscription holds the world weakly: it does not prolong the world's life, and ending it
    // after the world is gone does nothing.
    std::weak_ptr<SimulatedDesktop> weak = world_;
    return Subscription([weak, id] {
        if (auto world = weak.lock()) {
            auto lock = world->lock();
            world->part<PreferencesState>(lock).appearanceObservers.erase(id);
        }
    });
}

void SimulatedPreferences::setAppValue(const std::string& key, const std::string& domain,
                                       const std::optional<PreferenceValue>& value) {
    auto held = world_->lock();
    store(world_->part<PreferencesState>(held).app, domain, key, value);
}

void SimulatedPreferences::failSync(const std::string& domain, bool fails) {
    auto held = world_->lock();
    auto& failing = world_->part<PreferencesState>(held).failingSync;
    if (fails) {
        failing.insert(domain);
    } else {
        failing.erase(domain);
    }
}

int SimulatedPreferences::appSyncs() const {
    auto held = world_->lock();
    return world_->part<PreferencesState>(held).appSyncs;
}

void SimulatedPreferences::setDark(bool dark) { setDark(*world_, dark); }

void SimulatedPreferences::setDark(SimulatedDesktop& world, bool dark) {
    {
        auto held = world.lock();
        auto& state = world.part<PreferencesState>(held);
        // Setting the current appearance again queues no job, so neither observers nor the
        // notification fire.
        if (state.dark == dark) return;
        state.dark = dark;
    }
    // Observers hear of it first, then the theme's note goes out, as on a real desktop.
    world.later(Duration::zero(), [](SimulatedDesktop& w) {
        // The pointers are gathered under the lock and called without it, so an observer can read
        // preferences or end a subscription without disturbing the loop over the map. The list is
        // taken when the job runs, in order of registration. An observer removed during the round
        // is still called in it. Observers get no value: if the appearance flips twice before the
        // first job runs, both rounds see the final one.
        std::vector<std::shared_ptr<std::function<void()>>> observers;
        {
            auto held = w.lock();
            for (const auto& [id, observer] : w.part<PreferencesState>(held).appearanceObservers) {
                observers.push_back(observer);
            }
        }
        for (const auto& observer : observers) (*observer)();
        w.notifications()->post(themeChanged);
    });
}

void SimulatedPreferences::setMatchesNothing(bool nothing) {
    auto held = world_->lock();
    world_->part<PreferencesState>(held).matchesNothing = nothing;
}

bool SimulatedPreferences::dark() const {
    auto held = world_->lock();
    return world_->part<PreferencesState>(held).dark;
}

}  // namespace brevanto
