// A phone's switch and action requests through the model, acting on the Linux forms: GSettings
// on its keyfile backend in a temporary folder, and a stand-in logind and screen saver on a
// private bus (with-session-standins.sh). Nothing here can reach the machine's own session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "GoldenDarkMode.h"
#include "ModelFakes.h"
#include "ModelReplies.h"
#include "core/app/ControllerWiring.h"
#include "mac/MacScreenSaver.h"
#include "mac/ScriptAppearance.h"
#include "mac/ScriptSystemPower.h"
#include "platform/sim/SimulatedAccessibility.h"
#include "platform/sim/SimulatedAppCatalog.h"
#include "platform/sim/SimulatedAutomation.h"
#include "platform/sim/SimulatedKeys.h"
#include "platform/sim/SimulatedPlatform.h"
#include "platform/sim/SimulatedPower.h"
#include "platform/sim/SimulatedPreferences.h"
#include "platform/linux/GSettingsPreferences.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/LinuxSwitchDesktop.h"
#include "platform/linux/PosixProcessLauncher.h"
#include "platform/linux/SessionServices.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An unset variable and an empty one both come back as "", since a std::string must not be built
// from the null pointer getenv returns.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::vector<std::string> journal() {
    std::ifstream file(env("BREVANTO_STANDIN_JOURNAL"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        // "ready" is no call to a service, so it must not count in the sizes and exact lists the
        // tests compare.
        if (line != "ready") lines.push_back(line);
    }
    return lines;
}

