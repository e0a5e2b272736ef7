// Setting the switches: each by its own means, then the log line and the reads that follow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SwitchFixture.h"
#include "platform/sim/SimulatedBlockingCalls.h"
#include "wire/Codec.h"

namespace brevanto::testing {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::Field;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// The journal is compared with this text as a whole, so a change of spacing or quoting in the
// script breaks the test.
constexpr const char* kDarkOn = "tell application \"System Events\" to tell appearance preferences to set dark mode to true";

// Starts from switches that have been read once. The first read is logged nowhere, so without it
// the first set in a test would lack its "[switch] now ..." line, which comes from comparing a
// read with the one before.
class SwitchSetTest : public SwitchFixture {
protected:
    void SetUp() override {
        make();
        read();
    }
    // A read synchronises Finder's desktop preference once, so the number of synchronisations is
    // the number of reads.
    int reads() const { return preferences.appSyncs(); }
};

TEST_F(SwitchSetTest, KeepAwakeTwiceHoldsOneAssertionAndOffReleasesIt) {
    EXPECT_EQ(set(MacSwitch::keepAwake, true), std::nullopt);
    // The first line is the request itself; the second comes from the read after it, which found
    // the state changed.
    EXPECT_THAT(lines, ElementsAre("[switch] keepAwake \u2192 on", "[switch] now keepAwake on"));
    const auto assertions = power.assertions();
    ASSERT_EQ(assertions.size(), 1u);
    const auto& [id, held] = *assertions.begin();
    EXPECT_EQ(held.type, "PreventUserIdleDisplaySleep");
    EXPECT_EQ(held.level, 255u);
    EXPECT_EQ(held.name, "Brevanto keeps the Mac awake (switched on from the iPhone)");
    EXPECT_TRUE(state(MacSwitch::keepAwake).on) << "the switches hold assertion " << id;

    lines.clear();
    EXPECT_EQ(set(MacSwitch::keepAwake, true), std::nullopt);
    // The second request is logged, but the read after it finds keepAwake on as before, so no
    // "now" line follows.
    EXPECT_THAT(lines, ElementsAre("[switch] keepAwake \u2192 on"));
    EXPECT_EQ(power.assertions().size(), 1u);

    EXPECT_EQ(set(MacSwitch::keepAwake, false), std::nullopt);
    EXPECT_TRUE(power.assertions().empty()) << "the one made was the one released";
    EXPECT_FALSE(state(MacSwitch::keepAwake).on);
    EXPECT_EQ(set(MacSwitch::keepAwake, false), std::nullopt) << "off without an assertion";
}

// Runs a set for each row with blocking calls recorded, looks at the record before the loop has
// moved, then lets the set finish and checks where its calls ran. The rows share one desktop and
// depend on their order: keepAwake is switched on before the row that expects a release, and the
// screen saver is started before the row that ends it.
TEST_F(SwitchSetTest, EveryChangeWaitsOnTheSwitchesQueueNeverInsideSet) {
    struct Case {
        MacSwitch which;
        bool on;
        const char* first;
    };
    const Case cases[] = {
        {MacSwitch::keepAwake, true, "power.assert"},      {MacSwitch::keepAwake, false, "power.release"},
        {MacSwitch::hideDesktop, true, "launcher.launch"}, {MacSwitch::screenSaver, true, "catalog.open"},
        {MacSwitch::screenSaver, false, "power.activity"},
        {MacSwitch::screenSaverEnabled, false, "preferences.read"},
        {MacSwitch::displayOff, true, "launcher.launch"},  {MacSwitch::displayOff, false, "power.activity"},
    };
    // Finder has to be running for hideDesktop to have something to restart. It is launched before
    // recording begins, so the launch is not counted.
    apps.launch({"com.apple.finder", "Finder"});
    SimulatedBlockingCalls calls(world);
    calls.record(true);
    for (const auto& c : cases) {
        const std::string what =
            std::string(codec::EnumNames<MacSwitch>::names[static_cast<std::size_t>(c.which)]) + (c.on ? " on" : " off");
        calls.clear();
        // The outer optional tells whether an answer came, the inner one whether it was an error.
        // A success is thus an engaged optional holding nullopt, and assigning an ErrorText
        // engages the outer one even when the text is absent.
        std::optional<ErrorText> answer;
        switches->set(c.which, c.on, [&](ErrorText error) { answer = std::move(error); });
        EXPECT_THAT(calls.calls(), IsEmpty()) << what;
        loop->runUntilIdle();
        // Some sets finish after a delay, so time is moved on in steps of 100 ms until the answer
        // is there, for at most 30 steps or 3 s. A set that never answers then fails the assertion
        // below instead of hanging.
        for (int i = 0; i < 30 && !answer; ++i) loop->advanceBy(milliseconds(100));
        ASSERT_TRUE(answer) << what;
        EXPECT_EQ(*answer, std::nullopt) << what;
        // The simulated desktop, launching the engine, looks for a running copy and activates
        // it itself; the reads that follow a change wait on the same queue as the change.
        auto made = calls.calls();
        std::erase_if(made, [](const BlockingCall& call) {
            return call.where == "main" && (call.what == "apps.running" || call.what == "apps.activate");
        });
        // Each() also matches an empty list, so the list is checked for content before the places
        // are compared; front() needs that too.
        ASSERT_FALSE(made.empty()) << what;
        EXPECT_EQ(made.front().what, c.first) << what;
        EXPECT_THAT(made, Each(Field(&BlockingCall::where, std::string(mac::MacSwitches::queueLabel)))) << what;
        // Two seconds outlast the delayed work of a set, the screen saver's end after 0.8 s and
        // the second read after 1.2 s. Otherwise those calls could land in the next row's record.
        loop->advanceBy(seconds(2));
    }
}

TEST_F(SwitchSetTest, ReadsAndTheLockWaitOnTheSwitchesQueueNeverInsideTheCall) {
    struct Case {
        const char* what;
        std::function<void(ErrorCompletion)> operation;
        const char* first;
        ErrorText answer;
    };
    // The read hands over states and the lock an error, so the read is wrapped to answer nullopt.
    // Both then fit one completion type and go through the same checks.
    const Case cases[] = {
        {"read",
         [&](ErrorCompletion done) { switches->read([done](const std::vector<SwitchState>&) { done(std::nullopt); }); },
         "preferences.read", std::nullopt},
        {"lock", [&](ErrorCompletion done) { switches->perform(MacAction::lock, std::move(done)); }, "keys.post",
         std::nullopt},
    };
    // An untrusted lock is refused before it posts a key, and "keys.post" would not be recorded.
    accessibility.setTrusted(true);
    SimulatedBlockingCalls calls(world);
    calls.record(true);
    for (const auto& c : cases) {
        calls.clear();
        std::optional<ErrorText> answer;
        c.operation([&](ErrorText error) { answer = std::move(error); });
        EXPECT_FALSE(answer) << c.what;
        EXPECT_THAT(calls.calls(), IsEmpty()) << c.what;
        loop->runUntilIdle();
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(*answer, c.answer) << c.what;
        const auto made = calls.calls();
        ASSERT_FALSE(made.empty()) << c.what;
        EXPECT_EQ(made.front().what, c.first) << c.what;
        EXPECT_THAT(made, Each(Field(&BlockingCall::where, std::string(mac::MacSwitches::queueLabel)))) << c.what;
    }
}

// Three requests are made before the loop moves, so they stand in the queue as change, read, lock.
// The read behind the change must already see it, though the set itself has not answered yet.
TEST_F(SwitchSetTest, AReadAskedRightAfterAChangeSeesIt) {
    std::vector<std::string> answers;
    switches->set(MacSwitch::screenSaverEnabled, false, [&](ErrorText error) {
        answers.push_back(error ? "set: " + *error : "set");
    });
    std::optional<std::vector<SwitchState>> seen;
    switches->read([&](const std::vector<SwitchState>& states) {
        seen = states;
        answers.push_back("read");
    });
    switches->perform(MacAction::lock, [&](ErrorText error) { answers.push_back(error ? "lock refused" : "lock"); });
    loop->runUntilIdle();
    ASSERT_TRUE(seen);
    // The set queues its own read behind the two requests already waiting, which is why it answers
    // last. The lock is refused here because trust was not granted, and the refusal still comes in
    // its turn.
    EXPECT_FALSE((*seen)[4].on) << "the read waited for the change before it";
    // The set answers after its own read of the result.
    EXPECT_THAT(answers, ElementsAre("read", "lock refused", "set"));
}

// On, off and on again are queued with no loop run between them. Each change must act on what the
// one before it left: the first makes an assertion, the second releases it, the third makes
// another. Had they looked at the state when they were asked, an assertion could be left with
// nobody to release it.
TEST_F(SwitchSetTest, ChangesAskedTogetherAreAppliedAndAnsweredInOrder) {
    std::vector<std::string> answers;
    const auto answer = [&](const char* what) {
        // The list is captured by reference and must outlive the loop run below; the label is
        // copied because it is a parameter of the outer lambda.
        return [&answers, what](ErrorText error) { answers.push_back(what + (error ? ": " + *error : std::string())); };
    };
    switches->set(MacSwitch::keepAwake, true, answer("awake on"));
    switches->set(MacSwitch::keepAwake, false, answer("awake off"));
    switches->set(MacSwitch::keepAwake, true, answer("awake on again"));
    loop->runUntilIdle();
    EXPECT_THAT(answers, ElementsAre("awake on", "awake off", "awake on again"));
    const auto held = power.assertions();
    ASSERT_EQ(held.size(), 1u) << "the first assertion was released, the second one holds";
    EXPECT_TRUE(state(MacSwitch::keepAwake).on);
    // The one the switches hold is the one still made: switching off releases it.
    EXPECT_EQ(set(MacSwitch::keepAwake, false), std::nullopt);
    EXPECT_TRUE(power.assertions().empty());
}

// The result code of the failed call goes into the text unchanged, and the same text ends the log
// line. No "now" line follows, since the read after the failure finds keepAwake off as before.
TEST_F(SwitchSetTest, AFailedAssertionIsReportedWithItsCodeAndHoldsNothing) {
    power.setCreateResult(-536870211);
    EXPECT_EQ(set(MacSwitch::keepAwake, true), "power assertion failed (-536870211)");
    EXPECT_TRUE(power.assertions().empty());
    EXPECT_THAT(lines, ElementsAre("[switch] keepAwake \u2192 on: power assertion failed (-536870211)"));
    EXPECT_FALSE(state(MacSwitch::keepAwake).on);
}

// Switching the screen saver off means writing an idle time of 0, so the old time is kept in the
// helper's own defaults for switching on again. In a step, "written" is the idle time afterwards
// and "saved" the remembered one.
TEST_F(SwitchSetTest, IdleTimeSaveAndRestoreSequences) {
    struct Step {
        bool on;
        std::int64_t written;
        std::optional<std::int64_t> saved;
    };
    struct Case {
        const char* what;
        std::optional<std::int64_t> start;
        std::vector<Step> steps;
    };
    // With no idle time set, off saves 1200 and writes 0, and on writes 1200 back. From 300, the
    // first off saves 300; the second finds 0 and must not save that, or on would restore 0 and
    // the screen saver would stay off. With nothing saved, on writes 1200 even over an existing
    // 450, and still saves nothing.
    const Case cases[] = {
        {"absent, off, on", std::nullopt, {{false, 0, 1200}, {true, 1200, 1200}}},
        {"300, off twice, on", 300, {{false, 0, 300}, {false, 0, 300}, {true, 300, 300}}},
        {"never saved, on", 450, {{true, 1200, std::nullopt}}},
    };
    for (const auto& c : cases) {
        // The saved time outlives a switch-on, so it is removed here; a value left by one row
        // would change what the next one restores.
        defaults->remove("screenSaverIdleTimeBefore");
        preferences.setHostValue("idleTime", "com.apple.screensaver",
                                 c.start ? std::optional<PreferenceValue>(PreferenceValue(*c.start)) : std::nullopt);
        for (const auto& step : c.steps) {
            EXPECT_EQ(set(MacSwitch::screenSaverEnabled, step.on), std::nullopt) << c.what;
            EXPECT_EQ(preferences.hostValue("idleTime", "com.apple.screensaver"),
                      std::optional<PreferenceValue>(PreferenceValue(step.written)))
                << c.what;
            EXPECT_EQ(defaults->integer("screenSaverIdleTimeBefore"), step.saved) << c.what;
            EXPECT_EQ(state(MacSwitch::screenSaverEnabled).on, step.on) << c.what;
        }
    }
}

// The failing synchronisation becomes the answer, so a phone is not told of a change that may not
// have been stored.
TEST_F(SwitchSetTest, AnIdleTimeThatIsNotSavedFails) {
    preferences.failSync("com.apple.screensaver", true);
    EXPECT_EQ(set(MacSwitch::screenSaverEnabled, false), "screen saver setting not saved");
}

// The preference says whether icons are shown, so the switch is its inverse: hide on writes false,
// hide off writes true. Finder is quit after the write and comes back by itself, which is why a
// second read follows 1.2 s later.
TEST_F(SwitchSetTest, HideDesktopWritesFindersPreferenceRestartsFinderAndReadsAgainLater) {
    const auto finder = apps.launch({"com.apple.finder", "Finder"});
    loop->runUntilIdle();
    // Taken after the loop has settled, so that work queued by Finder's launch is not counted as a
    // read of the set.
    const int before = reads();
    EXPECT_EQ(set(MacSwitch::hideDesktop, true), std::nullopt);
    EXPECT_EQ(preferences.appValue("CreateDesktop", "com.apple.finder"), std::optional<PreferenceValue>(false));
    // The quit application can still be looked up by the handle from its launch; a search by
    // bundle ID would find a restarted Finder instead.
    EXPECT_TRUE(apps.application(finder)->terminated);
    EXPECT_TRUE(state(MacSwitch::hideDesktop).on);
    EXPECT_THAT(lines, Contains("[switch] hideDesktop \u2192 on"));
    const int afterSet = reads();
    // A lower bound, as the point is that a read came with the set; the later read is compared
    // with the count taken here.
    EXPECT_GE(afterSet, before + 1);
    loop->advanceBy(seconds(1.2));
    EXPECT_GT(reads(), afterSet) << "the read 1.2 s later";
    EXPECT_FALSE(apps.applications("com.apple.finder").empty()) << "Finder came back";

    EXPECT_EQ(set(MacSwitch::hideDesktop, false), std::nullopt);
    EXPECT_EQ(preferences.appValue("CreateDesktop", "com.apple.finder"), std::optional<PreferenceValue>(true));
}

// Real shell scripts stand in for the two tools and leave files beside themselves, found through
// dirname "$0", as a record of their arguments. The order matters: defaults has to succeed before
// killall is run, so a failed write does not restart Finder for nothing.
TEST_F(SwitchSetTest, AFailingDefaultsToolRunsNoKillall) {
    mac::SwitchTools tools;
    tools.defaults = folder.tool("defaults", "echo \"$@\" > \"$(dirname \"$0\")/defaults.args\"; echo noise >&2; exit 4");
    tools.killall = folder.tool("killall", "touch \"$(dirname \"$0\")/killall.ran\"");
    make(tools);
    // The answer names the tool and its exit status; what the script wrote to standard error is
    // left out.
    EXPECT_EQ(set(MacSwitch::hideDesktop, true), "defaults ended with 4");
    EXPECT_EQ(folder.read("defaults.args"), "write com.apple.finder CreateDesktop -bool false\n");
    EXPECT_FALSE(folder.exists("killall.ran"));
    EXPECT_THAT(lines, Contains("[switch] hideDesktop \u2192 on: defaults ended with 4"));

    // And a working defaults is followed by killall with Finder's name; its status is the answer.
    tools.defaults = folder.tool("defaults", "exit 0");
    tools.killall = folder.tool("killall", "echo \"$@\" > \"$(dirname \"$0\")/killall.args\"; exit 1");
    make(tools);
    EXPECT_EQ(set(MacSwitch::hideDesktop, false), "killall ended with 1");
    EXPECT_EQ(folder.read("killall.args"), "Finder\n");
}

// On opens the engine's application. Off declares user activity at once and quits the engine 0.8 s
// later, so right after the answer the engine is still running and the stored state can lag
// behind.
TEST_F(SwitchSetTest, ScreenSaverOnOpensTheEngineAndOffEndsItAMomentLater) {
    EXPECT_EQ(set(MacSwitch::screenSaver, true), std::nullopt);
    EXPECT_THAT(catalog.opened(), ElementsAre("/System/Library/CoreServices/ScreenSaverEngine.app"));
    EXPECT_TRUE(state(MacSwitch::screenSaver).on);

    EXPECT_EQ(set(MacSwitch::screenSaver, false), std::nullopt);
    EXPECT_THAT(power.activities(), ElementsAre("Brevanto ends the screen saver"));
    EXPECT_TRUE(power.assertions().empty()) << "the activity's assertion is released";
    EXPECT_FALSE(apps.applications("com.apple.ScreenSaver.Engine").empty()) << "not yet";
    loop->advanceBy(seconds(0.8));
    EXPECT_TRUE(apps.applications("com.apple.ScreenSaver.Engine").empty());
    // 0.8 s and 0.4 s make 1.2 s, when the second read is due. The state changes with that read,
    // not at the moment the engine quits.
    loop->advanceBy(seconds(0.4));
    EXPECT_FALSE(state(MacSwitch::screenSaver).on) << "the read 1.2 s after the set sees it gone";

    // Off with no screen saver running still succeeds.
    EXPECT_EQ(set(MacSwitch::screenSaver, false), std::nullopt);
}

TEST_F(SwitchSetTest, ScreenSaverFailures) {
    catalog.failOpen("/System/Library/CoreServices/ScreenSaverEngine.app", "The application is damaged.");
    EXPECT_EQ(set(MacSwitch::screenSaver, true), "screen saver: The application is damaged.");
    // The result stays in force, so both switches that declare activity when turned off meet it:
    // the screen saver and the display.
    power.setActivityResult(-536870201);
    EXPECT_EQ(set(MacSwitch::screenSaver, false), "user activity failed (-536870201)");
    EXPECT_EQ(set(MacSwitch::displayOff, false), "user activity failed (-536870201)");
}

// Uses a second desktop whose catalog is empty, so the engine cannot be located at all. That gives
// another answer than an engine that is found but fails to open.
TEST_F(SwitchSetTest, ScreenSaverOnWithoutTheEngineInstalled) {
    auto bare = SimulatedDesktop::create(Runtime::manual(loop));
    // Replaced before make(), as the switches built by SetUp() belong to the first desktop.
    platform = simulatedPlatform(bare);
    {
        // The catalog is edited with the desktop's lock held; the block ends the lock before the
        // switches are made and used.
        auto held = bare->lock();
        bare->part<AppCatalogState>(held).installed.clear();
    }
    make();
    EXPECT_EQ(set(MacSwitch::screenSaver, true), "ScreenSaverEngine not found");
}

// The display is put to sleep by running pmset and woken by declaring user activity, so the two
// directions fail in different ways.
TEST_F(SwitchSetTest, DisplayOffRunsPmsetAndReadsAgainLaterAndOffDeclaresActivity) {
    EXPECT_EQ(set(MacSwitch::displayOff, true), std::nullopt);
    EXPECT_TRUE(power.mainDisplayAsleep());
    EXPECT_TRUE(state(MacSwitch::displayOff).on);
    EXPECT_EQ(set(MacSwitch::displayOff, false), std::nullopt);
    EXPECT_THAT(power.activities(), ElementsAre("Brevanto turns the display on"));
    EXPECT_FALSE(state(MacSwitch::displayOff).on);

    mac::SwitchTools tools;
    // The folder "missing" is never made, so the tool cannot be launched and there is no exit
    // status. The answer carries the system's message after the tool's name instead.
    tools.pmset = (folder.path() / "missing" / "pmset").string();
    make(tools);
    EXPECT_EQ(set(MacSwitch::displayOff, true), "pmset: No such file or directory");
    EXPECT_THAT(lines, Contains("[switch] displayOff \u2192 on: pmset: No such file or directory"));
}

// Counts reads at two moments: after the set has answered, and 1.2 s later. For keepAwake the
// counts are before + 1 and before + 1; for hideDesktop, whose effect takes a while to show,
// before + 1 and before + 2. The switches are not started here, so no polling timer adds reads of
// its own.
TEST_F(SwitchSetTest, EverySetReadsAtOnceAndThreeOfThemAgainAfterASecondAndAFifth) {
    struct Case {
        MacSwitch which;
        bool later;
    };
    const Case cases[] = {{MacSwitch::keepAwake, false}, {MacSwitch::screenSaverEnabled, false},
                          {MacSwitch::hideDesktop, true}, {MacSwitch::displayOff, true}};
    for (const auto& c : cases) {
        const int before = reads();
        bool answered = false;
        switches->set(c.which, true, [&](ErrorText) { answered = true; });
        loop->runUntilIdle();
        ASSERT_TRUE(answered);
        EXPECT_EQ(reads(), before + 1);
        loop->advanceBy(seconds(1.2));
        EXPECT_EQ(reads(), before + (c.later ? 2 : 1));
    }
}

// Dark mode: the permission first, then the script on the switches' queue.
class DarkModeTest : public SwitchSetTest {};

// Consent given beforehand means no prompt, and so no log line about System Events either. The
// journal must hold exactly one script.
TEST_F(DarkModeTest, WithThePermissionGrantedTheScriptRunsAtOnce) {
    apps.launch({"com.apple.systemevents", "System Events"});
    automation.setConsent("com.apple.systemevents", AutomationPermission::allowed);
    EXPECT_EQ(set(MacSwitch::darkMode, true), std::nullopt);
    EXPECT_THAT(scripts.journal(), ElementsAre(kDarkOn));
    EXPECT_TRUE(preferences.dark());
    EXPECT_TRUE(state(MacSwitch::darkMode).on);
    EXPECT_THAT(lines, Not(Contains(::testing::HasSubstr("System Events"))));
    EXPECT_THAT(lines, Contains("[switch] darkMode \u2192 on"));
    EXPECT_TRUE(automation.prompts().empty());
}

// Follows the longest way to dark mode: the switch is marked as needing permission, System Events
// is started, the prompt is answered, the mark is taken away and the script runs. No consent is
// set up, so the simulated desktop begins in the state where the user has not been asked.
TEST_F(DarkModeTest, NeverAskedShowsTheNeedFirstStartsSystemEventsAsksAndThenRunsTheScript) {
    bool sawNeed = false;
    // Noted as it happens, because the mark is gone again when the set has answered. Dark mode is
    // at position 0.
    switches->onChange = [&](const std::vector<SwitchState>& states) {
        if (states[0].needsPermission) sawNeed = true;
    };
    std::optional<ErrorText> answer;
    switches->set(MacSwitch::darkMode, true, [&](ErrorText e) { answer = e; });
    loop->runUntilIdle();
    EXPECT_TRUE(sawNeed) << "the switch reads as needing the permission while the user is asked";
    EXPECT_FALSE(answer) << "System Events gets 0.8 s to start";
    EXPECT_FALSE(apps.applications("com.apple.systemevents").empty()) << "started in the background";
    EXPECT_FALSE(apps.frontmostApplication() && apps.frontmostApplication()->bundleID == std::string("com.apple.systemevents"));
    // 790 ms is just short of the 0.8 s wait and 810 ms just past it, so a shorter or longer delay
    // fails on one side or the other.
    loop->advanceBy(milliseconds(790));
    EXPECT_FALSE(answer);
    loop->advanceBy(milliseconds(20));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::nullopt);
    EXPECT_THAT(automation.prompts(), ElementsAre("com.apple.systemevents"));
    EXPECT_THAT(lines, Contains("[switch] System Events: allowed"));
    EXPECT_FALSE(state(MacSwitch::darkMode).needsPermission);
    EXPECT_TRUE(state(MacSwitch::darkMode).on);
}

