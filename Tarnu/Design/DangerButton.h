#pragma once

#include <QString>
#include <QWidget>

#include "Tarnu/Design/Controls.h"

namespace tarnu {

// The button of destructive actions: its label in the error colour on a
// raised card capsule; drawn at 0.4 when disabled, 0.7 while pressed.
class DangerButton : public DesignButton {
  public:
    explicit DangerButton(const QString& text, QWidget* parent = nullptr);
    // Any label, such as a busy label around the text of `label(text)`.
    explicit DangerButton(QWidget* label, QWidget* parent = nullptr);
    static QWidget* label(const QString& text);
    static constexpr double buttonHeight = 30, disabledOpacity = 0.4, pressedOpacity = 0.7;

  protected:
    void paintEvent(QPaintEvent*) override;
    void refresh() override;
};

}  // namespace tarnu
