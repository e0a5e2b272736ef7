#pragma once

// Internal to the manual loop: the threads on which its queue and pool jobs run.

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/Executor.h"

namespace brevanto::manual {

// A thread that runs one job at a time, handed over by whoever holds the baton: the loop's
// driver, or another lane's job that hands over and waits. Exactly one of them runs at any
// moment, so a virtual run stays as deterministic as one thread, yet a job can block in the
// middle (a virtual sleep or wait) and give the baton back until it is resumed.
class Lane : public std::enable_shared_from_this<Lane> {
public:
    // `owner` is what currentExecutor() reports inside the lane's jobs (none for pool jobs).
    static std::shared_ptr<Lane> create(const std::string& label, Executor* owner);
    ~Lane();
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // Baton holder's side. Each returns once the job has finished or blocked; an exception the
    // job threw is thrown here. Then `onIdle` runs when the job has finished.
    void start(Job job);
    void resume();
    // Ends the thread. A blocked job is first unwound with WaitInterrupted.
    void shutdown();
    // A job has started and not finished: it is blocked.
    bool active() const;

    // Called by the baton holder each time a job of this lane has finished.
    std::function<void()> onIdle;

    // The lane whose job runs on this thread, if any.
    static Lane* current();
    // Lane side, from inside a job: gives the baton back until resume(). Throws WaitInterrupted
    // when the lane is shut down meanwhile.
    void block();

private:
    explicit Lane(Executor* owner) : owner_(owner) {}
    void run(const std::string& name);
    // Hands the baton to the lane thread and waits for it back.
    void handOver(std::unique_lock<std::mutex>& lock);
    void finished();

    Executor* owner_;
    mutable std::mutex mutex_;
    std::condition_variable turn_;
    bool laneTurn_ = false;
    bool jobActive_ = false;
    bool interrupted_ = false;
    bool quit_ = false;
    Job pending_;
    std::exception_ptr error_;
    std::thread thread_;
};

}  // namespace brevanto::manual