// A row sets the consent found, the user's answer if a prompt comes, and the script's outcome if
// it gets that far. "refused" is whether the switch is marked afterwards: a refusal marks it, an
// unknown permission or an ordinary script error does not.
TEST_F(DarkModeTest, RefusalsAndScriptErrors) {
    struct Case {
        const char* what;
        std::optional<int> consent;      // none: no target can be made
        int answer;
        std::optional<ScriptOutcome> outcome;
        ErrorText error;
        bool refused;
    };
    ScriptOutcome notAllowed;
    // A script can be turned away although consent was reported as given. Error -1743 is treated
    // as such a refusal and marks the switch, while -2753 below is passed on with its number and
    // message.
    notAllowed.error = ScriptOutcome::Error{-1743, "Not authorized"};
    ScriptOutcome other;
    other.error = ScriptOutcome::Error{-2753, "The variable x is not defined."};
    ScriptOutcome bare;
    // With neither number nor message, the number reads as 0 and the text as empty, giving "dark
    // mode: 0: ".
    bare.error = ScriptOutcome::Error{std::nullopt, std::nullopt};
    const ScriptOutcome noScript{false, std::nullopt, std::nullopt};
    const Case cases[] = {
        {"user declines", AutomationPermission::wouldAsk, AutomationPermission::denied, std::nullopt,
         "dark mode: Automation for System Events denied", true},
        {"denied before", AutomationPermission::denied, AutomationPermission::denied, std::nullopt,
         "dark mode: Automation for System Events denied", true},
        {"no target", std::nullopt, 0, std::nullopt, "dark mode: Automation for System Events unknown", false},
        {"script refused", AutomationPermission::allowed, 0, notAllowed,
         "dark mode: Automation for System Events not allowed", true},
        {"script error", AutomationPermission::allowed, 0, other, "dark mode: -2753: The variable x is not defined.", false},
        {"error without number or message", AutomationPermission::allowed, 0, bare, "dark mode: 0: ", false},
        {"no script object", AutomationPermission::allowed, 0, noScript, "dark mode: cannot create the script", false},
    };
    for (const auto& c : cases) {
        // Clears the mark a previous row may have left, so that the check below speaks for this
        // row alone.
        answerPermission(false);
        automation.setNoTarget("com.apple.systemevents", !c.consent);
        if (c.consent) automation.setConsent("com.apple.systemevents", *c.consent);
        automation.setAnswer("com.apple.systemevents", c.answer);
        // An outcome is queued just for the rows that reach the script; one queued for a refused
        // row would wait and be used up by a later row.
        if (c.outcome) scripts.answerNext(*c.outcome);
        EXPECT_EQ(set(MacSwitch::darkMode, true), c.error) << c.what;
        EXPECT_EQ(state(MacSwitch::darkMode).needsPermission, c.refused) << c.what;
        EXPECT_FALSE(preferences.dark()) << c.what;
    }
}

