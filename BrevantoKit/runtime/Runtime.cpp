/*
 * Builds the set of loop, queue factory, pool and sleeper so that all four share one notion of
 * time: real threads and clocks, or a single ManualLoop. forLoop() picks between the two by the
 * loop's dynamic type.
 */
#include "runtime/Runtime.h"

#include "runtime/ManualLoop.h"
#include "runtime/SerialQueue.h"

namespace brevanto {

namespace {

BackgroundPoolPtr sharedPool() {
    // Never destroyed: no global thread may be torn down at exit.
    static auto* pool = new BackgroundPoolPtr(std::make_shared<ThreadPool>(4, "brevanto.tasks"));
    return *pool;
}

}  // namespace

Runtime Runtime::real(MainLoopPtr mainLoop, BackgroundPoolPtr pool) {
    Runtime runtime;
    runtime.mainLoop = std::move(mainLoop);
    runtime.makeQueue = [](const std::string& label) -> ExecutorPtr { return SerialQueue::create(label); };
    runtime.pool = pool ? std::move(pool) : sharedPool();
    runtime.sleeper = realSleeper();
    return runtime;
}

Runtime Runtime::manual(const std::shared_ptr<ManualLoop>& loop) {
    Runtime runtime;
    runtime.mainLoop = loop;
    // Weak, so that a copy of makeQueue does not keep the loop alive by itself; once the loop is
    // gone the factory returns null.
    std::weak_ptr<ManualLoop> weak = loop;
    runtime.makeQueue = [weak](const std::string& label) -> ExecutorPtr {
        auto owner = weak.lock();
        return owner ? owner->makeQueue(label) : nullptr;
    };
    runtime.pool = loop->makePool();
    runtime.sleeper = loop->sleeper();
    return runtime;
}

Runtime Runtime::forLoop(const MainLoopPtr& loop) {
    // A null loop fails the cast as well and ends up in real().
    if (auto manualLoop = std::dynamic_pointer_cast<ManualLoop>(loop)) return manual(manualLoop);
    return real(loop);
}

}  // namespace brevanto
