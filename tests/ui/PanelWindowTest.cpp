// The panel window the status item shows, opened by the status-item controller as in the
// running helper: whatever its content, the window stays within the screen's visible height
// less 24 and the rest scrolls.
#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QRegion>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include "PanelFixture.h"
#include "core/app/StatusItemController.h"
#include "panel/MenuView.h"
#include "panel/QtMainLoop.h"
#include "panel/QtStatusItem.h"
#include "panel/TrayInk.h"

namespace brevanto::testing {
namespace {

class PanelWindowTest : public PanelFixture {
protected:
    void SetUp() override {
        PanelFixture::SetUp();
        qtLoop = QtMainLoop::create();
        qtLoop->runHere([&] {
            item = std::make_shared<QtStatusItem>(panel, qtLoop);
            controller = StatusItemController::create(panel, item);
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

// No compositor draws the window: its translucent corners would show as a square, so the
// window is cut to the panel's rounded shape, and the cut follows the window's size. With a
// compositor the corners stay translucent.
TEST_F(PanelWindowTest, WithoutACompositorTheWindowIsCutToItsRoundedCorners) {
    item->setCompositingProbe([] { return false; });
    open();
    auto expectRounded = [&] {
        const QRegion mask = window->mask();
        const int w = window->width();
        const int h = window->height();
        ASSERT_FALSE(mask.isEmpty());
        for (QPoint corner : {QPoint(0, 0), QPoint(w - 1, 0), QPoint(0, h - 1), QPoint(w - 1, h - 1), QPoint(3, 3)})
            EXPECT_FALSE(mask.contains(corner)) << corner.x() << "," << corner.y();
        for (QPoint inside : {QPoint(w / 2, 0), QPoint(0, h / 2), QPoint(w / 2, h - 1), QPoint(w - 1, h / 2), QPoint(7, 7)})
            EXPECT_TRUE(mask.contains(inside)) << inside.x() << "," << inside.y();
    };
    expectRounded();
    fill();
    expectRounded();

    model->wantsPanelClosed.set(true);
    settle();
    item->setCompositingProbe([] { return true; });
    open();
    EXPECT_TRUE(window->mask().isEmpty());
}

// The tray icon goes by the symbolic icon's name, which StatusNotifier hosts look up and paint
// in their own foreground; its pixels, for XEmbed trays and hosts that do not find the name,
// are the mark in the chosen ink at 1x and 2x.
TEST_F(PanelWindowTest, TheTrayIconGoesByTheSymbolicNameWithPixelsInTheChosenInk) {
    const QIcon icon = item->trayIcon();
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.name().toStdString(), "brevanto-helper-symbolic");
    const QColor ink = item->trayInk();
    ASSERT_TRUE(ink.isValid());
    for (qreal scale : {1.0, 2.0}) {
        const QImage pixels = icon.pixmap(QSize(18, 18), scale).toImage();
        ASSERT_EQ(pixels.width(), qRound(18 * scale));
        int inked = 0;
        int other = 0;
        for (int y = 0; y < pixels.height(); ++y) {
            for (int x = 0; x < pixels.width(); ++x) {
                const QColor pixel = pixels.pixelColor(x, y);
                if (pixel.alpha() < 250) continue;
                (pixel.rgb() == ink.rgb() ? inked : other) += 1;
            }
        }
        EXPECT_GT(inked, 20 * scale * scale) << scale;
        EXPECT_EQ(other, 0) << scale;
    }
    // The ring's centre is clear, so the tray shows through it.
    EXPECT_LT(icon.pixmap(QSize(18, 18), 1.0).toImage().pixelColor(8, 10).alpha(), 10);
}

// The tray icon's ink: the tray's own foreground when it names one, else whichever of the two
// inks stands out more from the tray behind the icon.
TEST(TrayInkTest, TheIconTakesTheInkThatStandsOutFromTheTray) {
    struct Case {
        QColor background;
        QColor ink;
    };
    const Case cases[] = {
        {QColor::fromRgb(0xFFFFFF), tray::darkInk()}, {QColor::fromRgb(0xF0F0F0), tray::darkInk()}, {QColor::fromRgb(0xD0D0D0), tray::darkInk()},
        {QColor::fromRgb(0x808080), tray::darkInk()}, {QColor::fromRgb(0x202020), tray::lightInk()}, {QColor::fromRgb(0x000000), tray::lightInk()},
        {QColor::fromRgb(0x3465A4), tray::lightInk()}, {QColor::fromRgb(0xF5C211), tray::darkInk()},
    };
    for (const auto& c : cases) EXPECT_EQ(tray::inkFor(c.background), c.ink) << c.background.name().toStdString();
    EXPECT_EQ(tray::darkInk(), QColor::fromRgb(0x111111));
    EXPECT_EQ(tray::lightInk(), QColor::fromRgb(0xECEAE4));
    EXPECT_NEAR(tray::contrast(Qt::black, Qt::white), 21, 1e-9);

    EXPECT_EQ(tray::choose(QColor::fromRgb(0x2E3436), QColor::fromRgb(0x202020)), QColor::fromRgb(0x2E3436));
    EXPECT_EQ(tray::choose(std::nullopt, QColor::fromRgb(0xF0F0F0)), tray::darkInk());
    EXPECT_EQ(tray::choose(std::nullopt, std::nullopt), tray::lightInk());
}

// The tray's colour is read at the icon's corners, which the ring and its dot leave clear; one
// corner touched by something else does not change it.
TEST(TrayInkTest, TheTrayBehindTheIconIsReadAtItsCorners) {
    QImage area(22, 22, QImage::Format_RGB32);
    area.fill(QColor::fromRgb(0xF0F0F0));
    area.setPixelColor(21, 0, QColor::fromRgb(0x111111));
    area.setPixelColor(10, 12, QColor::fromRgb(0x111111));
    EXPECT_EQ(tray::backgroundFrom(area), QColor::fromRgb(0xF0F0F0));
    area.setPixelColor(0, 21, QColor::fromRgb(0xFFFFFF));
    EXPECT_EQ(tray::backgroundFrom(area), QColor::fromRgb(0xF0F0F0));
    EXPECT_EQ(tray::backgroundFrom(QImage()), std::nullopt);
}

}  // namespace
}  // namespace brevanto::testing
