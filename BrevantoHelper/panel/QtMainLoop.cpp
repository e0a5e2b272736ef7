#include "panel/QtMainLoop.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "runtime/CurrentExecutor.h"
#include "runtime/TimerQueue.h"

namespace brevanto {

struct QtMainLoop::Impl {
    // Woken with an empty event: the jobs themselves are handed over under `mutex`, where
    // ThreadSanitizer sees the hand-off. Qt's event queue locking is invisible to it, so
    // anything made on one thread and read on the GUI thread after a trip through Qt looks
    // unsynchronised: a queued functor, or a wake-up event that the application's event filters
    // read. The wake-up event is therefore made on the GUI thread ahead of time (`spare`).
    struct Waker final : QObject {
        explicit Waker(Impl* impl) : impl(impl) {}
        void customEvent(QEvent*) override { impl->drain(); }
        Impl* impl;
    };

    QtMainLoop* owner = nullptr;
    Waker context{this};  // lives on the GUI thread; pending wake-ups die with it
    QTimer timer;     // wakes the loop for the next due job
    std::mutex mutex;
    TimerQueue timers;
    bool wakePending = false;
    std::unique_ptr<QEvent> spare = std::make_unique<QEvent>(QEvent::User);  // there while no wake is pending

    TimerID schedule(Duration delay, Duration interval, Job job) {
        TimerID id;
        QEvent* wake = nullptr;
        {
            std::lock_guard lock(mutex);
            const Duration wait = std::max(delay, Duration::zero());
            id = timers.add(std::chrono::steady_clock::now() + wait, interval, std::move(job), owner);
            if (!wakePending) wake = takeWakeUp();
        }
        if (wake) QCoreApplication::postEvent(&context, wake);
        return id;
    }

    void scheduleAll(std::vector<Job> jobs) {
        QEvent* wake = nullptr;
        {
            std::lock_guard lock(mutex);
            const TimePoint now = std::chrono::steady_clock::now();
            for (auto& job : jobs) timers.add(now, Duration::zero(), std::move(job), owner);
            if (!wakePending) wake = takeWakeUp();
        }
        if (wake) QCoreApplication::postEvent(&context, wake);
    }

    // Under `mutex`.
    QEvent* takeWakeUp() {
        wakePending = true;
        return spare.release();
    }

    // Runs what is due now, then hands the thread back to the toolkit; jobs posted meanwhile
    // wait for the next round, so a chain of posts cannot starve input and painting.
    void drain() {
        CurrentExecutorScope scope(owner);
        const TimePoint start = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex);
        wakePending = false;
        if (!spare) spare = std::make_unique<QEvent>(QEvent::User);
        while (auto ready = timers.takeDue(start)) {
            lock.unlock();
            ready->job();
            if (!ready->repeating) ready->job = nullptr;  // captures released off the lock
            lock.lock();
            timers.finished(*ready, std::chrono::steady_clock::now());
        }
        rearm(lock);
    }

    void rearm(std::unique_lock<std::mutex>& lock) {
        const auto due = timers.nextDue();
        lock.unlock();
        if (!due) {
            timer.stop();
            return;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
        timer.start(static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 24 * 3600 * 1000)));
    }
};

std::shared_ptr<QtMainLoop> QtMainLoop::create(std::string label) { return std::make_shared<QtMainLoop>(std::move(label)); }

QtMainLoop::QtMainLoop(std::string label) : label_(std::move(label)), impl_(std::make_unique<Impl>()) {
    if (QCoreApplication::instance() == nullptr) throw std::logic_error("QtMainLoop: no application object");
    impl_->owner = this;
    impl_->timer.setSingleShot(true);
    impl_->timer.setTimerType(Qt::PreciseTimer);
    Impl* impl = impl_.get();
    QObject::connect(&impl_->timer, &QTimer::timeout, &impl_->context, [impl] { impl->drain(); });
}

QtMainLoop::~QtMainLoop() {
    // Jobs may own objects that post when destroyed: drop them outside the lock.
    TimerQueue doomed;
    {
        std::lock_guard lock(impl_->mutex);
        std::swap(doomed, impl_->timers);
    }
}

void QtMainLoop::post(Job job) {
    if (PostBatch::open()) {
        if (auto self = weak_from_this().lock(); self && PostBatch::hold(self, job)) return;
    }
    impl_->schedule(Duration::zero(), Duration::zero(), std::move(job));
}

void QtMainLoop::postBatch(std::vector<Job> jobs) {
    if (!jobs.empty()) impl_->scheduleAll(std::move(jobs));
}

TimerID QtMainLoop::postAfter(Duration delay, Job job) {
    return impl_->schedule(delay, Duration::zero(), std::move(job));
}

TimerID QtMainLoop::every(Duration interval, Job job) {
    if (interval <= Duration::zero()) throw std::invalid_argument("every: interval must be positive");
    return impl_->schedule(interval, interval, std::move(job));
}

void QtMainLoop::cancel(TimerID id) {
    std::lock_guard lock(impl_->mutex);
    impl_->timers.cancel(id);
}

TimePoint QtMainLoop::now() const { return std::chrono::steady_clock::now(); }
WallTime QtMainLoop::wallNow() const { return std::chrono::system_clock::now(); }

bool QtMainLoop::isCurrent() const {
    return currentExecutor() == this || QThread::currentThread() == impl_->context.thread();
}

void QtMainLoop::runHere(const Job& job) {
    CurrentExecutorScope scope(this);
    job();
}

}  // namespace brevanto
