/*
 * Checks the demo's window list: how it starts, how windowPlace, windowsArrange and desktopShow
 * requests change it, and what is pushed afterwards. A request goes through the harness's ask,
 * which returns the reply; its effect then shows both in the pushes the harness collects and in
 * the answer to windows(). The fixture's pushed() compares these two before a test sees the
 * snapshot. The list runs front to back, so an expected order of window numbers is a stacking
 * order. Tables of cases build a new harness per row, because one request would change the layout
 * the next row starts from.
 */
#include "DemoFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace brevanto {
namespace {

using fixtures::DemoHarness;
using fixtures::doneReply;
using fixtures::failureReply;

// Reduces a list to its window numbers, front first, so a test can compare the stacking without
// spelling out whole windows.
std::vector<std::uint32_t> order(const std::vector<WindowInfo>& windows) {
  std::vector<std::uint32_t> numbers;
  for (const auto& w : windows) numbers.push_back(w.ref.windowNumber);
  return numbers;
}

// The result refers into the vector passed in, so that vector must outlive it: pass a named
// snapshot, not a temporary. A missing number throws, which fails the test instead of
// dereferencing end().
const WindowInfo& find(const std::vector<WindowInfo>& windows, std::uint32_t number) {
  auto it = std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w.ref.windowNumber == number; });
  if (it == windows.end()) throw std::runtime_error("no window " + std::to_string(number));
  return *it;
}

// Starts the demo before the test body runs. Neither start() nor windows() pushes anything, so
// h.pushes holds just what the test's own requests caused.
class DemoWindows : public ::testing::Test {
 protected:
  void SetUp() override { h.demo->start(); }

  // The snapshot of the last push, which must equal what windowsGet answers.
  WindowSnapshot pushed() {
    if (h.pushes.empty()) throw std::runtime_error("nothing pushed");
    const auto* w = h.pushes.back().get<msg::windows>();
    if (!w) throw std::runtime_error("last push is not windows");
    // Comparing whole snapshots catches a push that is stale or partial, even in a test that looks
    // at one window only.
    EXPECT_EQ(w->value, h.windows());
    return w->value;
  }

  DemoHarness h;
};

