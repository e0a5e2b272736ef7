// The Linux builds of the call apps on the simulated desktop: recognised by their program
// names, app ids and window titles; their controls read and pressed by one table per app, with
// look-alike buttons beside the right ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CallTestSupport.h"
#include "audio/CallAppNames.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;
using Reading = audio::CallApps::Reading;

// CallWorld supplies the simulated accessibility tree, the running apps, the virtual-time loop and
// the reader under test. Each test builds a window's tree by hand, so the order of the children is
// chosen to put a wrong button before the right one.
class CallLinuxTest : public ::testing::Test, protected CallWorld {
protected:
    // Without a domID the attribute is left out altogether rather than set to an empty string,
    // which is how a button lacking an identifier looks to the reader. The Teams tests depend on
    // this difference.
    AXElement named(std::int32_t pid, const std::string& title, const std::string& domID = {}) {
        std::map<std::string, AXValue> attributes{{"AXRole", std::string("AXButton")}, {"AXTitle", title}};
        if (!domID.empty()) attributes["AXDOMIdentifier"] = domID;
        return ax->addElement(pid, std::move(attributes));
    }
    AXElement group(std::int32_t pid, std::vector<AXElement> children) {
        return ax->addElement(pid, {{"AXRole", std::string("AXGroup")}, {"AXChildren", std::move(children)}});
    }
    // Zoom's toolbar with the host's "Mute All" first, a hidden reactions panel and a leave
    // dialog offering to end the meeting for everyone.
    struct Zoom {
        // The handles exist for the whole test, even for elements not yet in the window. `hand`,
        // `endForAll` and `leaveMeeting` belong to no window until one of the show functions below
        // lists them.
        std::int32_t pid = 0;
        AXElement muteAll, mute, video, reactions, leave, hand, endForAll, leaveMeeting, window;
    };
    Zoom zoom(const std::string& id = "Zoom.desktop") {
        Zoom z;
        z.pid = apps->launch({id, "zoom"});
        z.muteAll = named(z.pid, "Mute All");
        z.mute = named(z.pid, "Mute");
        z.video = named(z.pid, "Stop Video");
        z.reactions = named(z.pid, "Reactions");
        z.leave = named(z.pid, "Leave");
        z.hand = named(z.pid, "\u270b Raise Hand");
        z.endForAll = named(z.pid, "End Meeting for All");
        z.leaveMeeting = named(z.pid, "Leave Meeting");
        // Only the toolbar is in the tree at first, so a test starts with the reactions panel and
        // the leave dialog closed.
        z.window = appWithWindow(z.pid, "Zoom Meeting", {group(z.pid, {z.muteAll, z.mute, z.video, z.reactions, z.leave})});
        return z;
    }
    void showReactions(const Zoom& z) {
        // AXChildren is replaced as a whole, so the toolbar has to be listed again or it would
        // vanish from the window. The same button elements are reused, which lets later presses be
        // compared with the handles in Zoom.
        ax->set(z.window, "AXChildren",
                std::vector<AXElement>{group(z.pid, {z.muteAll, z.mute, z.video, z.reactions, z.leave}),
                                       group(z.pid, {z.hand})});
    }
    void showLeaveDialog(const Zoom& z) {
        // "End Meeting for All" stands before "Leave Meeting", so a search that took the first
        // button of the dialog would press the wrong one. The toolbar's own "Leave" also remains
        // in the tree.
        ax->set(z.window, "AXChildren",
                std::vector<AXElement>{group(z.pid, {z.muteAll, z.mute, z.video, z.reactions, z.leave}),
                                       group(z.pid, {z.endForAll, z.leaveMeeting})});
    }

