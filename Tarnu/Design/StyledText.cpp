/*
 * Builds runs of plain and bold text, and measures, shortens and draws them with QTextLayout. Each
 * layout gets the joined text of its runs plus format ranges that mark the bold parts by position,
 * so both must come from the same runs. The size hints and the painting share one layout routine,
 * which keeps the space asked for in line with what is drawn. One-line text is shortened to the
 * current width at each paint; the stored runs stay whole.
 */
#include "Tarnu/Design/StyledText.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>
#include <cmath>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"

namespace tarnu {
namespace {

// Drops empty text and joins neighbours of the same style, so runs built through here have one
// form for the same styled text, which helps the comparison in setRuns.
void append(TextRuns& runs, const QString& text, bool bold) {
    if (text.isEmpty()) return;
    if (!runs.empty() && runs.back().bold == bold)
        runs.back().text += text;
    else
        runs.push_back({text, bold});
}

QVector<QTextLayout::FormatRange> formats(const TextRuns& runs, const QFont& bold) {
    QVector<QTextLayout::FormatRange> out;
    // Counts characters over all runs, plain ones too: "Send " followed by a bold "Bob" gives one
    // range, start 5 and length 3.
    int at = 0;
    for (const auto& run : runs) {
        if (run.bold) {
            QTextLayout::FormatRange range;
            range.start = at;
            range.length = int(run.text.size());
            range.format.setFont(bold);
            out.push_back(range);
        }
        at += int(run.text.size());
    }
    return out;
}

// Lays `text` out at `width` (one unbounded line when negative); answers
// the height.
double layOut(QTextLayout& layout, double width) {
    // Must be set before the layout begins, as the lines are broken by the option in force then.
    if (width < 0) {
        QTextOption option = layout.textOption();
        option.setWrapMode(QTextOption::NoWrap);
        layout.setTextOption(option);
    }
    layout.beginLayout();
    double y = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width >= 0 ? width : 1e6);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    return y;
}

constexpr double wrapMeasure = 360;

}  // namespace

// "Delete **%1**?" with the argument "a**b" gives "Delete " plain, "a**b" bold and "?" plain. A
// lone asterisk, "%0" or a closing "%" stays as text, and an unclosed pair keeps the rest bold.
TextRuns templateRuns(const QString& markup, const QStringList& arguments) {
    TextRuns runs;
    bool bold = false;
    QString pending;
    for (qsizetype i = 0; i < markup.size(); ++i) {
        const QChar c = markup[i];
        if (c == '*' && i + 1 < markup.size() && markup[i + 1] == '*') {
            append(runs, pending, bold);
            pending.clear();
            bold = !bold;
            ++i;
        } else if (c == '%' && i + 1 < markup.size() && markup[i + 1] >= '1' && markup[i + 1] <= '9') {
            // What was gathered so far goes out first, to keep the order of the text.
            append(runs, pending, bold);
            pending.clear();
            const int index = markup[i + 1].unicode() - '1';
            // A placeholder without an argument vanishes. Only one digit is read, so "%12" is the
            // first argument followed by "2".
            if (index < arguments.size()) append(runs, arguments[index], bold);
            ++i;
        } else {
            pending += c;
        }
    }
    append(runs, pending, bold);
    return runs;
}

TextRuns plainRuns(const QString& text) {
    TextRuns runs;
    append(runs, text, false);
    return runs;
}

QString plainText(const TextRuns& runs) {
    QString out;
    for (const auto& run : runs) out += run.text;
    return out;
}

StyledText::StyledText(TextRuns runs, double size, QFont::Weight weight, AdaptiveColor color, bool wraps,
                       QWidget* parent)
    : QWidget(parent), runs_(std::move(runs)), color_(color), wraps_(wraps) {
    setFont(designFont(size, weight));
    setAccessibleName(text());
    // One line gives way first, so a long name never pushes its row's
    // controls out; a wrapping text takes the height its width needs.
    QSizePolicy policy(QSizePolicy::Preferred, wraps ? QSizePolicy::Minimum : QSizePolicy::Fixed);
    policy.setHeightForWidth(wraps);
    setSizePolicy(policy);
}

void StyledText::setRuns(TextRuns runs) {
    if (runs == runs_) return;
    runs_ = std::move(runs);
    setAccessibleName(text());
    // The new text may need another size, so the layout is told as well; a new colour only needs
    // the repaint.
    updateGeometry();
    update();
}

