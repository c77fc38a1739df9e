/*
 * Rolls the changed middle of a line from the old text to the new one. RollingText hands a new
 * text and the clock's time to TextRoll, which finds the shared ends and starts a progress from 0
 * to 1, and then runs its FrameLoop. On each frame the loop's step asks for a repaint and answers
 * whether the progress still moves. Painting reads the time from the same shared clock, so the
 * picture depends on the time and not on the number of frames.
 */
#include "Tarnu/Design/RollingText.h"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/ViewClock.h"

namespace tarnu {

FrameLoop::FrameLoop(QWidget* widget, std::function<bool(double)> step)
    : QObject(widget), widget_(widget), step_(std::move(step)) {}

void FrameLoop::run() {
    auto* clock = ViewClock::shared();
    // The step runs before any frame is asked for, so a change that is already at rest is applied
    // without starting the clock.
    if (!step_(clock->now())) return stop();
    // A run during a roll must not connect again, or the step would run twice a frame; the loop
    // already going picks up the new state.
    if (running_) return;
    running_ = true;
    clock->startFrames(widget_);
    connection_ = connect(clock, &ViewClock::frame, this, [this] {
        if (!step_(ViewClock::shared()->now())) stop();
    });
}

void FrameLoop::stop() {
    if (!running_) return;
    running_ = false;
    disconnect(connection_);
    ViewClock::shared()->stopFrames(widget_);
}

void TextRoll::setText(const QString& text, double now, const Animation& animation) {
    if (text == text_) return;
    const qsizetype shorter = std::min(text.size(), text_.size());
    front_ = 0;
    while (front_ < shorter && text[front_] == text_[front_]) ++front_;
    // The end is matched only within what the front leaves of the shorter text, so no character
    // counts twice: from "11" to "111" the front takes 2, the back 0, and one "1" arrives.
    back_ = 0;
    while (front_ + back_ < shorter && text[text.size() - 1 - back_] == text_[text_.size() - 1 - back_]) ++back_;
    bool wasNumber = false, isNumber = false;
    const double was = text_.mid(front_, text_.size() - front_ - back_).toDouble(&wasNumber);
    const double is = text.mid(front_, text.size() - front_ - back_).toDouble(&isNumber);
    // Only a fall between two middles that both parse as numbers rolls down. From "131 MB" to "129
    // MB" the middles are 31 and 29, so it does; words roll up.
    up_ = !(wasNumber && isNumber && is < was);
    leaving_ = text_;
    text_ = text;
    roll_ = AnimatedValue(0);
    roll_.animateTo(1, now, animation);
}

void TextRoll::paint(QPainter& painter, const QRectF& rect, Qt::Alignment alignment, double now) const {
    const QFontMetricsF metrics(painter.font());
    const double baseline = rect.top() + (rect.height() - metrics.height()) / 2 + metrics.ascent();
    const bool trailing = alignment.testFlag(Qt::AlignRight);
    const double p = roll_.value(now);
    if (p >= 1) {
        const double x = trailing ? rect.right() - metrics.horizontalAdvance(text_) : rect.left();
        painter.drawText(QPointF(x, baseline), text_);
        return;
    }
    painter.save();
    painter.setClipRect(rect, Qt::IntersectClip);
    // Laid out as the new text: against the trailing edge what ends the line
    // stays put, against the leading edge what begins it does.
    const QString front = text_.left(front_), back = text_.right(back_);
    const QString arriving = text_.mid(front_, text_.size() - front_ - back_);
    const QString going = leaving_.mid(front_, leaving_.size() - front_ - back_);
    const double start = trailing ? rect.right() - metrics.horizontalAdvance(text_) : rect.left();
    const double middle = start + metrics.horizontalAdvance(front);
    painter.drawText(QPointF(start, baseline), front);
    painter.drawText(QPointF(middle + metrics.horizontalAdvance(arriving), baseline), back);
    // The leaving middle keeps its own width, ending where the still end begins.
    const double goingX =
        trailing ? middle + metrics.horizontalAdvance(arriving) - metrics.horizontalAdvance(going) : middle;
    // A whole line's height of travel, so each side starts or ends out of sight.
    const double travel = rect.height() * (up_ ? -1 : 1);
    // With a height of 20, rolling up at p = 0.25, the old middle stands 5 above the baseline at
    // 0.75 of the painter's opacity, and the new one 15 below it at 0.25.
    const double opacity = painter.opacity();
    painter.setOpacity(opacity * (1 - p));
    painter.drawText(QPointF(goingX, baseline + travel * p), going);
    painter.setOpacity(opacity * p);
    painter.drawText(QPointF(middle, baseline - travel * (1 - p)), arriving);
    painter.restore();
}

RollingText::RollingText(const QString& text, const QFont& font, AdaptiveColor color, QWidget* parent)
    : QWidget(parent), roll_(text), color_(color) {
    setFont(font);
    loop_ = new FrameLoop(this, [this](double now) {
        // Asked for before the answer, so the step that ends the loop still gets the resting text
        // painted.
        update();
        return roll_.moving(now);
    });
}

void RollingText::setText(const QString& text, const Animation& animation) {
    if (text == roll_.text()) return;
    roll_.setText(text, ViewClock::shared()->now(), animation);
    updateGeometry();
    loop_->run();
}

QSize RollingText::sizeHint() const {
    const QFontMetricsF metrics(font());
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(roll_.text()))),
            static_cast<int>(std::ceil(metrics.height()))};
}

void RollingText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    painter.setFont(font());
    painter.setPen(color_.resolve(this));
    roll_.paint(painter, QRectF(rect()), Qt::AlignLeft, ViewClock::shared()->now());
}

}  // namespace tarnu
