// The call actions on virtual time: Teams' and Meet's shortcuts with their timeline, Zoom's
// buttons, and the failure texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CallTestSupport.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;

// The Command flag 0x100000 and the Shift flag 0x020000 combined.
constexpr std::uint64_t kCommandShift = 0x120000;

// The loop, the simulated desktop and the journals come from CallWorld. Time stands still unless a
// test advances the loop, which is what makes checks to the millisecond possible.
class CallActionsTest : public ::testing::Test, protected CallWorld {
protected:
    // Starts the action; `result` is set once its completion runs.
    void start(CallAction action, CallApp app, const std::string& name, std::int32_t pid) {
        // Both are cleared first because some tests run several actions on one fixture, and an
        // earlier outcome must not pass for the new one.
        result.reset();
        finished = false;
        // A pid of 0 stands for an app that is not running and is handed on as no application at
        // all.
        calls->perform(action, app, name, pid ? running(pid) : std::nullopt, [this](ErrorText text) {
            finished = true;
            result = std::move(text);
        });
    }
    // Runs the action to its end (at most 2 s of virtual time).
    ErrorText perform(CallAction action, CallApp app, const std::string& name, std::int32_t pid) {
        start(action, app, name, pid);
        // The completion must not run inside calls->perform, even for failures known at once. This
        // is checked before the clock moves, so a synchronous completion shows up here.
        EXPECT_FALSE(finished) << "the completion came before perform returned";
        // The clock moves in steps of 100 ms and stops at the first step after completion, so it
        // can overshoot. Tests that need exact times read them from the journal entries instead of
        // the loop.
        for (int i = 0; i < 20 && !finished; ++i) loop->advanceBy(milliseconds(100));
        EXPECT_TRUE(finished);
        // If the action never finished this is empty, just as after a success; only the check on
        // finished above tells the two apart.
        return result;
    }
    std::optional<std::int32_t> front() const {
        auto app = apps->frontmostApplication();
        return app ? std::optional<std::int32_t>(app->pid) : std::nullopt;
    }
    // The journal also holds attribute writes and other actions such as AXRaise. Only button
    // presses are kept, in the order they were made.
    std::vector<AXWrite> presses() const {
        std::vector<AXWrite> list;
        for (const auto& write : ax->journal()) {
            if (write.action && write.name == "AXPress") list.push_back(write);
        }
        return list;
    }

    bool finished = false;
    ErrorText result;
};

TEST_F(CallActionsTest, TeamsComesToTheFrontForItsShortcutAndGivesItBack) {
    const auto teams = callApps.launchTeams();
    const std::int32_t editor = apps->launch({"com.apple.TextEdit", "TextEdit", ActivationPolicy::regular, false, true});
    loop->runUntilIdle();
    // The return of focus at the end proves something only if the editor, not Teams, is in front
    // at the start.
    ASSERT_EQ(front(), editor);

    // The timeline from here: Teams comes to the front at 0 ms, the keys are posted at 200 ms, and
    // the editor is back at 280 ms, when the action also completes.
    const TimePoint t0 = loop->now();
    start(CallAction::toggleMute, CallApp::teams, "Teams", teams.pid);
    EXPECT_EQ(front(), teams.pid);
    // One millisecond short of the posting time, so a shortcut sent too early is caught; the next
    // step of 1 ms then has to bring it.
    loop->advanceBy(milliseconds(199));
    EXPECT_TRUE(keys->journal().empty());
    loop->advanceBy(milliseconds(1));
    const auto posted = keys->journal();
    ASSERT_EQ(posted.size(), 2u);
    // The first entry is the key going down and the second the key going up. Both carry the same
    // flags and the same time.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(posted[i].kind, PostedKey::Kind::key);
        EXPECT_EQ(posted[i].keyCode, 46);
        EXPECT_EQ(posted[i].down, i == 0);
        EXPECT_EQ(posted[i].flags, kCommandShift);
        EXPECT_EQ(posted[i].at - t0, milliseconds(200));
    }
    EXPECT_TRUE(callApps.muted(teams.pid)) << "Teams took the shortcut while in front";
    // This reaches 279 ms, where Teams must still be in front and the action unfinished. The
    // following millisecond changes both together.
    loop->advanceBy(milliseconds(79));
    EXPECT_EQ(front(), teams.pid);
    EXPECT_FALSE(finished);
    loop->advanceBy(milliseconds(1));
    EXPECT_EQ(front(), editor);
    EXPECT_TRUE(finished);
    EXPECT_EQ(result, std::nullopt);
}

TEST_F(CallActionsTest, TeamsAlreadyInFrontActivatesNoOtherApp) {
    const auto teams = callApps.launchTeams();
    apps->activate(teams.pid);
    loop->runUntilIdle();
    std::vector<std::int32_t> activated;
    // Subscribed only after the setup has settled, so the activation that first brought Teams
    // forward is not counted.
    auto subscription = apps->observe(WorkspaceNote::didActivate, [&](const WorkspaceNote& note) {
        if (note.app) activated.push_back(note.app->pid);
    });
    EXPECT_EQ(perform(CallAction::toggleCamera, CallApp::teams, "Teams", teams.pid), std::nullopt);
    // One entry: Teams is activated even though it is in front already, and afterwards there is no
    // other app to give the focus back to.
    EXPECT_THAT(activated, ElementsAre(teams.pid));
    EXPECT_EQ(keys->journal().size(), 2u);
    EXPECT_FALSE(callApps.cameraOn(teams.pid));
}

