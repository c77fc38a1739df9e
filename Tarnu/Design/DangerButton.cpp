/*
 * Draws the button for destructive actions as a raised capsule around its label. The text
 * constructor makes a coloured label and delegates to the widget constructor, which sets up size,
 * shadow and border; DesignButton then calls refresh() on state changes.
 */
#include "Tarnu/Design/DangerButton.h"

#include <QHBoxLayout>
#include <QPainter>
#include <cmath>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Surfaces.h"

namespace tarnu {

DangerButton::DangerButton(const QString& text, QWidget* parent) : DangerButton(label(text), parent) {}

QWidget* DangerButton::label(const QString& text) { return makeText(text, 12.5, QFont::Medium, Palette::danger); }

DangerButton::DangerButton(QWidget* label, QWidget* parent) : DesignButton(label, parent) {
    row()->setContentsMargins(14, 0, 14, 0);
    setFixedHeight(static_cast<int>(std::lround(buttonHeight)));
    addRaisedShadow(this);
    // The radius is half of the 30-point height, giving round ends, and has to match the fill's
    // radius in paintEvent().
    new BorderOverlay(this, raisedBorder(15));
    refresh();
}

void DangerButton::refresh() {
    setDesignOpacity(this, !isEnabled() ? disabledOpacity : isDown() ? pressedOpacity : 1.0);
}

void DangerButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    paintRaisedFill(painter, rect(), 15, this);
}

}  // namespace tarnu
