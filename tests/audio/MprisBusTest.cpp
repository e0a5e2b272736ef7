// Spotify's scripts answered by stand-in MPRIS players on a private session bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "MprisTestSupport.h"
#include "TestImages.h"
#include "core/log/Log.h"
#include "audio/PlayerScripts.h"
#include "platform/PlatformBundle.h"
#include "platform/linux/LinuxPlatform.h"
#include "runtime/Runtime.h"
#include "support/ImmediateNote.h"
#include "platform/NotificationCenter.h"
#include "platform/linux/MprisScriptHost.h"
#include "runtime/SerialQueue.h"

namespace brevanto {
namespace {

using testing::ChangeWaiter;
using testing::StandIn;
using testing::TempFolder;
using Value = MprisScriptHost::Answer::Value;

const std::string kPrefix = "tell application id \"com.spotify.client\" to ";
constexpr const char* kSpotify = "org.mpris.MediaPlayer2.spotify";

const std::string kRecords =
    "tell application id \"com.spotify.client\"\n"
    "    set appProps to properties\n"
    "    set stateText to (player state of appProps) as text\n"
    "    if stateText is \"stopped\" then return {stateText}\n"
    "    set trackProps to properties of current track\n"
    "    set ownVolume to -1\n"
    "    try\n"
    "        set ownVolume to sound volume\n"
    "    end try\n"
    "    return {stateText, name of trackProps, artist of trackProps, album of trackProps, (duration of trackProps) / "
    "1000, player position of appProps, shuffling of appProps, repeating of appProps, id of trackProps, ownVolume}\n"
    "end tell";

class MprisBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::onPrivateBus()) GTEST_SKIP() << "no private session bus";
        ASSERT_FALSE(folder.path().empty());
    }

    std::shared_ptr<MprisPlayers> connect(Duration timeout = std::chrono::seconds(3)) {
        auto players = MprisPlayers::connect(timeout);
        EXPECT_NE(players, nullptr);
        return players;
    }

    // Starts a stand-in and waits until `players` lists it.
    std::unique_ptr<StandIn> start(const std::shared_ptr<MprisPlayers>& players, const std::string& name,
                                   std::vector<std::string> options = {}) {
        ChangeWaiter waiter(players);
        auto player = std::make_unique<StandIn>(name, std::move(options), folder.path());
        EXPECT_TRUE(player->started());
        const std::string busName = std::string(MprisPlayers::namePrefix) + name;
        EXPECT_TRUE(waiter.waitFor([&] { return testing::listed(*players, busName); })) << busName << " never came";
        return player;
    }

    TempFolder folder;
};

TEST_F(MprisBus, ReadTextsAnswerTitleArtistAndPositionInSpotifysLayout) {
    auto players = connect();
    ASSERT_TRUE(players);
    auto player = start(players, "spotify",
                        {"--title", "Song A", "--artist", "Ann", "--artist", "Bo", "--album", "Album C", "--length-us",
                         "215500000", "--position-us", "42250000", "--status", "Playing", "--volume", "0.8"});
    auto host = MprisScriptHost::make(players, nullptr, nullptr);

    const std::vector<Value> expected = {std::string("playing"),  std::string("Song A"), std::string("Ann, Bo"),
                                         std::string("Album C"),  215.5,                 42.25,
                                         false,                   false,                 std::string("/org/brevanto/track/1"),
                                         std::int64_t{80}};
    const auto answer = host->run(*MprisScriptHost::understand(kRecords));
    ASSERT_FALSE(answer.errorNumber) << answer.errorMessage;
    ASSERT_TRUE(answer.isList);
    EXPECT_EQ(answer.items, expected);

    const auto position = host->run(*MprisScriptHost::understand(kPrefix + "player position"));
    EXPECT_EQ(position.value, Value(42.25));
    EXPECT_TRUE(host->isRunning());
    MprisAutomation automation(players);
    EXPECT_EQ(automation.determine("com.spotify.client", "****", "****", false), AutomationPermission::allowed);
    EXPECT_EQ(automation.determine("com.apple.Music", "****", "****", false), std::nullopt);
}

