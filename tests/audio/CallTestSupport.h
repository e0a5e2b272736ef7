/*
 * Puts one real CallApps on a simulated desktop driven by a hand-turned loop, so call tests decide
 * when time passes. The simulations share that one desktop, and CallApps holds the very
 * accessibility, app and key objects the test changes. A test builds a window tree with the
 * helpers, then works through the calls member or the simulations.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/CallApps.h"
#include "platform/sim/SimulatedAccessibility.h"
#include "platform/sim/SimulatedApps.h"
#include "platform/sim/SimulatedAudio.h"
#include "platform/sim/SimulatedCallApps.h"
#include "platform/sim/SimulatedCameras.h"
#include "platform/sim/SimulatedDesktop.h"
#include "platform/sim/SimulatedKeys.h"
#include "runtime/ManualLoop.h"

namespace brevanto::testing {

// A trusted simulated desktop on virtual time with call apps, and the helper's CallApps on it.
struct CallWorld {
    CallWorld() { ax->setTrusted(true); }

    // Members are built in this order: the desktop needs the loop, the simulations need the
    // desktop, and calls needs four of the members above it.
    ManualLoopPtr loop = ManualLoop::create();
    SimulatedDesktopPtr world = SimulatedDesktop::create(Runtime::manual(loop));
    std::shared_ptr<SimulatedAccessibility> ax = std::make_shared<SimulatedAccessibility>(world);
    std::shared_ptr<SimulatedApps> apps = std::make_shared<SimulatedApps>(world);
    std::shared_ptr<SimulatedKeys> keys = std::make_shared<SimulatedKeys>(world);
    std::shared_ptr<SimulatedAudio> audio = std::make_shared<SimulatedAudio>(world);
    std::shared_ptr<SimulatedCameras> cameras = std::make_shared<SimulatedCameras>(world);
    SimulatedCallApps callApps{world};
    std::shared_ptr<audio::CallApps> calls = std::make_shared<audio::CallApps>(ax, apps, keys, loop);

    std::optional<RunningApp> running(std::int32_t pid) const { return apps->application(pid); }

    // An app with one window whose tree is given by the test; returns the window.
    AXElement appWithWindow(std::int32_t pid, const std::string& title, std::vector<AXElement> children = {}) {
        const AXElement window = ax->addElement(
            pid, {{"AXRole", std::string("AXWindow")}, {"AXTitle", title}, {"AXChildren", std::move(children)}});
        // The list holds just the new window, so a second call for the same pid passes a list
        // without the first one.
        ax->set(Accessibility::application(pid), "AXWindows", std::vector<AXElement>{window});
        return window;
    }
    // The button belongs to no window until the test passes it among the children of
    // appWithWindow.
    AXElement button(std::int32_t pid, const std::string& title) {
        return ax->addElement(pid, {{"AXRole", std::string("AXButton")}, {"AXTitle", title}});
    }
};

}  // namespace brevanto::testing
