/*
 * Draws a file's progress as a label and percentage over a row of character cells. `setFraction`
 * derives the percentage text and the filled count, and starts an animation only where one of them
 * changed. While either moves, `rolling_` repaints, and `paintEvent` reads the in-between values
 * at the shared `ViewClock` time. `sizeHint` and `paintEvent` use the same constants and must stay
 * in step, because the widget's size policy is fixed.
 */
#include "Tarnu/Launcher/FileBar/FileBar.h"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/ViewClock.h"

namespace tarnu {
namespace {

constexpr double kCellWidth = 9, kCellHeight = 13, kCellGap = 1, kCellRadius = 2;
constexpr double kRowGap = 4, kLabelGap = 6, kPercentWidth = 28;
constexpr double kLabelFont = 11, kPercentFont = 10.5, kCellFont = 8.06;

QString percentLabel(double fraction) { return QStringLiteral("%1%").arg(FileBar::percent(fraction)); }

}  // namespace

// `filled_` is computed from `cells_`, already clamped to zero or more, so `cells_` must stay
// declared before it.
FileBar::FileBar(Phase phase, double fraction, int cells, std::optional<QString> title, QWidget* parent)
    : QWidget(parent),
      phase_(phase),
      fraction_(fraction),
      cells_(std::max(0, cells)),
      title_(std::move(title)),
      percentText_(percentLabel(fraction)),
      filled_(filledCells(fraction, cells_)) {
    // Each frame repaints, then reports whether the text or the cell count still moves, the same
    // test as `moving`.
    rolling_ = new FrameLoop(this, [this](double now) {
        update();
        return percentText_.moving(now) || filled_.moving(now);
    });
    setAccessibleName(labelText());
    setAccessibleDescription(QStringLiteral("%1 percent").arg(percent(fraction_)));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void FileBar::setFraction(double fraction) {
    if (fraction == fraction_) return;
    fraction_ = fraction;
    setAccessibleDescription(QStringLiteral("%1 percent").arg(percent(fraction_)));
    const double now = ViewClock::shared()->now();
    const Animation& ease = Animation::unlessReduced(Animation::quick, reduceMotion());
    bool changed = false;
    const QString text = percentLabel(fraction_);
    // Small steps often change neither value: with 10 cells, going from 0.501 to 0.505 keeps 50%
    // and 6 cells, so no animation starts.
    if (text != percentText_.text()) {
        percentText_.setText(text, now, ease);
        changed = true;
    }
    const int filled = filledCells(fraction_, cells_);
    // Compared with the animation's target, not its current value, so a repeated count does not
    // restart an ease under way.
    if (filled != static_cast<int>(filled_.target())) {
        filled_.animateTo(filled, now, ease);
        changed = true;
    }
    if (changed) rolling_->run();
    update();
}

double FileBar::filledShown() const { return filled_.value(ViewClock::shared()->now()); }

bool FileBar::moving() const {
    const double now = ViewClock::shared()->now();
    return percentText_.moving(now) || filled_.moving(now);
}

int FileBar::percent(double fraction) { return static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100); }

int FileBar::filledCells(double fraction, int cells) {
    // The negated test also catches NaN, which would pass `fraction <= 0`.
    if (!(fraction > 0) || cells <= 0) return 0;
    // Partial cells round up: a quarter of 10 cells is 2.5, which gives 3.
    return std::max(1, static_cast<int>(std::ceil(cells * std::min(fraction, 1.0))));
}

QChar FileBar::glyph(Phase phase, int index) {
    static const QString uploading = QStringLiteral("X8#@"), copying = QStringLiteral("ot%S");
    // Stepping by 7 modulo 4 walks the string backwards: indexes 0 to 4 pick positions 3, 2, 1, 0,
    // 3, so uploading reads "@#8X@". Both strings need four characters, and `index` must not be
    // negative.
    return (phase == Phase::uploading ? uploading : copying).at((7 * index + 3) % 4);
}

QString FileBar::labelText() const {
    if (title_) return *title_;
    return phase_ == Phase::copying ? QStringLiteral("Copying") : QStringLiteral("Uploading");
}

QSize FileBar::sizeHint() const {
    const QFontMetricsF label(designFont(kLabelFont, QFont::Normal));
    // Measured with "100%", the widest percentage in normal use, so the hint does not change as
    // the progress grows.
    const double percentWidth =
        std::max(kPercentWidth, QFontMetricsF(designFont(kPercentFont, QFont::Medium)).horizontalAdvance("100%"));
    const double labelRow = label.horizontalAdvance(labelText()) + kLabelGap + std::ceil(percentWidth);
    // Gaps lie only between cells: 12 cells take 12 * 9 + 11 * 1 = 119. The `max` keeps zero cells
    // from giving a negative gap.
    const double cellRow = cells_ * kCellWidth + std::max(0, cells_ - 1) * kCellGap;
    const double height = std::max(label.height(), 14.0) + kRowGap + kCellHeight;
    return {static_cast<int>(std::ceil(std::max(labelRow, cellRow))), static_cast<int>(std::ceil(height))};
}

void FileBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    const double right = width();

