// Reading the six switches and noticing their changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SwitchFixture.h"
#include "platform/NotificationCenter.h"
#include "platform/sim/SimulatedBlockingCalls.h"

namespace brevanto::testing {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

// start() is not called in these tests, so there is no timer and a read happens when the test asks
// for one.
class SwitchStatesTest : public SwitchFixture {};

TEST_F(SwitchStatesTest, TheFirstReadReportsSixStatesAndLogsNothingAndAnUnchangedReadIsSilent) {
    make();
    const auto states = read();
    ASSERT_EQ(states.size(), 6u);
    // Other code picks states by position, such as 0 for dark mode and 4 for screenSaverEnabled,
    // so this order is part of the contract.
    const MacSwitch order[] = {MacSwitch::darkMode,    MacSwitch::keepAwake,          MacSwitch::hideDesktop,
                               MacSwitch::screenSaver, MacSwitch::screenSaverEnabled, MacSwitch::displayOff};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(states[i].id, order[i]);
    EXPECT_THAT(lines, IsEmpty());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], states);
    // Nothing set anywhere: icons shown, idle time missing (enabled), everything else off.
    EXPECT_TRUE(state(MacSwitch::screenSaverEnabled).on);
    EXPECT_FALSE(state(MacSwitch::hideDesktop).on);

    // An equal read is neither reported nor logged. The first one is reported, since there was
    // nothing to compare it with.
    read();
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_THAT(lines, IsEmpty());
}

TEST_F(SwitchStatesTest, AChangeIsLoggedByPositionAndStoredBeforeItIsReported) {
    make();
    read();
    preferences.setDark(true);
    // Two changes found by one read share one log line, listed in the order of the states.
    SimulatedPower::setDisplayAsleep(*world, true);
    bool currentWasNew = false;
    // Looks at the stored state instead of the argument: a listener that asks the switches for
    // their state must already get the new one.
    switches->onChange = [&](const std::vector<SwitchState>&) { currentWasNew = state(MacSwitch::darkMode).on; };
    read();
    EXPECT_THAT(lines, ElementsAre("[switch] now darkMode on, displayOff on"));
    EXPECT_TRUE(currentWasNew);

    // The permission flag alone is a change too, listed with the unchanged word.
    lines.clear();
    preferences.setDark(false);
    read();
    // Dark mode stays off and just its mark changes. The states still differ, so the same words
    // are logged a second time.
    answerPermission(true);
    read();
    EXPECT_THAT(lines, ElementsAre("[switch] now darkMode off", "[switch] now darkMode off"));
    EXPECT_TRUE(state(MacSwitch::darkMode).needsPermission);
    EXPECT_FALSE(state(MacSwitch::keepAwake).needsPermission);
}

// Logging is optional. The two reports are the first read and the change to dark.
TEST_F(SwitchStatesTest, WithoutALogChangesAreStillStoredAndReported) {
    make();
    switches->log = nullptr;
    read();
    preferences.setDark(true);
    read();
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_TRUE(state(MacSwitch::darkMode).on);
}

// The appearance is set to dark but matches neither name, and the fallback is light.
TEST_F(SwitchStatesTest, AnAppearanceThatMatchesNoNameReadsLight) {
    make();
    preferences.setDark(true);
    preferences.setMatchesNothing(true);
    read();
    EXPECT_FALSE(state(MacSwitch::darkMode).on);
}

// The preference tells whether icons are shown, the switch whether they are hidden. A missing
// value or an unknown type counts as shown. Numbers hide the icons when they are exactly zero, so
// 0.5 shows them. Of the texts, NO, False and 0 hide them, while "off" is not recognised and shows
// them.
TEST_F(SwitchStatesTest, FindersDesktopPreferenceTable) {
    make();
    struct Case {
        const char* what;
        std::optional<PreferenceValue> value;
        bool hidden;
    };
    const Case cases[] = {
        {"missing", std::nullopt, false},
        {"Boolean false", PreferenceValue(false), true},
        {"Boolean true", PreferenceValue(true), false},
        {"number 0", PreferenceValue(std::int64_t{0}), true},
        {"number 1", PreferenceValue(std::int64_t{1}), false},
        {"number 2", PreferenceValue(std::int64_t{2}), false},
        {"real 0.0", PreferenceValue(0.0), true},
        {"real 0.5", PreferenceValue(0.5), false},
        {"text NO", PreferenceValue(std::string("NO")), true},
        {"text False", PreferenceValue(std::string("False")), true},
        {"text 0", PreferenceValue(std::string("0")), true},
        {"text off", PreferenceValue(std::string("off")), false},
        {"text yes", PreferenceValue(std::string("yes")), false},
        {"other type", PreferenceValue(OtherPreference{}), false},
    };
    for (const auto& c : cases) {
        preferences.setAppValue("CreateDesktop", "com.apple.finder", c.value);
        read();
        EXPECT_EQ(state(MacSwitch::hideDesktop).on, c.hidden) << c.what;
    }
}

