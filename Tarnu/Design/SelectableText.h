#pragma once

#include <QFont>
#include <QLabel>
#include <QString>

#include "Tarnu/Design/Palette.h"

namespace tarnu {

// Plain text a person can select with the mouse or keyboard, in the
// palette's colour for the appearance it is drawn in. The colour is resolved
// at paint time: sheets are often built before they sit in the window whose
// appearance decides between the light and the dark ink.
class SelectableText : public QLabel {
  public:
    SelectableText(const QString& text, const QFont& font, AdaptiveColor color, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    AdaptiveColor color_;
};

}  // namespace tarnu