    // Label row, aligned to the trailing edge.
    const QFont labelFont = designFont(kLabelFont, QFont::Normal);
    const QFont percentFont = designFont(kPercentFont, QFont::Medium);
    const QFontMetricsF labelMetrics(labelFont);
    const double rowHeight = std::max(labelMetrics.height(), 14.0);
    painter.setFont(percentFont);
    // At least 28 points, and never narrower than the text shown.
    const double percentWidth =
        std::max(kPercentWidth, std::ceil(QFontMetricsF(percentFont).horizontalAdvance(percentText_.text())));
    const QRectF percentRect(right - percentWidth, 0, percentWidth, rowHeight);
    painter.setPen(Palette::ink.resolve(this));
    percentText_.paint(painter, percentRect, Qt::AlignRight, ViewClock::shared()->now());
    const double labelWidth = labelMetrics.horizontalAdvance(labelText());
    painter.setFont(labelFont);
    painter.setPen(Palette::inkSecondary.resolve(this));
    // The label ends `kLabelGap` before the percentage; the extra point of width is slack for
    // rounding.
    painter.drawText(QRectF(percentRect.left() - kLabelGap - labelWidth, 0, labelWidth + 1, rowHeight),
                     Qt::AlignLeft | Qt::AlignVCenter, labelText());

    // Cell row, aligned to the trailing edge.
    // While the count changes, the cell on the moving edge fades in or out,
    // and the leading look sits on the last cell at least half filled.
    const double shown = std::clamp(filledShown(), 0.0, static_cast<double>(cells_));
    // At 3.4 shown, `filled` is 3 and cell 3 is only a faint edge; at 3.6 it is 4 and cell 3 takes
    // the leading look.
    const int filled = static_cast<int>(std::lround(shown));
    const double rowWidth = cells_ * kCellWidth + std::max(0, cells_ - 1) * kCellGap;
    const double top = rowHeight + kRowGap;
    painter.setFont(designFont(kCellFont, QFont::Medium, FontDesign::monospaced));
    for (int i = 0; i < cells_; ++i) {
        const QRectF cell(right - rowWidth + i * (kCellWidth + kCellGap), top, kCellWidth, kCellHeight);
        QString character = QStringLiteral(".");
        AdaptiveColor ink = Palette::inkTertiary;
        std::optional<AdaptiveColor> background;
        // How much of cell `i` is covered: at 3.4 shown, cells 0 to 2 give 1, cell 3 gives 0.4 and
        // later ones 0.
        const double share = std::clamp(shown - i, 0.0, 1.0);
        if (share > 0 && share < 1 && i >= filled) {
            // The edge cell on its way in or out, drawn faintly.
            painter.setOpacity(share);
            painter.fillPath(continuousRect(cell, kCellRadius), Palette::fillStrong.resolve(this));
            // Restored before the character is drawn, so the edge cell's dot keeps its full
            // strength.
            painter.setOpacity(1);
        }
        if (i < filled) {
            character = glyph(phase_, i);
            // The last filled cell leads, in solid colours for both phases; only the cells behind
            // it differ by phase.
            if (i == filled - 1) {
                ink = Palette::onSolid;
                background = Palette::solid;
            } else if (phase_ == Phase::uploading) {
                ink = Palette::inkSecondary;
                background = Palette::fillStrong;
            } else {
                background = Palette::fill;
            }
        }
        if (background) painter.fillPath(continuousRect(cell, kCellRadius), background->resolve(this));
        painter.setPen(ink.resolve(this));
        painter.drawText(cell, Qt::AlignCenter, character);
    }
}

}  // namespace tarnu
