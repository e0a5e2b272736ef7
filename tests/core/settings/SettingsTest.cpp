/*
 * Drives a HelperModel through its settings calls and checks what comes out: observable values,
 * stored defaults, calls to the fakes and log lines. The usual start is startedModel(), which
 * returns a running model with an empty recorder; tests that swap the login item or look at a
 * model before start() build it from environment() themselves. Log lines and fake calls land in
 * one recorder, so comparing whole lists also checks their order. Time passes only when a test
 * advances the loop, which lets delays be checked to the millisecond.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SettingsFixture.h"
#include "link/PairingCode.h"
#include "runtime/BackgroundPool.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Inheriting the fixture gives each test new fakes under plain names. The leading :: is needed
// because testing alone means brevanto::testing here.
class SettingsTest : public ::testing::Test, protected SettingsFixture {};

// What the server, the now-playing engine, the login item and the log saw, in order.
std::vector<std::string> outsideEvents(const std::vector<std::string>& events) {
    std::vector<std::string> seen;
    for (const auto& e : events) {
        // rfind with position 0 can match only at the start, so this is a prefix test. Lines of
        // other fakes, such as those starting with "switches.", are left out.
        if (e.rfind("server.", 0) == 0 || e.rfind("nowPlaying.", 0) == 0 || e.rfind("log: ", 0) == 0 ||
            e.rfind("loginItem.", 0) == 0) {
            seen.push_back(e);
        }
    }
    return seen;
}

// --- the toggles ---

struct ToggleCase {
    const char* name;
    std::function<void(HelperModel&)> act;
    const char* key;                     // the user-defaults key written, or nullptr for none
    std::optional<bool> stored;          // its value afterwards
    std::vector<std::string> outside;    // what the server, engine and log see, in order
    // Run on the changed model and, where a value is stored, on a second model too, so it may look
    // only at what survives in the defaults.
    std::function<bool(const HelperModel&)> state;
};

TEST_F(SettingsTest, EachToggleStoresLogsAndTellsWhomItConcerns) {
    // The order in each list is exact. Pairing and cover lookup are logged before the call goes
    // out, while the login item is called before its line is written, because that line reports
    // the outcome. The update check cases name a key and expect no value, so a model that stored
    // one itself would fail.
    const std::vector<ToggleCase> cases = {
        {"new phones off", [](HelperModel& m) { m.setAllowNewPhones(false); }, "allowNewPhones", false,
         {"log: [settings] new iPhones not allowed", "server.setPairingWanted false"},
         [](const HelperModel& m) { return !*m.allowNewPhones; }},
        {"new phones on", [](HelperModel& m) { m.setAllowNewPhones(true); }, "allowNewPhones", true,
         {"log: [settings] new iPhones allowed", "server.setPairingWanted true"},
         [](const HelperModel& m) { return *m.allowNewPhones; }},
        {"cover lookup off", [](HelperModel& m) { m.setCoverLookup(false); }, "coverLookup", false,
         {"log: [settings] cover lookup off", "nowPlaying.setCatalogLookup false"},
         [](const HelperModel& m) { return !*m.coverLookup; }},
        {"cover lookup on empties the misses", [](HelperModel& m) { m.setCoverLookup(true); }, "coverLookup", true,
         {"log: [settings] cover lookup on", "nowPlaying.setCatalogLookup true", "nowPlaying.clearCatalogMisses"},
         [](const HelperModel& m) { return *m.coverLookup; }},
        {"update check off keeps no key of the model's", [](HelperModel& m) { m.setCheckUpdates(false); }, "checkUpdates",
         std::nullopt, {"log: [settings] update check off"},
         [](const HelperModel& m) { return !*m.checkUpdates; }},
        {"update check on", [](HelperModel& m) { m.setCheckUpdates(true); }, "checkUpdates", std::nullopt,
         {"log: [settings] update check on"}, [](const HelperModel& m) { return *m.checkUpdates; }},
        {"level meter on", [](HelperModel& m) { m.setLevelMeterOn(true); }, "levelMeter", true,
         {"log: [meter] switched on"}, [](const HelperModel& m) { return *m.levelMeterOn; }},
        {"level meter off", [](HelperModel& m) { m.setLevelMeterOn(false); }, "levelMeter", false,
         {"log: [meter] switched off"}, [](const HelperModel& m) { return !*m.levelMeterOn; }},
        {"open at login on", [](HelperModel& m) { m.setOpensAtLogin(true); }, nullptr, std::nullopt,
         {"loginItem.register", "log: [settings] open at login on"},
         [](const HelperModel& m) { return *m.opensAtLogin; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case keeps stored values and events of one toggle out of the
        // next.
        SettingsFixture f;
        // Start from the opposite value where there is one, so the toggle really changes it.
        if (c.key && c.stored) f.fakes.defaults->set(c.key, !*c.stored);
        auto model = f.startedModel();
        c.act(*model);
        if (c.key) {
            // Where no stored value is expected, this demands that the key is absent, which is not
            // the same as false.
            EXPECT_EQ(f.fakes.defaults->boolean(c.key), c.stored);
        }
        EXPECT_EQ(outsideEvents(f.events()), c.outside);
        EXPECT_TRUE(c.state(*model));
        // Read back by the next model over the same settings.
        if (c.key && c.stored) {
            // This model is never started, so the stored value has to be in place as soon as it is
            // constructed.
            auto next = std::make_shared<HelperModel>(f.environment());
            EXPECT_TRUE(c.state(*next));
        }
    }
}

TEST_F(SettingsTest, NewPhonesOffWhileACodeShowsClearsTheCodeAfterStoppingTheListener) {
    auto model = startedModel();
    // Puts a code on show, as if a phone had asked to pair.
    model->pairingRequested(PairingRequest{"phone-9", "Bea", PairingCode("123456"), {}, false});
    ASSERT_TRUE(model->pairing->has_value());
    std::vector<std::string> order;
    // The check sits inside the notification, so it runs at the moment the code goes away. It
    // fails if the server is told only afterwards, which a look at the final state could not
    // reveal.
    auto watch = model->pairing.subscribe([&](const auto& value) {
        order.push_back(value ? "pairing set" : "pairing cleared");
        EXPECT_TRUE(fakes.recorder->has("server.setPairingWanted false"));
    });

    model->setAllowNewPhones(false);

    EXPECT_FALSE(model->pairing->has_value());
    // One entry means that subscribing did not report the current value and that the code was
    // cleared in a single step.
    EXPECT_THAT(order, ElementsAre("pairing cleared"));
    EXPECT_THAT(logLines(), ElementsAre("[settings] new iPhones not allowed"));
}

TEST_F(SettingsTest, AFailingPairingListenerIsLoggedAndTheSettingStays) {
    auto model = startedModel();
    server->pairingError = "pairing listener: address in use";

    model->setAllowNewPhones(true);

    // The repeated words are right: the model puts "pairing listener: " before the error, and this
    // error begins with the same words.
    EXPECT_THAT(logLines(), ElementsAre("[settings] new iPhones allowed",
                                        "[settings] pairing listener: pairing listener: address in use"));
    EXPECT_TRUE(*model->allowNewPhones);
    EXPECT_EQ(fakes.defaults->boolean("allowNewPhones"), true);
}

TEST_F(SettingsTest, SettingsBeforeStartOnlyChangeTheModel) {
    auto model = std::make_shared<HelperModel>(environment());
    model->setAllowNewPhones(false);
    model->setCheckUpdates(false);
    model->checkForUpdatesNow();

    // The environment only carries factories, and neither the one for the server nor the one for
    // the updater has run without start(), so both pointers are still null.
    EXPECT_EQ(server, nullptr);
    EXPECT_FALSE(*model->checkUpdates);
    // Closing the panel is a change to the model alone, so it happens even with no updater to ask.
    EXPECT_TRUE(*model->wantsPanelClosed);
    EXPECT_EQ(updater, nullptr);
    EXPECT_THAT(logLines(), ElementsAre("[settings] new iPhones not allowed", "[settings] update check off"));
}

// --- open at login ---

TEST_F(SettingsTest, ARefusedLoginItemIsLoggedAndTheToggleShowsTheRealState) {
    auto model = startedModel();
    loginItem->refusal = "Not a directory";

    model->setOpensAtLogin(true);

    EXPECT_FALSE(*model->opensAtLogin);
    // The second line says off although on was asked for: it reports the login item's state after
    // the attempt, not the wish.
    EXPECT_THAT(logLines(), ElementsAre("[helper] login item: Not a directory", "[settings] open at login off"));

    // Already registered, and unregistering fails: the toggle stays on.
    loginItem->on = true;
    // This empties logLines() as well, so the next comparison sees only the second attempt.
    fakes.recorder->clear();
    model->setOpensAtLogin(false);
    EXPECT_TRUE(*model->opensAtLogin);
    EXPECT_THAT(logLines(), ElementsAre("[helper] login item: Not a directory", "[settings] open at login on"));
}

TEST_F(SettingsTest, OpenAtLoginWritesAndRemovesTheAutostartEntry) {
    // Neither config nor autostart exists yet, so registering has to create both levels.
    const auto entry = scratch / "config" / "autostart" / "brevanto-helper.desktop";
    auto env = environment();
    // Only this environment gets the real login item, which then writes inside the scratch folder.
    // startedModel() builds its own environment, so the model is made and started by hand here.
    env.loginItem = std::make_shared<AutostartLoginItem>(entry, "/opt/Brevanto/brevanto-helper");
    auto model = std::make_shared<HelperModel>(std::move(env));
    model->start();
    fakes.recorder->clear();

    model->setOpensAtLogin(true);
    EXPECT_TRUE(*model->opensAtLogin);
    EXPECT_EQ(test::modeOf(entry), 0644);
    // Compares the whole file, so an added, missing or moved key fails here and not just a wrong
    // program path.
    EXPECT_EQ(test::readFile(entry),
              "[Desktop Entry]\nType=Application\nName=Brevanto\nExec=\"/opt/Brevanto/brevanto-helper\"\n"
              "Icon=brevanto-helper\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");

    model->setOpensAtLogin(false);
    EXPECT_FALSE(*model->opensAtLogin);
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_THAT(logLines(), ElementsAre("[settings] open at login on", "[settings] open at login off"));
}

TEST_F(SettingsTest, ALoginItemThatCannotBeWrittenLogsTheSystemError) {
    // The autostart folder's parent is a file: every write fails with ENOTDIR.
    test::writeFile(scratch / "config", "not a folder");
    auto env = environment();
    env.loginItem = std::make_shared<AutostartLoginItem>(scratch / "config" / "autostart" / "brevanto-helper.desktop",
                                                         "/usr/bin/brevanto-helper");
    // Left unstarted, since the toggle reaches the login item without a running server.
    auto model = std::make_shared<HelperModel>(std::move(env));

    model->setOpensAtLogin(true);

    EXPECT_FALSE(*model->opensAtLogin);
    // The system's text for ENOTDIR arrives in the log unchanged behind the model's own prefix,
    // and the toggle falls back to the real state.
    EXPECT_THAT(logLines(), ElementsAre("[helper] login item: Not a directory", "[settings] open at login off"));
}

// --- forget ---

TEST_F(SettingsTest, ForgetRemovesThePhoneGivesTheServerTheRestAndClosesItsConnections) {
    {
        // The phones are saved through a separate store before the model starts, so the model has
        // to load them from the secrets as it would phones paired in an earlier run.
        PairedDeviceStore store(fakes.secrets);
        store.save(device("phone-1", "Ada", 10, 0x11));
        store.save(device("phone-2", "Bea", 20, 0x22));
    }
    auto model = startedModel();
    ASSERT_EQ(model->devices->size(), 2u);
    int deviceNotes = 0;
    auto watch = model->devices.subscribe([&](const auto&) { ++deviceNotes; });

    // The server gets the remaining keys before the connection is closed, as the events at the end
    // show. In the other order the phone could come back with its old key in between.
    model->forget("phone-1");
    fakes.loop->runUntilIdle();

    ASSERT_EQ(model->devices->size(), 1u);
    EXPECT_EQ(model->devices->front().id, "phone-2");
    // Subscribers hear of the change once, so the list must not pass through a state in between.
    EXPECT_EQ(deviceNotes, 1);
    EXPECT_FALSE(PairedDeviceStore(fakes.secrets).load().empty());
    // Read through a new store, so this counts what was really saved and not what the model holds
    // in memory.
    EXPECT_EQ(PairedDeviceStore(fakes.secrets).load().size(), 1u);
    // The refused key update does not keep the connection open; nothing is logged.
    EXPECT_THAT(events(), ElementsAre("server.updateKeys phone-2", "server.disconnect phone-1"));
}

// --- reveal the log ---

TEST_F(SettingsTest, RevealSelectsTheLogFileWhenItExistsElseOpensItsFolder) {
    auto model = startedModel();
    const auto file = scratch / "Brevanto" / "helper.log";

    model->revealLog();
    // Nothing has been written at the log path yet, so the model turns to the folder that would
    // hold it.
    EXPECT_THAT(events(), ElementsAre("workspace.open " + file.parent_path().string()));
    EXPECT_TRUE(*model->wantsPanelClosed);

    std::filesystem::create_directories(file.parent_path());
    test::writeFile(file, "line\n");
    // Set back by hand; otherwise the last check would pass on the value left by the first call.
    model->wantsPanelClosed.set(false);
    fakes.recorder->clear();
    model->revealLog();
    EXPECT_THAT(events(), ElementsAre("workspace.reveal " + file.string()));
    EXPECT_TRUE(*model->wantsPanelClosed);
}

TEST_F(SettingsTest, RevealBeforeAnyLineStartsXdgOpenOnTheFolderWithoutAShell) {
    auto pool = std::make_shared<ExecutorPool>(fakes.loop);
    std::vector<std::string> uris;
    std::vector<std::vector<std::string>> spawned;
    // Has to be in place before startedModel(), because environment() takes the pointer as it
    // stands then. The first function answers false, as when no file manager replies.
    workspace = std::make_shared<DesktopWorkspace>(
        pool, [&](const std::string& uri) { uris.push_back(uri); return false; },
        [&](const std::vector<std::string>& argv) -> ErrorText { spawned.push_back(argv); return std::nullopt; });
    auto model = startedModel();

    model->revealLog();
    fakes.loop->runUntilIdle();

    // Opening a folder goes straight to xdg-open, so the file manager is not asked even once.
    EXPECT_THAT(uris, IsEmpty());
    ASSERT_EQ(spawned.size(), 1u);
    // Program and folder are two separate arguments, so no character in the path is interpreted on
    // the way.
    EXPECT_THAT(spawned[0], ElementsAre("xdg-open", (scratch / "Brevanto").string()));
}

// --- switches, lock and sleep ---

std::vector<SwitchState> twoSwitches(bool darkMode, bool displayOff) {
    // Lists made here differ only in the two arguments, and comparing them also checks the order
    // of the switches.
    return {SwitchState{MacSwitch::darkMode, darkMode, false}, SwitchState{MacSwitch::displayOff, displayOff, false}};
}

TEST_F(SettingsTest, ASwitchThatFailsRevertsAtOnceAndAgainAfterTwoAndAHalfSeconds) {
    auto model = startedModel();
    switches->states = twoSwitches(false, false);
    // The model's list is filled by hand because setSwitch changes only a switch that is already
    // listed.
    model->switchStates.set(twoSwitches(false, false));

    model->setSwitch(MacSwitch::darkMode, true);
    EXPECT_EQ(*model->switchStates, twoSwitches(true, false));  // shown at once
    EXPECT_FALSE(*model->wantsPanelClosed);                     // dark mode leaves the panel open
    ASSERT_EQ(switches->pendingSets.size(), 1u);

    // The second of waiting separates the two ways to count. The answer comes at 1 s, so the later
    // read is due at 3.5 s; counted from the request it would come at 2.5 s, and the check at
    // 3.499 s would already see the new states.
    fakes.loop->advanceBy(seconds(1));
    switches->pendingSets[0](std::string("not allowed"));
    EXPECT_EQ(*model->switchStates, twoSwitches(false, false));  // withdrawn at once

    // What the switches read meanwhile is what shows 2.5 s after the answer, not after the request.
    switches->states = twoSwitches(false, true);
    fakes.loop->advanceBy(milliseconds(2499));
    EXPECT_EQ(*model->switchStates, twoSwitches(false, false));
    fakes.loop->advanceBy(milliseconds(1));
    EXPECT_EQ(*model->switchStates, twoSwitches(false, true));
    // A failed switch shows only in its value. Lock and sleep, by contrast, write a line when they
    // fail.
    EXPECT_THAT(logLines(), IsEmpty());
}

TEST_F(SettingsTest, ASwitchThatWorksKeepsItsValueUntilTheLaterRead) {
    auto model = startedModel();
    switches->states = twoSwitches(false, false);
    model->switchStates.set(twoSwitches(false, false));

    model->setSwitch(MacSwitch::displayOff, true);
    EXPECT_TRUE(*model->wantsPanelClosed);
    // No error text means success.
    switches->pendingSets[0](std::nullopt);
    // The fake still reports both switches as off here, so this also shows that success does not
    // cause a read at once.
    EXPECT_EQ(*model->switchStates, twoSwitches(false, true));

    // The machine has caught up by now, so the read after 2.5 s confirms the value instead of
    // taking it back.
    switches->states = twoSwitches(false, true);
    fakes.loop->advanceBy(seconds(2.5));
    EXPECT_EQ(*model->switchStates, twoSwitches(false, true));
}

TEST_F(SettingsTest, OnlyDisplayOffAndScreenSaverSwitchedOnCloseThePanel) {
    struct Case {
        MacSwitch which;
        bool on;
        bool closes;
    };
    const std::vector<Case> cases = {{MacSwitch::displayOff, true, true},   {MacSwitch::screenSaver, true, true},
                                     {MacSwitch::displayOff, false, false}, {MacSwitch::screenSaver, false, false},
                                     {MacSwitch::darkMode, true, false},    {MacSwitch::keepAwake, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(codec::rawValue(c.which)) + (c.on ? " on" : " off"));
        SettingsFixture f;
        auto model = f.startedModel();
        model->setSwitch(c.which, c.on);
        // The pending completion has not been called, so the panel closes on the request and does
        // not wait for the switch to succeed.
        EXPECT_EQ(*model->wantsPanelClosed, c.closes);
    }
}

TEST_F(SettingsTest, AnUnlistedSwitchChangesNothingOnShow) {
    auto model = startedModel();
    model->switchStates.set(twoSwitches(false, false));
    int notes = 0;
    auto watch = model->switchStates.subscribe([&](const auto&) { ++notes; });

    // The list holds only dark mode and display off, so there is no entry to change and
    // subscribers hear nothing. The request still goes out to the switches.
    model->setSwitch(MacSwitch::keepAwake, true);

    EXPECT_EQ(notes, 0);
    EXPECT_THAT(events(), ElementsAre("switches.set keepAwake on"));
}

TEST_F(SettingsTest, LockAndSleepCloseThePanelAndActAQuarterSecondLater) {
    struct Case {
        MacAction action;
        ErrorText error;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {MacAction::lock, std::nullopt, {}},
        {MacAction::sleep, std::nullopt, {}},
        {MacAction::lock, std::string("no permission"), {"[switch] lock from the menu: no permission"}},
        {MacAction::sleep, std::string("busy"), {"[switch] sleep from the menu: busy"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(codec::rawValue(c.action)));
        SettingsFixture f;
        auto model = f.startedModel();
        // The switches exist only once a model has been started, so the error can be set no
        // earlier than this.
        f.switches->performError = c.error;

        model->perform(c.action);
        EXPECT_TRUE(*model->wantsPanelClosed);
        // 249 ms and then 1 ms more test the quarter second from both sides: nothing has been
        // performed before 250 ms, and the action has run once they are reached.
        f.fakes.loop->advanceBy(milliseconds(249));
        EXPECT_FALSE(f.fakes.recorder->has("switches.perform " + std::string(codec::rawValue(c.action))));
        f.fakes.loop->advanceBy(milliseconds(1));
        EXPECT_TRUE(f.fakes.recorder->has("switches.perform " + std::string(codec::rawValue(c.action))));
        // The fake answers within the call, so a failure is already logged here. A success has to
        // leave no line.
        EXPECT_EQ(f.logLines(), c.lines);
    }
}

TEST_F(SettingsTest, AnActionOfAModelThatIsGoneDoesNothing) {
    auto model = startedModel();
    model->perform(MacAction::lock);
    // Lets go of the test's reference while the action is still waiting. The delayed call must
    // neither keep the model alive nor use it afterwards, so nothing is performed although the
    // second that follows is well past 250 ms.
    model.reset();
    fakes.loop->advanceBy(seconds(1));
    EXPECT_FALSE(fakes.recorder->has("switches.perform lock"));
}

TEST_F(SettingsTest, AllowSwitchAwaitsTheSwitchesAndReturnsAfterwards) {
    auto model = startedModel();
    bool done = false;
    // The fake calls back inside allow(), so the flag is set on return without running the loop.
    // This holds only if the model passes the callback on without a delay of its own.
    model->allowSwitch(MacSwitch::hideDesktop, [&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_THAT(events(), ElementsAre("switches.allow hideDesktop"));
}

}  // namespace
}  // namespace brevanto::testing
