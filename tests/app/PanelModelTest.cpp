// The panel's copy of the model with the model and the panel on two loops, as in the helper
// with a display: nothing crosses without a job on the other loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ModelFakes.h"
#include "core/app/PanelModel.h"
#include "core/model/HelperModel.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;

class PanelModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        model = fakes.makeModel();
        model->start();
        fakes.loop->runUntilIdle();
    }
    void TearDown() override {
        panel.reset();
        settle();
    }
    void makePanel() { panel = PanelModel::create(model, panelLoop); }
    // Both loops until neither has anything left.
    void settle() {
        for (int round = 0; round < 20; ++round) {
            if (fakes.loop->runUntilIdle() + panelLoop->runUntilIdle() == 0) return;
        }
    }
    void expectSameAsModel() {
        EXPECT_EQ(*panel->pairing, *model->pairing);
        EXPECT_EQ(*panel->devices, *model->devices);
        EXPECT_EQ(*panel->connected, *model->connected);
        EXPECT_EQ(*panel->accessibilityTrusted, *model->accessibilityTrusted);
        EXPECT_EQ(*panel->playerAccess, *model->playerAccess);
        EXPECT_EQ(*panel->installedPlayers, *model->installedPlayers);
        EXPECT_EQ(*panel->opensAtLogin, *model->opensAtLogin);
        EXPECT_EQ(*panel->allowNewPhones, *model->allowNewPhones);
        EXPECT_EQ(*panel->coverLookup, *model->coverLookup);
        EXPECT_EQ(*panel->checkUpdates, *model->checkUpdates);
        EXPECT_EQ(*panel->update, *model->update);
        EXPECT_EQ(*panel->switchStates, *model->switchStates);
        EXPECT_EQ(*panel->panelOpen, *model->panelOpen);
        EXPECT_EQ(*panel->wantsPanel, *model->wantsPanel);
        EXPECT_EQ(*panel->wantsPanelClosed, *model->wantsPanelClosed);
    }

    Fakes fakes;
    LogCapture logs{fakes.recorder};
    ManualLoopPtr panelLoop = ManualLoop::create("panel");
    std::shared_ptr<HelperModel> model;
    std::shared_ptr<PanelModel> panel;
};

TEST_F(PanelModelTest, TheCopiesStartAsTheModelAndFollowItOnlyOnThePanelsLoop) {
    model->update.set("1.4");
    model->devices.set({PairedDevice{"p1", "Ada", Bytes(32, 7), 1}});
    makePanel();
    expectSameAsModel();

    model->update.set("1.5");
    model->pairing.set(PairingRequest{"phone-1", "Bo", PairingCode("012345"), WallTime{}, false});
    model->devices.set({});
    model->connected.set({{ClientID{4}, "Bo"}});
    model->accessibilityTrusted.set(!*model->accessibilityTrusted);
    model->installedPlayers.set({Player::music});
    model->playerAccess.set({{Player::music, PlayerAccess::denied}});
    model->allowNewPhones.set(!*model->allowNewPhones);
    model->panelOpen.set(true);
    model->wantsPanel.set(true);
    // The model's loop alone moves nothing into the copy.
    fakes.loop->runUntilIdle();
    EXPECT_EQ(*panel->update, "1.4");
    EXPECT_FALSE(*panel->panelOpen);
    ASSERT_GT(panelLoop->runUntilIdle(), 0u);
    expectSameAsModel();
}

TEST_F(PanelModelTest, ThePanelsActionsRunOnTheModelsLoop) {
    makePanel();
    const bool allow = *model->allowNewPhones;
    const bool cover = *model->coverLookup;
    panel->setAllowNewPhones(!allow);
    panel->setCoverLookup(!cover);
    panel->setPanelOpen(true);
    // Asked for on the panel's loop: the model has not changed yet, the open panel shows at once.
    EXPECT_EQ(*model->allowNewPhones, allow);
    EXPECT_FALSE(*model->panelOpen);
    EXPECT_TRUE(*panel->panelOpen);
    EXPECT_DOUBLE_EQ(fakes.call->interval(), 10.0);

    fakes.loop->runUntilIdle();
    EXPECT_EQ(*model->allowNewPhones, !allow);
    EXPECT_EQ(*model->coverLookup, !cover);
    EXPECT_TRUE(*model->panelOpen);
    EXPECT_DOUBLE_EQ(fakes.call->interval(), 1.0);  // polling follows the open panel
    EXPECT_EQ(*panel->allowNewPhones, allow);       // the model's answer is still on its way
    settle();
    expectSameAsModel();
}

TEST_F(PanelModelTest, ThePanelsOwnChangesNeverFlickerAndTheModelsLastWordStands) {
    makePanel();
    std::vector<bool> shown;
    auto watch = panel->panelOpen.subscribe([&](bool open) { shown.push_back(open); });

    // Opened and closed again before the model has heard of either: the model's echo of the
    // opening must not show the panel open again.
    panel->setPanelOpen(true);
    panel->setPanelOpen(false);
    settle();
    EXPECT_THAT(shown, ElementsAre(true, false));
    expectSameAsModel();

    // The panel takes the request for itself while the model asks again (a second pairing
    // request): the later word, the model's, stands on both sides.
    model->wantsPanel.set(true);
    settle();
    ASSERT_TRUE(*panel->wantsPanel);
    panel->setWantsPanel(false);
    fakes.loop->runUntilIdle();
    model->wantsPanel.set(true);
    settle();
    EXPECT_TRUE(*model->wantsPanel);
    expectSameAsModel();

    // The model's change made while the panel's is on its way loses to the panel's.
    model->wantsPanelClosed.set(true);
    panel->setWantsPanelClosed(false);
    settle();
    EXPECT_FALSE(*model->wantsPanelClosed);
    expectSameAsModel();
}

TEST_F(PanelModelTest, AGonePanelStopsFollowingOnTheModelsLoop) {
    makePanel();
    panelLoop->post([&] { panel.reset(); });
    panelLoop->runUntilIdle();
    // Still subscribed until the model's loop lets go: the change travels and finds nobody.
    model->update.set("2.0");
    EXPECT_EQ(panelLoop->runUntilIdle(), 1u);
    fakes.loop->runUntilIdle();
    model->update.set("2.1");
    EXPECT_EQ(panelLoop->runUntilIdle(), 0u);
}

}  // namespace
}  // namespace brevanto::testing
