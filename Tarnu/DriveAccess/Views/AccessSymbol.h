#pragma once

#include <QString>
#include <QWidget>

#include "Tarnu/Design/Palette.h"

namespace tarnu {

// The glyphs of the drive access screens: the design system's symbols, and
// the two it has no drawing for, the three people ("person.3") and the open
// ring of a choice not taken ("circle"). Named after the glyph, so tests find
// it by object name.
QWidget* accessSymbol(const QString& name, double size, bool medium, AdaptiveColor color);

}  // namespace tarnu