// What another process reads or writes through GSettings: the gsettings tool.
std::string gsettings(const std::vector<std::string>& arguments) {
    // Failures come back as text instead of ending the test. A set or reset that worked prints
    // nothing, so callers compare with "" and a failed run shows up as the differing string.
    std::vector<std::string> argv{"gsettings"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    LaunchOptions options;
    options.captureOutput = true;
    auto launched = PosixProcessLauncher().launch(argv, options);
    if (!launched.process) return "gsettings did not start";
    // The output is read only after the process has ended, so it is complete and, for a set, the
    // value has been written.
    if (!launched.process->wait().succeeded()) return "gsettings failed";
    std::string output = launched.process->output();
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

class LinuxSwitchesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only ever the wrapper's private bus and keyfile settings.
        ASSERT_FALSE(env("BREVANTO_STANDIN_JOURNAL").empty()) << "run under with-session-standins.sh";
        // The checks stand before the first reset: a failed ASSERT leaves SetUp and the test body
        // is skipped, so without the wrapper no setting is written and no bus is called.
        ASSERT_EQ(env("GSETTINGS_BACKEND"), "keyfile");
        ASSERT_THAT(env("DBUS_SYSTEM_BUS_ADDRESS"), HasSubstr("unix:path=/"));
        ASSERT_EQ(env("DBUS_SYSTEM_BUS_ADDRESS"), env("DBUS_SESSION_BUS_ADDRESS"));
        ASSERT_TRUE(env("DISPLAY").empty());
        // The keyfile outlives a single test, so the keys the tests change go back to their schema
        // defaults here. Otherwise a dark desktop or an idle delay of 300 left by one test would
        // decide the next one's start.
        for (const auto& [schema, key] : {std::pair{"org.gnome.desktop.interface", "color-scheme"},
                                          std::pair{"org.gnome.desktop.session", "idle-delay"},
                                          std::pair{"org.gnome.desktop.screensaver", "idle-activation-enabled"}}) {
            ASSERT_EQ(gsettings({"reset", schema, key}), "");
        }
        // The journal keeps growing over the tests, so its length now marks where this test's own
        // lines begin.
        journalBefore = journal().size();
    }

    // The model goes first and the loop then runs once more, so work its end leaves on the loop is
    // done while the fakes still exist.
    ~LinuxSwitchesTest() override {
        model.reset();
        fakes.loop->runUntilIdle();
    }

    // Wires the model under test. The order matters: preferences and power are replaced on the
    // platform before wireControllers() is given it, so the switches are built on the Linux
    // classes. One settings object serves both roles, so a value written through the desktop is
    // read back from the same place. Called without arguments it uses the installed schemas and
    // the private bus.
    void build(GSettingsPreferences::Schemas schemas = {}, SessionServices::Buses buses = privateBuses()) {
        auto platform = basicPlatform(Runtime::manual(fakes.loop));
        settings = std::make_shared<GSettingsPreferences>(schemas);
        platform->preferences = settings;
        platform->power = std::make_shared<LinuxSwitchDesktop>(
            fakes.loop, settings, std::make_shared<SessionServices>(buses), nullptr);
        HelperEnvironment environment = fakes.environment();
        environment.platform = platform;
        // Only the switch controller is taken from this wiring; the other controllers stay as the
        // fakes supply them.
        environment.controllers.macSwitches = wireControllers(platform, fakes.defaults).macSwitches;
        model = std::make_shared<HelperModel>(environment);
        model->start();
        // Lets the work start() queued finish, so a test's first request meets a model that has
        // settled.
        fakes.loop->runUntilIdle();
    }

    // Static because build() uses it as a default argument, where no object is available. SetUp
    // has checked that both addresses are the same, so system and session calls end up in one
    // journal.
    static SessionServices::Buses privateBuses() {
        return {env("DBUS_SYSTEM_BUS_ADDRESS"), env("DBUS_SESSION_BUS_ADDRESS")};
    }

    // A desktop without a display over `on` and the stand-ins, or over buses that lead nowhere.
    std::shared_ptr<LinuxSwitchDesktop> desktopOver(std::shared_ptr<GSettingsPreferences> on, bool reachable) {
        // No socket exists at this path, so connecting fails and the desktop has to cope without
        // either bus.
        const std::string nowhere = "unix:path=/nonexistent/brevanto/bus";
        return std::make_shared<LinuxSwitchDesktop>(
            fakes.loop, std::move(on),
            std::make_shared<SessionServices>(reachable ? privateBuses() : SessionServices::Buses{nowhere, nowhere}),
            nullptr);
    }

    Message send(const Message& request) { return sendAndWait(*model, *fakes.loop, request); }

    // The text of a failure reply, or "answered " and the reply's name when the request did not
    // fail, so a comparison that does not hold shows what came instead.
    std::string failureOf(const Message& request) {
        const Message reply = send(request);
        const auto* failure = reply.get<msg::failure>();
        return failure ? failure->value : "answered " + std::string(reply.name());
    }

    // Asks the model as a phone would. Any reply other than a switches message gives an empty
    // list, which on() then reports as a missing state.
    std::vector<SwitchState> states() {
        const Message reply = send(msg::switchesGet{});
        const auto* states = reply.get<msg::switches>();
        return states ? states->value : std::vector<SwitchState>{};
    }

    // Sends a new request each time, so the answer is the state as it is now, not one remembered
    // from the last set. A missing switch fails the test and reads as off, but the test goes on.
    bool on(MacSwitch which) {
        for (const auto& state : states()) {
            if (state.id == which) return state.on;
        }
        ADD_FAILURE() << "no state for the switch";
        return false;
    }

    // The switches messages pushed so far, oldest first, with pushes of other kinds left out. The
    // list only grows, so tests compare its size before and after a step or look at its back.
    std::vector<std::vector<SwitchState>> switchPushes() const {
        std::vector<std::vector<SwitchState>> pushes;
        for (const auto& message : fakes.server->pushes) {
            if (const auto* push = message.get<msg::switches>()) pushes.push_back(push->value);
        }
        return pushes;
    }

    // The journal lines written since the test began.
    std::vector<std::string> calls() const {
        auto lines = journal();
        // Drops the lines of earlier tests: with journalBefore at 3 and 5 lines now, the last 2
        // remain. The min keeps the erase inside the list should the journal be shorter than it
        // was at the start.
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(journalBefore, lines.size())));
        return lines;
    }

    // Another process acts on its own time: runs the loop (without moving virtual time) until
    // `condition` holds, bounded.
    template <class Condition>
    bool eventually(Condition condition) {
        // At most 250 waits of 20 ms, about 5 seconds of real time. The loop runs before each look
        // because news from another process only takes effect once its callback has run; timers
        // set for later do not fire, since virtual time stands still.
        for (int i = 0; i < 250; ++i) {
            fakes.loop->runUntilIdle();
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // One more run and look, for what arrived during the last wait.
        fakes.loop->runUntilIdle();
        return condition();
    }

    // Declared first and so destroyed last, after the settings and the model that use its loop.
    Fakes fakes;
    // The object the model's platform uses, null until build() has run.
    std::shared_ptr<GSettingsPreferences> settings;
    std::shared_ptr<HelperModel> model;
    std::size_t journalBefore = 0;
};

