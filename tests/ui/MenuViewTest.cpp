/*
 * Checks the assembled menu view against its model: which sections show, where they lie, how tall
 * the panel gets, what the header and the pairing card say, and what opening, closing and clicking
 * do. The usual path is to set values on the model, call settle(), and then read the view. The
 * view is made by makeView() in each test, after whatever has to be in place before it exists. The
 * screen height is supplied by a function, so a test can change it while the view is alive.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "KitTestSupport.h"
#include "PanelFixture.h"
#include "panel/PairingCard.h"
#include "panel/PanelParts.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAreArray;

class MenuViewTest : public PanelFixture {
protected:
    // Everything granted, nothing pending: the sections that always show.
    void quiet() {
        // Trust granted and no player installed leave nothing to ask for, so the permissions
        // section stays hidden.
        model->accessibilityTrusted.set(true);
        model->installedPlayers.set({});
        settle();
    }
    PairingRequest request(const std::string& name = "Ada's iPhone") {
        // The expiry is counted from the fake loop's wall clock and not the system's, so it does
        // not depend on how fast the test runs.
        return PairingRequest{"phone-1", name, PairingCode("012345"),
                              fixture.fakes.loop->wallNow() + std::chrono::seconds(120), false};
    }
};

TEST_F(MenuViewTest, SectionsShowInTheirOrderWhenTheirStateAsksForThem) {
    makeView();
    struct Case {
        const char* what;
        // A std::function, because some cases capture the fixture to call request() and the others
        // capture nothing.
        std::function<void(HelperModel&)> set;
        QStringList visible;
    };
    // The full list is compared, order included, so a section in the wrong place fails just like a
    // missing one.
    const QStringList always{"header", "tiles", "settings", "promotion", "quit"};
    const std::vector<Case> cases{
        {"nothing pending", [](HelperModel&) {}, always},
        {"a pairing request",
         [this](HelperModel& m) { m.pairing.set(request()); },
         {"header", "pairing", "tiles", "settings", "promotion", "quit"}},
        {"accessibility not trusted", [](HelperModel& m) { m.accessibilityTrusted.set(false); },
         {"header", "tiles", "permissions", "settings", "promotion", "quit"}},
        {"music installed, nothing recorded", [](HelperModel& m) { m.installedPlayers.set({Player::music}); },
         {"header", "tiles", "permissions", "settings", "promotion", "quit"}},
        {"music installed and allowed",
         [](HelperModel& m) {
             m.installedPlayers.set({Player::music});
             m.playerAccess.set({{Player::music, PlayerAccess::allowed}});
         },
         always},
        {"an update", [](HelperModel& m) { m.update.set("1.5"); },
         {"header", "tiles", "update", "settings", "promotion", "quit"}},
        {"a paired phone", [](HelperModel& m) { m.devices.set({pairedPhone("p1", "Ada", 1)}); },
         {"header", "tiles", "devices", "settings", "promotion", "quit"}},
        {"everything",
         [this](HelperModel& m) {
             m.pairing.set(request());
             m.accessibilityTrusted.set(false);
             m.update.set("1.5");
             m.devices.set({pairedPhone("p1", "Ada", 1)});
         },
         {"header", "pairing", "tiles", "permissions", "update", "devices", "settings", "promotion", "quit"}},
    };
    // One view serves all cases. Every value a case may set is first put back to its quiet state,
    // so that nothing carries over from the case before.
    for (const auto& c : cases) {
        model->pairing.set(std::nullopt);
        model->accessibilityTrusted.set(true);
        model->installedPlayers.set({});
        model->playerAccess.set({});
        model->update.set(std::nullopt);
        model->devices.set({});
        c.set(*model);
        // Both the reset and the case's change are applied before the view is read.
        settle();
        EXPECT_EQ(view->visibleSections(), c.visible) << c.what;
    }
}

TEST_F(MenuViewTest, ContentIsLaidOutOnTheFixedPaddingsAndSpacing) {
    makeView();
    quiet();
    model->pairing.set(request());
    settle();
    const QRect header = inContent(view->section("header"));
    const QRect pairing = inContent(view->pairingCard());
    const QRect promotion = inContent(view->section("promotion"));
    EXPECT_EQ(header.x(), 18);  // 14 and the header's own 4
    EXPECT_EQ(header.y(), 18);
    EXPECT_EQ(pairing.x(), 14);
    // The content is 320 wide with 14 on each side: 320 - 28 = 292.
    EXPECT_EQ(pairing.width(), 292);
    // 14 is also the gap between one section and the next.
    EXPECT_EQ(pairing.y(), header.y() + header.height() + 14);
    EXPECT_EQ(promotion.x(), 14);
    EXPECT_EQ(promotion.width(), 292);
    // Inside a card: 14 on each side.
    const QRect title = inContent(view->pairingCard()->title());
    EXPECT_EQ(title.x(), 28);
    // The card's own padding comes off once more: 292 - 28 = 264, starting at 14 + 14 = 28.
    EXPECT_EQ(title.width(), 264);
    // The quit row's own padding of 4 lies inside the stack: its button is 284 wide at 18.
    const QRect quit = inContent(view->quitRow());
    EXPECT_EQ(quit.x(), 14);
    EXPECT_EQ(quit.width(), 292);
    EXPECT_EQ(view->quitRow()->rowRect().x(), 4);
    // The space below the last row is 8, less than the 14 used at the sides.
    EXPECT_EQ(quit.y() + quit.height() + 8, view->content()->height());
    EXPECT_EQ(view->content()->width(), 320);
}

TEST_F(MenuViewTest, TheHeightFollowsTheContentUpToTheScreenLimit) {
    screenHeight = 1000;
    MenuView::Options options;
    // Reads the member on each call, so later changes to screenHeight reach a view that already
    // exists.
    options.screenHeight = [this] { return screenHeight; };
    {
        // Before the first measurement: 480, or less when the screen is smaller.
        MenuView fresh(panel, options);
        // The 480 is an assumed content height. The size hint limits it separately, which is why
        // contentHeight() and sizeHint() are tested apart.
        EXPECT_EQ(fresh.contentHeight(), 480);
        EXPECT_EQ(fresh.sizeHint(), QSize(320, 480));
        screenHeight = 400;
        // The panel keeps 24 points of the screen free: 400 - 24 = 376, which is below 480 and so
        // wins.
        EXPECT_EQ(fresh.sizeHint(), QSize(320, 376));
        screenHeight = std::nullopt;
        // With no screen to ask, a fixed limit applies instead of no limit.
        EXPECT_EQ(fresh.heightLimit(), 876);
        settle();
    }
    screenHeight = 1000;
    makeView();
    quiet();
    const double measured = view->contentHeight();
    EXPECT_EQ(measured, view->content()->height());
    // The limit here is 1000 - 24 = 976. The content must stay below it, or the next checks would
    // measure the limit and not the content.
    EXPECT_LT(measured, 976);
    EXPECT_EQ(view->sizeHint(), QSize(320, static_cast<int>(measured)));
    EXPECT_EQ(view->size(), view->sizeHint());

    // A pairing request makes it taller.
    model->pairing.set(request());
    settle();
    EXPECT_GT(view->contentHeight(), measured);
    // The view itself was resized, not only its size hint.
    EXPECT_EQ(view->height(), view->contentHeight());

    // On a short screen the panel stops at the limit and scrolls, without scroll bars.
    screenHeight = 300;
    model->pairing.set(std::nullopt);
    settle();
    // 300 - 24 = 276, less than the content needs.
    EXPECT_EQ(view->sizeHint().height(), 276);
    EXPECT_EQ(view->height(), 276);
    // A maximum above 0 means the content is taller than the visible part, so it can still be
    // scrolled to although both bars are off.
    EXPECT_GT(view->scrollArea()->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(view->scrollArea()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(view->scrollArea()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST_F(MenuViewTest, TheHeaderNamesTheFirstConnectedPhoneOrSaysNoneIsConnected) {
    makeView();
    EXPECT_FALSE(view->connectionDot()->connected());
    EXPECT_EQ(view->connectionText()->text(), "No iPhone connected");
    // Zoe has the lower id, so naming Anna shows that the name decides and not the order of
    // connecting.
    model->connected.set({{ClientID{1}, "Zoe"}, {ClientID{2}, "Anna"}});
    settle();
    EXPECT_TRUE(view->connectionDot()->connected());
    EXPECT_EQ(view->connectionText()->text(), "Connected to Anna");
    model->connected.set({{ClientID{3}, "anna"}, {ClientID{4}, "Bob"}});
    settle();
    // Capitals sort before small letters, so "Bob" comes ahead of "anna".
    EXPECT_EQ(view->connectionText()->text(), "Connected to Bob");
}

TEST_F(MenuViewTest, PhoneNamesAreShownAsPlainText) {
    makeView();
    model->connected.set({{ClientID{1}, "<b>x</b>"}});
    model->pairing.set(request("<b>x</b> %@"));
    settle();
    EXPECT_EQ(view->connectionText()->text(), "Connected to <b>x</b>");
    // The format is fixed to plain text. With Qt's automatic detection a name like this one could
    // be drawn as bold markup.
    EXPECT_EQ(view->connectionText()->textFormat(), Qt::PlainText);
    // Filled in one pass: the name's own "%@" stays.
    EXPECT_EQ(view->pairingCard()->title()->text(), "<b>x</b> %@ wants to connect");
    EXPECT_EQ(view->pairingCard()->title()->textFormat(), Qt::PlainText);
}

TEST_F(MenuViewTest, TheClosedPanelIsAFlatRoundedFrameWithAFaintBorder) {
    makeView();
    quiet();
    const QColor ground(0x17, 0x1A, 0x24);
    // Gives the colour that `top` at this alpha makes on the opaque ground, since the image holds
    // only the blended result. White at 0.09 over a red of 23 is 255 * 0.09 + 23 * 0.91, about 44.
    auto over = [&](QColor top, double alpha) {
        return QColor::fromRgbF(static_cast<float>(top.redF() * alpha + ground.redF() * (1 - alpha)),
                                static_cast<float>(top.greenF() * alpha + ground.greenF() * (1 - alpha)),
                                static_cast<float>(top.blueF() * alpha + ground.blueF() * (1 - alpha)));
    };
    const QRect card = inContent(view->section("promotion"));
    for (qreal dpr : {1.0, 2.0}) {
        const QImage image = renderWidget(*view, dpr);
        auto at = [&](double x, double y) { return image.pixelColor(int(x * dpr), int(y * dpr)); };
        EXPECT_EQ(at(0, 0).alpha(), 0) << dpr;
        // Half a point in from the far edges hits the last pixel at both ratios: 319.5 becomes 319
        // at 1 and 639 at 2.
        EXPECT_EQ(at(319.5, view->height() - 0.5).alpha(), 0) << dpr;
        // y = 0.5 falls on pixel row 0 at ratio 1 and row 1 at ratio 2, both within a border one
        // point wide.
        EXPECT_TRUE(closeTo(at(160, 0.5), over(Qt::white, 0.09))) << dpr << " " << at(160, 0.5).name().toStdString();
        EXPECT_TRUE(closeTo(at(160, 60), ground)) << dpr;
        // 7 points in from the card's left edge is inside its padding, so the sample meets the
        // card's fill and no text or icon.
        const QColor inCard = at(card.x() + 7, card.center().y());
        EXPECT_TRUE(closeTo(inCard, over(QColor(0xEC, 0xEA, 0xE4), 0.08))) << dpr << " " << inCard.name().toStdString();
    }
}

TEST_F(MenuViewTest, EachOpeningRotatesThePromotionOnceAndLinksCloseThePanel) {
    makeView();
    // Made at launch: one rotation from nothing stored.
    EXPECT_EQ(fixture.fakes.defaults->integer(DefaultsKey::zentroviaAppShown), 1);
    // The view starts on the rotated value, the same one that was stored.
    EXPECT_EQ(view->promotion()->shown(), 1);
    setPanelOpen(true);
    EXPECT_EQ(view->promotion()->shown(), 2);
    setPanelOpen(false);
    // Closing must not rotate: the stored value is still the one from the last opening.
    EXPECT_EQ(fixture.fakes.defaults->integer(DefaultsKey::zentroviaAppShown), 2);
    setPanelOpen(true);
    EXPECT_EQ(view->promotion()->shown(), 3);
    EXPECT_EQ(fixture.fakes.defaults->integer(DefaultsKey::zentroviaAppShown), 3);

    click(view->promotion()->row());
    // The row opens the link of the app now shown, number 3 after the two openings, and opens it
    // once.
    EXPECT_THAT(openedLinks, ElementsAreArray({ZentroviaApp::all()[3].url}));
    // The view does not close the panel itself here; it raises this request on the model.
    EXPECT_TRUE(*model->wantsPanelClosed);
}

TEST_F(MenuViewTest, TheQuitRowEndsTheApplicationThroughItsTerminator) {
    makeView();
    click(view->quitRow());
    // The terminator of the fixture only counts, so the test program keeps running.
    EXPECT_EQ(quits, 1);
}

TEST_F(MenuViewTest, ShowingThePanelRefreshesThePermissions) {
    // Set on the fake system before the view exists. The test never writes the model's own value,
    // so it can be true below only if it was read afresh.
    fixture.fakes.trust(true);
    makeView();
    EXPECT_TRUE(*model->accessibilityTrusted);
    // With trust found, the section that would ask for it must be gone as well.
    EXPECT_FALSE(view->visibleSections().contains("permissions"));
}

}  // namespace
}  // namespace brevanto::testing
