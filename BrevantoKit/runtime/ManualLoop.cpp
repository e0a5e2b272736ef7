#include "runtime/ManualLoop.h"

#include <stdexcept>

#include "runtime/CurrentExecutor.h"

namespace brevanto {
namespace {

class ManualQueue final : public Executor {
public:
    ManualQueue(std::weak_ptr<ManualLoop> loop, std::string label) : loop_(std::move(loop)), label_(std::move(label)) {}

    void post(Job job) override { postAfter(Duration::zero(), std::move(job)); }
    TimerID postAfter(Duration delay, Job job) override {
        if (auto loop = loop_.lock()) return loop->schedule(delay, Duration::zero(), std::move(job), this);
        return 0;
    }
    TimerID every(Duration interval, Job job) override {
        if (interval <= Duration::zero()) throw std::invalid_argument("every: interval must be positive");
        if (auto loop = loop_.lock()) return loop->schedule(interval, interval, std::move(job), this);
        return 0;
    }
    void cancel(TimerID id) override {
        if (auto loop = loop_.lock()) loop->cancel(id);
    }
    TimePoint now() const override {
        auto loop = loop_.lock();
        return loop ? loop->now() : TimePoint{};
    }
    WallTime wallNow() const override {
        auto loop = loop_.lock();
        return loop ? loop->wallNow() : WallTime{};
    }
    bool isCurrent() const override { return currentExecutor() == this; }
    const std::string& label() const override { return label_; }

private:
    std::weak_ptr<ManualLoop> loop_;
    std::string label_;
};

// Virtual time starts well away from zero so that "now minus a while" stays valid.
constexpr auto kVirtualStart = std::chrono::hours(24);

}  // namespace

std::shared_ptr<ManualLoop> ManualLoop::create(std::string label) {
    return std::make_shared<ManualLoop>(std::move(label));
}

ManualLoop::ManualLoop(std::string label)
    : label_(std::move(label)),
      now_(TimePoint(kVirtualStart)),
      wallAtStart_(std::chrono::system_clock::now()),
      start_(TimePoint(kVirtualStart)),
      driver_(std::this_thread::get_id()) {}

ManualLoop::~ManualLoop() {
    // Jobs may own objects whose destructors post; drop them outside the lock.
    TimerQueue doomed;
    {
        std::lock_guard lock(mutex_);
        std::swap(doomed, timers_);
    }
}

TimerID ManualLoop::schedule(Duration delay, Duration interval, Job job, Executor* owner) {
    std::lock_guard lock(mutex_);
    const Duration wait = delay < Duration::zero() ? Duration::zero() : delay;
    return timers_.add(now_ + wait, interval, std::move(job), owner);
}

void ManualLoop::post(Job job) { schedule(Duration::zero(), Duration::zero(), std::move(job), this); }

TimerID ManualLoop::postAfter(Duration delay, Job job) {
    return schedule(delay, Duration::zero(), std::move(job), this);
}

TimerID ManualLoop::every(Duration interval, Job job) {
    if (interval <= Duration::zero()) throw std::invalid_argument("every: interval must be positive");
    return schedule(interval, interval, std::move(job), this);
}

void ManualLoop::cancel(TimerID id) {
    std::lock_guard lock(mutex_);
    timers_.cancel(id);
}

TimePoint ManualLoop::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

WallTime ManualLoop::wallNow() const {
    std::lock_guard lock(mutex_);
    return wallAtStart_ + std::chrono::duration_cast<WallTime::duration>(now_ - start_);
}

void ManualLoop::setWallTime(WallTime t) {
    std::lock_guard lock(mutex_);
    wallAtStart_ = t - std::chrono::duration_cast<WallTime::duration>(now_ - start_);
}

bool ManualLoop::isCurrent() const {
    const Executor* running = currentExecutor();
    if (running == this) return true;
    return running == nullptr && std::this_thread::get_id() == driver_;
}

bool ManualLoop::hasPending() const {
    std::lock_guard lock(mutex_);
    return !timers_.empty();
}

bool ManualLoop::runOne() {
    std::optional<TimerQueue::Ready> ready;
    TimePoint at;
    {
        std::lock_guard lock(mutex_);
        ready = timers_.takeDue(now_);
        at = now_;
    }
    if (!ready) return false;
    {
        CurrentExecutorScope scope(ready->owner);
        ready->job();
    }
    std::lock_guard lock(mutex_);
    timers_.finished(*ready, at);
    return true;
}

std::size_t ManualLoop::runUntilIdle() {
    std::size_t count = 0;
    while (runOne()) ++count;
    return count;
}

std::size_t ManualLoop::advanceBy(Duration d) {
    std::size_t count = runUntilIdle();
    TimePoint target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + d;
    }
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            auto due = timers_.nextDue();
            if (!due || *due > target) {
                now_ = target;
                break;
            }
            if (*due > now_) now_ = *due;
        }
        count += runUntilIdle();
    }
    count += runUntilIdle();
    return count;
}

ExecutorPtr ManualLoop::makeQueue(std::string label) {
    return std::make_shared<ManualQueue>(weak_from_this(), std::move(label));
}

}  // namespace brevanto
