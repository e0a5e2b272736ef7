/*
 * Runs QtMainLoop on a real Qt application and turns its events by hand, so jobs and timers run
 * only while a test calls spinUntil() or processEvents(). Jobs therefore share the GUI thread with
 * the test's checks, also when another thread posted them. Threads that post are joined before the
 * variables they capture go away.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <future>
#include <chrono>
#include <thread>
#include <vector>

#include "QtTestApp.h"
#include "panel/QtMainLoop.h"
#include "runtime/CurrentExecutor.h"
#include "runtime/PostBatch.h"

namespace brevanto::testing {
namespace {

// Processes events until `done` or 20 s have passed.
template <class Done>
bool spinUntil(Done done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 20000) return false;
        // The 10 ms is an upper limit, so the time check above gets its turn even while events
        // keep coming.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

class QtMainLoopTest : public ::testing::Test {
protected:
    void SetUp() override { qtTestApp(); }
};

TEST_F(QtMainLoopTest, JobsFromAnyThreadRunInOrderOnTheGuiThreadAsMainLoopJobs) {
    auto loop = QtMainLoop::create();
    constexpr int kJobs = 50;
    // Needs no lock: the jobs that fill it and the check that reads its size both run on the GUI
    // thread.
    std::vector<int> order;
    std::atomic<int> onMain{0};
    // The worker is joined only at the end: the GUI thread runs the jobs while it still posts,
    // with nothing but the loop itself between the two threads.
    std::thread worker([&] {
        for (int i = 0; i < kJobs; ++i) {
            loop->post([&, i] {
                order.push_back(i);
                if (loop->isMainThread() && currentExecutor() == loop.get()) ++onMain;
            });
        }
        EXPECT_FALSE(loop->isMainThread());
    });
    // The result is kept and asserted after the join, because an early return with the thread
    // still joinable would call std::terminate.
    const bool ran = spinUntil([&] { return order.size() == std::size_t{kJobs}; });
    worker.join();
    ASSERT_TRUE(ran);
    std::vector<int> expected(kJobs);
    for (int i = 0; i < kJobs; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(onMain.load(), kJobs);
}

TEST_F(QtMainLoopTest, TimersFireInDueOrderAndCancelledOnesDoNot) {
    auto loop = QtMainLoop::create();
    std::vector<std::string> fired;
    // Posted out of due order. The last to fire is due at 60 ms, well after the cancelled one's 20
    // ms, so a failed cancel would show up in the list.
    loop->postAfter(std::chrono::milliseconds(60), [&] { fired.push_back("late"); });
    const TimerID cancelled = loop->postAfter(std::chrono::milliseconds(20), [&] { fired.push_back("cancelled"); });
    loop->postAfter(std::chrono::milliseconds(10), [&] { fired.push_back("early"); });
    loop->cancel(cancelled);
    ASSERT_TRUE(spinUntil([&] { return fired.size() == 2; }));
    EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
}

TEST_F(QtMainLoopTest, ARepeatingJobRunsUntilItCancelsItself) {
    auto loop = QtMainLoop::create();
    int runs = 0;
    TimerID id = 0;
    // The job captures id by reference because every() returns it only after the job has been
    // handed over.
    id = loop->every(std::chrono::milliseconds(5), [&] {
        if (++runs == 3) loop->cancel(id);
    });
    ASSERT_TRUE(spinUntil([&] { return runs == 3; }));
    bool later = false;
    // 40 ms spans eight periods of 5 ms, so a repetition that survived its cancel would push runs
    // past 3.
    loop->postAfter(std::chrono::milliseconds(40), [&] { later = true; });
    ASSERT_TRUE(spinUntil([&] { return later; }));
    EXPECT_EQ(runs, 3);
}


TEST_F(QtMainLoopTest, PostsMadeUnderABatchWaitForItsEndAndThenRunInOrder) {
    auto loop = QtMainLoop::create();
    std::vector<int> order;
    std::promise<void> posted, finish;
    auto finishing = finish.get_future().share();
    std::thread reader([&] {
        // The batch lasts until the thread's function returns, and waiting on finishing keeps it
        // open while the GUI thread looks.
        PostBatch batch;
        for (int i = 0; i < 3; ++i) loop->post([&, i] { order.push_back(i); });
        posted.set_value();
        finishing.wait();
    });
    posted.get_future().wait();
    // Several rounds give a job that was let through too early the chance to run and be noticed.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
    EXPECT_TRUE(order.empty());
    // Must come before the join, which would otherwise wait forever for a thread that is itself
    // waiting.
    finish.set_value();
    reader.join();
    ASSERT_TRUE(spinUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace brevanto::testing
