/*
 * Spaces out failed attempts with doubling waits and repeats an attempt on a queue until it
 * succeeds. begin() opens a round and schedules one timer, whose tryOnce() either ends the series
 * or schedules the next. stop() also changes the round number, so a timer left from an earlier
 * round does nothing.
 */
#include "runtime/BackOff.h"

#include <algorithm>

namespace brevanto {

// With first 1 s and longest 5 s the waits are 1, 2, 4, 5, 5 s.
Duration BackOff::next() {
    current_ = current_ == Duration::zero() ? first_ : std::min(current_ * 2, longest_);
    return current_;
}

std::shared_ptr<RetryLoop> RetryLoop::create(ExecutorPtr queue, BackOff backOff, std::function<bool()> attempt) {
    return std::make_shared<RetryLoop>(std::move(queue), backOff, std::move(attempt));
}

RetryLoop::RetryLoop(ExecutorPtr queue, BackOff backOff, std::function<bool()> attempt)
    : queue_(std::move(queue)), attempt_(std::move(attempt)), backOff_(backOff) {}

RetryLoop::~RetryLoop() { stop(); }

void RetryLoop::begin() {
    std::lock_guard guard(lock_);
    if (inTry_) beginAgain_ = true;
    if (trying_) return;
    trying_ = true;
    ++round_;
    backOff_.reset();
    schedule();
}

void RetryLoop::stop() {
    TimerID timer = 0;
    {
        std::lock_guard guard(lock_);
        trying_ = false;
        beginAgain_ = false;
        ++round_;
        timer = timer_;
        timer_ = 0;
    }
    if (timer != 0) queue_->cancel(timer);
}

bool RetryLoop::trying() const {
    std::lock_guard guard(lock_);
    return trying_;
}

void RetryLoop::schedule() {
    std::weak_ptr<RetryLoop> weak = weak_from_this();
    timer_ = queue_->postAfter(backOff_.next(), [weak, round = round_] {
        if (auto self = weak.lock()) self->tryOnce(round);
    });
}

void RetryLoop::tryOnce(std::uint64_t round) {
    {
        std::lock_guard guard(lock_);
        if (!trying_ || round != round_) return;
        timer_ = 0;
        inTry_ = true;
        beginAgain_ = false;
    }
    // Runs without the lock, so the attempt may itself call begin() or stop().
    const bool worked = attempt_();
    std::lock_guard guard(lock_);
    inTry_ = false;
    // A stop() and begin() during the attempt have already scheduled a new timer; going on would
    // start a second chain.
    if (!trying_ || round != round_) return;
    if (worked && !beginAgain_) {
        trying_ = false;
        return;
    }
    // What worked may already be gone again: a new series, from the first wait.
    if (worked) backOff_.reset();
    beginAgain_ = false;
    schedule();
}

}  // namespace brevanto