// Through the compiled-script interface the reply reads as Spotify's would, item by item.
TEST_F(MprisBus, CompiledReadScriptGivesSpotifysItems) {
    auto players = connect();
    ASSERT_TRUE(players);
    auto player = start(players, "spotify", {"--no-shuffle-loop", "--title", "Song A", "--position-us", "1500000",
                                             "--volume", "0.333"});
    auto host = MprisScriptHost::make(players, nullptr, nullptr);
    auto script = host->create(kRecords);
    ASSERT_TRUE(script);
    ASSERT_FALSE(script->compile());
    const ScriptRun run = script->execute();
    ASSERT_TRUE(std::holds_alternative<ScriptValue>(run));
    const auto& reply = std::get<ScriptValue>(run);
    ASSERT_EQ(reply.count(), 10u);
    EXPECT_EQ(reply.item(1)->stringValue(), "playing");
    EXPECT_EQ(reply.item(2)->stringValue(), "Song A");
    EXPECT_EQ(reply.item(5)->doubleValue(), 200.0);
    EXPECT_EQ(reply.item(6)->doubleValue(), 1.5);
    EXPECT_EQ(reply.item(7)->booleanValue(), std::nullopt);
    EXPECT_EQ(reply.item(8)->booleanValue(), std::nullopt);
    EXPECT_EQ(reply.item(9)->stringValue(), "/org/brevanto/track/1");
    EXPECT_EQ(reply.item(10)->int32Value(), 33);

    // A player that has left gives Spotify's "not running" error.
    auto silent = host->create(kPrefix + "playpause");
    ChangeWaiter waiter(players);
    player->stop();
    ASSERT_TRUE(waiter.waitFor([&] { return !players->chosen(); }));
    const ScriptRun gone = silent->execute();
    ASSERT_TRUE(std::holds_alternative<ScriptErrorInfo>(gone));
    EXPECT_EQ(std::get<ScriptErrorInfo>(gone).entries.at(ScriptErrorInfo::numberKey),
              ScriptValue::integer(MprisScriptHost::notRunning));
}

// The running helper's platform has this form wherever a session bus answers, and not otherwise.
TEST_F(MprisBus, TheLinuxPlatformAnswersSpotifysScriptsWhereASessionBusIs) {
    const std::string form = "MPRIS on the session bus";
    {
        auto platform = linuxPlatform(Runtime::real(ThreadLoop::create("main")));
        ASSERT_TRUE(platform->scripts);
        EXPECT_EQ(platform->scripts->isInstalled("com.spotify.client"), true);
        EXPECT_EQ(platform->scripts->isRunning("com.spotify.client"), false);
        EXPECT_NE(std::find(platform->forms.begin(), platform->forms.end(), form), platform->forms.end());
    }
    const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder.path() / "no-bus").string()).c_str(), 1);
    auto platform = linuxPlatform(Runtime::real(ThreadLoop::create("main")));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    EXPECT_EQ(std::find(platform->forms.begin(), platform->forms.end(), form), platform->forms.end());
    if (platform->scripts) {
        EXPECT_FALSE(platform->scripts->isRunning("com.spotify.client").value_or(false));
    }
}

// The player scripts actor on this form: Spotify is the stand-in, Music is not installed, the
// script errors keep the form's numbers. The actor's members are called directly, as its queue would.
TEST_F(MprisBus, ThePlayerScriptsActorDrivesTheStandInAsSpotify) {
    auto players = connect(std::chrono::seconds(2));
    ASSERT_TRUE(players);
    auto platform = basicPlatform(Runtime::real(ThreadLoop::create("main")));
    platform->scripts = MprisScriptHost::make(players, nullptr, nullptr);
    platform->automation = std::make_shared<MprisAutomation>(players);
    ASSERT_TRUE(audio::PlayerScripts::available(*platform));
    auto scripts = audio::PlayerScripts::make(platform);
    const std::string& records = audio::PlayerScripts::recordsScript(Player::spotify);

    EXPECT_TRUE(scripts->isInstalled(Player::spotify));
    EXPECT_FALSE(scripts->isInstalled(Player::music));
    EXPECT_FALSE(scripts->isRunning(Player::spotify));
    EXPECT_EQ(scripts->access(Player::spotify, true), std::nullopt);

    auto player = start(players, "spotify", {"--title", "Song A", "--status", "Playing"});
    EXPECT_TRUE(scripts->isRunning(Player::spotify));
    EXPECT_FALSE(scripts->isRunning(Player::music));
    EXPECT_EQ(scripts->access(Player::spotify, true), PlayerAccess::allowed);

    const auto reply = scripts->run(records, Player::spotify);
    ASSERT_TRUE(reply) << reply.error().description();
    EXPECT_EQ(reply.value().count(), 10u);
    EXPECT_EQ(reply.value().item(2)->stringValue(), "Song A");
    const auto seek = scripts->run(kPrefix + "set player position to 90.0", Player::spotify);
    EXPECT_TRUE(seek) << seek.error().description();
    EXPECT_EQ(player->journal().back(), "SetPosition /org/brevanto/track/1 90000000");
    const auto music = scripts->run(audio::PlayerScripts::recordsScript(Player::music), Player::music);
    ASSERT_FALSE(music);
    EXPECT_EQ(music.error().description(), "not installed");

    // A silent stand-in in Spotify's place: the read fails as the scripting system's time-out.
    {
        ChangeWaiter waiter(players);
        player->stop();
        ASSERT_TRUE(waiter.waitFor([&] { return !players->chosen(); }));
    }
    auto silent = start(players, "spotify", {"--silent"});
    const auto stuck = scripts->run(records, Player::spotify);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().kind(), audio::PlayerScripts::ScriptError::Kind::script);
    EXPECT_EQ(stuck.error().detail().rfind("-1712: ", 0), 0u) << stuck.error().detail();
}

