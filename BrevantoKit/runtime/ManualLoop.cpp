/*
 * Simulates a main loop, serial queues, a background pool, sleeps and semaphores on one virtual
 * clock that moves only in advanceBy(). Whatever is scheduled goes into one timer queue, from
 * which runOne() takes due jobs one by one on the driving thread. Queue and pool jobs are handed
 * on to lanes, threads that take turns with the driver, so a job can block in the middle until a
 * loop job resumes it. Queues, pools, semaphores and sleepers hold the loop weakly: once it is
 * gone, new jobs are dropped and waits throw WaitInterrupted.
 */
#include "runtime/ManualLoop.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <vector>

#include "runtime/CurrentExecutor.h"
#include "runtime/ManualLanes.h"

namespace brevanto {
namespace {

using manual::Lane;

// What a virtual serial queue's scheduled jobs reach: its lane and the jobs that arrived while
// the lane's current job was blocked. Touched only by the baton holder.
struct QueueCore {
    std::shared_ptr<Lane> lane;
    std::deque<Job> backlog;
    bool retired = false;

    // A blocked job still occupies the lane, so a job arriving meanwhile waits in the backlog,
    // which keeps the queue serial and in order.
    void submit(Job job) {
        if (retired) return;
        if (lane->active()) {
            backlog.push_back(std::move(job));
            return;
        }
        lane->start(std::move(job));
    }
    // Starts waiting jobs until one blocks or none is left. A job that finishes inside start()
    // calls onIdle and thus a nested drain(), so the state is checked afresh each time round.
    void drain() {
        while (!retired && !lane->active() && !backlog.empty()) {
            Job next = std::move(backlog.front());
            backlog.pop_front();
            lane->start(std::move(next));
        }
    }
};

class ManualQueue final : public Executor {
public:
    ManualQueue(std::weak_ptr<ManualLoop> loop, std::string label)
        : loop_(std::move(loop)), label_(std::move(label)), core_(std::make_shared<QueueCore>()) {
        core_->lane = Lane::create(label_, this);
        // Weak, because the core owns the lane and the lane owns onIdle; a strong reference here
        // would keep both alive forever.
        std::weak_ptr<QueueCore> weak = core_;
        core_->lane->onIdle = [weak] {
            if (auto core = weak.lock()) core->drain();
        };
    }
    // Jobs not yet run are dropped, as a real serial queue drops them.
    ~ManualQueue() override {
        // Set first, since submit() and drain() check it: neither starts another job from here on.
        core_->retired = true;
        core_->backlog.clear();
        core_->lane->shutdown();
        core_->lane->onIdle = nullptr;
    }

    // Even an immediate job passes through the loop's timer queue, so it starts only when the loop
    // is driven, in order with the other due jobs.
    void post(Job job) override { postAfter(Duration::zero(), std::move(job)); }
    TimerID postAfter(Duration delay, Job job) override {
        auto loop = loop_.lock();
        if (!loop) return 0;
        std::weak_ptr<QueueCore> weak = core_;
        return loop->schedule(
            delay, Duration::zero(),
            [weak, job = std::move(job)]() mutable {
                if (auto core = weak.lock()) core->submit(std::move(job));
            },
            this);
    }
    TimerID every(Duration interval, Job job) override {
        if (interval <= Duration::zero()) throw std::invalid_argument("every: interval must be positive");
        auto loop = loop_.lock();
        if (!loop) return 0;
        std::weak_ptr<QueueCore> weak = core_;
        // A tick that finds the previous run still blocked is skipped, not queued: no burst later.
        auto inFlight = std::make_shared<bool>(false);
        return loop->schedule(
            interval, interval,
            [weak, job = std::move(job), inFlight] {
                auto core = weak.lock();
                if (!core || *inFlight) return;
                *inFlight = true;
                core->submit([job, inFlight] {
                    // Clears the flag on each way out, also when the job throws or is unwound by
                    // WaitInterrupted; otherwise later ticks would all be skipped.
                    struct Done {
                        std::shared_ptr<bool> flag;
                        ~Done() { *flag = false; }
                    } done{inFlight};
                    job();
                });
            },
            this);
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
    std::shared_ptr<QueueCore> core_;
};

// Each job on a lane of its own (lanes are reused once idle), so jobs block independently.
struct PoolCore {
    std::string label;
    std::vector<std::shared_ptr<Lane>> idle;
    // Keeps each lane ever made, so that the destructor also reaches those whose job is blocked
    // and which are therefore not in `idle`.
    std::vector<std::shared_ptr<Lane>> all;
    bool retired = false;

