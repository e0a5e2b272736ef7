#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/BackgroundPool.h"
#include "runtime/Executor.h"
#include "runtime/Sleeper.h"
#include "runtime/TimerQueue.h"

namespace brevanto {

// The main loop on virtual time, for tests: nothing runs until the test says so.
// Jobs may be posted from any thread; they run on the thread that drives the loop.
class ManualLoop : public MainLoop, public std::enable_shared_from_this<ManualLoop> {
public:
    static std::shared_ptr<ManualLoop> create(std::string label = "main");
    explicit ManualLoop(std::string label = "main");
    ~ManualLoop() override;

    void post(Job job) override;
    TimerID postAfter(Duration delay, Job job) override;
    TimerID every(Duration interval, Job job) override;
    void cancel(TimerID id) override;
    TimePoint now() const override;
    WallTime wallNow() const override;
    // True inside the loop's own jobs, and on the driving thread between jobs.
    bool isCurrent() const override;
    const std::string& label() const override { return label_; }

    // Runs every job that is due now, including those they post; returns how many ran.
    std::size_t runUntilIdle();
    // Moves virtual time forward by `d`, running each timer at its own due time.
    std::size_t advanceBy(Duration d);
    // Sets the wall clock that matches the current virtual time.
    void setWallTime(WallTime t);
    // Pending jobs, due or not.
    bool hasPending() const;

    // A serial queue that runs on this loop's virtual time, with its own label and
    // its own isCurrent(); stands in for a real serial queue in tests. Its jobs run on a
    // thread of their own, one step at a time with the loop, so they may block on sleeper().
    ExecutorPtr makeQueue(std::string label);
    // A background pool on virtual time: each job may block on sleeper() while others run.
    BackgroundPoolPtr makePool(std::string label = "pool");
    // Sleeps and deadline waits on virtual time, for jobs of makeQueue() and makePool().
    // While such a job waits, the loop's timers and other jobs run as they would in real time.
    SleeperPtr sleeper();

    // Internal: used by the queues that makeQueue returns.
    TimerID schedule(Duration delay, Duration interval, Job job, Executor* owner);

private:
    bool runOne();

    std::string label_;
    mutable std::mutex mutex_;
    TimerQueue timers_;
    TimePoint now_;
    WallTime wallAtStart_;
    TimePoint start_;
    std::thread::id driver_;
};

using ManualLoopPtr = std::shared_ptr<ManualLoop>;

}  // namespace brevanto
