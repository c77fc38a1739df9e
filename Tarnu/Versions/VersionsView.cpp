/*
 * Draws the versions panel from the model's present values, building a whole new card on a change
 * instead of patching widgets in place. A signal of the model reaches scheduleRebuild, which folds
 * a burst of them into one rebuild on the next turn of the main loop; rebuild drops the old card
 * and puts in what buildCard returns, with its rows made by buildRow and buildTrailing. Clicks go
 * back into the model, whose signals start the next round. Two things outlive a card: shown_,
 * which tells a changed control from one merely rebuilt, and closing_, the pending close after a
 * restore.
 */
#include "Tarnu/Versions/VersionsView.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "Tarnu/Design/Animation.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Launcher/FileBar/FileBar.h"
#include "Tarnu/Store/LabelBackfill.h"

namespace tarnu {

namespace {

// The widths depend on each other: 520 less a margin of 40 on both sides leaves the card's 440,
// and its padding of 20 leaves 400 for the content.
constexpr int frameWidth = 520, frameHeight = 560, margin = 40;
constexpr int cardWidth = 440, cardPadding = 20, cardSpacing = 18, cardRadius = 24;
constexpr int listHeight = 360, rowHeight = 52, rowSpacing = 12;

QString qt(const std::string& text) { return QString::fromStdString(text); }

// Text that wraps over as many lines as it needs, in a palette colour
// resolved when drawn.
class WrappingText : public QWidget {
  public:
    // Without the height-for-width flag in the policy a layout would give the text its hinted
    // height, whatever width it ends up with.
    WrappingText(const QString& text, double size, AdaptiveColor color) : text_(text), color_(color) {
        setFont(designFont(size, QFont::Normal));
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    bool hasHeightForWidth() const override { return true; }
    // The height of 10000 is only a bound too tall to matter. The wrap flag must match the one in
    // paintEvent, or the measured lines and the drawn lines differ.
    int heightForWidth(int width) const override {
        return QFontMetrics(font()).boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, text_).height();
    }
    QSize sizeHint() const override {
        return {cardWidth - 2 * cardPadding, heightForWidth(cardWidth - 2 * cardPadding)};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.setPen(color_.resolve(this));
        painter.drawText(rect(), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text_);
    }

