#pragma once

#include <QString>
#include <QWidget>
#include <optional>

#include "Tarnu/Design/Animation.h"
#include "Tarnu/Design/RollingText.h"

namespace tarnu {

// The small progress bar of one file being copied or uploaded: a label and a
// percentage over a row of character cells that fill from the left. The
// percentage's changed digits roll with `Animation::quick` (at once under
// reduce motion).
class FileBar : public QWidget {
  public:
    enum class Phase { copying, uploading };

    FileBar(Phase phase, double fraction, int cells, std::optional<QString> title = {}, QWidget* parent = nullptr);

    void setFraction(double fraction);
    double fraction() const { return fraction_; }

    // The integer part of the clamped fraction in percent (0.999 gives 99).
    static int percent(double fraction);
    // Cells shown filled: none before the start, at least one once started,
    // all only at the end.
    static int filledCells(double fraction, int cells);
    // The character of filled cell `index`.
    static QChar glyph(Phase phase, int index);
    QString labelText() const;

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    Phase phase_;
    double fraction_;
    int cells_;
    std::optional<QString> title_;
    TextRoll percentText_;
    FrameLoop* rolling_;
};

}  // namespace tarnu
