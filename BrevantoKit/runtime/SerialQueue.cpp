/*
 * Runs posted jobs and timers one at a time on the thread that calls drive(): SerialQueue starts a
 * thread for it, ThreadLoop uses the caller of run(). Other threads add work under the core's
 * mutex and wake the driver if it sleeps. drive() chooses the next job under that mutex but runs
 * it unlocked, so a job may post, schedule or cancel on its own queue. After stop() the running
 * job finishes and the rest is dropped.
 */
#include "runtime/SerialQueue.h"

#include <pthread.h>

#include <algorithm>
#include <future>
#include <string_view>
#include <stdexcept>

#include "runtime/CurrentExecutor.h"

namespace brevanto {

std::string threadNameFor(const std::string& label) {
    constexpr std::size_t kLimit = 15;
    constexpr std::string_view kPrefix = "brevanto.";
    std::string name = label;
    // Cuts after the last occurrence of the prefix. A label that ends with it is kept whole, since
    // nothing would be left to name the thread.
    if (const auto at = name.rfind(kPrefix); at != std::string::npos && at + kPrefix.size() < name.size()) {
        name.erase(0, at + kPrefix.size());
    }
    if (name.size() > kLimit) {
        // `name[cut]` is the first byte to be dropped. With 14 ASCII letters and a two-byte
        // character, byte 15 is a continuation byte, so the cut moves back to 14 and the whole
        // character goes.
        std::size_t cut = kLimit;
        // Never end inside a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name;
}

void setCurrentThreadName(const std::string& label) {
    // pthread_setname_np refuses names over 15 bytes outright.
    pthread_setname_np(pthread_self(), threadNameFor(label).c_str());
}

ThreadExecutorCore::ThreadExecutorCore(Executor* owner, Clock clock) : owner_(owner), clock_(std::move(clock)) {}

TimePoint ThreadExecutorCore::now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

TimePoint ThreadExecutorCore::nextStamp() {
    // Two posts made at the same clock reading T get T and T+1, so in a burst stamps can run
    // slightly ahead of the clock.
    lastStamp_ = std::max(now(), lastStamp_ + Duration(1));
    return lastStamp_;
}

void ThreadExecutorCore::wakeIfSleeping() {
    // Called under the lock: a driver that is not asleep looks at the queues before it sleeps.
    if (sleeping_) wake_.notify_one();
}

void ThreadExecutorCore::post(Job job) {
    std::lock_guard lock(mutex_);
    posted_.push_back(Posted{nextStamp(), std::move(job)});
    wakeIfSleeping();
}

TimerID ThreadExecutorCore::schedule(Duration delay, Duration interval, Job job) {
    std::lock_guard lock(mutex_);
    // An undelayed timer takes its place among the posts exactly.
    const TimePoint due = delay <= Duration::zero() ? nextStamp() : now() + delay;
    const TimerID id = timers_.add(due, interval, std::move(job), owner_);
    wakeIfSleeping();
    return id;
}

void ThreadExecutorCore::cancel(TimerID id) {
    // The lock is free while a job runs, so this does not wait for a timer job that has already
    // started.
    std::lock_guard lock(mutex_);
    timers_.cancel(id);
}

void ThreadExecutorCore::drive() {
    CurrentExecutorScope scope(owner_);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const TimePoint current = now();
        const auto due = timers_.nextDue();
        // With posts waiting, a timer due no later than the first of them comes first.
        const bool timerFirst = due && (posted_.empty() ? *due <= current : *due <= posted_.front().stamp);
        if (timerFirst) {
            // An undelayed timer's due time is a stamp and may lie just ahead of the clock, so the
            // time passed is never earlier than the due time.
            auto ready = timers_.takeDue(std::max(current, *due));
            lock.unlock();
            ready->job();
            if (!ready->repeating) ready->job = nullptr;  // release captures off the lock
            lock.lock();
            timers_.finished(*ready, now());
            continue;
        }
        if (!posted_.empty()) {
            Job job = std::move(posted_.front().job);
            posted_.pop_front();
            lock.unlock();
            job();
            job = nullptr;  // release captures off the lock
            lock.lock();
            continue;
        }
        // Set under the lock, which the wait releases atomically: a post is either seen before
        // sleeping or sees this flag and notifies. Any wake-up, spurious or not, goes back to the
        // top, where the next due time is read again.
        sleeping_ = true;
        if (due && !clock_) {
            wake_.wait_until(lock, *due);
        } else if (due) {
            // A test's own clock: real waiting means nothing to it.
            wake_.wait_for(lock, std::chrono::milliseconds(1));
        } else {
            wake_.wait(lock);
        }
        sleeping_ = false;
    }
    // Drop what is left outside the lock: captured objects may post when destroyed.
    TimerQueue doomedTimers;
    std::deque<Posted> doomedPosts;
    // Jobs that those destructors post land in the emptied queues and are not run, because the
    // loop has already ended.
    std::swap(doomedTimers, timers_);
    std::swap(doomedPosts, posted_);
    lock.unlock();
}

void ThreadExecutorCore::stop() {
    {
        std::lock_guard lock(mutex_);
        // Nothing clears this flag, so a drive() that begins after stop() runs no jobs and only
        // drops what is queued.
        stopping_ = true;
    }
    wake_.notify_all();
}

bool ThreadExecutorCore::stopped() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label) {
    return std::make_shared<SerialQueue>(std::move(label));
}

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), core_(std::make_shared<ThreadExecutorCore>(this)) {
    // Captures copies of the core and the label instead of `this`, because the thread may go on
    // after the queue is destroyed.
    thread_ = std::thread([core = core_, name = label_] {
        setCurrentThreadName(name);
        core->drive();
    });
}

