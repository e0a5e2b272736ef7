#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/Executor.h"

namespace brevanto {

// Where detached tasks run. Their results come back through the main loop.
class BackgroundPool {
public:
    virtual ~BackgroundPool() = default;
    virtual void submit(Job job) = 0;

    // Runs `work` in the pool and posts `continuation(result)` to `mainLoop`.
    template <class Work, class Continuation>
    void run(const ExecutorPtr& mainLoop, Work work, Continuation continuation) {
        submit([mainLoop, work = std::move(work), continuation = std::move(continuation)]() mutable {
            auto result = work();
            mainLoop->post([continuation = std::move(continuation), result = std::move(result)]() mutable {
                continuation(std::move(result));
            });
        });
    }
};

using BackgroundPoolPtr = std::shared_ptr<BackgroundPool>;

// Up to `threads` worker threads, each started when a job finds no idle one: a pool that is
// never used costs no thread. Its owner may drop it anywhere, even in one of its own jobs:
// the workers share their state with the pool rather than point into it.
class ThreadPool final : public BackgroundPool {
public:
    explicit ThreadPool(unsigned threads = 4, std::string label = "brevanto.pool");
    // Waits for the running jobs (not for the one it is called from); jobs not yet started
    // are dropped.
    ~ThreadPool() override;
    void submit(Job job) override;

    // How many worker threads have been started.
    std::size_t threadsStarted() const;

private:
    struct State {
        State(std::size_t limit, std::string label) : limit(limit), label(std::move(label)) {}
        const std::size_t limit;
        const std::string label;
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Job> jobs;
        std::size_t idle = 0;
        bool stopping = false;
    };
    static void work(const std::shared_ptr<State>& state);

    const std::shared_ptr<State> state_;
    std::vector<std::thread> workers_;  // under state_->mutex
};

// Runs "background" work as jobs of an executor: in tests, the virtual-time loop.
class ExecutorPool final : public BackgroundPool {
public:
    explicit ExecutorPool(ExecutorPtr executor) : executor_(std::move(executor)) {}
    void submit(Job job) override { executor_->post(std::move(job)); }

private:
    ExecutorPtr executor_;
};

}  // namespace brevanto
