/*
 * Tests the executors that use real threads, SerialQueue, ThreadLoop and the pools, and the
 * ThreadExecutorCore ordering on a clock the test moves. Jobs capture the test's locals by
 * reference, so a test has to wait for them with flush, a future or a condition variable before it
 * reads results. Where a result depends on which thread gets there first, a promise or flag holds
 * the jobs back until the test has set the scene. Timed waits turn a hang into a failure.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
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
                    // A count other than 0 before the add means another job is between its add and
                    // its sub.
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    seen[t].push_back(i);  // only the queue's thread touches seen
                    inside.fetch_sub(1);
                });
            }
        });
    }
    // The posters must be done before flush, or jobs posted after it could still be running when
    // seen is read.
    for (auto& poster : posters) poster.join();
    queue->flush();
    EXPECT_FALSE(overlapped);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i);
    }
}

// What runs first once the driver gets to it, on a clock the test moves: plain posts in
// their order, and a timer before every post made after it fell due.
TEST(ThreadExecutorCore, PostsAndDueTimersRunInTimeOrder) {
    enum class Op { post, postPosting, timer, advance };
    struct Step {
        Op op;
        int ms;
        const char* name;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"posts keep their order", {{Op::post, 0, "a"}, {Op::post, 0, "b"}, {Op::post, 0, "c"}}, {"a", "b", "c"}},
        {"an undelayed timer keeps its place among the posts",
         {{Op::post, 0, "a"}, {Op::timer, 0, "t"}, {Op::post, 0, "b"}},
         {"a", "t", "b"}},
        {"a negative delay behaves like a post", {{Op::timer, -5, "t"}, {Op::post, 0, "a"}}, {"t", "a"}},
        {"a timer that fell due before a post runs first",
         {{Op::timer, 10, "t"}, {Op::advance, 20, ""}, {Op::post, 0, "a"}},
         {"t", "a"}},
        {"a post made before the timer fell due runs first",
         {{Op::post, 0, "a"}, {Op::timer, 10, "t"}, {Op::advance, 20, ""}, {Op::post, 0, "b"}},
         {"a", "t", "b"}},
        {"a timer due at the very time of a post runs first",
         {{Op::timer, 10, "t"}, {Op::advance, 10, ""}, {Op::post, 0, "a"}},
         {"t", "a"}},
        {"due timers run in due order", {{Op::timer, 30, "late"}, {Op::timer, 10, "early"}, {Op::advance, 40, ""}},
         {"early", "late"}},
        {"a timer not yet due waits", {{Op::timer, 50, "t"}, {Op::advance, 20, ""}, {Op::post, 0, "a"}}, {"a"}},
        {"a job posted by a job runs after the posts already waiting",
         {{Op::postPosting, 0, "a"}, {Op::post, 0, "b"}},
         {"a", "b", "a'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TimePoint fake = TimePoint() + std::chrono::hours(1);
        // The core reads the time through this function, so changing fake moves its clock with no
        // real waiting.
        ThreadExecutorCore core(nullptr, [&fake] { return fake; });
        std::vector<std::string> ran;
        auto record = [&ran](std::string name) { return [&ran, name] { ran.push_back(name); }; };
        for (const auto& step : c.steps) {
            switch (step.op) {
                case Op::post: core.post(record(step.name)); break;
                case Op::postPosting:
                    core.post([&core, &ran, record, name = std::string(step.name)] {
                        ran.push_back(name);
                        // Goes to the end of the queue, behind posts already made: a and b are
                        // waiting, so a' comes third.
                        core.post(record(name + "'"));
                    });
                    break;
                case Op::timer: core.schedule(std::chrono::milliseconds(step.ms), Duration::zero(), record(step.name)); break;
                case Op::advance: fake += std::chrono::milliseconds(step.ms); break;
            }
        }
        // The end comes after whatever the jobs above posted.
        core.post([&core] { core.post([&core] { core.stop(); }); });
        // Runs the jobs on this thread until the stop. A timer due at 50 ms with the clock at 20
        // is left unrun, which is why that case expects just a.
        core.drive();
        EXPECT_EQ(ran, c.expected);
    }
}

TEST(SerialQueue, ACancelledUndelayedTimerNeverRunsAndPostsAroundItDo) {
    auto queue = SerialQueue::create("brevanto.test");
    std::vector<std::string> ran;  // only the queue's thread touches it until flush
    std::promise<void> release;
    auto released = release.get_future().share();
    // Keeps the queue's thread busy until release is set. Without it the undelayed timer could run
    // before cancel is reached.
    queue->post([released] { released.wait(); });
    queue->post([&] { ran.push_back("a"); });
    const TimerID id = queue->postAfter(Duration::zero(), [&] { ran.push_back("cancelled"); });
    queue->post([&] { ran.push_back("b"); });
    queue->cancel(id);
    release.set_value();
    queue->flush();
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
}

TEST(SerialQueue, ThreadCarriesItsShortLabel) {
    auto queue = SerialQueue::create("brevanto.helperlog");
    std::promise<std::string> name;
    bool current = false;
    queue->post([&] {
        char buffer[32] = {};
        // Linux allows a thread name 15 characters and a terminator. The full label has 18, so the
        // thread carries the part after the dot.
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        current = queue->isCurrent();
        // Set last: the test reads current after get returns, and the promise makes that plain
        // bool visible to it.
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
    // Ten minutes away, so it cannot fall due before the cancel on a slow machine.
    TimerID id = queue->postAfter(10min, [&] { ran = true; });
    queue->cancel(id);
    queue->flush();
    EXPECT_FALSE(ran);
}

TEST(SerialQueue, DestroyedFromItsOwnJobDoesNotDeadlock) {
    auto queue = SerialQueue::create("brevanto.test");
    std::promise<void> done;
    auto future = done.get_future();
    // The capture below empties queue, so the post goes through a plain pointer that owns nothing.
    SerialQueue* raw = queue.get();
    // The job now holds the last owner, so the queue is destroyed on its own thread. A destructor
    // that joined that thread there would wait for itself.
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
        // Lets run return; the timer is the later of the two jobs, so both have run by then.
        loop->quit();
    });
    loop->run();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(runner, std::this_thread::get_id());
    // The same thread counts as main only while run is driving the loop.
    EXPECT_FALSE(loop->isMainThread());
}

TEST(BackgroundPool, ContinuationLandsOnTheMainLoop) {
    auto loop = ThreadLoop::create();
    ThreadPool pool(2);
    std::thread::id worker, continuation;
    bool onMain = false;
    int value = 0;
    // The first function runs on a worker and its result, 42, is passed to the second, which is
    // posted to the loop. It may be posted before run starts and then waits there.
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
            // Without this the run below would not return.
            loop->quit();
        });
    loop->run();
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(onMain);
    EXPECT_EQ(continuation, std::this_thread::get_id());
    EXPECT_NE(worker, continuation);
}

// Tells its promise when the thread it belongs to ends.
struct ThreadEnd {
    std::promise<void>* ended = nullptr;
    ~ThreadEnd() {
        if (ended) ended->set_value();
    }
};

TEST(BackgroundPool, APoolDroppedByItsOwnJobLetsThatWorkerEndWithoutTouchingIt) {
    std::promise<void> ended;
    auto threadEnded = ended.get_future();
    std::promise<void> go;
    auto pool = std::make_shared<ThreadPool>(1, "brevanto.test");
    pool->submit([held = pool, started = go.get_future().share(), &ended] {
        // Created when the worker first passes here, so it belongs to that worker and not to the
        // test's thread.
        static thread_local ThreadEnd end;
        end.ended = &ended;
        started.wait();
        // `held` is the pool's last owner now: the pool ends when this job is dropped.
    });
    // Must come before go is set: the job is still waiting, so its copy is sure to be the last
    // owner.
    pool.reset();
    go.set_value();
    // Under ASan a worker that went on using the pool's memory fails here.
    EXPECT_EQ(threadEnded.wait_for(10s), std::future_status::ready);
}

TEST(BackgroundPool, ThreadsStartOnlyWhenJobsNeedThemAndNeverPastTheLimit) {
    ThreadPool pool(3, "brevanto.test");
    EXPECT_EQ(pool.threadsStarted(), 0u);

    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int finished = 0;
    bool release = false;
    for (int i = 0; i < 5; ++i) {
        pool.submit([&] {
            std::unique_lock lock(mutex);
            ++running;
            changed.notify_all();
            // Each job keeps its thread until release, so three running jobs prove three threads,
            // and the other two have to queue. The wait gives up the mutex, so others can get in.
            changed.wait(lock, [&] { return release; });
            ++finished;
            changed.notify_all();
        });
    }
    std::unique_lock lock(mutex);
    // The wait lets go of the mutex, which the jobs need to count themselves. Five jobs with a
    // limit of 3 stop at 3.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return running == 3; }));
    EXPECT_EQ(pool.threadsStarted(), 3u);
    // Set under the mutex, so no job can check it and fall asleep in between. The two queued jobs
    // find it true and do not block.
    release = true;
    changed.notify_all();
    // The two waiting jobs run on the same three threads.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return finished == 5; }));
    EXPECT_EQ(pool.threadsStarted(), 3u);
}

TEST(BackgroundPool, ExecutorPoolRunsOnVirtualTime) {
    auto loop = ManualLoop::create();
    ExecutorPool pool(loop);
    std::string result;
    // One loop serves both the work and its continuation, so runUntilIdle finishes both on this
    // thread.
    pool.run(loop, [] { return std::string("done"); }, [&](std::string r) { result = std::move(r); });
    EXPECT_TRUE(result.empty());  // never before the call returns
    loop->runUntilIdle();
    EXPECT_EQ(result, "done");
}
