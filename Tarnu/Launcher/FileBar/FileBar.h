#pragma once

#include <QString>
#include <QWidget>
#include <optional>

#include "Tarnu/Design/Animation.h"
#include "Tarnu/Design/RollingText.h"

namespace tarnu {

// The small progress bar of one file being copied or uploaded: a label and a
// percentage over a row of character cells that fill from the left. The
// percentage's changed digits roll and the cells fill or empty with
// `Animation::quick`, the design's ease (both at once under reduce motion).
class FileBar : public QWidget {
  public:
    enum class Phase { copying, uploading };

    FileBar(Phase phase, double fraction, int cells, std::optional<QString> title = {}, QWidget* parent = nullptr);

    void setFraction(double fraction);
    double fraction() const { return fraction_; }
    Phase phase() const { return phase_; }
    // The percentage as drawn now, and how many cells are filled now: between
    // the old and the new count while the cells change.
    QString percentShown() const { return percentText_.text(); }
    double filledShown() const;
    bool moving() const;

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
    AnimatedValue filled_;
    FrameLoop* rolling_;
};

}  // namespace tarnu
