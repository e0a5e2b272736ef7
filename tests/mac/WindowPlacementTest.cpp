// Placing and arranging windows and showing the desktop on the simulated desktop, on virtual
// time: the animation's steps and writes, the Accessibility matching, the restack waits, the
// fitting of saved frames, and the apps hidden and brought back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WindowFixture.h"
#include "mac/WindowControl.h"
#include "platform/sim/SimulatedBlockingCalls.h"

namespace brevanto::testing {
namespace {

using mac::WindowReader;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

// Accessibility whose first position write takes `delay`, as a busy app's would.
class SlowFirstMove final : public Accessibility {
public:
    // Everything except the first position write goes straight to `inner`, so the wrapped reader
    // moves the same simulated windows as the plain one.
    SlowFirstMove(std::shared_ptr<Accessibility> inner, SleeperPtr sleeper, Duration delay)
        : inner_(std::move(inner)), sleeper_(std::move(sleeper)), delay_(delay) {}
    bool isProcessTrusted() const override { return inner_->isProcessTrusted(); }
    bool promptForTrust() override { return inner_->promptForTrust(); }
    int setMessagingTimeout(const AXElement& e, double s) override { return inner_->setMessagingTimeout(e, s); }
    int copyAttribute(const AXElement& e, const std::string& a, AXValue& v) override { return inner_->copyAttribute(e, a, v); }
    int setAttribute(const AXElement& e, const std::string& a, const AXValue& v) override {
        // The delay comes before the write is passed on, so the window doesn't move until the
        // sleep is over. The flag belongs to the object, so one instance slows one write,
        // whichever element it is for.
        if (a == "AXPosition" && !slowed_) {
            slowed_ = true;
            sleeper_->sleep(delay_);
        }
        return inner_->setAttribute(e, a, v);
    }
    int performAction(const AXElement& e, const std::string& a) override { return inner_->performAction(e, a); }

private:
    std::shared_ptr<Accessibility> inner_;
    SleeperPtr sleeper_;
    Duration delay_;
    bool slowed_ = false;
};

// Adds a WindowControl and a spare queue to the simulated desktop. Tests either call the reader
// directly through onQueue(), which skips the control's log and refreshes, or go through the
// control with placeNow() and arrangeNow().
class PlacementFixture : public WindowFixture {
protected:
    PlacementFixture() {
        control->log = [this](const std::string& line) { lines.push_back(line); };
    }
    ~PlacementFixture() override {
        // The log handler captures this fixture, and `lines` is declared after `control`, so it
        // would be destroyed first. Dropping the control here and draining the loop lets work
        // still queued run while the members it may touch are alive.
        control.reset();
        loop->runUntilIdle();
    }

    // Runs `work` on a queue of the loop, as the window queue would, and lets virtual time pass.
    template <class Work>
    auto onQueue(Work work) {
        std::optional<decltype(work())> result;
        // The work sleeps on virtual time, so it needs a queue of its own while this function
        // advances the clock. It has to finish within the five seconds because the result is
        // dereferenced below; one animation takes about 0.34 s.
        queue->post([&] { result = work(); });
        loop->advanceBy(seconds(5));
        EXPECT_TRUE(result);
        return *result;
    }

    // The window as the reader reports it.
    WindowInfo info(std::uint32_t number) {
        // Goes through a fresh read, so the WindowInfo holds the frame and title of this moment.
        // The window number alone decides the match. An unknown number fails the test but still
        // returns an empty WindowInfo.
        for (const auto& w : reader().read(input(true)).windows) {
            if (w.ref.windowNumber == number) return w;
        }
        ADD_FAILURE() << "no window " << number;
        return {};
    }

    // The journal's entries for one element, as "name value" texts.
    std::vector<std::string> writes(const AXElement& element) const {
        // Keeps the journal's order, which the tests compare directly. Only bool values are
        // spelled out, so a frame write shows up as plain "AXSize" or "AXPosition" and an action
        // as "AXRaise". Writes to an application element don't appear in the list of its windows.
        std::vector<std::string> list;
        for (const auto& w : ax.journal()) {
            if (w.element != element) continue;
            std::string text = w.name;
            if (const auto* b = std::get_if<bool>(&w.value)) text += *b ? " true" : " false";
            list.push_back(text);
        }
        return list;
    }

    // Two seconds cover the animation and also the follow-up read, so after a request that did
    // some work ticks() already counts both refreshes. Success is nullopt, which is why a missing
    // answer is turned into a text that no test expects.
    ErrorText placeNow(const WindowKey& key, Placement placement) {
        std::optional<ErrorText> result;
        control->place(key, placement, [&](ErrorText error) { result = std::move(error); });
        loop->advanceBy(seconds(2));
        EXPECT_TRUE(result);
        return result.value_or("no answer");
    }

    // Allows more time than placeNow() because the waits between apps in a restack add up: one app
    // that never comes to the front costs 585 ms by itself.
    ErrorText arrangeNow(const std::vector<ArrangedWindow>& entries) {
        std::optional<ErrorText> result;
        control->arrange(entries, [&](ErrorText error) { result = std::move(error); });
        loop->advanceBy(seconds(5));
        EXPECT_TRUE(result);
        return result.value_or("no answer");
    }

