// Window watching on virtual time: the half-second reads, the 0.9 s settling of windows that
// come and go with their log lines, the coalesced refreshes, priming, and the desktop flag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WindowFixture.h"
#include "mac/WindowControl.h"
#include "platform/sim/SimulatedBlockingCalls.h"

namespace brevanto::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

// Records whatever the control logs and reports, so tests can check both what was published and
// when.
class WindowWatchingTest : public WindowFixture {
protected:
    // The callbacks are attached before any read starts, so the first publication is recorded too.
    // Doc is already open by then and belongs to the initial picture.
    WindowWatchingTest() {
        control->log = [this](const std::string& line) { lines.push_back(line); };
        control->onChange = [this](const WindowSnapshot& snapshot) { changes.push_back(snapshot); };
        front = open(editor, "Doc", {100, 100, 400, 300});
    }
    // The callbacks write to the vectors, which are declared after the control and so would be
    // destroyed before it. Dropping the control first and then draining the loop finishes pending
    // work while they still exist.
    ~WindowWatchingTest() override {
        control.reset();
        loop->runUntilIdle();
    }

    // Whether the last published snapshot lists window `number`.
    bool published(std::uint32_t number) const {
        const auto last = control->last();
        // There is no snapshot before the first read or after watching stops; both count as not
        // published.
        if (!last) return false;
        for (const auto& w : last->windows) {
            if (w.ref.windowNumber == number) return true;
        }
        return false;
    }
    // Moves virtual time, running the timers that fall due on the way, so no test really waits.
    void after(double s) { loop->advanceBy(seconds(s)); }

    std::shared_ptr<mac::WindowControl> control = mac::WindowControl::make(platform);
    std::vector<std::string> lines;
    std::vector<WindowSnapshot> changes;
    std::uint32_t front = 0;
};

// The settling delay must not apply to the first picture, or a watcher would start with an empty
// desktop.
TEST_F(WindowWatchingTest, TheFirstReadPublishesEverythingAtOnceWithoutLogLines) {
    control->watch(true);
    loop->runUntilIdle();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(published(front));
    EXPECT_THAT(lines, IsEmpty());
    // Set to false, not left unset: the published snapshot states that the desktop is not shown.
    EXPECT_EQ(changes[0].desktopShown, std::optional<bool>(false));
    EXPECT_TRUE(changes[0].accessibilityTrusted);
}

// Screen and app queries can block, so they must not run on the thread that calls watch().
TEST_F(WindowWatchingTest, ReadsAskForScreensAndAppsOnTheWindowQueueOnly) {
    SimulatedBlockingCalls calls(world);
    calls.record(true);
    control->watch(true);
    // Checked before the loop runs, so a query made directly inside watch() would show up here.
    EXPECT_THAT(calls.calls(), IsEmpty()) << "watch() hands the read over at once";
    loop->runUntilIdle();
    after(2);
    const auto made = calls.calls();
    EXPECT_THAT(made, Contains(Field(&BlockingCall::what, std::string("windows.screens"))));
    EXPECT_THAT(made, Contains(Field(&BlockingCall::what, std::string("apps.running"))));
    // Covers the forced first read and the timer reads of the next two seconds alike.
    for (const auto& call : made) EXPECT_EQ(call.where, mac::WindowControl::kQueueLabel) << call.what;
    EXPECT_TRUE(published(front)) << "the reads still publish";
}

// With reads every 0.5 s, a wait of 0.9 s ends at the second read after the first sighting, so the
// delay seen here is 1.0 s.
TEST_F(WindowWatchingTest, ANewWindowIsPublishedByTheReadOneSecondAfterTheFirstThatSawIt) {
    control->watch(true);
    loop->runUntilIdle();
    after(0.5);
    const auto added = open(viewer, "Photo", {500, 100, 400, 300});

    after(0.5);  // the first read that sees it
    EXPECT_FALSE(published(added));
    // The window has been known for 0.5 s, which is short of 0.9.
    after(0.5);
    EXPECT_FALSE(published(added));
    EXPECT_THAT(lines, IsEmpty());
    after(0.5);
    EXPECT_TRUE(published(added));
    EXPECT_THAT(lines, ElementsAre("[windows] + Viewer #" + std::to_string(added)));
    // One report for the first picture and one for the addition. Reads during which the window was
    // still waiting report nothing.
    EXPECT_EQ(changes.size(), 2u) << "only the read that added the window changed the picture";
}

