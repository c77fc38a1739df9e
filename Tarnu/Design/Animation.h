#pragma once

namespace tarnu {

// A shared animation: how a value moves from its old to its new value.
struct Animation {
    enum class Kind { none, timingCurve, spring };
    Kind kind = Kind::none;
    // Timing curve: a cubic Bézier from (0, 0) to (1, 1) through two control points.
    double x1 = 0, y1 = 0, x2 = 1, y2 = 1;
    double duration = 0;
    // Spring: the time of one undamped oscillation, and 1 for no overshoot.
    double response = 0;
    double dampingFraction = 1;

    // Presses, fades and swaps.
    static const Animation quick;
    // State changes that move or resize content.
    static const Animation snap;
    // The change happens at once (reduce motion).
    static const Animation immediate;

    // How far the move is `elapsed` seconds after it began: 0 at the start,
    // 1 once done (a spring is done when it is within 0.1 % of its target).
    double progress(double elapsed) const;
    bool finished(double elapsed) const { return elapsed >= settleTime(); }
    double settleTime() const;

    // `animation`, or `immediate` when reduce motion is on.
    static const Animation& unlessReduced(const Animation& animation, bool reduce);
};

// A number that moves to each new target with an animation. Pure: the value is
// a function of the time it is asked for.
class AnimatedValue {
  public:
    explicit AnimatedValue(double value = 0) : from_(value), to_(value) {}

    // Starts a move from wherever the value is at `now` to `target`.
    void animateTo(double target, double now, const Animation& animation);
    void jumpTo(double target);

    double value(double now) const;
    double target() const { return to_; }
    bool moving(double now) const;

  private:
    double from_;
    double to_;
    double start_ = 0;
    Animation animation_ = Animation::immediate;
};

}  // namespace tarnu
