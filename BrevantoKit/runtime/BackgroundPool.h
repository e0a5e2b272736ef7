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
// never used costs no thread.
class ThreadPool final : public BackgroundPool {
public:
    explicit ThreadPool(unsigned threads = 4, std::string label = "brevanto.pool");
    // Waits for the running jobs; jobs not yet started are dropped.
    ~ThreadPool() override;
    void submit(Job job) override;

    // How many worker threads have been started.
    std::size_t threadsStarted() const;

private:
    void work();

    const std::size_t limit_;
    const std::string label_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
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