// Follows one switch both ways: a request must reach the stored setting and be pushed, and a
// change of the stored setting must reach the phone.
TEST_F(LinuxSwitchesTest, DarkModeOnWritesPreferDarkAndAChangeMadeElsewhereIsPushed) {
    build();
    EXPECT_FALSE(on(MacSwitch::darkMode));

    const Message reply = send(msg::switchSet{MacSwitch::darkMode, true});
    EXPECT_TRUE(reply.get<msg::done>()) << reply.name();
    EXPECT_EQ(gsettings({"get", "org.gnome.desktop.interface", "color-scheme"}), "'prefer-dark'");
    // An ASSERT, because back() on an empty list is undefined.
    ASSERT_FALSE(switchPushes().empty());
    EXPECT_EQ(switchPushes().back()[0], (SwitchState{MacSwitch::darkMode, true, false}));

    // Another program switches the desktop back: the phone hears of it without a poll.
    const auto before = switchPushes().size();
    // Set by the tool in its own process, so the model can only learn of it through the settings'
    // change notice. The size is noted before this, or a quick push could be missed.
    ASSERT_EQ(gsettings({"set", "org.gnome.desktop.interface", "color-scheme", "default"}), "");
    EXPECT_TRUE(eventually([&] { return switchPushes().size() > before; })) << "no switches push";
    EXPECT_EQ(switchPushes().back()[0], (SwitchState{MacSwitch::darkMode, false, false}));

    // The desktop is light already by now, so this also shows that switching off what is off
    // answers done. Light is stored as 'default'.
    EXPECT_TRUE(send(msg::switchSet{MacSwitch::darkMode, false}).get<msg::done>());
    EXPECT_EQ(gsettings({"get", "org.gnome.desktop.interface", "color-scheme"}), "'default'");
}

TEST_F(LinuxSwitchesTest, KeepAwakeHoldsOneIdleInhibitorUntilSwitchedOff) {
    build();
    EXPECT_TRUE(send(msg::switchSet{MacSwitch::keepAwake, true}).get<msg::done>());
    // Switching on twice must not take a second inhibitor: it would add a journal line here, and
    // one switch-off might then leave the system awake.
    EXPECT_TRUE(send(msg::switchSet{MacSwitch::keepAwake, true}).get<msg::done>());
    EXPECT_THAT(calls(),
                ElementsAre("Inhibit idle Brevanto block Brevanto keeps the Mac awake (switched on from the iPhone)"));
    EXPECT_TRUE(on(MacSwitch::keepAwake));

    EXPECT_TRUE(send(msg::switchSet{MacSwitch::keepAwake, false}).get<msg::done>());
    EXPECT_TRUE(eventually([&] { return calls().size() == 2; }));
    EXPECT_EQ(calls().back(), "Released idle");
    EXPECT_FALSE(on(MacSwitch::keepAwake));
}

// Sleep has two parts: the question whether the system can suspend comes before the answer, the
// suspend itself only after a delay, so the phone still gets its reply.
TEST_F(LinuxSwitchesTest, LockLocksThisSessionAndSleepSuspendsAMomentAfterTheAnswer) {
    build();
    EXPECT_TRUE(send(msg::macAction{MacAction::lock}).get<msg::done>());
    EXPECT_THAT(calls(), ElementsAre("GetSessionByPID", "Lock c1"));

    std::optional<Message> reply;
    // Handled by hand, so that the loop runs without virtual time moving and the state right at
    // the answer can be seen.
    model->handle(msg::macAction{MacAction::sleep}, ClientID{1}, [&](Message m) { reply = std::move(m); });
    fakes.loop->runUntilIdle();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->get<msg::done>()) << reply->name();
    // The two lines of the lock and CanSuspend make 3; Suspend would be the fourth.
    EXPECT_EQ(calls().size(), 3u) << "suspended before the answer went out";
    // The delay is pinned from both sides: after 390 ms nothing has happened, and 20 ms later, at
    // 410 ms, the suspend is there.
    fakes.loop->advanceBy(milliseconds(390));
    EXPECT_EQ(calls().size(), 3u);
    fakes.loop->advanceBy(milliseconds(20));
    EXPECT_THAT(calls(), ElementsAre("GetSessionByPID", "Lock c1", "CanSuspend", "Suspend quiet"));
}

