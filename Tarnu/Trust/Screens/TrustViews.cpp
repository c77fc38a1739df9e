/*
 * Builds the rows and blocks that show trust codes and notices. A TrustCode is split into lines by
 * linesOf and, when details are asked for, given a hex line by hexOf; CodeRow and CodeBlock lay
 * these out once, in their constructors. After that only CodeRow changes: hover and copy events
 * set two flags, and applyButtonLook draws the copy button from both. HeadRow is a CodeRow whose
 * explanation is worked out from a log head.
 */
#include "Tarnu/Trust/Screens/TrustViews.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Teams/Clipboard.h"

namespace tarnu {
namespace {

QStringList linesOf(const TrustCode& code) {
    QStringList lines;
    for (const auto& line : TeamTrust::codeLines(code)) lines << QString::fromStdString(line);
    return lines;
}

QString hexOf(const TrustCode& code) { return QString::fromStdString(TeamTrust::grouped(code.hex())); }

// The copy button's capsule of faint fill; its label is laid out inside.
class CopyButton final : public QAbstractButton {
  public:
    explicit CopyButton(QWidget* parent) : QAbstractButton(parent) { setCursor(Qt::PointingHandCursor); }

  protected:
    // QAbstractButton leaves painting to its subclasses. Only the background is drawn here; the
    // mark and the text are child widgets and paint on top.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.fillPath(capsule(QRectF(rect())), Palette::fill.resolve(this));
    }
};

}  // namespace

CodeRow::CodeRow(const QString& title, const QString& detail, const TrustCode& code, bool details, Clipboard& clipboard,
                 QWidget* parent)
    : QWidget(parent), code_(code), clipboard_(clipboard) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 11, 16, 11);
    row->setSpacing(12);
    row->setAlignment(Qt::AlignTop);

    // A 200-point column; the detail wraps within it.
    auto* textColumn = new QVBoxLayout;
    textColumn->setSpacing(2);
    auto* titleText = new StyledText(plainRuns(title), 14, QFont::Medium, Palette::ink, false);
    auto* detailText = new StyledText(plainRuns(detail), 12, QFont::Normal, Palette::inkSecondary, true);
    titleText->setFixedWidth(200);
    detailText->setFixedWidth(200);
    textColumn->addWidget(titleText);
    textColumn->addWidget(detailText);
    textColumn->addStretch(1);
    row->addLayout(textColumn);
    row->addSpacing(12);
    row->addStretch(1);

    copy_ = new CopyButton(this);
    copy_->setFixedHeight(24);
    copy_->setToolTip("Copy the " + title.toLower());
    auto* copyRow = new QHBoxLayout(copy_);
    copyRow->setContentsMargins(9, 0, 9, 0);
    copyRow->setSpacing(4);
    copyMark_ = new Symbol("checkmark", 11.5, true, Palette::good);
    copyText_ = makeText("Copy", 11.5, QFont::Medium, Palette::inkSecondary);
    copyRow->addWidget(copyMark_);
    copyRow->addWidget(copyText_);
    connect(copy_, &QAbstractButton::clicked, this, [this] { copyCode(); });
    row->addWidget(copy_, 0, Qt::AlignTop);

    auto* codeColumn = new QVBoxLayout;
    codeColumn->setSpacing(2);
    lines_ = linesOf(code);
    // The code can be selected, so a person can copy part of it or read it
    // out with a screen reader's selection.
    for (const auto& line : lines_) {
        auto* text = new SelectableText(line, designFont(15, QFont::Normal, FontDesign::serif), Palette::ink);
        text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        selectable_.push_back(text);
        codeColumn->addWidget(text, 0, Qt::AlignRight);
    }
    if (details) {
        lines_ << hexOf(code);
        auto* hex = new SelectableText(lines_.back(), designFont(11, QFont::Normal, FontDesign::monospaced),
                                       Palette::inkTertiary);
        hex->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        selectable_.push_back(hex);
        codeColumn->addWidget(hex, 0, Qt::AlignRight);
    }
    row->addLayout(codeColumn);
    // Comes last, as it touches the button, mark and text made above; it sets the resting look,
    // with the mark hidden and the button transparent.
    applyButtonLook();
}

QString CodeRow::copyTitle() const { return copyText_->text(); }
QStringList CodeRow::codeLines() const { return lines_; }

void CodeRow::enterEvent(QEnterEvent*) {
    hovering_ = true;
    applyButtonLook();
}