// Lock, sleep, the permission and the tool runner.
class SwitchActionsTest : public SwitchSetTest {};

// The answer is given before pmset runs, so the caller has it while the Mac is still awake. The
// tool is due after 0.4 s: nothing at 390 ms, its argument on file at 410 ms.
TEST_F(SwitchActionsTest, SleepAnswersAtOnceAndPmsetRunsAMomentLater) {
    mac::SwitchTools tools;
    tools.pmset = folder.tool("pmset", "echo \"$@\" > \"$(dirname \"$0\")/pmset.args\"");
    make(tools);
    EXPECT_EQ(perform(MacAction::sleep), std::nullopt);
    EXPECT_THAT(lines, ElementsAre("[action] sleep"));
    loop->advanceBy(milliseconds(390));
    EXPECT_FALSE(folder.exists("pmset.args"));
    loop->advanceBy(milliseconds(20));
    EXPECT_EQ(folder.read("pmset.args"), "sleepnow\n");
}

TEST_F(SwitchActionsTest, SleepOnTheSimulatedDesktopNeverReachesTheMachine) {
    EXPECT_EQ(perform(MacAction::sleep), std::nullopt);
    loop->advanceBy(seconds(0.5));
    EXPECT_EQ(power.sleeps().size(), 1u);
}