TEST_F(LinuxSwitchesTest, SleepAndLockFailWhenLogindCannotDoThem) {
    // "done" only for a sleep that will come and a session that is there to lock.
    build();
    struct Case {
        std::string answers;
        Message request;
        std::string failure;
        // The journal lines this one request may cause, and no others.
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"CanSuspend na\n", msg::macAction{MacAction::sleep},
         "sleep: this system cannot suspend (logind answers \"na\")", {"CanSuspend"}},
        {"CanSuspend no\n", msg::macAction{MacAction::sleep},
         "sleep: this system cannot suspend (logind answers \"no\")", {"CanSuspend"}},
        {"CanSuspend challenge\n", msg::macAction{MacAction::sleep},
         "sleep: this system cannot suspend (logind answers \"challenge\")", {"CanSuspend"}},
        {"session none\n", msg::macAction{MacAction::lock}, "lock: no key event", {"GetSessionByPID"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        {
            std::ofstream answers(env("BREVANTO_STANDIN_JOURNAL") + ".answers", std::ios::trunc);
            answers << c.answers;
        }
        const std::size_t before = calls().size();
        EXPECT_EQ(failureOf(c.request), c.failure);
        // Well past the roughly 400 ms delay of a sleep, so a suspend that was queued in spite of
        // the failure would be in the journal by now.
        fakes.loop->advanceBy(seconds(1));
        auto reached = calls();
        // Leaves this case's lines only: in the second case one line is there before and two
        // after, so a single "CanSuspend" remains.
        reached.erase(reached.begin(), reached.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(reached, c.calls) << "nothing more reached logind";
    }
    // The answers would otherwise hold for the tests that follow, and their locks and sleeps would
    // fail.
    std::remove((env("BREVANTO_STANDIN_JOURNAL") + ".answers").c_str());
}

TEST_F(LinuxSwitchesTest, TheIconThemeIsReadFromTheDesktopsSettingWhereItExists) {
    // What another process changed later reaches this process through the store; the process's
    // one store is shared by every test here, so only the reading itself is looked at.
    build();
    const auto theme = settings->iconTheme();
    ASSERT_TRUE(theme.has_value());
    EXPECT_FALSE(theme->empty());

    // None of these schemas is installed. GLib ends the process when asked for settings of an
    // unknown schema, so an absent one has to be found out beforehand and read as no value.
    GSettingsPreferences absent({"org.brevanto.absent.interface", "org.brevanto.absent.session",
                                 "org.brevanto.absent.screensaver"});
    EXPECT_EQ(absent.iconTheme(), std::nullopt);
}

// The exact list at the end also shows that reading the switch state in between adds no SetActive
// call.
TEST_F(LinuxSwitchesTest, TheScreenSaverStartsAndEndsThroughItsService) {
    build();
    EXPECT_FALSE(on(MacSwitch::screenSaver));
    EXPECT_TRUE(send(msg::switchSet{MacSwitch::screenSaver, true}).get<msg::done>());
    EXPECT_TRUE(on(MacSwitch::screenSaver));
    EXPECT_TRUE(send(msg::switchSet{MacSwitch::screenSaver, false}).get<msg::done>());
    EXPECT_FALSE(on(MacSwitch::screenSaver));
    EXPECT_THAT(calls(), ElementsAre("SetActive true", "SetActive false"));
}

TEST_F(LinuxSwitchesTest, ScreenSaverEnabledKeepsTheIdleDelayToRestore) {
    // Stored before the model exists, so 300 is the delay it finds when the switch is first turned
    // off.
    ASSERT_EQ(gsettings({"set", "org.gnome.desktop.session", "idle-delay", "300"}), "");
    build();
    EXPECT_TRUE(on(MacSwitch::screenSaverEnabled));

    struct Step {
        bool on;
        std::string delay;
        std::string activation;
    };
    // Off, off again, then on. The second off finds a delay of 0; if it saved that as the value to
    // restore, the 300 would be lost and the last step would end at "uint32 0". The "uint32" is
    // how the tool prints an unsigned value.
    for (const Step& step : {Step{false, "uint32 0", "false"}, Step{false, "uint32 0", "false"},
                             Step{true, "uint32 300", "true"}}) {
        EXPECT_TRUE(send(msg::switchSet{MacSwitch::screenSaverEnabled, step.on}).get<msg::done>());
        EXPECT_EQ(gsettings({"get", "org.gnome.desktop.session", "idle-delay"}), step.delay);
        EXPECT_EQ(gsettings({"get", "org.gnome.desktop.screensaver", "idle-activation-enabled"}), step.activation);
        EXPECT_EQ(on(MacSwitch::screenSaverEnabled), step.on);
    }
    // The remembered delay stays in the defaults after it has been restored.
    EXPECT_EQ(fakes.defaults->integer(DefaultsKey::screenSaverIdleTimeBefore), 300);
}

// Reading has to give a usable list even with no schema and no bus, while setting has to say what
// is missing instead of answering done.
TEST_F(LinuxSwitchesTest, WithoutItsServicesEachSwitchReadsItsFallbackAndFailsWhenSet) {
    GSettingsPreferences::Schemas missing{"org.brevanto.absent.interface", "org.brevanto.absent.session",
                                          "org.brevanto.absent.screensaver"};
    const std::string nowhere = "unix:path=/nonexistent/brevanto/bus";
    // Schemas and buses are both taken away, so no switch can work through the one while the other
    // is gone.
    build(missing, {nowhere, nowhere});
    EXPECT_EQ(settings->describe(), "GSettings without org.brevanto.absent.interface, org.brevanto.absent.session, "
                                    "org.brevanto.absent.screensaver");

    // Screen saver enabled is the one switch whose unknown state reads on.
    std::vector<bool> read;
    for (const auto& state : states()) read.push_back(state.on);
    EXPECT_THAT(read, ElementsAre(false, false, false, false, true, false));

    struct Case {
        Message request;
        // Only a part of the reply: the rest can hold a bus error's text or number, so some
        // entries stop at "(-" and accept any negative code.
        std::string failure;
    };
    const Case cases[] = {
        {msg::switchSet{MacSwitch::darkMode, true}, "dark mode: 0: the desktop's color-scheme setting"},
        {msg::switchSet{MacSwitch::keepAwake, true}, "power assertion failed (-"},
        {msg::switchSet{MacSwitch::hideDesktop, true}, "defaults: not available on this desktop"},
        {msg::switchSet{MacSwitch::screenSaver, true}, "screen saver: org.freedesktop.ScreenSaver: "},
        {msg::switchSet{MacSwitch::screenSaver, false}, "user activity failed (-"},
        {msg::switchSet{MacSwitch::screenSaverEnabled, false}, "screen saver setting not saved"},
        {msg::switchSet{MacSwitch::displayOff, true}, "pmset: the display has no power management (DPMS)"},
        {msg::macAction{MacAction::lock}, "lock: no key event"},
        {msg::macAction{MacAction::sleep}, "sleep: logind: "},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(failureOf(c.request), HasSubstr(c.failure)) << c.request.name();
    }
    // The failed request above must not be remembered as on.
    EXPECT_FALSE(on(MacSwitch::keepAwake));
    EXPECT_TRUE(calls().empty()) << "a stand-in was reached";
}

// Lock, sleep and display sleep through both forms and the same cases: the script form on the
// simulated desktop (the power tool and the lock shortcut), the logind form on the stand-in.
// Each form once where the desktop can do it and once where it cannot; what reached the
// desktop is told in the same words for both.
TEST_F(LinuxSwitchesTest, BothSystemPowerFormsLockSleepAndTurnTheDisplayOffAlike) {
    build();
    // The simulated desktop has its own loop, apart from the one the Linux classes and the model
    // use.
    auto loop = ManualLoop::create();
    auto world = SimulatedDesktop::create(Runtime::manual(loop));
    auto simulated = simulatedPlatform(world);
    // The script form sends its lock shortcut only when trusted; its unable twin is given no
    // accessibility object and must answer notAllowed.
    SimulatedAccessibility(world).setTrusted(true);

    using Kind = PowerOutcome::Kind;
    enum class Action { lock, sleep, displayOff };
    struct Form {
        const char* name;
        std::shared_ptr<SystemPower> able;
        std::shared_ptr<SystemPower> unable;
        // What reached the desktop since the last call: "locked", "slept", "display off".
        std::function<std::vector<std::string>()> effects;
    };
    // Where each effects() call stopped reading. The lambdas below hold these by reference and
    // move them on, so each effect is told once.
    std::size_t keysSeen = 0, sleepsSeen = 0, callsSeen = calls().size();
    bool displayWasAsleep = false;
    const Form forms[] = {
        {"script",
         std::make_shared<mac::ScriptSystemPower>(simulated->launcher, simulated->keys, simulated->accessibility),
         // Not trusted for the lock shortcut, and no power tool where it should be.
         std::make_shared<mac::ScriptSystemPower>(simulated->launcher, simulated->keys, nullptr,
                                                  "/nonexistent/brevanto/pmset"),
         [&] {
             std::vector<std::string> seen;
             const auto keys = SimulatedKeys(world).journal();
             // A lock is exactly two new key events, this key pressed with these flags and then a
             // release. The size is compared first, so the indexes are valid; any other number of
             // events is not told as a lock.
             if (keys.size() == keysSeen + 2 && keys[keysSeen].keyCode == 12 && keys[keysSeen].down &&
                 keys[keysSeen].flags == 0x140000u && !keys[keysSeen + 1].down) {
                 seen.push_back("locked");
             }
             keysSeen = keys.size();
             const auto sleeps = SimulatedPower(world).sleeps().size();
             if (sleeps > sleepsSeen) seen.push_back("slept");
             sleepsSeen = sleeps;
             const bool asleep = SimulatedPower(world).mainDisplayAsleep();
             // Only the change from awake to asleep counts; a display that stays off is not told
             // again in the next case.
             if (asleep && !displayWasAsleep) seen.push_back("display off");
             displayWasAsleep = asleep;
             return seen;
         }},
        // No display here: the able one has no DPMS either.
        {"logind", desktopOver(settings, true), desktopOver(settings, false),
         [&] {
             std::vector<std::string> seen;
             const auto lines = calls();
             // Other lines, such as "CanSuspend", are questions that change nothing and are passed
             // over, so an unable form may ask and still count as having done nothing.
             for (std::size_t i = callsSeen; i < lines.size(); ++i) {
                 if (lines[i] == "Lock c1") seen.push_back("locked");
                 if (lines[i] == "Suspend quiet") seen.push_back("slept");
             }
             callsSeen = lines.size();
             return seen;
         }},
    };

    // The kinds may differ between the forms, since each fails for its own reason. What must agree
    // is that done comes with its effect and anything else with none.
    struct Case {
        Action action;
        bool able;
        Kind script;
        Kind logind;
        const char* effect;  // on a form that answered done
    };
    const Case cases[] = {
        {Action::lock, true, Kind::done, Kind::done, "locked"},
        {Action::lock, false, Kind::notAllowed, Kind::failed, nullptr},
        {Action::sleep, true, Kind::done, Kind::done, "slept"},
        {Action::sleep, false, Kind::unavailable, Kind::failed, nullptr},
        {Action::displayOff, true, Kind::done, Kind::unavailable, "display off"},
        {Action::displayOff, false, Kind::unavailable, Kind::unavailable, nullptr},
    };
    // No loop runs between an action and effects(), so both forms must have reached the desktop
    // when the call returns. The pause before a sleep, seen in the model's test, therefore lies
    // above these classes.
    for (const Form& form : forms) {
        (void)form.effects();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(form.name) + " action " + std::to_string(static_cast<int>(c.action)) +
                         (c.able ? " able" : " unable"));
            SystemPower& power = c.able ? *form.able : *form.unable;
            const PowerOutcome outcome = c.action == Action::lock    ? power.lock()
                                         : c.action == Action::sleep ? power.sleep()
                                                                     : power.displayOff();
            // Built as a string so that the text is compared, not two pointers.
            const Kind expected = form.name == std::string("script") ? c.script : c.logind;
            EXPECT_EQ(outcome.kind, expected) << outcome.message;
            if (outcome.kind == Kind::unavailable) EXPECT_FALSE(outcome.message.empty());
            if (outcome.kind == Kind::done) {
                EXPECT_THAT(form.effects(), ElementsAre(c.effect));
            } else {
                EXPECT_THAT(form.effects(), ::testing::IsEmpty()) << "a failure reached the desktop";
            }
        }
    }
}

