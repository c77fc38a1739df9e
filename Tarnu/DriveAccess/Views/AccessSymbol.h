#pragma once

#include <QString>
#include <QWidget>

#include "Tarnu/Design/Palette.h"

namespace tarnu {

// A glyph of the drive access screens: the design system's symbol, named
// after the glyph, so tests find it by object name.
QWidget* accessSymbol(const QString& name, double size, bool medium, AdaptiveColor color);

}  // namespace tarnu
