// The players' two forms driven through the same cases, as the phone's requests reach them:
// the script form on the simulated desktop (virtual time) and the MPRIS form on a private
// session bus with a stand-in player.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "MprisTestSupport.h"
#include "PlayerFixture.h"
#include "audio/PlayerScripts.h"
#include "platform/PlatformBundle.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/MprisPlayerControl.h"
#include "runtime/Runtime.h"
#include "runtime/SerialQueue.h"

namespace brevanto {
namespace {

using audio::PlayerScripts;
using ScriptError = PlayerScripts::ScriptError;
using Reading = PlayerScripts::Result<std::optional<NowPlaying>>;
using Outcome = std::optional<ScriptError>;

// One form with Spotify on it, behind the players actor.
class Rig {
public:
    virtual ~Rig() = default;
    // Spotify runs and plays "Song A" by "Ann" on "Album C", 200 s long, at 42.25 s, its own
    // volume at 50, not shuffling, not repeating; another track follows.
    virtual void playSpotify() = 0;
    // Has to return only once the player is seen to be gone, because driveSpotify reads straight
    // afterwards.
    virtual void quitSpotify() = 0;
    // A player that does not run is a successful but empty reading, not an error. A command to
    // such a player is an error, so perform and read differ here.
    virtual Reading read(Player player) = 0;
    virtual Outcome perform(const PlayerCommand& command, Player player) = 0;
};

// Runs on virtual time: each call drives the fixture's loop until the actor has answered, and no
// real waiting takes place.
class ScriptRig final : public Rig {
public:
    void playSpotify() override {
        f.players.launch(simplayers::spotify);
        f.automation.setConsent(simplayers::spotify, AutomationPermission::allowed);
        // The position is stored together with the moment it was true, so 42.25 s counts from here
        // and moves on with virtual time.
        const TimePoint now = f.loop->now();
        f.players.change(simplayers::spotify, [now](SimulatedPlayer& p) {
            // The second track gives the later "next" somewhere to go.
            p.queue = {SimulatedTrack{"Song A", "Ann", "Album C", 200, "spotify:track:a", std::nullopt, {}, {}},
                       SimulatedTrack{"Song B", "Bo", "Album C", 180, "spotify:track:b", std::nullopt, {}, {}}};
            p.current = 0;
            p.state = "playing";
            p.position = 42.25;
            p.positionAt = now;
            p.soundVolume = 50;
        });
        // Lets the work set off by the launch and the changes finish before the first reading.
        f.loop->runUntilIdle();
    }
    void quitSpotify() override {
        f.players.quit(simplayers::spotify);
        f.loop->runUntilIdle();
    }
    Reading read(Player player) override {
        return *f.onQueue<Reading>([player](PlayerScripts& s) { return s.read(player); });
    }
    // The command comes by reference but is captured by value, because the body is handed to the
    // actor's queue.
    Outcome perform(const PlayerCommand& command, Player player) override {
        return *f.onQueue<Outcome>([command, player](PlayerScripts& s) { return s.perform(command, player); });
    }

private:
    testing::PlayerFixture f;
};

// Runs on real time against a separate player process, so starting and stopping it must be waited
// for through change notices.
class MprisRig final : public Rig {
public:
    // A constructor cannot use the fatal assertions, so a failed connection leaves scripts_ null
    // and the test asks connected() before it goes on.
    MprisRig() {
        players_ = MprisPlayers::connect(std::chrono::seconds(3));
        if (!players_) return;
        auto platform = basicPlatform(Runtime::real(ThreadLoop::create("main")));
        // The control and the automation get the same MprisPlayers object, so both judge by the
        // same view of the bus.
        platform->players = MprisPlayerControl::make(players_, nullptr, nullptr);
        platform->automation = std::make_shared<MprisAutomation>(players_);
        scripts_ = PlayerScripts::make(platform);
    }
    bool connected() const { return scripts_ != nullptr; }

