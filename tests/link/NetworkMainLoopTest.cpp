// The main loop and the labelled executors that share the network thread.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/AsioNetwork.h"
#include "link/NetworkMainLoop.h"
#include "link/NetworkThread.h"
#include "runtime/CurrentExecutor.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = std::chrono::seconds(20);

// Waits until every job posted to the network thread before this call has run.
void drainNetworkThread() {
    std::promise<void> done;
    auto future = done.get_future();
    NetworkThread::shared().executor()->post([&done] { done.set_value(); });
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
}

// What a job saw of where it ran.
struct Seen {
    std::string name;
    bool loopCurrent = false;
    bool onNetworkThread = false;
};

TEST(NetworkMainLoop, JobsWaitForRunThenRunInOrderOnTheNetworkThread) {
    auto loop = NetworkMainLoop::create();
    std::vector<Seen> seen;  // touched by the loop's jobs, read after run() returned
    auto record = [&](std::string name) {
        return [&, name] { seen.push_back({name, loop->isCurrent(), NetworkThread::shared().isCurrent()}); };
    };
    loop->post([&, record] {
        record("a")();
        // Runs after this job returns and after what was already waiting.
        loop->post(record("a'"));
    });
    loop->post(record("b"));
    const TimerID never = loop->postAfter(Duration::zero(), record("cancelled"));
    loop->cancel(never);
    loop->post([&] { loop->post([&] { loop->quit(); }); });

    // The owner may still be setting up: nothing runs before run().
    drainNetworkThread();
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(loop->isMainThread());

    loop->run();
    ASSERT_EQ(seen.size(), 3u);
    const char* order[] = {"a", "b", "a'"};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(order[i]);
        EXPECT_EQ(seen[i].name, order[i]);
        EXPECT_TRUE(seen[i].loopCurrent);
        EXPECT_TRUE(seen[i].onNetworkThread);
    }
    EXPECT_FALSE(loop->isCurrent());
}

TEST(NetworkMainLoop, QuitFromAJobEndsRunAfterThatJobAndDropsTheRest) {
    auto loop = NetworkMainLoop::create();
    std::atomic<bool> quitJobEnded{false};
    std::atomic<bool> laterRan{false};
    loop->post([&] {
        loop->quit();
        loop->post([&] { laterRan = true; });
        // run() must not return while the quitting job still runs.
        std::this_thread::yield();
        quitJobEnded = true;
    });
    loop->run();
    EXPECT_TRUE(quitJobEnded);
    drainNetworkThread();
    EXPECT_FALSE(laterRan);
}

TEST(NetworkMainLoop, TimersRunOnceOrRepeatUntilCancelledFromTheirOwnJob) {
    auto loop = NetworkMainLoop::create();
    std::thread runner([&] { loop->run(); });
    std::promise<std::vector<std::string>> result;
    auto events = std::make_shared<std::vector<std::string>>();  // loop jobs only
    const TimerID far = loop->postAfter(10min, [events] { events->push_back("far"); });
    loop->cancel(far);
    loop->cancel(far);     // twice: harmless
    loop->cancel(987654);  // unknown: harmless
    loop->postAfter(1ms, [events] { events->push_back("once"); });
    auto repeats = std::make_shared<int>(0);
    auto id = std::make_shared<TimerID>(0);
    std::promise<void> armed;
    loop->post([&, events, repeats, id] {
        *id = loop->every(1ms, [&, events, repeats, id] {
            events->push_back("every " + std::to_string(++*repeats));
            if (*repeats < 3) return;
            loop->cancel(*id);
            // Had the cancel not taken, the repeating job would run many times before this.
            loop->postAfter(20ms, [&, events] { result.set_value(*events); });
        });
        armed.set_value();
    });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    auto seen = future.get();
    loop->quit();
    runner.join();
    // The one-shot timer may fall between the repeats; each runs exactly as often as asked.
    std::vector<std::string> repeating;
    int once = 0;
    for (const auto& e : seen) {
        if (e == "once") {
            ++once;
        } else {
            repeating.push_back(e);
        }
    }
    EXPECT_EQ(once, 1);
    EXPECT_EQ(repeating, (std::vector<std::string>{"every 1", "every 2", "every 3"}));
}

