#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/AppCatalog.h"
#include "platform/sim/SimulatedDesktop.h"

namespace brevanto {

struct AppCatalogState {
    struct Installed {
        std::string bundleID;
        std::string name;
        std::string path;
    };
    std::vector<Installed> installed;
    std::map<std::string, std::string> openErrors;  // by path: what opening it answers
    std::vector<std::string> opened;                 // paths, in order
    // What an app does once it runs (the screen saver announces its start), with the lock free.
    std::map<std::string, std::function<void(SimulatedDesktop& world)>> onLaunch;
    Duration openDelay = milliseconds(100);

    const Installed* byPath(const std::string& path) const;
};

// The installed apps of the simulated desktop. Opening one launches it (unless it runs) after
// the open delay, then answers.
class SimulatedAppCatalog final : public AppCatalog {
public:
    explicit SimulatedAppCatalog(SimulatedDesktopPtr world) : world_(std::move(world)) {}

    std::optional<std::string> applicationPath(const std::string& bundleID) override;
    void openApplication(const std::string& path, Opened done) override;

    // The simulation's side.
    void install(const std::string& bundleID, const std::string& name, const std::string& path);
    void failOpen(const std::string& path, const std::string& error);
    void onLaunch(const std::string& bundleID, std::function<void(SimulatedDesktop& world)> effect);
    std::vector<std::string> opened() const;
    // Launches the app installed at `path` unless it runs, in front or in the background;
    // false when nothing is installed there.
    static bool launch(SimulatedDesktop& world, const std::string& path, bool inFront);

private:
    SimulatedDesktopPtr world_;
};

}  // namespace brevanto
