#include "Tarnu/Trust/Screens/HistorySheet.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <QPainter>
#include <QPointer>
#include <QTextLayout>
#include <QVBoxLayout>
#include <memory>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/ScrollBar.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Teams/TeamsModel.h"

namespace tarnu {
namespace {

constexpr int inset = 12, numberWidth = 28, gap = 12, padding = 8, separatorInset = 40;

// The line broken where the row's width makes it wrap, at word boundaries
// where it can and anywhere in a word too long for a line.
void layOut(QTextLayout& layout, int width) {
    QTextOption wrap;
    wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(wrap);
    layout.beginLayout();
    qreal y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
}

}  // namespace

QString HistoryRow::lineFor(const TeamHistoryEntry& entry, const std::optional<std::string>& me) {
    const std::string& who = me && *me == entry.by ? std::string("You") : entry.byEmail;
    return QString::fromStdString(who + " " + entry.summary);
}

QString HistoryRow::dateFor(Date at, const std::string& locale, const std::string& timeZone) {
    const icu::Locale where = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
    // One formatter per thread and locale: building one costs far more than
    // a row.
    thread_local std::string madeFor;
    thread_local std::unique_ptr<icu::DateFormat> format;
    const std::string key = locale + "|" + timeZone;
    if (!format || madeFor != key) {
        format.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, where));
        if (format && !timeZone.empty())
            format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
        madeFor = key;
    }
    if (!format) return {};
    icu::UnicodeString text;
    format->format(std::chrono::duration<double, std::milli>(at.time_since_epoch()).count(), text);
    std::string out;
    text.toUTF8String(out);
    return QString::fromStdString(out);
}

HistoryModel::HistoryModel(std::vector<TeamHistoryEntry> entries, std::optional<std::string> me, QObject* parent)
    : QAbstractListModel(parent), entries_(std::move(entries)), me_(std::move(me)) {}

int HistoryModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant HistoryModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const TeamHistoryEntry& entry = entries_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case lineRole:
            return HistoryRow::lineFor(entry, me_);
        case dateRole:
            return HistoryRow::dateFor(entry.at);
        case seqRole:
            return QVariant::fromValue<qlonglong>(entry.seq);
        case separatorRole:
            // The last entry by its number, as the list may repeat one.
            return entry.seq != entries_.back().seq;
        default:
            return {};
    }
}

HistoryDelegate::HistoryDelegate(QObject* parent)
    : QStyledItemDelegate(parent),
      numberFont_(designFont(12, QFont::Medium)),
      lineFont_(designFont(13, QFont::Normal)),
      dateFont_(designFont(11.5, QFont::Normal)),
      metrics_(lineFont_),
      lineHeight_(QFontMetrics(lineFont_).lineSpacing()),
      dateHeight_(QFontMetrics(dateFont_).lineSpacing()) {
    advances_.fill(-1);
}

int HistoryDelegate::lineCount(const QString& line, int width) const {
    if (width <= 0) return 1;
    // Most lines fit, and a sum of cached advances of Latin-1 characters,
    // with room to spare for kerning, says so without shaping the text;
    // a history of thousands of rows is measured at the cost of its texts.
    double sum = 0;
    bool latin = true;
    for (QChar c : line) {
        if (c.unicode() >= advances_.size()) {
            latin = false;
            break;
        }
        float& advance = advances_[c.unicode()];
        if (advance < 0) advance = static_cast<float>(metrics_.horizontalAdvance(c));
        sum += advance;
    }
    if (latin && sum <= 0.95 * width) return 1;
    if (!latin && metrics_.horizontalAdvance(line) <= width) return 1;
    QTextLayout layout(line, lineFont_);
    layOut(layout, width);
    return std::max(1, layout.lineCount());
}

QSize HistoryDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
    const int width = view ? view->viewport()->width() : option.rect.width();
    const int textWidth = width - 2 * inset - numberWidth - gap;
    const int lines = lineCount(index.data(HistoryModel::lineRole).toString(), textWidth);
    const bool separator = index.data(HistoryModel::separatorRole).toBool();
    return {width, padding + lines * lineHeight_ + 2 + dateHeight_ + padding + (separator ? 1 : 0)};
}

void HistoryDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    ++painted_;
    const QWidget* widget = option.widget;
    const QRect row = option.rect;
    const int left = row.x() + inset, textLeft = left + numberWidth + gap;
    const int textWidth = row.right() + 1 - inset - textLeft;
    painter->save();
    painter->setRenderHint(QPainter::TextAntialiasing);

    // The number sits on the line's first baseline, right-aligned.
    const int baseline = row.y() + padding + QFontMetrics(lineFont_).ascent();
    const QString number = QString::number(index.data(HistoryModel::seqRole).toLongLong());
    painter->setFont(numberFont_);
    painter->setPen(Palette::inkTertiary.resolve(widget));
    painter->drawText(QPointF(left + numberWidth - QFontMetrics(numberFont_).horizontalAdvance(number), baseline),
                      number);

    QTextLayout layout(index.data(HistoryModel::lineRole).toString(), lineFont_);
    layOut(layout, textWidth);
    painter->setPen(Palette::ink.resolve(widget));
    layout.draw(painter, QPointF(textLeft, row.y() + padding));
    const int lines = std::max(1, layout.lineCount());

    painter->setFont(dateFont_);
    painter->setPen(Palette::inkTertiary.resolve(widget));
    const int dateTop = row.y() + padding + lines * lineHeight_ + 2;
    painter->drawText(QRect(textLeft, dateTop, textWidth, dateHeight_), Qt::AlignLeft | Qt::AlignVCenter,
                      index.data(HistoryModel::dateRole).toString());

    if (index.data(HistoryModel::separatorRole).toBool())
        painter->fillRect(
            QRectF(left + separatorInset, row.bottom(), row.right() + 1 - inset - left - separatorInset, 1),
            Palette::hairline.resolve(widget));
    painter->restore();
}

HistoryList::HistoryList(std::vector<TeamHistoryEntry> entries, std::optional<std::string> me, QWidget* parent)
    : QListView(parent) {
    model_ = new HistoryModel(std::move(entries), std::move(me), this);
    delegate_ = new HistoryDelegate(this);
    setModel(model_);
    setItemDelegate(delegate_);
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBar(new DesignScrollBar);
    // Rows follow the width, as wrapping lines change their heights.
    setResizeMode(QListView::Adjust);
    setMouseTracking(false);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    QPalette clear = palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    setPalette(clear);
}

HistorySheet::HistorySheet(TeamScreensHost& host, TeamWorkspace ws, std::function<void()> onDone, QWidget* parent)
    : QWidget(parent), host_(host), ws_(std::move(ws)), onDone_(std::move(onDone)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    TeamsModel& model = host_.teamModel();
    for (auto signal : {&TeamsModel::historiesChanged, &TeamsModel::meChanged, &TeamsModel::lastErrorChanged})
        connect(&model, signal, this, [this] { rebuild(); });
    rebuild();
    // The model stores what arrives; a load that ends after the sheet closed
    // reaches it only through the model's signals, which died with it.
    model.loadHistory(ws_);
}

void HistorySheet::rebuild() {
    const TeamsModel& model = host_.teamModel();
    const std::vector<TeamHistoryEntry>* entries = nullptr;
    if (auto found = model.histories().find(ws_.id); found != model.histories().end()) entries = &found->second;
    std::optional<std::string> me;
    if (model.me()) me = model.me()->id;
    // A reload that brings the same list keeps the rows in view where they are.
    Shown now{entries ? *entries : std::vector<TeamHistoryEntry>{}, me, model.lastError()};
    if (frame_ && shown_ == now) return;
    shown_ = std::move(now);

    // The area is exactly 300 points high: a long history scrolls inside it
    // and only the rows in view are painted.
    auto* area = new QWidget;
    area->setFixedHeight(300);
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    list_ = nullptr;
    empty_ = nullptr;
    if (entries && !entries->empty()) {
        list_ = new HistoryList(*entries, me);
        column->addWidget(list_);
    } else {
        empty_ = new StyledText(plainRuns("Nothing yet."), 12.5, QFont::Normal, Palette::inkSecondary, false);
        column->addSpacing(12);
        column->addWidget(empty_, 0, Qt::AlignHCenter | Qt::AlignTop);
        column->addStretch(1);
    }
    area_ = area;

    const QString name = QString::fromStdString(ws_.name);
    std::optional<QString> error;
    if (model.lastError()) error = QString::fromStdString(*model.lastError());
    auto* frame = new TeamSheet(
        templateRuns("**%1**'s history", {name}),
        "Every change to who's in " + name +
            " and to its keys, signed by whoever made it. Your computer checked each one.",
        error, "Close",
        [this] {
            if (onDone_) onDone_();
        },
        groupSurface(area, 12), nullptr);
    if (frame_) {
        // The layout hands back the old item, which is ours to delete.
        delete layout()->replaceWidget(frame_, frame);
        frame_->hide();
        frame_->deleteLater();
        // At once, not when the layout gets round to it, so the sheet is
        // never drawn without its frame.
        frame->show();
    } else {
        layout()->addWidget(frame);
    }
    frame_ = frame;
}

}  // namespace tarnu