TEST_F(CallActionsTest, EachShortcutHasItsKeyAndFlags) {
    struct Case {
        CallApp app;
        CallAction action;
        std::uint16_t key;
        std::uint64_t flags;
    };
    const std::vector<Case> cases{
        {CallApp::teams, CallAction::toggleMute, 46, 0x120000}, {CallApp::teams, CallAction::toggleCamera, 31, 0x120000},
        {CallApp::teams, CallAction::leave, 4, 0x120000},       {CallApp::meet, CallAction::toggleMute, 2, 0x100000},
        {CallApp::meet, CallAction::toggleCamera, 14, 0x100000}, {CallApp::meet, CallAction::toggleHand, 4, 0x140000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(codec::rawValue(c.app)) + " " + std::string(codec::rawValue(c.action)));
        // Each row launches its own app, so the state one shortcut leaves behind does not carry
        // over to the next row.
        const auto call = c.app == CallApp::teams ? callApps.launchTeams() : callApps.launchMeet();
        // The journal would otherwise keep the keys of earlier rows, and the count of two below
        // would fail from the second row on.
        keys->clearJournal();
        EXPECT_EQ(perform(c.action, c.app, "x", call.pid), std::nullopt);
        const auto posted = keys->journal();
        ASSERT_EQ(posted.size(), 2u);
        EXPECT_EQ(posted[0].keyCode, c.key);
        EXPECT_EQ(posted[0].flags, c.flags);
        EXPECT_EQ(posted[1].keyCode, c.key);
        EXPECT_EQ(posted[1].flags, c.flags);
    }
}

TEST_F(CallActionsTest, MeetRaisesItsWindowBeforeTheBrowserComesToTheFront) {
    const auto meet = callApps.launchMeet();
    const std::int32_t editor = apps->launch({"com.apple.TextEdit", "TextEdit", ActivationPolicy::regular, false, true});
    loop->runUntilIdle();
    std::optional<std::int32_t> frontAtRaise;
    // The front app is noted at the very moment of the raise. Looking afterwards would prove
    // nothing about the order, since the editor is in front again when the action ends.
    ax->follow([&](const AXWrite& write) {
        if (write.name == "AXRaise") frontAtRaise = front();
    });
    EXPECT_EQ(perform(CallAction::toggleHand, CallApp::meet, "Meet", meet.pid), std::nullopt);
    ASSERT_TRUE(frontAtRaise) << "the Meet window was not raised";
    // The editor still being in front shows that the window was raised before the browser was
    // activated, so the browser comes forward with the Meet window on top.
    EXPECT_EQ(*frontAtRaise, editor);
    const auto raises = ax->journal();
    EXPECT_TRUE(std::any_of(raises.begin(), raises.end(),
                            [&](const AXWrite& w) { return w.name == "AXRaise" && w.element == meet.window; }));
    EXPECT_TRUE(callApps.handRaised(meet.pid));
    EXPECT_EQ(front(), editor);
}

TEST_F(CallActionsTest, ZoomRaisesTheHandFromItsReactionsPanelAfter400ms) {
    const auto zoom = callApps.launchZoom();
    const TimePoint t0 = loop->now();
    EXPECT_EQ(perform(CallAction::toggleHand, CallApp::zoom, "Zoom", zoom.pid), std::nullopt);
    const auto pressed = presses();
    ASSERT_EQ(pressed.size(), 2u);
    EXPECT_EQ(pressed[0].element, zoom.hand);
    // The first press carries the starting time, so it happens without any delay; only the second
    // one waits for the panel to open.
    EXPECT_EQ(pressed[0].at, t0);
    // The second press goes to a different element, the raise-hand button inside the panel, and
    // not to the toolbar button again.
    EXPECT_NE(pressed[1].element, zoom.hand);
    EXPECT_EQ(pressed[1].at - t0, milliseconds(400));
    EXPECT_TRUE(callApps.handRaised(zoom.pid));
    EXPECT_EQ(calls->read(CallApp::zoom, running(zoom.pid)).handRaised, true);
}

TEST_F(CallActionsTest, ZoomLeavesWithOrWithoutAConfirmation) {
    for (bool confirms : {true, false}) {
        callApps.setZoomLeaveConfirms(confirms);
        const auto zoom = callApps.launchZoom();
        // Without this the second pass would also count the two presses of the first.
        ax->clearJournal();
        EXPECT_EQ(perform(CallAction::leave, CallApp::zoom, "Zoom", zoom.pid), std::nullopt);
        // Two presses are the leave button and then its confirmation. When Zoom does not ask, the
        // single press has to be enough and the missing confirmation is no failure.
        EXPECT_EQ(presses().size(), confirms ? 2u : 1u);
        EXPECT_FALSE(callApps.inCall(zoom.pid));
    }
}