    void playSpotify() override {
        testing::ChangeWaiter waiter(players_);
        // The same state as in the script form, in MPRIS units: 200000000 microseconds are 200 s,
        // 42250000 are 42.25 s, and a volume of 0.5 is read as 50.
        standIn_ = std::make_unique<testing::StandIn>(
            "spotify",
            std::vector<std::string>{"--title", "Song A", "--artist", "Ann", "--album", "Album C", "--length-us",
                                     "200000000", "--position-us", "42250000", "--status", "Playing", "--volume", "0.5"},
            folder_.path());
        ASSERT_TRUE(standIn_->started());
        // A started process is not yet a visible player; readings make sense only once it has been
        // chosen.
        ASSERT_TRUE(waiter.waitFor([&] { return players_->chosen().has_value(); }));
    }
    void quitSpotify() override {
        testing::ChangeWaiter waiter(players_);
        standIn_->stop();
        ASSERT_TRUE(waiter.waitFor([&] { return !players_->chosen(); }));
    }
    // The actor's members called directly, as its queue would.
    Reading read(Player player) override { return scripts_->read(player); }
    Outcome perform(const PlayerCommand& command, Player player) override { return scripts_->perform(command, player); }

private:
    testing::TempFolder folder_;
    std::shared_ptr<MprisPlayers> players_;
    std::shared_ptr<PlayerScripts> scripts_;
    std::unique_ptr<testing::StandIn> standIn_;
};

// Separates a failed read from an empty one, and both fail the test. It returns a value, so the
// fatal assertions are not available; a default reading is returned and the checks after it still
// run.
NowPlaying readingOf(Rig& rig) {
    const Reading read = rig.read(Player::spotify);
    EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().description());
    if (!read.ok() || !read.value()) {
        ADD_FAILURE() << "no reading";
        return {};
    }
    return *read.value();
}

// The cases in order: each command, then what the next reading shows of it.
void driveSpotify(Rig& rig) {
    rig.playSpotify();
    // Kept for the whole run, because the next and previous cases compare against it.
    const NowPlaying first = readingOf(rig);
    EXPECT_EQ(first.player, Player::spotify);
    EXPECT_EQ(first.state, PlaybackState::playing);
    EXPECT_EQ(first.title, "Song A");
    EXPECT_EQ(first.artist, "Ann");
    EXPECT_EQ(first.album, "Album C");
    EXPECT_EQ(first.duration, 200.0);
    // Half a second of room, since the track is playing and on the real bus time passes between
    // start and reading.
    EXPECT_NEAR(first.position, 42.25, 0.5);
    EXPECT_EQ(first.shuffle, false);
    EXPECT_EQ(first.repeatMode, RepeatMode::off);
    EXPECT_EQ(first.ownVolume, 50);
    EXPECT_EQ(first.access, PlayerAccess::allowed);

    struct Case {
        const char* name;
        PlayerCommand command;
        std::function<void(const NowPlaying&)> shows;
    };
    // The order matters, as each row starts from the state the last one left. Play/pause comes
    // first and stops the track, so the seek can be checked to 0.01 s. Repeat uses all, not one,
    // because the script form's Spotify cannot tell the two apart. A volume of 250 ends at 100.
    // Previous undoes next.
    const std::vector<Case> table = {
        {"play/pause", PlayerCommand::playPause{}, [](const NowPlaying& r) { EXPECT_EQ(r.state, PlaybackState::paused); }},
        {"seek", PlayerCommand::seek{90.0}, [](const NowPlaying& r) { EXPECT_NEAR(r.position, 90.0, 0.01); }},
        {"shuffle on", PlayerCommand::shuffle{true}, [](const NowPlaying& r) { EXPECT_EQ(r.shuffle, true); }},
        {"repeat all", PlayerCommand::repeatMode{RepeatMode::all},
         [](const NowPlaying& r) { EXPECT_EQ(r.repeatMode, RepeatMode::all); }},
        {"repeat off", PlayerCommand::repeatMode{RepeatMode::off},
         [](const NowPlaying& r) { EXPECT_EQ(r.repeatMode, RepeatMode::off); }},
        {"own volume", PlayerCommand::ownVolume{80}, [](const NowPlaying& r) { EXPECT_EQ(r.ownVolume, 80); }},
        {"own volume past the top", PlayerCommand::ownVolume{250}, [](const NowPlaying& r) { EXPECT_EQ(r.ownVolume, 100); }},
        {"next", PlayerCommand::next{}, [&](const NowPlaying& r) {
             // Compared with the first reading instead of a fixed ID, because the two forms name
             // their tracks differently.
             EXPECT_NE(r.trackID, first.trackID);
             EXPECT_NE(r.title, first.title);
         }},
        {"previous", PlayerCommand::previous{}, [&](const NowPlaying& r) { EXPECT_EQ(r.trackID, first.trackID); }},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = rig.perform(c.command, Player::spotify);
        // The text after the check is evaluated only when it fails, that is when outcome holds an
        // error, so the dereference is sound.
        EXPECT_FALSE(outcome) << outcome->description();
        c.shows(readingOf(rig));
    }

    // What fails, fails with the same texts on both forms.
    const Outcome favourite = rig.perform(PlayerCommand::favorite{true}, Player::spotify);
    ASSERT_TRUE(favourite);
    EXPECT_EQ(favourite->description(), "AppleScript error Spotify has no favourites");
    // Neither rig starts Music, so both forms must report it as closed while Spotify runs.
    const Outcome music = rig.perform(PlayerCommand::playPause{}, Player::music);
    ASSERT_TRUE(music);
    EXPECT_EQ(music->description(), "not running");

    rig.quitSpotify();
    const Reading gone = rig.read(Player::spotify);
    ASSERT_TRUE(gone.ok());
    // After quitting, the last known track must not linger in the reading.
    EXPECT_EQ(gone.value(), std::nullopt);
    const Outcome stopped = rig.perform(PlayerCommand::next{}, Player::spotify);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->description(), "not running");
}

TEST(PlayerControlForms, TheScriptFormOnTheSimulatedDesktop) {
    ScriptRig rig;
    driveSpotify(rig);
}

TEST(PlayerControlForms, TheMprisFormOnAPrivateBus) {
    // Skips where no private bus is set up, so the test does not run against a desktop session's
    // own players.
    if (!testing::onPrivateBus()) GTEST_SKIP() << "no private session bus";
    MprisRig rig;
    // Fatal, because the rig's read and perform go through scripts_, which is null without a
    // connection.
    ASSERT_TRUE(rig.connected());
    driveSpotify(rig);
}

}  // namespace
}  // namespace brevanto
