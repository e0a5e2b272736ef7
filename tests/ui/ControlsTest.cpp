/*
 * Checks the pill button and the toggle: first the style values as plain functions, then real
 * widgets driven by simulated clicks, rendered images and Qt's accessibility interface. The style
 * objects decide padding, colours, opacity and knob geometry, and the widgets apply them to their
 * own size and state. Without a frame ticker among its ancestors a toggle moves its knob at once,
 * so most tests need no clock. The last test supplies a ticker on a ManualLoop and follows the
 * spring step by step.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QTest>
#include <utility>
#include <vector>

#include "KitTestSupport.h"
#include "animation/FrameTicker.h"
#include "controls/BrevantoToggle.h"
#include "controls/Painting.h"
#include "controls/PillButton.h"
#include "runtime/ManualLoop.h"
#include "style/Environment.h"
#include "style/QtStyle.h"

namespace brevanto::testing {
namespace {

using Kind = PillButtonStyle::Kind;

TEST(PillButtonStyleTest, PaddingAndOpacity) {
    EXPECT_EQ(PillButtonStyle::horizontalPadding(26), 12);
    // The padding is a step and not a ramp: anything tested below a height of 34 gets 12, and 34
    // itself already gets 18.
    EXPECT_EQ(PillButtonStyle::horizontalPadding(33.9), 12);
    EXPECT_EQ(PillButtonStyle::horizontalPadding(34), 18);
    EXPECT_EQ(PillButtonStyle::horizontalPadding(44), 18);

    struct Case {
        bool enabled, pressed;
        double opacity;
    };
    // Disabled takes precedence over pressed, and the two do not multiply: both together give 0.4,
    // not 0.28.
    for (const Case& c : {Case{true, false, 1}, Case{true, true, 0.7}, Case{false, false, 0.4}, Case{false, true, 0.4}})
        EXPECT_EQ(PillButtonStyle::opacity(c.enabled, c.pressed), c.opacity) << c.enabled << c.pressed;
}

TEST(PillButtonStyleTest, KindColours) {
    struct Case {
        Kind kind;
        Color label, fill;
        bool outlined;
    };
    // The outline kind is the one with a clear fill, and the only one with an outline colour. A
    // new kind needs a row here.
    const Case cases[] = {
        {Kind::ink, Palette::onInk(), Palette::ink(), false},
        {Kind::surface, Palette::ink(), Palette::surface(), false},
        {Kind::fill, Palette::ink(), Palette::fill(), false},
        {Kind::raised, Palette::ink(), Palette::raised(), false},
        {Kind::outline, Palette::ink(), Color::clear(), true},
        {Kind::accent, Color::white(), Palette::accent(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PillButtonStyle::labelColour(c.kind), c.label) << static_cast<int>(c.kind);
        EXPECT_EQ(PillButtonStyle::fillColour(c.kind), c.fill) << static_cast<int>(c.kind);
        EXPECT_EQ(PillButtonStyle::outlineColour(c.kind).has_value(), c.outlined) << static_cast<int>(c.kind);
    }
    EXPECT_EQ(PillButtonStyle::outlineColour(Kind::outline), Palette::line());
    // The accent label stays white in both appearances, unlike labels whose palette colour is
    // resolved for light or dark.
    EXPECT_EQ(PillButtonStyle::labelColour(Kind::accent).resolve(Appearance::darkAqua), Rgba::hex(0xFFFFFF));
    EXPECT_EQ(PillButtonStyle::labelColour(Kind::accent).resolve(Appearance::aqua), Rgba::hex(0xFFFFFF));
}

TEST(PillButtonTest, SizeFollowsTheLabelAndTheHeight) {
    PillButton pill("Allow", {Kind::outline, 26, false, TextStyle::caption12()});
    const double label = QFontMetricsF(toQFont(TextStyle::caption12())).horizontalAdvance("Allow");
    EXPECT_EQ(pill.sizeHint().height(), 26);
    // A height of 26 means a padding of 12 on each side, hence the 24. The sum is rounded up so
    // that a fractional label width is never cut short.
    EXPECT_EQ(pill.sizeHint().width(), static_cast<int>(std::ceil(label + 24)));
    EXPECT_EQ(pill.sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
    // The third field of the style makes the pill take the full width, which shows up as an
    // Expanding policy.
    PillButton wide("Install", {Kind::ink, 44, true, TextStyle::body14Medium()});
    EXPECT_EQ(wide.sizeHint().height(), 44);
    EXPECT_EQ(wide.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(wide.focusPolicy(), Qt::NoFocus);
}

TEST(PillButtonTest, PressAndDisableChangeOnlyTheOpacity) {
    PillButton pill("Decline", {Kind::outline, 26, false, TextStyle::caption12()});
    pill.resize(pill.sizeHint());
    EXPECT_EQ(pill.currentOpacity(), 1);
    QTest::mousePress(&pill, Qt::LeftButton, {}, pill.rect().center());
    EXPECT_EQ(pill.currentOpacity(), 0.7);
    // The button is released before it is disabled, so that the 0.4 below comes from the disabled
    // state alone.
    QTest::mouseRelease(&pill, Qt::LeftButton, {}, pill.rect().center());
    pill.setEnabled(false);
    EXPECT_EQ(pill.currentOpacity(), 0.4);
}

TEST(PillButtonTest, OnlyTheCapsuleTakesClicks) {
    PillButton pill("Remove", {Kind::outline, 26, false, TextStyle::caption12()});
    pill.resize(100, 26);
    int clicks = 0;
    QObject::connect(&pill, &QAbstractButton::clicked, [&] { ++clicks; });
    // The pill's end is a half circle of radius 13 around (13, 13). The point (1, 1) is about 17
    // away from that centre, so it lies inside the rectangle but outside the capsule.
    QTest::mouseClick(&pill, Qt::LeftButton, {}, QPoint(1, 1));
    EXPECT_EQ(clicks, 0);
    QTest::mouseClick(&pill, Qt::LeftButton, {}, QPoint(50, 13));
    EXPECT_EQ(clicks, 1);
}

TEST(PillButtonTest, AnOutlinePillIsHollowWithItsLineInside) {
    // Points are multiplied by the pixel ratio to find the image pixel: at 2, the point (14, 13)
    // is pixel (28, 26).
    for (qreal dpr : {1.0, 2.0}) {
        PillButton pill("Allow", {Kind::outline, 26, false, TextStyle::caption12()});
        setAppearance(&pill, Appearance::darkAqua);
        pill.resize(120, 26);
        const QImage image = renderWidget(pill, dpr);
        // Inside, away from the label: nothing drawn, the backdrop shows through.
        EXPECT_EQ(image.pixelColor(QPoint(14, 13) * dpr).alpha(), 0) << dpr;
        // The top edge: the line lies on the first point inside the edge.
        const QColor edge = image.pixelColor(QPoint(60 * dpr, 0));
        // The line's opacity of 0.2 gives an alpha of 51. The colour is compared without its alpha
        // on the next line, so the two can fail separately.
        EXPECT_NEAR(edge.alpha(), qRound(0.2 * 255), 3) << dpr;
        EXPECT_TRUE(closeTo(QColor(edge.red(), edge.green(), edge.blue()), QColor(0xEC, 0xEA, 0xE4), 6)) << dpr;
        // Two points below the edge the pill is empty again, which limits how thick the line may
        // be.
        EXPECT_EQ(image.pixelColor(QPoint(60, 2) * dpr).alpha(), 0) << dpr;
    }
}

TEST(PillButtonTest, AnInkPillIsFilled) {
    PillButton pill("Install", {Kind::ink, 26, false, TextStyle::caption12()});
    setAppearance(&pill, Appearance::darkAqua);
    pill.resize(120, 26);
    const QImage image = renderWidget(pill);
    // This is the same point that is transparent in the outline pill; here it shows the dark
    // appearance's ink.
    EXPECT_TRUE(closeTo(image.pixelColor(14, 13), QColor(0xEC, 0xEA, 0xE4)));
}

TEST(FitLineTest, ShrinksToThreeQuartersThenCuts) {
    const TextStyle style = TextStyle::caption12();
    const double full = QFontMetricsF(toQFont(style)).horizontalAdvance("Allow iPhone");
    const FittedLine fits = fitLine("Allow iPhone", style, full + 1, 0.75);
    EXPECT_EQ(fits.scale, 1);
    EXPECT_EQ(fits.text, "Allow iPhone");
    // Nine tenths of the width needs a scale of about 0.9, which is above the 0.75 floor, so the
    // text stays whole.
    const FittedLine shrunk = fitLine("Allow iPhone", style, full * 0.9, 0.75);
    EXPECT_LT(shrunk.scale, 1);
    EXPECT_GE(shrunk.scale, 0.75);
    EXPECT_EQ(shrunk.text, "Allow iPhone");
    // Four tenths would need a scale below the floor. The scale therefore stops at 0.75 and the
    // text is shortened, ending in an ellipsis.
    const FittedLine cut = fitLine("Allow iPhone", style, full * 0.4, 0.75);
    EXPECT_EQ(cut.scale, 0.75);
    EXPECT_TRUE(cut.text.endsWith(QChar(0x2026))) << cut.text.toStdString();
}

TEST(BrevantoToggleStyleTest, KnobAndColours) {
    const BrevantoToggleStyle lava{38, 22, true};
    // The knob keeps 3 clear on each side: its size is 22 - 6 = 16, and when on it starts at 38 -
    // 3 - 16 = 19. In the larger style below, the same rule gives 25 and 51 - 3 - 25 = 23.
    EXPECT_EQ(lava.knobRect(0), QRectF(3, 3, 16, 16));
    EXPECT_EQ(lava.knobRect(1), QRectF(19, 3, 16, 16));
    EXPECT_EQ(lava.trackColour(true), Palette::ink());
    EXPECT_EQ(lava.trackColour(false), Palette::ink().opacity(0.15));
    EXPECT_EQ(lava.knobColour(true), Palette::onInk());
    EXPECT_EQ(lava.knobColour(false), Palette::ink().opacity(0.85));
    // This style has no visible knob shadow, which is expressed as a colour with alpha 0 rather
    // than as a missing value.
    EXPECT_EQ(lava.knobShadowColour().resolve(Appearance::aqua).alpha, 0);

    const BrevantoToggleStyle plain{51, 31, false};
    EXPECT_EQ(plain.knobRect(1), QRectF(23, 3, 25, 25));
    EXPECT_EQ(plain.trackColour(true), Palette::trackOn());
    EXPECT_EQ(plain.trackColour(false), Palette::track());
    EXPECT_EQ(plain.knobColour(true), Color::white());
    EXPECT_EQ(plain.knobColour(false), Color::white());
    EXPECT_DOUBLE_EQ(plain.knobShadowColour().resolve(Appearance::darkAqua).alpha, 0.22);
}

TEST(BrevantoToggleTest, AClickOnTheLabelFlipsIt) {
    BrevantoToggle toggle("Open at login", {38, 22, true});
    toggle.resize(264, 40);
    // The switch is aligned right and centred vertically: x is 264 - 38 = 226 and y is (40 - 22) /
    // 2 = 9. The knob adds its inset of 3 to both.
    EXPECT_EQ(toggle.switchRect(), QRectF(226, 9, 38, 22));
    EXPECT_EQ(toggle.knobRect(), QRectF(229, 12, 16, 16));
    // The click lands far to the left of the switch, so the whole row has to react and not just
    // the track.
    QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(5, 20));
    EXPECT_TRUE(toggle.isOn());
    EXPECT_EQ(toggle.knobRect(), QRectF(245, 12, 16, 16));
    QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(150, 20));
    EXPECT_FALSE(toggle.isOn());
}

TEST(BrevantoToggleTest, AnOwnerThatRefusesKeepsItAsItWas) {
    BrevantoToggle toggle("Allow new iPhones", {38, 22, true});
    toggle.resize(264, 40);
    std::vector<bool> asked;
    // With a setter in place a click only asks for the new value. The toggle keeps its state until
    // someone calls setOn.
    toggle.setSetter([&](bool on) { asked.push_back(on); });
    QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(5, 20));
    EXPECT_EQ(asked, std::vector<bool>{true});
    EXPECT_FALSE(toggle.isOn());
    // An owner that accepts sets what it holds.
    toggle.setSetter([&](bool on) { toggle.setOn(on); });
    // The setter calls setOn from inside the click, so setOn must not call the setter in turn, or
    // the two would recurse without end.
    QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(5, 20));
    EXPECT_TRUE(toggle.isOn());
}

TEST(BrevantoToggleTest, ReadsAsAToggleWithItsValue) {
    BrevantoToggle toggle("Open at login", {38, 22, true});
    // Qt's accessibility cache owns this interface, so the test must not delete it. It reads live
    // state, which is why the same pointer reports the new value after setOn.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&toggle);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::CheckBox);
    EXPECT_EQ(accessible->text(QAccessible::Value), "0");
    toggle.setOn(true);
    EXPECT_EQ(accessible->text(QAccessible::Value), "1");
    EXPECT_TRUE(accessible->state().checked);
}

// Buttons that draw their own text are named by it, unless given a name of their own.
TEST(KitButtonTest, AButtonIsNamedByItsTextForAssistiveTechnology) {
    PillButton allow("Allow iPhone", {Kind::ink, 26, false, TextStyle::caption12()});
    BrevantoToggle toggle("Open at login", {38, 22, true});
    PillButton named("Allow", {Kind::outline, 26, false, TextStyle::caption12()});
    named.setAccessibleName("Allow Spotify");
    PillButton blank("", {Kind::outline, 26, false, TextStyle::caption12()});
    const std::vector<std::pair<QWidget*, QString>> table = {
        {&allow, "Allow iPhone"}, {&toggle, "Open at login"}, {&named, "Allow Spotify"}, {&blank, ""}};
    for (const auto& [widget, name] : table) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
        // A name set with setAccessibleName wins over the drawn text: the third button draws
        // "Allow" but reads as "Allow Spotify".
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->text(QAccessible::Name), name);
    }
}

TEST(BrevantoToggleTest, TheKnobSlidesOnASpring) {
    auto loop = ManualLoop::create();
    QWidget root;
    setFrameTicker(&root, FrameTicker::create(loop));
    // The toggle must be a child of root to find the ticker set there. Qt deletes it together with
    // root, while loop is still alive because it was declared earlier.
    auto* toggle = new BrevantoToggle("", {38, 22, true}, &root);
    toggle->resize(38, 22);
    // This attribute lets show() make the widgets count as visible without putting a window on the
    // screen.
    root.setAttribute(Qt::WA_DontShowOnScreen);
    root.show();
    toggle->setOn(true);
    // The state has already changed, but the knob's fraction waits for the clock.
    EXPECT_EQ(toggle->onFraction(), 0);
    loop->advanceBy(std::chrono::milliseconds(50));
    // Frames fall at 16, 32 and 48 ms, yet the fraction matches 50 ms: it is computed from the
    // current time, not held from the last frame.
    EXPECT_NEAR(toggle->onFraction(), Curve::spring(0.2, 0.85).progress(0.05), 1e-6);
    EXPECT_NEAR(toggle->onFraction(), 0.509, 1e-3);
    loop->advanceBy(std::chrono::seconds(1));
    EXPECT_EQ(toggle->onFraction(), 1);
    EXPECT_EQ(toggle->knobRect(), QRectF(19, 3, 16, 16));
}

}  // namespace
}  // namespace brevanto::testing
