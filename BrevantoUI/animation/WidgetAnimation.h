#pragma once

#include <QPointer>
#include <functional>
#include <QWidget>
#include <memory>

#include "animation/AnimatedValue.h"

namespace brevanto {

class FrameTicker;

// An animated number that belongs to one widget and redraws it while it moves, on the frame
// clock that the widget's ancestors hand down. Without a frame clock a change applies at once.
class WidgetAnimation {
public:
    WidgetAnimation(QWidget* owner, double initial);
    ~WidgetAnimation();
    WidgetAnimation(const WidgetAnimation&) = delete;
    WidgetAnimation& operator=(const WidgetAnimation&) = delete;

    void animate(double target, const Curve& curve);
    // Jumps to `value` without animation.
    void set(double value);
    // The value now, on the frame clock.
    double value() const;
    double target() const { return value_.target(); }
    bool running() const;

private:
    QPointer<QWidget> owner_;
    AnimatedValue value_;
    std::weak_ptr<FrameTicker> ticker_;
};

// Runs `job` once after `delay` on the runtime clock of the widget's frame clock, or on Qt's
// timer when it has none. Nothing runs once the widget is gone.
void runAfter(QWidget* owner, Duration delay, std::function<void()> job);

}  // namespace brevanto