void StyledText::setColor(AdaptiveColor color) {
    color_ = color;
    update();
}

QFont StyledText::boldFont() const {
    QFont bold = font();
    bold.setWeight(QFont::Bold);
    return bold;
}

QSize StyledText::sizeHint() const {
    QTextLayout layout(text(), font());
    layout.setFormats(formats(runs_, boldFont()));
    layOut(layout, -1);
    const double width = layout.lineCount() > 0 ? layout.lineAt(0).naturalTextWidth() : 0;
    // A wrapping text asks for a readable measure, not its whole length.
    if (wraps_) {
        // Rounded up, so a fraction of a point doesn't push the last word to a new line. A text
        // 500 wide asks for 360 and the height it needs there.
        const int measure = int(std::ceil(std::min(width, wrapMeasure)));
        return QSize(measure, heightForWidth(measure));
    }
    return QSize(int(std::ceil(width)), int(std::ceil(QFontMetricsF(font()).height())));
}

QSize StyledText::minimumSizeHint() const {
    const int height = int(std::ceil(QFontMetricsF(font()).height()));
    // A width of 0 lets a row squeeze one-line text as far as it must.
    return QSize(wraps_ ? 40 : 0, height);
}

int StyledText::heightForWidth(int width) const {
    QTextLayout layout(text(), font());
    layout.setFormats(formats(runs_, boldFont()));
    QTextOption option;
    // The same wrap mode as in paintEvent; with another one the lines drawn could need more height
    // than was reserved. A word longer than the line is broken inside.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    const double height = layOut(layout, width);
    // At least one line of the regular font, so an empty text keeps its row.
    return int(std::ceil(std::max(height, QFontMetricsF(font()).height())));
}

TextRuns StyledText::elided(int width) const {
    const QString whole = text();
    QFontMetricsF metrics(font());
    // The bold runs are a little wider: measured whole, they decide whether
    // the text fits at all.
    QTextLayout measure(whole, font());
    measure.setFormats(formats(runs_, boldFont()));
    layOut(measure, -1);
    if (measure.lineCount() == 0 || measure.lineAt(0).naturalTextWidth() <= width) return runs_;
    const QString shown = metrics.elidedText(whole, Qt::ElideMiddle, width);
    const qsizetype mark = shown.indexOf(QChar(0x2026));
    // No mark means the regular font alone fitted the text that its bold runs made too wide; it is
    // then shown without bold.
    if (mark < 0) return plainRuns(shown);
    // If "abcde" plain and "fghij" bold are shortened to "abc…hij", head and tail are 3 and the
    // tail starts at 7 of 10, which gives "abc…" plain and "hij" bold.
    const qsizetype head = mark, tail = shown.size() - mark - 1;
    // The kept head and tail keep the style each character had.
    TextRuns out;
    qsizetype at = 0;
    for (const auto& run : runs_) {
        const qsizetype begin = at, end = at + run.text.size();
        at = end;
        const qsizetype headEnd = std::min(end, head);
        if (headEnd > begin) append(out, run.text.mid(0, headEnd - begin), run.bold);
    }
    append(out, QString(QChar(0x2026)), false);
    at = 0;
    const qsizetype tailStart = whole.size() - tail;
    for (const auto& run : runs_) {
        const qsizetype begin = at, end = at + run.text.size();
        at = end;
        const qsizetype from = std::max(begin, tailStart);
        if (end > from) append(out, run.text.mid(from - begin), run.bold);
    }
    return out;
}

QString StyledText::shownText() const { return wraps_ ? text() : plainText(elided(width())); }

void StyledText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setOpacity(effectiveOpacity(this));
    painter.setPen(color_.resolve(this));
    const TextRuns shown = wraps_ ? runs_ : elided(width());
    QTextLayout layout(plainText(shown), font());
    // Taken from the shown runs, because shortening moves the positions of the bold parts.
    layout.setFormats(formats(shown, boldFont()));
    QTextOption option;
    option.setWrapMode(wraps_ ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    layout.setTextOption(option);
    layOut(layout, wraps_ ? width() : -1);
    const double top = wraps_ ? 0 : (height() - QFontMetricsF(font()).height()) / 2;
    layout.draw(&painter, QPointF(0, top));
}

void StyledText::changeEvent(QEvent* event) {
    // The hints are measured with the font, so a new font makes the old ones stale.
    if (event->type() == QEvent::FontChange) updateGeometry();
    QWidget::changeEvent(event);
}

}  // namespace tarnu
