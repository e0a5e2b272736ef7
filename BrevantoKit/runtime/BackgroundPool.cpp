#include "runtime/BackgroundPool.h"

#include "runtime/SerialQueue.h"

namespace brevanto {

ThreadPool::ThreadPool(unsigned threads, std::string label) {
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i) {
        workers_.emplace_back([this, label] {
            setCurrentThreadName(label);
            std::unique_lock lock(mutex_);
            for (;;) {
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (stopping_) return;
                Job job = std::move(jobs_.front());
                jobs_.pop_front();
                lock.unlock();
                job();
                job = nullptr;
                lock.lock();
            }
        });
    }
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
    }
    wake_.notify_one();
}

}  // namespace brevanto
