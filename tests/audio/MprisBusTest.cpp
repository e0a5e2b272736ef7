// Spotify played by stand-in MPRIS players on a private session bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include "MprisTestSupport.h"
#include "TestImages.h"
#include "core/log/Log.h"
#include "audio/PlayerScripts.h"
#include "platform/PlatformBundle.h"
#include "platform/linux/LinuxPlatform.h"
#include "runtime/Runtime.h"
#include "support/ImmediateNote.h"
#include "platform/NotificationCenter.h"
#include "platform/linux/MprisPlayerControl.h"
#include "runtime/SerialQueue.h"

namespace brevanto {
namespace {

using testing::ChangeWaiter;
using testing::StandIn;
using testing::TempFolder;

constexpr const char* kSpotify = "org.mpris.MediaPlayer2.spotify";

class MprisBus : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a private bus the test is skipped, not failed, so that it cannot meet the
        // players of a real desktop session.
        if (!testing::onPrivateBus()) GTEST_SKIP() << "no private session bus";
        ASSERT_FALSE(folder.path().empty());
    }

    // The timeout limits how long a call waits for a player's answer. A failed connection gives
    // null and only marks the test as failed, so callers assert on the result before using it.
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
        // Started is not yet listed: the connection learns of the new name by itself, so a read
        // made straight after the start could still find no player.
        EXPECT_TRUE(waiter.waitFor([&] { return testing::listed(*players, busName); })) << busName << " never came";
        return player;
    }

    TempFolder folder;
};

TEST_F(MprisBus, ReadsGiveTitleArtistAndPositionOfTheStandIn) {
    auto players = connect();
    ASSERT_TRUE(players);
    auto player = start(players, "spotify",
                        {"--title", "Song A", "--artist", "Ann", "--artist", "Bo", "--album", "Album C", "--length-us",
                         "215500000", "--position-us", "42250000", "--status", "Playing", "--volume", "0.8"});
    // The two null arguments are the notification centre and the queue; the tests that only read
    // or send commands need neither.
    auto control = MprisPlayerControl::make(players, nullptr, nullptr);

    // MPRIS counts in microseconds and the reading in seconds, so 215500000 becomes 215.5 and
    // 42250000 becomes 42.25. Volume 0.8 becomes 80, and the two artists are joined with a comma.
    NowPlaying expected;
    expected.player = Player::spotify;
    expected.state = PlaybackState::playing;
    expected.title = "Song A";
    expected.artist = "Ann, Bo";
    expected.album = "Album C";
    expected.duration = 215.5;
    expected.position = 42.25;
    expected.shuffle = false;
    expected.repeatMode = RepeatMode::off;
    expected.trackID = "/org/brevanto/track/1";
    expected.ownVolume = 80;
    expected.access = PlayerAccess::allowed;
    const auto read = control->read(Player::spotify);
    ASSERT_TRUE(read) << read.error().message;
    // Compares the whole reading, so a field filled in by mistake fails the test as well.
    EXPECT_EQ(read.value(), expected);

    EXPECT_EQ(control->isRunning(Player::spotify), true);
    MprisAutomation automation(players);
    EXPECT_EQ(automation.determine("com.spotify.client", "****", "****", false), AutomationPermission::allowed);
    // Music's identifier gives no answer at all, which is different from a refusal.
    EXPECT_EQ(automation.determine("com.apple.Music", "****", "****", false), std::nullopt);
}

