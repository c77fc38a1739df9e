/*
 * Draws and drives a vertical scroll bar that is only a thumb. The thumb's place is computed
 * afresh from the bar's range, page step and value, and painting, pressing and dragging all use
 * that one rectangle. A press on the thumb stores the grip that later moves need, and the release
 * clears it.
 */
#include "Tarnu/Design/ScrollBar.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Palette.h"

namespace tarnu {

namespace {

constexpr double minimumThumb = 24;
constexpr double inset = 2;

}  // namespace

DesignScrollBar::DesignScrollBar(QWidget* parent) : QScrollBar(Qt::Vertical, parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    setFixedWidth(thickness);
}

QRectF DesignScrollBar::thumbRect() const {
    const double range = static_cast<double>(maximum()) - minimum();
    if (range <= 0) return {};
    const double track = height() - 2 * inset;
    // With a height of 204, a page of 100 and a range of 300, the track is 200 and the thumb 200 *
    // 100 / 400 = 50 long. The lower bound shrinks with a short track because clamp needs its
    // bounds in order.
    const double length = std::clamp(track * pageStep() / (range + pageStep()), std::min(minimumThumb, track), track);
    const double top = inset + (track - length) * (value() - minimum()) / range;
    return {inset, top, width() - 2 * inset, length};
}

void DesignScrollBar::paintEvent(QPaintEvent*) {
    const QRectF thumb = thumbRect();
    if (thumb.isEmpty()) return;
    QPainter painter(this);
    prepare(painter, this);
    // Tests whether a grip is held, not its value, so a grip of 0 counts and the thumb stays
    // strong when a drag leaves the bar.
    const double alpha = grab_ || underMouse() ? 0.75 : 0.5;
    painter.setPen(Qt::NoPen);
    painter.setBrush(withAlpha(Palette::inkTertiary.resolve(this), alpha));
    painter.drawRoundedRect(thumb, thumb.width() / 2, thumb.width() / 2);
}

void DesignScrollBar::mousePressEvent(QMouseEvent* event) {
    const QRectF thumb = thumbRect();
    if (thumb.isEmpty()) return;
    const double y = event->position().y();
    if (thumb.contains(event->position())) {
        grab_ = y - thumb.top();
        update();
        return;
    }
    setValue(value() + (y < thumb.top() ? -pageStep() : pageStep()));
}

void DesignScrollBar::mouseMoveEvent(QMouseEvent* event) {
    if (!grab_) return;
    const QRectF thumb = thumbRect();
    const double free = height() - 2 * inset - thumb.height();
    if (free <= 0) return;
    // The inverse of thumbRect: the grip is taken off so the thumb doesn't jump to the pointer.
    const double share = std::clamp((event->position().y() - *grab_ - inset) / free, 0.0, 1.0);
    setValue(minimum() + static_cast<int>(std::lround(share * (maximum() - minimum()))));
}

void DesignScrollBar::mouseReleaseEvent(QMouseEvent*) {
    grab_.reset();
    update();
}

}  // namespace tarnu
