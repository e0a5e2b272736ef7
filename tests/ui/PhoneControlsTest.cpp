/*
 * Checks the phone's controls in three ways: their arithmetic as plain functions, their look by
 * rendering into images, and their behaviour by sending mouse events and moving a manual clock.
 * Tests of moving widgets place them under a shared root whose frame ticker runs on that clock, so
 * springs, delays and steps advance only through `advance`. The slider and progress fixtures add a
 * `make` that records callbacks in a list, which lets a test check their order as well as their
 * values.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <QTest>
#include <cmath>
#include <limits>

#include "KitTestSupport.h"
#include "animation/FrameTicker.h"
#include "controls/Overhang.h"
#include "phone/ConnectionPillLabel.h"
#include "phone/ControlMath.h"
#include "phone/GlassCapsule.h"
#include "phone/PlaceholderCover.h"
#include "phone/ProgressLine.h"
#include "phone/RoundButton.h"
#include "phone/SearchingDots.h"
#include "phone/SectionLabel.h"
#include "phone/StatusPill.h"
#include "phone/ToggleIconButton.h"
#include "phone/VolumeSlider.h"
#include "runtime/ManualLoop.h"
#include "style/Environment.h"
#include "style/QtStyle.h"

namespace brevanto::testing {
namespace {

// A root with a manual runtime clock; widgets under test live inside it.
class PhoneControlsTest : public ::testing::Test {
protected:
    // The ticker is set on the root before any child exists. The root is never put on screen, yet
    // `show` still makes its children count as visible.
    void SetUp() override {
        setFrameTicker(&root, FrameTicker::create(loop));
        root.setAttribute(Qt::WA_DontShowOnScreen);
        root.resize(400, 300);
    }

    void advance(double s) { loop->advanceBy(seconds(s)); }

    // Builds the event as Qt would: a move has no button of its own but the left one is held, and
    // a release names the left button with none held any more. It goes straight to the widget
    // without hit testing, so a point may lie outside it, as in a drag that runs past the end.
    static void mouse(QWidget* widget, QEvent::Type type, QPointF at) {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, at, widget->mapToGlobal(at), button, held, Qt::NoModifier);
        QApplication::sendEvent(widget, &event);
    }
    static void press(QWidget* w, QPointF at) { mouse(w, QEvent::MouseButtonPress, at); }
    static void move(QWidget* w, QPointF at) { mouse(w, QEvent::MouseMove, at); }
    static void release(QWidget* w, QPointF at) { mouse(w, QEvent::MouseButtonRelease, at); }

    // Declared before `root` so that it is destroyed after it: the widgets go while their clock
    // still exists.
    ManualLoopPtr loop = ManualLoop::create();
    QWidget root;
};

using RoundKind = RoundButtonStyle::Kind;

TEST(RoundButtonStyleTest, OnlyLargeRaisedAndInkButtonsCastAShadow) {
    struct Case {
        RoundKind kind;
        double size;
        bool shadow;
    };
    // The edge lies just above 44: a raised button has no shadow at 44 and has one at 45. Surface
    // and fill buttons have none even at 64 and 100.
    const Case cases[] = {
        {RoundKind::raised, 44, false}, {RoundKind::raised, 45, true},  {RoundKind::ink, 44, false},
        {RoundKind::ink, 64, true},     {RoundKind::surface, 64, false}, {RoundKind::fill, 100, false},
    };
    for (const auto& c : cases) {
        const auto shadow = RoundButtonStyle::shadowColour(c.kind, c.size);
        EXPECT_EQ(shadow.has_value(), c.shadow) << static_cast<int>(c.kind) << " " << c.size;
        if (shadow) {
            EXPECT_EQ(*shadow, Palette::shadow().opacity(0.75));
        }
    }
    EXPECT_EQ(RoundButtonStyle::fillColour(RoundKind::surface), Palette::surface());
    EXPECT_EQ(RoundButtonStyle::fillColour(RoundKind::raised), Palette::raised());
    EXPECT_EQ(RoundButtonStyle::fillColour(RoundKind::ink), Palette::ink());
    EXPECT_EQ(RoundButtonStyle::fillColour(RoundKind::fill), Palette::fill());
    EXPECT_EQ(RoundButtonStyle::labelColour(RoundKind::ink), Palette::onInk());
    EXPECT_EQ(RoundButtonStyle::labelColour(RoundKind::raised), Palette::ink());
    // The first argument is whether the button is enabled and the second whether it is pressed.
    // Disabled wins: a pressed but disabled button gets 0.4, not 0.85.
    EXPECT_EQ(RoundButtonStyle::opacity(false, true), 0.4);
    EXPECT_EQ(RoundButtonStyle::opacity(true, true), 0.85);
    EXPECT_EQ(RoundButtonStyle::opacity(true, false), 1);
}

TEST_F(PhoneControlsTest, RoundButtonIsItsCircleAndPressesOnASpring) {
    RoundButton small(Icon::play, 20, {RoundKind::raised, 44}, "Play");
    EXPECT_FALSE(small.castsShadow());
    EXPECT_EQ(small.shadow(), nullptr);
    EXPECT_EQ(small.size(), QSize(44, 44));
    EXPECT_EQ(small.circleRect(), QRectF(0, 0, 44, 44));

    // Parented to the root, which deletes it and gives it the manual clock.
    auto* big = new RoundButton(Icon::play, 24, {RoundKind::raised, 45}, "Play", &root);
    big->move(40, 30);
    EXPECT_TRUE(big->castsShadow());
    EXPECT_EQ(big->circleRect(), QRectF(0, 0, 45, 45));
    EXPECT_EQ(big->size(), QSize(45, 45));
    EXPECT_EQ(big->sizeHint(), QSize(45, 45));
    root.show();

    int clicks = 0;
    QObject::connect(big, &QAbstractButton::clicked, [&] { ++clicks; });
    press(big, QPointF(22, 22));
    // A second of virtual time is enough for the spring to come to rest at its pressed size.
    advance(1);
    EXPECT_NEAR(big->currentScale(), 0.96, 1e-9);
    EXPECT_NEAR(big->currentOpacity(), 0.85, 1e-9);
    release(big, QPointF(22, 22));
    advance(1);
    // Compared exactly, unlike the pressed scale: at rest the button must be back at 1, with no
    // remainder left by the spring.
    EXPECT_EQ(big->currentScale(), 1);
    EXPECT_EQ(clicks, 1);
    // The circle's square corners take no clicks.
    QTest::mouseClick(big, Qt::LeftButton, {}, QPoint(1, 44));
    // The circle's centre is (22.5, 22.5) and its radius 22.5. The point (1, 44) lies about 30
    // away, so it is inside the square widget but outside the circle.
    EXPECT_EQ(clicks, 1);
    big->setEnabled(false);
    // No time passes before this check: disabling takes effect at once, without the spring.
    EXPECT_EQ(big->currentOpacity(), 0.4);
}

// The shadow's reach (11 all round, 9 more below) lies outside the button, drawn under it by
// a sibling that follows it, takes no clicks, and goes with it.
TEST_F(PhoneControlsTest, RoundButtonShadowIsDrawnOutsideItsLayoutSize) {
    auto* big = new RoundButton(Icon::play, 24, {RoundKind::ink, 56}, "Pause", &root);
    big->move(60, 40);
    root.show();
    Overhang* shadow = big->shadow();
    ASSERT_NE(shadow, nullptr);
    EXPECT_EQ(shadow->parentWidget(), &root);
    // The button is at (60, 40) with side 56, so the shadow starts at (49, 29) and is 78 wide and
    // 87 high.
    EXPECT_EQ(shadow->geometry(), QRect(60 - 11, 40 - 11, 56 + 22, 56 + 22 + 9));
    EXPECT_TRUE(shadow->isVisible());
    big->move(100, 50);
    EXPECT_EQ(shadow->geometry().topLeft(), QPoint(100 - 11, 50 - 11));
    // Below the circle, where the shadow falls, a click reaches what is under it.
    EXPECT_EQ(root.childAt(128, 50 + 56 + 4), nullptr);

    QImage image(root.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    // Draws the children only, so the white fill stays wherever neither the button nor its shadow
    // paints.
    root.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_LT(qGray(image.pixel(128, 50 + 56 + 5)), 240) << "the shadow falls below the button";
    // The shadow reaches 11 + 9 = 20 below the button, to y 126, so y 136 must still be pure
    // white.
    EXPECT_EQ(image.pixel(128, 50 + 56 + 30), qRgb(255, 255, 255)) << "and ends within its reach";

    big->hide();
    EXPECT_FALSE(shadow->isVisible());
    QPointer<Overhang> gone(shadow);
    delete big;
    // The shadow is the button's sibling, so deleting the button does not delete it as a child.
    // Its own deletion may be deferred, and with no event loop running those events have to be
    // sent by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
}

// Buttons of 44 and 56 in a row, as a player's controls: the row centres them on one line,
// whether or not they cast a shadow.
TEST_F(PhoneControlsTest, ARowOfRoundButtonsOfTwoSizesSharesItsCentreLine) {
    auto* row = new QHBoxLayout(&root);
    row->setSpacing(12);
    std::vector<RoundButton*> buttons{new RoundButton(Icon::prev, 20, {RoundKind::surface, 44}, "Previous"),
                                      new RoundButton(Icon::play, 24, {RoundKind::ink, 56}, "Play"),
                                      new RoundButton(Icon::next, 24, {RoundKind::raised, 56}, "Next"),
                                      new RoundButton(Icon::shuffle, 20, {RoundKind::fill, 44}, "Shuffle")};
    for (RoundButton* button : buttons) row->addWidget(button);
    root.show();
    row->activate();
    // The centres are compared in the root's coordinates. A button of 44 must sit 6 lower than one
    // of 56, and counting a shadow in the height of some buttons would shift their circles off the
    // line.
    const double centre = buttons[0]->mapTo(&root, buttons[0]->circleRect().center()).y();
    for (RoundButton* button : buttons) {
        EXPECT_NEAR(button->mapTo(&root, button->circleRect().center()).y(), centre, 0.5) << button->accessibleName().toStdString();
        EXPECT_EQ(button->height(), static_cast<int>(button->roundStyle().size));
    }
}

TEST_F(PhoneControlsTest, ToggleIconDotLiftsAndKeepsItsPlace) {
    EXPECT_EQ(ToggleIconButton::dotLift(44), 3);
    EXPECT_EQ(ToggleIconButton::dotLift(40), 2);
    EXPECT_EQ(ToggleIconButton::dotLift(60), 11);

    int actions = 0;
    ToggleIconButton plain(Icon::shuffle, false, "Shuffle", 44, false, [&] { ++actions; });
    // The dot is 5 wide and centred, (44 - 5) / 2 = 19.5, and its lower edge is 3 above the
    // bottom, the lift for a button of 44.
    EXPECT_EQ(plain.dotRect(), QRectF(19.5, 44 - 3 - 5, 5, 5));
    EXPECT_EQ(plain.dotOpacity(), 0);
    const QSize before = plain.size();
    plain.setOn(true);
    EXPECT_EQ(plain.dotOpacity(), 1);
    // Turning the dot on must not change the size, or the row around the button would jump.
    EXPECT_EQ(plain.size(), before);
    QTest::mouseClick(&plain, Qt::LeftButton, {}, QPoint(22, 22));
    EXPECT_EQ(actions, 1);
    // The point (1, 1) is about 30 from the centre and the radius is 22, so this click is not
    // taken and the count stays at 1.
    QTest::mouseClick(&plain, Qt::LeftButton, {}, QPoint(1, 1));
    EXPECT_EQ(actions, 1);

    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&plain);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Shuffle");
    // The same interface is asked before and after the change, so it must read the button's
    // present state.
    EXPECT_TRUE(accessible->state().selected);
    plain.setOn(false);
    EXPECT_FALSE(accessible->state().selected);
}

TEST_F(PhoneControlsTest, ChipFillsOnASpringCentredInItsSquare) {
    auto* chip = new ToggleIconButton(Icon::repeatAll, false, "Repeat", 60, true, [] {}, &root);
    root.show();
    // A chip of 32 in a square of 60 leaves (60 - 32) / 2 = 14 on each side.
    EXPECT_EQ(chip->chipRect(), QRectF(14, 14, 32, 32));
    chip->setOn(true);
    advance(0.05);
    // Pins the shape of the spring, not just its end: after 0.05 s it is a little past halfway, so
    // a change of its stiffness, damping or frame steps shows up here.
    EXPECT_NEAR(chip->onAmount(), 0.509, 1e-3);
    advance(1);
    EXPECT_EQ(chip->onAmount(), 1);
}

// A flat translucent fill vanishes on a dark card of nearly its colour; the capsule's sheen
// and its bright top edge make it read.
TEST(GlassCapsuleTest, ReadsOnADarkCard) {
    struct Case {
        Appearance appearance;
        QColor card;
        int edge;  // the least difference in grey between the top edge and the card
        int body;  // and between the body, a quarter down, and the card
    };
    // The dark card has a grey of 41, so its top edge must reach at least 81 and its body at least
    // 49. The light card's grey is 234, where the edge must differ by 12 and the body must merely
    // not be darker.
    const Case cases[] = {{Appearance::darkAqua, QColor(0x26, 0x29, 0x33), 40, 8},
                          {Appearance::aqua, QColor(0xEC, 0xEB, 0xE7), 12, 0}};
    for (const auto& c : cases) {
        QImage image(200, 60, QImage::Format_ARGB32_Premultiplied);
        image.fill(c.card);
        QPainter painter(&image);
        drawGlassCapsule(painter, QRectF(20, 14, 160, 32), c.appearance);
        painter.end();
        const int card = qGray(c.card.rgb());
        // The edge may be lighter or darker than the card, hence the absolute value; the body
        // below is compared with its sign and may not be darker.
        EXPECT_GE(std::abs(qGray(image.pixel(100, 14)) - card), c.edge) << static_cast<int>(c.appearance);
        EXPECT_GE(qGray(image.pixel(100, 22)) - card, c.body) << static_cast<int>(c.appearance);
        // The round end has its centre at (36, 30) and a radius of 16. This pixel is about 20
        // away, so it must keep the card's exact colour.
        EXPECT_EQ(image.pixel(21, 15), c.card.rgb()) << "outside the capsule's round end";
    }
}

TEST_F(PhoneControlsTest, StatusPills) {
    EXPECT_EQ(StatusPill::padding(StatusPill::Kind::waiting).leading, 0);
    EXPECT_EQ(StatusPill::padding(StatusPill::Kind::waiting).trailing, 8);
    EXPECT_EQ(StatusPill::padding(StatusPill::Kind::demo).leading, 10);
    EXPECT_EQ(StatusPill::padding(StatusPill::Kind::demo).trailing, 14);
    EXPECT_EQ(StatusPill::spacing(StatusPill::Kind::waiting), 7);
    EXPECT_EQ(StatusPill::spacing(StatusPill::Kind::demo), 8);

    StatusPill waiting("Looking for your Mac", StatusPill::Kind::waiting);
    StatusPill demo("Demo mode", StatusPill::Kind::demo);
    EXPECT_EQ(waiting.height(), 36);
    EXPECT_EQ(demo.height(), 36);
    // The text is measured in the pill's own font, because its width depends on the fonts
    // installed on the machine.
    const double text = QFontMetricsF(toQFont(TextStyle::body14Medium())).horizontalAdvance("Demo mode");
    // Leading padding 10, then 18, spacing 8, the text and trailing padding 14. Rounding up keeps
    // the last fraction of a pixel from cutting the text.
    EXPECT_EQ(demo.sizeHint().width(), static_cast<int>(std::ceil(10 + 18 + 8 + text + 14)));
    for (StatusPill* pill : {&waiting, &demo}) {
        // A fixed appearance keeps the rendered colours independent of the desktop's setting.
        setAppearance(pill, Appearance::darkAqua);
        pill->resize(pill->sizeHint());
    }
    // Only the demo pill is outlined; the top edge of the waiting pill stays clear.
    const QImage w = renderWidget(waiting);
    const QImage d = renderWidget(demo);
    EXPECT_EQ(w.pixelColor(w.width() / 2, 0).alpha(), 0);
    // An outline of opacity 0.2 has an alpha of 51 out of 255; the margin of 3 allows for
    // smoothing and rounding.
    EXPECT_NEAR(d.pixelColor(d.width() / 2, 0).alpha(), qRound(0.2 * 255), 3);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&demo);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Demo mode");
}

TEST_F(PhoneControlsTest, LabelsKeepTheirLineAndHeight) {
    ConnectionPillLabel pill("A very long Mac name that goes on <b>and on</b> well past the pill", 40);
    // Too narrow for the name, so it must be cut with an ellipsis (0x2026) at the end and keep its
    // beginning.
    pill.resize(180, 40);
    EXPECT_EQ(pill.height(), 40);
    EXPECT_TRUE(pill.shownName().endsWith(QChar(0x2026)));
    EXPECT_TRUE(pill.shownName().startsWith("A very"));
    ConnectionPillLabel shortName("Studio", 36);
    // At the width it asks for itself, a label must show its whole name without an ellipsis.
    shortName.resize(shortName.sizeHint());
    EXPECT_EQ(shortName.shownName(), "Studio");

    SectionLabel section("Speakers");
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&section);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Heading);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Speakers");
}

TEST(ControlMathTest, PaletteIndex) {
    struct Case {
        const char* seed;
        int expected;
    };
    // After "demo-" a whole number that fits 64 signed bits picks the index directly, wrapped so
    // that it is never negative: 7 gives 2 of 5, and -7 gives 3 rather than -2. A plus sign and
    // leading zeros are accepted. Anything else is hashed whole: no digits, trailing letters, a
    // space, a different case, or a number one past the largest.
    const Case cases[] = {
        {"demo-0", 0}, {"demo-5", 0}, {"demo-7", 2}, {"demo-+3", 3}, {"demo-07", 2}, {"demo--7", 3},
        {"demo--5", 0}, {"demo-9223372036854775807", 2}, {"demo--9223372036854775808", 2},
        // Hashed, prefix included.
        {"", 1}, {"a", 0}, {"demo-", 3}, {"demo-x", 0}, {"demo-3a", 2}, {"Demo-3", 4},
        {"demo-99999999999999999999", 0}, {"demo-9223372036854775808", static_cast<int>(fnv1a32("demo-9223372036854775808") % 5)},
        {"demo-+-3", static_cast<int>(fnv1a32("demo-+-3") % 5)}, {"demo- 3", static_cast<int>(fnv1a32("demo- 3") % 5)},
    };
    for (const auto& c : cases) EXPECT_EQ(paletteIndex(c.seed, 5), c.expected) << '"' << c.seed << '"';
    EXPECT_EQ(fnv1a32(""), 0x811C9DC5u);
    EXPECT_EQ(fnv1a32("a"), 0xE40C292Cu);
    EXPECT_EQ(fnv1a32("demo-"), 0x939A9981u);
    // With no colours, or a negative count, the index is 0, so there is no division by zero.
    EXPECT_EQ(paletteIndex("demo-7", 0), 0);
    EXPECT_EQ(paletteIndex("anything", -3), 0);
    EXPECT_EQ(paletteIndex("demo-7", 1), 0);
}

TEST(ControlMathTest, VolumeSliderMaths) {
    // The knob's centre travels from 12 to 132 on a slider of 144, which leaves 120. A position is
    // turned into a value as (x - 12) / 120, so 72 gives 0.5, and positions beyond either end are
    // clamped.
    EXPECT_EQ(VolumeMath::usableLength(144, 24), 120);
    EXPECT_EQ(VolumeMath::valueAt(72, 144, 24), 0.5);
    EXPECT_EQ(VolumeMath::valueAt(12, 144, 24), 0);
    EXPECT_EQ(VolumeMath::valueAt(-40, 144, 24), 0);
    EXPECT_EQ(VolumeMath::valueAt(132, 144, 24), 1);
    EXPECT_EQ(VolumeMath::valueAt(500, 144, 24), 1);
    // A slider no longer than its knob would leave nothing or less; the length is held at 1 so
    // that dividing by it stays possible.
    EXPECT_EQ(VolumeMath::usableLength(20, 24), 1);
    EXPECT_EQ(VolumeMath::usableLength(24, 24), 1);
    EXPECT_EQ(VolumeMath::knobOffset(0.5, 144, 24), 60);
    // Not a number counts as 0, and 3 is clamped to 1, which puts the knob at the full 120.
    EXPECT_EQ(VolumeMath::knobOffset(std::nan(""), 144, 24), 0);
    EXPECT_EQ(VolumeMath::knobOffset(3, 144, 24), 120);
    // The fill runs to the knob's centre: 0 + 12 at the start and 120 + 12 at the end. Without a
    // knob it is never shorter than the line's thickness, here 4.
    EXPECT_EQ(VolumeMath::fillWidth(0, 144, 24, 4), 12);
    EXPECT_EQ(VolumeMath::fillWidth(0, 144, 0, 4), 4);
    EXPECT_EQ(VolumeMath::fillWidth(1, 144, 24, 4), 132);
    // A bare line is 12 high. With a knob the height is at least 44, and a knob larger than that
    // sets the height itself.
    EXPECT_EQ(VolumeMath::height(0), 12);
    EXPECT_EQ(VolumeMath::height(24), 44);
    EXPECT_EQ(VolumeMath::height(50), 50);
    EXPECT_EQ(clampUnit(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(clampUnit(-std::numeric_limits<double>::infinity()), 0);
    EXPECT_EQ(clampUnit(std::numeric_limits<double>::infinity()), 1);
    EXPECT_EQ(ProgressMath::seekFraction(50, 200), 0.25);
    EXPECT_EQ(ProgressMath::seekFraction(0.5, 1), 0.5);  // a line of 1 or less takes the raw x
    EXPECT_EQ(ProgressMath::seekFraction(0.5, 0), 0.5);
    // A position past the end is clamped; 250 / 200 would be 1.25.
    EXPECT_EQ(ProgressMath::seekFraction(250, 200), 1);
}

class VolumeSliderTest : public PhoneControlsTest {
protected:
    // Both callbacks write into one list, so a test can check that values fall between the start
    // and the end of editing. `QString::number` keeps six significant digits, which hides rounding
    // noise in the texts. The root owns the slider.
    VolumeSlider* make(double value, double knob) {
        auto* slider = new VolumeSlider(
            value, knob, Palette::track(), 4, "Volume", [this](double v) { calls.push_back("value " + QString::number(v).toStdString()); },
            [this](bool editing) { calls.push_back(editing ? "editing" : "done"); }, &root);
        slider->setGeometry(0, 0, 144, slider->height());
        return slider;
    }
    std::vector<std::string> calls;
};

TEST_F(VolumeSliderTest, ADragWritesBetweenItsEditingCalls) {
    VolumeSlider* slider = make(0.2, 24);
    root.show();
    EXPECT_EQ(slider->height(), 44);
    EXPECT_EQ(slider->usableLength(), 120);
    // The value 0.2 of 120 puts the knob's left edge at 24, and (44 - 24) / 2 = 10 centres it
    // vertically.
    EXPECT_EQ(slider->knobRect(), QRectF(24, 10, 24, 24));
    press(slider, QPointF(72, 22));
    move(slider, QPointF(102, 22));
    move(slider, QPointF(200, 22));
    release(slider, QPointF(200, 22));
    // The press already writes a value: (72 - 12) / 120 = 0.5. Then 102 gives 0.75, and 200,
    // beyond the slider, gives 1. Releasing at the same spot writes nothing more.
    EXPECT_EQ(calls, (std::vector<std::string>{"editing", "value 0.5", "value 0.75", "value 1", "done"}));
    EXPECT_EQ(slider->value(), 1);
    EXPECT_FALSE(slider->isDragging());
}

TEST_F(VolumeSliderTest, TheKnobGrowsWhileDragging) {
    VolumeSlider* slider = make(0.5, 24);
    root.show();
    press(slider, QPointF(72, 22));
    advance(1);
    // The value does not change in this test, so the growth comes from the press alone.
    EXPECT_NEAR(slider->knobScale(), 1.12, 1e-9);
    release(slider, QPointF(72, 22));
    advance(1);
    EXPECT_EQ(slider->knobScale(), 1);
}

TEST_F(VolumeSliderTest, ADisabledSliderIgnoresDragsButStillSteps) {
    VolumeSlider* slider = make(0.5, 24);
    slider->setEnabled(false);
    root.show();
    press(slider, QPointF(12, 22));
    move(slider, QPointF(20, 22));
    release(slider, QPointF(20, 22));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(slider->value(), 0.5);
    // Steps do not go through the mouse, so they work on a disabled slider too. A step writes its
    // value and then ends editing, without the call that starts a drag.
    slider->increment();
    EXPECT_EQ(calls, (std::vector<std::string>{"value 0.55", "done"}));
}

TEST_F(VolumeSliderTest, StepsClampAndEachEndsEditing) {
    VolumeSlider* slider = make(0.98, 24);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(slider);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Slider);
    EXPECT_EQ(accessible->text(QAccessible::Value), "98%");
    // A step is 0.05. From 0.98 it would reach 1.03 and is clamped to 1, and the next step down
    // counts from there to 0.95.
    slider->increment();
    EXPECT_EQ(slider->value(), 1);
    slider->decrement();
    EXPECT_NEAR(slider->value(), 0.95, 1e-12);
    EXPECT_EQ(calls, (std::vector<std::string>{"value 1", "done", "value 0.95", "done"}));
    slider->setValue(0.02);
    // The same step as a screen reader would ask for it: 0.02 less 0.05 is clamped to 0.
    accessible->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());
    EXPECT_EQ(slider->value(), 0);
}

TEST_F(VolumeSliderTest, NotANumberShowsAsEmpty) {
    VolumeSlider* slider = make(std::nan(""), 24);
    EXPECT_EQ(slider->knobRect().left(), 0);
    // Half the knob's width, the same as for a value of 0.
    EXPECT_EQ(slider->fillRect().width(), 12);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(slider);
    EXPECT_EQ(accessible->text(QAccessible::Value), "0%");
    // Steps must start from 0 here. Adding 0.05 to a value that is not a number would leave it so
    // for good.
    slider->increment();
    EXPECT_NEAR(slider->value(), 0.05, 1e-12);
}

TEST_F(VolumeSliderTest, AKnoblessSliderTakesTouchesAroundItsLine) {
    VolumeSlider* slider = make(0.5, 0);
    slider->setGeometry(40, 40, 144, slider->height());
    EXPECT_EQ(slider->height(), 12);
    EXPECT_EQ(slider->sizeHint().height(), 12);
    EXPECT_EQ(slider->controlRect(), QRectF(0, 0, 144, 12));
    EXPECT_EQ(slider->usableLength(), 144);
    root.show();
    ASSERT_NE(slider->touchMargin(), nullptr);
    // The margin reaches 16 beyond each side of the slider: from (24, 24), 176 wide and 44 high.
    EXPECT_EQ(slider->touchMargin()->geometry(), QRect(40 - 16, 40 - 16, 144 + 32, 12 + 32));
    // 14 points above the line and left of it: the touch margin takes it for the slider.
    const QPoint above(40 - 12, 40 - 14);
    QWidget* under = root.childAt(above);
    ASSERT_EQ(under, slider->touchMargin());
    // The event is given in the margin's own coordinates. In the slider's it is 12 left of the
    // line, so the value is clamped to 0.
    press(under, above - under->pos());
    release(under, above - under->pos());
    EXPECT_EQ(calls, (std::vector<std::string>{"editing", "value 0", "done"}));
    // On the line itself the slider takes the press.
    EXPECT_EQ(root.childAt(40 + 72, 40 + 6), slider);
    // Beyond the margin nothing does.
    EXPECT_EQ(root.childAt(40 + 72, 40 - 17), nullptr);
}

// A slider in a column is as high as its control: its neighbours sit right against it, and
// its touch margin reaches over them.
TEST_F(VolumeSliderTest, ASlidersLayoutHeightExcludesItsTouchMargins) {
    auto* column = new QVBoxLayout(&root);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* above = new QWidget;
    above->setFixedHeight(20);
    column->addWidget(above);
    VolumeSlider* bare = make(0.5, 0);
    column->addWidget(bare);
    VolumeSlider* knobbed = make(0.5, 24);
    column->addWidget(knobbed);
    column->addStretch(1);
    root.show();
    column->activate();
    // The layout replaces the geometry that `make` set. The bare slider starts right below the 20
    // of its neighbour and, being 12 high, puts the next one at 32; its touch margin of 16 is not
    // counted.
    EXPECT_EQ(bare->geometry().top(), 20);
    EXPECT_EQ(bare->height(), 12);
    EXPECT_EQ(knobbed->geometry().top(), 32);
    EXPECT_EQ(knobbed->height(), 44);
    // With a knob the control is already 44 high, so it has no separate margin.
    EXPECT_EQ(knobbed->touchMargin(), nullptr);
}

class ProgressLineTest : public PhoneControlsTest {
protected:
    // An empty `seek` makes a line that cannot be dragged. The line is 200 wide and lasts 200 by
    // default, so a fraction of 0.25 is both 50 across and 50 in time. The formatter's "t" tells a
    // label made from a drag apart from the texts passed in.
    ProgressLine* make(bool bare, double fraction, bool seekable, double duration = 200) {
        ProgressLine::Seek seek;
        if (seekable) seek = [this](double f) { seeks.push_back(f); };
        auto* line = new ProgressLine(fraction, "1:00", "3:20", bare, duration,
                                      [](double s) { return QString("t%1").arg(s); }, seek, &root);
        line->setGeometry(0, 0, 200, line->sizeHint().height());
        return line;
    }
    // Uses the line's present rectangle, so the line must have its final size before this is
    // called.
    QPointF at(ProgressLine* line, double fraction) {
        const QRectF r = line->lineRect();
        return {r.left() + fraction * r.width(), r.center().y()};
    }
    std::vector<double> seeks;
};

TEST_F(ProgressLineTest, ShownFractionIsClamped) {
    ProgressLine* line = make(true, 1.3, true);
    EXPECT_EQ(line->shownFraction(), 1);
    line->setFraction(-0.2);
    EXPECT_EQ(line->shownFraction(), 0);
    line->setFraction(std::nan(""));
    EXPECT_EQ(line->shownFraction(), 0);
    EXPECT_EQ(line->lineRect(), QRectF(0, 0, 200, 12));
    // The line is 200 by 12 and its touch area reaches 16 beyond it on each side, which gives 232
    // by 44.
    EXPECT_EQ(line->touchRect(), QRectF(-16, -16, 232, 44));
    EXPECT_EQ(line->thickness(), 6);
}

// The line's touch area reaches 16 beyond it; what lies outside the widget is taken by its
// margin, so the widget is only as high as what it shows.
TEST_F(ProgressLineTest, TheTouchAreaAroundTheLineLiesOutsideItsLayoutSize) {
    EXPECT_LE(make(false, 0.1, true)->sizeHint().height(), 20);
    ProgressLine* line = make(true, 0.1, true);
    line->move(30, 60);
    EXPECT_EQ(line->sizeHint().width(), 280);
    EXPECT_EQ(line->lineRect().top(), 0);
    root.show();
    const QRectF onLine = line->lineRect().translated(line->pos());
    // A quarter along the line and 12 above it: x is 30 + 50 = 80 and y is 60 - 12 = 48, outside
    // the widget but within the 16 of its margin.
    const QPoint above(qRound(onLine.left() + 0.25 * onLine.width()), qRound(onLine.top()) - 12);
    QWidget* under = root.childAt(above);
    ASSERT_NE(under, nullptr);
    ASSERT_EQ(under, line->touchMargin());
    press(under, above - under->pos());
    release(under, above - under->pos());
    ASSERT_EQ(seeks.size(), 1u);
    // The point was rounded to whole pixels on the way, so the fraction is only compared within
    // 0.01.
    EXPECT_NEAR(seeks[0], 0.25, 0.01);
}

TEST_F(ProgressLineTest, WithoutASeekADragDoesNothing) {
    ProgressLine* line = make(true, 0.4, false);
    root.show();
    press(line, at(line, 0.8));
    move(line, at(line, 0.9));
    release(line, at(line, 0.9));
    // Without a seek the drag never begins: there is no dragged spot, and the fraction and label
    // stay as given.
    EXPECT_FALSE(line->dragged());
    EXPECT_EQ(line->shownFraction(), 0.4);
    EXPECT_EQ(line->leftLabel(), "1:00");
}

TEST_F(ProgressLineTest, DragLabelsAndTheEnds) {
    ProgressLine* bare = make(true, 0.1, true);
    root.show();
    press(bare, at(bare, 0.25));
    EXPECT_EQ(bare->dragged(), 0.25);
    // While dragging, the left label shows the time at the finger, 0.25 of 200. On a bare line the
    // right one shows what remains, 150; the other kind, further down, keeps its total there.
    EXPECT_EQ(bare->leftLabel(), "t50");
    EXPECT_EQ(bare->rightLabel(), "-t150");
    // Releases in the touch margin beyond the ends seek to the ends exactly.
    move(bare, QPointF(bare->width() + 10, 20));
    release(bare, QPointF(bare->width() + 10, 20));
    // One entry after a press, a move and a release: seeking happens on the release, not on the
    // way.
    EXPECT_EQ(seeks, std::vector<double>{1.0});
    press(bare, QPointF(-10, 20));
    release(bare, QPointF(-10, 20));
    EXPECT_EQ(seeks, (std::vector<double>{1.0, 0.0}));

    ProgressLine* full = make(false, 0.1, true);
    press(full, at(full, 0.25));
    EXPECT_EQ(full->leftLabel(), "t50");
    EXPECT_EQ(full->rightLabel(), "3:20");
    release(full, at(full, 0.25));

    // With a duration of 0 a fraction cannot be turned into a time, so both labels keep their
    // given texts during the drag.
    ProgressLine* noDuration = make(true, 0.1, true, 0);
    press(noDuration, at(noDuration, 0.25));
    EXPECT_EQ(noDuration->leftLabel(), "1:00");
    EXPECT_EQ(noDuration->rightLabel(), "3:20");
    release(noDuration, at(noDuration, 0.25));
}

TEST_F(ProgressLineTest, TheReleasedSpotStaysForPoint6Seconds) {
    ProgressLine* line = make(false, 0.1, true);
    root.show();
    press(line, at(line, 0.5));
    advance(1);
    EXPECT_NEAR(line->knobSize(), 16, 1e-9);
    release(line, at(line, 0.5));
    EXPECT_EQ(seeks.size(), 1u);
    // After the release the line stays at 0.5 rather than jumping back to the old 0.1 while the
    // player catches up. The check at 0.59 s is just before the limit and the one at 0.61 s just
    // after it.
    advance(0.59);
    EXPECT_EQ(line->dragged(), 0.5);
    EXPECT_EQ(line->shownFraction(), 0.5);
    advance(0.02);
    EXPECT_FALSE(line->dragged());
    // Nobody gave the line a new fraction, so it falls back to the one it was made with.
    EXPECT_NEAR(line->shownFraction(), 0.1, 1e-12);
    advance(1);
    EXPECT_EQ(line->knobSize(), 12);
}

TEST_F(ProgressLineTest, AnEarlierReleaseNeverClearsALaterDrag) {
    ProgressLine* line = make(true, 0.1, true);
    root.show();
    press(line, at(line, 0.3));
    release(line, at(line, 0.3));
    // Counted from the first release, its clear is due at 0.6. The second drag starts at 0.3 and
    // is still held at 0.7, so a clear that did not check which release it belongs to would wipe
    // it out.
    advance(0.3);
    // A second drag starts while the first release's clear is pending.
    press(line, at(line, 0.6));
    advance(0.4);  // the first clear is due here
    ASSERT_TRUE(line->dragged());
    EXPECT_NEAR(*line->dragged(), 0.6, 1e-12);
    move(line, at(line, 0.7));
    release(line, at(line, 0.7));
    // The second release starts its own 0.6 s: after 0.5 the spot is still held, and after 0.61 it
    // is gone.
    advance(0.5);
    EXPECT_NEAR(line->dragged().value_or(-1), 0.7, 1e-12);
    advance(0.11);
    EXPECT_FALSE(line->dragged());
    EXPECT_EQ(seeks.size(), 2u);
}

TEST_F(PhoneControlsTest, SearchingDotsStepAlong) {
    auto* dots = new SearchingDots(&root);
    setAppearance(&root, Appearance::darkAqua);
    EXPECT_EQ(dots->size(), QSize(23, 5));
    root.show();
    // Collects the addresses of the palette's colours, so the checks below compare which colour a
    // dot is heading for, not how it looks at the moment.
    auto targets = [dots] {
        std::vector<const Color*> out;
        for (int i = 0; i < 3; ++i) out.push_back(&dots->targetColour(i));
        return out;
    };
    const Color* m = &Palette::muted();
    const Color* d = &Palette::dim();
    const Color* t = &Palette::track();
    EXPECT_EQ(targets(), (std::vector<const Color*>{m, d, t}));
    // A step takes 0.45 s, so the phase is still 0 at 0.44 and changes with the next 0.01.
    advance(0.44);
    EXPECT_EQ(dots->phase(), 0);
    advance(0.01);
    EXPECT_EQ(dots->phase(), 1);
    // Each step moves the colours one dot to the right, and the last one comes round to the front.
    EXPECT_EQ(targets(), (std::vector<const Color*>{t, m, d}));
    // Mid-way through the 0.3 s ease the middle dot is between dim and muted.
    advance(0.15);
    const QColor middle = dots->dotColour(1);
    EXPECT_GT(middle.red(), 0x6E);
    EXPECT_LT(middle.red(), 0xA2);
    // The ease has now had its full 0.3 s, so the colour must match exactly. Another 0.15
    // completes the 0.45 s to the next step.
    advance(0.15);
    EXPECT_EQ(dots->dotColour(1), toQColor(Palette::muted(), Appearance::darkAqua));
    advance(0.15);
    EXPECT_EQ(dots->phase(), 2);
    EXPECT_EQ(targets(), (std::vector<const Color*>{d, t, m}));
    advance(0.45);
    EXPECT_EQ(dots->phase(), 0);
    // Off screen it stops.
    dots->hide();
    // Long enough for four steps if the dots kept running while hidden. After `show` a whole 0.45
    // s is again needed for the first step.
    advance(2);
    EXPECT_EQ(dots->phase(), 0);
    dots->show();
    advance(0.45);
    EXPECT_EQ(dots->phase(), 1);
}

TEST(PlaceholderCoverTest, GlowsFollowTheWidthOnly) {
    const auto a = PlaceholderCover::firstGlow(QRectF(0, 0, 100, 50));
    const auto b = PlaceholderCover::secondGlow(QRectF(0, 0, 100, 50));
    // The radii are 0.55 and 0.6 of the width. Doubling the width doubles them, while a height of
    // 400 in place of 50 leaves the first at 55.
    EXPECT_DOUBLE_EQ(a.radius, 55);
    EXPECT_DOUBLE_EQ(b.radius, 60);
    EXPECT_EQ(a.centre, QPointF(30, 14));
    EXPECT_EQ(b.centre, QPointF(78, 39));
    EXPECT_DOUBLE_EQ(PlaceholderCover::firstGlow(QRectF(0, 0, 200, 50)).radius, 110);
    EXPECT_DOUBLE_EQ(PlaceholderCover::secondGlow(QRectF(0, 0, 200, 50)).radius, 120);
    EXPECT_DOUBLE_EQ(PlaceholderCover::firstGlow(QRectF(0, 0, 100, 400)).radius, 55);

    PlaceholderCover cover("demo-7");
    // The seed picks the palette by the number after "demo-": 7 wraps to 2, as in the palette
    // index test with five colours.
    EXPECT_EQ(cover.palette(), 2);
    cover.resize(64, 64);
    const QImage image = renderWidget(cover);
    // Opaque everywhere: a cover has no holes.
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 255);
    EXPECT_EQ(image.pixelColor(63, 63).alpha(), 255);
}

}  // namespace
}  // namespace brevanto::testing