TEST_F(SwitchActionsTest, LockPostsControlCommandQDownAndUpOnlyWhenTrusted) {
    EXPECT_EQ(perform(MacAction::lock), "lock: device control (Accessibility) not allowed");
    // "lock" stands twice because the log line puts the action's name before an error text that
    // begins with the same word.
    EXPECT_THAT(lines, ElementsAre("[action] lock: lock: device control (Accessibility) not allowed"));
    EXPECT_TRUE(keys.journal().empty());

    accessibility.setTrusted(true);
    lines.clear();
    EXPECT_EQ(perform(MacAction::lock), std::nullopt);
    EXPECT_THAT(lines, ElementsAre("[action] lock"));
    const auto posted = keys.journal();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].keyCode, 12);
    EXPECT_TRUE(posted[0].down);
    // Control is 0x40000 and Command 0x100000, together 0x140000. Key up carries the same flags as
    // key down, so both events belong to the same shortcut.
    EXPECT_EQ(posted[0].flags, 0x140000u);
    EXPECT_EQ(posted[1].keyCode, 12);
    EXPECT_FALSE(posted[1].down);
    EXPECT_EQ(posted[1].flags, 0x140000u);
    EXPECT_EQ(posted[0].at, posted[1].at) << "no pause";

    keys.clearJournal();
    // Trust is still given, so this reaches the step after the permission check, where the event
    // itself cannot be made.
    keys.setCanMakeEvents(false);
    EXPECT_EQ(perform(MacAction::lock), "lock: no key event");
}