// Through the actor the reading is the one a phone gets; a player that has left gives Spotify's
// "not running" error.
TEST_F(MprisBus, TheActorsReadingAndAGonePlayersError) {
    auto players = connect();
    ASSERT_TRUE(players);
    auto player = start(players, "spotify", {"--no-shuffle-loop", "--title", "Song A", "--position-us", "1500000",
                                             "--volume", "0.333"});
    // The values are read through the control here; 1500000 microseconds give 1.5 s and volume
    // 0.333 gives 33.
    auto control = MprisPlayerControl::make(players, nullptr, nullptr);
    auto read = control->read(Player::spotify);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(read.value());
    const NowPlaying& reading = *read.value();
    EXPECT_EQ(reading.state, PlaybackState::playing);
    EXPECT_EQ(reading.title, "Song A");
    EXPECT_EQ(reading.duration, 200.0);
    EXPECT_EQ(reading.position, 1.5);
    EXPECT_EQ(reading.shuffle, std::nullopt);
    EXPECT_EQ(reading.repeatMode, RepeatMode::off);
    EXPECT_EQ(reading.trackID, "/org/brevanto/track/1");
    EXPECT_EQ(reading.ownVolume, 33);

    ChangeWaiter waiter(players);
    player->stop();
    // The command below has to find the player gone from the connection's list too, not just
    // stopped as a process.
    ASSERT_TRUE(waiter.waitFor([&] { return !players->chosen(); }));
    // Commands return a failure or nothing, so a value here means that the command failed.
    const auto gone = control->playPause(Player::spotify);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->kind, PlayerFailure::Kind::gone);
    // The failure is turned into the same wording a script error for a missing Spotify has, so
    // callers need not know which form was used.
    EXPECT_EQ(audio::PlayerScripts::ScriptError::from(*gone).description(),
              "AppleScript error -600: Spotify got an error: Application isn't running.");
}

// The running helper's platform has this form wherever a session bus answers, and not otherwise.
TEST_F(MprisBus, TheLinuxPlatformReachesSpotifyWhereASessionBusIs) {
    const std::string form = "MPRIS on the session bus";
    {
        auto platform = linuxPlatform(Runtime::real(ThreadLoop::create("main")));
        ASSERT_TRUE(platform->players);
        EXPECT_EQ(platform->players->isInstalled(Player::spotify), true);
        EXPECT_EQ(platform->players->isRunning(Player::spotify), false);
        EXPECT_NE(std::find(platform->forms.begin(), platform->forms.end(), form), platform->forms.end());
    }
    // Kept so the real address can be put back as soon as the second platform is built; the
    // variable belongs to the whole process and later tests need it.
    const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder.path() / "no-bus").string()).c_str(), 1);
    // The address now points to a socket path inside the test folder where no bus listens, so the
    // platform has to come up without players and without the form's name.
    auto platform = linuxPlatform(Runtime::real(ThreadLoop::create("main")));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    EXPECT_EQ(std::find(platform->forms.begin(), platform->forms.end(), form), platform->forms.end());
    EXPECT_EQ(platform->players, nullptr);
}

// The player actor on this form: Spotify is the stand-in, Music is not installed, the errors
// keep the scripting system's numbers. The actor's members are called directly, as its queue would.
TEST_F(MprisBus, ThePlayerActorDrivesTheStandInAsSpotify) {
    auto players = connect(std::chrono::seconds(2));
    ASSERT_TRUE(players);
    auto platform = basicPlatform(Runtime::real(ThreadLoop::create("main")));
    // Both parts share one connection, so the permission answer and the commands see the same list
    // of players. They are put in before the actor is made from the platform.
    platform->players = MprisPlayerControl::make(players, nullptr, nullptr);
    platform->automation = std::make_shared<MprisAutomation>(players);
    ASSERT_TRUE(audio::PlayerScripts::available(*platform));
    auto scripts = audio::PlayerScripts::make(platform);

    EXPECT_TRUE(scripts->isInstalled(Player::spotify));
    EXPECT_FALSE(scripts->isInstalled(Player::music));
    EXPECT_FALSE(scripts->isRunning(Player::spotify));
    // With no player running, access is unknown, neither allowed nor denied.
    EXPECT_EQ(scripts->access(Player::spotify, true), std::nullopt);

    auto player = start(players, "spotify", {"--title", "Song A", "--status", "Playing"});
    EXPECT_TRUE(scripts->isRunning(Player::spotify));
    EXPECT_FALSE(scripts->isRunning(Player::music));
    EXPECT_EQ(scripts->access(Player::spotify, true), PlayerAccess::allowed);

    const auto reply = scripts->read(Player::spotify);
    ASSERT_TRUE(reply) << reply.error().description();
    ASSERT_TRUE(reply.value());
    EXPECT_EQ(reply.value()->title, "Song A");
    const auto seek = scripts->perform(PlayerCommand::seek{90.0}, Player::spotify);
    // An empty result means success; the description is only read when there is an error.
    EXPECT_FALSE(seek) << seek->description();
    // 90 s go out as 90000000 microseconds, together with the path of the current track.
    EXPECT_EQ(player->journal().back(), "SetPosition /org/brevanto/track/1 90000000");
    const auto music = scripts->perform(PlayerCommand::playPause{}, Player::music);
    ASSERT_TRUE(music);
    EXPECT_EQ(music->description(), "not running");
    const auto favourite = scripts->perform(PlayerCommand::favorite{true}, Player::spotify);
    ASSERT_TRUE(favourite);
    EXPECT_EQ(favourite->description(), "AppleScript error Spotify has no favourites");

    // A silent stand-in in Spotify's place: the read fails as the scripting system's time-out,
    // and what follows at once fails without waiting again.
    {
        ChangeWaiter waiter(players);
        player->stop();
        ASSERT_TRUE(waiter.waitFor([&] { return !players->chosen(); }));
    }
    auto silent = start(players, "spotify", {"--silent"});
    const auto stuck = scripts->read(Player::spotify);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().kind(), audio::PlayerScripts::ScriptError::Kind::script);
    // Searching backwards from position 0 only finds the text at the very start, so this checks
    // for the prefix -1712.
    EXPECT_EQ(stuck.error().detail().rfind("-1712: ", 0), 0u) << stuck.error().detail();
    const auto began = std::chrono::steady_clock::now();
    const auto queued = scripts->perform(PlayerCommand::next{}, Player::spotify);
    // A second wait for the player would take the full 2 s timeout, so staying under 1 s shows
    // that the command failed without asking again.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    ASSERT_TRUE(queued);
    // The command reports the same detail as the read that timed out before it.
    EXPECT_EQ(queued->detail(), stuck.error().detail());
}

