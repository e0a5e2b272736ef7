/*
 * Drives HelperModel through fakes and checks what it sets up, what it sends to its controllers
 * and server, and what its observable fields report. Fakes supplies the model's environment, and
 * the fakes and the log write into one recorder, so a test can compare calls and log lines as a
 * single ordered list. Time and queued jobs belong to the fake loop: a report from the server or a
 * controller takes effect when the test runs that loop. Stored settings and phones must be in
 * place before the model is made, because its constructor reads them. Many tests clear the
 * recorder after makeModel() or start(), so that what they compare holds just the events of the
 * step under test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "ModelFakes.h"
#include "core/app/ControllerWiring.h"
#include "platform/sim/SimulatedSettingsPanes.h"
#include "link/KeychainError.h"

namespace brevanto::testing {
namespace {

// What the model's system-mute closure answers; the fakes' audio control answers at once.
ErrorText systemMuteAnswer(CallMonitor& call, bool muted) {
    // ErrorText is itself optional, with an empty one meaning success, so the outer optional tells
    // "the closure was never called" from "it was called and reported no error".
    std::optional<ErrorText> answer;
    call.setSystemMicMuted(muted, [&answer](ErrorText error) { answer = std::move(error); });
    EXPECT_TRUE(answer) << "no answer";
    // Without an answer a made-up error is returned, so that a caller's comparison fails as well
    // instead of reading an empty optional.
    return answer.value_or(ErrorText("no answer"));
}

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Each test gets its own fakes and therefore its own settings, secrets, loop and recorder; nothing
// carries over from one test to the next.
class HelperModelTest : public ::testing::Test {
protected:
    Fakes fakes;
    // Declared after fakes because its initialiser uses fakes.recorder, and members are built in
    // the order of their declaration.
    LogCapture logs{fakes.recorder};

    // Writes through the real PairedDeviceStore onto the fake secrets, so the model reads back
    // entries in the format it would have stored itself. Call it before the model is made: the
    // phones are loaded in the constructor, and a later save would go unseen until the next
    // reload.
    void saveDevices(std::initializer_list<PairedDevice> list) {
        PairedDeviceStore store(fakes.secrets);
        for (const auto& d : list) store.save(d);
    }
    std::vector<std::string>& events() { return fakes.recorder->events; }
};

// --- initialisation ---

// 8-4-4-4-12 upper-case hexadecimal digits, version 4, RFC variant.
bool isUpperCaseUUIDv4(const std::string& text) {
    // 32 digits and 4 hyphens. Checking the length first also keeps the fixed indices 14 and 19
    // below within the text.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The hyphens follow groups of 8, 4, 4 and 4 digits: 8, then 8+1+4 = 13, 13+1+4 = 18 and
        // 18+1+4 = 23.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, whose
    // two top bits must be 10, which leaves 8 (1000), 9, A and B (1011).
    return text[14] == '4' && std::string("89AB").find(text[19]) != std::string::npos;
}

// Pins the order of construction. The keychain is opened after the first controllers, and the
// migration comes last because it needs the helper's ID and the opened store, both of which its
// event reports as present.
TEST_F(HelperModelTest, InitialiserReadsSettingsMakesControllersThenStoreThenMigratesAndLoads) {
    saveDevices({device("phone-1", "Ada's iPhone", 10, 0x11)});
    auto model = fakes.makeModel();

    // ElementsAre compares the whole list, so an additional, missing or moved creation fails here.
    // A new controller needs its entry at the place where the model makes it.
    EXPECT_THAT(events(), ElementsAre("create playerScripts", "create audio", "create audioWatcher", "create call",
                                      "create nowPlaying", "create windows", "create switches", "create macStats",
                                      "keychain", "create meter", "create airPlay",
                                      "migrateLegacyDevices helperID=set store=ours"));
    ASSERT_EQ(model->devices->size(), 1u);
    EXPECT_EQ(model->devices->front().id, "phone-1");
    // The initialiser starts nothing and logs nothing.
    EXPECT_THAT(logs.lines(), IsEmpty());
    // No job or timer may be queued by the constructor: a model that was made but not started
    // leaves the loop idle.
    EXPECT_FALSE(fakes.loop->hasPending());
    EXPECT_EQ(model->server(), nullptr);
    EXPECT_EQ(model->nowPlaying()->scripts(), fakes.scripts);
}

// The migration writes straight into the store and tells the model nothing, so the phone can
// appear in devices just because loading comes after it. With the two steps swapped, the list
// would be empty until a later reload.
TEST_F(HelperModelTest, MigratedPhonesAreAmongTheLoadedOnes) {
    auto env = fakes.environment();
    env.migrateLegacyDevices = [](const PairedDeviceStore& store) { store.save(device("old", "Old", 5, 0x22)); };
    HelperModel model(std::move(env));
    ASSERT_EQ(model.devices->size(), 1u);
    EXPECT_EQ(model.devices->front().id, "old");
}

// The ID is written to the settings when it is first made, so a second model on the same settings
// finds it there. Phones know the helper by this ID, as the server's configuration carries it.
TEST_F(HelperModelTest, FirstStartCreatesTheHelperIDOnceAndKeepsIt) {
    auto first = fakes.makeModel();
    EXPECT_TRUE(isUpperCaseUUIDv4(first->helperID())) << first->helperID();
    EXPECT_EQ(fakes.defaults->string("helperID"), first->helperID());

    auto second = fakes.makeModel();
    EXPECT_EQ(second->helperID(), first->helperID());

    // Separate fakes mean separate, empty settings. A differing ID shows that it is generated and
    // not a constant.
    Fakes other;
    EXPECT_NE(other.makeModel()->helperID(), first->helperID());
}

// A stored ID is not checked for the UUID form; "my-helper" would fail isUpperCaseUUIDv4 and is
// still kept.
TEST_F(HelperModelTest, AStoredHelperIDIsUsedAsItIs) {
    fakes.defaults->set("helperID", "my-helper");
    EXPECT_EQ(fakes.makeModel()->helperID(), "my-helper");
}

// Covers the values before start() and with nothing stored. The settings that default to true are
// the ones where a wrong type in the store must also lead back to true, as the table in the next
// test shows.
TEST_F(HelperModelTest, FreshSettingsGiveTheDefaults) {
    auto model = fakes.makeModel();
    EXPECT_TRUE(*model->allowNewPhones);
    EXPECT_TRUE(*model->coverLookup);
    EXPECT_FALSE(*model->levelMeterOn);
    EXPECT_TRUE(*model->checkUpdates);
    EXPECT_FALSE(model->update->has_value());
    EXPECT_EQ(model->updater(), nullptr);
    EXPECT_FALSE(model->pairing->has_value());
    EXPECT_THAT(*model->connected, IsEmpty());
    EXPECT_THAT(*model->playerAccess, IsEmpty());
    EXPECT_FALSE(*model->wantsPanel);
    EXPECT_FALSE(*model->panelOpen);
    EXPECT_FALSE(*model->wantsPanelClosed);
    EXPECT_THAT(*model->switchStates, IsEmpty());
    EXPECT_EQ(model->helperName(), "Studio");
}

// One row of the settings table: store fills the settings before the model exists, check looks at
// the model made from them, and name labels a failure.
struct SettingCase {
    const char* name;
    std::function<void(UserDefaults&)> store;
    std::function<void(const HelperModel&)> check;
};

// The settings are not read alike. allowNewPhones and coverLookup accept a stored boolean and
// treat text or a number as absent, so "false" and 0 both give the default true. levelMeter
// converts leniently, so "YES" turns it on and 0 leaves it off. Player access must match the name
// of a case letter for letter, otherwise the player gets no entry.
TEST_F(HelperModelTest, StoredSettingsOfEachType) {
    const std::vector<SettingCase> cases = {
        {"allowNewPhones false", [](UserDefaults& d) { d.set("allowNewPhones", false); },
         [](const HelperModel& m) { EXPECT_FALSE(*m.allowNewPhones); }},
        {"allowNewPhones as text counts as absent", [](UserDefaults& d) { d.set("allowNewPhones", "false"); },
         [](const HelperModel& m) { EXPECT_TRUE(*m.allowNewPhones); }},
        {"allowNewPhones as a number counts as absent", [](UserDefaults& d) { d.set("allowNewPhones", 0); },
         [](const HelperModel& m) { EXPECT_TRUE(*m.allowNewPhones); }},
        {"coverLookup false", [](UserDefaults& d) { d.set("coverLookup", false); },
         [](const HelperModel& m) { EXPECT_FALSE(*m.coverLookup); }},
        {"coverLookup as text counts as absent", [](UserDefaults& d) { d.set("coverLookup", "no"); },
         [](const HelperModel& m) { EXPECT_TRUE(*m.coverLookup); }},
        {"levelMeter true", [](UserDefaults& d) { d.set("levelMeter", true); },
         [](const HelperModel& m) { EXPECT_TRUE(*m.levelMeterOn); }},
        {"levelMeter read leniently from YES", [](UserDefaults& d) { d.set("levelMeter", "YES"); },
         [](const HelperModel& m) { EXPECT_TRUE(*m.levelMeterOn); }},
        {"levelMeter read leniently from 0", [](UserDefaults& d) { d.set("levelMeter", 0); },
         [](const HelperModel& m) { EXPECT_FALSE(*m.levelMeterOn); }},
        {"access entries that name a case", [](UserDefaults& d) {
             d.set("access.music", "denied");
             d.set("access.spotify", "notAsked");
         },
         [](const HelperModel& m) {
             EXPECT_EQ(*m.playerAccess, (std::map<Player, PlayerAccess>{{Player::music, PlayerAccess::denied},
                                                                         {Player::spotify, PlayerAccess::notAsked}}));
         }},
        {"an unknown access text leaves no entry", [](UserDefaults& d) {
             d.set("access.music", "allowed");
             d.set("access.spotify", "maybe");
         },
         [](const HelperModel& m) {
             EXPECT_EQ(*m.playerAccess, (std::map<Player, PlayerAccess>{{Player::music, PlayerAccess::allowed}}));
         }},
        {"access in other letter case is unknown", [](UserDefaults& d) { d.set("access.music", "Allowed"); },
         [](const HelperModel& m) { EXPECT_THAT(*m.playerAccess, IsEmpty()); }},
    };
    // Each row has its own Fakes, since a value left in shared settings by an earlier row would
    // change the result of a later one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fakes local;
        c.store(*local.defaults);
        c.check(*local.makeModel());
    }
}

TEST_F(HelperModelTest, SystemReadingsAtInitialisation) {
    fakes.trust(true);
    fakes.system->loginItem = true;
    fakes.system->hostName.reset();
    // Given in reverse on purpose: the model's list is expected in the order music, spotify,
    // whatever order the players are found in.
    fakes.installedPlayers = {Player::spotify, Player::music};
    auto model = fakes.makeModel();
    EXPECT_TRUE(*model->accessibilityTrusted);
    EXPECT_TRUE(*model->opensAtLogin);
    // An absent host name and an empty one both fall back to "Mac"; the second half of the test
    // covers the empty one.
    EXPECT_EQ(model->helperName(), "Mac");
    EXPECT_THAT(*model->installedPlayers, ElementsAre(Player::music, Player::spotify));

    Fakes empty;
    empty.system->hostName = "";
    EXPECT_EQ(empty.makeModel()->helperName(), "Mac");
}

// --- start ---

TEST_F(HelperModelTest, StartRunsItsStepsInOrder) {
    auto model = fakes.makeModel();
    fakes.recorder->clear();

    // The loop is not run in this test, so the events compared below were all recorded while
    // start() itself was running.
    model->start();

    // The pairing wish goes to the server before it starts, so it opens with the right answer for
    // new phones. The callbacks are shown as "set", which proves that each controller had its
    // onChange when it was started and could not report into nothing.
    EXPECT_THAT(events(),
                ElementsAre("log: [helper] start Studio (MacBook Air) id " + model->helperID() +
                                ", macOS Debian GNU/Linux 12 6.1.0, desktop simulated, helper 1.4.2, accessibility false, paired 0",
                            "server.create", "server.setPairingWanted true", "server.start callbacks=set",
                            "log: [settings] new iPhones allowed, cover lookup on, update check on",
                            "nowPlaying.setCatalogLookup true", "nowPlaying.clearCatalogMisses",
                            "nowPlaying.startWatching onChange=set catalogLookup=true",
                            "audioWatcher.start onChange=set",
                            "call.start systemMicMuted=set setSystemMicMuted=set onChange=set", "call.poll",
                            "switches.start onChange=set",
                            // The polling policy: no phone, no panel, so both slow down to 10 s
                            // and restart their timers without an extra read.
                            "call.setInterval 10", "call.start systemMicMuted=set setSystemMicMuted=set onChange=set",
                            "switches.setInterval 10", "switches.startPolling",
                            "airPlay.start log=set", "audio.readState"));

    // Sleep observers registered; window control and meter get callbacks but do not start.
    EXPECT_EQ(fakes.sleepSource->handlers.size(), 1u);
    EXPECT_TRUE(fakes.windows->onChange);
    EXPECT_TRUE(fakes.meter->onLevel);
    EXPECT_EQ(model->server(), fakes.server);
    EXPECT_TRUE(model->musicRouting().isTicking());
    EXPECT_TRUE(fakes.loop->hasPending());
    // The start's audio reading is the base of the first comparison: unchanged, nothing is pushed.
    const std::size_t pushed = fakes.server->pushes.size();
    // audioChanged() compares the present reading with the last one known. Had start() kept no
    // reading, this first call would count as a change and push a state to the phones.
    model->audioChanged();
    EXPECT_EQ(fakes.server->pushes.size(), pushed);
}

// Turns the stored settings round and follows them to three places: the server's configuration,
// the pairing wish and the log line. The update check keeps its default, so the line still says
// "on" for it.
TEST_F(HelperModelTest, ServerConfigurationAndSettingsLineFollowTheSettings) {
    fakes.defaults->set("allowNewPhones", false);
    fakes.defaults->set("coverLookup", false);
    fakes.trust(true);
    auto model = fakes.makeModel();
    fakes.recorder->clear();
    model->start();

    const auto& config = fakes.server->config;
    EXPECT_EQ(config.helperID, model->helperID());
    EXPECT_EQ(config.helperName, "Studio");
    EXPECT_EQ(config.variant, TLSVariant::tls12EcdhePsk);
    EXPECT_TRUE(config.advertise);
    EXPECT_TRUE(config.peerToPeer);
    EXPECT_EQ(config.txt, (std::vector<std::pair<std::string, std::string>>{{"model", "MacBook Air"}, {"app", "1.4.2"}}));
    EXPECT_FALSE(fakes.server->pairingWanted);
    EXPECT_TRUE(fakes.recorder->has("log: [settings] new iPhones not allowed, cover lookup off, update check on"));
    // Cover lookup off: the engine is told so and its misses are kept.
    EXPECT_TRUE(fakes.recorder->has("nowPlaying.setCatalogLookup false"));
    EXPECT_FALSE(fakes.recorder->has("nowPlaying.clearCatalogMisses"));
    EXPECT_NE(logs.lines().front().find(", accessibility true, paired 0"), std::string::npos);
}

// The phones are saved as a, b, c with pairing times 300, 100 and 200, and are expected as b, c,
// a: oldest pairing first, not the order of saving or of the names. The differing fill bytes show
// that each key stayed with its own phone when they were sorted.
TEST_F(HelperModelTest, PairedPhonesBecomePresharedKeysInStoreOrder) {
    saveDevices({device("phone-a", "A", 300, 0xA1), device("phone-b", "B", 100, 0xB2),
                 device("phone-c", "C", 200, 0xC3)});
    auto model = fakes.makeModel();
    model->start();

    const std::string startLine = logs.lines().front();
    // ", paired 3" is 10 characters long, so the comparison covers the end of the line and would
    // not accept a longer number such as 13.
    EXPECT_EQ(startLine.substr(startLine.size() - 10), ", paired 3");
    ASSERT_THAT(fakes.server->identities(), ElementsAre("phone-b", "phone-c", "phone-a"));
    EXPECT_EQ(fakes.server->keys[0].key, SymmetricKey(Bytes(32, 0xB2)));
    EXPECT_EQ(fakes.server->keys[1].key, SymmetricKey(Bytes(32, 0xC3)));
    EXPECT_EQ(fakes.server->keys[2].key, SymmetricKey(Bytes(32, 0xA1)));
}

// A failed server start is not fatal. The error is logged, the server object stays reachable
// through server(), and the steps that follow it in start() still run.
TEST_F(HelperModelTest, AServerThatCannotStartIsLoggedKeptAndTheRestStillRuns) {
    fakes.serverStartError = "Address already in use";
    auto model = fakes.makeModel();
    model->start();

    EXPECT_TRUE(fakes.recorder->has("log: [helper] server failed to start: Address already in use"));
    EXPECT_EQ(model->server(), fakes.server);
    EXPECT_TRUE(fakes.recorder->has("switches.start onChange=set"));
    EXPECT_TRUE(fakes.recorder->has("airPlay.start log=set"));
    EXPECT_TRUE(model->musicRouting().isTicking());
}

TEST_F(HelperModelTest, WithoutAServerTheStartSaysSoAndGoesOn) {
    auto env = fakes.environment();
    // An empty factory stands for a platform that has no server. start() must test it before
    // calling, since calling an empty std::function throws.
    env.makeServer = nullptr;
    auto model = std::make_shared<HelperModel>(std::move(env));
    model->start();
    EXPECT_TRUE(fakes.recorder->has("log: [helper] server failed to start: server: not available"));
    EXPECT_EQ(model->server(), nullptr);
    EXPECT_TRUE(fakes.recorder->has("airPlay.start log=set"));
}

// --- pairing ---

PairingRequest request(bool matched) {
    // The expiry is a fixed moment, not one counted from now, so two calls with the same argument
    // give equal requests. The tests for "same request, no notification" depend on that.
    return PairingRequest{"phone-9", "Grace's iPhone", PairingCode("123456"), WallTime{} + std::chrono::seconds(120), matched};
}

// Two observables are involved: pairing holds the request to show, and wantsPanel is a wish that
// the panel be opened. A request sets both; an empty one resets pairing and leaves the wish as it
// is.
TEST_F(HelperModelTest, PairingRequestsShowTheCodeAndAnEmptyOneOnlyClearsIt) {
    auto model = fakes.makeModel();
    model->start();
    fakes.loop->runUntilIdle();
    int pairingNotes = 0, panelNotes = 0;
    auto s1 = model->pairing.subscribe([&](const auto&) { ++pairingNotes; });
    auto s2 = model->wantsPanel.subscribe([&](const auto&) { ++panelNotes; });

    // The server calls back outside the main loop's jobs, so the model queues the report instead
    // of changing its fields at once. Every step below therefore needs a run of the loop before
    // its result can be read.
    fakes.server->onPairingRequest(request(false));
    EXPECT_FALSE(model->pairing->has_value()) << "reports are moved onto the main loop";
    fakes.loop->runUntilIdle();
    EXPECT_EQ(*model->pairing, request(false));
    EXPECT_TRUE(*model->wantsPanel);
    EXPECT_EQ(pairingNotes, 1);
    EXPECT_EQ(panelNotes, 1);

    // The status item resets the wish; the proved code asks for the panel again.
    model->wantsPanel.set(false);
    // The request differs from the last one just in its matched flag, which is enough to make it a
    // new value: pairing notifies for the second time and the panel is wanted again.
    fakes.server->onPairingRequest(request(true));
    fakes.loop->runUntilIdle();
    EXPECT_EQ(*model->pairing, request(true));
    EXPECT_TRUE(*model->wantsPanel);
    EXPECT_EQ(pairingNotes, 2);

    // The same request again notifies nobody.
    fakes.server->onPairingRequest(request(true));
    fakes.loop->runUntilIdle();
    EXPECT_EQ(pairingNotes, 2);

    fakes.server->onPairingRequest(std::nullopt);
    fakes.loop->runUntilIdle();
    EXPECT_FALSE(model->pairing->has_value());
    EXPECT_TRUE(*model->wantsPanel) << "an empty request never closes the panel";
    EXPECT_EQ(pairingNotes, 3);
}

// Follows a pairing from the server's callback to the keychain, the device list and the server's
// keys, with the answer to the phone coming last.
TEST_F(HelperModelTest, ACompletedPairingIsStoredAndTheServerGetsTheNewKeys) {
    saveDevices({device("phone-1", "First", 10, 0x01)});
    // The half second shows that the pairing time is kept as a fraction of seconds and survives
    // the trip through the store, as the comparison with a fresh load confirms.
    fakes.loop->setWallTime(fromReferenceSeconds(700'000'000.5));
    auto model = fakes.makeModel();
    model->start();
    fakes.loop->runUntilIdle();
    fakes.recorder->clear();

    std::vector<ErrorText> answers;
    fakes.server->storePaired(PairingResult{"phone-2", "Second", SymmetricKey(Bytes(32, 0x02))},
                              [&](ErrorText error) {
                                  // The new key is in the server before the phone hears it is paired.
                                  EXPECT_THAT(fakes.server->identities(), ElementsAre("phone-1", "phone-2"));
                                  // Runs inside the model's answer, which is why the identities
                                  // are checked here: after the loop has run, a wrong order of the
                                  // two steps would no longer be visible.
                                  answers.push_back(error);
                              });
    // storePaired has returned but its work is still queued, so the list holds just the phone that
    // was loaded at the start.
    EXPECT_EQ(model->devices->size(), 1u);
    fakes.loop->runUntilIdle();
    EXPECT_THAT(answers, ElementsAre(std::nullopt));

    ASSERT_EQ(model->devices->size(), 2u);
    const auto& added = model->devices->back();
    EXPECT_EQ(added.id, "phone-2");
    EXPECT_EQ(added.name, "Second");
    EXPECT_EQ(added.key, Bytes(32, 0x02));
    EXPECT_DOUBLE_EQ(added.pairedAt, 700'000'000.5);
    EXPECT_EQ(PairedDeviceStore(fakes.secrets).load(), *model->devices);
    EXPECT_THAT(fakes.server->identities(), ElementsAre("phone-1", "phone-2"));
    EXPECT_EQ(fakes.server->keys[1].key, SymmetricKey(Bytes(32, 0x02)));
    // The server's refusal of the new keys is dropped without a line.
    EXPECT_THAT(logs.lines(), IsEmpty());
}

// When the save fails, the phone must not be told it is paired: the helper would not know its key
// after a restart. The device list and the server's keys stay as they were.
TEST_F(HelperModelTest, AFailedSaveIsLoggedAndThePhoneGetsNoKey) {
    saveDevices({device("phone-1", "First", 10, 0x01)});
    fakes.secrets->refused = {"phone-2"};
    auto model = fakes.makeModel();
    model->start();
    fakes.loop->runUntilIdle();
    fakes.recorder->clear();

    std::vector<ErrorText> answers;
    fakes.server->storePaired(PairingResult{"phone-2", "Evil\nName", SymmetricKey(Bytes(32, 0x02))},
                              [&](ErrorText error) { answers.push_back(error); });
    fakes.loop->runUntilIdle();

    const std::string refused = KeychainError(KeychainError::interactionNotAllowed).description();
    // The phone chooses its own name, so the line break in it is replaced by U+FFFD (the bytes EF
    // BF BD) before logging. Otherwise a name could start a line of its own in the log.
    EXPECT_THAT(logs.lines(), ElementsAre("[keychain] could not save Evil\xEF\xBF\xBDName: " + refused));
    // The phone hears why, as a rejection, instead of a pairing the helper cannot keep.
    EXPECT_THAT(answers, ElementsAre(ErrorText(refused)));
    ASSERT_EQ(model->devices->size(), 1u);
    EXPECT_THAT(fakes.server->identities(), ElementsAre("phone-1"));
}

TEST_F(HelperModelTest, ForgettingAPhoneRemovesItsKeyAndThenClosesItsConnections) {
    saveDevices({device("phone-1", "First", 10, 0x01), device("phone-2", "Second", 20, 0x02)});
    auto model = fakes.makeModel();
    model->start();
    fakes.loop->runUntilIdle();
    fakes.recorder->clear();
    int notes = 0;
    auto s = model->devices.subscribe([&](const auto&) { ++notes; });

    model->forget("phone-1");
    fakes.loop->runUntilIdle();

    // The keys are replaced before the connections are closed. In the reverse order the forgotten
    // phone could connect again with its old key between the two steps.
    EXPECT_THAT(events(), ElementsAre("server.updateKeys phone-2", "server.disconnect phone-1"));
    ASSERT_EQ(model->devices->size(), 1u);
    EXPECT_EQ(model->devices->front().id, "phone-2");
    // The removal reaches observers as one change, with no state in between such as a list that is
    // emptied and filled again.
    EXPECT_EQ(notes, 1);
    EXPECT_THAT(PairedDeviceStore(fakes.secrets).load(), ElementsAre(device("phone-2", "Second", 20, 0x02)));
    EXPECT_THAT(logs.lines(), IsEmpty());
}

// --- callbacks hold the model weakly ---

TEST_F(HelperModelTest, RequestsReachTheDispatcherOnTheMainLoopAndAGoneModelAnswersHelperGone) {
    // The server is held in a variable of its own because the test goes on calling its handler
    // after the model is destroyed.
    auto model = fakes.makeModel();
    model->start();
    fakes.loop->runUntilIdle();
    auto server = fakes.server;

    std::vector<Message> replies;
    server->handler(msg::ping{}, ClientID{1}, [&](Message reply) { replies.push_back(std::move(reply)); });
    EXPECT_THAT(replies, IsEmpty()) << "the handler moves to the main loop";
    fakes.loop->runUntilIdle();
    ASSERT_EQ(replies.size(), 1u);

    // A request already on its way when the model goes.
    server->handler(msg::ping{}, ClientID{1}, [&](Message reply) { replies.push_back(std::move(reply)); });
    // The loop still holds the queued ping at this point. If that job or any installed callback
    // owned the model, the weak pointer would not expire on reset().
    std::weak_ptr<HelperModel> weak = model;
    model.reset();
    EXPECT_TRUE(weak.expired()) << "nothing the model installed keeps it alive";
    fakes.loop->runUntilIdle();
    ASSERT_EQ(replies.size(), 2u);
    // The queued job finds the model gone and still replies. A request that was dropped silently
    // would leave the phone waiting.
    EXPECT_EQ(replies[1], Message(msg::failure{"helper gone"}));

    // A request after the model is gone.
    server->handler(msg::audioGet{}, ClientID{2}, [&](Message reply) { replies.push_back(std::move(reply)); });
    // No run of the loop comes before this check: with the model gone, the handler answers at once
    // instead of queueing a job.
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[2], Message(msg::failure{"helper gone"}));
}

TEST_F(HelperModelTest, ControllerCallbacksDoNothingOnceTheModelIsGone) {
    auto model = fakes.makeModel();
    model->start();
    fakes.loop->runUntilIdle();

    // First the closures are shown to work while the model lives: they pass on the fake audio
    // control's state and its error. Without this, the empty answers further down could also come
    // from closures that were never connected.
    fakes.audio->state.micMuted = true;
    EXPECT_EQ(fakes.call->systemMicMuted(), std::optional<bool>(true));
    fakes.audio->inputMuteError = "audio: status -50";
    EXPECT_EQ(systemMuteAnswer(*fakes.call, true), ErrorText("audio: status -50"));

    model.reset();
    fakes.recorder->clear();
    // An empty optional means "not known", which is different from false: a model that is gone
    // must not claim that the microphone is on.
    EXPECT_EQ(fakes.call->systemMicMuted(), std::nullopt);
    EXPECT_EQ(systemMuteAnswer(*fakes.call, false), ErrorText("helper gone"));
    // From here each callback the model installed is called once more with the model gone. Each
    // must find its weak reference expired and return without touching a controller.
    fakes.call->onChange(CallState{});
    fakes.switches->onChange({});
    fakes.windows->onChange(WindowSnapshot{});
    fakes.meter->onLevel(0.5f, true, SoundBands{});
    fakes.nowPlaying->onChange(std::nullopt);
    fakes.server->onPairingRequest(request(false));
    std::vector<ErrorText> answers;
    fakes.server->storePaired(PairingResult{"phone-x", "X", SymmetricKey(Bytes(32, 1))},
                              [&](ErrorText error) { answers.push_back(error); });
    fakes.server->onClientClosed(ClientID{3});
    // The handlers stay registered with the source after the model is destroyed, so they too have
    // to check for it.
    for (const auto& handler : fakes.sleepSource->handlers) handler("NSWorkspaceWillSleepNotification");
    // Runs the jobs queued above and gives leftover timers five seconds in which to fire. Events
    // from a timer that outlived the model would show in the next check.
    fakes.loop->advanceBy(seconds(5));
    EXPECT_THAT(events(), IsEmpty());
    EXPECT_THAT(PairedDeviceStore(fakes.secrets).load(), IsEmpty());
    EXPECT_THAT(answers, ElementsAre(ErrorText("helper gone")));
}

// --- permissions ---

TEST_F(HelperModelTest, ThePromptReachesTheDesktopAndTrustIsReadFromIt) {
    auto model = fakes.makeModel();
    bool answered = false;
    // Asking is a job of its own, so nothing has reached the desktop when the call returns. The
    // closure reports that the question was put, not that the user granted anything.
    model->promptForAccessibility([&] { answered = true; });
    EXPECT_TRUE(SimulatedAccessibility(fakes.desktop).prompts().empty()) << "the display server is asked off the main loop";
    fakes.loop->runUntilIdle();
    EXPECT_TRUE(answered);
    EXPECT_EQ(SimulatedAccessibility(fakes.desktop).prompts().size(), 1u);
    EXPECT_THAT(SimulatedSettingsPanes(fakes.desktop).opened(),
                ElementsAre("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"));
    EXPECT_FALSE(*model->accessibilityTrusted) << "left to the next refresh";

    // The user grants it in the settings.
    fakes.trust(true);
    // Granting trust on the desktop sends the model no notice; its field is a copy that changes
    // when refreshPermissions() reads it again.
    EXPECT_FALSE(*model->accessibilityTrusted);
    model->refreshPermissions();
    EXPECT_TRUE(*model->accessibilityTrusted);

    // Trusted: the prompt is asked, and no pane opens.
    model->promptForAccessibility();
    fakes.loop->runUntilIdle();
    EXPECT_EQ(SimulatedAccessibility(fakes.desktop).prompts().size(), 2u);
    EXPECT_EQ(SimulatedSettingsPanes(fakes.desktop).opened().size(), 1u);
}

TEST_F(HelperModelTest, TheModelAndTheWindowSnapshotReadOneTrust) {
    auto env = fakes.environment();
    // Replaces the fake window control by the one that is wired to the same platform. Model and
    // window snapshot then depend on one source of trust, and a second source for either would
    // show as a mismatch.
    env.controllers.windowControl = wireControllers(env.platform).windowControl;
    auto model = std::make_shared<HelperModel>(std::move(env));
    // Both values are tried, since a side that always answered false would pass with false alone.
    for (bool trusted : {false, true}) {
        SCOPED_TRACE(trusted);
        fakes.trust(trusted);
        model->refreshPermissions();
        std::optional<WindowSnapshot> snapshot;
        model->windows()->snapshot(true, [&](WindowSnapshot s) { snapshot = std::move(s); });
        fakes.loop->runUntilIdle();
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->accessibilityTrusted, trusted);
        EXPECT_EQ(*model->accessibilityTrusted, trusted);
    }
}

TEST_F(HelperModelTest, WithoutAPlatformTheModelIsUntrustedAndThePromptOpensNothing) {
    auto env = fakes.environment();
    // With no platform given, the model must still have one to return from platform(): there is no
    // settings pane to open, while notifications are present and the description can be read.
    env.platform.reset();
    auto model = std::make_shared<HelperModel>(std::move(env));
    EXPECT_FALSE(*model->accessibilityTrusted);
    bool answered = false;
    model->promptForAccessibility([&] { answered = true; });
    fakes.loop->runUntilIdle();
    // The caller's closure runs even though there was nothing to ask, so a caller that waits for
    // it is not left hanging.
    EXPECT_TRUE(answered);
    EXPECT_FALSE(model->platform().settingsPanes);
    EXPECT_TRUE(model->platform().notifications);
    EXPECT_EQ(model->platform().description(), "Linux");
}

TEST_F(HelperModelTest, PermissionRefreshReadsTrustPlayersAndTheirAccess) {
    fakes.installedPlayers = {Player::music};
    // Just music has an answer. Spotify's question gets none, which is the case where the stored
    // "denied" has to survive.
    fakes.accessAnswers = {{Player::music, PlayerAccess::allowed}};
    fakes.defaults->set("access.spotify", "denied");
    auto model = fakes.makeModel();
    fakes.trust(true);
    fakes.scripts->installed = {Player::music, Player::spotify};  // Spotify installed since, not running
    fakes.recorder->clear();
    int accessNotes = 0;
    auto s = model->playerAccess.subscribe([&](const auto&) { ++accessNotes; });

    model->refreshPermissions();
    EXPECT_TRUE(*model->accessibilityTrusted);
    EXPECT_THAT(*model->installedPlayers, ElementsAre(Player::music, Player::spotify));
    // Trust and the installed players are read at once, while asking each player for its access is
    // put off to the loop.
    EXPECT_THAT(events(), IsEmpty()) << "the access questions run in a later job";

    fakes.loop->runUntilIdle();
    EXPECT_THAT(events(), ElementsAre("scripts.access music", "scripts.access spotify"));
    EXPECT_EQ(*model->playerAccess, (std::map<Player, PlayerAccess>{{Player::music, PlayerAccess::allowed},
                                                                     {Player::spotify, PlayerAccess::denied}}));
    EXPECT_EQ(fakes.defaults->string("access.music"), "allowed");
    EXPECT_EQ(fakes.defaults->string("access.spotify"), "denied") << "no answer keeps the last known value";
    // Two players were asked, but observers hear of it once, after both questions.
    EXPECT_EQ(accessNotes, 1);

    // The same answer again still notifies: it is a change in place.
    model->refreshPermissions();
    fakes.loop->runUntilIdle();
    // The access map is changed by mutate, which notifies without comparing. An observer must
    // therefore be ready for a call in which nothing differs.
    EXPECT_EQ(accessNotes, 2);
}

// --- observable rules ---

TEST_F(HelperModelTest, ObservableFieldsNotifyOnChangeAndOnEveryChangeInPlace) {
    // Separates the two ways of changing an observable: set() compares and stays silent for an
    // equal value, mutate() cannot know what its function did and notifies each time.
    auto model = fakes.makeModel();
    int connectedNotes = 0, switchNotes = 0, updateNotes = 0, flagNotes = 0;
    auto a = model->connected.subscribe([&](const auto&) { ++connectedNotes; });
    auto b = model->switchStates.subscribe([&](const auto&) { ++switchNotes; });
    auto c = model->update.subscribe([&](const auto&) { ++updateNotes; });
    auto d = model->panelOpen.subscribe([&](const auto&) { ++flagNotes; });

    model->panelOpen.set(false);
    // false is already the field's value at the start, so setting it is no change.
    EXPECT_EQ(flagNotes, 0);
    model->panelOpen.set(true);
    model->panelOpen.set(true);
    EXPECT_EQ(flagNotes, 1);

    model->update.set(std::string("2.0"));
    model->update.set(std::string("2.0"));
    model->update.set(std::nullopt);
    // Three calls, two changes: from nothing to "2.0", no change for the repeated "2.0", then back
    // to nothing.
    EXPECT_EQ(updateNotes, 2);

    model->connected.set({{ClientID{1}, "A"}});
    model->connected.mutate([](auto& map) { map.erase(ClientID{7}); });  // not there: still notifies
    // One notification for the set and one for erasing a client that is not in the map.
    EXPECT_EQ(connectedNotes, 2);

    const std::vector<SwitchState> states = {{MacSwitch::darkMode, true, false}};
    model->switchStates.set(states);
    model->switchStates.set(states);
    model->switchStates.mutate([](auto& list) { list[0].on = true; });  // unchanged value, still notifies
    // The first set() counts, the second finds an equal list and does not, and the mutate() that
    // writes the same true again does: two in all.
    EXPECT_EQ(switchNotes, 2);
}

}  // namespace
}  // namespace brevanto::testing
