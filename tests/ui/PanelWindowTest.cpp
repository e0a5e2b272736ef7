// The panel window the status item shows, opened by the status-item controller as in the
// running helper: whatever its content, the window stays within the screen's visible height
// less 24 and the rest scrolls.
#include <gtest/gtest.h>

#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include "PanelFixture.h"
#include "core/app/StatusItemController.h"
#include "panel/MenuView.h"
#include "panel/QtMainLoop.h"
#include "panel/QtStatusItem.h"

namespace brevanto::testing {
namespace {

class PanelWindowTest : public PanelFixture {
protected:
    void SetUp() override {
        PanelFixture::SetUp();
        qtLoop = QtMainLoop::create();
        qtLoop->runHere([&] {
            item = std::make_shared<QtStatusItem>(model, qtLoop);
            controller = StatusItemController::create(model, item);
        });
        window = item->panel();
        panelView = window->findChild<MenuView*>();
        ASSERT_NE(panelView, nullptr);
        model->accessibilityTrusted.set(true);
        model->installedPlayers.set({});
        settle();
    }
    void TearDown() override {
        controller.reset();
        item.reset();
        PanelFixture::TearDown();
    }

    double limit() const { return window->screen()->availableGeometry().height() - MenuView::kScreenMargin; }
    void open() {
        model->wantsPanel.set(true);
        settle();
        ASSERT_TRUE(window->isVisible());
    }
    // Everything the panel can show at once.
    void fill() {
        model->pairing.set(PairingRequest{"phone-1", "Ada's iPhone", PairingCode("012345"),
                                          fixture.fakes.loop->wallNow() + std::chrono::seconds(120), false});
        model->accessibilityTrusted.set(false);
        model->installedPlayers.set({Player::music, Player::spotify});
        model->update.set("1.5");
        model->devices.set({pairedPhone("p1", "Ada", 1), pairedPhone("p2", "Bo", 2)});
        settle();
    }
    void expectCapped() {
        ASSERT_GT(panelView->contentHeight(), limit()) << "the content must not fit for this check";
        EXPECT_EQ(window->height(), static_cast<int>(limit()));
        EXPECT_EQ(panelView->height(), window->height());
        EXPECT_EQ(panelView->scrollArea()->height(), window->height());
        // The rows below the fold, the quit row among them, are reached by scrolling.
        EXPECT_EQ(panelView->scrollArea()->verticalScrollBar()->maximum(),
                  panelView->content()->height() - window->height());
        EXPECT_FALSE(panelView->scrollArea()->verticalScrollBar()->isVisible());
    }

    std::shared_ptr<QtMainLoop> qtLoop;
    std::shared_ptr<QtStatusItem> item;
    std::shared_ptr<StatusItemController> controller;
    QWidget* window = nullptr;
    MenuView* panelView = nullptr;
};

TEST_F(PanelWindowTest, ContentTallerThanTheScreenOpensAtTheLimitAndScrolls) {
    fill();
    open();
    expectCapped();
}

TEST_F(PanelWindowTest, ContentGrowingWhileOpenStopsAtTheLimitAndShrinksBack) {
    open();
    const int fitting = window->height();
    ASSERT_LT(fitting, limit());
    EXPECT_EQ(fitting, panelView->contentHeight());

    fill();
    expectCapped();

    // Back to what fits: the window follows the content again.
    model->pairing.set(std::nullopt);
    model->accessibilityTrusted.set(true);
    model->installedPlayers.set({});
    model->update.set(std::nullopt);
    model->devices.set({});
    settle();
    EXPECT_LT(window->height(), limit());
    EXPECT_EQ(window->height(), panelView->contentHeight());
    EXPECT_EQ(panelView->scrollArea()->verticalScrollBar()->maximum(), 0);
}

// A fold grows the content frame by frame, without any change of the model.
TEST_F(PanelWindowTest, AFoldOpeningWhileOpenStopsAtTheLimit) {
    open();
    ASSERT_LT(window->height(), limit());
    panelView->setSettingsOpen(true, true);
    advance(std::chrono::seconds(2));
    expectCapped();
    panelView->setSettingsOpen(false, true);
    advance(std::chrono::seconds(2));
    EXPECT_EQ(window->height(), panelView->contentHeight());
    EXPECT_LT(window->height(), limit());
}

}  // namespace
}  // namespace brevanto::testing