    // Drives an action to its end in virtual time, at most 20 steps of 100 ms, or two seconds,
    // which covers the 400 ms wait for a panel. The name passed on is "?", so texts such as "not
    // in Teams" cannot come from that argument. It suits actions whose tree need not change
    // halfway.
    ErrorText perform(CallAction action, CallApp app, std::int32_t pid) {
        bool finished = false;
        ErrorText result;
        calls->perform(action, app, "?", running(pid), [&](ErrorText text) {
            finished = true;
            result = std::move(text);
        });
        for (int i = 0; i < 20 && !finished; ++i) loop->advanceBy(milliseconds(100));
        EXPECT_TRUE(finished);
        return result;
    }
    // The journal also holds attribute writes, so only AXPress actions are kept, in the order they
    // were made. The list covers everything since the last clearJournal().
    std::vector<AXElement> presses() const {
        std::vector<AXElement> list;
        for (const auto& write : ax->journal()) {
            if (write.action && write.name == "AXPress") list.push_back(write.element);
        }
        return list;
    }
};

// All the apps run together before the first lookup, so each case has to pick its own among
// several candidates and not merely the one that is there.
TEST_F(CallLinuxTest, ProgramNamesAppIdsAndWindowTitlesNameTheCallApp) {
    const std::int32_t teams = apps->launch({"teams-for-linux.desktop", "teams-for-linux"});
    const std::int32_t chromium = apps->launch({"chromium.desktop", "Chromium"});
    appWithWindow(chromium, "Standup | Microsoft Teams - Chromium");
    const std::int32_t chrome = apps->launch({"google-chrome.desktop", "Google-chrome"});
    appWithWindow(chrome, "Meet \u2013 abc-defg-hij - Google Chrome");
    const std::int32_t firefox = apps->launch({"firefox-esr.desktop", "firefox-esr"});
    appWithWindow(firefox, "News - Mozilla Firefox");
    const std::int32_t wrapped = apps->launch({"zoom-wrapper", "zoom-wrapper"});
    appWithWindow(wrapped, "Zoom Meeting");
    loop->runUntilIdle();

    struct Case {
        std::vector<std::string> micApps;
        CallApp app;
        std::string name;
        std::int32_t running;  // 0: none
    };
    // In {"chrome", "teams"} Chrome does have a Meet window, yet Teams wins. In {"pacat", "zoom"}
    // the unknown recorder is passed over. In {"firefox-esr", "chrome"} Firefox comes first but
    // shows only news, so the search goes on to Chrome and its Meet window.
    const std::vector<Case> cases{
        {{"teams-for-linux"}, CallApp::teams, "Teams", teams},
        {{"com.github.IsmaelMartinez.teams_for_linux.desktop"}, CallApp::teams, "Teams", teams},
        // Teams comes first, as its bundle id does; then Teams on the web by its tab's title.
        {{"chrome", "teams"}, CallApp::teams, "Teams", teams},
        {{"chromium"}, CallApp::teams, "Teams", chromium},
        // Zoom by program or Flatpak id; its app found by its meeting window.
        {{"pacat", "zoom"}, CallApp::zoom, "Zoom", wrapped},
        {{"us.zoom.Zoom"}, CallApp::zoom, "Zoom", wrapped},
        {{"google-chrome-stable"}, CallApp::meet, "Meet", chrome},
        {{"firefox-esr", "chrome"}, CallApp::meet, "Meet", chrome},
        // A browser with no call window is the microphone user it is.
        {{"firefox-esr"}, CallApp::other, "firefox-esr", 0},
        {{"chromium-snapshot"}, CallApp::other, "chromium-snapshot", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.micApps));
        const auto found = calls->find(c.micApps);
        // Fatal, because the lines after it read through `found`.
        ASSERT_TRUE(found);
        EXPECT_EQ(found->app, c.app);
        EXPECT_EQ(found->name, c.name);
        // An app that was named but not found running counts as 0, to match the table.
        EXPECT_EQ(found->running ? found->running->pid : 0, c.running);
    }
}

