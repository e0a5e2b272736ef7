// A phone's keys on a Wayland desktop: they reach the desktop portal's RemoteDesktop session
// (a stand-in on a private bus) as evdev key codes and media keysyms, after one consent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ModelFakes.h"
#include "ModelReplies.h"
#include "core/app/ControllerWiring.h"
#include "platform/Accessibility.h"
#include "platform/linux/LinuxPlatform.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Empty when the variable is not set, which SetUp turns into a failure.
std::string journalPath() {
    const char* path = std::getenv("BREVANTO_PORTAL_JOURNAL");
    return path ? path : "";
}

// The stand-in's journal lines after "ready".
std::vector<std::string> journal() {
    // Opened anew on each call, so lines written since the last look are included.
    std::ifstream in(journalPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line == "ready") continue;
        lines.push_back(line);
    }
    return lines;
}

// Leaves the journal as it was at the start, with the one line that journal() skips.
void clearJournal() { std::ofstream(journalPath(), std::ios::trunc) << "ready\n"; }

// The presence of the file is the switch, not its content. Removing a file that is not there does
// no harm, so this may be called with false at any time.
void refuseConsent(bool refuse) {
    const std::string path = journalPath() + ".refuse";
    if (refuse) {
        std::ofstream(path) << "no\n";
    } else {
        ::unlink(path.c_str());
    }
}

long countOf(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// Asks the stand-in to close its sessions, as a person revoking the grant in the desktop does.
void revokeSessions() {
    sd_bus* bus = nullptr;
    // sd-bus calls return a negative number on failure. A failed ASSERT leaves only this function,
    // not the test that called it.
    ASSERT_GE(sd_bus_open_user(&bus), 0);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    EXPECT_GE(sd_bus_call_method(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                 "org.brevanto.StandIn", "CloseSessions", &error, nullptr, ""),
              0)
        << (error.message ? error.message : "");
    // Freed only after the message above has been printed, because the text belongs to the error.
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
}

// Starting is left to each test, so that it can first set how the portal answers, and can stop and
// start again with the same consent store as a restarted helper would.
class KeysThroughPortalTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(journalPath().empty()) << "run under with-portal-standin.sh";
        // Lines and a refusal left by an earlier test would change what this one counts.
        clearJournal();
        refuseConsent(false);
    }
    // Stops the helper before lifting the refusal, and lifts it even when the test failed.
    void TearDown() override {
        stop();
        refuseConsent(false);
    }

    // A helper start on this desktop, keeping the portal's grant in `consent`.
    void start() {
        // The store is a member that stop() does not touch; a token or a refusal kept in it is
        // therefore found by the next start.
        platform = linuxPlatform(Runtime::manual(fakes.loop), consent);
        HelperEnvironment environment = fakes.environment();
        environment.platform = platform;
        // The controllers and the environment get the same platform, so a key press uses the very
        // session whose consent the test checks.
        const ControllerFactory wired = wireControllers(platform, fakes.defaults);
        environment.controllers.macButtons = wired.macButtons;
        environment.controllers.macExtras = wired.macExtras;
        model = std::make_shared<HelperModel>(environment);
        model->start();
        // The portal's session is restored (or asked for) on the pool.
        fakes.loop->runUntilIdle();
    }
    void stop() {
        // The model lets go of the platform first; dropping the last reference then ends the
        // portal session, which the restart test sees as "Close".
        model.reset();
        platform.reset();
        fakes.loop->runUntilIdle();
    }

    Message send(const Message& request) { return sendAndWait(*model, *fakes.loop, request, milliseconds(10), 20); }

    // The key events the stand-in received, in order.
    static std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto& line : journal()) {
            if (line.rfind("Keycode", 0) == 0 || line.rfind("Keysym", 0) == 0) out.push_back(line);
        }
        return out;
    }

    Fakes fakes;
    PortalConsentStore consent = PortalConsentStore::inMemory();
    std::shared_ptr<PlatformBundle> platform;
    std::shared_ptr<HelperModel> model;
};

TEST_F(KeysThroughPortalTest, ThePortalIsNamedAndAskedOnceForTheKeyboardToPersist) {
    start();
    EXPECT_THAT(platform->description(), HasSubstr("keys: RemoteDesktop portal"));
    EXPECT_THAT(platform->description(), HasSubstr("windows: not available"));
    EXPECT_TRUE(platform->accessibility->isProcessTrusted());
    // The dash means no token was saved yet. Type 1 is the keyboard alone, and persist mode 2 asks
    // for a grant that lasts until it is revoked.
    EXPECT_THAT(journal(), ElementsAre("CreateSession", "SelectDevices types=1 persist_mode=2 restore_token=-", "Start"));
    // The token must be in the store already now, because the next start has nothing else to
    // restore from.
    EXPECT_TRUE(consent.loadToken().has_value());
}

