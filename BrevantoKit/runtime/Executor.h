#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/Clock.h"

namespace brevanto {

// Somewhere jobs run one at a time in order: the main loop, a serial queue, or a
// queue on a test's virtual clock. Every method may be called from any thread.
class Executor {
public:
    virtual ~Executor() = default;

    // Runs `job` as soon as possible, after jobs posted before it.
    virtual void post(Job job) = 0;
    // Runs `job` once after `delay` (a zero or negative delay behaves like post).
    virtual TimerID postAfter(Duration delay, Job job) = 0;
    // Runs `job` every `interval` (> 0) from now on. A late run is not made up
    // for with a burst: the next run is one interval after the late one.
    virtual TimerID every(Duration interval, Job job) = 0;
    // Stops a timer; harmless for an unknown, fired or already cancelled id.
    // Cancelling from inside a repeating job stops its later runs.
    virtual void cancel(TimerID id) = 0;

    virtual TimePoint now() const = 0;
    virtual WallTime wallNow() const = 0;
    // True on the thread that runs this executor's jobs, while it runs them.
    virtual bool isCurrent() const = 0;
    virtual const std::string& label() const = 0;
};

// The main actor: the model, the controllers' state and the panel live here.
class MainLoop : public Executor {
public:
    bool isMainThread() const { return isCurrent(); }
};

using ExecutorPtr = std::shared_ptr<Executor>;
using MainLoopPtr = std::shared_ptr<MainLoop>;

}  // namespace brevanto