TEST_F(CallActionsTest, FailuresNameWhatWasMissing) {
    struct Case {
        std::string what;
        std::function<std::int32_t()> setUp;  // the app's pid; 0: none running
        CallApp app;
        CallAction action;
        std::string expected;
    };
    // The two Meet rows for leave show the order of the checks: with a Meet window the answer is
    // "not in Meet", but without one the missing window is reported first.
    const std::vector<Case> cases{
        {"untrusted", [&] { ax->setTrusted(false); return callApps.launchZoom().pid; }, CallApp::zoom,
         CallAction::toggleMute, "accessibility not allowed"},
        {"not running", [] { return 0; }, CallApp::zoom, CallAction::toggleMute, "call app not running"},
        {"teams hand", [&] { return callApps.launchTeams().pid; }, CallApp::teams, CallAction::toggleHand,
         "not in Teams"},
        {"meet leave", [&] { return callApps.launchMeet().pid; }, CallApp::meet, CallAction::leave, "not in Meet"},
        {"no meet window", [&] { return callApps.launchMeet("com.google.Chrome", false, "Inbox").pid; },
         CallApp::meet, CallAction::leave, "meet window not found"},
        {"facetime", [&] { return apps->launch({"com.apple.FaceTime", "FaceTime"}); }, CallApp::facetime,
         CallAction::toggleCamera, "no controls for FaceTime"},
        {"zoom without audio",
         [&] {
             // The app runs and has a window, but the window holds no controls, so the search for
             // the audio button comes back empty.
             const std::int32_t pid = apps->launch({"us.zoom.xos", "zoom.us"});
             appWithWindow(pid, "Zoom");
             return pid;
         },
         CallApp::zoom, CallAction::toggleMute, "audio not found"},
        {"zoom video press refused",
         [&] {
             const auto zoom = callApps.launchZoom();
             ax->failWrite(zoom.camera, "AXPress", axerror::cannotComplete);
             return zoom.pid;
         },
         CallApp::zoom, CallAction::toggleCamera, "press video failed"},
        {"zoom react refused",
         [&] {
             // The toolbar button itself refuses, so the action fails at its first press and the
             // text names "react".
             const auto zoom = callApps.launchZoom();
             ax->failWrite(zoom.hand, "AXPress", axerror::cannotComplete);
             return zoom.pid;
         },
         CallApp::zoom, CallAction::toggleHand, "press react failed"},
        {"zoom panel never opens",
         [&] {
             callApps.setZoomReactionsDelay(std::nullopt);
             return callApps.launchZoom().pid;
         },
         CallApp::zoom, CallAction::toggleHand, "raise hand not found"},
        {"zoom panel opens too late",
         [&] {
             // The panel is searched 400 ms after the first press. An opening delay of 500 ms
             // misses that moment and reads like a panel that never opens, while the usual 150 ms
             // is in time.
             callApps.setZoomReactionsDelay(milliseconds(500));
             return callApps.launchZoom().pid;
         },
         CallApp::zoom, CallAction::toggleHand, "raise hand not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Trust and the panel delay are put back before every row because some rows change them.
        // The row's own setUp has to run after these resets or they would undo it.
        ax->setTrusted(true);
        callApps.setZoomReactionsDelay(milliseconds(150));
        const std::int32_t pid = c.setUp();
        // Only the FaceTime failure repeats the name it was given; the other expected texts
        // contain no "x".
        const std::string name = c.app == CallApp::facetime ? "FaceTime" : "x";
        EXPECT_EQ(perform(c.action, c.app, name, pid), c.expected);
    }
}

TEST_F(CallActionsTest, ARefusedRaiseHandPressFails) {
    const auto zoom = callApps.launchZoom();
    start(CallAction::toggleHand, CallApp::zoom, "Zoom", zoom.pid);
    // Late enough for the panel to be open and early enough for its button to be unpressed, since
    // that press comes at 400 ms. The refusal has to be set up in between.
    loop->advanceBy(milliseconds(200));
    // The raise-hand button exists now: the newest element of Zoom with a "✋" description.
    std::optional<AXElement> raise;
    // Later matches overwrite earlier ones, so the highest matching node number below 100 is kept.
    for (std::uint64_t node = 1; node < 100; ++node) {
        const AXElement candidate{zoom.pid, node};
        auto attributes = ax->attributes(candidate);
        auto description = attributes.find("AXDescription");
        // Attribute values can hold several types, so the string is checked before it is taken
        // out. The rfind from position 0 that returns 0 is a "starts with" test.
        if (description != attributes.end() && std::get_if<std::string>(&description->second) &&
            std::get<std::string>(description->second).rfind("\u270b", 0) == 0) {
            raise = candidate;
        }
    }
    ASSERT_TRUE(raise);
    ax->failWrite(*raise, "AXPress", axerror::cannotComplete);
    for (int i = 0; i < 10 && !finished; ++i) loop->advanceBy(milliseconds(100));
    // The text differs from "press react failed", which belongs to the first press. If the action
    // never completed, the result would be empty and this would fail as well.
    EXPECT_EQ(result, "press failed");
}

}  // namespace
}  // namespace brevanto::testing
