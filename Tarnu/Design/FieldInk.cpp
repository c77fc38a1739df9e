/*
 * Resolves two ink colours against the field and writes them into its palette only when one of
 * them differs.
 */
#include "Tarnu/Design/FieldInk.h"

#include <QPalette>
#include <QSignalBlocker>
#include <QWidget>

#include "Tarnu/Design/Palette.h"

namespace tarnu {

void followFieldInk(QWidget* field) {
    const QColor ink = Palette::ink.resolve(field);
    const QColor hint = Palette::inkTertiary.resolve(field);
    // Starts from the field's own palette, so the roles not set here keep their colours.
    QPalette pal = field->palette();
    if (pal.color(QPalette::Text) == ink && pal.color(QPalette::PlaceholderText) == hint) return;
    pal.setColor(QPalette::Text, ink);
    pal.setColor(QPalette::PlaceholderText, hint);
    pal.setColor(QPalette::Base, Qt::transparent);
    const QSignalBlocker block(field);
    field->setPalette(pal);
}

}  // namespace tarnu
