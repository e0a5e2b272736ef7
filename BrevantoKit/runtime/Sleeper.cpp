/*
 * Blocks real threads on the steady clock: sleeps go straight to the standard library, while timed
 * waits use a counter guarded by a mutex and a condition variable. A signal raises the counter and
 * a successful wait takes one back, so a signal sent before the wait is not lost.
 */
#include "runtime/Sleeper.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace brevanto {

namespace {

class ThreadSemaphore final : public Semaphore {
public:
    void signal() override {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        wake_.notify_one();
    }

    bool waitUntil(TimePoint deadline) override {
        std::unique_lock lock(mutex_);
        // The count is tested before blocking and after each wake-up: a spurious wake-up does not
        // end the wait, and a signal already counted succeeds even past the deadline.
        if (!wake_.wait_until(lock, deadline, [this] { return count_ > 0; })) return false;
        --count_;
        return true;
    }

    bool waitFor(Duration timeout) override { return waitUntil(std::chrono::steady_clock::now() + timeout); }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    long count_ = 0;
};

class ThreadSleeper final : public Sleeper {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void sleep(Duration d) override {
        if (d > Duration::zero()) std::this_thread::sleep_for(d);
    }
    void sleepUntil(TimePoint t) override { std::this_thread::sleep_until(t); }
    SemaphorePtr makeSemaphore() override { return std::make_shared<ThreadSemaphore>(); }
};

}  // namespace

SleeperPtr realSleeper() {
    static const SleeperPtr shared = std::make_shared<ThreadSleeper>();
    return shared;
}

}  // namespace brevanto
