#include "link/NetworkJobs.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "link/AsioNetwork.h"
#include "link/NetworkThread.h"
#include "runtime/CurrentExecutor.h"

namespace brevanto {

struct NetworkJobs::Timer {
    explicit Timer(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;  // touched on the network thread only
    Job job;
    Duration interval{};
    TimePoint due;
    std::atomic<bool> cancelled{false};
};

struct NetworkJobs::State : std::enable_shared_from_this<NetworkJobs::State> {
    State(asio::io_context& context, Executor* executor, bool hold) : io(context), owner(executor), held(hold) {}

    asio::io_context& io;
    Executor* const owner;
    // Held while one of the jobs runs, so that stop() on another thread can wait for it.
    std::mutex running;
    std::atomic<bool> stopped{false};

    std::mutex lock;  // guards what follows
    std::map<TimerID, std::shared_ptr<Timer>> timers;
    TimerID nextID = 1;
    bool held;
    std::vector<Job> heldPosts;
    std::vector<std::shared_ptr<Timer>> heldTimers;

    static bool onNetworkThread() { return NetworkThread::shared().isCurrent(); }

    // noexcept: a job that throws ends the process as on every other executor, rather than
    // being swallowed by the network thread's guard and leaving the model half-updated.
    void run(const Job& job) noexcept {
        if (stopped) return;
        std::lock_guard hold(running);
        if (stopped) return;
        CurrentExecutorScope scope(owner);
        job();
    }

    // Jobs of this executor waiting in Asio's queue; while there are any, a new one queues
    // behind them instead of running after the current socket completion.
    std::atomic<int> inAsioQueue{0};

    void enqueue(Job job) {
        if (inAsioQueue == 0 && onNetworkThread() && AfterCompletion::isOpen()) {
            AfterCompletion::defer(
                shared_from_this(), [](void* self, const Job& deferred) { static_cast<State*>(self)->run(deferred); },
                std::move(job));
            return;
        }
        ++inAsioQueue;
        asio::post(io, [self = shared_from_this(), job = std::move(job)] {
            --self->inAsioQueue;
            self->run(job);
        });
    }

    void arm(TimerID id, const std::shared_ptr<Timer>& timer) {
        if (timer->cancelled || stopped) return;
        timer->timer.expires_at(timer->due);
        timer->timer.async_wait([self = shared_from_this(), id, timer](const std::error_code& ec) {
            if (ec || timer->cancelled || self->stopped) return;
            if (timer->interval == Duration::zero()) {
                {
                    std::lock_guard guard(self->lock);
                    self->timers.erase(id);
                }
                Job job = std::move(timer->job);
                self->run(job);
                return;
            }
            self->run(timer->job);
            // No burst after a late run: the next one is an interval after it.
            const TimePoint now = std::chrono::steady_clock::now();
            timer->due += timer->interval;
            if (timer->due <= now) timer->due = now + timer->interval;
            self->arm(id, timer);
        });
    }

    void armSoon(TimerID id, std::shared_ptr<Timer> timer) {
        if (onNetworkThread()) return arm(id, timer);
        asio::post(io, [self = shared_from_this(), id, timer = std::move(timer)] { self->arm(id, timer); });
    }

    void dropTimer(std::shared_ptr<Timer> timer) {
        timer->cancelled = true;
        // The steady timer belongs to the network thread; cancelling it frees its wait at once.
        if (onNetworkThread()) {
            timer->timer.cancel();
        } else {
            asio::post(io, [timer = std::move(timer)] { timer->timer.cancel(); });
        }
    }
};

NetworkJobs::NetworkJobs(asio::io_context& io, Executor* owner, bool held)
    : state_(std::make_shared<State>(io, owner, held)) {}

NetworkJobs::~NetworkJobs() { stop(); }

void NetworkJobs::post(Job job) {
    {
        std::lock_guard guard(state_->lock);
        if (state_->held) {
            state_->heldPosts.push_back(std::move(job));
            return;
        }
    }
    state_->enqueue(std::move(job));
}

TimerID NetworkJobs::schedule(Duration delay, Duration interval, Job job) {
    auto timer = std::make_shared<Timer>(state_->io);
    timer->job = std::move(job);
    timer->interval = interval;
    timer->due = std::chrono::steady_clock::now() + std::max(delay, Duration::zero());
    TimerID id;
    {
        std::lock_guard guard(state_->lock);
        id = state_->nextID++;
        state_->timers[id] = timer;
        if (state_->held) {
            state_->heldTimers.push_back(std::move(timer));
            return id;
        }
    }
    state_->armSoon(id, std::move(timer));
    return id;
}

void NetworkJobs::cancel(TimerID id) {
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard guard(state_->lock);
        auto found = state_->timers.find(id);
        if (found == state_->timers.end()) return;
        timer = std::move(found->second);
        state_->timers.erase(found);
    }
    state_->dropTimer(std::move(timer));
}

void NetworkJobs::release() {
    std::vector<Job> posts;
    std::vector<std::pair<TimerID, std::shared_ptr<Timer>>> timers;
    {
        std::lock_guard guard(state_->lock);
        if (!state_->held) return;
        state_->held = false;
        posts.swap(state_->heldPosts);
        for (auto& timer : state_->heldTimers) {
            for (const auto& [id, known] : state_->timers) {
                if (known == timer) timers.emplace_back(id, timer);
            }
        }
        state_->heldTimers.clear();
    }
    // One handler for all of them: they were all posted before anything a job of theirs posts.
    if (!posts.empty()) {
        ++state_->inAsioQueue;
        asio::post(state_->io, [self = state_, posts = std::move(posts)] {
            --self->inAsioQueue;
            for (const auto& job : posts) self->run(job);
        });
    }
    for (auto& [id, timer] : timers) state_->armSoon(id, timer);
}

void NetworkJobs::stop() {
    if (state_->stopped.exchange(true)) {
        if (!State::onNetworkThread()) settle();
        return;
    }
    std::map<TimerID, std::shared_ptr<Timer>> timers;
    std::vector<Job> posts;
    {
        std::lock_guard guard(state_->lock);
        timers.swap(state_->timers);
        posts.swap(state_->heldPosts);
        state_->heldTimers.clear();
    }
    for (auto& [id, timer] : timers) state_->dropTimer(timer);
    // On the network thread itself the job running now may be the caller.
    if (!State::onNetworkThread()) settle();
}

void NetworkJobs::settle() {
    std::lock_guard wait(state_->running);
}

}  // namespace brevanto
