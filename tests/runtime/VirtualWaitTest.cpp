// Blocking sleeps and deadline waits of queue and pool jobs, on virtual time and for real.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "runtime/ManualLoop.h"
#include "runtime/Runtime.h"
#include "runtime/SerialQueue.h"
#include "runtime/Sleeper.h"

using namespace brevanto;
using namespace std::chrono_literals;

namespace {

class VirtualWait : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, and the sleeper and the start time
    // both come from the loop, so the loop stays first.
    ManualLoopPtr loop = ManualLoop::create();
    SleeperPtr sleeper = loop->sleeper();
    TimePoint start = loop->now();

    // Time since the fixture was built. The manual clock moves only when a test drives the loop,
    // so tests can compare exact durations without tolerances.
    Duration elapsed() const { return loop->now() - start; }
};

TEST_F(VirtualWait, AQueueJobSleepsWhileTheMainLoopGoesOn) {
    auto queue = loop->makeQueue("com.zentrovia.brevanto.applescript");
    std::vector<Duration> ticks;
    loop->every(2s, [&] { ticks.push_back(elapsed()); });
    std::optional<Duration> completion;
    // The sleep holds up this queue's job alone. On waking it posts to the main loop, and that
    // post must run at 15 s of virtual time, not at 20 s where the second advance ends.
    queue->post([&] {
        sleeper->sleep(15s);
        loop->post([&] { completion = elapsed(); });
    });

    loop->advanceBy(14s);
    EXPECT_FALSE(completion.has_value());
    loop->advanceBy(6s);

    ASSERT_TRUE(completion.has_value());
    EXPECT_EQ(*completion, Duration(15s));
    // 2, 4, ..., 14 before the completion; 16 and 18 after it.
    ASSERT_GE(ticks.size(), 7u);
    // Counted by time and not by position, so the check does not depend on how many ticks followed
    // the completion.
    EXPECT_EQ(std::count_if(ticks.begin(), ticks.end(), [](Duration t) { return t < 15s; }), 7);
}

// The waiter and the pool job share one result. The waiter leaves after 1 s and drops its
// reference, and the pool job's copy keeps the result alive until it has written to it at 3 s.
TEST_F(VirtualWait, ADeadlineWaitGivesUpAndTheLateSignallerStillFindsItsResult) {
    struct Result {
        std::optional<int> value;
    };
    auto queue = loop->makeQueue("scripts");
    auto pool = loop->makePool();
    std::optional<Duration> gaveUpAt;
    std::optional<Duration> signalledAt;
    std::weak_ptr<Result> watch;
    queue->post([&] {
        auto result = std::make_shared<Result>();
        auto semaphore = sleeper->makeSemaphore();
        // A weak pointer lets the test see when the last owner has gone without becoming an owner
        // itself.
        watch = result;
        // The result and the semaphore are captured by value, because the queue job's locals are
        // gone at 1 s while this job uses both at 3 s. The references reach only what outlives the
        // queue job.
        pool->submit([&, result, semaphore] {
            sleeper->sleep(3s);
            result->value = 42;
            signalledAt = elapsed();
            semaphore->signal();
        });
        EXPECT_FALSE(semaphore->waitFor(1s));
        gaveUpAt = elapsed();
    });

    loop->advanceBy(2s);
    ASSERT_TRUE(gaveUpAt.has_value());
    EXPECT_EQ(*gaveUpAt, Duration(1s));
    EXPECT_FALSE(watch.expired()) << "the query still owns its result";

    loop->advanceBy(2s);
    ASSERT_TRUE(signalledAt.has_value());
    EXPECT_EQ(*signalledAt, Duration(3s));
    // At 4 s the pool job has finished, and its captures must have been destroyed with it. A pool
    // that kept finished jobs would fail here.
    EXPECT_TRUE(watch.expired());
}

