/*
 * Checks timing curves, interruptible values, the frame ticker and widget animations, and the way
 * appearance passes down a widget tree. Time is always given by hand: curves take elapsed seconds,
 * AnimatedValue takes time points, and the ticker and widget animations follow a ManualLoop that
 * the tests move with advanceBy. That is why exact values can be expected in mid-animation. A
 * widget animation looks for its ticker among its widget's ancestors, so the ticker has to be set
 * on the root before animate is called if frames are to be used.
 */
#include <gtest/gtest.h>

#include <QWidget>

#include "animation/AnimatedValue.h"
#include "animation/Curve.h"
#include "animation/FrameTicker.h"
#include "animation/WidgetAnimation.h"
#include "runtime/ManualLoop.h"
#include "style/Environment.h"

namespace brevanto::testing {
namespace {

TEST(CurveTest, BezierCurvesAtKnownPoints) {
    // At parameter 0.5 the ease-out curve is at x 0.3425, y 0.5; at parameter 0.25 the
    // ease-in-out curve is at x 0.274375, y 0.15625.
    EXPECT_NEAR(cubicBezier(0, 0, 0.58, 1, 0.3425), 0.5, 1e-6);
    EXPECT_NEAR(Curve::easeOut(1).progress(0.3425), 0.5, 1e-6);
    // progress takes elapsed seconds, not a fraction: 0.12 * 0.3425 = 0.0411 s into a 0.12 s curve
    // is again x 0.3425.
    EXPECT_NEAR(Curve::easeOut(0.12).progress(0.12 * 0.3425), 0.5, 1e-6);
    EXPECT_NEAR(Curve::easeInOut(1).progress(0.274375), 0.15625, 1e-6);
    EXPECT_NEAR(Curve::easeInOut(0.3).progress(0.15), 0.5, 1e-6);
    EXPECT_EQ(Curve::easeOut(0.12).progress(0), 0);
    EXPECT_EQ(Curve::easeOut(0.12).progress(0.12), 1);
    // Past the end the result is held at exactly 1, so late callers need no clamp of their own.
    EXPECT_EQ(Curve::easeOut(0.12).progress(5), 1);
    EXPECT_NEAR(Curve::linear(2).progress(0.5), 0.25, 1e-9);
}

TEST(CurveTest, SpringsFollowTheDampedOscillator) {
    struct Case {
        double response, damping, t, expected;
    };
    // Last row worked through: the angular frequency is 2π / 0.5, so at 0.25 s the undamped phase
    // is π. The decay is exp(-0.5π) = 0.2079 and the damped phase 0.866π = 2.7207, which gives 1 +
    // 0.2079 * 0.677 = 1.1407.
    const Case cases[] = {
        {0.2, 0.85, 0.05, 0.509380},
        {0.2, 0.85, 0.1, 0.894509},
        {0.25, 0.6, 0.1, 0.944031},
        {0.25, 0.6, 0.2, 1.059550},  // overshoots
        {0.5, 0.5, 0.25, 1.140700},
    };
    for (const auto& c : cases) {
        const Curve spring = Curve::spring(c.response, c.damping);
        EXPECT_NEAR(spring.progress(c.t), c.expected, 1e-5) << c.response << " " << c.damping << " " << c.t;
    }
    const Curve spring = Curve::spring(0.2, 0.85);
    EXPECT_GT(spring.duration(), 0.2);
    EXPECT_LT(spring.duration(), 0.5);
    // Just before its duration the spring must already be within 0.001 of the target, so that the
    // jump to exactly 1 at the end is too small to see.
    EXPECT_NEAR(spring.progress(spring.duration() - 1e-6), 1, 1e-3);
    EXPECT_EQ(spring.progress(spring.duration()), 1);
    // Critically damped springs settle without overshoot.
    const Curve stiff = Curve::spring(0.3, 1);
    for (double t = 0; t < stiff.duration(); t += 0.01) EXPECT_LE(stiff.progress(t), 1.0);
}

TEST(AnimatedValueTest, AnInterruptionStartsFromTheCurrentValue) {
    const TimePoint t0{std::chrono::seconds(100)};
    AnimatedValue value(0);
    value.animate(1, Curve::linear(1), t0);
    EXPECT_NEAR(value.value(t0 + seconds(0.5)), 0.5, 1e-9);
    // The second run starts from the 0.5 reached so far and takes a full second of its own, so 0.5
    // s later it is half way from 0.5 to 0, at 0.25.
    value.animate(0, Curve::linear(1), t0 + seconds(0.5));
    EXPECT_NEAR(value.value(t0 + seconds(0.5)), 0.5, 1e-9);
    EXPECT_NEAR(value.value(t0 + seconds(1)), 0.25, 1e-9);
    EXPECT_EQ(value.value(t0 + seconds(2)), 0);
    EXPECT_FALSE(value.running(t0 + seconds(2)));
    value.set(3);
    EXPECT_EQ(value.value(t0), 3);
}

TEST(FrameTickerTest, TicksOnlyWhileAnAnimationRuns) {
    auto loop = ManualLoop::create();
    auto ticker = FrameTicker::create(loop);
    EXPECT_FALSE(ticker->active());
    int frames = 0;
    int key = 0;
    // The address of key identifies the run; stop below needs the same address.
    ticker->run(&key, loop->now() + std::chrono::milliseconds(50), [&] { ++frames; });
    EXPECT_TRUE(ticker->active());
    loop->advanceBy(std::chrono::milliseconds(40));
    EXPECT_EQ(frames, 2);  // 16 and 32 ms
    loop->advanceBy(std::chrono::milliseconds(40));
    // 80 ms is itself a multiple of 16, but the run ended with the frame at 64, so there is no
    // fifth call.
    EXPECT_EQ(frames, 4);  // 48, then 64 ms is the last one at or after 50
    EXPECT_FALSE(ticker->active());
    EXPECT_FALSE(loop->hasPending());

    ticker->run(&key, loop->now() + std::chrono::seconds(1), [&] { ++frames; });
    ticker->stop(&key);
    EXPECT_FALSE(loop->hasPending());
}

TEST(WidgetAnimationTest, MovesOnTheFrameClockOfItsAncestors) {
    auto loop = ManualLoop::create();
    QWidget root;
    QWidget child(&root);
    WidgetAnimation animation(&child, 0.10);

    // No frame clock: changes apply at once.
    animation.animate(0.15, Curve::easeOut(0.12));
    EXPECT_EQ(animation.value(), 0.15);
    animation.set(0.10);

    auto ticker = FrameTicker::create(loop);
    setFrameTicker(&root, ticker);
    EXPECT_EQ(frameTickerOf(&child), ticker);
    animation.animate(0.15, Curve::easeOut(0.12));
    EXPECT_TRUE(ticker->active());
    loop->advanceBy(std::chrono::milliseconds(60));
    EXPECT_GT(animation.value(), 0.10);
    EXPECT_LT(animation.value(), 0.15);
    loop->advanceBy(std::chrono::milliseconds(60));
    EXPECT_EQ(animation.value(), 0.15);
    // The value is final at 120 ms, but frames fall on multiples of 16 ms. The ticker ends its run
    // with the frame at 128, hence the extra 20 ms.
    loop->advanceBy(std::chrono::milliseconds(20));
    EXPECT_FALSE(ticker->active());
}

TEST(WidgetAnimationTest, ADestroyedAnimationLeavesTheTicker) {
    auto loop = ManualLoop::create();
    auto ticker = FrameTicker::create(loop);
    QWidget root;
    setFrameTicker(&root, ticker);
    {
        WidgetAnimation animation(&root, 0);
        animation.animate(1, Curve::spring(0.2, 0.85));
        EXPECT_TRUE(ticker->active());
    }
    // The clock has not moved, so the ticker can only have stopped because the animation's
    // destruction ended its run.
    EXPECT_FALSE(ticker->active());
}

TEST(EnvironmentTest, AppearanceIsHandedDown) {
    QWidget root;
    QWidget middle(&root);
    QWidget leaf(&middle);
    EXPECT_EQ(appearanceOf(&leaf), Appearance::aqua);
    setAppearance(&root, Appearance::darkAqua);
    EXPECT_EQ(appearanceOf(&leaf), Appearance::darkAqua);
    // The nearest ancestor with an appearance of its own wins, and setting one on middle leaves
    // root as it was.
    setAppearance(&middle, Appearance::other);
    EXPECT_EQ(appearanceOf(&leaf), Appearance::other);
    EXPECT_EQ(appearanceOf(&root), Appearance::darkAqua);
}

}  // namespace
}  // namespace brevanto::testing
