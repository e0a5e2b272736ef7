// A paired phone over 127.0.0.1 against the whole helper whose players are the simulated Music
// and Spotify, taught the golden script texts: what plays reaches the phone, and its commands
// reach the player.
#include <gtest/gtest.h>

#include "GoldenPlayerScripts.h"
#include "HelperFixture.h"
#include "core/app/ControllerWiring.h"
#include "platform/sim/SimulatedAutomation.h"
#include "platform/sim/SimulatedPlatform.h"
#include "platform/sim/SimulatedPlayers.h"

namespace brevanto::e2e {
namespace {

// Puts a simulated desktop with a running Music under the helper before a phone pairs with it. A
// change made to the simulated player then travels through the engine to the phone as a push, and
// a phone's command travels the other way. The desktop runs on the real clock, so the test waits
// for pushes to arrive instead of advancing time.
class NowPlayingPhoneTest : public HelperFixture {
protected:
    void adjust(HelperEnvironment& environment) override {
        world = SimulatedDesktop::create(Runtime::real(environment.mainLoop));
        environment.platform = simulatedPlatform(world);
        // Only a handle: the players themselves live in the desktop, so the test can make a new
        // handle from world and see the same Music.
        SimulatedPlayers players(world);
        players.install(simplayers::music);
        players.teach(testing::goldenPlayerScripts());
        SimulatedAutomation(world).setConsent(simplayers::music, AutomationPermission::allowed);
        players.launch(simplayers::music);
        players.change(simplayers::music, [](SimulatedPlayer& p) {
            p.queue = {SimulatedTrack{"First", "Artist", "Album", 240, "00000000000000F1", std::nullopt, {}, {}},
                       SimulatedTrack{"Second", "Artist", "Album", 180, "00000000000000F2", std::nullopt, {}, {}}};
        });
        // Needs the simulated platform set above. Only the two player controllers are taken from
        // the wiring; the others stay as the fixture made them.
        const ControllerFactory wired = wireControllers(environment.platform);
        environment.controllers.playerScripts = wired.playerScripts;
        environment.controllers.nowPlayingEngine = wired.nowPlayingEngine;
    }

    // The last nowPlaying push with a value whose title is `title`.
    static bool sawTrack(const ControlPhone& phone, const std::string& title, PlaybackState state) {
        // Looks through all pushes so far, so a later one cannot hide the match. A push without a
        // value means that nothing plays and is passed over.
        for (const auto& push : phone.pushesOf<msg::nowPlaying>()) {
            if (push.value && push.value->title == title && push.value->state == state) return true;
        }
        return false;
    }

    SimulatedDesktopPtr world;
};

TEST_F(NowPlayingPhoneTest, APhoneWatchingMusicSeesItStartAndMovesItToTheNextTrack) {
    const PairingResult paired = pair("PHONE-A", "Anna");
    auto phone = helloPhone("PHONE-A", paired.key, "Anna");
    EXPECT_TRUE(phone->answer(msg::watchMusic{true}).get<msg::done>());

    // Playing starts only after the phone has begun to watch, so the push must come from the
    // change.
    SimulatedPlayers(world).change(simplayers::music, [](SimulatedPlayer& p) { p.state = "playing"; });
    ASSERT_TRUE(changes->waitUntil([&] { return sawTrack(*phone, "First", PlaybackState::playing); }))
        << "no push of the first track playing";

    const Message moved = phone->answer(msg::player{Player::music, PlayerCommand::next{}});
    EXPECT_TRUE(moved.get<msg::done>()) << moved.name();
    ASSERT_TRUE(changes->waitUntil([&] { return sawTrack(*phone, "Second", PlaybackState::playing); }))
        << "no push of the next track";
    // Checks the player itself: index 1 is the second track, so the command was carried out and
    // not just reported.
    EXPECT_EQ(SimulatedPlayers(world).player(simplayers::music).current, 1u);

    // Asks for the state directly, a way that does not depend on the pushes.
    const Message now = phone->answer(msg::nowPlayingGet{});
    ASSERT_TRUE(now.get<msg::nowPlaying>()) << now.name();
    ASSERT_TRUE(now.get<msg::nowPlaying>()->value);
    EXPECT_EQ(now.get<msg::nowPlaying>()->value->title, "Second");
    EXPECT_EQ(now.get<msg::nowPlaying>()->value->access, PlayerAccess::allowed);
}

}  // namespace
}  // namespace brevanto::e2e
