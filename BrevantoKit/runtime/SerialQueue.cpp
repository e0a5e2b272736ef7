#include "runtime/SerialQueue.h"

#include <pthread.h>

#include <future>
#include <string_view>
#include <stdexcept>

#include "runtime/CurrentExecutor.h"

namespace brevanto {

std::string threadNameFor(const std::string& label) {
    constexpr std::size_t kLimit = 15;
    constexpr std::string_view kPrefix = "brevanto.";
    std::string name = label;
    if (const auto at = name.rfind(kPrefix); at != std::string::npos && at + kPrefix.size() < name.size()) {
        name.erase(0, at + kPrefix.size());
    }
    if (name.size() > kLimit) {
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

TimerID ThreadExecutorCore::schedule(Duration delay, Duration interval, Job job) {
    TimerID id;
    {
        std::lock_guard lock(mutex_);
        const Duration wait = delay < Duration::zero() ? Duration::zero() : delay;
        id = timers_.add(std::chrono::steady_clock::now() + wait, interval, std::move(job), owner_);
    }
    wake_.notify_one();
    return id;
}

void ThreadExecutorCore::cancel(TimerID id) {
    std::lock_guard lock(mutex_);
    timers_.cancel(id);
}

void ThreadExecutorCore::drive() {
    CurrentExecutorScope scope(owner_);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const TimePoint now = std::chrono::steady_clock::now();
        auto ready = timers_.takeDue(now);
        if (!ready) {
            auto due = timers_.nextDue();
            if (due) {
                wake_.wait_until(lock, *due);
            } else {
                wake_.wait(lock);
            }
            continue;
        }
        lock.unlock();
        ready->job();
        if (!ready->repeating) ready->job = nullptr;  // release captures off the lock
        lock.lock();
        timers_.finished(*ready, std::chrono::steady_clock::now());
    }
    // Drop what is left outside the lock: captured objects may post when destroyed.
    TimerQueue doomed;
    std::swap(doomed, timers_);
    lock.unlock();
}

void ThreadExecutorCore::stop() {
    {
        std::lock_guard lock(mutex_);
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
    thread_ = std::thread([core = core_, name = label_] {
        setCurrentThreadName(name);
        core->drive();
    });
}

SerialQueue::~SerialQueue() {
    core_->stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Destroyed by its own last job: the thread ends by itself once drive() returns.
        thread_.detach();
    } else if (thread_.joinable()) {
        thread_.join();
    }
}

void SerialQueue::post(Job job) { core_->schedule(Duration::zero(), Duration::zero(), std::move(job)); }
TimerID SerialQueue::postAfter(Duration delay, Job job) {
    return core_->schedule(delay, Duration::zero(), std::move(job));
}
TimerID SerialQueue::every(Duration interval, Job job) {
    if (interval <= Duration::zero()) throw std::invalid_argument("every: interval must be positive");
    return core_->schedule(interval, interval, std::move(job));
}
void SerialQueue::cancel(TimerID id) { core_->cancel(id); }
TimePoint SerialQueue::now() const { return std::chrono::steady_clock::now(); }
WallTime SerialQueue::wallNow() const { return std::chrono::system_clock::now(); }
bool SerialQueue::isCurrent() const { return currentExecutor() == this; }

void SerialQueue::flush() {
    if (isCurrent()) return;
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    post([done] { done->set_value(); });
    future.wait();
}

std::shared_ptr<ThreadLoop> ThreadLoop::create(std::string label) {
    return std::make_shared<ThreadLoop>(std::move(label));
}

ThreadLoop::ThreadLoop(std::string label) : label_(std::move(label)), core_(this) {}

void ThreadLoop::post(Job job) { core_.schedule(Duration::zero(), Duration::zero(), std::move(job)); }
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