    void run(Job job) {
        if (retired) return;
        std::shared_ptr<Lane> lane;
        if (!idle.empty()) {
            lane = std::move(idle.back());
            idle.pop_back();
        } else {
            // No owner: inside a pool job currentExecutor() is null, and as the lane has its own
            // thread, the loop's isCurrent() is false there.
            lane = Lane::create(label, nullptr);
            all.push_back(lane);
            // A strong reference would make the lane own itself through its own onIdle.
            std::weak_ptr<Lane> weakLane = lane;
            lane->onIdle = [this, weakLane] {
                if (auto done = weakLane.lock(); done && !retired) idle.push_back(std::move(done));
            };
        }
        lane->start(std::move(job));
    }
};

class ManualPool final : public BackgroundPool {
public:
    ManualPool(std::weak_ptr<ManualLoop> loop, std::string label)
        : loop_(std::move(loop)), core_(std::make_shared<PoolCore>()) {
        core_->label = std::move(label);
    }
    // Jobs not yet started are dropped; blocked ones are unwound.
    ~ManualPool() override {
        core_->retired = true;
        for (auto& lane : core_->all) {
            lane->shutdown();
            // The callback holds a bare pointer to the core, so it must not outlive it.
            lane->onIdle = nullptr;
        }
        core_->idle.clear();
        core_->all.clear();
    }

    void submit(Job job) override {
        auto loop = loop_.lock();
        if (!loop) return;
        std::weak_ptr<PoolCore> weak = core_;
        // The loop's turn decides when the job starts, so submitting from any thread never runs it
        // inside the call.
        loop->post([weak, job = std::move(job)]() mutable {
            if (auto core = weak.lock()) core->run(std::move(job));
        });
    }

private:
    std::weak_ptr<ManualLoop> loop_;
    std::shared_ptr<PoolCore> core_;
};

// The loop's own jobs run on the driving thread and have no lane. A wait there would stop the very
// thread that moves the clock, so it throws instead.
Lane& currentLane() {
    Lane* lane = Lane::current();
    if (!lane) throw std::logic_error("a virtual wait runs only in a job of the manual loop's queues or pool");
    return *lane;
}

// A signal goes straight to the longest waiting job, or is counted when nobody waits. Hence count_
// is above zero only while waiters_ is empty, and a later wait cannot take a signal meant for an
// earlier one.
class ManualSemaphore final : public Semaphore, public std::enable_shared_from_this<ManualSemaphore> {
public:
    explicit ManualSemaphore(std::weak_ptr<ManualLoop> loop) : loop_(std::move(loop)) {}

    void signal() override {
        std::shared_ptr<Waiter> woken;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty()) {
                ++count_;
                return;
            }
            woken = std::move(waiters_.front());
            waiters_.pop_front();
            woken->signalled = true;
        }
        if (auto loop = loop_.lock()) {
            // Done after mutex_ is released. The cancel may come too late for a deadline already
            // taken from the timer queue; that job then sees `signalled` and leaves the resuming
            // to the job posted here.
            loop->cancel(woken->deadline);
            // Resumed as a loop job, so a signal from any thread reaches the lane in turn.
            loop->post([lane = woken->lane] { lane->resume(); });
        }
    }

    // Returns true for a signal and false for a timeout. A counted signal is taken even if the
    // deadline has passed; a wait that need not block still has to be made from a lane.
    bool waitUntil(TimePoint deadline) override {
        Lane& lane = currentLane();
        auto waiter = std::make_shared<Waiter>();
        {
            auto loop = loop_.lock();
            if (!loop) throw WaitInterrupted{};
            std::lock_guard lock(mutex_);
            if (count_ > 0) {
                --count_;
                return true;
            }
            const TimePoint now = loop->now();
            if (deadline <= now) return false;
            waiter->lane = lane.shared_from_this();
            waiters_.push_back(waiter);
            std::weak_ptr<ManualSemaphore> weak = weak_from_this();
            // Scheduled with mutex_ held, so a signal from another thread finds the waiter with
            // its timer id already filled in.
            waiter->deadline = loop->schedule(
                deadline - now, Duration::zero(),
                [weak, waiter] {
                    if (auto self = weak.lock()) {
                        std::lock_guard lock(self->mutex_);
                        if (waiter->signalled) return;
                        // Once erased under the lock, the waiter can no longer be signalled, so
                        // the result stays false.
                        std::erase(self->waiters_, waiter);
                    }
                    // Outside the lock, because the resumed job runs before resume() returns and
                    // may use this semaphore at once.
                    waiter->lane->resume();
                },
                nullptr);
        }
        // A signal that arrives just before this line does no harm: its resume runs as a loop job,
        // and the driver gets no turn until block() gives the baton back.
        lane.block();
        return waiter->signalled;
    }

