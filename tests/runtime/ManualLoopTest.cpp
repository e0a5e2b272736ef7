/*
 * Drives ManualLoop and TimerQueue by hand, so timing is checked without sleeping. The loop tests
 * queue work with post, postAfter and every; it runs when the test calls runUntilIdle or
 * advanceBy, on the test's own thread, so the plain locals captured by reference need no lock.
 * Times are compared as offsets from a start taken before anything is scheduled. The last two
 * tests use no loop: they pass explicit time points to TimerQueue and call takeDue and then
 * finished, as a driver would.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/ManualLoop.h"
#include "runtime/TimerQueue.h"

using namespace brevanto;
using namespace std::chrono_literals;

TEST(ManualLoop, PostsRunInOrderOnlyWhenDriven) {
    auto loop = ManualLoop::create();
    std::vector<int> ran;
    loop->post([&] { ran.push_back(1); });
    loop->post([&] {
        ran.push_back(2);
        // Posted while 3 is already waiting, so it goes behind it; running it on the spot would
        // give 1, 2, 4, 3.
        loop->post([&] { ran.push_back(4); });
    });
    loop->post([&] { ran.push_back(3); });
    EXPECT_TRUE(ran.empty());
    // The count includes the job posted during the run: three from outside and one from inside.
    EXPECT_EQ(loop->runUntilIdle(), 4u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST(ManualLoop, TimersFireAtTheirVirtualTimeInOrder) {
    auto loop = ManualLoop::create();
    const auto start = loop->now();
    std::vector<std::pair<std::string, Duration>> ran;
    // The name is captured by value because the job outlives the call to record; the time is read
    // when the job runs.
    auto record = [&](std::string name) { return [&, name] { ran.emplace_back(name, loop->now() - start); }; };
    loop->postAfter(300ms, record("c"));
    loop->postAfter(100ms, record("a"));
    loop->postAfter(100ms, record("b"));  // same due time: scheduling order
    loop->post(record("now"));

    loop->advanceBy(99ms);
    ASSERT_EQ(ran.size(), 1u);
    // Lands exactly on 100 ms: a timer due at the very end of an advance runs in it.
    loop->advanceBy(1ms);
    ASSERT_EQ(ran.size(), 3u);
    loop->advanceBy(1s);
    ASSERT_EQ(ran.size(), 4u);
    EXPECT_EQ(ran[0], std::make_pair(std::string("now"), Duration(0ms)));
    EXPECT_EQ(ran[1], std::make_pair(std::string("a"), Duration(100ms)));
    EXPECT_EQ(ran[2], std::make_pair(std::string("b"), Duration(100ms)));
    EXPECT_EQ(ran[3], std::make_pair(std::string("c"), Duration(300ms)));
    // The clock moves by the whole of the advances, 99 + 1 + 1000 ms, and does not stop at the
    // last timer.
    EXPECT_EQ(loop->now() - start, Duration(1100ms));
}

TEST(ManualLoop, TimerPostedByTimerRunsWithinTheSameAdvance) {
    auto loop = ManualLoop::create();
    const auto start = loop->now();
    Duration second{};
    // The clock stands at 1 s while the outer job runs, so the inner timer is due at 2 s. Had it
    // jumped straight to 5 s, the inner one would be due at 6 s and second would stay zero.
    loop->postAfter(1s, [&] { loop->postAfter(1s, [&] { second = loop->now() - start; }); });
    loop->advanceBy(5s);
    EXPECT_EQ(second, Duration(2s));
}

TEST(ManualLoop, EveryRepeatsAndCancelStopsIt) {
    auto loop = ManualLoop::create();
    int count = 0;
    TimerID id = loop->every(1s, [&] { ++count; });
    loop->advanceBy(3500ms);
    EXPECT_EQ(count, 3);
    loop->cancel(id);
    loop->advanceBy(10s);
    EXPECT_EQ(count, 3);
}

TEST(ManualLoop, EveryCancelledFromItsOwnJob) {
    auto loop = ManualLoop::create();
    int count = 0;
    TimerID id = 0;
    id = loop->every(1s, [&] {
        // The id is set by now, since nothing fires before advanceBy. A cancel from inside the job
        // must also stop the next repeat, or the count would reach 10.
        if (++count == 2) loop->cancel(id);
    });
    loop->advanceBy(10s);
    EXPECT_EQ(count, 2);
}

TEST(ManualLoop, CancelBeforeDueAndUnknownIds) {
    auto loop = ManualLoop::create();
    bool ran = false;
    TimerID id = loop->postAfter(1s, [&] { ran = true; });
    loop->cancel(id);
    loop->cancel(id);
    loop->cancel(0);
    loop->cancel(987654);
    loop->advanceBy(2s);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(loop->hasPending());
}

TEST(ManualLoop, EveryRejectsNonPositiveInterval) {
    auto loop = ManualLoop::create();
    EXPECT_THROW(loop->every(0s, [] {}), std::invalid_argument);
}

TEST(ManualLoop, QueuesShareVirtualTimeAndKnowWhereTheyRun) {
    auto loop = ManualLoop::create();
    auto queue = loop->makeQueue("brevanto.server");
    EXPECT_EQ(queue->label(), "brevanto.server");
    EXPECT_TRUE(loop->isMainThread());
    EXPECT_FALSE(queue->isCurrent());
    // mainInsideQueue starts true and the others false, so a job that did not run fails the checks
    // below.
    bool onQueue = false, mainInsideQueue = true, backOnMain = false;
    queue->postAfter(2s, [&] {
        onQueue = queue->isCurrent();
        mainInsideQueue = loop->isMainThread();
        loop->post([&] { backOnMain = loop->isMainThread() && !queue->isCurrent(); });
    });
    loop->advanceBy(1s);
    EXPECT_FALSE(onQueue);
    loop->advanceBy(1s);
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(mainInsideQueue);
    EXPECT_TRUE(backOnMain);
    EXPECT_EQ(queue->now(), loop->now());
}

TEST(ManualLoop, WallTimeFollowsVirtualTime) {
    auto loop = ManualLoop::create();
    const WallTime base = fromReferenceSeconds(700000000.0);
    loop->setWallTime(base);
    loop->advanceBy(1500ms);
    EXPECT_DOUBLE_EQ(toReferenceSeconds(loop->wallNow()), 700000001.5);
}

// A repeating timer whose run came late must not fire again and again to catch up.
TEST(TimerQueue, LateRepeatingTimerDoesNotBurst) {
    TimerQueue queue;
    const TimePoint t0{std::chrono::hours(1)};
    const TimerID id = queue.add(t0 + 1s, 1s, [] {}, nullptr);
    auto ready = queue.takeDue(t0 + 10s);  // the loop stalled for nine intervals
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->id, id);
    // A whole interval was missed, so the next run counts from now: 10 s + 1 s. Counting from the
    // old due time would give t0 + 2 s and nine runs due at once.
    queue.finished(*ready, t0 + 10s);
    EXPECT_FALSE(queue.takeDue(t0 + 10s));
    EXPECT_EQ(queue.nextDue(), t0 + 11s);
}

TEST(TimerQueue, OnTimeRepeatingTimerKeepsItsCadence) {
    TimerQueue queue;
    const TimePoint t0{std::chrono::hours(1)};
    queue.add(t0 + 1s, 1s, [] {}, nullptr);
    auto ready = queue.takeDue(t0 + 1s + 300ms);  // a little late, not a whole interval
    ASSERT_TRUE(ready);
    // Only 300 ms late, so the next run counts from the due time, t0 + 1 s, and the delay does not
    // add up over repeats.
    queue.finished(*ready, t0 + 1s + 300ms);
    EXPECT_EQ(queue.nextDue(), t0 + 2s);
}
