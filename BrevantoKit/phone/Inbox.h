// Buffers values for one consumer that takes them one at a time and gives up after
// a timeout.
//
// Everything runs on the loop given at creation: call put, fail and next there. A
// producer on another thread posts its calls to that loop, so values and failures
// arrive in the order they were posted.
//
//   inbox->next(seconds(10), [](Result<PairingMessage> r) { ... });
//
// A failure is sticky: once set, every wait that finds the buffer empty ends with it
// (a later failure replaces it). Values buffered before it still come out first.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "phone/ClientError.h"
#include "runtime/Executor.h"

namespace brevanto {

template <class T>
class Inbox : public std::enable_shared_from_this<Inbox<T>> {
public:
    using Completion = std::function<void(Result<T>)>;

    static std::shared_ptr<Inbox> create(const ExecutorPtr& loop) { return std::make_shared<Inbox>(loop); }
    explicit Inbox(const ExecutorPtr& loop) : loop_(loop) {}

    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    void put(T value) {
        if (waiter_) {
            resume(Result<T>(std::move(value)));
            return;
        }
        buffer_.push_back(std::move(value));
    }

    void fail(ClientError error) {
        failure_ = error;
        if (waiter_) resume(Result<T>(std::move(error)));
    }

    // Completes with the next value, the stored failure, or ChannelError::timeout after
    // `timeout`; always later on the loop, never inside this call. One wait at a time.
    void next(Duration timeout, Completion completion) {
        if (!buffer_.empty()) {
            T value = std::move(buffer_.front());
            buffer_.pop_front();
            deliver(std::move(completion), Result<T>(std::move(value)));
            return;
        }
        if (failure_) {
            deliver(std::move(completion), Result<T>(*failure_));
            return;
        }
        waiter_ = std::move(completion);
        const std::int64_t n = ++waitCount_;
        // The timer keeps the inbox alive so that every wait ends; it is never cancelled,
        // and expire() ignores it once its wait is over.
        if (auto loop = loop_.lock())
            loop->postAfter(timeout, [self = this->shared_from_this(), n] { self->expire(n); });
    }

    // Ends wait number `n` with a timeout, unless it has already ended.
    void expire(std::int64_t n) {
        if (n != waitCount_ || !waiter_) return;
        resume(Result<T>(ChannelError::timeout));
    }

    bool isWaiting() const { return static_cast<bool>(waiter_); }
    std::size_t buffered() const { return buffer_.size(); }

private:
    void resume(Result<T> result) {
        Completion waiter = std::move(*waiter_);
        waiter_.reset();
        deliver(std::move(waiter), std::move(result));
    }

    void deliver(Completion completion, Result<T> result) {
        auto loop = loop_.lock();
        if (!loop) return;
        loop->post([completion = std::move(completion), result = std::move(result)]() mutable {
            if (completion) completion(std::move(result));
        });
    }

    // Weak: the timer that the loop holds keeps the inbox, and the inbox must not keep the loop.
    std::weak_ptr<Executor> loop_;
    std::deque<T> buffer_;
    std::optional<Completion> waiter_;
    std::optional<ClientError> failure_;
    std::int64_t waitCount_ = 0;
};

}  // namespace brevanto
