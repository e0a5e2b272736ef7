#pragma once

namespace brevanto {

// A timing curve: how far an animation has come (0 to 1) after t seconds. Bezier curves end
// at their duration; a spring ends once it has settled within a thousandth of its target.
class Curve {
public:
    static Curve linear(double duration);
    // cubic-bezier(0, 0, 0.58, 1)
    static Curve easeOut(double duration);
    // cubic-bezier(0.42, 0, 0.58, 1)
    static Curve easeInOut(double duration);
    // A spring that would take `response` seconds for one period undamped.
    static Curve spring(double response, double dampingFraction);

    double progress(double t) const;
    // Seconds until the curve rests at 1.
    double duration() const { return duration_; }

private:
    enum class Kind { linear, bezier, spring };
    Curve(Kind kind, double duration) : kind_(kind), duration_(duration) {}

    Kind kind_;
    double duration_;
    double x1_ = 0, y1_ = 0, x2_ = 1, y2_ = 1;
    double response_ = 0, damping_ = 1;
};

// The y of the cubic Bezier through (0, 0), (x1, y1), (x2, y2), (1, 1) at the given x.
double cubicBezier(double x1, double y1, double x2, double y2, double x);

}  // namespace brevanto