// A cover the player keeps as a local file becomes the thumbnail when it decodes as an image,
// and nothing (with the cover log line) when it does not.
TEST_F(MprisBus, LocalArtworkBecomesTheCoverOnlyWhenItIsAnImage) {
    auto players = connect();
    ASSERT_TRUE(players);
    auto platform = basicPlatform(Runtime::real(ThreadLoop::create("main")));
    platform->scripts = MprisScriptHost::make(players, nullptr, nullptr);
    platform->automation = std::make_shared<MprisAutomation>(players);
    auto scripts = audio::PlayerScripts::make(platform);
    auto logged = std::make_shared<std::vector<std::string>>();
    auto logLock = std::make_shared<std::mutex>();
    setLogSink([logged, logLock](std::string_view line) {
        std::lock_guard guard(*logLock);
        logged->emplace_back(line);
    });
    struct SinkReset {
        ~SinkReset() { setLogSink(nullptr); }
    } reset;

    const auto png = folder.path() / "cover art.png";
    const auto html = folder.path() / "error.html";
    std::ofstream(png, std::ios::binary) << testing::makePng(1200, 600, [](int x, int y) {
        return testing::quadrants(x, y, 1200, 600);
    });
    std::ofstream(html, std::ios::binary) << "<html>not found</html>";

    auto coverOf = [&](const std::string& url) {
        ChangeWaiter waiter(players);
        auto player = std::make_unique<StandIn>("spotify", std::vector<std::string>{"--art-url", url}, folder.path());
        EXPECT_TRUE(waiter.waitFor([&] { return players->chosen().has_value(); }));
        std::promise<audio::PlayerScripts::Cover> got;
        scripts->post([&got](audio::PlayerScripts& actor) {
            actor.cover(Player::spotify, [&got](audio::PlayerScripts::Cover cover) { got.set_value(std::move(cover)); });
        });
        auto future = got.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        auto cover = future.get();
        player->stop();
        EXPECT_TRUE(waiter.waitFor([&] { return !players->chosen(); }));
        return cover;
    };

    const auto cover = coverOf("file://" + folder.path().string() + "/cover%20art.png");
    ASSERT_TRUE(cover);
    const auto decoded = testing::decodeJpeg(std::string(cover->begin(), cover->end()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 900);
    EXPECT_EQ(decoded->height, 450);

    EXPECT_FALSE(coverOf("file://" + html.string()));
    EXPECT_FALSE(coverOf("file://" + folder.path().string() + "/missing.png"));
    std::lock_guard guard(*logLock);
    EXPECT_NE(std::find(logged->begin(), logged->end(), "[nowplaying] cover spotify: 22 bytes are no image"), logged->end());
    EXPECT_NE(std::find(logged->begin(), logged->end(), "[nowplaying] cover spotify: download failed"), logged->end());
}

TEST_F(MprisBus, OptionalPropertiesThePlayerLeavesOutAreMissingItems) {
    auto players = connect();
    ASSERT_TRUE(players);
    auto player = start(players, "spotify", {"--no-shuffle-loop", "--status", "Paused"});
    auto host = MprisScriptHost::make(players, nullptr, nullptr);

    const auto answer = host->run(*MprisScriptHost::understand(kRecords));
    ASSERT_FALSE(answer.errorNumber) << answer.errorMessage;
    ASSERT_EQ(answer.items.size(), 10u);
    EXPECT_EQ(answer.items[0], Value(std::string("paused")));
    EXPECT_EQ(answer.items[2], Value(std::monostate{}));  // no artist
    EXPECT_EQ(answer.items[6], Value(std::monostate{}));  // no Shuffle
    EXPECT_EQ(answer.items[7], Value(std::monostate{}));  // no LoopStatus
}

// MPRIS volume 1.0 is Spotify's 100; players that amplify past it still read as 100.
TEST_F(MprisBus, OwnVolumeIsOnSpotifysScale) {
    auto players = connect();
    ASSERT_TRUE(players);
    auto host = MprisScriptHost::make(players, nullptr, nullptr);
    const std::vector<std::pair<std::string, std::int64_t>> table = {{"0", 0}, {"0.004", 0}, {"0.996", 100}, {"1.3", 100}};
    for (const auto& [volume, expected] : table) {
        auto player = start(players, "spotify", {"--volume", volume});
        const auto answer = host->run(*MprisScriptHost::understand(kRecords));
        ASSERT_EQ(answer.items.size(), 10u) << volume;
        EXPECT_EQ(answer.items[9], Value(expected)) << volume;
        ChangeWaiter waiter(players);
        player->stop();
        ASSERT_TRUE(waiter.waitFor([&] { return !players->chosen(); }));
    }
}

TEST_F(MprisBus, StoppedPlayerAnswersWithItsStateAlone) {
    auto players = connect();
    ASSERT_TRUE(players);
    auto player = start(players, "spotify", {"--status", "Stopped"});
    auto host = MprisScriptHost::make(players, nullptr, nullptr);
    const auto answer = host->run(*MprisScriptHost::understand(kRecords));
    ASSERT_TRUE(answer.isList);
    EXPECT_EQ(answer.items, std::vector<Value>{std::string("stopped")});
}

TEST_F(MprisBus, CommandsArriveAsTheirMprisCalls) {
    auto players = connect();
    ASSERT_TRUE(players);
    auto player = start(players, "spotify", {"--status", "Playing"});
    auto host = MprisScriptHost::make(players, nullptr, nullptr);

    // In order: the seek goes to the track that is current when it is sent.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"set player position to 90.0", "SetPosition /org/brevanto/track/1 90000000"},
        {"playpause", "PlayPause"},
        {"next track", "Next"},
        {"set player position to 12.5", "SetPosition /org/brevanto/track/2 12500000"},
        {"previous track", "Previous"},
        {"set shuffling to true", "Shuffle true"},
        {"set repeating to true", "LoopStatus Playlist"},
        {"set repeating to false", "LoopStatus None"},
        {"set sound volume to 80", "Volume 0.80"},
        {"set sound volume to 0", "Volume 0.00"},
    };
    for (const auto& [command, line] : table) {
        const std::size_t before = player->journal().size();
        const ScriptOutcome outcome = host->execute(kPrefix + command);
        EXPECT_TRUE(outcome.created) << command;
        EXPECT_FALSE(outcome.error) << command << ": " << (outcome.error ? outcome.error->message.value_or("") : "");
        const auto journal = player->journal();
        ASSERT_EQ(journal.size(), before + 1) << command;
        EXPECT_EQ(journal.back(), line) << command;
    }
    // The stand-in's state followed: paused by playpause, back on track 1, shuffling, no loop.
    const auto answer = host->run(*MprisScriptHost::understand(kRecords));
    ASSERT_EQ(answer.items.size(), 10u);
    EXPECT_EQ(answer.items[0], Value(std::string("paused")));
    EXPECT_EQ(answer.items[6], Value(true));
    EXPECT_EQ(answer.items[7], Value(false));
    EXPECT_EQ(answer.items[8], Value(std::string("/org/brevanto/track/1")));
    EXPECT_EQ(answer.items[9], Value(std::int64_t{0}));
}