TEST_F(CallLinuxTest, TheTablesNameProgramsAndIgnoreCaseOfIds) {
    using audio::callnames::familyOf;
    // familyOf gives a null pointer for an unknown name, so one result is checked before the rest
    // are read through.
    ASSERT_TRUE(familyOf("ZoomWebviewHost"));
    EXPECT_EQ(familyOf("ZoomWebviewHost")->app, CallApp::zoom);
    EXPECT_EQ(familyOf("teams-for-linux.desktop")->app, CallApp::teams);
    // A browser's family carries Meet as its app, but that alone makes no Meet call: in the test
    // above, firefox-esr without a call window comes out as other.
    EXPECT_EQ(familyOf("vivaldi-bin")->app, CallApp::meet);
    EXPECT_EQ(familyOf("pacat"), nullptr);
    // The Mac browsers' ids are left to the bundle-id rules.
    EXPECT_EQ(familyOf("com.google.Chrome"), nullptr);
    // Either the id or the name can be missing from a running app. The two cases below give just
    // one of them, which shows that each is enough by itself.
    const auto app = [](std::optional<std::string> id, std::optional<std::string> name) {
        RunningApp running;
        running.pid = 1;
        running.bundleID = std::move(id);
        running.name = std::move(name);
        return running;
    };
    EXPECT_TRUE(audio::callnames::isRunningOf(*familyOf("zoom"), app("ZOOM.desktop", std::nullopt)));
    EXPECT_TRUE(audio::callnames::isRunningOf(*familyOf("zoom"), app(std::nullopt, "zoom")));
    // "zoomer" begins with "zoom", so a prefix match would accept it.
    EXPECT_FALSE(audio::callnames::isRunningOf(*familyOf("zoom"), app("zoomer", "zoomer")));
}

TEST_F(CallLinuxTest, EachAppsTableReadsItsControls) {
    const Zoom z = zoom();
    // The fields are muted, hand raised and the actions. The hand button is not in the tree yet,
    // but toggleHand is offered and the hand counts as not raised, since the Reactions button
    // leads to it.
    EXPECT_EQ(calls->read(CallApp::zoom, running(z.pid)),
              (Reading{false, false,
                       {CallAction::toggleMute, CallAction::toggleCamera, CallAction::toggleHand, CallAction::leave}}));
    showReactions(z);
    // A button's title names what a press would do, so the state is its opposite: "Lower Hand"
    // means the hand is up, and "Unmute" means the microphone is muted.
    ax->set(z.hand, "AXTitle", std::string("\u270b Lower Hand"));
    ax->set(z.mute, "AXTitle", std::string("Unmute"));
    EXPECT_EQ(calls->read(CallApp::zoom, running(z.pid)).muted, true);
    EXPECT_EQ(calls->read(CallApp::zoom, running(z.pid)).handRaised, true);

    const std::int32_t teams = apps->launch({"teams-for-linux.desktop", "teams-for-linux"});
    // "Mute notifications" comes first and has no identifier. Taking it for the microphone would
    // read as not muted; the button with "microphone-button" says "Unmute", so the right answer is
    // true.
    appWithWindow(teams, "Microsoft Teams",
                  {group(teams, {named(teams, "Mute notifications"), named(teams, "Unmute (Ctrl+Shift+M)", "microphone-button"),
                                 named(teams, "Leave", "hangup-button")})});
    // No camera button: the row without it.
    EXPECT_EQ(calls->read(CallApp::teams, running(teams)),
              (Reading{true, std::nullopt, {CallAction::toggleMute, CallAction::leave}}));

    const std::int32_t meet = apps->launch({"google-chrome.desktop", "Google-chrome"});
    // "Turn on microphone" reads as muted and "Lower hand" as raised, while the shortcut in
    // brackets does not disturb the match. "Leave call" adds no leave action to the expected list.
    appWithWindow(meet, "Meet \u2013 abc - Google Chrome",
                  {named(meet, "Leave call"), named(meet, "Turn on microphone (ctrl + d)"),
                   named(meet, "Turn off camera (ctrl + e)"), named(meet, "Lower hand (ctrl + alt + h)")});
    EXPECT_EQ(calls->read(CallApp::meet, running(meet)),
              (Reading{true, true, {CallAction::toggleMute, CallAction::toggleCamera, CallAction::toggleHand}}));

    // A page without the app's mute button is the empty reading, as on the Mac.
    const std::int32_t bare = apps->launch({"teams-for-linux.desktop", "teams-for-linux"});
    // The title alone would fit, but the identifier belongs to another button, so nothing may be
    // read from it.
    appWithWindow(bare, "Microsoft Teams", {named(bare, "Mute", "mute-all-button")});
    EXPECT_EQ(calls->read(CallApp::teams, running(bare)), Reading{});
}

