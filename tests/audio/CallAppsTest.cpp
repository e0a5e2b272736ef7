// Which call app a call belongs to and what its controls show, on the simulated desktop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CallTestSupport.h"

namespace brevanto::testing {
namespace {

using Found = audio::CallApps::Found;
using Reading = audio::CallApps::Reading;

class CallFindTest : public ::testing::Test, protected CallWorld {
public:
    CallFindTest() {
        // Workspace order: stable Chrome before its beta.
        chrome = callApps.launchMeet("com.google.Chrome").pid;
        chromeBeta = callApps.launchMeet("com.google.Chrome.beta").pid;
        // Edge is a browser without a Meet window: its title begins with "Google" but does not
        // name Meet, so the app has to come out as other.
        edge = apps->launch({"com.microsoft.edgemac", "Microsoft Edge"});
        appWithWindow(edge, "Google Docs");
        zoom = callApps.launchZoom().pid;
        facetime = apps->launch({"com.apple.FaceTime", "FaceTime"});
        recorder = apps->launch({"com.example.Recorder", "Recorder"});
        // Lets whatever the launches have queued finish, so that each lookup sees the complete
        // desktop.
        loop->runUntilIdle();
    }

    // These have to be public: the case table takes pointers such as &CallFindTest::zoom, and the
    // test classes derived from this one could not form them for protected members.
    std::int32_t chrome = 0, chromeBeta = 0, edge = 0, zoom = 0, facetime = 0, recorder = 0;
};

TEST_F(CallFindTest, EachStageScansTheWholeListBeforeTheNext) {
    struct Case {
        std::vector<std::string> micApps;
        std::optional<CallApp> app;
        std::string name;
        // A pointer to a member instead of a pid, because the pids are known only once the fixture
        // has launched its apps. The loop resolves it with this->*.
        std::int32_t CallFindTest::*running;  // null: none
    };
    // Chrome's helper comes first in the Teams row, yet Teams wins, because the whole list is
    // searched for Teams before Meet is tried. "com.google.Chromebook" begins like Chrome's
    // identifier but has no dot after it, so it does not count as Chrome and keeps its identifier
    // as the name.
    const std::vector<Case> cases{
        {{}, std::nullopt, "", nullptr},
        // Teams is not running: found by its helper, without an app to read.
        {{"com.google.Chrome.helper", "com.microsoft.teams2"}, CallApp::teams, "Teams", nullptr},
        {{"com.example.Recorder", "us.zoom.CptHost"}, CallApp::zoom, "Zoom", &CallFindTest::zoom},
        {{"com.google.Chrome.helper"}, CallApp::meet, "Meet", &CallFindTest::chrome},
        // The beta's helper is matched by prefix, and stable Chrome comes first.
        {{"com.google.Chrome.beta.helper"}, CallApp::meet, "Meet", &CallFindTest::chrome},
        // Edge shows no Meet window: other, found through the helper's app.
        {{"com.microsoft.edgemac.helper"}, CallApp::other, "Microsoft Edge", &CallFindTest::edge},
        {{"com.google.Chromebook"}, CallApp::other, "com.google.Chromebook", nullptr},
        {{"com.example.Recorder", "com.apple.avconference"}, CallApp::facetime, "FaceTime", &CallFindTest::facetime},
        {{"com.apple.FaceTime.helper"}, CallApp::facetime, "FaceTime", &CallFindTest::facetime},
        {{"com.example.Recorder", "pid 9"}, CallApp::other, "Recorder", &CallFindTest::recorder},
        {{"pid 123"}, CallApp::other, "pid 123", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.micApps));
        const auto found = calls->find(c.micApps);
        if (!c.app) {
            EXPECT_FALSE(found);
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(found->app, *c.app);
        EXPECT_EQ(found->name, c.name);
        // A call app can be recognised by its helper while the app itself is not running. Such
        // rows expect a name but no application.
        if (c.running) {
            ASSERT_TRUE(found->running);
            EXPECT_EQ(found->running->pid, this->*c.running);
        } else {
            EXPECT_FALSE(found->running);
        }
    }
}

TEST_F(CallFindTest, WithoutAccessibilityOnlyMeetFallsThrough) {
    ax->setTrusted(false);
    const auto meet = calls->find({"com.google.Chrome.helper"});
    ASSERT_TRUE(meet);
    // Meet is recognised by a window title, which cannot be read without the permission, so the
    // browser itself is named instead. Zoom and FaceTime are found by identifier alone and are
    // unaffected.
    EXPECT_EQ(meet->app, CallApp::other);
    EXPECT_EQ(meet->name, "Google Chrome");
    EXPECT_EQ(calls->find({"us.zoom.xos"})->app, CallApp::zoom);
    EXPECT_EQ(calls->find({"com.apple.FaceTime"})->app, CallApp::facetime);
    // A refused permission reads as nothing known, not as unmuted: both states stay empty and no
    // action is offered.
    EXPECT_EQ(calls->read(CallApp::zoom, running(zoom)), Reading{});
}

// The title names what a press would do, so "Unmute" means the microphone is muted now and gives
// true. English titles must start with the word, while the German "Ton stummschalten" shows that
// there the word may come later. A title that fits neither gives no value, so an unknown state is
// not taken for unmuted.
TEST(CallMuteState, ReadsTheButtonTitleInGermanAndEnglish) {
    const std::vector<std::pair<std::string, std::optional<bool>>> cases{
        {"Unmute (\u2318 \u21e7 M)", true},
        {"UNMUTE my audio", true},
        {"Mute", false},
        {"mUTE my audio", false},
        {"Stummschaltung aufheben", true},
        {"Stummschalten", false},
        {"Ton stummschalten", false},
        {"Mikrofon wieder aktivieren", true},
        // "contains" and "starts with" are not the same test.
        {"Please unmute", std::nullopt},
        {"Turn mute off", std::nullopt},
        {"Leave", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [title, muted] : cases) EXPECT_EQ(audio::CallApps::muteState(title), muted) << title;
}

class CallReadTest : public ::testing::Test, protected CallWorld {};

TEST_F(CallReadTest, EachAppReadsItsOwnControls) {
    const auto teams = callApps.launchTeams(true);
    const auto zoom = callApps.launchZoom(false);
    const auto meet = callApps.launchMeet("com.google.Chrome", true);
    // A reading is the mute state, the raised hand and the available actions. Teams shows no hand
    // state and offers no toggleHand, which agrees with that action failing as "not in Teams".
    EXPECT_EQ(calls->read(CallApp::teams, running(teams.pid)),
              (Reading{true, std::nullopt, {CallAction::toggleMute, CallAction::toggleCamera, CallAction::leave}}));
    EXPECT_EQ(calls->read(CallApp::zoom, running(zoom.pid)),
              (Reading{false, false,
                       {CallAction::toggleMute, CallAction::toggleCamera, CallAction::toggleHand, CallAction::leave}}));
    // Meet offers the hand but not leave, the reverse of Teams.
    EXPECT_EQ(calls->read(CallApp::meet, running(meet.pid)),
              (Reading{true, false, {CallAction::toggleMute, CallAction::toggleCamera, CallAction::toggleHand}}));
    // FaceTime and other apps have no controls here.
    EXPECT_EQ(calls->read(CallApp::facetime, running(teams.pid)), Reading{});
    // Without a running application there is nothing to read, so not even the fixed list of Teams
    // actions is returned.
    EXPECT_EQ(calls->read(CallApp::teams, std::nullopt), Reading{});
}

TEST_F(CallReadTest, AHungAppReadsEmpty) {
    const auto teams = callApps.launchTeams();
    ax->setHung(teams.pid, true);
    // An app that does not answer gives the same empty reading as one without controls. The list
    // of actions is empty too, so no buttons are offered that could not work.
    EXPECT_EQ(calls->read(CallApp::teams, running(teams.pid)), Reading{});
}

TEST_F(CallReadTest, ZoomsRaisedHandIsAReactionNamingAHand) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"Reaction: Raised hand", true},
        {"Reaction: RAISED HAND", true},
        {"reaction: raised hand", false},  // "Reaction:" keeps its case
        {"Reaction: thumbs up", false},
        {"Raised hand", false},
    };
    for (const auto& [description, raised] : cases) {
        const auto zoom = callApps.launchZoom();
        const AXElement reaction = ax->addElement(zoom.pid, {{"AXDescription", description}});
        // Replaces everything in the window by the reaction and the microphone, so the result
        // depends on this one description. Each case launches a new Zoom, so no earlier reaction
        // is in the way.
        ax->set(zoom.window, "AXChildren", std::vector<AXElement>{reaction, zoom.microphone});
        EXPECT_EQ(calls->read(CallApp::zoom, running(zoom.pid)).handRaised, raised) << description;
    }
}