TEST_F(MprisBus, ArtworkUrlIsTheTrackArtUrlOrMissing) {
    auto players = connect();
    ASSERT_TRUE(players);
    auto host = MprisScriptHost::make(players, nullptr, nullptr);
    const auto artwork =
        *MprisScriptHost::understand("tell application id \"com.spotify.client\" to return artwork url of current track");
    {
        auto player = start(players, "spotify", {"--art-url", "https://covers.example/a.jpg"});
        EXPECT_EQ(host->run(artwork).value, Value(std::string("https://covers.example/a.jpg")));
        ChangeWaiter waiter(players);
        player->stop();
        ASSERT_TRUE(waiter.waitFor([&] { return !testing::listed(*players, kSpotify); }));
    }
    auto bare = start(players, "spotify");
    const auto answer = host->run(artwork);
    EXPECT_FALSE(answer.errorNumber);
    EXPECT_EQ(answer.value, Value(std::monostate{}));
}

// Records what reaches it.
class RecordingHost final : public ScriptHost {
public:
    ScriptOutcome execute(const std::string& source) override {
        seen.push_back(source);
        ScriptOutcome outcome;
        outcome.result = "fallback";
        return outcome;
    }
    ScriptPtr create(const std::string& source) override {
        seen.push_back(source);
        return nullptr;
    }
    std::vector<std::string> seen;
};

