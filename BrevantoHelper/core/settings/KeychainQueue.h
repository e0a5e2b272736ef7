#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "link/KeychainError.h"
#include "runtime/Executor.h"

namespace brevanto {

// Secret-store work off the main loop. Each job runs on the keychain's own thread, one after
// the other in the order given, and its outcome comes back as a main-loop job. A Secret
// Service that prompts or hangs holds only that thread: after the job's bound the caller gets
// a time-out, the store's calls under way are cancelled where the store can, and a late
// answer is dropped.
class KeychainQueue {
public:
    // How long the helper waits: at start (nothing else runs yet), for reads and removals,
    // and for a new phone's key (a person may have to answer a password prompt).
    static constexpr Duration startupWait = std::chrono::seconds(5);
    static constexpr Duration readWait = std::chrono::seconds(10);
    static constexpr Duration saveWait = std::chrono::seconds(30);

    template <class T>
    struct Outcome {
        std::optional<T> value;
        std::string error;  // why there is no value
        bool timedOut = false;
        explicit operator bool() const { return value.has_value(); }
    };

    // `queue` runs the store's calls; none: they run on the caller's thread, inside the call
    // (tests with a store in memory). `cancel` ends the store's calls under way.
    KeychainQueue(MainLoopPtr loop, ExecutorPtr queue, std::function<void()> cancel)
        : loop_(std::move(loop)), queue_(std::move(queue)), cancel_(std::move(cancel)) {}

    // "the keychain did not answer within 10 s"
    static std::string timeoutText(Duration bound);

    // Runs `work` on the keychain's thread; `done` runs on the main loop exactly once, never
    // inside this call, with the result, the store's error, or a time-out after `bound`.
    template <class T>
    void run(std::function<T()> work, Duration bound, std::function<void(Outcome<T>)> done) {
        struct Pending {
            bool finished = false;
            TimerID timer = 0;
        };
        auto pending = std::make_shared<Pending>();
        MainLoopPtr loop = loop_;
        pending->timer = loop->postAfter(bound, [pending, cancel = cancel_, done, bound] {
            if (pending->finished) return;
            pending->finished = true;
            if (cancel) cancel();
            Outcome<T> outcome;
            outcome.error = timeoutText(bound);
            outcome.timedOut = true;
            done(std::move(outcome));
        });
        Job job = [work = std::move(work), loop, pending, done]() {
            Outcome<T> outcome = attempt(work);
            loop->post([loop, pending, done, outcome = std::move(outcome)]() mutable {
                if (pending->finished) return;  // answered after its time-out
                pending->finished = true;
                loop->cancel(pending->timer);
                done(std::move(outcome));
            });
        };
        if (queue_) {
            queue_->post(std::move(job));
        } else {
            job();
        }
    }

    // Runs `work` on the keychain's thread and waits for it on the calling thread, at most
    // `bound`. Only for the start, before the main loop runs anything.
    template <class T>
    Outcome<T> wait(std::function<T()> work, Duration bound) {
        if (!queue_) return attempt(work);
        struct Shared {
            std::mutex lock;
            std::condition_variable answered;
            std::optional<Outcome<T>> outcome;
        };
        auto shared = std::make_shared<Shared>();
        queue_->post([shared, work = std::move(work)] {
            Outcome<T> outcome = attempt(work);
            std::lock_guard guard(shared->lock);
            shared->outcome = std::move(outcome);
            shared->answered.notify_all();
        });
        std::unique_lock guard(shared->lock);
        if (shared->answered.wait_for(guard, bound, [&] { return shared->outcome.has_value(); })) {
            return std::move(*shared->outcome);
        }
        guard.unlock();
        if (cancel_) cancel_();
        Outcome<T> outcome;
        outcome.error = timeoutText(bound);
        outcome.timedOut = true;
        return outcome;
    }

private:
    template <class T>
    static Outcome<T> attempt(const std::function<T()>& work) {
        Outcome<T> outcome;
        try {
            outcome.value = work();
        } catch (const KeychainError& error) {
            outcome.error = error.description();
        } catch (const std::exception& error) {
            outcome.error = error.what();
        } catch (...) {
            outcome.error = "unknown error";
        }
        return outcome;
    }

    MainLoopPtr loop_;
    ExecutorPtr queue_;
    std::function<void()> cancel_;
};

}  // namespace brevanto
