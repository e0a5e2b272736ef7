#pragma once

#include <memory>

#include "runtime/Clock.h"

namespace brevanto {

// A counting semaphore whose waits end at a deadline on the clock of the Sleeper that made it.
// Shared by the waiter and the signaller: a waiter that gave up leaves it to the signaller.
class Semaphore {
public:
    virtual ~Semaphore() = default;

    // Any thread. Wakes the oldest waiter, or is kept for the next wait.
    virtual void signal() = 0;
    // Blocks the calling job until a signal or `deadline`; true when signalled.
    virtual bool waitUntil(TimePoint deadline) = 0;
    virtual bool waitFor(Duration timeout) = 0;
};

using SemaphorePtr = std::shared_ptr<Semaphore>;

// How a job on a serial queue or the background pool blocks: sleeps and deadline waits. The
// real form blocks the thread on the steady clock. The manual loop's form blocks the job on
// virtual time while the loop's timers and other queues go on, as they would in real time;
// it may only be used from jobs of that loop's queues and pool, never from a main-loop job.
class Sleeper {
public:
    virtual ~Sleeper() = default;

    virtual TimePoint now() const = 0;
    // Blocks the calling job for `d`; zero or less returns at once.
    virtual void sleep(Duration d) = 0;
    virtual void sleepUntil(TimePoint t) = 0;
    // A semaphore starting at 0.
    virtual SemaphorePtr makeSemaphore() = 0;
};

using SleeperPtr = std::shared_ptr<Sleeper>;

// Thread sleeps and condition waits on the steady clock.
SleeperPtr realSleeper();

// Thrown out of a virtual sleep or wait when its loop or queue goes away mid-wait, so the
// blocked job unwinds instead of running on with nobody driving it. Not a std::exception, so
// that ordinary error handling does not swallow it.
struct WaitInterrupted {};

}  // namespace brevanto
