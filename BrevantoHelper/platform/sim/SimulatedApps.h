#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/RunningApps.h"
#include "platform/sim/SimulatedDesktop.h"

namespace brevanto {

// The running applications of the simulated desktop.
struct AppsState {
    struct App {
        RunningApp app;
        // The first unhide after each hide is lost, as some apps make a show-desktop need a
        // second unhide.
        bool sticky = false;
        bool unhideLost = false;
    };
    std::vector<App> apps;  // launch order; ended apps stay, marked terminated
    std::int32_t nextPID = 501;
    // How long hide, unhide and terminate take to show.
    Duration effectDelay = milliseconds(50);

    struct Registration {
        std::string name;
        std::shared_ptr<RunningApps::Observer> observer;
    };
    std::map<std::uint64_t, Registration> observers;
    std::uint64_t nextObserver = 1;

    App* find(std::int32_t pid);
};

// The simulated workspace: RunningApps for the helper, and the simulation's own handles
// (launch, quit, sticky apps, space changes) for tests, the demo world and other simulated
// services. Notes reach observers as main-loop jobs.
class SimulatedApps final : public RunningApps {
public:
    explicit SimulatedApps(SimulatedDesktopPtr world) : world_(std::move(world)) {}

    std::vector<RunningApp> runningApplications() const override;
    std::optional<RunningApp> application(std::int32_t pid) const override;
    std::vector<RunningApp> applications(const std::string& bundleID) const override;
    std::optional<RunningApp> frontmostApplication() const override;
    bool hide(std::int32_t pid) override;
    bool unhide(std::int32_t pid) override;
    bool activate(std::int32_t pid) override;
    bool terminate(std::int32_t pid) override;
    [[nodiscard]] Subscription observe(const std::string& name, Observer observer) override;

    // The simulation's side.
    struct Launch {
        std::string bundleID;
        std::string name;
        ActivationPolicy policy = ActivationPolicy::regular;
        bool hidden = false;
        bool activate = false;
    };
    // Starts an app with a new pid (never one used before) and posts its launch note.
    std::int32_t launch(const Launch& app);
    // Ends the app at once and posts its termination note.
    void quit(std::int32_t pid);
    void setSticky(std::int32_t pid, bool sticky);
    void setEffectDelay(Duration delay);
    void changeSpace();

    // Posts `note` to its observers as a main-loop job. With the world's lock held or not.
    static void post(SimulatedDesktop& world, WorkspaceNote note);

private:
    // Takes a request for a running app; `effect` follows after the effect delay, with the
    // lock held, if the app still runs then.
    using Effect = void (*)(SimulatedDesktop& world, AppsState& state, AppsState::App& entry);
    bool request(std::int32_t pid, Effect effect);

    SimulatedDesktopPtr world_;
};

}  // namespace brevanto
