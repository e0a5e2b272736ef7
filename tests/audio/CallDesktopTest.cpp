// Call apps on a Linux desktop, through the whole helper and a paired phone: stand-in call
// windows (X11 windows whose controls are published on the accessibility bus once the desktop's
// accessibility is on) and a recorder on the private PulseAudio server named as the app's
// program. The phone's callGet names the app and reads its controls; its callAction presses the
// stand-in's buttons, which journal each press.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "HelperFixture.h"
#include "core/app/ControllerWiring.h"
#include "platform/ProcessLauncher.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/PosixProcessLauncher.h"

namespace brevanto::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// CallState::actions is compared with these lists by ==, so the order of the entries counts as
// well as their presence. Teams has no toggleHand here, which agrees with the "not in Teams" that
// its hand action gets below.
const std::vector<CallAction> kTeams{CallAction::toggleMute, CallAction::toggleCamera, CallAction::leave};
const std::vector<CallAction> kZoom{CallAction::toggleMute, CallAction::toggleCamera, CallAction::toggleHand,
                                    CallAction::leave};
const std::vector<CallAction> kMeet{CallAction::toggleMute, CallAction::toggleCamera, CallAction::toggleHand};

// The desktop's "org.a11y.Status IsEnabled"; none when it cannot be read.
std::optional<bool> accessibilityEnabled() {
    // A new connection is opened on every call, so a caller that polls reads the property afresh
    // each time. When opening fails there is nothing to release yet.
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return std::nullopt;
    // sd-bus writes a property of type 'b' into an int, so a C++ bool would be too small to
    // receive it.
    int on = 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r =
        sd_bus_get_property_trivial(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status", "IsEnabled", &error, 'b', &on);
    // The error and the connection are released before the result is looked at, so a failed read
    // takes the same clean-up path as a good one.
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    if (r < 0) return std::nullopt;
    return on != 0;
}

class CallDesktopTest : public HelperFixture {
protected:
    // The real Linux platform has to be in place before wireControllers is called, since the
    // controllers are built on it. Just the three audio and call controllers are taken from the
    // wired set; the environment's other controllers stay as the fixture made them.
    void adjust(HelperEnvironment& environment) override {
        environment.platform = linuxPlatform(Runtime::real(environment.mainLoop));
        const ControllerFactory wired = wireControllers(environment.platform);
        environment.controllers.audioControl = wired.audioControl;
        environment.controllers.audioWatcher = wired.audioWatcher;
        environment.controllers.callMonitor = wired.callMonitor;
    }

    void SetUp() override {
        // A fatal failure here ends SetUp and googletest skips the test body, but it still calls
        // TearDown, which then meets no processes, a null phone and an empty dir.
        ASSERT_TRUE(std::getenv("DISPLAY")) << "run under with-desktop-session.sh";
        // The process id keeps parallel test programs apart and the counter keeps the tests of one
        // program apart, for example "calls-4321-1" and then "calls-4321-2".
        dir = std::filesystem::temp_directory_path() /
              ("calls-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
        std::filesystem::create_directories(dir);
        HelperFixture::SetUp();
        // Pairing comes first because the greeting needs the key it yields. The phone made here is
        // the one that callGet() and act() talk through.
        const PairingResult paired = pair("PHONE-A", "Anna");
        phone = helloPhone("PHONE-A", paired.key, "Anna");
        // A phone in use watches something; only then does the call monitor poll at its fast pace.
        ASSERT_TRUE(phone->answer(msg::watchMusic{true}).get<msg::done>());
    }

    void TearDown() override {
        for (auto& process : processes) {
            process->terminate();
            process->wait();
        }
        processes.clear();
        phone.reset();
        HelperFixture::TearDown();
        std::filesystem::remove_all(dir);
    }

    // A stand-in call window; returns its journal's path.
    std::string standIn(const std::string& kind, const std::string& title, const std::string& windowClass,
                        std::shared_ptr<ChildProcess>* process = nullptr) {
        // The number is the count of processes launched so far, recorders included. A Zoom window,
        // its recorder and a Teams window thus give "zoom0.journal" and "teams2.journal". This
        // stays unique because the list only grows during a test.
        const std::string journal = (dir / (kind + std::to_string(processes.size()) + ".journal")).string();
        auto launched = launcher.launch({BREVANTO_CALL_STANDIN, kind, title, windowClass, journal});
        EXPECT_TRUE(launched.process) << launched.error.value_or("?");
        if (launched.process) {
            processes.push_back(launched.process);
            // The out parameter is left untouched when the launch fails, so a caller that needs
            // the process must check it before use. The failed expectation is not fatal, and the
            // journal path is returned either way.
            if (process) *process = launched.process;
        }
        return journal;
    }

    // A recorder on the microphone that the sound server names as `program`.
    std::shared_ptr<ChildProcess> recorder(const std::string& program) {
        // The process that runs is pacat. The property overrides the program name reported to the
        // sound server, so the helper sees "zoom" or "chrome" holding the microphone without the
        // real app being installed.
        auto launched = launcher.launch(
            {"pacat", "--record", "-d", "mic", "--property=application.process.binary=" + program});
        EXPECT_TRUE(launched.process) << launched.error.value_or("?");
        if (launched.process) processes.push_back(launched.process);
        return launched.process;
    }

    // Waiting for the exit means the recording has ended by the time the caller starts polling. A
    // null process is accepted because recorder() returns null when its launch failed.
    static void stop(const std::shared_ptr<ChildProcess>& process) {
        if (!process) return;
        process->terminate();
        process->wait();
    }

    // ASSERT macros cannot be used in a function that returns a value, so a wrong reply is
    // recorded as a failure and an empty state is handed back. The caller carries on with that
    // state.
    CallState callGet() {
        const Message reply = phone->answer(msg::callGet{});
        if (const auto* call = reply.get<msg::call>()) return call->value;
        ADD_FAILURE() << "callGet answered " << reply.name();
        return {};
    }

    // Waits (bounded) until the phone's callGet shows what `ready` wants.
    bool callShows(const std::function<bool(const CallState&)>& ready, std::chrono::milliseconds limit = 20s) {
        // The steady clock keeps the limit independent of changes to the system time. The deadline
        // is tested before each request and not during it, so a slow answer can carry the wait
        // somewhat past the limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (ready(callGet())) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // No text means success, as with the helper's own completions. A failure gives its message,
    // and a reply of another kind becomes "answered ..." with its name, so that a comparison in a
    // test shows what really came back.
    ErrorText act(CallAction action) {
        const Message reply = phone->answer(msg::callAction{action});
        if (reply.get<msg::done>()) return std::nullopt;
        if (const auto* failure = reply.get<msg::failure>()) return failure->value;
        return std::string("answered ") + std::string(reply.name());
    }

    // A journal that does not exist yet reads as no lines, because getline fails at once on an
    // unopened stream. Waiting for the first press therefore needs no special case.
    static std::vector<std::string> lines(const std::string& journal) {
        std::vector<std::string> out;
        std::ifstream in(journal);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // The whole journal must equal the list, so one press too many, or one in the wrong order,
    // fails. Success returns at the first match; a stray press that arrives later is caught by the
    // next, longer list.
    bool journalShows(const std::string& journal, const std::vector<std::string>& expected) {
        return changes->waitUntil([&] { return lines(journal) == expected; }, 10s);
    }

    // Static because googletest builds a new fixture object for each test; a plain member would
    // start from zero every time and give the same directory name again.
    static inline int runs = 0;
    std::filesystem::path dir;
    PosixProcessLauncher launcher;
    // Keeps each launched child until TearDown, even after stop(), and its size supplies the
    // number in the journal names. Removing an entry during a test could make two journals share a
    // name.
    std::vector<std::shared_ptr<ChildProcess>> processes;
    std::unique_ptr<ControlPhone> phone;
};

TEST_F(CallDesktopTest, AZoomCallIsReadAndItsButtonsPressedWhileAccessibilityIsOnOnlyDuringTheCall) {
    // An optional without a value equals neither false nor true, so a property that cannot be read
    // fails this check instead of passing as "off".
    EXPECT_EQ(accessibilityEnabled(), false) << "the desktop starts without it";
    const std::string journal = standIn("zoom", "Zoom Meeting", "zoom");
    auto mic = recorder("zoom");

    ASSERT_TRUE(callShows([](const CallState& s) { return s.app == CallApp::zoom && s.actions == kZoom; }))
        << "no Zoom reading: " << ::testing::PrintToString(callGet().actions);
    CallState state = callGet();
    EXPECT_EQ(state.appName, "Zoom");
    EXPECT_EQ(state.muted, false);
    EXPECT_EQ(state.handRaised, false);
    EXPECT_TRUE(state.offers(CallAction::toggleCamera));
    EXPECT_EQ(accessibilityEnabled(), true) << "turned on to read the call";

    // The journal is never emptied between steps, so each list below repeats the earlier presses
    // and adds the new ones.
    EXPECT_EQ(act(CallAction::toggleMute), std::nullopt);
    EXPECT_TRUE(journalShows(journal, {"press Mute"})) << "not \"Mute All\"";
    EXPECT_TRUE(callShows([](const CallState& s) { return s.muted == true; }));

    // One request leads to two presses, since the hand button is reached through the Reactions
    // panel. The reading is then polled until the button's changed state comes back from the app.
    EXPECT_EQ(act(CallAction::toggleHand), std::nullopt);
    EXPECT_TRUE(journalShows(journal, {"press Mute", "press Reactions", "press \u270b Raise Hand"}));
    EXPECT_TRUE(callShows([](const CallState& s) { return s.handRaised == true; }));

    EXPECT_EQ(act(CallAction::leave), std::nullopt);
    // The dialog's leave, never the end for everyone.
    EXPECT_TRUE(journalShows(journal, {"press Mute", "press Reactions", "press \u270b Raise Hand", "press Leave",
                                       "press Leave Meeting"}));

    // Only the recorder ends; the Zoom window stays open. The end of the call, and with it the
    // return of the accessibility setting, must therefore follow the microphone and not the
    // window.
    stop(mic);
    EXPECT_TRUE(callShows([](const CallState& s) { return !s.micInUse; }));
    EXPECT_TRUE(changes->waitUntil([] { return accessibilityEnabled() == false; }, 10s)) << "given back after the call";
}

TEST_F(CallDesktopTest, TeamsAndMeetPressTheirOwnButtonsAndNothingElse) {
    {
        const std::string journal = standIn("teams", "Microsoft Teams", "teams-for-linux");
        auto mic = recorder("teams-for-linux");
        ASSERT_TRUE(callShows([](const CallState& s) { return s.app == CallApp::teams && s.actions == kTeams; }));
        const CallState state = callGet();
        EXPECT_EQ(state.appName, "Teams");
        EXPECT_EQ(state.muted, false);
        // No value rather than false: Teams offers no hand control here, so there is no state to
        // report.
        EXPECT_EQ(state.handRaised, std::nullopt);
        EXPECT_EQ(act(CallAction::toggleMute), std::nullopt);
        EXPECT_TRUE(callShows([](const CallState& s) { return s.muted == true; }));
        // The refusal must come without a press. The exact journal comparison two lines on would
        // show any extra entry.
        EXPECT_EQ(act(CallAction::toggleHand), "not in Teams");
        EXPECT_EQ(act(CallAction::leave), std::nullopt);
        EXPECT_TRUE(journalShows(journal, {"press Mute (Ctrl+Shift+M)", "press Leave (Ctrl+Shift+H)"}));
        stop(mic);
        EXPECT_TRUE(callShows([](const CallState& s) { return !s.micInUse; }));
    }
    {
        // The Teams window of the first block is still open, as only its recorder was stopped. The
        // reading must therefore follow the program now using the microphone and not the first
        // call window on the desktop.
        const std::string journal = standIn("meet", "Meet \u2013 abc-defg-hij - Google Chrome", "Google-chrome");
        auto mic = recorder("chrome");
        ASSERT_TRUE(callShows([](const CallState& s) { return s.app == CallApp::meet && s.actions == kMeet; }));
        EXPECT_EQ(callGet().appName, "Meet");
        EXPECT_EQ(callGet().handRaised, false);
        EXPECT_EQ(act(CallAction::toggleHand), std::nullopt);
        EXPECT_TRUE(callShows([](const CallState& s) { return s.handRaised == true; }));
        EXPECT_EQ(act(CallAction::leave), "not in Meet");
        EXPECT_EQ(act(CallAction::toggleMute), std::nullopt);
        EXPECT_TRUE(callShows([](const CallState& s) { return s.muted == true; }));
        // "Leave call" comes first in its tree and is never pressed.
        EXPECT_TRUE(journalShows(journal, {"press Raise hand (ctrl + alt + h)", "press Turn off microphone (ctrl + d)"}));
    }
}

TEST_F(CallDesktopTest, CallAppsAreRecognisedByProgramNameAndByWindowTitle) {
    // `program` is what the recorder is called on the sound server, while `windowClass` belongs to
    // the window. They differ in the "zoom-wrapper" case, where the meeting window's title has to
    // tie the two together.
    struct Case {
        std::string what;
        std::string kind, title, windowClass, program;
        CallApp app;
        std::string name;
    };
    // The last case uses the "meet" kind of window under a news title. It must stay "firefox" with
    // app other, so the title decides and not the kind of window behind it.
    const std::vector<Case> cases{
        {"Teams for Linux by its program", "teams", "Chat", "teams-for-linux", "teams-for-linux", CallApp::teams, "Teams"},
        {"Teams on the web by its tab's title", "teams", "Daily standup | Microsoft Teams - Chromium", "Chromium",
         "chromium", CallApp::teams, "Teams"},
        {"Zoom started under another name, by its meeting window", "zoom", "Zoom Meeting", "zoom-wrapper", "zoom",
         CallApp::zoom, "Zoom"},
        {"Meet by its tab's title", "meet", "Meet \u2013 abc-defg-hij - Mozilla Firefox", "firefox", "firefox",
         CallApp::meet, "Meet"},
        {"a browser without a call window", "meet", "News - Mozilla Firefox", "firefox", "firefox", CallApp::other,
         "firefox"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<ChildProcess> window;
        standIn(c.kind, c.title, c.windowClass, &window);
        auto mic = recorder(c.program);
        // More than one action means the app's own controls were read, because the fallback offers
        // toggleMute alone. For a plain browser the actions are not checked.
        EXPECT_TRUE(callShows([&](const CallState& s) {
            return s.micInUse && s.app == c.app && s.appName == c.name &&
                   (c.app == CallApp::other || (s.actions && s.actions->size() > 1));
        })) << ::testing::PrintToString(callGet().appName);
        // Both children end within the round. If the Firefox window titled "Meet" stayed open, the
        // last case, also Firefox, would find a call window where there should be none. Waiting
        // for the microphone to be free keeps the next case from passing on an old reading.
        stop(mic);
        stop(window);
        EXPECT_TRUE(callShows([](const CallState& s) { return !s.micInUse; }));
    }
}

TEST_F(CallDesktopTest, AHungCallAppNeitherStallsTheMonitorNorTheOtherApps) {
    std::shared_ptr<ChildProcess> zoom;
    standIn("zoom", "Zoom Meeting", "zoom", &zoom);
    auto zoomMic = recorder("zoom");
    ASSERT_TRUE(callShows([](const CallState& s) { return s.app == CallApp::zoom && s.actions == kZoom; }));

    // The signal needs a real process id, and `zoom` stays null if the launch failed.
    ASSERT_TRUE(zoom);
    ::kill(zoom->pid(), SIGUSR1);
    // Zoom no longer answers: within the reuse of its last reading and a time-out or two, the
    // call falls back to the system microphone, and each answer to the phone stays prompt.
    EXPECT_TRUE(callShows(
        [](const CallState& s) {
            // The app is still named Zoom, since its recorder runs on; only the list of actions
            // shrinks to the mute that the system can provide.
            return s.app == CallApp::zoom && s.actions == std::vector<CallAction>{CallAction::toggleMute};
        },
        30s));
    // The answer is dropped on purpose: either outcome is acceptable for a hung app, and only the
    // time it takes is measured.
    const auto asked = std::chrono::steady_clock::now();
    (void)act(CallAction::toggleHand);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "an action on the hung app is bounded";

    // Teams joins (its stage comes first) and is read while Zoom still hangs.
    const std::string journal = standIn("teams", "Microsoft Teams", "teams-for-linux");
    // Zoom's recorder is still running, so two call apps hold the microphone from here on and the
    // reading has to switch to Teams. The longer limit leaves room for time-outs spent on Zoom.
    auto teamsMic = recorder("teams-for-linux");
    ASSERT_TRUE(callShows([](const CallState& s) { return s.app == CallApp::teams && s.actions == kTeams; }, 30s));
    EXPECT_EQ(act(CallAction::toggleMute), std::nullopt);
    EXPECT_TRUE(journalShows(journal, {"press Mute (Ctrl+Shift+M)"}));
}

}  // namespace
}  // namespace brevanto::e2e
