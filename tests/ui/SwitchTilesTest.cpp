// The panel's tiles: the words and icons of the switches, what a click asks of the model, and
// the grid the tiles sit in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLayout>

#include "PanelFixture.h"
#include "menu/MacSwitchLabels.h"
#include "menu/MenuTile.h"
#include "panel/SwitchTiles.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The flags after the switch are whether it is on and whether it needs permission. Permission
// changes the words of dark mode alone, and then the on flag no longer matters.
TEST(MacSwitchLabelsTest, EachSwitchSaysWhatItIsDoingAndOnlyDarkModeAsksForPermission) {
    struct Case {
        MacSwitch which;
        const char* on;
        const char* off;
        const char* needingPermissionOn;
        const char* needingPermissionOff;
    };
    // For every switch but dark mode the last two texts repeat the first two.
    const std::vector<Case> cases{
        {MacSwitch::darkMode, "Dark mode is on", "Dark mode is off", "Allow dark mode on the Mac",
         "Allow dark mode on the Mac"},
        {MacSwitch::keepAwake, "Mac stays awake", "Mac can sleep", "Mac stays awake", "Mac can sleep"},
        {MacSwitch::hideDesktop, "Desktop icons are hidden", "Desktop icons are showing", "Desktop icons are hidden",
         "Desktop icons are showing"},
        {MacSwitch::screenSaver, "Screen saver is running", "Start screen saver", "Screen saver is running",
         "Start screen saver"},
        {MacSwitch::screenSaverEnabled, "Screen saver is enabled", "Screen saver is disabled",
         "Screen saver is enabled", "Screen saver is disabled"},
        {MacSwitch::displayOff, "Display is off", "Display is on", "Display is off", "Display is on"},
    };
    for (const auto& c : cases) {
        const std::string name(codec::rawValue(c.which));
        EXPECT_EQ(MacSwitchLabels::label(c.which, true, false), c.on) << name;
        EXPECT_EQ(MacSwitchLabels::label(c.which, false, false), c.off) << name;
        EXPECT_EQ(MacSwitchLabels::label(c.which, true, true), c.needingPermissionOn) << name;
        EXPECT_EQ(MacSwitchLabels::label(c.which, false, true), c.needingPermissionOff) << name;
    }
    EXPECT_EQ(MacSwitchLabels::label(MacAction::lock), "Lock");
    EXPECT_EQ(MacSwitchLabels::label(MacAction::sleep), "Sleep");
}

// Walks the enums in their declared order, switches before actions, so adding or moving a case
// changes this list.
TEST(MacSwitchLabelsTest, IconsOfTheSwitchesAndActions) {
    std::vector<Icon> icons;
    for (MacSwitch which : codec::allCases<MacSwitch>()) icons.push_back(MacSwitchLabels::icon(which));
    for (MacAction action : codec::allCases<MacAction>()) icons.push_back(MacSwitchLabels::icon(action));
    EXPECT_THAT(icons, ElementsAre(Icon::moon, Icon::activity, Icon::folder, Icon::image, Icon::time, Icon::monitor,
                                   Icon::lock, Icon::power));
}

