/*
 * Fixes the chip's text, outline tone, object name and accessible name in its constructor.
 */
#include "Tarnu/Teams/Screens/ViewOnlyChip.h"

namespace tarnu {

ViewOnlyChip::ViewOnlyChip(QWidget* parent) : Chip(QStringLiteral("View only"), Tone::outline, false, false, parent) {
    setObjectName(QStringLiteral("viewOnly"));
    setAccessibleName(QStringLiteral("View only"));
}

}  // namespace tarnu
