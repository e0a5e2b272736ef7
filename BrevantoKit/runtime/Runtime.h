#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtime/BackgroundPool.h"
#include "runtime/Executor.h"
#include "runtime/Sleeper.h"

namespace brevanto {

class ManualLoop;

// Where a controller runs its work and on which clock it waits: threads and the steady clock
// in the running helper, the manual loop's virtual time in tests. Controllers take it from the
// platform bundle; none of them makes its own threads or sleeps on its own.
struct Runtime {
    MainLoopPtr mainLoop;
    // A serial queue with this label (its thread is named after the label).
    std::function<ExecutorPtr(const std::string& label)> makeQueue;
    // Detached tasks.
    BackgroundPoolPtr pool;
    // Sleeps and deadline waits of jobs on the queues and the pool.
    SleeperPtr sleeper;

    // Real threads: SerialQueue, `pool`, thread sleeps. Without a pool, one shared by the
    // process that is never destroyed (the phone library and tests; the helper gives its own).
    static Runtime real(MainLoopPtr mainLoop, BackgroundPoolPtr pool = nullptr);
    // All on `loop`'s virtual time.
    static Runtime manual(const std::shared_ptr<ManualLoop>& loop);
    // manual() for a ManualLoop, real() for any other loop.
    static Runtime forLoop(const MainLoopPtr& loop);
};

}  // namespace brevanto
