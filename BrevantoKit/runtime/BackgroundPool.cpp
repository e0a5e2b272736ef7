#include "runtime/BackgroundPool.h"

#include "runtime/SerialQueue.h"

namespace brevanto {

ThreadPool::ThreadPool(unsigned threads, std::string label)
    : state_(std::make_shared<State>(threads == 0 ? 1 : threads, std::move(label))) {}

void ThreadPool::work(const std::shared_ptr<State>& state) {
    setCurrentThreadName(state->label);
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idle;
        state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
        --state->idle;
        if (state->stopping) return;
        Job job = std::move(state->jobs.front());
        state->jobs.pop_front();
        lock.unlock();
        job();
        // May drop the last owner of the pool; `state` stays this thread's.
        job = nullptr;
        lock.lock();
    }
}

std::size_t ThreadPool::threadsStarted() const {
    std::lock_guard lock(state_->mutex);
    return workers_.size();
}

ThreadPool::~ThreadPool() {
    std::deque<Job> dropped;
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        std::swap(dropped, state_->jobs);
        std::swap(workers, workers_);
    }
    state_->wake.notify_all();
    for (auto& worker : workers) {
        // Dropped by one of its own jobs: that worker ends by itself once the job returns.
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
        } else {
            worker.join();
        }
    }
}

void ThreadPool::submit(Job job) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        state_->jobs.push_back(std::move(job));
        // A thread just started may not be idle yet and take one more; the limit still holds.
        if (state_->jobs.size() > state_->idle && workers_.size() < state_->limit) {
            workers_.emplace_back([state = state_] { work(state); });
        }
    }
    state_->wake.notify_one();
}

}  // namespace brevanto
