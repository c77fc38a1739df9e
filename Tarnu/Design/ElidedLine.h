#pragma once

#include <QString>
#include <QWidget>

#include "Tarnu/Design/Palette.h"

namespace tarnu {

// One line of plain text in the design font, shortened with "…" where `mode`
// says once the space runs out; it asks for its whole width and settles for
// none.
class ElidedLine : public QWidget {
  public:
    ElidedLine(const QString& text, double size, QFont::Weight weight, AdaptiveColor color, Qt::TextElideMode mode,
               QWidget* parent = nullptr);
    const QString& text() const { return text_; }
    // For a line that is refilled in place (a list's reused rows).
    void setText(const QString& text, AdaptiveColor color);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString text_;
    AdaptiveColor color_;
    Qt::TextElideMode mode_;
};

}  // namespace tarnu
