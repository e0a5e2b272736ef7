/*
 * Checks the app carousel in three layers: the fixed app list and its images, the header's
 * wordmark rendered into an image, and the live carousel inside a panel view. The carousel tests
 * build the view first, then drive it with clicks and synthetic hover events and read back the
 * shown index, arrow opacity, accessible names and opened links. Hovering comes before any arrow
 * click, because the arrows let the mouse through until then.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QCoreApplication>
#include <QImage>
#include <QtMath>

#include "PanelFixture.h"
#include "panel/Promotion.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;

class PromotionTest : public PanelFixture {
protected:
    // Dereferences the view's carousel, so makeView() has to run before this or hover().
    MoreFromZentrovia& carousel() { return *view->promotion(); }
    // An optional, so a key that was never written compares equal to one still unwritten.
    std::optional<std::int64_t> stored() { return fixture.fakes.defaults->integer(DefaultsKey::zentroviaAppShown); }
    // Sends the enter or leave event straight to the carousel, so the result doesn't depend on
    // where the real pointer is. Settling afterwards lets the widget react before the caller
    // looks.
    void hover(bool on) {
        if (on) {
            QEnterEvent enter(QPointF(40, 10), QPointF(40, 10), QPointF(40, 10));
            QCoreApplication::sendEvent(&carousel(), &enter);
        } else {
            QEvent leave(QEvent::Leave);
            QCoreApplication::sendEvent(&carousel(), &leave);
        }
        settle();
    }
};

// Other tests address apps by index, so a change of order here also moves what dot 4 or index 7
// means.
TEST_F(PromotionTest, TheAppsAreTheFixedEightInOrder) {
    std::vector<std::string> names;
    for (const auto& app : ZentroviaApp::all()) names.push_back(app.name + "/" + app.image);
    EXPECT_THAT(names, ElementsAre("Vornet/AppIconVornet", "Quelo/AppIconQuelo", "Sardel/AppIconSardel",
                                   "Telvan/AppIconTelvan", "Norvo Magazine/AppIconNorvo", "Pavik/AppIconPavik",
                                   "Dromo/AppIconDromo", "Brevanto/AppIconBrevanto"));
    for (const auto& app : ZentroviaApp::all()) {
        EXPECT_FALSE(PanelImages::image(app.image).isNull()) << app.image;
        // rfind with position 0 can only match at the very start, which makes this a prefix test.
        EXPECT_EQ(app.url.rfind("https://zentrovia.example/", 0), 0u) << app.url;
    }
    EXPECT_FALSE(PanelImages::image("ZentroviaWordmark").isNull());
}

// The wordmark is outlines: its letters fill the box down to the baseline, and drawn at 1x and
// 2x its stems reach full ink instead of a bitmap's grey.
TEST_F(PromotionTest, TheWordmarkReadsAtOneAndTwoTimes) {
    const PanelImages::Wordmark& mark = PanelImages::wordmark();
    const QRectF outline = mark.outline.boundingRect();
    EXPECT_NEAR(outline.top(), 0, 1e-6);
    EXPECT_NEAR(outline.left(), 0, 1e-6);
    EXPECT_NEAR(outline.width(), mark.width, 1e-6);
    EXPECT_GT(mark.width, 3);
    EXPECT_LT(outline.bottom(), PanelImages::kWordmarkBaseline + 0.03);

    PromotionHeader header;
    // The header is never shown and has no parent layout, so it needs a size before its wordmark
    // rectangle is read or it is rendered.
    header.resize(header.sizeHint());
    const QRectF box = header.wordmarkRect();
    EXPECT_NEAR(box.height(), 9.8, 1e-9);
    // The baseline lies 0.7375 × 9.8 = 7.2275 points below the box's top and has to meet the
    // header's own text baseline.
    EXPECT_NEAR(box.top() + 0.7375 * box.height(), header.baseline(), 1e-9);
    EXPECT_LE(box.right(), header.width());
    const QColor background(0x17, 0x1A, 0x24);
    for (int scale : {1, 2}) {
        // The image has scale times the pixels in each direction, and the device pixel ratio makes
        // the header still paint in points. At 2x the same drawing therefore covers four times the
        // pixels.
        QImage image(header.size() * scale, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(scale);
        image.fill(background);
        header.render(&image);
        // Rounds outwards so that partly covered edge pixels count. QRect's corner constructor
        // includes its bottom right point, hence the minus one.
        const QRect pixels(QPoint(qFloor(box.left() * scale), qFloor(box.top() * scale)),
                           QPoint(qCeil(box.right() * scale) - 1, qCeil(box.bottom() * scale) - 1));
        // Coverage from the background's grey to the ink's.
        const double low = qGray(background.rgb());
        // With qGray the background is 26 and the ink 233, so a pixel of grey 130 has coverage 104
        // / 207, just over one half.
        const double high = qGray(QColor(0xEC, 0xEA, 0xE4).rgb());
        double most = 0;
        int solid = 0;
        // The bounds start crossed over, so if no pixel passes the threshold the height comes out
        // too small and the last check fails.
        int top = pixels.bottom();
        int bottom = pixels.top();
        for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
            for (int x = pixels.left(); x <= pixels.right(); ++x) {
                const double coverage = (qGray(image.pixel(x, y)) - low) / (high - low);
                most = std::max(most, coverage);
                if (coverage > 0.5) ++solid;
                if (coverage > 0.25) {
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
            }
        }
        EXPECT_GT(most, 0.85) << "at " << scale << "x";
        // Solid pixels grow with the area: more than 30 at 1x, more than 120 at 2x.
        EXPECT_GT(solid, 30 * scale * scale) << "at " << scale << "x";
        // The letters stand at least 6 points tall in the 9.8-point box.
        EXPECT_GE(bottom - top + 1, 6 * scale) << "at " << scale << "x";
    }
}

// Starts from dot 0 so that the expected indexes don't depend on which app the view opened with.
TEST_F(PromotionTest, ArrowsAndDotsStepAroundTheListWithoutStoringIt) {
    makeView();
    // Read after the view is built, so only a write caused by the clicks below could make a
    // difference.
    const auto before = stored();
    click(carousel().dot(0));
    EXPECT_EQ(carousel().shown(), 0);
    EXPECT_TRUE(carousel().dot(0)->selected());
    hover(true);
    click(carousel().arrow(true));
    EXPECT_EQ(carousel().shown(), 7);  // the first app's previous is the last
    click(carousel().arrow(false));
    EXPECT_EQ(carousel().shown(), 0);  // and back round
    // From 0 this goes back to 7, forward to 0 and forward to 1, crossing the wrap in both
    // directions.
    click(carousel().arrow(true));
    click(carousel().arrow(false));
    click(carousel().arrow(false));
    EXPECT_EQ(carousel().shown(), 1);
    EXPECT_EQ(stored(), before);
}

TEST_F(PromotionTest, TheArrowsStayTransparentUntilTheCarouselIsHovered) {
    makeView();
    for (bool back : {true, false}) {
        EXPECT_EQ(carousel().arrow(back)->opacity(), 0);
        EXPECT_TRUE(carousel().arrow(back)->testAttribute(Qt::WA_TransparentForMouseEvents));
    }
    hover(true);
    // Opacity changes over time, so the clock has to move on before the end value can be checked;
    // 200 ms is enough in either direction.
    advance(std::chrono::milliseconds(200));
    EXPECT_EQ(carousel().arrow(true)->opacity(), 1);
    EXPECT_FALSE(carousel().arrow(false)->testAttribute(Qt::WA_TransparentForMouseEvents));
    // The arrows sit 14 outside the carousel, in the card's padding.
    EXPECT_EQ(carousel().arrow(true)->geometry().x(), 0);
    EXPECT_EQ(carousel().row()->geometry().x(), MoreFromZentrovia::kArrowOutset);
    hover(false);
    advance(std::chrono::milliseconds(200));
    EXPECT_EQ(carousel().arrow(false)->opacity(), 0);
}

// The row opens the link of the app being shown, while the header opens the home page whichever
// app that is.
TEST_F(PromotionTest, TheRowAndTheHeaderOpenTheirLinks) {
    makeView();
    // Index 4 is the fifth app. Choosing it by its dot fixes the row's name and link before the
    // row is clicked.
    click(carousel().dot(4));
    EXPECT_EQ(carousel().row()->accessibleName(), "Norvo Magazine – opens zentrovia.example");
    EXPECT_EQ(carousel().dot(4)->accessibleName(), "Norvo Magazine");
    click(carousel().row());
    click(carousel().header());
    EXPECT_THAT(openedLinks, ElementsAre(ZentroviaApp::all()[4].url, ZentroviaApp::homeURL()));
    EXPECT_TRUE(*model->wantsPanelClosed);
    EXPECT_EQ(carousel().header()->accessibleName(), "More from zentrovia");
}

}  // namespace
}  // namespace brevanto::testing