// A cover the player keeps as a local file becomes the thumbnail when it decodes as an image,
// and nothing (with the cover log line) when it does not.
TEST_F(MprisBus, LocalArtworkBecomesTheCoverOnlyWhenItIsAnImage) {
    auto players = connect();
    ASSERT_TRUE(players);
    auto platform = basicPlatform(Runtime::real(ThreadLoop::create("main")));
    platform->players = MprisPlayerControl::make(players, nullptr, nullptr);
    platform->automation = std::make_shared<MprisAutomation>(players);
    auto scripts = audio::PlayerScripts::make(platform);
    auto logged = std::make_shared<std::vector<std::string>>();
    auto logLock = std::make_shared<std::mutex>();
    // The sink can be called from other threads, so the list has a lock. Both are shared pointers
    // captured by value, which keeps them alive for as long as the sink is installed.
    setLogSink([logged, logLock](std::string_view line) {
        std::lock_guard guard(*logLock);
        logged->emplace_back(line);
    });
    // Takes the sink away on every way out of the test, including the early return of a failed
    // ASSERT.
    struct SinkReset {
        ~SinkReset() { setLogSink(nullptr); }
    } reset;

    // The space in the name is deliberate: the address below has it as %20, so the cover is found
    // only if the path is decoded.
    const auto png = folder.path() / "cover art.png";
    const auto html = folder.path() / "error.html";
    // The stream is a temporary that ends with this statement, so the file is written out and
    // closed before anything reads it.
    std::ofstream(png, std::ios::binary) << testing::makePng(1200, 600, [](int x, int y) {
        return testing::quadrants(x, y, 1200, 600);
    });
    std::ofstream(html, std::ios::binary) << "<html>not found</html>";

    auto coverOf = [&](const std::string& url) {
        ChangeWaiter waiter(players);
        auto player = std::make_unique<StandIn>("spotify", std::vector<std::string>{"--art-url", url}, folder.path());
        EXPECT_TRUE(waiter.waitFor([&] { return players->chosen().has_value(); }));
        // The cover arrives through a callback, which hands it to the waiting test thread through
        // the promise.
        std::promise<audio::PlayerScripts::Cover> got;
        // Posted instead of called directly, so the cover is fetched on the actor's own queue.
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
    // 1200 by 600 is scaled down to 900 by 450: both sides by three quarters, so the shape is
    // kept.
    EXPECT_EQ(decoded->width, 900);
    EXPECT_EQ(decoded->height, 450);

    // The file exists but holds text, so it fails at decoding; the next address names no file and
    // fails at loading. The two log lines below tell these cases apart.
    EXPECT_FALSE(coverOf("file://" + html.string()));
    EXPECT_FALSE(coverOf("file://" + folder.path().string() + "/missing.png"));
    std::lock_guard guard(*logLock);
    // 22 is the length of the HTML text written above: 6 for the opening tag, 9 for the words and
    // 7 for the closing tag.
    EXPECT_NE(std::find(logged->begin(), logged->end(), "[nowplaying] cover spotify: 22 bytes are no image"), logged->end());
    EXPECT_NE(std::find(logged->begin(), logged->end(), "[nowplaying] cover spotify: download failed"), logged->end());
}

TEST_F(MprisBus, OptionalPropertiesThePlayerLeavesOutAreMissing) {
    auto players = connect();
    ASSERT_TRUE(players);
    auto player = start(players, "spotify", {"--no-shuffle-loop", "--status", "Paused"});
    auto control = MprisPlayerControl::make(players, nullptr, nullptr);

    // Missing properties do not fail the read. Each has its own substitute: an empty artist, no
    // shuffle value at all, and repeat off.
    const auto read = control->read(Player::spotify);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(read.value());
    EXPECT_EQ(read.value()->state, PlaybackState::paused);
    EXPECT_EQ(read.value()->artist, "");                  // no artist
    EXPECT_EQ(read.value()->shuffle, std::nullopt);       // no Shuffle
    EXPECT_EQ(read.value()->repeatMode, RepeatMode::off);  // no LoopStatus
}

// MPRIS volume 1.0 is Spotify's 100; players that amplify past it still read as 100.
TEST_F(MprisBus, OwnVolumeIsOnSpotifysScale) {
    auto players = connect();
    ASSERT_TRUE(players);
    auto control = MprisPlayerControl::make(players, nullptr, nullptr);
    // The value is multiplied by 100, rounded and capped: 0.004 gives 0.4 and so 0, 0.996 gives
    // 99.6 and so 100, and 1.3 would be 130 but stays at 100.
    const std::vector<std::pair<std::string, std::int64_t>> table = {{"0", 0}, {"0.004", 0}, {"0.996", 100}, {"1.3", 100}};
    for (const auto& [volume, expected] : table) {
        auto player = start(players, "spotify", {"--volume", volume});
        const auto read = control->read(Player::spotify);
        ASSERT_TRUE(read && read.value()) << volume;
        EXPECT_EQ(read.value()->ownVolume, expected) << volume;
        ChangeWaiter waiter(players);
        player->stop();
        ASSERT_TRUE(waiter.waitFor([&] { return !players->chosen(); }));
    }
}

TEST_F(MprisBus, StoppedPlayerHasNoReading) {
    auto players = connect();
    ASSERT_TRUE(players);
    auto player = start(players, "spotify", {"--status", "Stopped"});
    auto control = MprisPlayerControl::make(players, nullptr, nullptr);
    const auto read = control->read(Player::spotify);
    ASSERT_TRUE(read);
    // The read succeeds with an empty value. Stopped is therefore not an error, unlike a player
    // that has left the bus.
    EXPECT_EQ(read.value(), std::nullopt);
}

TEST_F(MprisBus, CommandsArriveAsTheirMprisCalls) {
    auto players = connect();
    ASSERT_TRUE(players);
    auto player = start(players, "spotify", {"--status", "Playing"});
    auto control = MprisPlayerControl::make(players, nullptr, nullptr);
    const Player spotify = Player::spotify;

    // In order: the seek goes to the track that is current when it is sent.
    using Command = std::function<std::optional<PlayerFailure>(PlayerControl&)>;
    // Each row holds a label, the command and the one journal line it must cause. The rows build
    // on each other: next moves to track 2, so the seek to 12.5 s names that track and 12500000
    // microseconds, and previous goes back to track 1.
    const std::vector<std::tuple<std::string, Command, std::string>> table = {
        {"seek 90", [&](PlayerControl& c) { return c.seek(spotify, 90.0); }, "SetPosition /org/brevanto/track/1 90000000"},
        {"playPause", [&](PlayerControl& c) { return c.playPause(spotify); }, "PlayPause"},
        {"next", [&](PlayerControl& c) { return c.next(spotify); }, "Next"},
        {"seek 12.5", [&](PlayerControl& c) { return c.seek(spotify, 12.5); }, "SetPosition /org/brevanto/track/2 12500000"},
        {"previous", [&](PlayerControl& c) { return c.previous(spotify); }, "Previous"},
        {"shuffle", [&](PlayerControl& c) { return c.setShuffle(spotify, true); }, "Shuffle true"},
        {"repeat all", [&](PlayerControl& c) { return c.setRepeat(spotify, RepeatMode::all); }, "LoopStatus Playlist"},
        {"repeat off", [&](PlayerControl& c) { return c.setRepeat(spotify, RepeatMode::off); }, "LoopStatus None"},
        {"volume 80", [&](PlayerControl& c) { return c.setVolume(spotify, 80); }, "Volume 0.80"},
        {"volume 0", [&](PlayerControl& c) { return c.setVolume(spotify, 0); }, "Volume 0.00"},
    };
    for (const auto& [name, command, line] : table) {
        // The length is taken before every command, so the check below proves that exactly one
        // call went out, not just that the last line fits.
        const std::size_t before = player->journal().size();
        const auto failure = command(*control);
        EXPECT_FALSE(failure) << name << ": " << (failure ? failure->message : "");
        const auto journal = player->journal();
        ASSERT_EQ(journal.size(), before + 1) << name;
        EXPECT_EQ(journal.back(), line) << name;
    }
    // The stand-in's state followed: paused by playpause, back on track 1, shuffling, no loop.
    const auto read = control->read(spotify);
    ASSERT_TRUE(read && read.value());
    EXPECT_EQ(read.value()->state, PlaybackState::paused);
    EXPECT_EQ(read.value()->shuffle, true);
    EXPECT_EQ(read.value()->repeatMode, RepeatMode::off);
    EXPECT_EQ(read.value()->trackID, "/org/brevanto/track/1");
    // The last volume command set 0, and it must read back as 0, not as a missing value.
    EXPECT_EQ(read.value()->ownVolume, 0);
}

TEST_F(MprisBus, ArtworkUrlIsTheTrackArtUrlOrMissing) {
    auto players = connect();
    ASSERT_TRUE(players);
    auto control = MprisPlayerControl::make(players, nullptr, nullptr);
    {
        auto player = start(players, "spotify", {"--art-url", "https://covers.example/a.jpg"});
        const auto artwork = control->artwork(Player::spotify);
        ASSERT_TRUE(artwork);
        EXPECT_EQ(artwork.value().url, "https://covers.example/a.jpg");
        // The control passes the address on and loads nothing itself, so the bytes stay empty.
        EXPECT_EQ(artwork.value().bytes, std::nullopt);
        ChangeWaiter waiter(players);
        player->stop();
        ASSERT_TRUE(waiter.waitFor([&] { return !testing::listed(*players, kSpotify); }));
    }
    auto bare = start(players, "spotify");
    const auto artwork = control->artwork(Player::spotify);
    ASSERT_TRUE(artwork);
    // No artwork is a successful answer without an address, not a failure.
    EXPECT_EQ(artwork.value().url, std::nullopt);
}

// Music has no form here: whatever is on the bus, it is not installed and never asked.
TEST_F(MprisBus, MusicIsNotInstalledHere) {
    auto players = connect();
    ASSERT_TRUE(players);
    auto player = start(players, "spotify", {"--status", "Playing"});
    auto control = MprisPlayerControl::make(players, nullptr, nullptr);
    EXPECT_EQ(control->isInstalled(Player::music), false);
    EXPECT_EQ(control->isRunning(Player::music), false);
    const std::size_t before = player->journal().size();
    const auto read = control->read(Player::music);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, PlayerFailure::Kind::notInstalled);
    // The pointer is used without a check here, so a missing failure would crash the test instead
    // of failing it cleanly.
    EXPECT_EQ(control->playPause(Player::music)->kind, PlayerFailure::Kind::notInstalled);
    EXPECT_EQ(player->journal().size(), before);
}