void CodeRow::leaveEvent(QEvent*) {
    hovering_ = false;
    applyButtonLook();
}

// A second press doesn't extend the first wait: pressed at 0 and again at 1 second, the button is
// back to "Copy" at 1.5 seconds, half a second after the second press.
void CodeRow::copyCode() {
    // All the words with single spaces; the hex form is never copied. A code
    // is no secret, so clipboard managers may keep it.
    clipboard_.setText(code_.text(), false);
    setCopied(true);
    // The context is this row: a wait that ends after the row closed writes
    // nothing into it.
    resets_.push_back(ViewClock::shared()->after(copiedSeconds, this, [this] {
        resets_.clear();
        setCopied(false);
    }));
}

void CodeRow::setCopied(bool copied) {
    copied_ = copied;
    applyButtonLook();
}

// The one place that turns the two flags into looks, so whoever changes hovering_ or copied_ must
// call it afterwards. With copied_ true and the pointer gone, the button stays visible and reads
// "Copied"; once the wait ends it turns transparent unless the pointer is back.
void CodeRow::applyButtonLook() {
    copyText_->setText(copied_ ? "Copied" : "Copy");
    copyText_->setColor(copied_ ? Palette::good : Palette::inkSecondary);
    copyMark_->setVisible(copied_);
    // Opacity is set instead of hiding the button, which would take it out of the layout and shift
    // the row.
    setDesignOpacity(copy_, hovering_ || copied_ ? 1.0 : 0.0);
}

// hasDetail_ tells whether a detail was passed, not whether it has text: an empty string still
// counts and still gets its own line.
NoticeRow::NoticeRow(const QString& symbol, const QString& title, const std::optional<QString>& detail, QWidget* parent)
    : QWidget(parent), hasDetail_(detail.has_value()) {
    auto* inner = new QWidget;
    auto* row = new QHBoxLayout(inner);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(12);
    auto* mark = new Symbol(symbol, 14, false, Palette::inkSecondary);
    mark->setFixedWidth(18);
    mark->setContentsMargins(0, 1, 0, 0);
    row->addWidget(mark, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    column->addWidget(new StyledText(plainRuns(title), 13.5, QFont::Medium, Palette::ink, true));
    if (detail) column->addWidget(new StyledText(plainRuns(*detail), 12, QFont::Normal, Palette::inkSecondary, true));
    row->addLayout(column, 1);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(groupSurface(inner, 16));
}

// Unlike in CodeRow, only the hex line is selectable here; the word lines are plain text widgets.
CodeBlock::CodeBlock(const QString& label, const TrustCode& code, bool details, QWidget* parent)
    : QWidget(parent), label_(label), lines_(linesOf(code)) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(14, 14, 14, 14);
    stack->setSpacing(6);
    stack->addWidget(new StyledText(plainRuns(label), 12, QFont::Normal, Palette::inkTertiary, true));
    for (const auto& line : lines_)
        stack->addWidget(makeText(line, 22, QFont::Normal, Palette::ink, FontDesign::serif, -0.2));
    // Without details hex_ stays empty and hexText_ null, and callers of both accessors have to
    // expect that.
    if (details) {
        hex_ = hexOf(code);
        hexText_ =
            new SelectableText(*hex_, designFont(11.5, QFont::Normal, FontDesign::monospaced), Palette::inkTertiary);
        stack->addWidget(hexText_);
    }
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

QString CodeBlock::historyLabel(std::int64_t seq) { return "History code, at change " + QString::number(seq); }

void CodeBlock::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    // Paints the block's own rounded background; Qt paints the child texts after it, so they end
    // up on top.
    painter.fillPath(continuousRect(QRectF(rect()), 12), Palette::fill.resolve(this));
}

// detailFor is static, so it can run here before the base class is constructed. Details are passed
// as false, so one side of a split never shows the hex line.
HeadRow::HeadRow(const QString& title, std::optional<std::int64_t> split, const TeamTrustState::Fork::Head& head,
                 Clipboard& clipboard, QWidget* parent)
    : CodeRow(title, detailFor(split, head.head), head.code, false, clipboard, parent) {}

// Without a split, a head at seq 12 gives just "At change 12".
QString HeadRow::detailFor(std::optional<std::int64_t> split, const LogHead& head) {
    QString text = "At change " + QString::number(head.seq);
    if (split) text += ", split at change " + QString::number(*split);
    return text;
}

}  // namespace tarnu