TEST_F(VirtualWait, ASignalBeforeTheDeadlineWakesTheWaiterAtOnce) {
    auto queue = loop->makeQueue("waiter");
    auto other = loop->makeQueue("signaller");
    auto semaphore = sleeper->makeSemaphore();
    std::optional<bool> answer;
    std::optional<Duration> at;
    queue->post([&] {
        answer = semaphore->waitFor(5s);
        at = elapsed();
    });
    // The signal comes at 1.2 s of a 5 s wait, so the waiter must read 1200 ms and not the
    // deadline. It needs a second queue, since the first is blocked in its wait.
    other->postAfter(1200ms, [&] { semaphore->signal(); });
    loop->advanceBy(10s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(*answer);
    EXPECT_EQ(*at, Duration(1200ms));

    // A signal with nobody waiting is kept for the next wait.
    semaphore->signal();
    // Cleared so that the true left by the first wait cannot satisfy the last check.
    answer.reset();
    // With a timeout of zero there is no time for a new signal to arrive, so true can only come
    // from the stored one.
    queue->post([&] { answer = semaphore->waitFor(0s); });
    loop->runUntilIdle();
    EXPECT_EQ(answer, std::optional<bool>(true));
}

TEST_F(VirtualWait, SleepersOnTwoQueuesWakeAtTheirOwnTimes) {
    auto a = loop->makeQueue("a");
    auto b = loop->makeQueue("b");
    std::vector<std::pair<std::string, Duration>> woke;
    a->post([&] {
        sleeper->sleep(10s);
        woke.emplace_back("a", elapsed());
    });
    // Starts at 5 s and sleeps 15 s, so it wakes at 20 s. The other sleeper wakes at 10 s in the
    // middle of this sleep, all within a single advance.
    b->postAfter(5s, [&] {
        sleeper->sleep(15s);
        woke.emplace_back("b", elapsed());
    });
    loop->advanceBy(30s);
    ASSERT_EQ(woke.size(), 2u);
    EXPECT_EQ(woke[0], std::make_pair(std::string("a"), Duration(10s)));
    EXPECT_EQ(woke[1], std::make_pair(std::string("b"), Duration(20s)));
}

TEST_F(VirtualWait, AQueueStaysSerialWhileItsJobSleeps) {
    auto queue = loop->makeQueue("serial");
    std::vector<std::string> order;
    queue->post([&] {
        order.push_back("first starts");
        sleeper->sleep(2s);
        order.push_back("first ends");
        // The queue must still count as current after the job has been suspended and resumed.
        EXPECT_TRUE(queue->isCurrent());
    });
    // Due at 1 s, but the first job holds the queue until 2 s, so it runs late at 2000 ms and not
    // in the middle of the sleep.
    queue->postAfter(1s, [&] { order.push_back("second at " + std::to_string(elapsed() / 1ms)); });
    loop->advanceBy(5s);
    EXPECT_EQ(order, (std::vector<std::string>{"first starts", "first ends", "second at 2000"}));
}

TEST_F(VirtualWait, ARepeatingJobDoesNotPileUpWhileItSleeps) {
    auto queue = loop->makeQueue("repeat");
    std::vector<Duration> runs;
    // The first run comes after one full period, not at once. Later runs stay on the one-second
    // grid: a job ending at 3.5 s is followed by one at 4 s, not at 4.5 s.
    queue->every(1s, [&] {
        runs.push_back(elapsed());
        sleeper->sleep(2500ms);
    });
    loop->advanceBy(8s);
    // 1 s (blocks to 3.5), 2 and 3 skipped, 4 (to 6.5), 5 and 6 skipped, 7.
    EXPECT_EQ(runs, (std::vector<Duration>{1s, 4s, 7s}));
}

TEST_F(VirtualWait, PoolJobsBlockIndependently) {
    auto pool = loop->makePool();
    std::vector<std::pair<int, Duration>> done;
    // Submitted longest first, so the order of completion comes from the wake times and not from
    // submission. Run one after another, the jobs would end at 3, 5 and 6 s.
    for (int i = 3; i >= 1; --i) {
        pool->submit([&, i] {
            sleeper->sleep(std::chrono::seconds(i));
            done.emplace_back(i, elapsed());
        });
    }
    loop->advanceBy(5s);
    EXPECT_EQ(done, (std::vector<std::pair<int, Duration>>{{1, 1s}, {2, 2s}, {3, 3s}}));

    // Lanes are reused once idle.
    std::optional<Duration> again;
    pool->submit([&] {
        sleeper->sleep(500ms);
        again = elapsed();
    });
    loop->advanceBy(1s);
    EXPECT_EQ(again, std::optional<Duration>(5500ms));
}

// The main loop is what moves virtual time, so a job on it that slept would wait for itself. The
// sleeper throws a logic_error instead, caught inside the job so that it does not leave through
// runUntilIdle.
TEST_F(VirtualWait, AMainLoopJobMayNotBlock) {
    bool threw = false;
    loop->post([&] {
        try {
            sleeper->sleep(1s);
        } catch (const std::logic_error&) {
            threw = true;
        }
    });
    loop->runUntilIdle();
    EXPECT_TRUE(threw);
}

// The exception must come out of the call that drives the loop, so that a failing job fails its
// test.
TEST_F(VirtualWait, AnExceptionInAQueueJobReachesTheDriver) {
    auto queue = loop->makeQueue("throws");
    queue->post([] { throw std::runtime_error("broken job"); });
    EXPECT_THROW(loop->runUntilIdle(), std::runtime_error);
}

TEST_F(VirtualWait, ADestroyedQueueUnwindsItsSleepingJobAndDropsTheRest) {
    auto queue = loop->makeQueue("doomed");
    auto unwound = std::make_shared<bool>(false);
    bool ranLater = false;
    bool ranAfterSleep = false;
    queue->post([&, unwound] {
        // Its destructor runs only if the sleeping job's stack is really unwound. Dropping the job
        // without unwinding would leave the flag false.
        struct Guard {
            std::shared_ptr<bool> flag;
            ~Guard() { *flag = true; }
        } guard{unwound};
        sleeper->sleep(10s);
        ranAfterSleep = true;
    });
    queue->postAfter(1s, [&] { ranLater = true; });
    // At 2 s the first job sleeps until 10 s and the second, due at 1 s, is waiting behind it.
    // Destroying the queue has to deal with both.
    loop->advanceBy(2s);
    EXPECT_FALSE(*unwound);
    queue.reset();
    EXPECT_TRUE(*unwound);
    // Goes well past the 10 s wake time, so a wake-up left behind in the loop would show.
    loop->advanceBy(20s);
    EXPECT_FALSE(ranAfterSleep);
    EXPECT_FALSE(ranLater);
}

TEST_F(VirtualWait, TheRuntimeOnAManualLoopIsVirtual) {
    Runtime runtime = Runtime::manual(loop);
    auto queue = runtime.makeQueue("com.zentrovia.brevanto.windows");
    std::optional<Duration> at;
    queue->post([&] {
        // The expectation below is built from the same expression, so any rounding of a sixtieth
        // of a second is equal on both sides.
        runtime.sleeper->sleep(seconds(1.0 / 60));
        at = elapsed();
    });
    loop->advanceBy(1s);
    EXPECT_EQ(at, std::optional<Duration>(seconds(1.0 / 60)));
}

TEST(RealWait, SemaphoreTimesOutAndSignals) {
    auto sleeper = realSleeper();
    auto semaphore = sleeper->makeSemaphore();
    const auto before = sleeper->now();
    EXPECT_FALSE(semaphore->waitFor(20ms));
    // Only the lower bound is checked, since a real thread may wake later than asked.
    EXPECT_GE(sleeper->now() - before, Duration(20ms));

    auto queue = SerialQueue::create("signaller");
    queue->postAfter(10ms, [semaphore] { semaphore->signal(); });
    EXPECT_TRUE(semaphore->waitFor(5s));
}

// Linux allows 16 bytes for a thread name including the closing zero, which leaves 15. Known
// prefixes are dropped first, unless nothing would remain: "brevanto." stays whole. The last label
// is 14 one-byte letters and a two-byte one, 16 bytes in all, so the cut falls at 14.
TEST(ThreadNames, QueuesAreToldApartWithinFifteenBytes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"com.zentrovia.brevanto.windows", "windows"},
        {"com.zentrovia.brevanto.switches", "switches"},
        {"com.zentrovia.brevanto.audio-listeners", "audio-listeners"},
        {"brevanto.airplay-browser", "airplay-browser"},
        {"brevanto.soundmeter", "soundmeter"},
        {"com.zentrovia.brevanto.applescript", "applescript"},
        {"main", "main"},
        {"brevanto.", "brevanto."},
        {"a-very-long-queue-label", "a-very-long-que"},
        // Cut before a character that would not fit whole: "ü" is two bytes.
        {"abcdefghijklmnü", "abcdefghijklmn"},
    };
    for (const auto& [label, name] : cases) EXPECT_EQ(threadNameFor(label), name) << label;
}

TEST(ThreadNames, ASerialQueueThreadCarriesItsShortName) {
    auto queue = SerialQueue::create("com.zentrovia.brevanto.windows");
    std::string name;
    queue->post([&] {
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
    });
    // Waits for the posted job, so the name is not read while the queue's thread may still be
    // writing it.
    queue->flush();
    EXPECT_EQ(name, "windows");
}

}  // namespace