// Dark mode is the switch with a permission to ask for. For another one the completion still comes
// through the loop, not inside the call, so callers can rely on one order.
TEST_F(SwitchActionsTest, AllowForAnotherSwitchDoesNothing) {
    const int before = reads();
    bool done = false;
    switches->allow(MacSwitch::keepAwake, [&] { done = true; });
    EXPECT_FALSE(done);
    loop->runUntilIdle();
    EXPECT_TRUE(done);
    EXPECT_EQ(reads(), before);
    EXPECT_TRUE(panes.opened().empty());
}

// The settings pane opens where asking did not settle the matter: after a refusal, and when the
// permission cannot be determined. The mark on the switch follows a refusal alone, so the last row
// opens the pane and leaves dark mode unmarked.
TEST_F(SwitchActionsTest, AllowForDarkMode) {
    struct Case {
        const char* what;
        std::optional<int> consent;
        int answer;
        bool pane;
        bool refused;
    };
    const Case cases[] = {
        {"granted already", AutomationPermission::allowed, 0, false, false},
        {"user approves", AutomationPermission::wouldAsk, AutomationPermission::allowed, false, false},
        {"user declines", AutomationPermission::wouldAsk, AutomationPermission::denied, true, true},
        {"undeterminable", std::nullopt, 0, true, false},
    };
    apps.launch({"com.apple.systemevents", "System Events"});
    for (const auto& c : cases) {
        // Starts from a marked switch, so the rows that expect no mark show that allow() takes it
        // away.
        answerPermission(true);
        // The list of opened panes runs on through the rows, so a row is judged by what it adds: 1
        // or 0.
        const auto panesBefore = panes.opened().size();
        automation.setNoTarget("com.apple.systemevents", !c.consent);
        if (c.consent) automation.setConsent("com.apple.systemevents", *c.consent);
        automation.setAnswer("com.apple.systemevents", c.answer);
        bool done = false;
        switches->allow(MacSwitch::darkMode, [&] { done = true; });
        loop->runUntilIdle();
        EXPECT_TRUE(done) << c.what << ": System Events runs, so nothing waits";
        EXPECT_EQ(panes.opened().size(), panesBefore + (c.pane ? 1 : 0)) << c.what;
        if (c.pane) {
            EXPECT_EQ(panes.opened().back(), "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation");
        }
        EXPECT_EQ(state(MacSwitch::darkMode).needsPermission, c.refused) << c.what;
    }
}

// The name in the messages is the last part of the path. The script's output on both streams is
// left out of the answer, and a path that does not exist gives the system's message instead of an
// exit status.
TEST_F(SwitchActionsTest, TheToolRunnerNamesTheToolInItsFailures) {
    const std::string three = folder.tool("open", "echo said something; echo and complained >&2; exit 3");
    EXPECT_EQ(switches->runTool(three, {"-g", "x"}), "open ended with 3");
    EXPECT_EQ(switches->runTool(folder.tool("true", "exit 0"), {}), std::nullopt);
    EXPECT_EQ(switches->runTool((folder.path() / "nowhere" / "pmset").string(), {}), "pmset: No such file or directory");
}

}  // namespace
}  // namespace brevanto::testing