SerialQueue::~SerialQueue() {
    core_->stop();
    // A thread cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Destroyed by its own last job: the thread ends by itself once drive() returns.
        thread_.detach();
    } else if (thread_.joinable()) {
        thread_.join();
    }
}

void SerialQueue::post(Job job) { core_->post(std::move(job)); }
TimerID SerialQueue::postAfter(Duration delay, Job job) {
    return core_->schedule(delay, Duration::zero(), std::move(job));
}
TimerID SerialQueue::every(Duration interval, Job job) {
    // Zero is the interval postAfter() passes for a timer that runs once, so it cannot mean a
    // repeating one.
    if (interval <= Duration::zero()) throw std::invalid_argument("every: interval must be positive");
    return core_->schedule(interval, interval, std::move(job));
}
void SerialQueue::cancel(TimerID id) { core_->cancel(id); }
TimePoint SerialQueue::now() const { return std::chrono::steady_clock::now(); }
WallTime SerialQueue::wallNow() const { return std::chrono::system_clock::now(); }
bool SerialQueue::isCurrent() const { return currentExecutor() == this; }

void SerialQueue::flush() {
    // Waiting here on the queue's own thread would block the very thread that must run the marker
    // job.
    if (isCurrent()) return;
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // Posts run first in, first out, so when this marker runs all earlier posts have finished.
    // Timers still waiting for their due time are not waited for.
    post([done] { done->set_value(); });
    future.wait();
}

std::shared_ptr<ThreadLoop> ThreadLoop::create(std::string label) {
    return std::make_shared<ThreadLoop>(std::move(label));
}

// The core is a plain member here, not shared as in SerialQueue, so the loop must stay alive until
// run() has returned.
ThreadLoop::ThreadLoop(std::string label) : label_(std::move(label)), core_(this) {}

void ThreadLoop::post(Job job) { core_.post(std::move(job)); }
TimerID ThreadLoop::postAfter(Duration delay, Job job) {
    return core_.schedule(delay, Duration::zero(), std::move(job));
}
TimerID ThreadLoop::every(Duration interval, Job job) {
    if (interval <= Duration::zero()) throw std::invalid_argument("every: interval must be positive");
    return core_.schedule(interval, interval, std::move(job));
}
void ThreadLoop::cancel(TimerID id) { core_.cancel(id); }
TimePoint ThreadLoop::now() const { return std::chrono::steady_clock::now(); }
WallTime ThreadLoop::wallNow() const { return std::chrono::system_clock::now(); }
bool ThreadLoop::isCurrent() const { return currentExecutor() == this; }
void ThreadLoop::run() { core_.drive(); }
void ThreadLoop::quit() { core_.stop(); }

}  // namespace brevanto