TEST_F(DemoWindows, DesktopAtStart) {
  const WindowSnapshot s = h.windows();
  ASSERT_EQ(s.displays.size(), 2u);
  // The second rectangle is the part of the display that placements fill. Display 1 loses 25 at
  // the top (1440 - 25 = 1415), display 2 loses 33 (491 - 458 = 33 and 982 - 33 = 949).
  EXPECT_EQ(s.displays[0], (DisplayInfo{1, "Office Display", {0, 0, 2560, 1440}, {0, 25, 2560, 1415}, true}));
  EXPECT_EQ(s.displays[1], (DisplayInfo{2, "Laptop", {2560, 458, 1512, 982}, {2560, 491, 1512, 949}, false}));
  EXPECT_TRUE(s.accessibilityTrusted);
  EXPECT_EQ(s.desktopShown, false);

  ASSERT_EQ(order(s.windows), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  const WindowInfo& telvan = s.windows[4];
  EXPECT_EQ(telvan.ref, (WindowKey{105, 5}));
  EXPECT_EQ(telvan.app, "Telvan");
  EXPECT_EQ(telvan.bundleID, "com.zentrovia.telvan");
  EXPECT_EQ(telvan.axTitle, "Invoices");
  EXPECT_FALSE(telvan.cgTitle.has_value());
  EXPECT_EQ(telvan.frame, (Rect{200, 140, 1400, 1000}));
  EXPECT_EQ(telvan.displayID, 1u);
  EXPECT_EQ(telvan.minimized, true);
  // hidden has three states: unset, as here, true and false. Comparing an unset value with false
  // fails, so the tests check for it separately.
  EXPECT_FALSE(telvan.hidden.has_value());
  EXPECT_EQ(s.windows[3].frame, (Rect{3316, 491, 756, 949}));
  EXPECT_EQ(s.windows[1].app, "Norvo Magazine");
  EXPECT_EQ(s.windows[0].minimized, false);
}

// Uses no fixture, because SetUp would call start() before the first windows(). Minimizing window
// 1 leaves a mark on the list: if start() filled it again, the order would be back to 1, 2, 3, 4,
// 5.
TEST(DemoWindowList, FilledByTheFirstWindowsGetAndNotAgain) {
  DemoHarness h;
  EXPECT_EQ(h.windows().windows.size(), 5u);
  h.ask(msg::windowPlace{{101, 1}, Placement::minimize});
  h.demo->start();  // finds windows and leaves them
  EXPECT_EQ(order(h.windows().windows), (std::vector<std::uint32_t>{2, 3, 4, 5, 1}));
}

TEST_F(DemoWindows, PlaceFrontKeepsTheFrame) {
  EXPECT_EQ(h.ask(msg::windowPlace{{103, 3}, Placement::front}), doneReply());
  const auto s = pushed();
  EXPECT_EQ(order(s.windows), (std::vector<std::uint32_t>{3, 1, 2, 4, 5}));
  EXPECT_EQ(s.windows[0].frame, (Rect{2560, 491, 756, 949}));
  EXPECT_EQ(s.windows[0].minimized, false);
  EXPECT_EQ(s.windows[0].hidden, false);

  // The second request shows that the others keep their relative order: 3, 1, 2, 4, 5 becomes 1,
  // 3, 2, 4, 5.
  EXPECT_EQ(h.ask(msg::windowPlace{{101, 1}, Placement::front}), doneReply());
  EXPECT_EQ(order(pushed().windows), (std::vector<std::uint32_t>{1, 3, 2, 4, 5}));
  EXPECT_EQ(pushed().windows[0].frame, (Rect{0, 25, 1500, 1415}));
}

// The placement decides the frame, not the one the window had while minimized: the left half of
// display 1 is 2560 / 2 = 1280 wide and takes the full usable height of 1415.
TEST_F(DemoWindows, PlacingAMinimizedWindowBringsItFront) {
  EXPECT_EQ(h.ask(msg::windowPlace{{105, 5}, Placement::left}), doneReply());
  const auto s = pushed();
  EXPECT_EQ(order(s.windows), (std::vector<std::uint32_t>{5, 1, 2, 3, 4}));
  EXPECT_EQ(s.windows[0].frame, (Rect{0, 25, 1280, 1415}));
  EXPECT_EQ(s.windows[0].displayID, 1u);
  EXPECT_EQ(s.windows[0].minimized, false);
  EXPECT_EQ(s.windows[0].hidden, false);
}

TEST_F(DemoWindows, PlacementsUseTheWindowsDisplay) {
  struct Case {
    std::uint32_t window;
    Placement placement;
    Rect frame;
    std::uint32_t display;
  };
  // The right half of display 2 starts at 2560 + 1512 / 2 = 3316. Moving to the other display
  // keeps the window's share of the width: window 3 covers 756 of 1512, so it gets 1280 of 2560;
  // window 1 covers 1500 of 2560, so it gets 885.9 of 1512, rounded to 886.
  const Case cases[] = {
      {4, Placement::right, {3316, 491, 756, 949}, 2},
      {3, Placement::topLeft, {2560, 491, 756, 475}, 2},  // 474.5 rounds away from zero
      {2, Placement::center, {512, 237, 1536, 990}, 1},  // 0.7 × 1415 is just below 990.5 in binary
      {3, Placement::otherDisplay, {0, 25, 1280, 1415}, 1},
      {1, Placement::otherDisplay, {2560, 491, 886, 949}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(codec::rawValue(c.placement)) + " " + std::to_string(c.window));
    DemoHarness fresh;
    fresh.demo->start();
    EXPECT_EQ(fresh.ask(msg::windowPlace{{static_cast<std::int32_t>(100 + c.window), c.window}, c.placement}),
              doneReply());
    // The placements in the table bring their window to the front, so the first entry is the one
    // just placed.
    const WindowInfo w = fresh.windows().windows.front();
    EXPECT_EQ(w.ref.windowNumber, c.window);
    EXPECT_EQ(w.frame, c.frame);
    EXPECT_EQ(w.displayID, c.display);
  }
}

TEST_F(DemoWindows, MinimizeMovesToTheBack) {
  EXPECT_EQ(h.ask(msg::windowPlace{{102, 2}, Placement::minimize}), doneReply());
  const auto s = pushed();
  EXPECT_EQ(order(s.windows), (std::vector<std::uint32_t>{1, 3, 4, 5, 2}));
  EXPECT_EQ(s.windows[4].minimized, true);
  EXPECT_EQ(s.windows[4].frame, (Rect{1500, 25, 1060, 1415}));
  // Minimizing by windowPlace leaves hidden unset, while the frame stays as it was for a later
  // return.
  EXPECT_FALSE(s.windows[4].hidden.has_value());
}

// Both halves of the key must match the same window: 101 and 2 both exist, but belong to different
// windows. A failed request neither pushes nor alters the list.
TEST_F(DemoWindows, UnknownWindowChangesNothing) {
  const auto before = h.windows();
  EXPECT_EQ(h.ask(msg::windowPlace{{101, 2}, Placement::left}), failureReply("window not found"));
  EXPECT_EQ(h.ask(msg::windowPlace{{999, 1}, Placement::minimize}), failureReply("window not found"));
  EXPECT_TRUE(h.pushes.empty());
  EXPECT_EQ(h.windows(), before);
}

// Window 5 is minimized from the start, so showing the desktop leaves its hidden value unset
// instead of setting it to true.
TEST_F(DemoWindows, DesktopShowHidesAllButMinimizedWindows) {
  EXPECT_EQ(h.ask(msg::desktopShow{true}), doneReply());
  auto s = pushed();
  EXPECT_EQ(s.desktopShown, true);
  for (const auto& w : s.windows) {
    if (w.ref.windowNumber == 5) {
      EXPECT_FALSE(w.hidden.has_value());
    } else {
      EXPECT_EQ(w.hidden, true) << w.ref.windowNumber;
    }
  }

  // Placing one hidden window shows it; windows of other apps stay hidden.
  EXPECT_EQ(h.ask(msg::windowPlace{{102, 2}, Placement::front}), doneReply());
  s = pushed();
  EXPECT_EQ(s.windows[0].hidden, false);
  EXPECT_EQ(find(s.windows, 1).hidden, true);
  // Bringing one window back does not end the desktop state; that takes desktopShow{false}, which
  // also clears hidden on the windows still covered by it.
  EXPECT_EQ(s.desktopShown, true);

  EXPECT_EQ(h.ask(msg::desktopShow{false}), doneReply());
  s = pushed();
  EXPECT_EQ(s.desktopShown, false);
  for (const auto& w : s.windows) {
    if (w.ref.windowNumber != 5) {
      EXPECT_EQ(w.hidden, false) << w.ref.windowNumber;
    }
  }
}

// The first entry ends up in front. Windows 4 and 1 lead as listed, 3 and 5 are not named and keep
// their order behind them, and 2 goes last because its entry is minimized. An entry whose app has
// no window is skipped without failing the request.
TEST_F(DemoWindows, ArrangeOrdersWindowsLikeTheArrangement) {
  const std::vector<ArrangedWindow> arrangement{
      {"com.zentrovia.vornet", "Routes", {100, 100, 1000, 800}, false},
      {"com.zentrovia.quelo", "Inbox", {2700, 600, 900, 700}, false},
      {"com.zentrovia.norvo", std::nullopt, {0, 0, 500, 500}, true},
      {"com.example.nothing", std::nullopt, {0, 0, 500, 500}, false},
  };
  EXPECT_EQ(h.ask(msg::windowsArrange{arrangement}), doneReply());
  const auto s = pushed();
  EXPECT_EQ(order(s.windows), (std::vector<std::uint32_t>{4, 1, 3, 5, 2}));

  EXPECT_EQ(s.windows[0].frame, (Rect{100, 100, 1000, 800}));
  EXPECT_EQ(s.windows[0].displayID, 1u);
  EXPECT_EQ(s.windows[1].frame, (Rect{2700, 600, 900, 700}));
  EXPECT_EQ(s.windows[1].displayID, 2u);
  EXPECT_EQ(s.windows[1].minimized, false);
  EXPECT_EQ(s.windows[1].hidden, false);

  const WindowInfo& norvo = s.windows[4];
  EXPECT_EQ(norvo.minimized, true);
  // Unlike a minimize through windowPlace, an arranged window gets hidden set to false even when
  // it ends up minimized.
  EXPECT_EQ(norvo.hidden, false);
  EXPECT_EQ(norvo.frame, (Rect{1500, 25, 1060, 1415}));  // a minimized entry keeps the frame

  // Untouched windows keep their state.
  EXPECT_EQ(find(s.windows, 3).frame, (Rect{2560, 491, 756, 949}));
  EXPECT_FALSE(find(s.windows, 3).hidden.has_value());
}

// The reply is done and one push follows per request, even if no entry matches or the arrangement
// is empty, so two requests give two pushes.
TEST_F(DemoWindows, ArrangeWithNothingToMoveStillPushes) {
  const auto before = h.windows();
  EXPECT_EQ(h.ask(msg::windowsArrange{{{"com.example.nothing", "x", {0, 0, 10, 10}, false}}}), doneReply());
  EXPECT_EQ(pushed(), before);
  EXPECT_EQ(h.ask(msg::windowsArrange{{}}), doneReply());
  EXPECT_EQ(h.pushes.size(), 2u);
}

TEST_F(DemoWindows, ArrangeUsesEachWindowOnce) {
  // Both entries name Pavik's only window: the last entry takes it, the first finds none left.
  EXPECT_EQ(h.ask(msg::windowsArrange{{{"com.zentrovia.pavik", std::nullopt, {10, 30, 400, 300}, false},
                                       {"com.zentrovia.pavik", "Sketches", {2600, 500, 400, 300}, false}}}),
            doneReply());
  const auto s = pushed();
  EXPECT_EQ(order(s.windows), (std::vector<std::uint32_t>{3, 1, 2, 4, 5}));
  EXPECT_EQ(s.windows[0].frame, (Rect{2600, 500, 400, 300}));
}

// The display is the one that contains a probe point at half the frame's width and 10 below its
// top: {2460, 500, 200, 300} probes x 2560, y 510. Left and top edges belong to a display, right
// and bottom edges do not. A point on no display gives display 1.
TEST_F(DemoWindows, ArrangeFindsTheDisplayBelowTheTopEdgesMiddle) {
  struct Case {
    Rect frame;
    std::uint32_t display;
  };
  const Case cases[] = {
      {{2460, 500, 200, 300}, 2},   // middle at x 2560: display 1's right edge is outside it
      {{2459, 500, 200, 300}, 1},   // middle at 2559
      {{2460, 440, 200, 300}, 1},   // probe y 450 lies above display 2: on no display
      {{2460, 448, 200, 300}, 2},   // probe y 458 is display 2's top edge
      {{-5000, -5000, 100, 100}, 1},
      {{3800, 1429, 200, 100}, 2},  // probe y 1439
      {{3800, 1430, 200, 100}, 1},  // probe y 1440, below both
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.frame.x) + "," + ::testing::PrintToString(c.frame.y));
    DemoHarness fresh;
    fresh.demo->start();
    fresh.ask(msg::windowsArrange{{{"com.zentrovia.telvan", std::nullopt, c.frame, false}}});
    const WindowInfo w = fresh.windows().windows.front();
    EXPECT_EQ(w.ref.windowNumber, 5u);
    EXPECT_EQ(w.frame, c.frame);
    EXPECT_EQ(w.displayID, c.display);
    EXPECT_EQ(w.minimized, false);
  }
}

TEST_F(DemoWindows, UntitledEntryMatchesAnUntitledWindow) {
  DemoContent content = fixtures::sampleContent();
  // With a single title in the content, the second window is left without one, which the check on
  // windows[1] confirms before the arrangement relies on it.
  content.windowTitles = {"Inbox"};
  DemoHarness untitled(content);
  untitled.demo->start();
  EXPECT_FALSE(untitled.windows().windows[1].title().has_value());
  untitled.ask(msg::windowsArrange{{{"com.zentrovia.norvo", std::nullopt, {50, 60, 700, 500}, false}}});
  const WindowInfo w = untitled.windows().windows.front();
  EXPECT_EQ(w.ref.windowNumber, 2u);
  EXPECT_EQ(w.frame, (Rect{50, 60, 700, 500}));
}

}  // namespace
}  // namespace brevanto
