#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/Executor.h"
#include "runtime/TimerQueue.h"

namespace brevanto {

// Jobs and timers run one at a time by whichever thread calls drive();
// SerialQueue and ThreadLoop differ only in which thread that is.
//
// Plain posts wait in a FIFO, timers in a timer queue. A timer that fell due before a post
// was made runs before that post, as if both stood in one queue ordered by time.
class ThreadExecutorCore {
public:
    using Clock = std::function<TimePoint()>;
    // `clock` is the steady clock unless a test gives its own.
    explicit ThreadExecutorCore(Executor* owner, Clock clock = {});

    void post(Job job);
    TimerID schedule(Duration delay, Duration interval, Job job);
    void cancel(TimerID id);
    // Runs jobs until stop() is called; pending jobs are dropped after that.
    void drive();
    void stop();
    bool stopped() const;

private:
    struct Posted {
        TimePoint stamp;
        Job job;
    };

    TimePoint now() const;
    // Strictly increasing, so that a post and a timer never tie. Under the lock.
    TimePoint nextStamp();
    void wakeIfSleeping();

    Executor* owner_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Posted> posted_;
    TimerQueue timers_;
    TimePoint lastStamp_{};
    bool sleeping_ = false;
    bool stopping_ = false;
};

// One thread, named after its label, running jobs in order.
class SerialQueue final : public Executor {
public:
    static std::shared_ptr<SerialQueue> create(std::string label);
    explicit SerialQueue(std::string label);
    // Stops the thread; jobs not yet run are dropped.
    ~SerialQueue() override;

    void post(Job job) override;
    TimerID postAfter(Duration delay, Job job) override;
    TimerID every(Duration interval, Job job) override;
    void cancel(TimerID id) override;
    TimePoint now() const override;
    WallTime wallNow() const override;
    bool isCurrent() const override;
    const std::string& label() const override { return label_; }

    // Waits until every job posted before this call has run. Not from the queue itself.
    void flush();

private:
    std::string label_;
    // Shared with the thread, which may outlive this object when its own job drops the last owner.
    std::shared_ptr<ThreadExecutorCore> core_;
    std::thread thread_;
};

// The headless helper's main loop: runs on the thread that calls run().
class ThreadLoop final : public MainLoop {
public:
    static std::shared_ptr<ThreadLoop> create(std::string label = "main");
    explicit ThreadLoop(std::string label = "main");

    void post(Job job) override;
    TimerID postAfter(Duration delay, Job job) override;
    TimerID every(Duration interval, Job job) override;
    void cancel(TimerID id) override;
    TimePoint now() const override;
    WallTime wallNow() const override;
    bool isCurrent() const override;
    const std::string& label() const override { return label_; }

    // Runs jobs on the calling thread until quit().
    void run();
    // Ends run() after the job that is running; callable from any thread.
    void quit();

private:
    std::string label_;
    ThreadExecutorCore core_;
};

// The thread name for a queue label within the 15 bytes Linux keeps: the shared
// "com.zentrovia.brevanto." or "brevanto." prefix goes, so "com.zentrovia.brevanto.windows"
// is "windows" and "brevanto.soundmeter" is "soundmeter"; what is still too long is cut at a
// character boundary.
std::string threadNameFor(const std::string& label);

// Names the calling thread after a queue label (see threadNameFor).
void setCurrentThreadName(const std::string& label);

}  // namespace brevanto
