// The menu's request for a player's Automation permission, through the model with the helper's
// own player scripts and now-playing engine, on the simulated desktop and virtual time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "GoldenPlayerScripts.h"
#include "ModelFakes.h"
#include "core/app/ControllerWiring.h"
#include "platform/sim/SimulatedAppCatalog.h"
#include "platform/sim/SimulatedApps.h"
#include "platform/sim/SimulatedAutomation.h"
#include "platform/sim/SimulatedPlayers.h"
#include "platform/sim/SimulatedSettingsPanes.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;

// Sends permission requests through the model, which first makes sure that the player runs and
// then lets the engine ask or open the settings. The fakes hold the clock, the desktop and the
// stored defaults, and the tests look at all three afterwards. Consent has to be set before the
// request, because it decides between a prompt and the settings pane. Time is moved in small
// steps, so that a check can fall before and after the wait for a newly started player.
class PlayerAccessModelTest : public ::testing::Test {
protected:
    PlayerAccessModelTest() {
        players.install(simplayers::music);
        players.install(simplayers::spotify);
        players.teach(goldenPlayerScripts());
        HelperEnvironment environment = fakes.environment();
        const ControllerFactory wired = wireControllers(environment.platform);
        environment.controllers.playerScripts = wired.playerScripts;
        environment.controllers.nowPlayingEngine = wired.nowPlayingEngine;
        model = std::make_shared<HelperModel>(environment);
        // The second that follows lets the model's starting work finish, so a test begins from a
        // quiet state.
        model->start();
        fakes.loop->advanceBy(seconds(1));
    }
    ~PlayerAccessModelTest() override {
        // Drops the model first, then runs what it left on the loop while the fakes are still
        // there to be used.
        model.reset();
        fakes.loop->runUntilIdle();
    }

    std::vector<std::string> panes() const { return SimulatedSettingsPanes(fakes.desktop).opened(); }
    bool spotifyInFront() const {
        auto front = SimulatedApps(fakes.desktop).frontmostApplication();
        // With no application in front this is false, not an error.
        return front && front->bundleID == std::string(simplayers::spotify);
    }

    // The order of these members matters: players and automation are built from fakes.desktop, so
    // fakes must come first. The model comes last and is therefore destroyed before them.
    Fakes fakes;
    SimulatedPlayers players{fakes.desktop};
    SimulatedAutomation automation{fakes.desktop};
    std::shared_ptr<HelperModel> model;
};

TEST_F(PlayerAccessModelTest, ARefusedPlayerThatIsNotRunningIsStartedInTheBackgroundThenTheSettingsOpen) {
    automation.setConsent(simplayers::spotify, AutomationPermission::denied);
    bool done = false;
    model->requestAccess(Player::spotify, [&] { done = true; });
    // Checked before the loop moves, so the open is requested within the call itself.
    EXPECT_THAT(SimulatedAppCatalog(fakes.desktop).openedInBackground(), ElementsAre(simplayers::spotifyPath));

    // Started after the open, then given 2 s before it is asked.
    fakes.loop->advanceBy(milliseconds(2050));
    EXPECT_TRUE(players.running(simplayers::spotify));
    EXPECT_FALSE(spotifyInFront());
    EXPECT_TRUE(panes().empty());
    EXPECT_FALSE(done);

    fakes.loop->advanceBy(milliseconds(100));
    fakes.loop->runUntilIdle();
    EXPECT_TRUE(done);
    EXPECT_THAT(panes(), ElementsAre(SettingsPanes::link(SettingsPane::automation)));
    // A refused player is not prompted for, even though it had to be started first.
    EXPECT_TRUE(automation.prompts().empty());
    // The permissions were read again afterwards.
    EXPECT_EQ(model->playerAccess->at(Player::spotify), PlayerAccess::denied);
    // The result is also stored as text, besides being in the model.
    EXPECT_EQ(fakes.defaults->string("access.spotify"), "denied");
}

TEST_F(PlayerAccessModelTest, ANeverAskedRunningPlayerIsAskedThroughTheEngine) {
    players.launch(simplayers::music);
    automation.setConsent(simplayers::music, AutomationPermission::wouldAsk);
    automation.setAnswer(simplayers::music, AutomationPermission::allowed);
    // Lets the news of the launch and the new consent arrive before the request is made.
    fakes.loop->runUntilIdle();
    bool done = false;
    model->requestAccess(Player::music, [&] { done = true; });
    // Far less than the 2 s given to a player that was just started, so one that already runs must
    // be asked without that wait.
    fakes.loop->advanceBy(milliseconds(100));
    fakes.loop->runUntilIdle();
    EXPECT_TRUE(done);
    EXPECT_TRUE(SimulatedAppCatalog(fakes.desktop).openedInBackground().empty());
    EXPECT_THAT(automation.prompts(), ElementsAre(simplayers::music));
    EXPECT_TRUE(panes().empty());
    EXPECT_EQ(model->playerAccess->at(Player::music), PlayerAccess::allowed);
    EXPECT_EQ(fakes.defaults->string("access.music"), "allowed");
}

}  // namespace
}  // namespace brevanto::testing