TEST_F(CallReadTest, MeetHandButtonsInEitherOrderReadRaised) {
    struct Case {
        std::vector<std::string> buttons;
        std::optional<bool> muted;
        std::optional<bool> hand;
    };
    // A "Lower hand" button means the hand is up, and it wins over "Raise hand" whichever comes
    // first. For the microphone the last button decides instead: "Turn on" alone would read muted,
    // but the "Turn off" after it makes the result false.
    const std::vector<Case> cases{
        {{"Raise hand", "Lower hand"}, std::nullopt, true},
        {{"Lower hand", "Raise hand"}, std::nullopt, true},
        {{"Melden"}, std::nullopt, false},
        {{"Meldung zur\u00fcckziehen"}, std::nullopt, true},
        {{}, std::nullopt, std::nullopt},
        // A later microphone button overwrites an earlier one.
        {{"Turn on microphone", "Turn off microphone"}, false, std::nullopt},
        {{"Mikrofon aktivieren"}, true, std::nullopt},
        {{"Mikrofon deaktivieren"}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.buttons));
        const std::int32_t pid = apps->launch({"com.brave.Browser", "Brave"});
        std::vector<AXElement> buttons;
        for (const auto& title : c.buttons) buttons.push_back(button(pid, title));
        // The buttons sit inside a group and not directly in the window, so the reader has to go
        // down into the tree to find them.
        const AXElement group = ax->addElement(pid, {{"AXRole", std::string("AXGroup")}, {"AXChildren", buttons}});
        appWithWindow(pid, "Google Meet", {group});
        const Reading reading = calls->read(CallApp::meet, running(pid));
        EXPECT_EQ(reading.muted, c.muted);
        EXPECT_EQ(reading.handRaised, c.hand);
        // Three actions even for the row without buttons: for Meet the list does not depend on
        // which controls were found.
        EXPECT_EQ(reading.actions.size(), 3u);
    }
}

