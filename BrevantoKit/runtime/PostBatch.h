#pragma once

#include <memory>
#include <vector>

#include "runtime/Executor.h"

namespace brevanto {

// An executor that can take many jobs in one go, waking its thread once for all of them.
class BatchingExecutor {
public:
    virtual ~BatchingExecutor() = default;
    // Runs `jobs` in the order given, after jobs posted before.
    virtual void postBatch(std::vector<Job> jobs) = 0;
};

// While one is open on a thread, that thread's posts to batching executors are held; when
// the outermost one ends, each such executor gets its held jobs in one postBatch, in the
// order they were posted. For places that make a burst of work for another thread at once
// (a read that delivers several frames), so that thread wakes once for the burst.
// Jobs still never run before the call that posted them returns.
class PostBatch {
public:
    PostBatch();
    ~PostBatch();
    PostBatch(const PostBatch&) = delete;
    PostBatch& operator=(const PostBatch&) = delete;

    // Whether a batch is open on this thread.
    static bool open();
    // For a batching executor's post(): takes `job` into the open batch; false when none is open.
    static bool hold(const std::shared_ptr<BatchingExecutor>& target, Job& job);
};

}  // namespace brevanto
