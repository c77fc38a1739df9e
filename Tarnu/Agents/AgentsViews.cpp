/*
 * Paints the small custom views of the agents screens. Colours are resolved against the widget at
 * each paint rather than stored, so a change of appearance shows at the next paint; the well also
 * has to hand its ink on to a child label, which paints itself. The chevron's turn is the one
 * value set from outside after construction.
 */
#include "Tarnu/Agents/AgentsViews.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Palette.h"

namespace tarnu {

CodeWell::CodeWell(const QString& text, double padding, double radius, QWidget* parent)
    : QWidget(parent), radius_(radius) {
    auto* layout = new QVBoxLayout(this);
    const int inset = int(padding);
    layout->setContentsMargins(inset, inset, inset, inset);
    auto* label = new QLabel(this);
    label->setObjectName(QStringLiteral("command"));
    // Plain text keeps Qt from reading angle brackets in a command as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setFont(designFont(12, QFont::Normal, FontDesign::monospaced));
    layout->addWidget(label);
    label_ = label;
    // Has to come after label_ is set, since it reads and changes the label's palette.
    followInk();
}

// The appearance can change under the well: its text takes the ink of the
// appearance it is drawn in, set only when it changed.
void CodeWell::followInk() {
    const QColor ink = Palette::ink.resolve(this);
    // This runs at each paint, and setting a palette can ask for another paint, so an unchanged
    // ink stops here.
    if (label_->palette().color(QPalette::WindowText) == ink) return;
    QPalette palette = label_->palette();
    palette.setColor(QPalette::WindowText, ink);
    label_->setPalette(palette);
}

QString CodeWell::text() const { return label_->text(); }

void CodeWell::paintEvent(QPaintEvent*) {
    followInk();
    QPainter painter(this);
    prepare(painter, this);
    painter.fillPath(continuousRect(QRectF(rect()), radius_), Palette::fieldFill.resolve(this));
}

ServerGlyph::ServerGlyph(double size, QWidget* parent) : QWidget(parent), size_(size) {
    setFixedSize(int(size + 4), int(size + 4));
}

void ServerGlyph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    const QColor ink = Palette::inkSecondary.resolve(this);
    // At size 20, w is 19, h 7.6 and gap 2.8: the two boxes take 18 of the widget's 24 in height,
    // so top is 3 and the second box starts at 13.4.
    const double w = size_ * 0.95, h = size_ * 0.38, gap = size_ * 0.14;
    const double left = (width() - w) / 2, top = (height() - (2 * h + gap)) / 2;
    QPen pen(ink, std::max(1.0, size_ / 11));
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    for (int unit = 0; unit < 2; ++unit) {
        const QRectF box(left, top + unit * (h + gap), w, h);
        painter.drawPath(continuousRect(box, h * 0.28));
        // The unit's light and its slots.
        painter.setBrush(ink);
        painter.drawEllipse(QPointF(box.left() + h * 0.5, box.center().y()), h * 0.11, h * 0.11);
        // Back to no brush, or the next box would be filled with ink.
        painter.setBrush(Qt::NoBrush);
        painter.drawLine(QPointF(box.right() - w * 0.45, box.center().y()),
                         QPointF(box.right() - h * 0.4, box.center().y()));
    }
}

ChevronGlyph::ChevronGlyph(QWidget* parent) : QWidget(parent) { setFixedSize(14, 14); }

void ChevronGlyph::setTurn(double turn) {
    turn_ = turn;
    update();
}

void ChevronGlyph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    // The origin moves to the centre first, so the turn is about the middle; y grows downwards, so
    // 90 degrees takes the right-pointing tip down.
    painter.translate(width() / 2.0, height() / 2.0);
    painter.rotate(90 * turn_);
    QPen pen(Palette::inkTertiary.resolve(this), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    QPainterPath path;
    path.moveTo(-1.8, -4);
    path.lineTo(2.2, 0);
    path.lineTo(-1.8, 4);
    painter.drawPath(path);
}

}  // namespace tarnu
