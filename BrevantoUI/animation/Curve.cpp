#include "animation/Curve.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace brevanto {
namespace {

double bezier(double a, double b, double t) {
    // One coordinate of the curve with end points 0 and 1 and controls a and b.
    const double u = 1 - t;
    return 3 * u * u * t * a + 3 * u * t * t * b + t * t * t;
}

double bezierSlope(double a, double b, double t) {
    const double u = 1 - t;
    return 3 * u * u * a + 6 * u * t * (b - a) + 3 * t * t * (1 - b);
}

// The offset from the target, 1 - x(t), of a spring starting at rest at 0.
double springRemainder(double omega, double zeta, double t) {
    if (zeta < 1) {
        const double wd = omega * std::sqrt(1 - zeta * zeta);
        return std::exp(-zeta * omega * t) * (std::cos(wd * t) + (zeta * omega / wd) * std::sin(wd * t));
    }
    // Critically damped or more: the critically damped form is close enough and never overshoots.
    return std::exp(-omega * t) * (1 + omega * t);
}

constexpr double kSettled = 1e-3;

}  // namespace

double cubicBezier(double x1, double y1, double x2, double y2, double x) {
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    // Newton's method on the x coordinate, falling back to bisection where the slope is flat.
    double t = x;
    for (int i = 0; i < 8; ++i) {
        const double error = bezier(x1, x2, t) - x;
        if (std::fabs(error) < 1e-7) return bezier(y1, y2, t);
        const double slope = bezierSlope(x1, x2, t);
        if (std::fabs(slope) < 1e-6) break;
        t = std::clamp(t - error / slope, 0.0, 1.0);
    }
    double lo = 0, hi = 1;
    t = x;
    for (int i = 0; i < 60; ++i) {
        const double value = bezier(x1, x2, t);
        if (std::fabs(value - x) < 1e-7) break;
        (value < x ? lo : hi) = t;
        t = (lo + hi) / 2;
    }
    return bezier(y1, y2, t);
}

Curve Curve::linear(double duration) { return Curve(Kind::linear, std::max(duration, 0.0)); }

Curve Curve::easeOut(double duration) {
    Curve curve(Kind::bezier, std::max(duration, 0.0));
    curve.x1_ = 0, curve.y1_ = 0, curve.x2_ = 0.58, curve.y2_ = 1;
    return curve;
}

Curve Curve::easeInOut(double duration) {
    Curve curve(Kind::bezier, std::max(duration, 0.0));
    curve.x1_ = 0.42, curve.y1_ = 0, curve.x2_ = 0.58, curve.y2_ = 1;
    return curve;
}

Curve Curve::spring(double response, double dampingFraction) {
    const double period = std::max(response, 1e-3);
    const double zeta = std::clamp(dampingFraction, 0.01, 1.0);
    const double omega = 2 * std::numbers::pi / period;
    // Settled once the envelope of the remainder stays below the threshold.
    double settle;
    if (zeta < 1) {
        const double wd = omega * std::sqrt(1 - zeta * zeta);
        const double amplitude = std::sqrt(1 + std::pow(zeta * omega / wd, 2));
        settle = std::log(amplitude / kSettled) / (zeta * omega);
    } else {
        settle = 0;
        while (springRemainder(omega, zeta, settle) > kSettled) settle += 0.001;
    }
    Curve curve(Kind::spring, settle);
    curve.response_ = period;
    curve.damping_ = zeta;
    return curve;
}

double Curve::progress(double t) const {
    if (t <= 0) return 0;
    if (t >= duration_) return 1;
    if (kind_ == Kind::linear) return t / duration_;
    if (kind_ == Kind::bezier) return cubicBezier(x1_, y1_, x2_, y2_, t / duration_);
    const double omega = 2 * std::numbers::pi / response_;
    return 1 - springRemainder(omega, damping_, t);
}

}  // namespace brevanto