// One synchronisation per read is also what the reads() helpers in these tests count by.
TEST_F(SwitchStatesTest, TheDesktopPreferenceIsSynchronisedBeforeEachRead) {
    make();
    const int before = preferences.appSyncs();
    read();
    read();
    EXPECT_EQ(preferences.appSyncs(), before + 2);
}

// The screen saver is enabled when the idle time is above 0. A real is cut to a whole number
// first, so 0.9 becomes 0 and counts as disabled, while 60.5 becomes 60. Text is not parsed: "300"
// counts as no number at all, which like a missing value means enabled.
TEST_F(SwitchStatesTest, IdleTimeTable) {
    make();
    struct Case {
        const char* what;
        std::optional<PreferenceValue> value;
        bool enabled;
    };
    const Case cases[] = {
        {"missing", std::nullopt, true},
        {"300", PreferenceValue(std::int64_t{300}), true},
        {"0", PreferenceValue(std::int64_t{0}), false},
        {"negative", PreferenceValue(std::int64_t{-5}), false},
        {"real 0.9", PreferenceValue(0.9), false},
        {"real 60.5", PreferenceValue(60.5), true},
        {"text", PreferenceValue(std::string("300")), true},
        {"other type", PreferenceValue(OtherPreference{}), true},
    };
    for (const auto& c : cases) {
        preferences.setHostValue("idleTime", "com.apple.screensaver", c.value);
        read();
        EXPECT_EQ(state(MacSwitch::screenSaverEnabled).on, c.enabled) << c.what;
    }
}

// Reads counted by the desktop preference's synchronisations, one per read.
class SwitchWatchingTest : public SwitchFixture {
protected:
    int reads() const { return preferences.appSyncs(); }
};

// A notification causes one read at once and another 600 ms later, for a change that is not
// visible yet when the note arrives. Reads are counted apart from reports, since an unchanged read
// reports nothing.
TEST_F(SwitchWatchingTest, ATimeNoteGivesTwoReadsAndOnlyTheFirstChangedReadReports) {
    make();
    switches->start();
    loop->runUntilIdle();
    const int before = reads();
    const auto reportsBefore = reports.size();

    world->notifications()->post("AppleInterfaceThemeChangedNotification");
    loop->runUntilIdle();
    EXPECT_EQ(reads(), before + 1);
    loop->advanceBy(milliseconds(599));
    EXPECT_EQ(reads(), before + 1);
    loop->advanceBy(milliseconds(1));
    EXPECT_EQ(reads(), before + 2);
    EXPECT_EQ(reports.size(), reportsBefore) << "nothing changed";

    // A theme change itself: the appearance observer, then the note with its two reads.
    preferences.setDark(true);
    loop->runUntilIdle();
    loop->advanceBy(seconds(0.7));
    // Two reads came from the first note. The theme change adds one from the appearance observer
    // and two from its own note, so 2 + 3 = 5. About 1.3 s have passed by now, too little for the
    // 3 s poll to add one.
    EXPECT_EQ(reads(), before + 5);
    EXPECT_EQ(reports.size(), reportsBefore + 1);
    EXPECT_THAT(lines, ElementsAre("[switch] now darkMode on"));
}

// The loop is run without moving time, so neither a poll nor a delayed read is due and the counts
// come from the observers alone.
TEST_F(SwitchWatchingTest, OnlyFinderAndTheScreenSaverEngineLaunchingOrQuittingCauseAReadAndDisplaysToo) {
    make();
    switches->start();
    loop->runUntilIdle();
    int before = reads();

    const auto other = apps.launch({"com.apple.Notes", "Notes"});
    apps.quit(other);
    loop->runUntilIdle();
    EXPECT_EQ(reads(), before) << "another app";

    const auto engine = apps.launch({"com.apple.ScreenSaver.Engine", "ScreenSaverEngine"});
    loop->runUntilIdle();
    EXPECT_EQ(reads(), before + 1);
    EXPECT_TRUE(state(MacSwitch::screenSaver).on);
    apps.quit(engine);
    loop->runUntilIdle();
    EXPECT_EQ(reads(), before + 2);
    EXPECT_FALSE(state(MacSwitch::screenSaver).on);

    // Launch and quit are made before the loop runs and still give two reads, 2 + 2 = 4: events
    // are not merged.
    const auto finder = apps.launch({"com.apple.finder", "Finder"});
    apps.quit(finder);
    loop->runUntilIdle();
    EXPECT_EQ(reads(), before + 4);

    before = reads();
    SimulatedPower::setDisplayAsleep(*world, true);
    loop->runUntilIdle();
    SimulatedPower::setDisplayAsleep(*world, false);
    loop->runUntilIdle();
    EXPECT_EQ(reads(), before + 2);
}