// Which player stands in for Spotify: Spotify's own, else a playing one, else the first name.
TEST_F(MprisBus, ThePlayerStandingInForSpotifyFollowsAStableRule) {
    // One situation: the players to start, in this order, and the name that must be chosen. In the
    // first row beta starts before alpha, so choosing alpha cannot come from the order of arrival;
    // in the last, a paused Spotify beats a playing beta.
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
        // A new connection for every row, so no choice made in an earlier row is carried over.
        auto players = connect();
        ASSERT_TRUE(players);
        std::vector<std::unique_ptr<StandIn>> running;
        for (const auto& [name, status] : row.players) running.push_back(start(players, name, {"--status", status}));
        ChangeWaiter waiter(players);
        const std::string want = std::string(MprisPlayers::namePrefix) + row.chosen;
        // The choice is waited for because it can still change after the last name is listed.
        EXPECT_TRUE(waiter.waitFor([&] { return players->chosen() == want; }))
            << "wanted " << want << ", got " << players->chosen().value_or("none");
    }
}

// Notes posted by the host, as a phone's engine would receive them.
class NoteLog {
public:
    explicit NoteLog(const std::shared_ptr<NotificationCenter>& center)
        : note_(ImmediateNote::create([this](const Notification& note) {
              // The note is delivered on another thread than the one that waits, so the list is
              // only touched under the lock.
              std::lock_guard guard(lock_);
              notes_.push_back(note);
              changed_.notify_all();
          })) {
        // Only playback notes are registered for; other names do not reach the list.
        center->addObserver(note_, MprisPlayerControl::playbackNote);
    }
    // The last note so far whose state is `state`, waiting (bounded) for one.
    std::optional<Notification> waitFor(const std::string& state) {
        std::unique_lock guard(lock_);
        std::optional<Notification> found;
        changed_.wait_for(guard, std::chrono::seconds(15), [&] {
            // Goes through the whole list at every wake-up, so a note that came before the call
            // counts too, and of several matching ones the last is kept.
            for (const auto& note : notes_)
                if (note.string("Player State") == state) found = note;
            return found.has_value();
        });
        // Empty when no such note came within 15 s, which lets the caller's check fail instead of
        // hanging.
        return found;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Notification> notes_;
    // Declared last because its callback uses the three members above: they are built before it
    // and destroyed after it.
    std::shared_ptr<ImmediateNote> note_;
};

// Runs a main loop on a thread of its own until it goes out of scope.
class RunningLoop {
public:
    explicit RunningLoop(std::shared_ptr<ThreadLoop> loop) : loop(std::move(loop)) {}
    void start() {
        // The thread captures its own copy of the pointer, so the loop stays alive while it runs.
        thread = std::thread([loop = loop] { loop->run(); });
    }
    std::shared_ptr<ThreadLoop> loop;
    std::thread thread;
    ~RunningLoop() {
        // The loop is told to quit before the join, which would otherwise wait for ever.
        loop->quit();
        // If start() was never called there is no thread to join.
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
    auto control = MprisPlayerControl::make(players, center, queue);
    auto player = start(players, "spotify", {"--title", "Song A", "--artist", "Ann", "--status", "Playing",
                                             "--length-us", "200000000"});
    auto playing = log.waitFor("Playing");
    ASSERT_TRUE(playing);
    EXPECT_EQ(playing->string("Name"), "Song A");
    EXPECT_EQ(playing->string("Artist"), "Ann");
    // The note's duration is in milliseconds, unlike the reading's seconds: 200000000 microseconds
    // become 200000.
    EXPECT_EQ(playing->number("Duration"), 200000.0);
    EXPECT_EQ(playing->string("Track ID"), "/org/brevanto/track/1");

    // A change the player announces (PropertiesChanged) comes as a note too.
    EXPECT_FALSE(control->playPause(Player::spotify));
    // The command itself returned earlier; this note comes from the change that the player then
    // announced on the bus.
    EXPECT_TRUE(log.waitFor("Paused"));

    player->stop();
    // The player sends no such status when its process ends, so the note has to be made from its
    // name leaving the bus.
    EXPECT_TRUE(log.waitFor("Stopped"));
    EXPECT_EQ(control->isRunning(Player::spotify), false);
    const auto read = control->read(Player::spotify);
    ASSERT_FALSE(read);
    // Leaving the bus makes the read an error of kind gone, while a player that is present but
    // stopped reads as empty.
    EXPECT_EQ(read.error().kind, PlayerFailure::Kind::gone);
    MprisAutomation automation(players);
    EXPECT_EQ(automation.determine("com.spotify.client", "****", "****", false), AutomationPermission::notRunning);
    queue->flush();
}

// Whoever holds the players last may be an observer running on the connection's own thread
// (the player control's note, when the control goes away meanwhile): letting go there must end the
// connection without that thread joining itself.
TEST_F(MprisBus, TheLastOwnerLetGoFromAnObserverEndsTheConnectionCleanly) {
    // Shared between the test and the observer. It holds the last owning pointer, so whoever
    // empties `last` ends the connection.
    struct Hand {
        std::mutex lock;
        std::condition_variable done;
        std::shared_ptr<MprisPlayers> last;
        bool letGo = false;
    };
    auto hand = std::make_shared<Hand>();
    hand->last = connect();
    ASSERT_TRUE(hand->last);
    // The observer holds `hand` by value, so the lock and the condition stay valid however late a
    // change arrives.
    Subscription subscription = hand->last->observe([hand](const MprisChange&) {
        std::shared_ptr<MprisPlayers> dropped;
        {
            std::lock_guard guard(hand->lock);
            // Moved out under the lock but released after it, so the lock is not held while the
            // connection shuts down. On a further change the pointer would already be null and
            // releasing it does nothing.
            dropped = std::move(hand->last);
        }
        dropped.reset();  // ends the connection here, on its own thread
        std::lock_guard guard(hand->lock);
        hand->letGo = true;
        hand->done.notify_all();
    });

    // Started directly and not with start(), which keeps asking the players whether the name is
    // listed; here the first change lets go of them.
    StandIn player("spotify", {"--status", "Playing"}, folder.path());
    ASSERT_TRUE(player.started());
    std::unique_lock guard(hand->lock);
    // Without the 15 s limit, a thread that waits for itself would hang the whole test run.
    EXPECT_TRUE(hand->done.wait_for(guard, std::chrono::seconds(15), [&] { return hand->letGo; }));
    EXPECT_EQ(hand->last, nullptr);
}

TEST_F(MprisBus, SilentPlayerTimesOutWithoutHoldingUpOtherCalls) {
    const auto timeout = std::chrono::seconds(2);
    auto players = connect(timeout);
    ASSERT_TRUE(players);
    // A second player that does answer, started first so that it is on the list before the silent
    // one.
    auto other = start(players, "other", {"--title", "Elsewhere", "--status", "Paused"});
    auto silent = start(players, "spotify", {"--silent"});
    auto control = MprisPlayerControl::make(players, nullptr, nullptr);

    const auto began = std::chrono::steady_clock::now();
    // The read blocks until the timeout, so it runs on a thread of its own while this one goes on
    // asking.
    auto stuck = std::async(std::launch::async, [&] { return control->read(Player::spotify); });

    // Meanwhile another player answers at once, and the list answers too.
    const MprisRead read = players->read("org.mpris.MediaPlayer2.other");
    ASSERT_FALSE(read.error) << read.error->message;
    EXPECT_EQ(read.state->title, "Elsewhere");
    EXPECT_EQ(players->chosen(), std::string(kSpotify));
    // Waiting zero seconds only looks at the state: a timeout here means that the silent read is
    // still under way after the other answers have come.
    EXPECT_EQ(stuck.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the other player's answer waited for the silent one";

    const auto answer = stuck.get();
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, PlayerFailure::Kind::timedOut) << answer.error().message;
    // At least 1.9 s must have passed, which shows that the full timeout was used; the 100 ms
    // allow for the clock starting at a slightly different moment.
    EXPECT_GE(took, timeout - std::chrono::milliseconds(100));
    // Bounded, with room for a loaded machine.
    EXPECT_LT(took, timeout + std::chrono::seconds(8));
}

}  // namespace
}  // namespace brevanto