// Leaving mirrors arriving, with the time counted from the last read that saw the window and not
// from the moment it closed.
TEST_F(WindowWatchingTest, AClosedWindowLingersUntilTheReadOneSecondAfterTheLastThatSawIt) {
    control->watch(true);
    loop->runUntilIdle();
    after(0.5);
    windows.close(front);  // the read at +0.5 s was the last to see it
    // Missed for 0.5 s so far; the next read makes it 1.0 s and drops the window.
    after(0.5);
    EXPECT_TRUE(published(front));
    EXPECT_THAT(lines, IsEmpty());
    after(0.5);
    EXPECT_FALSE(published(front));
    EXPECT_THAT(lines, ElementsAre("[windows] - Editor #" + std::to_string(front)));
}

// Combines a brief arrival with a brief loss, both of which would flicker without settling.
TEST_F(WindowWatchingTest, AWindowSeenOrMissedByASingleReadChangesNothing) {
    control->watch(true);
    loop->runUntilIdle();
    after(0.5);
    const auto blip = open(viewer, "Tooltip-like", {500, 100, 400, 300});
    after(0.5);
    windows.close(blip);
    // The read at 1.5 s finds nothing at all. Doc, last seen at 1.0 s, is back at 2.0 s, before a
    // read can count it as gone for 0.9 s.
    windows.setListAvailable(false);  // and every other window missed once
    after(0.5);
    windows.setListAvailable(true);
    // Long enough for a pending arrival or removal to have come through if either had been kept.
    after(1.5);
    EXPECT_THAT(lines, IsEmpty());
    EXPECT_EQ(changes.size(), 1u);
    EXPECT_TRUE(published(front));
}

TEST_F(WindowWatchingTest, HiddenAndDockWindowsAreMarkedInTheirLines) {
    control->watch(true);
    loop->runUntilIdle();
    hide(viewer);
    const auto hidden = open(viewer, "Photo", {500, 100, 400, 300});
    const auto docked = open(editor, "Draft", {0, 0, 300, 300}, true);
    // A scan for minimized windows may be up to four reads, or 2.0 s, away, and settling adds
    // another 1.0 s.
    after(3.0);
    EXPECT_THAT(lines, ::testing::UnorderedElementsAre("[windows] + Viewer #" + std::to_string(hidden) + " (hidden)",
                                                       "[windows] + Editor #" + std::to_string(docked) + " (Dock)"));
}

// A synthetic number depends on the frame, so moving such a window looks like one closing and
// another opening.
TEST_F(WindowWatchingTest, AWindowWhoseKeyChangesLeavesAsOneAndArrivesAsAnother) {
    // A hidden app's window missing from the list has a number made from its frame.
    hide(viewer);
    // This number is the simulation's handle for moving the window. The control knows the window
    // under a different, computed one.
    const auto number = windows.open(viewer, {.title = "Photo", .frame = {500, 100, 400, 300}, .listed = false});
    control->watch(true);
    loop->runUntilIdle();
    ASSERT_EQ(control->last()->windows.size(), 2u);
    const WindowKey before = control->last()->windows[1].ref;
    EXPECT_GE(before.windowNumber, 0xF0000000u);

    after(0.5);
    // The new x changes the hash key and with it the window number.
    windows.move(number, {520, 100, 400, 300});
    after(0.5);  // the first read of the new key
    // Takes the snapshot afresh on each call, so the same lambda serves before and after time
    // advances.
    auto keys = [&] {
        std::vector<WindowKey> list;
        const auto last = control->last();
        for (const auto& w : last->windows) list.push_back(w.ref);
        return list;
    };
    EXPECT_THAT(keys(), ::testing::Contains(before)) << "the old key lingers";
    EXPECT_EQ(keys().size(), 2u) << "the new key waits";
    // The old key was last seen at 0.5 s and goes at 1.5 s; the new one was first seen at 1.0 s
    // and arrives at 2.0 s.
    after(1.0);
    EXPECT_THAT(keys(), ::testing::Not(::testing::Contains(before)));
    ASSERT_EQ(keys().size(), 2u);
    // Index 1 holds the hidden window, because the on-screen Doc comes before it.
    const WindowKey moved = keys()[1];
    EXPECT_NE(moved, before);
    EXPECT_THAT(lines, ::testing::UnorderedElementsAre(
                           "[windows] + Viewer #" + std::to_string(moved.windowNumber) + " (hidden)",
                           "[windows] - Viewer #" + std::to_string(before.windowNumber)));
}

