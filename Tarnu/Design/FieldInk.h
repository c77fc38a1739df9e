#pragma once

class QWidget;

namespace tarnu {

// Gives a text field the appearance's ink for its text, the tertiary ink for
// its placeholder and a clear base. Called from the field's paint event, as
// the appearance can change under it; nothing is set when they already hold,
// so the palette change does not repaint it again.
void followFieldInk(QWidget* field);

}  // namespace tarnu