TEST_F(CallReadTest, TheApplicationIsAskedForItsTreeOncePerProcess) {
    const auto meet = callApps.launchMeet();
    calls->read(CallApp::meet, running(meet.pid));
    // The second read is the point of the test: the request must not be written again, so the
    // journal is expected to hold exactly one.
    calls->read(CallApp::meet, running(meet.pid));
    const AXElement application = Accessibility::application(meet.pid);
    int manual = 0;
    for (const auto& write : ax->journal()) {
        if (write.name == "AXManualAccessibility") {
            ++manual;
            EXPECT_EQ(write.element, application);
            EXPECT_EQ(write.value, AXValue{true});
        }
    }
    EXPECT_EQ(manual, 1);
    // Half a second per request to the app, so that one which stops answering cannot hold up a
    // read for long.
    EXPECT_EQ(ax->messagingTimeout(application), 0.5);
    // The process is remembered by its pid, and that record is what keeps later reads from asking
    // again.
    EXPECT_EQ(calls->manualAccessibilityPids().count(meet.pid), 1u);
}

// A window 90 levels deep and 5000 wide: reads stop at depth 79 and at 4000 elements, and the
// next window starts counting afresh.
TEST_F(CallReadTest, TheWalkStopsAtBothLimits) {
    const std::int32_t pid = apps->launch({"com.example.Big", "Big"});
    std::vector<AXElement> chain(90);
    // Built from the bottom up, because an element can name its child only once the child exists.
    // The entry chain[depth - 1] holds the element of that depth, so chain[depth] is the one below
    // it.
    for (int depth = 90; depth >= 1; --depth) {
        std::vector<AXElement> below;
        if (depth < 90) below.push_back(chain[depth]);
        chain[depth - 1] = ax->addElement(
            pid, {{"AXIdentifier", "depth-" + std::to_string(depth)}, {"AXChildren", std::move(below)}});
    }
    // The chain comes before the leaves, so a depth-first walk goes down it first and spends the
    // remaining count on the leaves.
    std::vector<AXElement> children{chain[0]};
    for (int i = 0; i < 5000; ++i) {
        children.push_back(ax->addElement(pid, {{"AXIdentifier", "leaf-" + std::to_string(i)}}));
    }
    const AXElement big = ax->addElement(pid, {{"AXChildren", children}});
    const AXElement target = ax->addElement(pid, {{"AXIdentifier", std::string("target")}});
    const AXElement small = ax->addElement(pid, {{"AXChildren", std::vector<AXElement>{target}}});
    // The oversized window comes first, so the target in the second is reached only if running
    // into a limit ends one window's walk and not the whole search.
    ax->set(Accessibility::application(pid), "AXWindows", std::vector<AXElement>{big, small});
    const auto app = running(pid);

    const auto find = [&](const std::string& identifier) {
        return calls->firstElement(
            *app, [&](const AXElement& element) { return calls->stringAttribute(element, "AXIdentifier") == identifier; });
    };
    // Clears the counts so that only the reads of the next search are compared with the limits.
    ax->clearReadCounts();
    EXPECT_EQ(find("target"), target);
    // The big window: itself, depths 1 to 79, then leaves until 4000; the small one: 2.
    EXPECT_EQ(ax->readCount(pid, "AXChildren"), 4002u);
    // 4000 elements of the big window plus the small window and its target make 4002. Each visited
    // element is read once for its identifier and once for its children.
    EXPECT_EQ(ax->readCount(pid, "AXIdentifier"), 4002u);

    // The window itself and the depths 1 to 79 use 80 of the 4000, which leaves 3920 leaves:
    // leaf-0 to leaf-3919. So leaf-3919 is the last element reached and leaf-3920 the first one
    // missed.
    for (const auto& [identifier, reached] : std::vector<std::pair<std::string, bool>>{
             {"depth-79", true}, {"depth-80", false}, {"leaf-3919", true}, {"leaf-3920", false}}) {
        EXPECT_EQ(find(identifier).has_value(), reached) << identifier;
    }
}

}  // namespace
}  // namespace brevanto::testing
