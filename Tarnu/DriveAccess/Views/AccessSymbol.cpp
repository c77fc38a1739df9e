/*
 * Makes a design system glyph, without a parent, for the caller to place in a layout.
 */
#include "Tarnu/DriveAccess/Views/AccessSymbol.h"

#include "Tarnu/Design/Symbol.h"

namespace tarnu {

QWidget* accessSymbol(const QString& name, double size, bool medium, AdaptiveColor color) {
    auto* made = new Symbol(name, size, medium, color);
    made->setObjectName(name);
    return made;
}

}  // namespace tarnu
