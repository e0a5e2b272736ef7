#include "platform/sim/SimulatedAppCatalog.h"

#include "platform/sim/SimulatedApps.h"

namespace brevanto {

const AppCatalogState::Installed* AppCatalogState::byPath(const std::string& path) const {
    for (const auto& app : installed) {
        if (app.path == path) return &app;
    }
    return nullptr;
}

std::optional<std::string> SimulatedAppCatalog::applicationPath(const std::string& bundleID) {
    auto held = world_->lock();
    for (const auto& app : world_->part<AppCatalogState>(held).installed) {
        if (app.bundleID == bundleID) return app.path;
    }
    return std::nullopt;
}

void SimulatedAppCatalog::openApplication(const std::string& path, Opened done) {
    std::optional<std::string> error;
    Duration delay;
    {
        auto held = world_->lock();
        auto& state = world_->part<AppCatalogState>(held);
        state.opened.push_back(path);
        delay = state.openDelay;
        if (auto failing = state.openErrors.find(path); failing != state.openErrors.end()) {
            error = failing->second;
        } else if (!state.byPath(path)) {
            error = "The application cannot be found.";
        }
    }
    world_->later(delay, [path, error, done = std::move(done)](SimulatedDesktop& world) {
        if (!error) launch(world, path, true);
        done(error);
    });
}

bool SimulatedAppCatalog::launch(SimulatedDesktop& world, const std::string& path, bool inFront) {
    AppCatalogState::Installed app;
    std::function<void(SimulatedDesktop&)> effect;
    {
        auto held = world.lock();
        auto& state = world.part<AppCatalogState>(held);
        const auto* found = state.byPath(path);
        if (!found) return false;
        app = *found;
        if (auto it = state.onLaunch.find(app.bundleID); it != state.onLaunch.end()) effect = it->second;
    }
    SimulatedApps apps(world.shared_from_this());
    if (!apps.applications(app.bundleID).empty()) return true;
    apps.launch({app.bundleID, app.name, ActivationPolicy::regular, false, inFront});
    if (effect) effect(world);
    return true;
}

void SimulatedAppCatalog::install(const std::string& bundleID, const std::string& name, const std::string& path) {
    auto held = world_->lock();
    world_->part<AppCatalogState>(held).installed.push_back({bundleID, name, path});
}

void SimulatedAppCatalog::failOpen(const std::string& path, const std::string& error) {
    auto held = world_->lock();
    world_->part<AppCatalogState>(held).openErrors[path] = error;
}

void SimulatedAppCatalog::onLaunch(const std::string& bundleID, std::function<void(SimulatedDesktop& world)> effect) {
    auto held = world_->lock();
    world_->part<AppCatalogState>(held).onLaunch[bundleID] = std::move(effect);
}

std::vector<std::string> SimulatedAppCatalog::opened() const {
    auto held = world_->lock();
    return world_->part<AppCatalogState>(held).opened;
}

}  // namespace brevanto