// Requests made during a read must neither start a parallel read nor pile up one read each.
TEST_F(WindowWatchingTest, RefreshesDuringAReadBecomeExactlyOneForcedReadAfterIt) {
    const auto docked = open(editor, "Draft", {0, 0, 300, 300}, true);
    control->refresh(false);  // the first read since creation scans no minimized windows
    control->refresh(false);
    // One forced request is enough to make the follow-up read forced; the plain request after it
    // does not cancel that.
    control->refresh(true);
    control->refresh(false);
    EXPECT_TRUE(control->readQueued());
    loop->runUntilIdle();
    // Four requests, two reads: the one that was running and a single successor for the other
    // three.
    EXPECT_EQ(control->ticks(), 2u);
    EXPECT_FALSE(control->isReading());
    EXPECT_FALSE(control->readQueued());
    ASSERT_EQ(control->docked().size(), 1u) << "the read after was forced, so it scanned minimized windows";
    EXPECT_EQ(control->docked()[0].ref.windowNumber, docked);
}

// Minimized windows are scanned less often, so in between the control has to supply them from its
// last scan.
TEST_F(WindowWatchingTest, EveryFourthReadScansMinimizedWindowsAndDockedOnesAreCarriedBetween) {
    control->watch(true);
    loop->runUntilIdle();  // forced: scans
    const auto docked = open(editor, "Draft", {0, 0, 300, 300}, true);
    after(1.0);  // reads 2 and 3: no scan
    EXPECT_TRUE(control->docked().empty());
    // Read 1 ran at 0 s and reads 2 to 4 at 0.5, 1.0 and 1.5 s.
    after(0.5);  // read 4 scans
    ASSERT_EQ(control->docked().size(), 1u);
    after(1.0);
    // First seen at 1.5 s, the window settles at 2.5 s, which works only if reads 5 and 6 count it
    // as present.
    EXPECT_TRUE(published(docked)) << "carried over the reads that did not scan";
}

// Repeated calls must not stack, or each extra start would add a timer and double the observers.
TEST_F(WindowWatchingTest, WatchingTwiceMakesOneTimerAndSixObserversAndStoppingTwiceNothing) {
    control->watch(true);
    control->watch(true);
    EXPECT_EQ(control->observerCount(), 6u);
    loop->runUntilIdle();
    after(2.0);
    // One read at the start plus four in the two seconds gives 5; a second timer would push the
    // count higher.
    EXPECT_EQ(control->ticks(), 5u) << "one forced read and one read per half second";

    control->watch(false);
    control->watch(false);
    EXPECT_FALSE(control->hasTimer());
    EXPECT_TRUE(control->observerCount() == 0);
    after(2.0);
    // A launch while stopped checks that the observers are really detached, not merely that the
    // timer is gone.
    apps.launch({"com.example.Late", "Late"});
    loop->runUntilIdle();
    EXPECT_EQ(control->ticks(), 5u) << "no reads and no notes once stopped";
}

// Workspace events must not wait for the next timer read.
TEST_F(WindowWatchingTest, WorkspaceNotesForceAReadWhileWatching) {
    control->watch(true);
    loop->runUntilIdle();
    // Stays clear of the next timer read at 0.5 s, so each increase of the counter below comes
    // from a note.
    after(0.2);
    const auto before = control->ticks();
    hide(viewer);  // its hide note
    EXPECT_EQ(control->ticks(), before + 1);
    apps.changeSpace();
    loop->runUntilIdle();
    EXPECT_EQ(control->ticks(), before + 2);
}

// Windows may come and go unseen while stopped, so the old state cannot serve as a basis for
// settling.
TEST_F(WindowWatchingTest, StoppingForgetsAndTheNextStartPrimesAgain) {
    control->watch(true);
    loop->runUntilIdle();
    after(1.0);
    control->watch(false);
    EXPECT_FALSE(control->last());
    EXPECT_TRUE(control->seenCount() == 0);
    EXPECT_TRUE(control->publishedCount() == 0);
    EXPECT_FALSE(control->isPrimed());

    const auto added = open(viewer, "Photo", {500, 100, 400, 300});
    // Drops the report of the first session, so the count of one below belongs to the restart
    // alone.
    changes.clear();
    control->watch(true);
    loop->runUntilIdle();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(published(added)) << "primed: published at once";
    // The window appeared while nothing was watching, and priming takes it in without announcing
    // an arrival.
    EXPECT_THAT(lines, IsEmpty());
}

