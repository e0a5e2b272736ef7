/*
 * Keeps the list of running apps and turns requests about them into state changes and workspace
 * notes. Hide, unhide and terminate go through request, which answers at once and applies the
 * effect later; activate, launch and quit change the state immediately. Notes go through post,
 * which delivers them from a later job, so observers do not run inside the call that caused them.
 * Some methods call others with the lock held, so the world's lock must be re-entrant.
 */
#include "platform/sim/SimulatedApps.h"
#include "platform/sim/SimulatedBlockingCalls.h"

#include <algorithm>

namespace brevanto {

namespace {

void makeFront(AppsState& state, std::int32_t pid) {
    for (auto& entry : state.apps) entry.app.active = entry.app.pid == pid;
}

// After the front app hides or ends, the next visible regular app comes to the front.
void frontGoesOn(AppsState& state, std::int32_t leaving) {
    auto* app = state.find(leaving);
    // Only the front app has a place to pass on. If no other app qualifies, none is active
    // afterwards.
    if (!app || !app->app.active) return;
    app->app.active = false;
    for (auto& entry : state.apps) {
        if (entry.app.pid != leaving && !entry.app.terminated && !entry.app.hidden &&
            entry.app.activationPolicy == ActivationPolicy::regular) {
            entry.app.active = true;
            return;
        }
    }
}

}  // namespace

// Ended apps are found too, so callers check terminated themselves. The pointer is good until the
// next launch, which may move the vector's entries.
AppsState::App* AppsState::find(std::int32_t pid) {
    auto it = std::find_if(apps.begin(), apps.end(), [&](const App& entry) { return entry.app.pid == pid; });
    return it == apps.end() ? nullptr : &*it;
}

void SimulatedApps::post(SimulatedDesktop& world, WorkspaceNote note) {
    world.later(Duration::zero(), [note = std::move(note)](SimulatedDesktop& world) {
        std::vector<std::weak_ptr<Observer>> targets;
        {
            auto held = world.lock();
            // Observers are looked up at delivery, so one that subscribed after the post still
            // gets the note. Only weak references leave this block, and the callbacks run after
            // its lock is released.
            for (const auto& [id, registration] : world.part<AppsState>(held).observers) {
                if (registration.name == note.name) targets.push_back(registration.observer);
            }
        }
        // An observer that went meanwhile is skipped.
        for (const auto& target : targets) {
            if (auto observer = target.lock()) (*observer)(note);
        }
    });
}

std::vector<RunningApp> SimulatedApps::runningApplications() const {
    noteBlockingCall(*world_, "apps.running");
    auto held = world_->lock();
    std::vector<RunningApp> list;
    for (const auto& entry : world_->part<AppsState>(held).apps) {
        if (!entry.app.terminated) list.push_back(entry.app);
    }
    return list;
}

std::optional<RunningApp> SimulatedApps::application(std::int32_t pid) const {
    noteBlockingCall(*world_, "apps.lookup");
    auto held = world_->lock();
    // Unlike runningApplications, this still answers an ended app, with terminated set.
    if (auto* entry = world_->part<AppsState>(held).find(pid)) return entry->app;
    return std::nullopt;
}

std::vector<RunningApp> SimulatedApps::applications(const std::string& bundleID) const {
    std::vector<RunningApp> list;
    for (auto& app : runningApplications()) {
        if (app.bundleID == bundleID) list.push_back(std::move(app));
    }
    return list;
}

std::optional<RunningApp> SimulatedApps::frontmostApplication() const {
    for (auto& app : runningApplications()) {
        if (app.active) return app;
    }
    return std::nullopt;
}

bool SimulatedApps::request(std::int32_t pid, Effect effect) {
    auto held = world_->lock();
    auto& state = world_->part<AppsState>(held);
    auto* entry = state.find(pid);
    if (!entry || entry->app.terminated) return false;
    // The app is looked up again by pid, since it may have ended or moved in the vector during the
    // delay. True means the request was taken, not that anything will change.
    world_->later(state.effectDelay, [pid, effect](SimulatedDesktop& world) {
        auto held = world.lock();
        auto& state = world.part<AppsState>(held);
        auto* entry = state.find(pid);
        if (entry && !entry->app.terminated) effect(world, state, *entry);
    });
    return true;
}

bool SimulatedApps::hide(std::int32_t pid) {
    noteBlockingCall(*world_, "apps.hide");
    return request(pid, [](SimulatedDesktop& world, AppsState& state, AppsState::App& entry) {
        if (entry.app.hidden) return;
        entry.app.hidden = true;
        // Starts the sticky cycle anew, so a sticky app swallows the next unhide.
        entry.unhideLost = false;
        frontGoesOn(state, entry.app.pid);
        post(world, {WorkspaceNote::didHide, entry.app});
    });
}

bool SimulatedApps::unhide(std::int32_t pid) {
    noteBlockingCall(*world_, "apps.unhide");
    return request(pid, [](SimulatedDesktop& world, AppsState&, AppsState::App& entry) {
        if (!entry.app.hidden) return;
        // A sticky app loses one unhide: after a hide, the first request only sets unhideLost and
        // the second shows the app. The caller gets true both times.
        if (entry.sticky && !entry.unhideLost) {
            entry.unhideLost = true;
            return;
        }
        entry.app.hidden = false;
        post(world, {WorkspaceNote::didUnhide, entry.app});
    });
}

bool SimulatedApps::activate(std::int32_t pid) {
    noteBlockingCall(*world_, "apps.activate");
    auto held = world_->lock();
    auto& state = world_->part<AppsState>(held);
    auto* entry = state.find(pid);
    if (!entry || entry->app.terminated) return false;
    // Shows the app directly, with no delay and past the sticky rule. The unhide note is queued
    // before the activation note.
    if (entry->app.hidden) {
        entry->app.hidden = false;
        post(*world_, {WorkspaceNote::didUnhide, entry->app});
    }
    makeFront(state, pid);
    post(*world_, {WorkspaceNote::didActivate, entry->app});
    return true;
}

bool SimulatedApps::terminate(std::int32_t pid) {
    return request(pid, [](SimulatedDesktop& world, AppsState&, AppsState::App& entry) {
        SimulatedApps(world.shared_from_this()).quit(entry.app.pid);
    });
}

Subscription SimulatedApps::observe(const std::string& name, Observer observer) {
    auto held = world_->lock();
    auto& state = world_->part<AppsState>(held);
    const auto id = state.nextObserver++;
    // The map holds the lasting reference, so erasing the entry also stops notes still waiting for
    // delivery. The subscription holds the world weakly and does nothing once it is gone.
    state.observers[id] = {name, std::make_shared<Observer>(std::move(observer))};
    std::weak_ptr<SimulatedDesktop> weak = world_;
    return Subscription([weak, id] {
        if (auto world = weak.lock()) {
            auto held = world->lock();
            world->part<AppsState>(held).observers.erase(id);
        }
    });
}

std::int32_t SimulatedApps::launch(const Launch& spec) {
    auto held = world_->lock();
    auto& state = world_->part<AppsState>(held);
    AppsState::App entry;
    entry.app.pid = state.nextPID++;
    if (!spec.bundleID.empty()) entry.app.bundleID = spec.bundleID;
    if (!spec.name.empty()) entry.app.name = spec.name;
    entry.app.activationPolicy = spec.policy;
    entry.app.hidden = spec.hidden;
    state.apps.push_back(entry);
    const std::int32_t pid = entry.app.pid;
    post(*world_, {WorkspaceNote::didLaunch, entry.app});
    // Comes after the launch note is queued. An app launched both hidden and active ends up
    // visible, with an unhide note in between.
    if (spec.activate) activate(pid);
    return pid;
}

void SimulatedApps::quit(std::int32_t pid) {
    auto held = world_->lock();
    auto& state = world_->part<AppsState>(held);
    auto* entry = state.find(pid);
    if (!entry || entry->app.terminated) return;
    // Must come before active is cleared, because frontGoesOn does nothing for an app that is not
    // active.
    frontGoesOn(state, pid);
    entry->app.terminated = true;
    entry->app.active = false;
    post(*world_, {WorkspaceNote::didTerminate, entry->app});
}

void SimulatedApps::setSticky(std::int32_t pid, bool sticky) {
    auto held = world_->lock();
    if (auto* entry = world_->part<AppsState>(held).find(pid)) entry->sticky = sticky;
}

void SimulatedApps::setEffectDelay(Duration delay) {
    auto held = world_->lock();
    // Requests already waiting keep the delay they were queued with.
    world_->part<AppsState>(held).effectDelay = delay;
}

void SimulatedApps::changeSpace() { post(*world_, {WorkspaceNote::activeSpaceDidChange, std::nullopt}); }

}  // namespace brevanto
