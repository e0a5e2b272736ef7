/*
 * Moves a number on the frame clock found through its owner widget. animate() starts value_ at the
 * clock's present time and asks the clock to repaint the owner until value_.end(); painting code
 * then reads value() for that moment. The clock is held weakly, and once it is gone value() gives
 * the target.
 */
#include "animation/WidgetAnimation.h"

#include <QTimer>

#include "animation/FrameTicker.h"
#include "style/Environment.h"

namespace brevanto {

WidgetAnimation::WidgetAnimation(QWidget* owner, double initial) : owner_(owner), value_(initial) {}

WidgetAnimation::~WidgetAnimation() {
    if (auto ticker = ticker_.lock()) ticker->stop(this);
}

void WidgetAnimation::animate(double target, const Curve& curve) {
    auto ticker = owner_ ? frameTickerOf(owner_) : nullptr;
    if (!ticker) {
        set(target);
        return;
    }
    // After a move to another clock the old one would keep repainting, as ticker_ remembers just
    // the latest.
    if (auto previous = ticker_.lock(); previous && previous != ticker) previous->stop(this);
    ticker_ = ticker;
    value_.animate(target, curve, ticker->now());
    ticker->run(this, value_.end(), [owner = owner_] {
        if (owner) owner->update();
    });
    if (owner_) owner_->update();
}

void WidgetAnimation::set(double value) {
    if (auto ticker = ticker_.lock()) ticker->stop(this);
    value_.set(value);
    if (owner_) owner_->update();
}

double WidgetAnimation::value() const {
    auto ticker = ticker_.lock();
    return ticker ? value_.value(ticker->now()) : value_.target();
}

bool WidgetAnimation::running() const {
    auto ticker = ticker_.lock();
    return ticker && value_.running(ticker->now());
}

void runAfter(QWidget* owner, Duration delay, std::function<void()> job) {
    if (auto ticker = frameTickerOf(owner)) {
        // The loop gets no widget to watch, so the guard checks it; singleShot below has the owner
        // as its context.
        ticker->loop()->postAfter(delay, [guard = QPointer<QWidget>(owner), job = std::move(job)] {
            if (guard) job();
        });
        return;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay);
    QTimer::singleShot(ms, owner, std::move(job));
}

}  // namespace brevanto
