/*
 * Runs the loop's jobs by handing each post and timer to one NetworkJobs on the shared network
 * context, while run() only parks its calling thread. The jobs start out held and run() releases
 * them; quit() stops them, then wakes run() through a flag guarded by a mutex.
 */
#include "link/NetworkMainLoop.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "link/AsioNetwork.h"
#include "link/NetworkJobs.h"
#include "runtime/CurrentExecutor.h"

namespace brevanto {

struct NetworkMainLoop::Impl {
    explicit Impl(Executor* owner) : jobs(networkContext(), owner, true) {}
    NetworkJobs jobs;
    std::mutex lock;
    std::condition_variable ended;
    bool quitting = false;
};

std::shared_ptr<NetworkMainLoop> NetworkMainLoop::create(std::string label) {
    return std::make_shared<NetworkMainLoop>(std::move(label));
}

NetworkMainLoop::NetworkMainLoop(std::string label) : label_(std::move(label)), impl_(std::make_unique<Impl>(this)) {}

NetworkMainLoop::~NetworkMainLoop() { impl_->jobs.stop(); }

void NetworkMainLoop::post(Job job) { impl_->jobs.post(std::move(job)); }

TimerID NetworkMainLoop::postAfter(Duration delay, Job job) {
    // A zero interval makes this a one-shot timer, which is why every() refuses one.
    return impl_->jobs.schedule(delay, Duration::zero(), std::move(job));
}

TimerID NetworkMainLoop::every(Duration interval, Job job) {
    if (interval <= Duration::zero()) throw std::invalid_argument("every: interval must be positive");
    return impl_->jobs.schedule(interval, interval, std::move(job));
}

void NetworkMainLoop::cancel(TimerID id) { impl_->jobs.cancel(id); }
TimePoint NetworkMainLoop::now() const { return std::chrono::steady_clock::now(); }
WallTime NetworkMainLoop::wallNow() const { return std::chrono::system_clock::now(); }
bool NetworkMainLoop::isCurrent() const { return currentExecutor() == this; }

void NetworkMainLoop::run() {
    impl_->jobs.release();
    std::unique_lock guard(impl_->lock);
    // The flag is tested before sleeping, so a quit() made before run() still lets it through
    // instead of leaving it waiting for a notification already past.
    impl_->ended.wait(guard, [this] { return impl_->quitting; });
    guard.unlock();
    // A quit made by a job of the loop: that job ends before run() returns.
    impl_->jobs.settle();
}

void NetworkMainLoop::quit() {
    impl_->jobs.stop();
    {
        // Set under the lock, so the change cannot fall between run()'s test and its sleep.
        std::lock_guard guard(impl_->lock);
        impl_->quitting = true;
    }
    impl_->ended.notify_all();
}

}  // namespace brevanto
