#pragma once

// One MacSwitches over a simulated desktop on virtual time, with its log lines and reports
// kept, and a temporary folder for fake tools.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "ScratchFolder.h"
#include "core/settings/UserDefaultsMemory.h"
#include "mac/MacSwitches.h"
#include "../core/model/GoldenDarkMode.h"
#include "platform/sim/SimulatedAccessibility.h"
#include "platform/sim/SimulatedAppCatalog.h"
#include "platform/sim/SimulatedApps.h"
#include "platform/sim/SimulatedAutomation.h"
#include "platform/sim/SimulatedKeys.h"
#include "platform/sim/SimulatedPlatform.h"
#include "platform/sim/SimulatedPower.h"
#include "platform/sim/SimulatedPreferences.h"
#include "platform/sim/SimulatedScriptHost.h"
#include "platform/sim/SimulatedSettingsPanes.h"
#include "platform/sim/SimulatedSwitchWorld.h"
#include "runtime/ManualLoop.h"

namespace brevanto::testing {

// A scratch folder whose fake tools are shell scripts named like the real ones.
class ToolFolder {
public:
    // An executable script named `name` with `body` after its shebang line.
    std::string tool(const std::string& name, const std::string& body) const {
        const auto file = scratch / name;
        test::writeFile(file, "#!/bin/sh\n" + body + "\n");
        ::chmod(file.c_str(), 0755);
        return file.string();
    }
    std::string read(const std::string& name) const { return test::readFile(scratch / name); }
    bool exists(const std::string& name) const { return std::filesystem::exists(scratch / name); }
    const std::filesystem::path& path() const { return scratch.path(); }

    test::ScratchFolder scratch;
};

class SwitchFixture : public ::testing::Test {
protected:
    ManualLoopPtr loop = ManualLoop::create();
    SimulatedDesktopPtr world = SimulatedDesktop::create(Runtime::manual(loop));
    std::shared_ptr<PlatformBundle> platform = simulatedPlatform(world);
    std::shared_ptr<UserDefaultsMemory> defaults = std::make_shared<UserDefaultsMemory>();
    SimulatedPreferences preferences{world};
    SimulatedPower power{world};
    SimulatedApps apps{world};
    SimulatedAutomation automation{world};
    SimulatedAppCatalog catalog{world};
    SimulatedScriptHost scripts{world};
    SimulatedKeys keys{world};
    SimulatedAccessibility accessibility{world};
    SimulatedSettingsPanes panes{world};
    ToolFolder folder;

    std::vector<std::string> lines;
    std::vector<std::vector<SwitchState>> reports;
    std::shared_ptr<mac::MacSwitches> switches;

    SwitchFixture() { teachGoldenDarkMode(world); }

    void make(mac::SwitchTools tools = {}) {
        switches = mac::MacSwitches::make(platform, defaults, std::move(tools));
        switches->log = [this](const std::string& line) { lines.push_back(line); };
        switches->onChange = [this](const std::vector<SwitchState>& states) { reports.push_back(states); };
    }

    ~SwitchFixture() override {
        switches.reset();
        loop->runUntilIdle();
    }

    SwitchState state(MacSwitch which) const {
        for (const auto& s : switches->current()) {
            if (s.id == which) return s;
        }
        ADD_FAILURE() << "no state for the switch";
        return {};
    }

    // Reads on the switches queue and runs the loop until the states are back.
    std::vector<SwitchState> read() {
        std::optional<std::vector<SwitchState>> states;
        switches->read([&](const std::vector<SwitchState>& read) { states = read; });
        EXPECT_FALSE(states) << "answered before read() returned";
        loop->runUntilIdle();
        EXPECT_TRUE(states) << "no states";
        return states.value_or(std::vector<SwitchState>{});
    }

    // Locks or sleeps and runs the loop until the answer is in.
    ErrorText perform(MacAction action) {
        std::optional<ErrorText> answer;
        switches->perform(action, [&](ErrorText error) { answer = std::move(error); });
        EXPECT_FALSE(answer) << "answered before perform() returned";
        loop->runUntilIdle();
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(ErrorText("no answer"));
    }

    // Marks dark mode as needing the permission, or clears the mark, the way a user does: asked
    // through allow(), they refuse or grant it.
    void answerPermission(bool refuse) {
        automation.setNoTarget("com.apple.systemevents", false);
        automation.setConsent("com.apple.systemevents", refuse ? AutomationPermission::denied : AutomationPermission::allowed);
        bool done = false;
        switches->allow(MacSwitch::darkMode, [&] { done = true; });
        loop->runUntilIdle();
        for (int i = 0; i < 20 && !done; ++i) loop->advanceBy(milliseconds(100));
        EXPECT_TRUE(done) << "allow() did not finish";
        EXPECT_EQ(state(MacSwitch::darkMode).needsPermission, refuse);
    }

    // Sets a switch and runs the loop until the answer is in.
    ErrorText set(MacSwitch which, bool on) {
        std::optional<ErrorText> answer;
        switches->set(which, on, [&](ErrorText error) { answer = std::move(error); });
        EXPECT_FALSE(answer) << "answered before set() returned";
        loop->runUntilIdle();
        for (int i = 0; i < 100 && !answer; ++i) loop->advanceBy(milliseconds(100));
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(ErrorText("no answer"));
    }
};

}  // namespace brevanto::testing