// The screen saver's two forms through the same steps: the Mac form on the simulated desktop
// (its engine app and idle-time preference), the Linux form on the stand-in screen saver and the
// keyfile settings. Then each where it has nothing to act on.
TEST_F(LinuxSwitchesTest, BothScreenSaverFormsStartEndAndKeepTheIdleTimeAlike) {
    build();
    auto loop = ManualLoop::create();
    auto world = SimulatedDesktop::create(Runtime::manual(loop));
    auto bareWorld = SimulatedDesktop::create(Runtime::manual(loop));
    auto bare = simulatedPlatform(bareWorld);  // installs the engine, which goes again at once
    {
        // The lock is held in a block of its own and is free again before the next line uses the
        // same world.
        auto held = bareWorld->lock();
        bareWorld->part<AppCatalogState>(held).installed.clear();
    }
    // The bare Mac form can be asked to write, but the write does not get saved, which is what its
    // setIdleTime() has to report as false.
    SimulatedPreferences(bareWorld).failSync(mac::MacScreenSaver::domain, true);
    auto absent = std::make_shared<GSettingsPreferences>(GSettingsPreferences::Schemas{
        "org.brevanto.absent.interface", "org.brevanto.absent.session", "org.brevanto.absent.screensaver"});

    struct Form {
        const char* name;
        std::shared_ptr<ScreenSaver> able;
        std::shared_ptr<ScreenSaver> unable;
        // The forms fail to start for different reasons: one lacks its engine app, the other gets
        // no service on its bus.
        ScreenSaverStart::Kind unableStart;
    };
    const Form forms[] = {
        {"Mac", std::make_shared<mac::MacScreenSaver>(simulatedPlatform(world)),
         std::make_shared<mac::MacScreenSaver>(bare), ScreenSaverStart::Kind::notInstalled},
        {"Linux", desktopOver(settings, true), desktopOver(absent, false), ScreenSaverStart::Kind::failed},
    };
    // The two forms run on different loops, so both are driven whichever form is under test. Only
    // the simulated one has its time moved.
    auto settle = [&] {
        loop->advanceBy(seconds(1));
        fakes.loop->runUntilIdle();
    };
    // Returns the answer given to the callback, or nothing when none came while settling, so a
    // silent start can be told from a failed one.
    auto start = [&](ScreenSaver& screenSaver) {
        std::optional<ScreenSaverStart> started;
        screenSaver.start([&](const ScreenSaverStart& s) { started = s; });
        settle();
        return started;
    };

    enum class Step { start, end, idleTime };
    struct Case {
        const char* what;
        Step step;
        std::int64_t seconds;
        bool running;
    };
    // The steps build on each other: the saver started first is ended, ended again without harm,
    // and stays off while the idle time changes. An idle time of 0 means never and must read back
    // as 0.
    const Case cases[] = {
        {"start", Step::start, 0, true},          {"end", Step::end, 0, false},
        {"end again", Step::end, 0, false},       {"idle 300", Step::idleTime, 300, false},
        {"never", Step::idleTime, 0, false},      {"idle 1200", Step::idleTime, 1200, false},
    };
    for (const Form& form : forms) {
        EXPECT_FALSE(form.able->running()) << form.name;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(form.name) + ": " + c.what);
            switch (c.step) {
                case Step::start: {
                    const auto started = start(*form.able);
                    // Ends the test here, because the next line looks into the answer.
                    ASSERT_TRUE(started) << "no answer";
                    EXPECT_EQ(started->kind, ScreenSaverStart::Kind::done) << started->message;
                    break;
                }
                case Step::end:
                    form.able->end();
                    settle();
                    break;
                case Step::idleTime:
                    EXPECT_TRUE(form.able->setIdleTime(c.seconds));
                    EXPECT_EQ(form.able->idleTime(), c.seconds);
                    break;
            }
            EXPECT_EQ(form.able->running(), c.running);
        }

        SCOPED_TRACE(std::string(form.name) + " with nothing to act on");
        const auto started = start(*form.unable);
        ASSERT_TRUE(started) << "no answer";
        EXPECT_EQ(started->kind, form.unableStart);
        if (started->kind == ScreenSaverStart::Kind::failed) EXPECT_FALSE(started->message.empty());
        EXPECT_FALSE(form.unable->running());
        EXPECT_FALSE(form.unable->setIdleTime(300)) << "a write that was not kept reported as done";
    }
    // An unknown idle time is no value, not 0, which would mean never.
    EXPECT_EQ(absent->idleTime(), std::nullopt);
}

