/*
 * Drives the menu's tile and rows with synthetic mouse, key and hover events and reads back their
 * geometry, colours, animation values and accessibility texts. Time is manual: the root carries a
 * frame ticker made from the fixture's loop, its child widgets animate on it, and advance() moves
 * it, so a half-way value can be checked without waiting. Tests that need no motion make their
 * widgets outside the root. Children of the root are created with plain new and deleted by it.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QHoverEvent>
#include <QShortcut>
#include <QTest>
#include <QVBoxLayout>

#include "KitTestSupport.h"
#include "animation/FrameTicker.h"
#include "controls/Painting.h"
#include "menu/FoldRow.h"
#include "menu/MenuTile.h"
#include "menu/QuitRow.h"
#include "runtime/ManualLoop.h"
#include "style/Environment.h"

namespace brevanto::testing {
namespace {

// A root with a manual frame clock, in the panel's dark appearance.
class MenuRowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        setFrameTicker(&root, FrameTicker::create(loop));
        setAppearance(&root, Appearance::darkAqua);
        // Lets show() make the root and its children visible to Qt without a window appearing on
        // the screen.
        root.setAttribute(Qt::WA_DontShowOnScreen);
    }

    // Sends the event straight to the widget, so the real pointer plays no part. sendEvent()
    // delivers before it returns and does not take ownership, which is why the event can live on
    // the stack.
    static void hover(QWidget* widget, QPointF at) {
        QHoverEvent enter(QEvent::HoverEnter, at, at, QPointF(-1, -1));
        QApplication::sendEvent(widget, &enter);
    }
    static void unhover(QWidget* widget) {
        QHoverEvent leave(QEvent::HoverLeave, QPointF(-1, -1), QPointF(-1, -1), QPointF(1, 1));
        QApplication::sendEvent(widget, &leave);
    }
    void advance(double s) { loop->advanceBy(seconds(s)); }

    // Declared before root, so that root and its widgets are destroyed first, while this handle to
    // the loop is still held.
    ManualLoopPtr loop = ManualLoop::create();
    QWidget root;
};

TEST_F(MenuRowsTest, TileColoursFilledAndNot) {
    const QColor ink(0xEC, 0xEA, 0xE4);
    for (qreal dpr : {1.0, 2.0}) {
        MenuTile tile(Icon::moon, "Dark mode on", false);
        setAppearance(&tile, Appearance::darkAqua);
        tile.resize(143, 80);
        QImage image = renderWidget(tile, dpr);
        // The faint fill, away from the icon and the text.
        QColor faint = image.pixelColor(QPoint(130, 30) * dpr);
        // 0.10 * 255 is 25.5, rounded to 26.
        EXPECT_NEAR(faint.alpha(), qRound(0.10 * 255), 3) << dpr;
        // The wider tolerance allows for the image format: at an alpha near 26 a premultiplied
        // channel has only about 26 steps, so turning it back into a full colour moves it by
        // several units.
        EXPECT_TRUE(closeTo(QColor(faint.red(), faint.green(), faint.blue()), ink, 8)) << dpr;

        tile.setFilled(true);  // no frame clock: at once
        image = renderWidget(tile, dpr);
        // closeTo() compares alpha too, and ink is opaque, so the filled tile must be opaque as
        // well.
        EXPECT_TRUE(closeTo(image.pixelColor(QPoint(130, 30) * dpr), ink)) << dpr;
        // The rounded corner stays clear.
        EXPECT_EQ(image.pixelColor(QPoint(0, 0)).alpha(), 0) << dpr;
    }
}

TEST_F(MenuRowsTest, TileGrowsForItsTextUpToThreeLines) {
    MenuTile tile(Icon::activity, "Mac stays awake", false);
    // A short text leaves the tile at its minimum height of 80.
    EXPECT_EQ(tile.heightForWidth(143), 80);
    MenuTile wordy(Icon::activity, "A tile text that runs on and on across more lines than usual", false);
    const int tall = wordy.heightForWidth(143);
    EXPECT_GT(tall, 80);
    MenuTile endless(Icon::activity, QString("word ").repeated(60), false);
    // Never more than three lines, however long the text.
    const FittedBlock block = fitBlock(QString("word ").repeated(60), TextStyle::body13Medium(), 143 - 24, 3, 0.85);
    EXPECT_EQ(block.lines.size(), 3);
    // 0.85 of 13 is 11.05: the smallest whole size at or above it is 12.
    EXPECT_NEAR(block.scale, 12.0 / 13.0, 1e-9);
    // 50 points of fixed height are added to the height of the fitted text, and the sum is rounded
    // up so that the last line is not cut.
    EXPECT_EQ(endless.heightForWidth(143), static_cast<int>(std::ceil(12 + 20 + 6 + block.height() + 12)));
}

TEST_F(MenuRowsTest, TileHoverEasesOutOverPoint12Seconds) {
    auto* tile = new MenuTile(Icon::moon, "Dark mode off", false, &root);
    tile->resize(143, 80);
    root.show();
    EXPECT_EQ(tile->hoverAlpha(), 0.10);
    hover(tile, QPointF(70, 40));
    EXPECT_TRUE(tile->hovered());
    advance(0.06);
    // Half-way through, only the range is checked, so the shape of the easing is not fixed here.
    EXPECT_GT(tile->hoverAlpha(), 0.10);
    EXPECT_LT(tile->hoverAlpha(), 0.15);
    advance(0.06);
    EXPECT_DOUBLE_EQ(tile->hoverAlpha(), 0.15);
    unhover(tile);
    // Leaving takes the same 0.12 seconds back to the resting value.
    advance(0.12);
    EXPECT_DOUBLE_EQ(tile->hoverAlpha(), 0.10);
}

TEST_F(MenuRowsTest, TileFillsOnASpringAndReadsAsSelected) {
    auto* tile = new MenuTile(Icon::activity, "Mac stays awake", false, &root);
    tile->resize(143, 80);
    root.show();
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(tile);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Mac stays awake");
    EXPECT_FALSE(accessible->state().selected);
    tile->setFilled(true);
    // The accessible state follows the setting at once, before the first frame of the spring; only
    // the painted amount takes time.
    EXPECT_TRUE(accessible->state().selected);
    advance(0.05);
    EXPECT_NEAR(tile->filledAmount(), 0.509, 1e-3);
    advance(1);
    // Compared exactly: the spring has to finish on 1 itself and not merely close to it.
    EXPECT_EQ(tile->filledAmount(), 1);
}

TEST_F(MenuRowsTest, TilePressGivesWay) {
    auto* tile = new MenuTile(Icon::lock, "Lock", false, &root);
    tile->resize(143, 80);
    root.show();
    int clicks = 0;
    QObject::connect(tile, &QAbstractButton::clicked, [&] { ++clicks; });
    QTest::mousePress(tile, Qt::LeftButton, {}, QPoint(70, 40));
    // Long enough for the press to settle while the button is still held down.
    advance(1);
    EXPECT_NEAR(tile->press().scale(), 0.95, 1e-9);
    // The tile only shrinks. It does not fade, unlike the log row tested further down.
    EXPECT_EQ(tile->press().opacity(), 1);
    QTest::mouseRelease(tile, Qt::LeftButton, {}, QPoint(70, 40));
    advance(1);
    EXPECT_EQ(tile->press().scale(), 1);
    EXPECT_EQ(clicks, 1);
    // The rounded corners take no clicks.
    QTest::mouseClick(tile, Qt::LeftButton, {}, QPoint(1, 1));
    // The point (1, 1) lies inside the widget's rectangle but outside its rounded shape, so the
    // count stays at 1.
    EXPECT_EQ(clicks, 1);
}

TEST_F(MenuRowsTest, FoldRowHighlightReachesBeyondTheRow) {
    auto* row = new FoldRow("Paired iPhones", QString("2"), false, &root);
    // Placed 10 points further out on each side than the 292-point row.
    row->setGeometry(4, 0, 292 + 20, FoldRow::kHeight);
    root.show();
    // The widget is 312 wide, and 10 on each side belongs to the highlight alone, which leaves 292
    // for the row.
    EXPECT_EQ(row->rowRect(), QRectF(10, 0, 292, 40));
    EXPECT_EQ(row->hoverRect(), QRectF(0, 0, 312, 40));
    EXPECT_EQ(row->hoverAlpha(), 0);
    // The outset is not part of the row: no hover there.
    hover(row, QPointF(5, 20));
    // x = 5 is within the widget but left of the row, which starts at 10.
    EXPECT_FALSE(row->hovered());
    hover(row, QPointF(100, 20));
    EXPECT_TRUE(row->hovered());
    advance(0.12);
    EXPECT_DOUBLE_EQ(row->hoverAlpha(), 0.08);
    unhover(row);
    advance(0.06);
    // Checked half-way, so that a highlight which vanishes at once would fail.
    EXPECT_GT(row->hoverAlpha(), 0);
    advance(0.06);
    EXPECT_EQ(row->hoverAlpha(), 0);

    int clicks = 0;
    QObject::connect(row, &QAbstractButton::clicked, [&] { ++clicks; });
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(5, 20));
    // Clicks obey the same limit as hover: x = 5 does nothing, x = 100 counts.
    EXPECT_EQ(clicks, 0);
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(100, 20));
    EXPECT_EQ(clicks, 1);
}

TEST_F(MenuRowsTest, FoldRowChevronTurnsAtOnceOrWithTheFold) {
    auto* row = new FoldRow("Settings", std::nullopt, false, &root);
    root.show();
    row->setOpen(true);
    EXPECT_EQ(row->chevronAngle(), 90);
    // The second argument asks for the animated turn. Without it, as above, the angle jumps to its
    // end value.
    row->setOpen(false, true);
    advance(0.05);
    EXPECT_GT(row->chevronAngle(), 0);
    EXPECT_LT(row->chevronAngle(), 90);
    advance(1);
    EXPECT_EQ(row->chevronAngle(), 0);
}

TEST_F(MenuRowsTest, FoldRowAccessibility) {
    FoldRow row("Settings", std::nullopt, false);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&row);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Settings");
    EXPECT_EQ(accessible->text(QAccessible::Value), "");
    EXPECT_EQ(accessible->text(QAccessible::Description), "Collapsed");
    // The interface is not fetched again, so the texts below must be read from the row at the time
    // of the call.
    row.setOpen(true);
    row.setValue(QString("3"));
    EXPECT_EQ(accessible->text(QAccessible::Value), "3");
    EXPECT_EQ(accessible->text(QAccessible::Description), "Expanded");
}

TEST_F(MenuRowsTest, MenuPressScalesAndFades) {
    auto* row = new LogRow(&root);
    row->setGeometry(0, 0, 312, FoldRow::kHeight);
    root.show();
    EXPECT_EQ(row->text(), "Show log");
    QTest::mousePress(row, Qt::LeftButton, {}, QPoint(100, 20));
    advance(0.04);
    // Part of the way into the press the scale must lie strictly between 1 and the final 0.96.
    EXPECT_LT(row->press().scale(), 1);
    EXPECT_GT(row->press().scale(), 0.96);
    advance(1);
    EXPECT_NEAR(row->press().scale(), 0.96, 1e-9);
    EXPECT_NEAR(row->press().opacity(), 0.85, 1e-9);
    QTest::mouseRelease(row, Qt::LeftButton, {}, QPoint(100, 20));
    advance(1);
    EXPECT_EQ(row->press().scale(), 1);
    EXPECT_EQ(row->press().opacity(), 1);
}

TEST_F(MenuRowsTest, QuitRowQuitsByClickAndByCtrlQ) {
    // Declared before the window, because the row's callback refers to it and the row lives as
    // long as the window.
    int quits = 0;
    // A real window, so that it can be the active one for its shortcut.
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* quit = new QuitRow([&] { ++quits; });
    // Gives the row to the window, which deletes it; the raw pointer stays valid until the end of
    // the test.
    layout->addWidget(quit);
    window.resize(320, 60);
    window.show();
    EXPECT_EQ(quit->text(), "Quit Brevanto");
    EXPECT_STREQ(QuitRow::kKeyLabel, "Ctrl+Q");
    EXPECT_EQ(quit->height(), QuitRow::kHeight);
    // The row leaves 4 points free on each side, hence the width minus 8. The click at x = 1 below
    // falls into that margin and must not quit.
    EXPECT_EQ(quit->rowRect(), QRectF(4, 0, quit->width() - 8, 32));

    QTest::mouseClick(quit, Qt::LeftButton, {}, quit->rowRect().center().toPoint());
    EXPECT_EQ(quits, 1);
    QTest::mouseClick(quit, Qt::LeftButton, {}, QPoint(1, 16));
    EXPECT_EQ(quits, 1);

    EXPECT_EQ(quit->shortcut()->key(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    window.activateWindow();
    // A window shortcut fires only in the active window, so the key presses below mean nothing
    // until activation has arrived.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // Sent to the window and not to the row: the shortcut has to work wherever the focus is.
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 2);
    QTest::keyClick(&window, Qt::Key_Q);
    EXPECT_EQ(quits, 2);
    // The hover fill is not animated.
    hover(quit, QPointF(100, 16));
    // Read without advancing any clock, so the value must be there as soon as the event is
    // handled.
    EXPECT_DOUBLE_EQ(quit->hoverAlpha(), 0.10);
}

}  // namespace
}  // namespace brevanto::testing
