#pragma once

// Small widgets of the account screens.

#include <QAbstractButton>
#include <QLabel>

#include "Tarnu/Design/Palette.h"

namespace tarnu {

class Text;

// A wrapping label in a palette colour resolved against where it is drawn.
// Always plain text: it shows what the service and people wrote, which
// must never be read as markup.
class PlainLabel : public QLabel {
  public:
    PlainLabel(const QString& text, double size, AdaptiveColor color, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    AdaptiveColor color_;
};

// A sign-in provider's button: icon and title centred on a 40-point rounded
// rectangle, black with white content in the light appearance and the
// reverse in the dark one. The whole rectangle takes clicks.
class ProviderButton : public QAbstractButton {
  public:
    enum class Icon { apple, google };
    ProviderButton(Icon icon, const QString& title, QWidget* parent = nullptr);
    void setTitle(const QString& title);
    QString title() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    static constexpr AdaptiveColor fill = Palette::adaptive(0x000000, 1, 0xFFFFFF, 1);
    static constexpr AdaptiveColor content = Palette::adaptive(0xFFFFFF, 1, 0x000000, 1);

  protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* event) override;

  private:
    Icon icon_;
};

}  // namespace tarnu