// The appearance's two forms through the same cases: the script form on the simulated desktop
// and the GSettings form on the keyfile settings, each read back through its own preferences.
// Last in the file: a second settings object in this process leaves the keyfile backend so that
// a later change made by another process is not announced to the model's object.
TEST_F(LinuxSwitchesTest, BothAppearanceFormsSetDarkAndLightAlike) {
    auto loop = ManualLoop::create();
    auto world = SimulatedDesktop::create(Runtime::manual(loop));
    auto simulated = simulatedPlatform(world);
    teachGoldenDarkMode(world);
    // The script form controls another app and needs the user's consent for it; taking the consent
    // away further down is what makes it fail.
    SimulatedAutomation(world).setConsent("com.apple.systemevents", AutomationPermission::allowed);
    // Hides the gsettings() function for the rest of this test, so values are read back through
    // the object here, not with the tool.
    auto gsettings = std::make_shared<GSettingsPreferences>();
    auto desktop = std::make_shared<LinuxSwitchDesktop>(fakes.loop, gsettings,
                                                        std::make_shared<SessionServices>(privateBuses()), nullptr);

    struct Form {
        const char* name;
        std::shared_ptr<Appearance> appearance;
        std::shared_ptr<Preferences> preferences;
    };
    const Form forms[] = {
        {"script", std::make_shared<mac::ScriptAppearance>(simulated->scripts), simulated->preferences},
        {"GSettings", desktop, gsettings},
    };
    for (const Form& form : forms) {
        // Each direction is set twice, so both dark and light are reached from the opposite state,
        // and the settings end on light.
        for (const bool dark : {true, false, true, false}) {
            SCOPED_TRACE(std::string(form.name) + (dark ? " dark" : " light"));
            const AppearanceOutcome outcome = form.appearance->setDark(dark);
            EXPECT_EQ(outcome.kind, AppearanceOutcome::Kind::done) << outcome.message;
            EXPECT_EQ(form.preferences->bestAppearanceMatch({appearance::darkAqua, appearance::aqua}),
                      dark ? appearance::darkAqua : appearance::aqua);
        }
    }

    // Where it cannot be set, each says why instead of claiming it was.
    SimulatedAutomation(world).setConsent("com.apple.systemevents", AutomationPermission::denied);
    EXPECT_EQ(forms[0].appearance->setDark(true).kind, AppearanceOutcome::Kind::notAllowed);
    // With nothing to run scripts the answer is unavailable, as distinct from the refusal above.
    EXPECT_EQ(mac::ScriptAppearance(nullptr).setDark(true).kind, AppearanceOutcome::Kind::unavailable);
    auto nowhere = std::make_shared<GSettingsPreferences>(GSettingsPreferences::Schemas{
        "org.brevanto.absent.interface", "org.brevanto.absent.session", "org.brevanto.absent.screensaver"});
    // The buses work here and only the schemas are absent, so the failure can come from the
    // missing color-scheme setting alone, and the message has to name it.
    LinuxSwitchDesktop without(fakes.loop, nowhere, std::make_shared<SessionServices>(privateBuses()), nullptr);
    const AppearanceOutcome refused = without.setDark(true);
    EXPECT_EQ(refused.kind, AppearanceOutcome::Kind::failed);
    EXPECT_THAT(refused.message, HasSubstr("color-scheme"));
}

}  // namespace
}  // namespace brevanto::testing