TEST_F(KeysThroughPortalTest, KeyPressesArriveAsEvdevCodesWithPressAndReleaseInOrder) {
    start();
    ASSERT_TRUE(platform->accessibility->isProcessTrusted());
    struct Case {
        const char* what;
        Message request;
        std::vector<std::string> expected;
    };
    // Letters and modifiers go out as key codes, media keys as keysyms. Modifiers are released in
    // the reverse order of pressing: for cmd+shift+4 it is 42, 125, 5 down and then 5, 125, 42 up.
    const std::vector<Case> cases = {
        {"a", msg::keyPress{KeyCombo{"a"}}, {"Keycode 30 pressed", "Keycode 30 released"}},
        // "!" needs shift on the layout: shift goes down first and up last.
        {"!", msg::keyPress{KeyCombo{"!"}},
         {"Keycode 42 pressed", "Keycode 2 pressed", "Keycode 2 released", "Keycode 42 released"}},
        {"cmd+shift+4", msg::keyPress{KeyCombo{"4", false, false, true, true}},
         {"Keycode 42 pressed", "Keycode 125 pressed", "Keycode 5 pressed", "Keycode 5 released",
          "Keycode 125 released", "Keycode 42 released"}},
        {"play/pause", msg::mediaKey{MediaKey::playPause}, {"Keysym 0x1008ff14 pressed", "Keysym 0x1008ff14 released"}},
        {"next", msg::mediaKey{MediaKey::next}, {"Keysym 0x1008ff17 pressed", "Keysym 0x1008ff17 released"}},
    };
    for (const auto& c : cases) {
        // Each case starts with an empty journal, so the exact comparison sees its own events
        // alone.
        clearJournal();
        const Message reply = send(c.request);
        EXPECT_TRUE(reply.get<msg::done>()) << c.what << ": " << reply.name();
        EXPECT_THAT(events(), ElementsAreArray(c.expected)) << c.what;
    }
}

TEST_F(KeysThroughPortalTest, TheNextStartRestoresTheSessionWithTheSavedTokenWithoutAsking) {
    start();
    // Kept as a copy, because the next start replaces the token in the store.
    const std::optional<std::string> first = consent.loadToken();
    ASSERT_TRUE(first);
    stop();
    EXPECT_THAT(journal(), ::testing::Contains("Close"));
    // Without this the first start's lines would stand before those of the second.
    clearJournal();
    start();
    EXPECT_TRUE(platform->accessibility->isProcessTrusted());
    EXPECT_THAT(journal(),
                ElementsAre("CreateSession", "SelectDevices types=1 persist_mode=2 restore_token=" + *first, "Start"));
    // A token serves one restore: the one this start handed out is kept for the next.
    ASSERT_TRUE(consent.loadToken());
    EXPECT_NE(*consent.loadToken(), *first);
}

TEST_F(KeysThroughPortalTest, ARefusalAnswersNotAllowedAndIsNotAskedAgainUntilThePersonAsks) {
    // Set before the start, because starting is what asks.
    refuseConsent(true);
    start();
    EXPECT_FALSE(platform->accessibility->isProcessTrusted());
    // One "Start" is one time the person was asked.
    EXPECT_EQ(countOf(journal(), "Start"), 1);

    const Message key = send(msg::keyPress{KeyCombo{"a"}});
    ASSERT_TRUE(key.get<msg::failure>()) << key.name();
    EXPECT_EQ(key.get<msg::failure>()->value, "keys: device control (Accessibility) not allowed");
    // Media keys take another path than key presses, so the refusal is checked for both.
    const Message media = send(msg::mediaKey{MediaKey::next});
    ASSERT_TRUE(media.get<msg::failure>()) << media.name();
    EXPECT_TRUE(events().empty());

    // A restart asks nothing: the refusal is kept.
    stop();
    start();
    EXPECT_FALSE(platform->accessibility->isProcessTrusted());
    // The journal was not cleared, so a count still at 1 shows that the restart did not ask.
    EXPECT_EQ(countOf(journal(), "Start"), 1);

    // The person asks (the panel's Allow): the dialog shows again, and this time they agree.
    refuseConsent(false);
    // Called on the running helper: the key press that follows works without another start.
    EXPECT_TRUE(platform->accessibility->promptForTrust());
    EXPECT_EQ(countOf(journal(), "Start"), 2);
    EXPECT_TRUE(send(msg::keyPress{KeyCombo{"a"}}).get<msg::done>());
    EXPECT_THAT(events(), ElementsAre("Keycode 30 pressed", "Keycode 30 released"));
}

TEST_F(KeysThroughPortalTest, ASessionTheDesktopClosedNoLongerCountsAsAllowed) {
    start();
    ASSERT_TRUE(platform->accessibility->isProcessTrusted());
    revokeSessions();
    // The loop is not run after the session was closed, so the answer has to notice the change by
    // itself.
    EXPECT_FALSE(platform->accessibility->isProcessTrusted());
    const Message reply = send(msg::keyPress{KeyCombo{"a"}});
    ASSERT_TRUE(reply.get<msg::failure>()) << reply.name();
    EXPECT_EQ(reply.get<msg::failure>()->value, "keys: device control (Accessibility) not allowed");
    // The failure is not only reported: no key reached the desktop either.
    EXPECT_TRUE(events().empty());
}

TEST(KeysThroughNoPortal, WithoutAPortalTheStartLineSaysSoAndKeysAreNotAllowed) {
    // A bus with no portal on it.
    const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brevanto-no-bus", 1);
    // The bus address has to stay changed until the loop is idle, because work on the portal
    // session runs there and not only in linuxPlatform.
    Fakes fakes;
    auto platform = linuxPlatform(Runtime::manual(fakes.loop));
    fakes.loop->runUntilIdle();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    EXPECT_THAT(platform->description(), HasSubstr("keys: not available (no RemoteDesktop portal)"));
    // There is no key sender at all, but the accessibility object still exists and answers no, so
    // callers can ask it without a null check.
    EXPECT_EQ(platform->keys, nullptr);
    EXPECT_FALSE(platform->accessibility->isProcessTrusted());
}

}  // namespace
}  // namespace brevanto::testing
