/*
 * Stores a move as endpoints, curve and time span; the value is computed on demand from the
 * caller's time.
 */
#include "animation/AnimatedValue.h"

namespace brevanto {

void AnimatedValue::set(double value) {
    from_ = to_ = value;
    curve_ = Curve::linear(0);
    start_ = end_ = TimePoint{};
}

void AnimatedValue::animate(double target, const Curve& curve, TimePoint now) {
    // Must come first: value() still needs the old move's fields.
    from_ = value(now);
    to_ = target;
    curve_ = curve;
    start_ = now;
    end_ = now + seconds(curve.duration());
}

double AnimatedValue::value(TimePoint now) const {
    if (now >= end_) return to_;
    return from_ + (to_ - from_) * curve_.progress(toSeconds(now - start_));
}

}  // namespace brevanto