    bool waitFor(Duration timeout) override {
        auto loop = loop_.lock();
        if (!loop) throw WaitInterrupted{};
        const TimePoint deadline = loop->now() + timeout;
        loop.reset();
        return waitUntil(deadline);
    }

private:
    struct Waiter {
        std::shared_ptr<Lane> lane;
        TimerID deadline = 0;
        bool signalled = false;
    };

    std::weak_ptr<ManualLoop> loop_;
    std::mutex mutex_;
    long count_ = 0;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

class ManualSleeper final : public Sleeper {
public:
    explicit ManualSleeper(std::weak_ptr<ManualLoop> loop) : loop_(std::move(loop)) {}

    TimePoint now() const override {
        auto loop = loop_.lock();
        return loop ? loop->now() : TimePoint{};
    }
    void sleep(Duration d) override {
        auto loop = loop_.lock();
        if (!loop) throw WaitInterrupted{};
        const TimePoint until = loop->now() + d;
        loop.reset();
        sleepUntil(until);
    }
    void sleepUntil(TimePoint t) override {
        Lane& lane = currentLane();
        {
            // Not held while blocked: a sleeping job must not keep its loop alive.
            auto loop = loop_.lock();
            if (!loop) throw WaitInterrupted{};
            const TimePoint now = loop->now();
            if (t <= now) return;
            // The timer shares ownership of the lane, so the lane still exists when it fires; if
            // it was shut down meanwhile, resume() does nothing.
            loop->schedule(t - now, Duration::zero(), [lane = lane.shared_from_this()] { lane->resume(); }, nullptr);
        }
        lane.block();
    }
    SemaphorePtr makeSemaphore() override { return std::make_shared<ManualSemaphore>(loop_); }

private:
    std::weak_ptr<ManualLoop> loop_;
};

// Virtual time starts well away from zero so that "now minus a while" stays valid.
constexpr auto kVirtualStart = std::chrono::hours(24);

}  // namespace

// The loop must be owned by a shared_ptr, since the queues, pools and sleepers it makes reach it
// through weak_from_this().
std::shared_ptr<ManualLoop> ManualLoop::create(std::string label) {
    return std::make_shared<ManualLoop>(std::move(label));
}

// The constructing thread becomes the driver for isCurrent(). Wall time starts at the real time,
// then moves only with the virtual clock.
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

// The common way in for all jobs. A negative delay counts as zero, and a zero interval means the
// job runs once.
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
    // Shifts the start so that wallNow() gives `t` at this moment: set 10 s into the run, the
    // start becomes t - 10 s, and 5 s later wallNow() gives t + 5 s. Timers are not affected.
    wallAtStart_ = t - std::chrono::duration_cast<WallTime::duration>(now_ - start_);
}

bool ManualLoop::isCurrent() const {
    const Executor* running = currentExecutor();
    if (running == this) return true;
    // Between jobs no executor is marked, and the driving thread then counts as the loop's own, so
    // test code outside a job passes main thread checks.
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
        // Runs without the lock, since the job may post, cancel or read the clock here. For a
        // queue or pool job this returns once it has finished or blocked.
        ready->job();
    }
    std::lock_guard lock(mutex_);
    // `at` is the time the job was taken, which differs from now_ if the job itself advanced the
    // clock.
    timers_.finished(*ready, at);
    return true;
}

// Also runs jobs that become due meanwhile, so a job that keeps posting itself without delay never
// lets this return.
std::size_t ManualLoop::runUntilIdle() {
    std::size_t count = 0;
    while (runOne()) ++count;
    return count;
}

// Steps from one due time to the next, so each job sees its own time as now(). With timers due in
// 10 and 30 ms, advancing by 25 ms runs the first at 10, then sets the clock to 25 and leaves the
// second waiting.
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
            // Only forward: a job posted by another thread since the last run may be due already.
            if (*due > now_) now_ = *due;
        }
        count += runUntilIdle();
    }
    // Catches jobs that other threads posted after the clock reached the target.
    count += runUntilIdle();
    return count;
}

ExecutorPtr ManualLoop::makeQueue(std::string label) {
    return std::make_shared<ManualQueue>(weak_from_this(), std::move(label));
}

BackgroundPoolPtr ManualLoop::makePool(std::string label) {
    return std::make_shared<ManualPool>(weak_from_this(), std::move(label));
}

SleeperPtr ManualLoop::sleeper() { return std::make_shared<ManualSleeper>(weak_from_this()); }

}  // namespace brevanto
