/*
 * Shows selectable plain text whose colour is brought up to date just before QLabel paints it.
 */
#include "Tarnu/Design/SelectableText.h"

namespace tarnu {

SelectableText::SelectableText(const QString& text, const QFont& font, AdaptiveColor color, QWidget* parent)
    : QLabel(text, parent), color_(color) {
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFont(font);
    setCursor(Qt::IBeamCursor);
}

void SelectableText::paintEvent(QPaintEvent* event) {
    const QColor wanted = color_.resolve(this);
    // Set only when it differs: setting a palette asks for another repaint, so doing it on every
    // paint could keep the label repainting.
    if (palette().color(QPalette::WindowText) != wanted) {
        QPalette shown = palette();
        shown.setColor(QPalette::WindowText, wanted);
        setPalette(shown);
    }
    QLabel::paintEvent(event);
}

}  // namespace tarnu
