// A simulated desktop with one screen and a few apps, for the window reader and control.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mac/WindowReader.h"
#include "platform/RunningApps.h"
#include "platform/sim/SimulatedAccessibility.h"
#include "platform/sim/SimulatedApps.h"
#include "platform/sim/SimulatedPlatform.h"
#include "platform/sim/SimulatedWindows.h"
#include "runtime/ManualLoop.h"

namespace brevanto::testing {

class WindowFixture : public ::testing::Test {
protected:
    WindowFixture() {
        ax.setTrusted(true);
        // 1440 x 900 with a 25-point menu bar, in the screen system's bottom-left space.
        windows.setScreens({Screen{7, "Built-in", {0, 0, 1440, 900}, {0, 0, 1440, 875}}}, 0);
        editor = apps.launch({"com.example.Editor", "Editor"});
        viewer = apps.launch({"com.example.Viewer", "Viewer"});
        loop->runUntilIdle();
    }

    mac::WindowReader reader() const {
        return mac::WindowReader({platform->accessibility, platform->windows, platform->apps, platform->runtime.sleeper});
    }

    // What the window control would hand the reader now.
    mac::WindowReader::Input input(bool minimized = false) const {
        mac::WindowReader::Input in;
        in.trusted = platform->accessibility->isProcessTrusted();
        in.minimized = minimized;
        in.ownPID = 1;
        in.displays = {DisplayInfo{7, "Built-in", {0, 0, 1440, 900}, {0, 25, 1440, 875}, true}};
        for (const auto& app : platform->apps->runningApplications()) {
            if (app.activationPolicy != ActivationPolicy::regular) continue;
            in.apps.push_back({app.pid, app.name.value_or("?"), app.bundleID, app.hidden});
        }
        return in;
    }

    std::uint32_t open(std::int32_t pid, const std::string& title, Rect frame, bool minimized = false) {
        return windows.open(pid, {.title = title, .frame = frame, .minimized = minimized});
    }

    // Hides the app and lets the change take effect.
    void hide(std::int32_t pid) {
        platform->apps->hide(pid);
        loop->advanceBy(seconds(0.1));
    }

    ManualLoopPtr loop = ManualLoop::create();
    SimulatedDesktopPtr world = SimulatedDesktop::create(Runtime::manual(loop));
    std::shared_ptr<PlatformBundle> platform = simulatedPlatform(world);
    SimulatedApps apps{world};
    SimulatedAccessibility ax{world};
    SimulatedWindowList windows{world};
    std::int32_t editor = 0;
    std::int32_t viewer = 0;
};

}  // namespace brevanto::testing
