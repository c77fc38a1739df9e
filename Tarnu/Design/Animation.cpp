/*
 * Computes animated numbers from times the caller passes in, with no timer or clock of its own. An
 * animation maps elapsed seconds to a share of the move, and an animated value applies that share
 * between its start and target. Times given to one value must therefore come from the same clock.
 */
#include "Tarnu/Design/Animation.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tarnu {

const Animation Animation::quick{
    .kind = Kind::timingCurve, .x1 = 0.2, .y1 = 0.7, .x2 = 0.2, .y2 = 1.0, .duration = 0.24};
const Animation Animation::snap{.kind = Kind::spring, .response = 0.25, .dampingFraction = 1.0};
const Animation Animation::immediate{};

namespace {

double bezier(double a, double b, double u) {
    // One coordinate of a cubic Bézier with end points 0 and 1.
    const double v = 1 - u;
    return 3 * v * v * u * a + 3 * v * u * u * b + u * u * u;
}

// A spring's distance from its target as a share of the whole move.
double springRemainder(double response, double damping, double t) {
    const double omega = 2 * std::numbers::pi / response;
    // Damping above 1 is treated as exactly 1. With response 0.25 omega is about 25.1, so after
    // 0.1 s some 28% of the move remains.
    if (damping >= 1) return (1 + omega * t) * std::exp(-omega * t);
    const double decay = damping * omega;
    const double omegaD = omega * std::sqrt(1 - damping * damping);
    return std::exp(-decay * t) * (std::cos(omegaD * t) + decay / omegaD * std::sin(omegaD * t));
}

constexpr double kSpringRest = 0.001;

}  // namespace

double Animation::progress(double elapsed) const {
    // Ends on exactly 1, though a spring's formula never quite gets there. It also catches a zero
    // duration before the division below.
    if (kind == Kind::none || elapsed >= settleTime()) return 1;
    if (elapsed <= 0) return 0;
    if (kind == Kind::timingCurve) {
        const double x = elapsed / duration;
        // x(u) rises monotonically for control points inside [0, 1]: bisect for u.
        double lo = 0, hi = 1;
        // Forty halvings narrow u to about 1e-12.
        for (int i = 0; i < 40; ++i) {
            const double mid = (lo + hi) / 2;
            (bezier(x1, x2, mid) < x ? lo : hi) = mid;
        }
        return bezier(y1, y2, (lo + hi) / 2);
    }
    return 1 - springRemainder(response, dampingFraction, elapsed);
}

double Animation::settleTime() const {
    switch (kind) {
        case Kind::none:
            return 0;
        case Kind::timingCurve:
            return duration;
        case Kind::spring: {
            // The first instant after which the spring stays within its rest band.
            double t = 0;
            const double step = response / 200;
            double lastOutside = 0;
            // An underdamped spring can leave the band again after entering it, so the scan covers
            // 20 responses and keeps the last sample outside. For snap that gives about 0.37 s.
            for (; t < response * 20; t += step)
                if (std::abs(springRemainder(response, dampingFraction, t)) > kSpringRest) lastOutside = t;
            return lastOutside + step;
        }
    }
    return 0;
}

// Returns a reference to its argument, so a temporary must not be kept past the call's expression.
const Animation& Animation::unlessReduced(const Animation& animation, bool reduce) {
    return reduce ? immediate : animation;
}

void AnimatedValue::animateTo(double target, double now, const Animation& animation) {
    // The same target at rest changes nothing; while moving it starts over from the current place.
    if (target == to_ && !moving(now)) return;
    // Must be read before the fields below are overwritten. Turned back at 4 on the way from 0 to
    // 10, the value goes on from 4 without a jump.
    from_ = value(now);
    to_ = target;
    start_ = now;
    animation_ = animation;
}

void AnimatedValue::jumpTo(double target) {
    // With both ends equal the value is the target at any time, so the old start time can stay.
    from_ = to_ = target;
    animation_ = Animation::immediate;
}

double AnimatedValue::value(double now) const { return from_ + (to_ - from_) * animation_.progress(now - start_); }

bool AnimatedValue::moving(double now) const { return from_ != to_ && !animation_.finished(now - start_); }

}  // namespace tarnu