TEST_F(CallLinuxTest, ZoomsActionsPressOnlyTheirOwnButtons) {
    const Zoom z = zoom();
    EXPECT_EQ(perform(CallAction::toggleMute, CallApp::zoom, z.pid), std::nullopt);
    EXPECT_EQ(perform(CallAction::toggleCamera, CallApp::zoom, z.pid), std::nullopt);
    EXPECT_THAT(presses(), ElementsAre(z.mute, z.video)) << "never \"Mute All\"";

    // The hand is behind the reactions panel: pressed 400 ms after it opens.
    ax->clearJournal();
    bool finished = false;
    ErrorText result;
    // Called directly and not through the helper above, because the panel has to appear between
    // the two presses. The helper would run the clock on with the panel still closed.
    calls->perform(CallAction::toggleHand, CallApp::zoom, "Zoom", running(z.pid), [&](ErrorText text) {
        finished = true;
        result = std::move(text);
    });
    loop->runUntilIdle();
    // At this moment only the panel's button has been pressed; the second step waits on the
    // virtual clock, which gives the test time to show the panel.
    EXPECT_THAT(presses(), ElementsAre(z.reactions));
    showReactions(z);
    loop->advanceBy(milliseconds(400));
    EXPECT_TRUE(finished);
    EXPECT_EQ(result, std::nullopt);
    EXPECT_THAT(presses(), ElementsAre(z.reactions, z.hand));

    // Leave: the toolbar's button, then the dialog's own leave, never the end for everyone nor
    // the toolbar's button a second time.
    ax->clearJournal();
    // Reset, or the flag left by the hand action would satisfy the check below even if this
    // completion never came.
    finished = false;
    calls->perform(CallAction::leave, CallApp::zoom, "Zoom", running(z.pid), [&](ErrorText text) {
        finished = true;
        result = std::move(text);
    });
    loop->runUntilIdle();
    showLeaveDialog(z);
    loop->advanceBy(milliseconds(400));
    EXPECT_TRUE(finished);
    EXPECT_EQ(result, std::nullopt);
    EXPECT_THAT(presses(), ElementsAre(z.leave, z.leaveMeeting));
}

TEST_F(CallLinuxTest, AMissingControlIsNeverGuessed) {
    const std::int32_t teams = apps->launch({"teams-for-linux.desktop", "teams-for-linux"});
    // Both titles look right but neither button has an identifier, and for Teams that means not
    // found. The table below also keeps two refusals apart: a control the app should have but does
    // not show, and an action that Teams does not offer.
    appWithWindow(teams, "Microsoft Teams", {named(teams, "Mute"), named(teams, "Leave")});
    struct Case {
        CallAction action;
        ErrorText result;
    };
    for (const auto& c : std::vector<Case>{{CallAction::toggleMute, "audio not found"},
                                           {CallAction::toggleCamera, "video not found"},
                                           {CallAction::toggleHand, "not in Teams"},
                                           {CallAction::leave, "leave not found"}}) {
        EXPECT_EQ(perform(c.action, CallApp::teams, teams), c.result);
    }
    const Zoom z = zoom();
    // showReactions() is not called this time, so the Reactions button is pressed, no hand turns
    // up and the action ends with an error.
    EXPECT_EQ(perform(CallAction::toggleHand, CallApp::zoom, z.pid), "raise hand not found") << "no panel opened";
    const std::int32_t meet = apps->launch({"firefox.desktop", "firefox"});
    appWithWindow(meet, "Meet \u2013 abc");
    EXPECT_EQ(perform(CallAction::leave, CallApp::meet, meet), "not in Meet");
    // The journal was not cleared in this test, so this also proves that none of the Teams and
    // Meet attempts above pressed a button.
    EXPECT_THAT(presses(), ElementsAre(z.reactions)) << "only the reactions button was there to press";

    // A press the app refuses is a failure, not a success.
    ax->failWrite(z.mute, "AXPress", axerror::cannotComplete);
    EXPECT_EQ(perform(CallAction::toggleMute, CallApp::zoom, z.pid), "press audio failed");
}

}  // namespace
}  // namespace brevanto::testing
