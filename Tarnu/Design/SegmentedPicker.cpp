/*
 * Lays out equal segments in a capsule, paints them and reports clicks on them. Painting and hit
 * testing both go through segmentRect, so a click lands on the segment seen there. A release only
 * emits the index; the highlight moves when setCurrent is called.
 */
#include "Tarnu/Design/SegmentedPicker.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Palette.h"

namespace tarnu {

namespace {
constexpr double fontSize = 13;
constexpr double padding = 12;
constexpr double inset = 2;
}  // namespace

SegmentedPicker::SegmentedPicker(QStringList segments, int current, QWidget* parent)
    : QWidget(parent), segments_(std::move(segments)), current_(current) {
    setFont(designFont(fontSize, QFont::Medium));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    // An index outside the list is allowed: the name is then empty and no segment is painted as
    // chosen.
    setAccessibleName(current_ >= 0 && current_ < segments_.size() ? segments_[current_] : QString());
}

void SegmentedPicker::setCurrent(int index) {
    if (index == current_) return;
    current_ = index;
    setAccessibleName(current_ >= 0 && current_ < segments_.size() ? segments_[current_] : QString());
    update();
}

QSize SegmentedPicker::sizeHint() const {
    QFontMetricsF metrics(font());
    double widest = 0;
    // Equal segments, as wide as the widest title.
    for (const auto& segment : segments_) widest = std::max(widest, metrics.horizontalAdvance(segment));
    // Three segments with a widest title of 40 ask for (40 + 24) * 3 + 4 = 196.
    const double each = widest + padding * 2;
    return QSize(int(std::ceil(each * segments_.size() + inset * 2)), int(std::ceil(metrics.height() + 10)));
}

QRect SegmentedPicker::segmentRect(int index) const {
    if (segments_.isEmpty() || index < 0 || index >= segments_.size()) return {};
    const double each = (width() - inset * 2) / segments_.size();
    // Rounded outward to whole pixels, so neighbours can share a column: at a width of 101 with
    // three segments, column 34 belongs to segments 0 and 1, and segmentAt answers the first.
    return QRectF(inset + each * index, inset, each, height() - inset * 2).toAlignedRect();
}

int SegmentedPicker::segmentAt(QPoint point) const {
    for (int i = 0; i < segments_.size(); ++i)
        if (segmentRect(i).contains(point)) return i;
    return -1;
}

void SegmentedPicker::mouseReleaseEvent(QMouseEvent* event) {
    const int index = segmentAt(event->position().toPoint());
    // A release on the rim around the segments reports nothing; one on the segment already chosen
    // is still reported.
    if (index >= 0) emit chosen(index);
}

void SegmentedPicker::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    painter.fillPath(continuousRect(rect(), height() / 2.0), Palette::fill.resolve(this));
    painter.setFont(font());
    for (int i = 0; i < segments_.size(); ++i) {
        const QRectF box = segmentRect(i);
        if (i == current_) {
            painter.fillPath(continuousRect(box, box.height() / 2.0), Palette::surface.resolve(this));
            painter.setPen(Palette::ink.resolve(this));
        } else {
            painter.setPen(Palette::inkSecondary.resolve(this));
        }
        painter.drawText(box, Qt::AlignCenter, segments_[i]);
    }
}

}  // namespace tarnu
