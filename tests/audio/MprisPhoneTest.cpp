// A paired phone watches and drives a stand-in MPRIS player as Spotify: the whole helper over
// 127.0.0.1, its Spotify played from the private session bus the test runs on.
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "HelperFixture.h"
#include "MprisTestSupport.h"
#include "core/app/ControllerWiring.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/MprisPlayerControl.h"

namespace brevanto::e2e {
namespace {

using brevanto::testing::ChangeWaiter;
using brevanto::testing::StandIn;
using brevanto::testing::TempFolder;

// Checks that music commands and track changes travel between a paired phone, the helper and a
// separate player process on the session bus. The fixture swaps the real MPRIS code into the
// helper's environment, then a test connects the phone first and starts the player second, so the
// player appears while the phone is already watching. Pushes carry state towards the phone, and
// the player's journal shows which commands came out at the far end. The bus connection is shared:
// the helper drives players through it, and the test uses it to see when the player's name is up.
class MprisPhoneTest : public HelperFixture {
protected:
    void adjust(HelperEnvironment& environment) override {
        auto platform = basicPlatform(Runtime::real(environment.mainLoop));
        players = MprisPlayers::connect(callTimeout);
        // A failed ASSERT returns from adjust alone, so the environment keeps the platform it came
        // with.
        ASSERT_TRUE(players) << "no session bus";
        platform->players = MprisPlayerControl::make(players, platform->notifications,
                                                     platform->runtime.makeQueue("brevanto.mpris-notes"));
        platform->automation = std::make_shared<MprisAutomation>(players);
        environment.platform = platform;
        const ControllerFactory wired = wireControllers(platform);
        // Just these two controllers are taken from the wiring; the others stay as the environment
        // already had them.
        environment.controllers.playerScripts = wired.playerScripts;
        environment.controllers.nowPlayingEngine = wired.nowPlayingEngine;
    }

    std::unique_ptr<ControlPhone> watchingPhone() {
        const PairingResult paired = pair("PHONE-A", "Anna");
        auto phone = helloPhone("PHONE-A", paired.key, "Anna");
        EXPECT_TRUE(phone->answer(msg::watchMusic{true}).get<msg::done>());
        return phone;
    }

    // The waiter exists before the process is launched, so the name cannot appear unnoticed in
    // between. Returning only once the name is listed lets a test send commands straight away.
    std::unique_ptr<StandIn> start(const std::string& name, std::vector<std::string> options) {
        ChangeWaiter waiter(players);
        auto player = std::make_unique<StandIn>(name, std::move(options), folder.path());
        const std::string busName = std::string(MprisPlayers::namePrefix) + name;
        EXPECT_TRUE(waiter.waitFor([&] { return brevanto::testing::listed(*players, busName); }));
        return player;
    }

    // Waits for a nowPlaying push that `matches`.
    bool pushed(ControlPhone& phone, const std::function<bool(const std::optional<NowPlaying>&)>& matches) {
        return changes->waitUntil([&] {
            for (const auto& push : phone.pushesOf<msg::nowPlaying>())
                if (matches(push.value)) return true;
            return false;
        });
    }

    // Also the yardstick for the silent player test, whose upper bound is a multiple of it.
    const Duration callTimeout = std::chrono::seconds(2);
    std::shared_ptr<MprisPlayers> players;
    TempFolder folder;
};

TEST_F(MprisPhoneTest, APhoneWatchingMusicSeesTheStandInAndDrivesIt) {
    auto anna = watchingPhone();
    // The position goes in as microseconds and is pushed as seconds: 42000000 becomes 42.0, and
    // the check accepts values between 40.5 and 43.5.
    auto player = start("spotify", {"--title", "Song A", "--artist", "Ann", "--album", "Album C", "--position-us",
                                    "42000000", "--status", "Playing"});
    EXPECT_TRUE(pushed(*anna, [](const std::optional<NowPlaying>& value) {
        return value && value->player == Player::spotify && value->title == "Song A" && value->artist == "Ann" &&
               value->state == PlaybackState::playing && value->access == PlayerAccess::allowed &&
               std::fabs(value->position - 42.0) < 1.5;
    })) << "no push of the stand-in's track";

    const std::vector<std::pair<PlayerCommand, std::string>> table = {
        {PlayerCommand::playPause{}, "PlayPause"},
        {PlayerCommand::next{}, "Next"},
        {PlayerCommand::seek{90.0}, "SetPosition /org/brevanto/track/2 90000000"},
    };
    for (const auto& [command, line] : table) {
        const Message reply = anna->answer(msg::player{Player::spotify, command});
        EXPECT_TRUE(reply.get<msg::done>()) << command.name() << ": " << reply.name();
        const auto journal = player->journal();
        EXPECT_NE(std::find(journal.begin(), journal.end(), line), journal.end()) << line;
    }
}

TEST_F(MprisPhoneTest, ThePlayerLeavingTheBusPushesNothingPlaying) {
    auto anna = watchingPhone();
    auto player = start("spotify", {"--title", "Song A", "--status", "Playing"});
    // The track must have been seen first, so that the later empty push reflects a player that was
    // known and then left.
    ASSERT_TRUE(pushed(*anna, [](const std::optional<NowPlaying>& value) { return value && value->title == "Song A"; }));
    player->stop();
    EXPECT_TRUE(pushed(*anna, [](const std::optional<NowPlaying>& value) { return !value.has_value(); }))
        << "no nothing-playing push";
}

TEST_F(MprisPhoneTest, ASilentPlayerTimesOutWithoutHoldingUpOtherRequests) {
    auto anna = watchingPhone();
    auto silent = start("spotify", {"--silent"});
    const auto began = std::chrono::steady_clock::now();
    // The answer call blocks, so it needs its own thread. With a deferred launch nothing would run
    // until get, and the check for a timeout status below would fail.
    auto command = std::async(std::launch::async,
                              [&] { return anna->answer(msg::player{Player::spotify, PlayerCommand::playPause{}}); });
    // Meanwhile the helper answers the phone's other requests.
    EXPECT_TRUE(anna->answer(msg::ping{}).get<msg::pong>());
    // A zero wait only polls: the command must still be pending after the ping was answered, which
    // shows that the two overlapped.
    EXPECT_EQ(command.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    const Message reply = command.get();
    ASSERT_TRUE(reply.get<msg::failure>()) << reply.name();
    EXPECT_NE(reply.get<msg::failure>()->value.find("-1712"), std::string::npos) << reply.get<msg::failure>()->value;
    // The command, then its refresh (records and spike texts) each wait out the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10 * callTimeout);
}

}  // namespace
}  // namespace brevanto::e2e
