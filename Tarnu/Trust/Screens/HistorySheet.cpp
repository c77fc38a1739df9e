#include "Tarnu/Trust/Screens/HistorySheet.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <memory>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/Screens/TeamViewPieces.h"
#include "Tarnu/Teams/TeamsModel.h"

namespace tarnu {
namespace {

// A hairline 1 point high, inset 40 points from the leading edge.
class Separator final : public QWidget {
  public:
    Separator() { setFixedHeight(1); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRectF(40, 0, width() - 40, 1), Palette::hairline.resolve(this));
    }
};

}  // namespace

HistoryRow::HistoryRow(const TeamHistoryEntry& entry, const std::optional<std::string>& me, bool separator,
                       QWidget* parent)
    : QWidget(parent), separator_(separator) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 8, 0, 8);
    row->setSpacing(12);
    auto* number = makeText(QString::number(entry.seq), 12, QFont::Medium, Palette::inkTertiary);
    number->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    number->setFixedWidth(28);
    row->addWidget(number, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    line_ = new StyledText(plainRuns(lineFor(entry, me)), 13, QFont::Normal, Palette::ink, true);
    column->addWidget(line_);
    column->addWidget(new StyledText(plainRuns(dateFor(entry.at)), 11.5, QFont::Normal, Palette::inkTertiary, false));
    row->addLayout(column, 1);
    stack->addLayout(row);
    if (separator) stack->addWidget(new Separator);
}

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

    auto* inside = new QWidget;
    auto* column = new QVBoxLayout(inside);
    column->setContentsMargins(12, 0, 12, 0);
    column->setSpacing(0);
    rows_.clear();
    empty_ = nullptr;
    if (entries && !entries->empty()) {
        const std::int64_t lastSeq = entries->back().seq;
        for (const auto& entry : *entries) {
            auto* row = new HistoryRow(entry, me, entry.seq != lastSeq);
            rows_.push_back(row);
            column->addWidget(row);
        }
    } else {
        empty_ = new StyledText(plainRuns("Nothing yet."), 12.5, QFont::Normal, Palette::inkSecondary, false);
        column->addSpacing(12);
        column->addWidget(empty_, 0, Qt::AlignHCenter);
        column->addSpacing(12);
    }
    column->addStretch(1);
    auto* scroll = new QScrollArea;
    scroll->setWidget(inside);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->viewport()->setAutoFillBackground(false);
    inside->setAutoFillBackground(false);
    scroll->setFixedHeight(300);
    list_ = scroll;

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
        groupSurface(scroll, 12), nullptr);
    if (frame_) {
        // The layout hands back the old item, which is ours to delete.
        delete layout()->replaceWidget(frame_, frame);
        frame_->hide();
        frame_->deleteLater();
    } else {
        layout()->addWidget(frame);
    }
    frame_ = frame;
}

}  // namespace tarnu
