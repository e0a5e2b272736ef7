// The window reader: which list entries become windows, how Accessibility completes them, the
// hidden and minimized windows with their numbers, and the displays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "WindowFixture.h"
#include "mac/WindowControl.h"

namespace brevanto::testing {
namespace {

using mac::WindowReader;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Flattens a snapshot to "app:title" strings in snapshot order, so one ElementsAre checks which
// windows were kept and how they are ordered. A window with no title shows as "Editor:-" instead
// of dropping out.
std::vector<std::string> titles(const WindowSnapshot& snapshot) {
    std::vector<std::string> list;
    for (const auto& w : snapshot.windows) list.push_back(w.app + ":" + w.title().value_or("-"));
    return list;
}

// One raw list entry and whether the reader keeps it. The base entry is a 41 x 41 window of
// process 600 numbered 7; each case replaces parts of it.
struct SkipCase {
    // Label printed on failure, so that a red case can be told from the others without decoding
    // its entry.
    const char* what;
    // The entry as JSON text, injected as it stands. Wrong types and missing keys can be written
    // here that a typed window could not express.
    const char* entry;
    bool kept;
};

// The fixture is built anew for each case, so an injected entry never meets the entry of another
// case.
class SkipRules : public WindowFixture, public ::testing::WithParamInterface<SkipCase> {};

// Each rejected case differs from an accepted entry in one respect, so a failure points to a
// single rule of the reader.
TEST_P(SkipRules, AnEntryIsKeptOnlyWhenEveryTestPasses) {
    const SkipCase& c = GetParam();
    windows.injectRawEntry(c.entry);
    auto in = input();
    // Without trust the reader works from the window list alone. Process 600 has no Accessibility
    // windows to match, so a trusted read would bring in a second reason for dropping the entry.
    in.trusted = false;
    // Only the "our own window" case carries pid 999. Its entry is valid in every other respect,
    // so the pid alone must exclude it.
    in.ownPID = 999;
    const WindowSnapshot snapshot = reader().read(in);
    EXPECT_EQ(snapshot.windows.size(), c.kept ? 1u : 0u) << c.what << ": " << c.entry;
    // EXPECT does not stop the test, so the emptiness check prevents indexing an empty vector
    // after a wrongly dropped entry.
    if (c.kept && !snapshot.windows.empty()) {
        // Also proves the conversion of numbers: the case written as 7.0 must give the same key as
        // the one written as 7.
        EXPECT_EQ(snapshot.windows[0].ref, (WindowKey{600, 7}));
        EXPECT_EQ(snapshot.windows[0].app, "Raw");
    }
}

// The # operator pastes the arguments as text, so 40.5 reaches the JSON exactly as written, and
// the literal joins its neighbours at compile time. The macro adds no comma on either side; each
// entry supplies its own.
#define BOUNDS(w, h) "\"kCGWindowBounds\":{\"X\":0,\"Y\":0,\"Width\":" #w ",\"Height\":" #h "}"
// Closes each entry, so it carries no trailing comma. The test compares this owner name with the
// window's app.
#define BASE "\"kCGWindowOwnerName\":\"Raw\""
// Width and height must each exceed 40: 40 is dropped and 40.5 kept. Alpha counts only when it is
// a number, so a missing or textual alpha passes, while a missing, textual or boolean layer fails.
// A pid must be whole and fit a signed 32-bit integer, so 2147483648, one past the maximum, is
// dropped. A window number must fit an unsigned one, so 4294967296 is dropped too.
INSTANTIATE_TEST_SUITE_P(
    WindowReader, SkipRules,
    ::testing::Values(
        SkipCase{"the base entry", "{\"kCGWindowLayer\":0,\"kCGWindowOwnerPID\":600,\"kCGWindowNumber\":7," BOUNDS(41, 41) ",\"kCGWindowAlpha\":1," BASE "}", true},
        SkipCase{"40 wide is too small", "{\"kCGWindowLayer\":0,\"kCGWindowOwnerPID\":600,\"kCGWindowNumber\":7," BOUNDS(40, 41) "," BASE "}", false},
        SkipCase{"40 high is too small", "{\"kCGWindowLayer\":0,\"kCGWindowOwnerPID\":600,\"kCGWindowNumber\":7," BOUNDS(41, 40) "," BASE "}", false},
        SkipCase{"40.5 is enough", "{\"kCGWindowLayer\":0,\"kCGWindowOwnerPID\":600,\"kCGWindowNumber\":7," BOUNDS(40.5, 40.5) "," BASE "}", true},
        SkipCase{"alpha 0.01 is invisible", "{\"kCGWindowLayer\":0,\"kCGWindowOwnerPID\":600,\"kCGWindowNumber\":7," BOUNDS(41, 41) ",\"kCGWindowAlpha\":0.01," BASE "}", false},
        SkipCase{"alpha 0.02 shows", "{\"kCGWindowLayer\":0,\"kCGWindowOwnerPID\":600,\"kCGWindowNumber\":7," BOUNDS(41, 41) ",\"kCGWindowAlpha\":0.02," BASE "}", true},
        SkipCase{"alpha missing passes", "{\"kCGWindowLayer\":0,\"kCGWindowOwnerPID\":600,\"kCGWindowNumber\":7," BOUNDS(41, 41) "," BASE "}", true},
        SkipCase{"alpha as text passes", "{\"kCGWindowLayer\":0,\"kCGWindowOwnerPID\":600,\"kCGWindowNumber\":7," BOUNDS(41, 41) ",\"kCGWindowAlpha\":\"0\"," BASE "}", true},
        SkipCase{"layer 1", "{\"kCGWindowLayer\":1,\"kCGWindowOwnerPID\":600,\"kCGWindowNumber\":7," BOUNDS(41, 41) "," BASE "}", false},
        SkipCase{"layer missing", "{\"kCGWindowOwnerPID\":600,\"kCGWindowNumber\":7," BOUNDS(41, 41) "," BASE "}", false},
        SkipCase{"layer 0.0 is 0", "{\"kCGWindowLayer\":0.0,\"kCGWindowOwnerPID\":600,\"kCGWindowNumber\":7," BOUNDS(41, 41) "," BASE "}", true},
        SkipCase{"layer as text", "{\"kCGWindowLayer\":\"0\",\"kCGWindowOwnerPID\":600,\"kCGWindowNumber\":7," BOUNDS(41, 41) "," BASE "}", false},
        SkipCase{"layer as flag", "{\"kCGWindowLayer\":false,\"kCGWindowOwnerPID\":600,\"kCGWindowNumber\":7," BOUNDS(41, 41) "," BASE "}", false},
        SkipCase{"our own window", "{\"kCGWindowLayer\":0,\"kCGWindowOwnerPID\":999,\"kCGWindowNumber\":7," BOUNDS(41, 41) "," BASE "}", false},
        SkipCase{"pid 3.5", "{\"kCGWindowLayer\":0,\"kCGWindowOwnerPID\":3.5,\"kCGWindowNumber\":7," BOUNDS(41, 41) "," BASE "}", false},
        SkipCase{"pid beyond 32 bits", "{\"kCGWindowLayer\":0,\"kCGWindowOwnerPID\":2147483648,\"kCGWindowNumber\":7," BOUNDS(41, 41) "," BASE "}", false},
        SkipCase{"number missing", "{\"kCGWindowLayer\":0,\"kCGWindowOwnerPID\":600," BOUNDS(41, 41) "," BASE "}", false},
        SkipCase{"number negative", "{\"kCGWindowLayer\":0,\"kCGWindowOwnerPID\":600,\"kCGWindowNumber\":-7," BOUNDS(41, 41) "," BASE "}", false},
        SkipCase{"number beyond 32 bits", "{\"kCGWindowLayer\":0,\"kCGWindowOwnerPID\":600,\"kCGWindowNumber\":4294967296," BOUNDS(41, 41) "," BASE "}", false},
        SkipCase{"number 7.0 is 7", "{\"kCGWindowLayer\":0,\"kCGWindowOwnerPID\":600,\"kCGWindowNumber\":7.0," BOUNDS(41, 41) "," BASE "}", true},
        SkipCase{"bounds missing", "{\"kCGWindowLayer\":0,\"kCGWindowOwnerPID\":600,\"kCGWindowNumber\":7," BASE "}", false},
        SkipCase{"bounds as a list", "{\"kCGWindowLayer\":0,\"kCGWindowOwnerPID\":600,\"kCGWindowNumber\":7,\"kCGWindowBounds\":[0,0,41,41]," BASE "}", false},
        SkipCase{"bounds without a height", "{\"kCGWindowLayer\":0,\"kCGWindowOwnerPID\":600,\"kCGWindowNumber\":7,\"kCGWindowBounds\":{\"X\":0,\"Y\":0,\"Width\":41}," BASE "}", false},
        SkipCase{"bounds with a text", "{\"kCGWindowLayer\":0,\"kCGWindowOwnerPID\":600,\"kCGWindowNumber\":7,\"kCGWindowBounds\":{\"X\":\"0\",\"Y\":0,\"Width\":41,\"Height\":41}," BASE "}", false}));
#undef BOUNDS
#undef BASE

class WindowReaderTest : public WindowFixture {};

// Three reads of one desktop: a good list, a list with a foreign element, and no list at all.
TEST_F(WindowReaderTest, AListThatIsNotAListOfDictionariesReadsAsEmpty) {
    open(editor, "Doc", {100, 100, 400, 300});
    // The baseline shows that the window is readable, so the empty results below come from the
    // list and not from the window.
    EXPECT_EQ(reader().read(input()).windows.size(), 1u);
    // One element that is not a dictionary voids the whole list. The valid Doc entry beside it is
    // lost as well, not just the 42.
    windows.injectRawEntry("42");
    EXPECT_THAT(reader().read(input()).windows, IsEmpty());
    windows.setListAvailable(false);
    const auto snapshot = reader().read(input());
    EXPECT_THAT(snapshot.windows, IsEmpty());
    // Trust is reported independently of the list, so a failed list cannot be mistaken for a
    // missing permission.
    EXPECT_TRUE(snapshot.accessibilityTrusted);
}

// One window of each kind, on screen, minimized and hidden, shows that only the first survives
// when trust is missing.
TEST_F(WindowReaderTest, WithoutTrustOnlyOnScreenWindowsWithoutAccessibilityAndNoAccessibilityCall) {
    open(editor, "Doc", {100, 100, 400, 300});
    open(editor, "Gone", {100, 100, 400, 300}, true);
    open(viewer, "Photo", {500, 100, 400, 300});
    hide(viewer);
    ax.setTrusted(false);

    // The read asks for minimized windows, yet gets none, because finding them depends on
    // Accessibility.
    const auto snapshot = reader().read(input(true));
    EXPECT_FALSE(snapshot.accessibilityTrusted);
    ASSERT_EQ(snapshot.windows.size(), 1u);
    // The title comes from the window list here. The two title fields stay separate, so a caller
    // can tell which source supplied it.
    EXPECT_EQ(snapshot.windows[0].cgTitle, std::optional<std::string>("Doc"));
    EXPECT_EQ(snapshot.windows[0].axTitle, std::nullopt);
    // Being on screen settles that the window is not minimized, while the hidden flag stays unset
    // rather than false.
    EXPECT_EQ(snapshot.windows[0].minimized, std::optional<bool>(false));
    EXPECT_EQ(snapshot.windows[0].hidden, std::nullopt);
    // The trusted read below leaves a timeout of 0.4 on the application element. Finding none here
    // shows that the reader never got as far as preparing a call to the app.
    EXPECT_EQ(ax.messagingTimeout(Accessibility::application(editor)), std::nullopt) << "Accessibility was asked";
}

// An on-screen list entry survives only if the app's Accessibility windows contain a match of an
// accepted subrole.
TEST_F(WindowReaderTest, TrustedReadsMatchOnScreenWindowsToStandardWindowsAndDialogsOnly) {
    // The fractional x has to come through the match unchanged, so the frame comparison below
    // would catch rounding.
    const auto doc = open(editor, "Doc", {100.4, 100, 400, 300});
    windows.open(editor, {.title = "Find", .frame = {600, 100, 300, 200}, .subrole = "AXDialog"});
    windows.open(editor, {.title = "Inspector", .frame = {950, 100, 200, 400}, .subrole = "AXFloatingWindow"});
    // On screen but unknown to the app's Accessibility windows: a sheet or an overlay.
    windows.injectRawEntry(R"({"kCGWindowLayer":0,"kCGWindowOwnerPID":)" + std::to_string(viewer) +
                           R"(,"kCGWindowNumber":5,"kCGWindowBounds":{"X":0,"Y":0,"Width":300,"Height":300}})");
    // An empty window list is a successful answer and removes the viewer's entry. An app that
    // fails to answer is treated differently and keeps its on-screen windows.
    ax.set(Accessibility::application(viewer), "AXWindows", std::vector<AXElement>{});

    const auto snapshot = reader().read(input());
    // Find was opened after Doc and comes first, so the snapshot runs from front to back.
    // Inspector is absent because of its floating subrole.
    EXPECT_THAT(titles(snapshot), ElementsAre("Editor:Find", "Editor:Doc"));
    const auto& window = snapshot.windows[1];
    EXPECT_EQ(window.ref, (WindowKey{editor, doc}));
    EXPECT_EQ(window.axTitle, std::optional<std::string>("Doc"));
    EXPECT_EQ(window.bundleID, std::optional<std::string>("com.example.Editor"));
    EXPECT_EQ(window.frame, (Rect{100.4, 100, 400, 300})) << "the list's bounds, not rounded";
    EXPECT_EQ(window.displayID, 7u);
    // The timeout bounds how long one unresponsive app can hold up the read.
    EXPECT_EQ(ax.messagingTimeout(Accessibility::application(editor)), std::optional<double>(0.4));
}

// A failed answer must not look like closed windows: on-screen ones come from the list, the rest
// from the previous read.
TEST_F(WindowReaderTest, AnAppThatHangsKeepsItsOnScreenWindowsUntitledAndItsPreviousHiddenAndMinimizedOnes) {
    open(editor, "Doc", {100, 100, 400, 300});
    open(editor, "Old", {100, 100, 400, 300}, true);
    open(viewer, "Photo", {500, 100, 400, 300});
    hide(viewer);
    // This read happens while both apps still answer. It supplies the records that the later read
    // has to return unchanged.
    const auto before = reader().read(input(true));
    ASSERT_THAT(titles(before), ElementsAre("Editor:Doc", "Viewer:Photo", "Editor:Old"));

    auto in = input(true);
    for (const auto& w : before.windows) {
        // Comparing an optional with true is false for an unset flag, so Doc is left out here and
        // has to come from the list again.
        if (w.minimized == true || w.hidden == true) in.previous.push_back(w);
    }
    // What the hung apps have now is not seen: the previous windows stand.
    open(editor, "New and minimized", {0, 0, 300, 300}, true);
    // Moves the hidden Photo window, so the later equality check proves that the old record was
    // reused, frame included.
    windows.move(before.windows[1].ref.windowNumber, {9, 9, 300, 300});
    ax.setHung(editor, true);
    ax.setHung(viewer, true);

    const auto after = reader().read(in);
    // Doc from the list, then Photo and Old from the previous read. The newly minimized window
    // would make a fourth if the hung editor had been read.
    ASSERT_EQ(after.windows.size(), 3u);
    EXPECT_EQ(after.windows[0].ref, before.windows[0].ref);
    // Only the Accessibility title is lost; the list still supplies its own.
    EXPECT_EQ(after.windows[0].axTitle, std::nullopt);
    EXPECT_EQ(after.windows[0].cgTitle, std::optional<std::string>("Doc"));
    EXPECT_EQ(after.windows[1], before.windows[1]);
    EXPECT_EQ(after.windows[2], before.windows[2]);
}

// A partial answer is discarded as a whole, because keeping the readable half would make the
// broken window look closed.
TEST_F(WindowReaderTest, AWindowWhoseFrameCannotBeReadMakesItsWholeAppUnreadable) {
    open(editor, "Doc", {100, 100, 400, 300});
    const auto broken = open(editor, "Broken", {0, 0, 300, 300}, true);
    // Only the size of the minimized window fails. Doc's own attributes remain readable.
    ax.failRead(*windows.element(broken), "AXSize", axerror::cannotComplete);
    auto in = input(true);
    // No window on the simulated desktop has number 77, so this record can reach the result only
    // through the previous windows.
    in.previous = {WindowInfo{{editor, 77}, "Editor", std::nullopt, std::nullopt, "Kept", {1, 2, 300, 300}, 7, true, std::nullopt}};

    const auto snapshot = reader().read(in);
    ASSERT_EQ(snapshot.windows.size(), 2u);
    // Doc loses its Accessibility title although its element was readable, which shows that the
    // failure covers the app and not one window.
    EXPECT_EQ(snapshot.windows[0].axTitle, std::nullopt);
    EXPECT_EQ(snapshot.windows[1], in.previous[0]);
}

// The windows are opened in a different order from the expected one, so the grouping cannot come
// from opening order.
TEST_F(WindowReaderTest, HiddenAppsThenMinimizedWindowsFollowTheOnScreenOnesWithTheirFlags) {
    open(viewer, "Photo", {500, 100, 400, 300});
    open(editor, "Docked", {0, 0, 300, 300}, true);
    open(editor, "Front", {100, 100, 400, 300});
    hide(viewer);

    // Without the minimized scan hidden apps are still read; only Docked is missing.
    const auto without = reader().read(input(false));
    EXPECT_THAT(titles(without), ElementsAre("Editor:Front", "Viewer:Photo"));

    const auto snapshot = reader().read(input(true));
    EXPECT_THAT(titles(snapshot), ElementsAre("Editor:Front", "Viewer:Photo", "Editor:Docked"));
    const auto& hidden = snapshot.windows[1];
    EXPECT_EQ(hidden.hidden, std::optional<bool>(true));
    EXPECT_EQ(hidden.minimized, std::optional<bool>(false));
    // Off-screen windows carry no list title, so the "Photo" matched above came from
    // Accessibility.
    EXPECT_EQ(hidden.cgTitle, std::nullopt);
    const auto& docked = snapshot.windows[2];
    EXPECT_EQ(docked.minimized, std::optional<bool>(true));
    // The hidden flag is set only for windows of hidden apps. A minimized window leaves it unset,
    // so test for true and not for the absence of false.
    EXPECT_EQ(docked.hidden, std::nullopt);
}

// Identical frames make the match ambiguous, and a reader that always took the first entry would
// give both windows the same key.
TEST_F(WindowReaderTest, OffScreenWindowsKeepTheirListNumbersOnePerEntry) {
    const auto first = open(editor, "One", {10, 10, 300, 300}, true);
    const auto second = open(editor, "Two", {10, 10, 300, 300}, true);
    const auto snapshot = reader().read(input(true));
    ASSERT_EQ(snapshot.windows.size(), 2u);
    // Both entries have the same frame: each window takes the next unused one, list order.
    std::set<std::uint32_t> numbers{snapshot.windows[0].ref.windowNumber, snapshot.windows[1].ref.windowNumber};
    // Compared as sets, because which window gets which number is not fixed when the frames are
    // equal; only the lack of duplicates matters.
    EXPECT_EQ(numbers, (std::set<std::uint32_t>{first, second}));
}

// Both windows share process and frame, so their hash keys are identical and the second has to
// step aside.
TEST_F(WindowReaderTest, WindowsMissingFromTheListGetSyntheticNumbersThatStayPut) {
    windows.open(editor, {.title = "A", .frame = {100, 50, 800, 600}, .minimized = true, .listed = false});
    windows.open(editor, {.title = "B", .frame = {100, 50, 800, 600}, .minimized = true, .listed = false});
    const auto one = reader().read(input(true));
    const auto two = reader().read(input(true));
    ASSERT_EQ(one.windows.size(), 2u);
    // The key text is the pid, a bar, then x, y, width and height. Setting the top four bits puts
    // synthetic numbers at 0xF0000000 or above.
    const std::uint32_t hash = WindowReader::fnv1a(std::to_string(editor) + "|100,50,800,600") | 0xF0000000u;
    EXPECT_EQ(one.windows[0].ref.windowNumber, hash);
    EXPECT_EQ(one.windows[1].ref.windowNumber, hash + 1);
    // Each read resolves the collision from scratch in the same order, so numbers stay stable
    // without any memory between reads.
    EXPECT_EQ(one.windows, two.windows);
}

// Calls the static functions directly, which pins exact numbers without a simulated desktop.
TEST(WindowNumber, TheHashVectorTheCollisionAndOutwardRounding) {
    // A fixed vector guards the hash itself. Other tests compute their expectation with the same
    // function and would not notice a change to it.
    EXPECT_EQ(WindowReader::fnv1a("812|100,50,800,600"), 0xDD723C76u);
    WindowReader::AXWindow window;
    window.frame = {100, 50, 800, 600};
    std::set<std::uint32_t> used;
    // Setting the top four bits turns 0xDD723C76 into 0xFD723C76. The empty map rules out a list
    // number, and the call records its result in the used set.
    EXPECT_EQ(WindowReader::windowNumber(812, window, {}, used), 0xFD723C76u);
    // The same arguments now collide with the recorded number, so the result is one higher.
    EXPECT_EQ(WindowReader::windowNumber(812, window, {}, used), 0xFD723C77u);
    // 100.5 .. 900.1 becomes 100 .. 901, a different key.
    window.frame = {100.5, 50, 800.4, 600};
    std::set<std::uint32_t> fresh;
    // The left edge goes down to 100 and the right edge, 100.5 + 800.4 = 900.9, up to 901, so the
    // width in the key is 801. The new set keeps earlier numbers from shifting the result.
    EXPECT_EQ(WindowReader::windowNumber(812, window, {}, fresh), WindowReader::fnv1a("812|100,50,801,600") | 0xF0000000u);
    // Negative zero is written as 0.
    window.frame = {-0.0, -0.0, 10, 10};
    // Printed as it stands, negative zero would read "-0" and give a window at the origin a second
    // key.
    EXPECT_EQ(WindowReader::windowNumber(812, window, {}, fresh), WindowReader::fnv1a("812|0,0,10,10") | 0xF0000000u);
    // An off-screen entry with the frame wins over the hash.
    WindowReader::OffscreenMap offscreen{{812, {{41, {100, 50, 800, 600}}, {42, {100, 50, 800, 600}}}}};
    window.frame = {100, 50, 800, 600};
    std::set<std::uint32_t> again;
    // Numbers taken from the list go into the used set too, so the three calls return 41, then 42,
    // then fall back to the hash once both entries are spent.
    EXPECT_EQ(WindowReader::windowNumber(812, window, offscreen, again), 41u);
    EXPECT_EQ(WindowReader::windowNumber(812, window, offscreen, again), 42u);
    // No +1 here: this set has not yet seen the synthetic number, although an earlier one has.
    EXPECT_EQ(WindowReader::windowNumber(812, window, offscreen, again), 0xFD723C76u);
}

// An infinite position has no whole-number form for the hash key, so there is no stable number to
// give the window.
TEST_F(WindowReaderTest, AFrameThatCannotBeNamedMakesTheAppUnreadable) {
    const auto docked = open(editor, "Far", {0, 0, 300, 300}, true);
    ax.set(*windows.element(docked), "AXPosition", AXPoint{std::numeric_limits<double>::infinity(), 0});
    // No value means that the app could not be read, which callers must keep apart from an empty
    // vector, an app without windows.
    EXPECT_EQ(reader().axWindows(editor), std::nullopt);
}

// Two equal displays meeting at x = 1000 make the overlaps easy to count.
TEST(DisplayID, LargestOverlapWinsAndTiesGoToTheEarlierDisplay) {
    const std::vector<DisplayInfo> displays{
        {1, "A", {0, 0, 1000, 1000}, {}, true},
        {2, "B", {1000, 0, 1000, 1000}, {}, false},
    };
    // The window's size stays fixed in the first two cases while it moves by one point, which
    // isolates the tie.
    struct Case {
        Rect window;
        std::uint32_t id;
    } cases[] = {
        {{900, 0, 200, 100}, 1},   // exactly half on each
        {{901, 0, 200, 100}, 2},   // more on the second
        {{5000, 0, 100, 100}, 1},  // on none
        {{10, 10, 50, 50}, 1},
    };
    // At x = 900 both displays hold 100 columns and the first wins; at 901 it is 99 against 101
    // and the second wins. The window at 5000 overlaps neither, so every overlap is 0 and the tie
    // rule again gives the first.
    for (const auto& c : cases) EXPECT_EQ(WindowReader::displayID(c.window, displays), c.id) << c.window.x;
    // With no display to fall back on the result is 0, so callers must not expect it to name a
    // real display.
    EXPECT_EQ(WindowReader::displayID({0, 0, 10, 10}, {}), 0u);
}

// Needs nothing beyond the base fixture; the separate name groups these tests in the output.
class DisplaysTest : public WindowFixture {};

// The input measures y upwards from the bottom of the first screen, the result downwards from its
// top.
TEST_F(DisplaysTest, ScreensAreFlippedByTheFirstScreensHeight) {
    // Side by side, bottoms aligned: 1080 and 1440 high; the second is the main one and has no
    // screen number.
    windows.setScreens({Screen{1, "Left", {0, 0, 1920, 1080}, {0, 0, 1920, 1055}},
                        Screen{std::nullopt, "Right", {1920, 0, 2560, 1440}, {1920, 70, 2560, 1345}}},
                       1);
    auto control = mac::WindowControl::make(platform);
    const auto displays = control->displays();
    ASSERT_EQ(displays.size(), 2u);
    // The visible frame's top is 1080 - (0 + 1055) = 25, the strip taken from the top of the
    // screen.
    EXPECT_EQ(displays[0], (DisplayInfo{1, "Left", {0, 0, 1920, 1080}, {0, 25, 1920, 1055}, false}));
    // The frame gives 1080 - 1440 = -360 and the visible frame 1080 - (70 + 1345) = -335. The
    // first screen's height is used even though this one is main. The missing screen number
    // becomes id 0.
    EXPECT_EQ(displays[1], (DisplayInfo{0, "Right", {1920, -360, 2560, 1440}, {1920, -335, 2560, 1345}, true}));

    // The same control object is asked again, so an empty answer also shows that the earlier
    // displays are not kept.
    windows.setScreens({}, std::nullopt);
    EXPECT_THAT(control->displays(), IsEmpty());
}

// Covers both filters, activation policy and having ended, together with the flag that tells
// hidden apps apart.
TEST_F(DisplaysTest, OnlyRegularAppsThatRunAreReadWithTheirHiddenFlag) {
    const auto agent = apps.launch({"com.example.Agent", "Agent", ActivationPolicy::accessory});
    const auto nameless = apps.launch({"com.example.Nameless", ""});
    const auto gone = apps.launch({"com.example.Gone", "Gone"});
    apps.quit(gone);
    // A hidden app stays in the list with its flag set, because the reader still has to look for
    // its windows.
    hide(viewer);
    auto control = mac::WindowControl::make(platform);
    const auto list = control->regularApps();
    // Agent fails on its policy and Gone on having quit. The other three keep their launch order.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (WindowReader::App{editor, "Editor", "com.example.Editor", false}));
    EXPECT_EQ(list[1], (WindowReader::App{viewer, "Viewer", "com.example.Viewer", true}));
    EXPECT_EQ(list[2], (WindowReader::App{nameless, "?", "com.example.Nameless", false}));
    (void)agent;
}

// Not being in the list of regular apps costs a window neither its place in the snapshot nor its
// bundle identifier.
TEST_F(WindowReaderTest, AnOwnerOutsideTheRegularAppsIsNamedFromTheList) {
    const auto agent = apps.launch({"com.example.Agent", "Agent", ActivationPolicy::accessory});
    loop->runUntilIdle();
    windows.open(agent, {.title = "Panel", .frame = {10, 10, 300, 300}});
    const auto snapshot = reader().read(input());
    ASSERT_EQ(snapshot.windows.size(), 1u);
    EXPECT_EQ(snapshot.windows[0].app, "Agent") << "the list's owner name";
    EXPECT_EQ(snapshot.windows[0].bundleID, std::optional<std::string>("com.example.Agent"));
}

}  // namespace
}  // namespace brevanto::testing
