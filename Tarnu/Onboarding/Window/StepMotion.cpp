/*
 * Fades and scales widgets through a graphics effect driven by the shared view clock. appear() and
 * disappearAndDelete() put a StepMotionEffect on the widget, which repaints on each frame from its
 * progress. A watcher on the same clock then removes the effect, or hides and deletes the widget,
 * once the motion has ended. Under reduced motion no effect is made and the end state is applied
 * at once.
 */
#include "Tarnu/Onboarding/Window/StepMotion.h"

#include <QPainter>
#include <QPointer>
#include <QWidget>

#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/ViewClock.h"

namespace tarnu {

StepMotionEffect::StepMotionEffect(double fromOpacity, double toOpacity, double fromScale, const Animation& animation,
                                   QObject* parent)
    : QGraphicsEffect(parent), fromOpacity_(fromOpacity), toOpacity_(toOpacity), fromScale_(fromScale) {
    auto* clock = ViewClock::shared();
    progress_.animateTo(1, clock->now(), animation);
    frames_ = connect(clock, &ViewClock::frame, this, [this] { update(); });
    // Paired with releaseFrames() in the destructor, so frames are held for as long as the effect
    // lives.
    clock->holdFrames(this);
}

StepMotionEffect::~StepMotionEffect() {
    disconnect(frames_);
    ViewClock::shared()->releaseFrames(this);
}

// A fade out runs from 1 to 0, so at progress 0.25 the opacity is 0.75.
double StepMotionEffect::opacityNow() const {
    return fromOpacity_ + (toOpacity_ - fromOpacity_) * progress_.value(ViewClock::shared()->now());
}

// The end is full size whatever the start: from 0.96, halfway gives 0.98.
double StepMotionEffect::scaleNow() const {
    return fromScale_ + (1 - fromScale_) * progress_.value(ViewClock::shared()->now());
}

bool StepMotionEffect::moving() const { return progress_.moving(ViewClock::shared()->now()); }

void StepMotionEffect::draw(QPainter* painter) {
    QPoint offset;
    const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
    if (pixmap.isNull()) return;
    const double scale = scaleNow();
    // Pixmap sizes are in device pixels: 200 across at ratio 2 is 100 points. Without the division
    // the centre would be off on dense screens.
    const QSizeF size = QSizeF(pixmap.size()) / pixmap.devicePixelRatio();
    const QPointF centre = QRectF(offset, size).center();
    painter->save();
    // Multiplied, so an opacity already set on the painter still counts.
    painter->setOpacity(painter->opacity() * opacityNow());
    // Moving the origin to the centre and back makes the scale leave the centre in place.
    painter->translate(centre);
    painter->scale(scale, scale);
    painter->translate(-centre);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawPixmap(offset, pixmap);
    painter->restore();
}

Animation StepMotion::modeChange() {
    Animation curve;
    curve.kind = Animation::Kind::timingCurve;
    curve.x1 = 0.2;
    curve.y1 = 0.7;
    curve.x2 = 0.2;
    curve.y2 = 1.0;
    curve.duration = 0.24;
    return curve;
}

Animation StepMotion::doneSpring() { return Animation::snap; }

namespace {

// Runs `ended` on the main thread once `effect` has finished moving (checked
// on each frame), unless the widget has gone.
void whenEnded(QWidget* widget, StepMotionEffect* effect, std::function<void(QWidget*)> ended) {
    QPointer<QWidget> target(widget);
    QPointer<StepMotionEffect> motion(effect);
    // Owned by the effect: when another effect replaces this one, the watcher and its connection
    // go too.
    auto* watcher = new QObject(effect);
    auto check = [target, motion, watcher, ended] {
        if (!target || !motion || motion->moving()) return;
        // Later, not inside the frame that is being sent: the end may delete
        // the effect or the widget.
        watcher->deleteLater();
        QMetaObject::invokeMethod(
            target,
            [target, motion, ended] {
                // Asked again, as a new motion may have been put on the widget since the call was
                // queued; that one must not be cut short.
                if (target && motion && target->graphicsEffect() == motion) ended(target);
            },
            Qt::QueuedConnection);
    };
    QObject::connect(ViewClock::shared(), &ViewClock::frame, watcher, check);
    // Covers a motion that is already over, without waiting for a frame.
    check();
}

}  // namespace

void StepMotion::appear(QWidget* widget, const Animation& animation, double fromScale) {
    const Animation& motion = Animation::unlessReduced(animation, reduceMotion());
    if (motion.kind == Animation::Kind::none) {
        widget->setGraphicsEffect(nullptr);
        return;
    }
    auto* effect = new StepMotionEffect(0, 1, fromScale, motion);
    // The widget takes ownership of the effect and deletes any earlier one, ending that motion.
    widget->setGraphicsEffect(effect);
    whenEnded(widget, effect, [](QWidget* shown) { shown->setGraphicsEffect(nullptr); });
}

void StepMotion::disappearAndDelete(QWidget* widget, const Animation& animation) {
    const Animation& motion = Animation::unlessReduced(animation, reduceMotion());
    if (motion.kind == Animation::Kind::none) {
        widget->hide();
        widget->deleteLater();
        return;
    }
    auto* effect = new StepMotionEffect(1, 0, 1, motion);
    widget->setGraphicsEffect(effect);
    whenEnded(widget, effect, [](QWidget* gone) {
        gone->hide();
        gone->deleteLater();
    });
}

// The cast gives null both for no effect and for one of another type.
StepMotionEffect* StepMotion::running(const QWidget* widget) {
    return dynamic_cast<StepMotionEffect*>(widget->graphicsEffect());
}

}  // namespace tarnu