  private:
    QString text_;
    AdaptiveColor color_;
};

QWidget* separator() {
    auto* line = new FilledShape(Palette::hairline, FilledShape::Shape::rectangle);
    line->setFixedHeight(1);
    return line;
}

}  // namespace

VersionsView::VersionsView(VersionsModel* model, std::function<void()> onDone, DateStyle dateStyle, QWidget* parent)
    : QWidget(parent), model_(model), onDone_(std::move(onDone)), dateStyle_(std::move(dateStyle)) {
    // Overrides whatever the caller's style says: the times in this panel are relative where the
    // format allows it.
    dateStyle_.relative = true;
    setFixedSize(frameWidth, frameHeight);
    outer_ = new QVBoxLayout(this);
    outer_->setContentsMargins(margin, margin, margin, margin);
    outer_->setSpacing(0);
    // The stretch stays the last entry of the layout; rebuild inserts the card at index 0, before
    // it, which keeps a short card at the top.
    outer_->addStretch(1);
    if (model_) {
        // A change of progress rebuilds the card just as a new list of versions does, so code that
        // builds the card has to stay cheap enough for that.
        for (auto signal :
             {&VersionsModel::nameChanged, &VersionsModel::currentChanged, &VersionsModel::versionsChanged,
              &VersionsModel::refusalChanged, &VersionsModel::errorChanged, &VersionsModel::workingChanged,
              &VersionsModel::progressChanged, &VersionsModel::restoredChanged})
            connect(model_, signal, this, &VersionsView::scheduleRebuild);
        connect(model_, &VersionsModel::restoredChanged, this, [this] {
            // The signal also comes when the value is cleared, and that must not close the panel.
            if (!model_ || !model_->restored()) return;
            // The close also runs when the wait ends early (the clock goes).
            closing_ = ViewClock::shared()->after(closeAfterRestore, this, [this] {
                if (onDone_) onDone_();
            });
        });
    }
    rebuild();
}

// Counts earlier versions only; the current content has its own row and is not in the number. From
// two on the digits follow the default locale, so 1234 reads "1,234 earlier versions" in US
// English.
QString VersionsView::countLine(std::size_t versions) {
    if (versions == 0) return "Previous versions";
    if (versions == 1) return "1 earlier version";
    return QLocale().toString(static_cast<qulonglong>(versions)) + " earlier versions";
}

QString VersionsView::detailLine(const std::string& deviceName, std::uint64_t size) {
    const auto bytes = qt(LabelBackfill::formatBytes(size));
    return deviceName.empty() ? bytes : qt(deviceName) + QString::fromUtf8(" · ") + bytes;
}

// When the model changes its error, its working version and its progress in one turn, the first
// signal sets the flag and starts the timer, and the other two return here: one rebuild for three
// signals.
void VersionsView::scheduleRebuild() {
    if (rebuildPending_) return;
    rebuildPending_ = true;
    QTimer::singleShot(0, this, [this] {
        // A direct call of rebuild in the meantime has cleared the flag and shown the newest
        // values, so the timer then has nothing to do.
        if (rebuildPending_) rebuild();
    });
}

void VersionsView::rebuild() {
    rebuildPending_ = false;
    // The change may come from a click on a button inside this very card, so the card is hidden at
    // once but deleted only when control is back in the event loop.
    if (card_) {
        outer_->removeWidget(card_);
        card_->hide();
        card_->deleteLater();
        card_ = nullptr;
    }
    // The model is held by a QPointer, which turns null when the model is destroyed; the panel is
    // then left empty.
    if (!model_) return;
    card_ = buildCard();
    outer_->insertWidget(0, card_, 0, Qt::AlignTop | Qt::AlignLeft);
    // Shown now rather than from the main loop, so a rebuilt card never misses a frame.
    if (isVisible()) card_->show();
}

// Needs a live model: rebuild checks for it before calling. The result has no parent until rebuild
// puts it into the layout.
QWidget* VersionsView::buildCard() {
    const auto& model = *model_;
    auto* content = new QWidget;
    content->setFixedWidth(cardWidth);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(cardPadding, cardPadding, cardPadding, cardPadding);
    column->setSpacing(cardSpacing);

    // Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    auto* tile = new FilledShape(Palette::fill, FilledShape::Shape::rounded, 11);
    tile->setFixedSize(40, 40);
    auto* tileLayout = new QHBoxLayout(tile);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    tileLayout->addWidget(new Symbol("clock.arrow.circlepath", 16, false, Palette::inkSecondary), 0, Qt::AlignCenter);
    header->addWidget(tile, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    const auto nameFont = designFont(15, QFont::Medium);
    // The width left beside the tile: 440 - 2 * 20 - 40 for the tile - 12 for the gap = 348.
    const int nameWidth = cardWidth - 2 * cardPadding - 40 - 12;
    // Cutting in the middle keeps both the start of a long name and its extension readable; the
    // accessible name below carries the full text.
    auto* name = makeText(QFontMetrics(nameFont).elidedText(qt(model.name()), Qt::ElideMiddle, nameWidth), 15,
                          QFont::Medium, Palette::ink);
    name->setAccessibleName(qt(model.name()));
    titles->addWidget(name);
    titles->addWidget(makeText(countLine(model.versions().size()), 12, QFont::Normal, Palette::inkSecondary));
    header->addLayout(titles, 1);
    column->addLayout(header);

    // A refusal takes the place of the whole list, the row of the current content included; the
    // header and "Done" stay.
    if (model.refusal()) {
        column->addWidget(new WrappingText(qt(*model.refusal()), 13, Palette::inkSecondary));
    } else {
        auto* list = new QWidget;
        auto* rows = new QVBoxLayout(list);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(0);
        if (const auto& current = model.current()) {
            auto* chip = new Chip("Current", Chip::Tone::good);
            rows->addWidget(buildRow(qt(formatDateTime(CatalogClock::toSys(current->modified), dateStyle_)),
                                     detailLine(current->deviceName, current->size), chip));
        }
        // The separator belongs to the row below it, so none is left hanging after the last row.
        for (const auto& version : model.versions()) {
            rows->addWidget(separator());
            rows->addWidget(buildRow(qt(formatDateTime(CatalogClock::toSys(version.saved), dateStyle_)),
                                     detailLine(version.deviceName, version.size), buildTrailing(version)));
        }
        if (model.versions().empty()) {
            rows->addWidget(separator());
            auto* empty = new QWidget;
            auto* emptyLayout = new QVBoxLayout(empty);
            emptyLayout->setContentsMargins(0, 12, 0, 12);
            emptyLayout->addWidget(
                new WrappingText("No earlier versions yet. Each save keeps the one before it for 30 days.", 12.5,
                                 Palette::inkSecondary));
            rows->addWidget(empty);
        }
        auto* scroll = new QScrollArea;
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setWidgetResizable(true);
        scroll->setAttribute(Qt::WA_TranslucentBackground);
        scroll->viewport()->setAutoFillBackground(false);
        scroll->setWidget(list);
        // setWidget turns the list's own background on; the card shows through.
        list->setAutoFillBackground(false);
        // The scroll area is as tall as its rows up to 360. A current row and five versions need
        // at least 52 + 5 * 53 = 317 and fit; a sixth makes 370, and the list scrolls, by wheel
        // since the bars are hidden.
        list->adjustSize();
        scroll->setFixedHeight(std::min(listHeight, list->sizeHint().height()));
        column->addWidget(scroll);
    }

    if (model.error()) column->addWidget(new WrappingText(qt(*model.error()), 12, Palette::warn));

    auto* footer = new QHBoxLayout;
    footer->addStretch(1);
    auto* done = new PillButton("Done", PillButton::Options{QString("esc"), true});
    connect(done, &QAbstractButton::clicked, this, [this] {
        if (onDone_) onDone_();
    });
    footer->addWidget(done);
    column->addLayout(footer);

    return new RaisedCard(content, cardRadius);
}

// The text column takes all the spare width, which pushes the trailing control to the right edge.
// The layout makes the row the parent of `trailing`, so the control goes when the card does.
QWidget* VersionsView::buildRow(const QString& time, const QString& detail, QWidget* trailing) {
    auto* row = new QWidget;
    row->setMinimumHeight(rowHeight);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(rowSpacing);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->addWidget(makeText(time, 13.5, QFont::Medium, Palette::ink));
    text->addWidget(makeText(detail, 12, QFont::Normal, Palette::inkSecondary));
    layout->addLayout(text, 1);
    layout->addWidget(trailing, 0, Qt::AlignVCenter);
    return row;
}

// The order decides: a restored version shows its chip even if it still counts as working. A
// working version without a progress value keeps its buttons until the first value arrives. An
// empty optional equals no id, so an idle model gives actions on each row.
VersionsView::Trailing VersionsView::trailingOf(const SyncVersion& version) const {
    if (model_->restored() == version.contentId) return Trailing::restored;
    if (model_->working() == version.contentId && model_->progress()) return Trailing::progress;
    return Trailing::actions;
}

QWidget* VersionsView::buildTrailing(const SyncVersion& version) {
    const auto kind = trailingOf(version);
    QWidget* control = nullptr;
    switch (kind) {
        case Trailing::restored:
            control = new Chip("Restored", Chip::Tone::good, true);
            break;
        case Trailing::progress:
            // The progress has a value here, since trailingOf answers `progress` only when it
            // does.
            control = new FileBar(FileBar::Phase::uploading, *model_->progress(), 14, QString("Restoring"));
            break;
        case Trailing::actions: {
            control = new QWidget;
            auto* layout = new QHBoxLayout(control);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(8);
            // Taken from the model and not from this version: one job at a time means that a job
            // on one row, or a finished restore, disables the buttons of every row.
            const bool busy = model_->working() || model_->restored();
            auto* copy = new QuietButton("Open a copy");
            auto* restore = new TileButton(
                model_->working() == version.contentId ? QString::fromUtf8("Restoring…") : QString("Restore"), true);
            copy->setEnabled(!busy);
            restore->setEnabled(!busy);
            QPointer<VersionsModel> model = model_;
            // The version is captured by value because the reference points into the model's list,
            // which a reload may replace while the button still exists.
            connect(copy, &QAbstractButton::clicked, this, [model, version] {
                if (model) model->openCopy(version);
            });
            connect(restore, &QAbstractButton::clicked, this, [model, version] {
                if (model) model->restore(version);
            });
            layout->addWidget(copy, 0, Qt::AlignVCenter);
            layout->addWidget(restore, 0, Qt::AlignVCenter);
            break;
        }
    }
    // Fades only a control whose kind changed since the last card. Progress going from 0.3 to 0.4
    // rebuilds the row without a fade, while the step from progress to restored fades the chip in;
    // a version seen for the first time just appears.
    auto previous = shown_.find(version.contentId);
    if (previous != shown_.end() && previous->second != kind) fadeIn(control, Animation::snap);
    shown_[version.contentId] = kind;
    return control;
}

}  // namespace tarnu
