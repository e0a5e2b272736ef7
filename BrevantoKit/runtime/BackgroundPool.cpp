#include "runtime/BackgroundPool.h"

#include "runtime/SerialQueue.h"

namespace brevanto {

ThreadPool::ThreadPool(unsigned threads, std::string label)
    : limit_(threads == 0 ? 1 : threads), label_(std::move(label)) {}

void ThreadPool::work() {
    setCurrentThreadName(label_);
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (stopping_) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
}

std::size_t ThreadPool::threadsStarted() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

ThreadPool::~ThreadPool() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        std::swap(dropped, jobs_);
    }
    wake_.notify_all();
    for (auto& worker : workers_) {
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
        } else {
            worker.join();
        }
    }
}

void ThreadPool::submit(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
        // A thread just started may not be idle yet and take one more; the limit still holds.
        if (jobs_.size() > idle_ && workers_.size() < limit_) workers_.emplace_back([this] { work(); });
    }
    wake_.notify_one();
}

}  // namespace brevanto
