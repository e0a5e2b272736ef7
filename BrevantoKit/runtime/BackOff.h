#pragma once

// Trying again after a failure, ever less often: for services that come and go (a sound
// server restarted, a daemon missing), so that a long outage costs little and a short one
// is over soon.

#include <functional>
#include <memory>
#include <mutex>

#include "runtime/Executor.h"

namespace brevanto {

// The waits between tries: `first`, then twice the wait before, at most `longest`.
class BackOff {
public:
    constexpr BackOff(Duration first, Duration longest) : first_(first), longest_(longest) {}

    // The wait before the next try.
    Duration next();
    // A try worked: the next failure starts again at `first`.
    void reset() { current_ = Duration::zero(); }
    // Whether a wait was handed out since the last reset: later failures of one outage.
    bool backingOff() const { return current_ != Duration::zero(); }

private:
    Duration first_;
    Duration longest_;
    Duration current_{};
};

// Runs `attempt` on `queue` after each wait of a back-off until it answers true.
//
// Threading: begin() and stop() from any thread; attempts run on the queue, one at a time.
// The attempt is called only while the RetryLoop exists.
class RetryLoop : public std::enable_shared_from_this<RetryLoop> {
public:
    static std::shared_ptr<RetryLoop> create(ExecutorPtr queue, BackOff backOff, std::function<bool()> attempt);
    RetryLoop(ExecutorPtr queue, BackOff backOff, std::function<bool()> attempt);
    ~RetryLoop();

    // Starts trying, after the back-off's first wait; nothing while tries are already under way.
    // During a try that then works, it starts a new series after that try.
    void begin();
    // No further tries; one running now still finishes.
    void stop();
    // Whether tries are under way.
    bool trying() const;

private:
    void schedule();  // with `lock_` held
    void tryOnce(std::uint64_t round);

    const ExecutorPtr queue_;
    const std::function<bool()> attempt_;
    mutable std::mutex lock_;
    BackOff backOff_;
    bool trying_ = false;
    bool inTry_ = false;       // an attempt runs now
    bool beginAgain_ = false;  // begin() came during that attempt
    std::uint64_t round_ = 0;  // which begin() the scheduled try belongs to
    TimerID timer_ = 0;
};

}  // namespace brevanto
