#pragma once

#include <QString>
#include <QWidget>
#include <optional>

#include "Tarnu/Design/Palette.h"

namespace tarnu {

// The glyphs of the people screens, drawn from paths of our own, sized like
// text of `size` points, in `color` or the inherited foreground: "envelope",
// "ellipsis", "checkmark.circle.fill" and "chevron.up.chevron.down". Any
// other name draws nothing.
class Glyph : public QWidget {
  public:
    Glyph(const QString& name, double size, std::optional<AdaptiveColor> color = {}, QWidget* parent = nullptr);
    const QString& name() const { return name_; }
    void setColor(std::optional<AdaptiveColor> color);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString name_;
    double size_;
    std::optional<AdaptiveColor> color_;
};

}  // namespace tarnu
