#pragma once

#include "animation/Curve.h"
#include "runtime/Clock.h"

namespace brevanto {

// A number that moves to its target along a curve. A new target interrupts the running move
// and starts from wherever the value is at that moment.
class AnimatedValue {
public:
    explicit AnimatedValue(double initial = 0) : from_(initial), to_(initial), curve_(Curve::linear(0)) {}

    // Jumps to `value` at once.
    void set(double value);
    void animate(double target, const Curve& curve, TimePoint now);

    double value(TimePoint now) const;
    double target() const { return to_; }
    bool running(TimePoint now) const { return now < end_; }
    TimePoint end() const { return end_; }

private:
    double from_;
    double to_;
    Curve curve_;
    TimePoint start_{};
    TimePoint end_{};
};

}  // namespace brevanto