    // Used by onQueue() alone; the control runs its work on a queue of its own.
    ExecutorPtr queue = loop->makeQueue("placement");
    std::shared_ptr<mac::WindowControl> control = mac::WindowControl::make(platform);
    std::vector<std::string> lines;
    // The left half of the visible frame in top-left coordinates: 1440 / 2 = 720 wide, starting
    // below the 25-point menu bar, and 900 - 25 = 875 high.
    const Rect leftHalf{0, 25, 720, 875};
};

// --- The animation ---------------------------------------------------------------------------

class AnimationTest : public PlacementFixture {};

TEST_F(AnimationTest, TwentyOneEasedStepsThenTheExactTargetSizePositionSize) {
    const auto number = open(editor, "Doc", {100, 100, 400, 300});
    const AXElement window = *windows.element(number);
    // The target frame is handed in ready-made, so this checks the reader's stepping and not how a
    // placement is turned into a frame.
    const WindowReader::Placed placed =
        onQueue([&] { return reader().place({info(number), Placement::left, leftHalf, false}); });
    EXPECT_EQ(placed.error, std::nullopt);
    EXPECT_EQ(placed.steps, 21);
    EXPECT_EQ(windows.frame(number), std::optional<Rect>(leftHalf));

    std::vector<AXPoint> positions;
    for (const auto& w : ax.journal()) {
        if (w.element == window && w.name == "AXPosition") positions.push_back(std::get<AXPoint>(w.value));
    }
    // One position per step plus the one in the closing size, position, size: 21 + 1 = 22.
    ASSERT_EQ(positions.size(), 22u);
    EXPECT_EQ(positions.front(), (AXPoint{100, 100})) << "the first step starts where the window is";
    // The window travels from x = 100 to x = 0, so x may stay the same between steps but must not
    // grow. The bound leaves out the last entry, which is the exact target and not a step.
    for (std::size_t i = 1; i + 1 < positions.size(); ++i) EXPECT_LE(positions[i].x, positions[i - 1].x);
    const auto all = writes(window);
    // The window is raised and made main before its frame is touched, and the last three writes
    // set the exact target whatever the steps reached.
    EXPECT_THAT(std::vector<std::string>(all.begin(), all.begin() + 2), ElementsAre("AXRaise", "AXMain true"));
    EXPECT_THAT(std::vector<std::string>(all.end() - 3, all.end()), ElementsAre("AXSize", "AXPosition", "AXSize"));
    // Bringing the app to the front is a write to the application element, so it has to be looked
    // up apart from the window's writes.
    EXPECT_THAT(writes(Accessibility::application(editor)), ElementsAre("AXFrontmost true"));
}

TEST_F(AnimationTest, ASlowFirstStepEndsTheAnimationAfterOneStep) {
    const auto number = open(editor, "Doc", {100, 100, 400, 300});
    // Only the Accessibility service is wrapped. The window list, the apps and the sleeper are the
    // fixture's own, so the 0.1 s delay passes on the same virtual clock that the animation is
    // timed by.
    WindowReader slow({std::make_shared<SlowFirstMove>(platform->accessibility, loop->sleeper(), seconds(0.1)),
                       platform->windows, platform->apps, loop->sleeper()});
    const auto order = WindowReader::WorkOrder{info(number), Placement::left, leftHalf, false};
    // The animation follows the clock and not a fixed number of steps: after a first write of 0.1
    // s it stops stepping, and the closing writes still put the window exactly on the target.
    EXPECT_EQ(onQueue([&] { return slow.place(order); }).steps, 1);
    EXPECT_EQ(windows.frame(number), std::optional<Rect>(leftHalf));
}

TEST_F(AnimationTest, ReduceMotionSetsOnlyTheFinalFrame) {
    const auto number = open(editor, "Doc", {100, 100, 400, 300});
    // Both the desktop's setting and the last flag of the work order are on here. No step is made,
    // but the raise and the closing size, position, size remain.
    windows.setReduceMotion(true);
    EXPECT_EQ(onQueue([&] { return reader().place({info(number), Placement::left, leftHalf, true}); }).steps, 0);
    EXPECT_THAT(writes(*windows.element(number)), ElementsAre("AXRaise", "AXMain true", "AXSize", "AXPosition", "AXSize"));
}

TEST_F(AnimationTest, AMoveWithoutResizeWritesOnlyPositionsWhileStepping) {
    // The window already has the size of leftHalf, 720 x 875, so the steps have no size to change
    // and the two AXSize entries left are those of the closing writes.
    const auto number = open(editor, "Doc", {100, 100, 720, 875});
    EXPECT_EQ(onQueue([&] { return reader().place({info(number), Placement::left, leftHalf, false}); }).steps, 21);
    int sizes = 0;
    for (const auto& text : writes(*windows.element(number))) sizes += text == "AXSize";
    EXPECT_EQ(sizes, 2) << "only the final size, position, size";
}

TEST_F(AnimationTest, TheEnhancedInterfaceIsOffDuringTheAnimationAndBackOnAfter) {
    const auto number = open(editor, "Doc", {100, 100, 400, 300});
    const auto other = open(viewer, "Photo", {500, 100, 400, 300});
    // These two calls prepare the state without leaving journal entries; otherwise the journal
    // below would begin with the value true and the viewer's list would not be empty.
    ax.set(Accessibility::application(editor), "AXEnhancedUserInterface", true);
    ax.set(Accessibility::application(viewer), "AXEnhancedUserInterface", false);
    // animate() takes windows that are already matched and doesn't raise them. That is why the
    // first and last journal entries can be the switch itself, with nothing before or after it.
    const auto items = std::vector<WindowReader::AnimationItem>{
        {*reader().axWindow(info(number)), leftHalf}, {*reader().axWindow(info(other)), Rect{720, 25, 720, 875}}};
    // Both windows move within the same 21 steps; the count is not one per window.
    EXPECT_EQ(onQueue([&] { return reader().animate(items, false, 0.34); }), 21);

    const auto journal = ax.journal();
    ASSERT_GE(journal.size(), 3u);
    // The attribute has to be off before the first frame write and may come back only after the
    // last one, so the test looks at the two ends of the journal.
    EXPECT_EQ(journal.front().name, "AXEnhancedUserInterface");
    EXPECT_EQ(journal.front().value, AXValue(false));
    EXPECT_EQ(journal.back().name, "AXEnhancedUserInterface");
    EXPECT_EQ(journal.back().value, AXValue(true));
    EXPECT_THAT(writes(Accessibility::application(viewer)), IsEmpty()) << "an app where it is off is never written";
    EXPECT_EQ(windows.frame(other), std::optional<Rect>(Rect{720, 25, 720, 875}));
}

// --- Matching --------------------------------------------------------------------------------

TEST_F(AnimationTest, MatchingByFrameAndTitleThenFrameThenTitle) {
    // Windows a, b and the minimized one share a frame, and two of them share the title "B". Each
    // probe therefore has to be settled by the title, by the order of the windows or by the
    // minimized state.
    const auto a = open(editor, "A", {100, 100, 400, 300});
    const auto b = open(editor, "B", {100, 100, 400, 300});
    const auto moved = open(editor, "Moved", {600, 100, 400, 300});
    const auto docked = open(editor, "B", {100, 100, 400, 300}, true);
    // The window number is the same in every probe, so only the title, the frame and the minimized
    // flag can make a difference. Without a title, axTitle stays unset, which is not the same as a
    // title that matches nothing.
    auto probe = [&](std::optional<std::string> title, Rect frame, bool minimized = false) {
        WindowInfo w;
        w.ref = {editor, 1};
        if (title) w.axTitle.emplace(*title);
        w.frame = frame;
        w.minimized = minimized;
        auto found = reader().axWindow(w);
        return found ? std::optional<AXElement>(found->window) : std::nullopt;
    };
    // The first row is off by half a point in x and one point in width and still counts as the
    // same frame. Where the title doesn't help, the first window with that frame wins. In the last
    // row window a has both the title and the frame, but it isn't minimized, so the minimized
    // window is taken in spite of its title "B".
    struct Case {
        const char* what;
        std::optional<AXElement> got;
        std::optional<AXElement> expected;
    } cases[] = {
        {"frame and title", probe("B", {100.5, 100, 399, 300}), windows.element(b)},
        {"frame when no title matches", probe("C", {100, 100, 400, 300}), windows.element(a)},
        {"frame with no title to compare", probe(std::nullopt, {100, 100, 400, 300}), windows.element(a)},
        {"a unique title after a move", probe("Moved", {0, 0, 50, 50}), windows.element(moved)},
        {"nothing", probe("Other", {0, 0, 50, 50}), std::nullopt},
        {"no title, no frame", probe(std::nullopt, {0, 0, 50, 50}), std::nullopt},
        {"only minimized ones for a minimized window", probe("A", {100, 100, 400, 300}, true), windows.element(docked)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// --- Placement through the control ----------------------------------------------------------

class PlaceTest : public PlacementFixture {};

TEST_F(PlaceTest, RequestsThatFailBeforeAnyWorkNeitherLogNorRefresh) {
    const auto number = open(editor, "Doc", {100, 100, 400, 300});
    // The process exists but has no window with this number.
    EXPECT_EQ(placeNow({editor, 999}, Placement::left), ErrorText("window not found"));
    // There is one screen, so there is no other display to go to.
    EXPECT_EQ(placeNow({editor, number}, Placement::otherDisplay), ErrorText("no place for otherDisplay"));
    windows.setScreens({}, std::nullopt);
    EXPECT_EQ(placeNow({editor, number}, Placement::left), ErrorText("no place for left"));
    // The screens are still empty at this point. Getting this answer and not "no place for left"
    // shows that the permission is checked first.
    ax.setTrusted(false);
    EXPECT_EQ(placeNow({editor, number}, Placement::left), ErrorText("Accessibility not allowed"));
    EXPECT_THAT(lines, IsEmpty());
    // placeNow() has let two seconds pass after each request, so a delayed refresh would have been
    // counted as well.
    EXPECT_EQ(control->ticks(), 0u);
    EXPECT_EQ(windows.frame(number), std::optional<Rect>(Rect{100, 100, 400, 300}));
}

TEST_F(PlaceTest, AGeometricPlacementMovesTheWindowLogsItsStepsAndRefreshesTwice) {
    const auto number = open(editor, "Doc", {100, 100, 400, 300});
    std::optional<ErrorText> result;
    control->place({editor, number}, Placement::left, [&](ErrorText e) { result = std::move(e); });
    // Stops a hundredth of a second short of the end, so the answer must still be missing; the
    // next 0.01 s brings it.
    loop->advanceBy(seconds(0.34));
    EXPECT_FALSE(result) << "the main loop waits for the worker";
    loop->advanceBy(seconds(0.01));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(windows.frame(number), std::optional<Rect>(leftHalf));
    EXPECT_THAT(lines, ElementsAre("[windows] Editor left in 21 steps"));
    // The first refresh has already been counted when the answer is seen. The second is checked
    // from both sides: not there after another 0.34 s, there after 0.35 s.
    EXPECT_EQ(control->ticks(), 1u);
    loop->advanceBy(seconds(0.34));
    EXPECT_EQ(control->ticks(), 1u);
    loop->advanceBy(seconds(0.01));
    EXPECT_EQ(control->ticks(), 2u) << "the follow-up read 0.35 s later";
    EXPECT_TRUE(control->last());
}

TEST_F(PlaceTest, APlacementWhileNobodyWatchesPublishesWithoutReporting) {
    const auto number = open(editor, "Doc", {100, 100, 400, 300});
    int reported = 0;
    // Nothing in this test starts watching. The new snapshot must still be available through
    // last(), while onChange stays silent.
    control->onChange = [&](const WindowSnapshot&) { ++reported; };
    EXPECT_EQ(placeNow({editor, number}, Placement::full), std::nullopt);
    ASSERT_TRUE(control->last());
    // Full means the visible frame, so the window starts below the menu bar at y = 25 and is 875
    // high, not 900.
    EXPECT_EQ(control->last()->windows.at(0).frame, (Rect{0, 25, 1440, 875}));
    EXPECT_EQ(reported, 0);
}

TEST_F(PlaceTest, AHiddenAppIsUnhiddenAndGivenTimeBeforeItsWindowMoves) {
    const auto number = open(viewer, "Photo", {500, 100, 400, 300});
    hide(viewer);
    // Taken after hide(), which itself advances the clock by 0.1 s; that time must not count
    // towards the wait measured below.
    const TimePoint asked = loop->now();
    EXPECT_EQ(placeNow({viewer, number}, Placement::right), std::nullopt);
    EXPECT_FALSE(platform->apps->application(viewer)->hidden);
    const auto journal = ax.journal();
    ASSERT_FALSE(journal.empty());
    // The first write of any kind, not just the first move, has to come at least 0.15 s after the
    // request, so that the app has time to reappear.
    EXPECT_GE(journal.front().at - asked, seconds(0.15));
    EXPECT_EQ(windows.frame(number), std::optional<Rect>(Rect{720, 25, 720, 875}));
    EXPECT_THAT(lines, ElementsAre("[windows] Viewer right in 21 steps"));
}

TEST_F(PlaceTest, MinimizingAHiddenAppsWindowLeavesTheAppHiddenWithoutWaiting) {
    const auto number = open(viewer, "Photo", {500, 100, 400, 300});
    hide(viewer);
    const TimePoint asked = loop->now();
    // Unlike a geometric placement, minimizing needs no visible app: there is no unhide, no raise
    // and no frame write.
    EXPECT_EQ(placeNow({viewer, number}, Placement::minimize), std::nullopt);
    EXPECT_TRUE(platform->apps->application(viewer)->hidden);
    EXPECT_THAT(writes(*windows.element(number)), ElementsAre("AXMinimized true"));
    // Virtual time stands still unless it is advanced, so equal times prove that nothing was
    // waited for before the write.
    EXPECT_EQ(ax.journal().front().at, asked);
    EXPECT_THAT(lines, ElementsAre("[windows] Viewer minimize"));
}

TEST_F(PlaceTest, MinimizedWindowsAreRestoredFrontWithoutAFrameGeometricWithOneAtOnce) {
    const auto front = open(editor, "Front me", {100, 100, 400, 300}, true);
    // Front has no target frame, so the window is raised, made main and restored, and its size and
    // position are left alone.
    EXPECT_EQ(placeNow({editor, front}, Placement::front), std::nullopt);
    EXPECT_THAT(writes(*windows.element(front)), ElementsAre("AXRaise", "AXMain true", "AXMinimized false"));

    const auto moved = open(editor, "Move me", {100, 100, 400, 300}, true);
    // A geometric placement of a minimized window adds the closing size, position, size right
    // after the restore. Without steps, the log line has no step count either.
    EXPECT_EQ(placeNow({editor, moved}, Placement::left), std::nullopt);
    EXPECT_THAT(writes(*windows.element(moved)),
                ElementsAre("AXRaise", "AXMain true", "AXMinimized false", "AXSize", "AXPosition", "AXSize"));
    EXPECT_EQ(windows.frame(moved), std::optional<Rect>(leftHalf));
    EXPECT_THAT(lines, ElementsAre("[windows] Editor front", "[windows] Editor left"));
}

TEST_F(PlaceTest, AWindowAccessibilityCannotFindIsLoggedAndRefreshed) {
    const auto number = open(editor, "Doc", {100, 100, 400, 300});
    const auto snapshotBefore = reader().read(input(true));
    // Before the raw entry is added, the editor's window is the only one listed, so the viewer's
    // window 5 can come from nowhere else.
    ASSERT_EQ(snapshotBefore.windows.size(), 1u);
    // Between the snapshot and the worker the app stops answering.
    windows.injectRawEntry(R"({"kCGWindowLayer":0,"kCGWindowOwnerPID":)" + std::to_string(viewer) +
                           R"(,"kCGWindowNumber":5,"kCGWindowBounds":{"X":0,"Y":0,"Width":300,"Height":300}})");
    // The entry makes window 5 visible in the window list, so the control accepts the request and
    // starts the work. The failure comes later, when the reader looks for its Accessibility
    // element.
    ax.setHung(viewer, true);
    EXPECT_EQ(placeNow({viewer, 5}, Placement::left), ErrorText("no matching Accessibility window"));
    EXPECT_THAT(lines, ElementsAre("[windows] Viewer left: no matching Accessibility window"));
    // A failure after the work has begun refreshes like a success, once at the end and once in the
    // follow-up, whereas a request refused beforehand doesn't refresh at all.
    EXPECT_EQ(control->ticks(), 2u);
    (void)number;
}

TEST_F(PlaceTest, EveryDisplayServerCallRunsOnTheWindowQueueAndTheAnswersStayTheSame) {
    const auto photo = open(viewer, "Photo", {500, 100, 400, 300});
    struct Case {
        const char* what;
        bool hideViewerFirst;
        std::function<void(ErrorCompletion)> operation;
        std::vector<std::string> expected;
        ErrorText answer;
    };
    // The rows run in this order on one desktop and build on each other: bringing the apps back
    // needs the row that showed the desktop, and the frame checked at the end comes from the
    // arrangement row.
    const Case cases[] = {
        {"place a hidden app's window", true,
         [&](ErrorCompletion done) { control->place({viewer, photo}, Placement::right, std::move(done)); },
         {"windows.screens", "apps.lookup", "apps.unhide", "windows.reduceMotion"}, std::nullopt},
        {"place a window that is gone", false,
         [&](ErrorCompletion done) { control->place({editor, 999}, Placement::left, std::move(done)); },
         {"windows.screens", "apps.running"}, ErrorText("window not found")},
        {"arrange a hidden app's window", true,
         [&](ErrorCompletion done) {
             control->arrange({{"com.example.Viewer", "Photo", {0, 30, 400, 300}, false}}, std::move(done));
         },
         {"windows.screens", "apps.lookup", "apps.unhide", "windows.reduceMotion"}, std::nullopt},
        {"show the desktop", false, [&](ErrorCompletion done) { control->showDesktop(true, std::move(done)); },
         {"apps.running", "apps.hide"}, std::nullopt},
        {"bring the apps back", false, [&](ErrorCompletion done) { control->showDesktop(false, std::move(done)); },
         {"apps.lookup", "apps.unhide"}, std::nullopt},
    };
    SimulatedBlockingCalls calls(world);
    calls.record(true);
    for (const auto& c : cases) {
        // Hiding the viewer makes calls of its own outside the window queue. They are given a
        // second to take effect and then cleared, so that only calls made by the operation are
        // judged.
        if (c.hideViewerFirst) hide(viewer);
        loop->advanceBy(seconds(1));
        calls.clear();
        std::optional<ErrorText> answer;
        c.operation([&](ErrorText error) { answer = std::move(error); });
        // The loop hasn't run since the operation was called, so any call recorded here would have
        // been made directly by the caller.
        EXPECT_THAT(calls.calls(), IsEmpty()) << c.what << ": the call only hands the work over";
        // Advances in steps of 100 ms, for at most five seconds, and stops once the answer is in.
        for (int i = 0; i < 50 && !answer; ++i) loop->advanceBy(milliseconds(100));
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(*answer, c.answer) << c.what;
        loop->advanceBy(seconds(1));  // the follow-up reads and a second unhide
        const auto made = calls.calls();
        // The expected names need only be among the calls, since the follow-up reads add more. The
        // queue check below is the strict one and covers every recorded call.
        for (const auto& what : c.expected) EXPECT_THAT(made, Contains(Field(&BlockingCall::what, what))) << c.what;
        EXPECT_THAT(made, Each(Field(&BlockingCall::where, std::string(mac::WindowControl::kQueueLabel)))) << c.what;
    }
    // The last row brought the apps back, and hiding and showing the viewer must not have moved
    // its window from where the arrangement put it.
    EXPECT_FALSE(platform->apps->application(viewer)->hidden);
    EXPECT_EQ(windows.frame(photo), std::optional<Rect>(Rect{0, 30, 400, 300}));
}

// --- Arrangement -----------------------------------------------------------------------------

class ArrangeTest : public PlacementFixture {};

// The first entry claims "One" by its title. The second has no title and gets the next unclaimed
// window of the editor, "Two". The third names an app that isn't running, so the log says 2 of 3
// and the answer is still a success.
TEST_F(ArrangeTest, EntriesTakeWindowsByTitleElseInSnapshotOrderAndMissingAppsCountOnlyInTheTotal) {
    const auto first = open(editor, "One", {0, 100, 300, 300});
    const auto second = open(editor, "Two", {400, 100, 300, 300});
    const std::vector<ArrangedWindow> entries{
        {"com.example.Editor", "One", {10, 30, 500, 400}, false},
        {"com.example.Editor", std::nullopt, {600, 30, 500, 400}, false},
        {"com.example.Missing", "Gone", {0, 30, 100, 100}, false},
    };
    EXPECT_EQ(arrangeNow(entries), std::nullopt);
    EXPECT_EQ(windows.frame(first), std::optional<Rect>(Rect{10, 30, 500, 400}));
    EXPECT_EQ(windows.frame(second), std::optional<Rect>(Rect{600, 30, 500, 400}));
    EXPECT_THAT(lines, ElementsAre("[windows] arrangement: 2 of 3 windows found"));
}

TEST_F(ArrangeTest, NoneOpenAndAnEmptyList) {
    // An arrangement fails when it has entries and none of them finds a window. An empty list has
    // nothing to miss, so it succeeds with 0 of 0.
    EXPECT_EQ(arrangeNow({{"com.example.Missing", std::nullopt, {0, 30, 100, 100}, false}}),
              ErrorText("none of the windows is open"));
    EXPECT_EQ(arrangeNow({}), std::nullopt);
    EXPECT_THAT(lines, ElementsAre("[windows] arrangement: 0 of 1 windows found", "[windows] arrangement: 0 of 0 windows found"));
    EXPECT_GE(control->ticks(), 2u);
    // The permission is checked before the entries are looked at, so even an empty list is
    // refused.
    ax.setTrusted(false);
    EXPECT_EQ(arrangeNow({}), ErrorText("Accessibility not allowed"));
}

TEST_F(ArrangeTest, MinimizedEntriesStayHiddenAndRestoredOnesJumpWithoutAnimation) {
    const auto photo = open(viewer, "Photo", {500, 100, 400, 300});
    hide(viewer);
    const auto draft = open(editor, "Draft", {0, 0, 300, 300}, true);
    // The last field of an entry says whether the window should be minimized. For such an entry
    // the frame isn't applied and the window isn't raised; the journal shows one write.
    EXPECT_EQ(arrangeNow({{"com.example.Viewer", "Photo", {0, 30, 400, 300}, true},
                          {"com.example.Editor", "Draft", {40, 60, 500, 400}, false}}),
              std::nullopt);
    EXPECT_TRUE(platform->apps->application(viewer)->hidden) << "a minimized entry's app is not unhidden";
    EXPECT_THAT(writes(*windows.element(photo)), ElementsAre("AXMinimized true"));
    // A single placement raises first, but here the raise comes after the frame, because
    // restacking starts once the windows have their places.
    EXPECT_THAT(writes(*windows.element(draft)),
                ElementsAre("AXMinimized false", "AXSize", "AXPosition", "AXSize", "AXRaise", "AXMain true"));
    EXPECT_EQ(windows.frame(draft), std::optional<Rect>(Rect{40, 60, 500, 400}));
}

TEST_F(ArrangeTest, ARestackWaitsOnceBeforeEachChangeOfApp) {
    // The windows already stand where the entries want them, so what matters here is the order and
    // timing of the raises.
    const auto a1 = open(editor, "A1", {0, 100, 300, 300});
    const auto a2 = open(editor, "A2", {400, 100, 300, 300});
    const auto b = open(viewer, "B", {800, 100, 300, 300});
    // Restacked last to first: B, then A2 and A1 last, so A1 ends in front.
    EXPECT_EQ(arrangeNow({{"com.example.Editor", "A1", {0, 100, 300, 300}, false},
                          {"com.example.Editor", "A2", {400, 100, 300, 300}, false},
                          {"com.example.Viewer", "B", {800, 100, 300, 300}, false}}),
              std::nullopt);
    std::vector<std::pair<std::string, TimePoint>> raises;
    for (const auto& w : ax.journal()) {
        if (w.name != "AXRaise") continue;
        // The journal holds elements, not window numbers, so each raise is compared with the
        // current element of each of the three windows to find its name.
        for (auto [number, name] : {std::pair{a1, "A1"}, std::pair{a2, "A2"}, std::pair{b, "B"}}) {
            if (w.element == *windows.element(number)) raises.emplace_back(name, w.at);
        }
    }
    ASSERT_EQ(raises.size(), 3u);
    EXPECT_EQ(raises[0].first, "B");
    EXPECT_EQ(raises[1].first, "A2");
    EXPECT_EQ(raises[2].first, "A1");
    // Going from the viewer to the editor is the one change of app. The viewer is in front at
    // once, so what remains is the fixed pause of 180 ms after that.
    EXPECT_EQ(raises[1].second - raises[0].second, milliseconds(180)) << "B came to the front at once";
    EXPECT_EQ(raises[2].second, raises[1].second) << "no wait between windows of one app";
    EXPECT_EQ(platform->apps->frontmostApplication()->pid, editor);
}

TEST_F(ArrangeTest, ARestackWaitsAtMostAboutHalfASecondForAnAppThatNeverComesToTheFront) {
    const auto a = open(editor, "A", {0, 100, 300, 300});
    const auto b = open(viewer, "B", {800, 100, 300, 300});
    // With this read failing, the reader can't learn that the viewer has come to the front and has
    // to wait until it gives up.
    ax.failRead(Accessibility::application(viewer), "AXFrontmost", axerror::cannotComplete);
    arrangeNow({{"com.example.Editor", "A", {0, 100, 300, 300}, false}, {"com.example.Viewer", "B", {800, 100, 300, 300}, false}});
    std::optional<TimePoint> raisedA, raisedB;
    for (const auto& w : ax.journal()) {
        if (w.name != "AXRaise") continue;
        if (w.element == *windows.element(a)) raisedA = w.at;
        if (w.element == *windows.element(b)) raisedB = w.at;
    }
    ASSERT_TRUE(raisedA && raisedB);
    // Polls every 15 ms until 0.4 s have passed, then 180 ms more.
    EXPECT_EQ(*raisedA - *raisedB, milliseconds(405 + 180));
}

TEST_F(ArrangeTest, AHugeArrangementIsBoundedAndAReadQueuedBehindItIsAnsweredWithinSeconds) {
    // 200 apps with a window each, and an arrangement naming them 250 times over.
    std::vector<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        ids.push_back("com.example.App" + std::to_string(i));
        const auto pid = apps.launch({ids.back(), "App" + std::to_string(i)});
        // Spreads the windows over a grid with 20 in a row. App 45, for example, is in column 5
        // and row 2, so its window is at x = 250 and y = 100 + 2 x 40 = 180.
        open(pid, "W", {double(i % 20) * 50, 100 + double(i / 20) * 40, 300, 300});
    }
    loop->runUntilIdle();
    std::vector<ArrangedWindow> entries;
    for (int i = 0; i < 50000; ++i) {
        // No window is called "Other", so an entry falls back to any unclaimed window of its app.
        // Each app has one, which its first entry takes; the other 249 entries for it find
        // nothing. That leaves 200 of 50000.
        entries.push_back({ids[static_cast<std::size_t>(i) % ids.size()], "Other", {0, 100, 300, 300}, false});
    }
    std::optional<ErrorText> arranged;
    std::optional<WindowSnapshot> read;
    const TimePoint began = loop->now();
    std::optional<TimePoint> answered;
    control->arrange(entries, [&](ErrorText error) { arranged = std::move(error); });
    // Asked for right behind the arrangement, so the time of its answer shows how long the
    // arrangement kept the queue busy.
    control->snapshot(false, [&](WindowSnapshot snapshot) {
        read = std::move(snapshot);
        answered = loop->now();
    });
    loop->advanceBy(seconds(6));
    ASSERT_TRUE(arranged);
    EXPECT_EQ(*arranged, std::nullopt);
    // Without a budget, 200 windows of 200 apps would mean 199 changes of app, and at 180 ms each
    // that is already about 36 s.
    ASSERT_TRUE(read && answered);
    // The animation, then at most the restack budget and the one wait under way when it ran out.
    EXPECT_LE(*answered - began, seconds(WindowReader::kAnimation + WindowReader::kRestackBudget +
                                         WindowReader::kFrontmostWait + WindowReader::kAfterFrontmost + 0.1));
    EXPECT_EQ(read->windows.size(), 200u);
    EXPECT_THAT(lines, ::testing::Contains("[windows] arrangement: 200 of 50000 windows found"));
}

TEST(Fit, AFrameOnADisplayIsKeptAndOneOnAGoneDisplayIsMappedAndRounded) {
    const std::vector<DisplayInfo> displays{
        {1, "Main", {0, 0, 1440, 900}, {0, 25, 1440, 875}, true},
        {2, "Side", {1440, 0, 1000, 800}, {1440, 0, 1000, 800}, false},
    };
    // The third row in numbers: the width becomes 400 x 1440/2440 = 236 and the height 300 x
    // 875/900 = 292. The left edge would land at 1534, so it is pulled back to 1440 - 236 = 1204,
    // and the top is 25 + 97 = 122. In the last row both sides exceed the target even after
    // scaling and are cut to its size. The first row keeps its fractions, as a frame that stays
    // isn't rounded.
    struct Case {
        const char* what;
        Rect saved;
        Rect fitted;
    } cases[] = {
        {"in the menu-bar strip", {100.25, 5.5, 400.5, 300}, {100.25, 5.5, 400.5, 300}},
        {"on the second display", {1500, 100, 400, 300}, {1500, 100, 400, 300}},
        // The union of the visible frames is (0, 0, 2440, 900): a factor 1440/2440 across and
        // 875/900 down onto the main display's visible frame.
        {"right of every display", {2600, 100, 400, 300}, {1204, 122, 236, 292}},
        {"bigger than the target", {-5000, 100, 5000, 2000}, {0, 25, 1440, 875}},
    };
    for (const auto& c : cases) EXPECT_EQ(WindowReader::fit(c.saved, displays), c.fitted) << c.what;
    // With no displays there is nothing to fit to, and the saved frame comes back unchanged.
    EXPECT_EQ(WindowReader::fit({1, 2, 3, 4}, {}), (Rect{1, 2, 3, 4}));
}

// --- Show desktop ----------------------------------------------------------------------------

class ShowDesktopTest : public PlacementFixture {
protected:
    ShowDesktopTest() {
        // An accessory app runs next to the two regular ones to show that it is left alone. The
        // viewer is activated so that it is the front app to be remembered, although it was
        // launched after the editor.
        agent = apps.launch({"com.example.Agent", "Agent", ActivationPolicy::accessory});
        platform->apps->activate(viewer);
        loop->runUntilIdle();
    }
    // Looks the app up again on each call, so `pid` must belong to an app that is still running.
    bool hidden(std::int32_t pid) const { return platform->apps->application(pid)->hidden; }
    // Shows or brings back the desktop and runs the loop until the answer is in.
    ErrorText showDesktop(bool show) {
        std::optional<ErrorText> answer;
        control->showDesktop(show, [&](ErrorText error) { answer = std::move(error); });
        EXPECT_FALSE(answer) << "answered before showDesktop() returned";
        // Runs what is due now without stepping the clock, so delayed work such as the second
        // unhide stays pending and a test can check the state before and after it.
        loop->runUntilIdle();
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(ErrorText("no answer"));
    }
    std::int32_t agent = 0;
};

TEST_F(ShowDesktopTest, ShowingHidesTheVisibleRegularAppsAndASecondShowWithinTwoSecondsDoesNothing) {
    EXPECT_EQ(showDesktop(true), std::nullopt);
    // Hiding takes effect a moment after the answer, so the clock has to move before the apps are
    // checked.
    loop->advanceBy(seconds(0.1));
    EXPECT_TRUE(hidden(editor));
    EXPECT_TRUE(hidden(viewer));
    EXPECT_FALSE(hidden(agent));
    EXPECT_EQ(control->desktopApps(), (std::vector<std::int32_t>{editor, viewer}));
    EXPECT_EQ(control->desktopFront(), std::optional<std::int32_t>(viewer));
    EXPECT_THAT(lines, ElementsAre("[windows] desktop: hid 2 apps"));

    // One app is visible again, so there would be something to hide. The second show comes 1.1 s
    // after the first, within the two seconds, and therefore changes nothing, logs nothing and
    // doesn't refresh.
    platform->apps->unhide(editor);
    loop->advanceBy(seconds(1.0));
    const auto ticks = control->ticks();
    EXPECT_EQ(showDesktop(true), std::nullopt);
    loop->advanceBy(seconds(0.5));
    EXPECT_FALSE(hidden(editor)) << "the second show hid nothing";
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(control->ticks(), ticks);
}

TEST_F(ShowDesktopTest, BringingBackUnhidesFrontsAndUnhidesAStickyAppAgain) {
    showDesktop(true);
    loop->advanceBy(seconds(0.5));
    // A sticky app ignores one unhide. It is set after the desktop is shown, so that hiding works
    // as usual.
    apps.setSticky(editor, true);
    ax.clearJournal();
    EXPECT_EQ(showDesktop(false), std::nullopt);
    // The remembered apps and the front app are forgotten as soon as the answer is in, even though
    // the editor is still hidden and its second unhide is yet to come.
    EXPECT_TRUE(control->desktopApps().empty());
    EXPECT_FALSE(control->desktopFront());
    EXPECT_THAT(writes(Accessibility::application(viewer)), ElementsAre("AXFrontmost true"));
    // Checks the second unhide from both sides: at 0.5 s the editor is still hidden, and by 0.7 s
    // it is back. The viewer came back the first time, so the log counts one app.
    loop->advanceBy(seconds(0.5));
    EXPECT_TRUE(hidden(editor)) << "the sticky app ignored the first unhide";
    EXPECT_FALSE(hidden(viewer));
    loop->advanceBy(seconds(0.2));
    EXPECT_FALSE(hidden(editor));
    EXPECT_THAT(lines, ElementsAre("[windows] desktop: hid 2 apps", "[windows] desktop: showed 2 apps again",
                                   "[windows] desktop: 1 apps needed a second unhide"));
}

TEST_F(ShowDesktopTest, AnAppThatQuitWhileHiddenIsSkippedAndBringingBackAloneIsHarmless) {
    showDesktop(true);
    loop->advanceBy(seconds(0.5));
    // The viewer was the front app when the desktop was shown. With it gone, one app is left to
    // show again and no other app is brought to the front in its place.
    apps.quit(viewer);
    showDesktop(false);
    loop->advanceBy(seconds(1.0));
    EXPECT_FALSE(hidden(editor));
    EXPECT_THAT(writes(Accessibility::application(viewer)), IsEmpty()) << "the front app quit";
    EXPECT_EQ(lines.back(), "[windows] desktop: showed 1 apps again");

    // Nothing is remembered any more, so this call has no app to show. It still logs its line and
    // refreshes once by the time it has answered.
    const auto ticks = control->ticks();
    showDesktop(false);
    EXPECT_EQ(lines.back(), "[windows] desktop: showed 0 apps again");
    EXPECT_EQ(control->ticks(), ticks + 1) << "refreshed";
}

TEST_F(ShowDesktopTest, AfterTheUserUnhidesEverythingAndTwoSecondsAShowHidesAgain) {
    showDesktop(true);
    loop->advanceBy(seconds(0.5));
    platform->apps->unhide(editor);
    platform->apps->unhide(viewer);
    // Together with the 0.5 s above this makes 2.1 s, just past the two seconds in which a second
    // show is ignored.
    loop->advanceBy(seconds(1.6));
    // The apps were unhidden behind the control's back, so this answer has to follow their real
    // state and not merely the last request.
    EXPECT_FALSE(control->desktopShown());
    showDesktop(true);
    loop->advanceBy(seconds(0.1));
    EXPECT_TRUE(hidden(editor));
    EXPECT_THAT(lines, ElementsAre("[windows] desktop: hid 2 apps", "[windows] desktop: hid 2 apps"));
}

}  // namespace
}  // namespace brevanto::testing
