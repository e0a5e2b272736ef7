#include "runtime/ManualLanes.h"

#include "runtime/CurrentExecutor.h"
#include "runtime/SerialQueue.h"
#include "runtime/Sleeper.h"

namespace brevanto::manual {

namespace {
thread_local Lane* tlLane = nullptr;
}

std::shared_ptr<Lane> Lane::create(const std::string& label, Executor* owner) {
    std::shared_ptr<Lane> lane(new Lane(owner));
    // The thread keeps the lane alive until it ends; shutdown() ends it.
    lane->thread_ = std::thread([lane, name = label] { lane->run(name); });
    return lane;
}

Lane::~Lane() {
    shutdown();
}

Lane* Lane::current() { return tlLane; }

void Lane::run(const std::string& name) {
    setCurrentThreadName(name);
    tlLane = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        turn_.wait(lock, [this] { return laneTurn_ || quit_; });
        if (!laneTurn_) break;
        Job job = std::move(pending_);
        lock.unlock();
        std::exception_ptr error;
        {
            CurrentExecutorScope scope(owner_);
            try {
                job();
            } catch (const WaitInterrupted&) {
                // Unwound on purpose: nobody is left to resume it.
            } catch (...) {
                error = std::current_exception();
            }
            // Captured objects die while this lane still holds the baton.
            job = nullptr;
        }
        lock.lock();
        error_ = error;
        jobActive_ = false;
        laneTurn_ = false;
        turn_.notify_all();
        if (quit_) break;
    }
    tlLane = nullptr;
}

void Lane::handOver(std::unique_lock<std::mutex>& lock) {
    laneTurn_ = true;
    turn_.notify_all();
    turn_.wait(lock, [this] { return !laneTurn_; });
}

void Lane::finished() {
    std::exception_ptr error;
    bool idle = false;
    {
        std::lock_guard lock(mutex_);
        std::swap(error, error_);
        idle = !jobActive_;
    }
    if (idle && onIdle) onIdle();
    if (error) std::rethrow_exception(error);
}

void Lane::start(Job job) {
    {
        std::unique_lock lock(mutex_);
        if (quit_) return;
        pending_ = std::move(job);
        jobActive_ = true;
        handOver(lock);
    }
    finished();
}

void Lane::resume() {
    {
        std::unique_lock lock(mutex_);
        if (!jobActive_ || quit_) return;
        handOver(lock);
    }
    finished();
}

bool Lane::active() const {
    std::lock_guard lock(mutex_);
    return jobActive_;
}

void Lane::block() {
    std::unique_lock lock(mutex_);
    // A lane being shut down never blocks again: nobody would resume it.
    if (interrupted_ || quit_) throw WaitInterrupted{};
    laneTurn_ = false;
    turn_.notify_all();
    turn_.wait(lock, [this] { return laneTurn_; });
    if (interrupted_) throw WaitInterrupted{};
}

void Lane::shutdown() {
    const bool self = std::this_thread::get_id() == thread_.get_id();
    {
        std::unique_lock lock(mutex_);
        quit_ = true;
        if (jobActive_ && !self) {
            interrupted_ = true;
            // A blocked job unwinds now; a running one (a thread outside the baton) at its next wait.
            if (!laneTurn_) handOver(lock);
        }
        turn_.notify_all();
    }
    if (!thread_.joinable()) return;
    if (self) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

}  // namespace brevanto::manual