// The tiles come out in a fixed order whatever the order of the states: dark mode 0, keep awake 1,
// desktop icons 2, screen saver 3 and 4, display 5, lock 6, sleep 7. A switch tile is filled only
// when its state is on and needs no permission.
TEST(SwitchTileListTest, SwitchesTheListLacksAreOffAndActionsAreNeverFilled) {
    struct Case {
        const char* what;
        std::vector<SwitchState> states;
        std::vector<std::string> texts;
        std::vector<bool> filled;
    };
    // In the second case keep awake is listed first yet still lands at index 1, filled. Dark mode
    // is on as well, but needing permission leaves index 0 unfilled and changes its words.
    const std::vector<Case> cases{
        {"nothing known",
         {},
         {"Dark mode is off", "Mac can sleep", "Desktop icons are showing", "Start screen saver",
          "Screen saver is disabled", "Display is on", "Lock", "Sleep"},
         {false, false, false, false, false, false, false, false}},
        {"dark mode on but needing permission, keep awake on",
         {{MacSwitch::keepAwake, true, false}, {MacSwitch::darkMode, true, true}},
         {"Allow dark mode on the Mac", "Mac stays awake", "Desktop icons are showing", "Start screen saver",
          "Screen saver is disabled", "Display is on", "Lock", "Sleep"},
         {false, true, false, false, false, false, false, false}},
        {"keep awake on and needing permission: its words, but faint",
         {{MacSwitch::keepAwake, true, true}},
         {"Dark mode is off", "Mac stays awake", "Desktop icons are showing", "Start screen saver",
          "Screen saver is disabled", "Display is on", "Lock", "Sleep"},
         {false, false, false, false, false, false, false, false}},
        {"the first entry of a switch counts",
         {{MacSwitch::displayOff, true, false}, {MacSwitch::displayOff, false, false}},
         {"Dark mode is off", "Mac can sleep", "Desktop icons are showing", "Start screen saver",
          "Screen saver is disabled", "Display is off", "Lock", "Sleep"},
         {false, false, false, false, false, true, false, false}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> texts;
        std::vector<bool> filled;
        for (const TileSpec& tile : switchTiles(c.states)) {
            texts.push_back(tile.text);
            filled.push_back(tile.filled);
        }
        EXPECT_THAT(texts, ElementsAreArray(c.texts)) << c.what;
        EXPECT_THAT(filled, ElementsAreArray(c.filled)) << c.what;
    }
}

class SwitchTilesTest : public PanelFixture {
protected:
    // Asks the view afresh on each call, so tests hold no tile pointer across a change of the
    // model's states. The view must exist already.
    MenuTile* tile(std::size_t index) { return view->tiles()->tiles().at(index); }
    // Keeps the recorded events that start with "switches." in their order, so other events the
    // panel causes don't disturb the comparisons.
    std::vector<std::string> switchEvents() {
        std::vector<std::string> found;
        for (const auto& event : events()) {
            if (event.rfind("switches.", 0) == 0) found.push_back(event);
        }
        return found;
    }
};

// What a click asks for depends on the state: needing permission wins and sends allow, otherwise
// set carries the opposite of the current state. A switch missing from the states counts as off,
// so its click asks for on.
TEST_F(SwitchTilesTest, AClickFlipsTheSwitchOrAsksForItsPermissionOrActs) {
    makeView();
    struct Case {
        const char* what;
        std::vector<SwitchState> states;
        std::size_t tile;
        std::vector<std::string> asked;
    };
    // The tile numbers are positions in the fixed tile order, so 6 and 7 are the two actions after
    // the six switches.
    const std::vector<Case> cases{
        {"a filled keep awake goes off", {{MacSwitch::keepAwake, true, false}}, 1, {"switches.set keepAwake off"}},
        {"an unknown switch goes on", {}, 2, {"switches.set hideDesktop on"}},
        {"dark mode needing permission only asks for it", {{MacSwitch::darkMode, true, true}}, 0,
         {"switches.allow darkMode"}},
        {"keep awake needing permission asks for it", {{MacSwitch::keepAwake, true, true}}, 1,
         {"switches.allow keepAwake"}},
        {"lock", {}, 6, {"switches.perform lock"}},
        {"sleep", {}, 7, {"switches.perform sleep"}},
    };
    for (const auto& c : cases) {
        // Each case replaces the whole list, so a state flipped by an earlier click doesn't leak
        // into the next. The tiles must settle on the new states before the click, and clearing
        // the events last leaves only what the click causes.
        model->switchStates.set(c.states);
        settle();
        events().clear();
        click(tile(c.tile));
        advance(milliseconds(300));  // actions wait for the panel to close
        EXPECT_THAT(switchEvents(), ElementsAreArray(c.asked)) << c.what;
    }
}

TEST_F(SwitchTilesTest, TilesFollowTheModelAndKeepNoStateOfTheirOwn) {
    // Set before the view is built, so the first check covers a tile's initial state and not an
    // update.
    model->switchStates.set({{MacSwitch::keepAwake, true, false}});
    makeView();
    EXPECT_TRUE(tile(1)->isFilled());
    EXPECT_EQ(tile(1)->text(), "Mac stays awake");

    // The model shows the change at once; the tile follows it.
    click(tile(1));
    EXPECT_FALSE(tile(1)->isFilled());
    EXPECT_EQ(tile(1)->text(), "Mac can sleep");

    // A phone switches it back on: the next click asks for off again.
    model->switchStates.set({{MacSwitch::keepAwake, true, false}});
    // The change comes from outside the tile, which shows it only once the view has settled.
    settle();
    EXPECT_TRUE(tile(1)->isFilled());
    // The first click already recorded the same request; without clearing, the list would hold it
    // twice.
    events().clear();
    click(tile(1));
    EXPECT_THAT(switchEvents(), ElementsAre("switches.set keepAwake off"));
}

// The columns follow from the widths: the left cell starts at 14 and is 143 wide, and after a gap
// of 6 the right one starts at 14 + 143 + 6 = 163.
TEST_F(SwitchTilesTest, EightTilesFillFourRowsOfTwo) {
    makeView();
    const auto& tiles = view->tiles()->tiles();
    // Stops the test on a wrong count, since the loop below reads tiles in pairs and an odd number
    // would run past the end.
    ASSERT_EQ(tiles.size(), 8u);
    EXPECT_EQ(view->tiles()->filler(), nullptr);
    // Rows 6 apart, the two cells of a row centred on each other.
    int rowBottom = -1;
    for (std::size_t i = 0; i < tiles.size(); i += 2) {
        const QRect left = inContent(tiles[i]);
        const QRect right = inContent(tiles[i + 1]);
        for (const QRect& at : {left, right}) {
            EXPECT_EQ(at.width(), 143) << i;
            // Only a minimum, so the two cells of a row may differ in height. That is why they are
            // compared by centre and the row is measured as the union of both.
            EXPECT_GE(at.height(), 80) << i;
        }
        EXPECT_EQ(left.x(), 14);
        EXPECT_EQ(right.x(), 163);
        // QRect's centre is a whole number, so cells of odd and even height can be one apart
        // although they are centred.
        EXPECT_NEAR(left.center().y(), right.center().y(), 1) << i;
        const QRect row = left.united(right);
        // rowBottom is -1 until the first row has been measured, which has nothing above it to
        // keep a distance from.
        if (rowBottom >= 0) {
            EXPECT_EQ(row.y(), rowBottom + 6) << i;
        }
        // Adds y and height because QRect::bottom() is one less, which would make the gap look
        // like 7.
        rowBottom = row.y() + row.height();
    }
    const QRect grid = inContent(view->tiles());
    const QRect last = inContent(tiles.back());
    // The grid ends where its last tile ends, so no empty row or spare space follows.
    EXPECT_EQ(grid.y() + grid.height(), last.y() + last.height());
}

TEST_F(SwitchTilesTest, AnOddCountEndsWithAClearCellOnePointHigh) {
    SwitchTiles grid;
    // Lets show() run the layout without putting a window on the screen.
    grid.setAttribute(Qt::WA_DontShowOnScreen);
    // 292 is the width of two 143-point cells and the gap of 6 between them.
    grid.resize(292, 400);
    auto tiles = switchTiles({});
    // Drops the last tile, sleep, so the fourth row has only its left cell taken.
    tiles.pop_back();
    grid.setTiles(tiles);
    grid.show();
    // Posted layout events must be handled before heights and positions mean anything.
    QCoreApplication::processEvents();
    ASSERT_EQ(grid.tiles().size(), 7u);
    ASSERT_NE(grid.filler(), nullptr);
    EXPECT_EQ(grid.filler()->height(), 1);
    // Tile 1 is in the right column, so sharing its x puts the clear cell beside the seventh tile.
    EXPECT_EQ(grid.filler()->x(), grid.tiles()[1]->x());

    // Back to eight: the clear cell goes.
    grid.setTiles(switchTiles({}));
    // Checked without processing events: setTiles drops the clear cell and replaces the tiles
    // before it returns.
    EXPECT_EQ(grid.filler(), nullptr);
    EXPECT_THAT(grid.tiles(), ::testing::SizeIs(8));
}

}  // namespace
}  // namespace brevanto::testing
