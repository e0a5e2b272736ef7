// Feeds a slow asynchronous send from a fast producer, keeping only the newest value:
// while one send is under way, later values replace each other, and when it finishes
// only the latest of them goes out. At most one send runs at a time.
//
//   auto sender = LatestValueSender<float>::create(loop, [client](float v, auto done) {
//       client->request(msg::volumeSet{v}, seconds(2), [done](auto) { done(); });
//   });
//   sender->submit(0.4f, [] {});
//
// Everything runs on the loop given at creation: call submit there. The send is called
// there too, and its `done` may be called from any thread, once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/Executor.h"

namespace brevanto {

template <class T>
class LatestValueSender : public std::enable_shared_from_this<LatestValueSender<T>> {
public:
    using Done = std::function<void()>;
    using Send = std::function<void(T value, Done done)>;

    static std::shared_ptr<LatestValueSender> create(ExecutorPtr loop, Send send) {
        return std::make_shared<LatestValueSender>(std::move(loop), std::move(send));
    }
    LatestValueSender(ExecutorPtr loop, Send send) : loop_(std::move(loop)), send_(std::move(send)) {}

    LatestValueSender(const LatestValueSender&) = delete;
    LatestValueSender& operator=(const LatestValueSender&) = delete;

    // Stores `value` in place of any value still waiting (which is then never sent). The
    // call that starts sending completes once nothing is left to send; a call made while
    // sending runs completes at once. Either way `completion` runs later on the loop.
    void submit(T value, Done completion) {
        pending_ = std::move(value);
        if (running_) {
            post(std::move(completion));
            return;
        }
        running_ = true;
        starter_ = std::move(completion);
        // The first send also leaves from a posted job, so nothing runs inside submit.
        loop_->post([self = this->shared_from_this()] { self->sendNext(); });
    }

    bool isRunning() const { return running_; }

private:
    // Resumes the loop once, whether the send calls `done` or drops it uncalled, so that
    // `running` is always reset and the starter always completes.
    class Resume {
    public:
        explicit Resume(std::shared_ptr<LatestValueSender> owner) : owner_(std::move(owner)) {}
        ~Resume() { fire(); }
        void fire() {
            std::shared_ptr<LatestValueSender> owner;
            {
                std::lock_guard lock(mutex_);
                owner = std::move(owner_);
            }
            if (!owner) return;
            ExecutorPtr loop = owner->loop_;
            loop->post([owner = std::move(owner)] { owner->sendNext(); });
        }

    private:
        std::mutex mutex_;
        std::shared_ptr<LatestValueSender> owner_;
    };

    void sendNext() {
        if (!pending_) {
            running_ = false;
            post(std::exchange(starter_, nullptr));
            return;
        }
        T value = std::move(*pending_);
        pending_.reset();
        // A send that throws drops its `done`, which then resumes the loop all the same.
        auto resume = std::make_shared<Resume>(this->shared_from_this());
        send_(std::move(value), [resume] { resume->fire(); });
    }

    void post(Done completion) {
        if (completion) loop_->post(std::move(completion));
    }

    ExecutorPtr loop_;
    Send send_;
    std::optional<T> pending_;
    bool running_ = false;
    Done starter_;
};

}  // namespace brevanto
