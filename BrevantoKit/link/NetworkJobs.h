#pragma once

// Internal to link/: jobs and timers that run on the network thread's own loop, for the
// executors that live there. Included only by .cpp files.

// A standard header first: Asio picks its aligned allocation by what the library has
// declared, and every file that includes it must make the same choice.
#include <memory>

#include <asio.hpp>

#include "runtime/Executor.h"

namespace brevanto {

// Jobs run one at a time in post order on the network thread, each marked as a job of
// `owner` (CurrentExecutorScope). Timers are steady timers kept by id.
class NetworkJobs {
public:
    // `held`: nothing runs before release(), so an owner can finish setting up on another
    // thread before its first job runs.
    NetworkJobs(asio::io_context& io, Executor* owner, bool held = false);
    // Stops: see stop().
    ~NetworkJobs();
    NetworkJobs(const NetworkJobs&) = delete;
    NetworkJobs& operator=(const NetworkJobs&) = delete;

    void post(Job job);
    TimerID schedule(Duration delay, Duration interval, Job job);
    void cancel(TimerID id);
    // Hands what was held to the network thread, in the order it was given.
    void release();
    // No job or timer runs after this returns; jobs not yet run are dropped. Made on another
    // thread, it waits for a job that runs at that moment.
    void stop();
    // Waits for a job that runs at this moment on the network thread. Not on that thread.
    void settle();

private:
    struct State;
    struct Timer;
    std::shared_ptr<State> state_;
};

}  // namespace brevanto