TEST_F(MprisBus, TextsThatAreNotSpotifysGoToTheFallbackOrGiveNoScript) {
    auto players = connect();
    ASSERT_TRUE(players);
    const std::string darkMode = "tell application \"System Events\" to tell appearance preferences to set dark mode to true";

    EXPECT_FALSE(MprisScriptHost::make(players, nullptr, nullptr)->execute(darkMode).created);

    auto fallback = std::make_shared<RecordingHost>();
    auto host = MprisScriptHost::make(players, nullptr, nullptr, fallback);
    EXPECT_EQ(host->execute(darkMode).result, "fallback");
    EXPECT_EQ(host->create(darkMode), nullptr);
    EXPECT_EQ(fallback->seen, (std::vector<std::string>{darkMode, darkMode}));
    // Spotify's texts never reach it: with no player they fail as Spotify not running.
    const ScriptOutcome outcome = host->execute(kPrefix + "playpause");
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->number, MprisScriptHost::notRunning);
    EXPECT_EQ(fallback->seen.size(), 2u);
}

// Which player stands in for Spotify: Spotify's own, else a playing one, else the first name.
TEST_F(MprisBus, ThePlayerStandingInForSpotifyFollowsAStableRule) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> players;  // name, status
        std::string chosen;
    };
    const std::vector<Case> table = {
        {{{"beta", "Paused"}, {"alpha", "Paused"}}, "alpha"},
        {{{"beta", "Playing"}, {"alpha", "Paused"}}, "beta"},
        {{{"beta", "Playing"}, {"spotify", "Paused"}}, "spotify"},
    };
    for (const auto& row : table) {
        auto players = connect();
        ASSERT_TRUE(players);
        std::vector<std::unique_ptr<StandIn>> running;
        for (const auto& [name, status] : row.players) running.push_back(start(players, name, {"--status", status}));
        ChangeWaiter waiter(players);
        const std::string want = std::string(MprisPlayers::namePrefix) + row.chosen;
        EXPECT_TRUE(waiter.waitFor([&] { return players->chosen() == want; }))
            << "wanted " << want << ", got " << players->chosen().value_or("none");
    }
}