// A refresh without watching stores its snapshot for last() but leaves onChange uncalled.
TEST_F(WindowWatchingTest, AnIdleReadPublishesWithoutReportingAndPrimesForTheNextWatch) {
    control->refresh(true);
    loop->runUntilIdle();
    EXPECT_TRUE(control->last());
    EXPECT_THAT(changes, IsEmpty());
    EXPECT_FALSE(control->hasTimer());

    const auto added = open(viewer, "Photo", {500, 100, 400, 300});
    control->watch(true);
    loop->runUntilIdle();
    EXPECT_FALSE(published(added)) << "already primed: the new window waits its 0.9 s";
    // The first read under watch is compared with the stored snapshot, and the new window is still
    // waiting, so there is nothing to report.
    EXPECT_THAT(changes, IsEmpty()) << "nothing changed since the idle read";
    after(1.0);
    EXPECT_TRUE(published(added));
    EXPECT_EQ(changes.size(), 1u);
}

// Runs without a timer, so each read happens exactly where the test asks for it.
TEST_F(WindowWatchingTest, AMinimizedWindowOfAnAppThatQuitsLeavesAtTheNextReadAndLingers) {
    const auto docked = open(viewer, "Draft", {0, 0, 300, 300}, true);
    control->refresh(true);
    loop->runUntilIdle();
    ASSERT_TRUE(published(docked));
    apps.quit(viewer);
    after(0.5);
    // This read carries minimized windows over from the last scan, but not for an app that has
    // ended, so the window starts to count as missing.
    control->refresh(false);
    loop->runUntilIdle();
    EXPECT_TRUE(published(docked)) << "lingers";
    after(0.5);
    control->refresh(false);
    loop->runUntilIdle();
    EXPECT_FALSE(published(docked));
    // Log lines are written without watching too, unlike change reports.
    EXPECT_THAT(lines, ElementsAre("[windows] - Viewer #" + std::to_string(docked)));
}

// After restoring, the window is both in the on-screen list and among those remembered from the
// scan, so the merge has to recognise the same key.
TEST_F(WindowWatchingTest, AWindowRestoredBetweenScansIsListedOnce) {
    const auto docked = open(editor, "Draft", {0, 0, 300, 300}, true);
    control->refresh(true);
    loop->runUntilIdle();
    windows.minimize(docked, false);
    // Not forced, because a fresh scan would replace the remembered entry and leave no duplicate
    // to avoid.
    control->refresh(false);
    loop->runUntilIdle();
    int count = 0;
    const auto last = control->last();
    for (const auto& w : last->windows) count += w.ref.windowNumber == docked;
    EXPECT_EQ(count, 1);
}

// Follows two showings: one undone by hand during the grace period and one left in place.
TEST_F(WindowWatchingTest, TheDesktopCountsAsShownForTwoSecondsThenWhileAnAppStaysHidden) {
    const auto gone = apps.launch({"com.example.Gone", "Gone"});
    loop->runUntilIdle();
    control->showDesktop(true, [](ErrorText) {});
    loop->runUntilIdle();  // the showing: Editor, Viewer and Gone hidden
    // The list holds the apps that this showing hid, which later decide whether the desktop still
    // counts as shown.
    ASSERT_EQ(control->desktopApps(), (std::vector<std::int32_t>{editor, viewer, gone}));

    // Unhidden by hand at once: still shown during the grace.
    platform->apps->unhide(editor);
    platform->apps->unhide(viewer);
    apps.quit(gone);  // an app that ended counts as not hidden
    // At 1.9 s none of the three is hidden any more, so only the grace period keeps the flag up.
    loop->advanceBy(milliseconds(1900));
    EXPECT_TRUE(control->desktopShown());
    after(0.1);
    // At 2.0 s the apps decide: two are visible and one has ended, so the flag falls and the
    // remembered apps are cleared.
    EXPECT_FALSE(control->desktopShown());
    EXPECT_TRUE(control->desktopApps().empty());
    EXPECT_FALSE(control->desktopFront());

    hide(editor);  // by hand: the next showing hides Viewer alone
    control->showDesktop(true, [](ErrorText) {});
    loop->runUntilIdle();
    // Editor was hidden beforehand, so this showing does not claim it.
    ASSERT_EQ(control->desktopApps(), (std::vector<std::int32_t>{viewer}));
    // Well past the two seconds the flag holds, because Viewer is still hidden.
    after(5);
    EXPECT_TRUE(control->desktopShown());
    EXPECT_EQ(control->desktopApps().size(), 1u);
}

}  // namespace
}  // namespace brevanto::testing
