/*
 * Checks the lava lamp backdrop from its numbers up to the open panel. A mood gives a lamp spec,
 * the spec and a time give blob parameters, and the renderer turns spec, time and size into an
 * image. Since the same inputs give the same image, tests can compare whole frames. The panel
 * tests choose the motion setting before makeView and then open the panel, because the clock runs
 * only while it is open and motion is allowed.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "PanelFixture.h"
#include "panel/DeepBackdrop.h"
#include "panel/LavaBackdrop.h"
#include "platform/sim/SimulatedWindows.h"
#include "panel/LavaRenderer.h"

namespace brevanto::testing {
namespace {

// Compares channel by channel so that a failure names the channel; a tolerance of 0 demands
// equality.
void expectNear(const Rgb& actual, const Rgb& expected, double tolerance) {
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "channel " << i;
}

TEST(BackdropTest, BoostSpreadsAndBrightensThenClamps) {
    expectNear(DeepBackdrop::boost({0.5, 0.5, 0.5}), {0.575, 0.575, 0.575}, 1e-12);
    // These figures fit a spread of 1.3 about the mean of the channels, followed by a gain of
    // 1.15. The mean is 0.298, so red goes from 0.184 to 0.150 and then 0.173. Grey has nothing to
    // spread and only gains: 0.5 * 1.15 = 0.575.
    expectNear(DeepBackdrop::boost({0x2F / 255.0, 0x55 / 255.0, 0x60 / 255.0}), {0.173, 0.396, 0.460}, 5e-4);
    expectNear(DeepBackdrop::boost({1, 1, 1}), {1, 1, 1}, 0);
    // Without the clamp, green and blue would fall below 0 here and red would rise above 1.
    expectNear(DeepBackdrop::boost({1, 0, 0}), {1, 0, 0}, 0);
}

TEST(BackdropTest, TheMacMoodAtTimeZeroGivesTheReferenceRows) {
    const LavaLampSpec lamp = DeepBackdrop::lamp(DeepBackdrop::Mood::mac);
    ASSERT_EQ(lamp.blobs.size(), 5u);
    expectNear(lamp.top, {0x17 / 255.0, 0x1A / 255.0, 0x24 / 255.0}, 1e-12);
    const std::vector<float> params = LavaLamp::blobParameters(lamp.blobs, 0);
    // Each blob takes seven consecutive floats, so five blobs give 35; the 14 values below cover
    // the first two.
    ASSERT_EQ(params.size(), 35u);
    const std::vector<double> rows{0.06,    0.26,    0.635,   0.16123, 0.34883, 0.48661, 1.8,
                                   1.13388, 0.07216, 0.6096,  0.33632, 0.20207, 0.49129, 1.64};
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_NEAR(params[i], rows[i], 1e-5) << "value " << i;
}

TEST(BackdropTest, ReduceMotionFreezesTheLampAtTimeZero) {
    EXPECT_EQ(LavaLamp::time(123456.5, true), 0);
    EXPECT_NEAR(LavaLamp::time(123456.5, false), 23456.5, 1e-9);  // wraps every 100000 s
    const LavaLampSpec lamp = DeepBackdrop::lamp(DeepBackdrop::Mood::sound);
    const std::vector<float> still = LavaLamp::blobParameters(lamp.blobs, 0);
    const LavaBlob& first = lamp.blobs[0];
    EXPECT_FLOAT_EQ(still[0], static_cast<float>(first.x));
    // At time zero the first blob sits 0.2 below or above its stored y, depending on the axis, and
    // its colour is half way between color and shift: 0.2 and 0.6 would give 0.4.
    EXPECT_FLOAT_EQ(still[1], static_cast<float>(first.y + 0.2));
    EXPECT_FLOAT_EQ(still[2], static_cast<float>(first.radius));
    for (std::size_t c = 0; c < 3; ++c)
        EXPECT_FLOAT_EQ(still[3 + c], static_cast<float>((first.color[c] + first.shift[c]) / 2));
    EXPECT_TRUE(LavaLamp::blobParameters({}, 12.5).empty());
}

TEST(BackdropTest, MoodsAreMatchedByTheirExactNames) {
    EXPECT_EQ(DeepBackdrop::mood("mac"), DeepBackdrop::Mood::mac);
    EXPECT_EQ(DeepBackdrop::mood("call"), DeepBackdrop::Mood::call);
    EXPECT_EQ(DeepBackdrop::mood("Mac"), std::nullopt);
    EXPECT_EQ(DeepBackdrop::mood(""), std::nullopt);
    for (auto mood : {DeepBackdrop::Mood::sound, DeepBackdrop::Mood::windows})
        EXPECT_EQ(DeepBackdrop::mood(DeepBackdrop::rawValue(mood)), mood);
}

TEST(BackdropTest, TheRendererBlendsTheGroundAddsTheBlobsAndIsDeterministic) {
    LavaLampSpec ground = DeepBackdrop::lamp(DeepBackdrop::Mood::mac);
    // Without blobs only the vertical ground remains, so one expected colour per row holds for
    // each x tested. Rows 0, 30 and 59 are the top, middle and bottom of the 60.
    ground.blobs.clear();
    const QImage plain = LavaRenderer::render(ground, 3, QSize(40, 60));
    for (int y : {0, 30, 59}) {
        const Rgb expected = LavaRenderer::ground(ground, y, 60);
        for (int x : {0, 17, 39}) {
            const QColor pixel = plain.pixelColor(x, y);
            EXPECT_LE(std::abs(pixel.red() - expected[0] * 255), 2.5) << x << "," << y;
            EXPECT_LE(std::abs(pixel.blue() - expected[2] * 255), 2.5) << x << "," << y;
            EXPECT_EQ(pixel.alpha(), 255);
        }
    }
    // Dither may move a channel by at most half of kDither either way, which keeps it centred on
    // the true colour.
    for (int x = 0; x < 50; ++x) EXPECT_LE(std::abs(LavaRenderer::dither(x, x * 7)), LavaRenderer::kDither / 2);

    const LavaLampSpec lamp = DeepBackdrop::lamp(DeepBackdrop::Mood::mac);
    const QImage a = LavaRenderer::render(lamp, 42, QSize(32, 48));
    // Equal frames for equal input mean the dither must depend on position and not on a random
    // source.
    EXPECT_EQ(a, LavaRenderer::render(lamp, 42, QSize(32, 48)));
    EXPECT_NE(a, LavaRenderer::render(lamp, 45, QSize(32, 48)));
    // The plain image is scaled to the same size first, since QImage comparison would otherwise
    // report a difference for the size alone.
    EXPECT_NE(a, plain.scaled(32, 48));
}

class BackdropPanelTest : public PanelFixture {};

TEST_F(BackdropPanelTest, TheLampTicksOnlyWhileThePanelIsOpen) {
    makeView();
    EXPECT_FALSE(view->backdrop().running());
    setPanelOpen(true);
    EXPECT_TRUE(view->backdrop().running());
    const double before = view->backdrop().time();
    advance(LavaBackdrop::kFrame);
    EXPECT_GT(view->backdrop().time(), before);
    setPanelOpen(false);
    EXPECT_FALSE(view->backdrop().running());
}

TEST_F(BackdropPanelTest, TheOpenPanelShowsTheLampInsideAndNothingOutsideItsRoundedCorners) {
    reduceMotion = true;
    makeView();
    setPanelOpen(true);
    QImage shot(view->size(), QImage::Format_ARGB32_Premultiplied);
    // Starting from transparent makes any pixel the view leaves unpainted read as alpha 0, which
    // is what the corner check relies on.
    shot.fill(Qt::transparent);
    view->render(&shot);
    const int w = shot.width(), h = shot.height();
    for (QPoint corner : {QPoint(0, 0), QPoint(w - 1, 0), QPoint(0, h - 1), QPoint(w - 1, h - 1)})
        EXPECT_EQ(qAlpha(shot.pixel(corner)), 0) << corner.x() << "," << corner.y();
    // Between the cards near the bottom edge: the lamp's own pixel, opaque.
    const QImage lamp = view->backdrop().frame(view->size());
    // Half the width keeps this point clear of the rounded corners. The frame fetched above
    // matches the screenshot because reduced motion holds the time at 0.
    const QPoint inside(w / 2, h - 3);
    EXPECT_EQ(qAlpha(shot.pixel(inside)), 255);
    EXPECT_LE(std::abs(qRed(shot.pixel(inside)) - qRed(lamp.pixel(inside))), 2);
    EXPECT_LE(std::abs(qBlue(shot.pixel(inside)) - qBlue(lamp.pixel(inside))), 2);
}

TEST_F(BackdropPanelTest, UnderReduceMotionTheOpenPanelShowsOneStillFrame) {
    reduceMotion = true;
    makeView();
    setPanelOpen(true);
    EXPECT_FALSE(view->backdrop().running());
    EXPECT_EQ(view->backdrop().time(), 0);
    const QImage first = view->backdrop().frame(QSize(20, 20));
    advance(std::chrono::seconds(5));
    EXPECT_EQ(view->backdrop().frame(QSize(20, 20)), first);
}

TEST_F(BackdropPanelTest, TheDesktopsReduceMotionKeepsTheBackdropStillAndItsAnimationOtherwise) {
    motionFromPlatform = true;
    SimulatedWindowList(fixture.fakes.desktop).setReduceMotion(true);
    makeView();
    setPanelOpen(true);
    EXPECT_FALSE(view->backdrop().running());
    EXPECT_EQ(view->backdrop().time(), 0);

    // The setting changes while the panel is closed, so this shows that it takes effect at the
    // next opening.
    setPanelOpen(false);
    SimulatedWindowList(fixture.fakes.desktop).setReduceMotion(false);
    setPanelOpen(true);
    EXPECT_TRUE(view->backdrop().running());
}

}  // namespace
}  // namespace brevanto::testing