TEST(NetworkThreadExecutor, ALabelledExecutorCountsOnlyItsOwnJobsAsCurrent) {
    auto channel = NetworkThread::shared().makeExecutor("brevanto.channel");
    auto network = NetworkThread::shared().executor();
    EXPECT_EQ(channel->label(), "brevanto.channel");
    EXPECT_EQ(network->label(), "brevanto.net");

    std::promise<std::vector<bool>> fromChannel, fromNetwork;
    channel->post([&] {
        fromChannel.set_value({channel->isCurrent(), network->isCurrent(), currentExecutor() == channel.get()});
    });
    network->post([&] { fromNetwork.set_value({channel->isCurrent(), network->isCurrent()}); });
    EXPECT_EQ(fromChannel.get_future().get(), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(fromNetwork.get_future().get(), (std::vector<bool>{false, true}));
    EXPECT_FALSE(channel->isCurrent());
    EXPECT_FALSE(network->isCurrent());
}

TEST(NetworkThreadExecutor, LettingGoOfALabelledExecutorDropsItsWaitingJobs) {
    auto channel = NetworkThread::shared().makeExecutor("brevanto.channel");
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> blocking;
    // Holds the network thread so that the jobs below are still waiting when it goes.
    NetworkThread::shared().executor()->post([released, &blocking] {
        blocking.set_value();
        released.wait();
    });
    blocking.get_future().wait();
    std::atomic<bool> ran{false}, timerRan{false};
    channel->post([&] { ran = true; });
    channel->postAfter(Duration::zero(), [&] { timerRan = true; });
    channel.reset();
    release.set_value();
    drainNetworkThread();
    EXPECT_FALSE(ran);
    EXPECT_FALSE(timerRan);
}

}  // namespace
}  // namespace brevanto

namespace brevanto {
namespace {

// Runs `body` as one handler on the network thread and waits for it and what it left behind.
template <class Body>
void onNetworkThread(Body body) {
    std::promise<void> done;
    auto future = done.get_future();
    asio::post(networkContext(), [&] {
        body();
        done.set_value();
    });
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    drainNetworkThread();
}

// Jobs posted inside a socket completion run as it closes (still new jobs, after the post
// returned), unless their executor has jobs waiting in Asio's queue: then behind those.
TEST(AfterCompletion, JobsRunAsTheCompletionEndsButNeverAheadOfTheirExecutorsQueuedJobs) {
    auto busy = NetworkThread::shared().makeExecutor("test.busy");
    auto idle = NetworkThread::shared().makeExecutor("test.idle");
    std::vector<std::string> order;  // network thread only
    onNetworkThread([&] {
        busy->post([&] { order.push_back("busy 1"); });  // outside a completion: Asio's queue
        {
            AfterCompletion::Scope scope;
            busy->post([&] { order.push_back("busy 2"); });
            idle->post([&] {
                order.push_back("idle 1");
                idle->post([&] { order.push_back("idle 2"); });
            });
            order.push_back("posted");
        }
        order.push_back("completion over");
    });
    EXPECT_EQ(order, (std::vector<std::string>{"posted", "idle 1", "idle 2", "completion over", "busy 1", "busy 2"}));
}

// A job that keeps posting itself does not hold the thread inside one completion.
TEST(AfterCompletion, AJobThatKeepsPostingLeavesTheRestToAsiosQueueInOrder) {
    auto executor = NetworkThread::shared().makeExecutor("test.chain");
    std::vector<int> ran;
    std::size_t ranInsideCompletion = 0;
    std::promise<void> last;
    std::function<void(int)> step = [&](int n) {
        ran.push_back(n);
        if (n < 1000) {
            executor->post([&, n] { step(n + 1); });
        } else {
            last.set_value();
        }
    };
    onNetworkThread([&] {
        {
            AfterCompletion::Scope scope;
            executor->post([&] { step(1); });
        }
        ranInsideCompletion = ran.size();
    });
    ASSERT_EQ(last.get_future().wait_for(kWait), std::future_status::ready);
    EXPECT_LT(ranInsideCompletion, 1000u);
    ASSERT_EQ(ran.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(ran[std::size_t(i)], i + 1);
}

}  // namespace
}  // namespace brevanto