// Notes posted by the host, as a phone's engine would receive them.
class NoteLog {
public:
    explicit NoteLog(const std::shared_ptr<NotificationCenter>& center)
        : note_(ImmediateNote::create([this](const Notification& note) {
              std::lock_guard guard(lock_);
              notes_.push_back(note);
              changed_.notify_all();
          })) {
        center->addObserver(note_, MprisScriptHost::playbackNote);
    }
    // The last note so far whose state is `state`, waiting (bounded) for one.
    std::optional<Notification> waitFor(const std::string& state) {
        std::unique_lock guard(lock_);
        std::optional<Notification> found;
        changed_.wait_for(guard, std::chrono::seconds(15), [&] {
            for (const auto& note : notes_)
                if (note.string("Player State") == state) found = note;
            return found.has_value();
        });
        return found;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Notification> notes_;
    std::shared_ptr<ImmediateNote> note_;
};

// Runs a main loop on a thread of its own until it goes out of scope.
class RunningLoop {
public:
    explicit RunningLoop(std::shared_ptr<ThreadLoop> loop) : loop(std::move(loop)) {}
    void start() {
        thread = std::thread([loop = loop] { loop->run(); });
    }
    std::shared_ptr<ThreadLoop> loop;
    std::thread thread;
    ~RunningLoop() {
        loop->quit();
        if (thread.joinable()) thread.join();
    }
};

TEST_F(MprisBus, ChangesArePostedAsSpotifysNoteAndLeavingTheBusAsStopped) {
    auto queue = SerialQueue::create("brevanto.mpris-notes");
    auto mainLoop = ThreadLoop::create("main");
    auto center = NotificationCenter::create(mainLoop);
    NoteLog log(center);
    // Declared after the log, so no delivery runs while the log goes away.
    RunningLoop running(mainLoop);
    running.start();

    auto players = connect();
    ASSERT_TRUE(players);
    auto host = MprisScriptHost::make(players, center, queue);
    auto player = start(players, "spotify", {"--title", "Song A", "--artist", "Ann", "--status", "Playing",
                                             "--length-us", "200000000"});
    auto playing = log.waitFor("Playing");
    ASSERT_TRUE(playing);
    EXPECT_EQ(playing->string("Name"), "Song A");
    EXPECT_EQ(playing->string("Artist"), "Ann");
    EXPECT_EQ(playing->number("Duration"), 200000.0);
    EXPECT_EQ(playing->string("Track ID"), "/org/brevanto/track/1");

    // A change the player announces (PropertiesChanged) comes as a note too.
    EXPECT_FALSE(host->execute(kPrefix + "playpause").error);
    EXPECT_TRUE(log.waitFor("Paused"));

    player->stop();
    EXPECT_TRUE(log.waitFor("Stopped"));
    EXPECT_FALSE(host->isRunning());
    const auto answer = host->run(*MprisScriptHost::understand(kRecords));
    EXPECT_EQ(answer.errorNumber, MprisScriptHost::notRunning);
    MprisAutomation automation(players);
    EXPECT_EQ(automation.determine("com.spotify.client", "****", "****", false), AutomationPermission::notRunning);
    queue->flush();
}

// Whoever holds the players last may be an observer running on the connection's own thread
// (the script host's note, when the host goes away meanwhile): letting go there must end the
// connection without that thread joining itself.
TEST_F(MprisBus, TheLastOwnerLetGoFromAnObserverEndsTheConnectionCleanly) {
    struct Hand {
        std::mutex lock;
        std::condition_variable done;
        std::shared_ptr<MprisPlayers> last;
        bool letGo = false;
    };
    auto hand = std::make_shared<Hand>();
    hand->last = connect();
    ASSERT_TRUE(hand->last);
    Subscription subscription = hand->last->observe([hand](const MprisChange&) {
        std::shared_ptr<MprisPlayers> dropped;
        {
            std::lock_guard guard(hand->lock);
            dropped = std::move(hand->last);
        }
        dropped.reset();  // ends the connection here, on its own thread
        std::lock_guard guard(hand->lock);
        hand->letGo = true;
        hand->done.notify_all();
    });

    StandIn player("spotify", {"--status", "Playing"}, folder.path());
    ASSERT_TRUE(player.started());
    std::unique_lock guard(hand->lock);
    EXPECT_TRUE(hand->done.wait_for(guard, std::chrono::seconds(15), [&] { return hand->letGo; }));
    EXPECT_EQ(hand->last, nullptr);
}

TEST_F(MprisBus, SilentPlayerTimesOutWithoutHoldingUpOtherCalls) {
    const auto timeout = std::chrono::seconds(2);
    auto players = connect(timeout);
    ASSERT_TRUE(players);
    auto other = start(players, "other", {"--title", "Elsewhere", "--status", "Paused"});
    auto silent = start(players, "spotify", {"--silent"});
    auto host = MprisScriptHost::make(players, nullptr, nullptr);

    const auto began = std::chrono::steady_clock::now();
    auto stuck = std::async(std::launch::async, [&] { return host->run(*MprisScriptHost::understand(kRecords)); });

    // Meanwhile another player answers at once, and the list answers too.
    const MprisRead read = players->read("org.mpris.MediaPlayer2.other");
    ASSERT_FALSE(read.error) << read.error->message;
    EXPECT_EQ(read.state->title, "Elsewhere");
    EXPECT_EQ(players->chosen(), std::string(kSpotify));
    EXPECT_EQ(stuck.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the other player's answer waited for the silent one";

    const auto answer = stuck.get();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(answer.errorNumber, MprisScriptHost::timedOut) << answer.errorMessage;
    EXPECT_GE(took, timeout - std::chrono::milliseconds(100));
    // Bounded, with room for a loaded machine.
    EXPECT_LT(took, timeout + std::chrono::seconds(8));
}

}  // namespace
}  // namespace brevanto