TEST_F(SwitchWatchingTest, ThePollReadsOnTheSwitchesQueueAndComparesAndReportsOnTheMainLoop) {
    make();
    switches->start();
    loop->runUntilIdle();
    bool reportedOnMain = false;
    // Replaces the fixture's listener, so it has to add to the reports itself for the count below
    // to work.
    switches->onChange = [&](const std::vector<SwitchState>& states) {
        reports.push_back(states);
        reportedOnMain = world->runtime().mainLoop->isCurrent();
    };
    SimulatedBlockingCalls calls(world);
    calls.record(true);
    preferences.setAppValue("CreateDesktop", "com.apple.finder", PreferenceValue(false));
    const auto before = reports.size();
    // Three seconds is the default interval, so exactly one poll falls due.
    loop->advanceBy(seconds(3.0));
    ASSERT_EQ(reports.size(), before + 1);
    EXPECT_TRUE(reportedOnMain);
    EXPECT_TRUE(state(MacSwitch::hideDesktop).on);
    EXPECT_THAT(lines, ElementsAre("[switch] now hideDesktop on"));
    const auto made = calls.calls();
    // A poll gathers its states through several services; finding these calls in the record shows
    // that the check of the queue below covers them.
    for (const char* what : {"preferences.read", "preferences.sync", "apps.running", "power.display"}) {
        EXPECT_THAT(made, Contains(Field(&BlockingCall::what, std::string(what)))) << what;
    }
    EXPECT_THAT(made, Each(Field(&BlockingCall::where, std::string(mac::MacSwitches::queueLabel))));
}

TEST_F(SwitchWatchingTest, PollingFollowsTheIntervalAndHoldsTheControllerWeakly) {
    make();
    EXPECT_FALSE(switches->hasTimer());
    switches->start();
    loop->runUntilIdle();
    EXPECT_TRUE(switches->hasTimer());
    int before = reads();
    loop->advanceBy(seconds(3.0));
    EXPECT_EQ(reads(), before + 1);

    // The new interval takes effect through startPolling(), which replaces the running timer. No
    // read comes at 9.9 s and one at 10 s; a leftover 3 s timer would have read three times by
    // then.
    switches->setInterval(10.0);
    switches->startPolling();
    before = reads();
    loop->advanceBy(seconds(9.9));
    EXPECT_EQ(reads(), before);
    loop->advanceBy(seconds(0.1));
    EXPECT_EQ(reads(), before + 1);

    // Gone: no timer, note or observer keeps it or reads.
    std::weak_ptr<mac::MacSwitches> weak = switches;
    switches.reset();
    // Work still queued may hold the switches for a moment, so the loop is drained before they are
    // expected to be gone.
    loop->runUntilIdle();
    EXPECT_TRUE(weak.expired());
    before = reads();
    // Tries the ways a read could still be caused: a notification, an appearance change, and 20 s,
    // in which the 10 s timer would have fired twice.
    world->notifications()->post("com.apple.screensaver.didstart");
    preferences.setDark(true);
    loop->advanceBy(seconds(20));
    EXPECT_EQ(reads(), before);
}

// The check at start finds out about the permission without side effects: no prompt, and System
// Events is not launched for it. While System Events is not running, a refusal stays unnoticed and
// dark mode is not marked.
TEST_F(SwitchWatchingTest, AtStartARefusedPermissionMarksDarkModeAndANeverAskedOneDoesNot) {
    struct Case {
        const char* what;
        int consent;
        bool running;
        bool needsPermission;
    };
    const Case cases[] = {
        {"denied", AutomationPermission::denied, true, true},
        {"never asked", AutomationPermission::wouldAsk, true, false},
        {"allowed", AutomationPermission::allowed, true, false},
        {"System Events not running", AutomationPermission::denied, false, false},
    };
    for (const auto& c : cases) {
        // Each row gets its own loop and desktop, so no consent or running application carries
        // over. The simulated parts are made from the new world below for the same reason.
        auto freshLoop = ManualLoop::create();
        loop = freshLoop;
        world = SimulatedDesktop::create(Runtime::manual(loop));
        platform = simulatedPlatform(world);
        SimulatedAutomation(world).setConsent(mac::MacSwitches::systemEvents, c.consent);
        if (c.running) SimulatedApps(world).launch({"com.apple.systemevents", "System Events"});
        make();
        switches->start();
        loop->runUntilIdle();
        EXPECT_EQ(state(MacSwitch::darkMode).needsPermission, c.needsPermission) << c.what;
        EXPECT_TRUE(SimulatedAutomation(world).prompts().empty()) << c.what << ": the check never asks";
        EXPECT_EQ(SimulatedApps(world).applications("com.apple.systemevents").empty(), !c.running)
            << c.what << ": the check never starts System Events";
        // The switches are released and their loop drained before the next row puts another loop
        // in its place.
        switches.reset();
        loop->runUntilIdle();
    }
}

}  // namespace
}  // namespace brevanto::testing
