/*
 * Keeps a nesting depth and a list of held jobs per thread. While the depth is above zero, hold()
 * groups jobs by target in that list; the destructor that brings the depth back to zero gives each
 * group to its executor.
 */
#include "runtime/PostBatch.h"

#include <utility>

namespace brevanto {

namespace {

struct Held {
    std::shared_ptr<BatchingExecutor> target;
    std::vector<Job> jobs;
};

thread_local int tDepth = 0;
thread_local std::vector<Held>* tHeld = nullptr;

}  // namespace

PostBatch::PostBatch() { ++tDepth; }

PostBatch::~PostBatch() {
    if (--tDepth > 0 || !tHeld) return;
    // Taken before handing on: a postBatch that posts again does so outside any batch.
    std::unique_ptr<std::vector<Held>> held(std::exchange(tHeld, nullptr));
    for (auto& entry : *held) entry.target->postBatch(std::move(entry.jobs));
}

bool PostBatch::open() { return tDepth > 0; }

bool PostBatch::hold(const std::shared_ptr<BatchingExecutor>& target, Job& job) {
    // On false `job` has not been moved from, so the caller can still queue it itself.
    if (tDepth == 0 || !target) return false;
    if (!tHeld) tHeld = new std::vector<Held>;
    for (auto& entry : *tHeld) {
        if (entry.target == target) {
            entry.jobs.push_back(std::move(job));
            return true;
        }
    }
    tHeld->push_back(Held{target, {}});
    tHeld->back().jobs.push_back(std::move(job));
    return true;
}

}  // namespace brevanto
