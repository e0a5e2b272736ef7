#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/BackgroundPool.h"
#include "runtime/ManualLoop.h"
#include "runtime/SerialQueue.h"

using namespace brevanto;
using namespace std::chrono_literals;

TEST(SerialQueue, RunsJobsOneAtATimeInPostOrderPerThread) {
    auto queue = SerialQueue::create("brevanto.test");
    constexpr int kThreads = 4, kPerThread = 500;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                queue->post([&, t, i] {
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    seen[t].push_back(i);  // only the queue's thread touches seen
                    inside.fetch_sub(1);
                });
            }
        });
    }
    for (auto& poster : posters) poster.join();
    queue->flush();
    EXPECT_FALSE(overlapped);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i);
    }
}

TEST(SerialQueue, ThreadCarriesItsShortLabel) {
    auto queue = SerialQueue::create("brevanto.helperlog");
    std::promise<std::string> name;
    bool current = false;
    queue->post([&] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        current = queue->isCurrent();
        name.set_value(buffer);
    });
    EXPECT_EQ(name.get_future().get(), "helperlog");
    EXPECT_TRUE(current);
    EXPECT_FALSE(queue->isCurrent());
    EXPECT_EQ(queue->label(), "brevanto.helperlog");
}

TEST(SerialQueue, CancelledTimerNeverRuns) {
    auto queue = SerialQueue::create("brevanto.test");
    std::atomic<bool> ran{false};
    TimerID id = queue->postAfter(10min, [&] { ran = true; });
    queue->cancel(id);
    queue->flush();
    EXPECT_FALSE(ran);
}

TEST(SerialQueue, DestroyedFromItsOwnJobDoesNotDeadlock) {
    auto queue = SerialQueue::create("brevanto.test");
    std::promise<void> done;
    auto future = done.get_future();
    SerialQueue* raw = queue.get();
    raw->post([q = std::move(queue), &done]() mutable {
        // The last owner lets go inside the job.
        done.set_value();
    });
    EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
}

TEST(ThreadLoop, RunsUntilQuitOnTheCallingThread) {
    auto loop = ThreadLoop::create();
    std::vector<int> ran;
    std::thread::id runner;
    loop->post([&] { ran.push_back(1); runner = std::this_thread::get_id(); });
    loop->postAfter(1ms, [&] {
        ran.push_back(2);
        EXPECT_TRUE(loop->isMainThread());
        loop->quit();
    });
    loop->run();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(runner, std::this_thread::get_id());
    EXPECT_FALSE(loop->isMainThread());
}

TEST(BackgroundPool, ContinuationLandsOnTheMainLoop) {
    auto loop = ThreadLoop::create();
    ThreadPool pool(2);
    std::thread::id worker, continuation;
    bool onMain = false;
    int value = 0;
    pool.run(
        loop,
        [&] {
            worker = std::this_thread::get_id();
            return 42;
        },
        [&](int result) {
            value = result;
            continuation = std::this_thread::get_id();
            onMain = loop->isMainThread();
            loop->quit();
        });
    loop->run();
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(onMain);
    EXPECT_EQ(continuation, std::this_thread::get_id());
    EXPECT_NE(worker, continuation);
}

TEST(BackgroundPool, ExecutorPoolRunsOnVirtualTime) {
    auto loop = ManualLoop::create();
    ExecutorPool pool(loop);
    std::string result;
    pool.run(loop, [] { return std::string("done"); }, [&](std::string r) { result = std::move(r); });
    EXPECT_TRUE(result.empty());  // never before the call returns
    loop->runUntilIdle();
    EXPECT_EQ(result, "done");
}
