// The window table's answers that need no display: work areas from docks' struts, and the
// screens in the screen list's space.
#include <gtest/gtest.h>

#include "platform/linux/WindowTable.h"

namespace brevanto {
namespace {

// Builds the smallest window that can reserve space. An empty vector stands for a window that
// declares no strut.
DesktopWindow dock(std::vector<std::int64_t> strut) {
    DesktopWindow w;
    w.layer = 1;
    w.strut = std::move(strut);
    return w;
}

// Strut values count from the root's edges: left, right, top and bottom depth, then a start and
// end pair for each edge in that order.
TEST(WindowTable, EachMonitorLosesOnlyTheStrutsThatCrossIt) {
    // Two 1280x800 monitors side by side under a 2560x800 root.
    const Rect root{0, 0, 2560, 800}, first{0, 0, 1280, 800}, second{1280, 0, 1280, 800};
    struct Case {
        const char* what;
        std::vector<std::int64_t> strut;
        Rect onFirst, onSecond;
    } cases[] = {
        {"a top panel over the first only", {0, 0, 30, 0, 0, 0, 0, 0, 0, 1279, 0, 0}, {0, 30, 1280, 770}, second},
        {"a top panel over both", {0, 0, 24, 0, 0, 0, 0, 0, 0, 2559, 0, 0}, {0, 24, 1280, 776}, {1280, 24, 1280, 776}},
        {"a bottom dock on the second", {0, 0, 0, 48, 0, 0, 0, 0, 0, 0, 1500, 2000}, first, {1280, 0, 1280, 752}},
        {"a left dock", {64, 0, 0, 0, 0, 799, 0, 0, 0, 0, 0, 0}, {64, 0, 1216, 800}, second},
        {"a right dock", {0, 40, 0, 0, 0, 0, 100, 700, 0, 0, 0, 0}, first, {1280, 0, 1240, 800}},
        {"no strut", {}, first, second},
    };
    // Both monitors get the same window list, so each case also checks the one that must stay
    // whole. The bottom dock spans x 1500 to 2000: the second monitor keeps 800 - 48 = 752 rows,
    // the first ends at 1279 and loses nothing.
    for (const Case& c : cases) {
        const std::vector<DesktopWindow> windows{dock(c.strut)};
        EXPECT_EQ(workAreaWithoutStruts(first, root, windows), c.onFirst) << c.what;
        EXPECT_EQ(workAreaWithoutStruts(second, root, windows), c.onSecond) << c.what;
    }
}

// Here the flip starts from top-down monitor frames and yields bottom-up screens.
TEST(WindowTable, ScreensAreFlippedFromTheFirstMonitorAndTheMainOneHoldsTheActiveWindow) {
    WindowTable table;
    table.monitors = {{"A", {0, 0, 1280, 800}, {0, 30, 1280, 770}}, {"B", {1280, 100, 1024, 700}, {1280, 100, 1024, 700}}};
    DesktopWindow w;
    w.id = 9;
    w.frame = {1400, 200, 300, 200};
    table.windows = {w};
    // Names the window by id. Its frame starts at x = 1400, inside B, so B becomes main.
    table.active = 9;
    const Screens screens = table.screens();
    ASSERT_EQ(screens.list.size(), 2u);
    EXPECT_EQ(screens.list[0].frame, (Rect{0, 0, 1280, 800}));
    EXPECT_EQ(screens.list[0].visibleFrame, (Rect{0, 0, 1280, 770}));
    // B's bottom edge is at 100 + 700 = 800, level with A's, so its flipped y is 800 - 800 = 0.
    EXPECT_EQ(screens.list[1].frame, (Rect{1280, 0, 1024, 700}));
    // The main screen is a zero-based index, while the screen numbers below count from 1.
    EXPECT_EQ(screens.main, std::optional<std::size_t>(1));
    EXPECT_EQ(screens.list[0].number, std::optional<std::int64_t>(1));
    EXPECT_EQ(screens.list[1].number, std::optional<std::int64_t>(2));
}

}  // namespace
}  // namespace brevanto
