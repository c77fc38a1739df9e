/*
 * Builds the search pane's content as one throwaway widget tree and replaces the whole tree
 * whenever its inputs change. The inputs are the last statistics received, the time of the last
 * rebuild and a backfill snapshot taken from the source during the redraw. Statistics arrive from
 * the reader, which is told when the pane shows and hides, or from a one-off worker thread that a
 * rebuild starts. Both end by storing the figures and calling redraw(), so the buttons hold no
 * state of their own and just pass the click on to the source or to rebuild().
 */
#include "Tarnu/Settings/Window/SearchPane.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <thread>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Settings/Kit/SettingsFormat.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"

namespace tarnu {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A capsule track in the field fill with the labelled share in the accent.
class ShareBar : public QWidget {
  public:
    // The fraction is kept as given: labelledFraction() caps its own result at 1, while the
    // backfill share is passed uncapped. The height is cut to whole pixels.
    ShareBar(double fraction, double height, AdaptiveColor track) : fraction_(fraction), track_(track) {
        setFixedHeight(static_cast<int>(height));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.fillPath(capsule(rect()), track_.resolve(this));
        if (fraction_ <= 0) return;
        // The filled part is never narrower than the bar is high, so a tiny share still shows as a
        // round dot. On a bar 500 wide and 4 high, a share of 0.001 would be 0.5 wide and is drawn
        // 4 wide.
        painter.fillPath(capsule(QRectF(0, 0, std::max<double>(height(), width() * fraction_), height())),
                         Palette::accent.resolve(this));
    }

  private:
    double fraction_;
    AdaptiveColor track_;
};

// The small mark in front of the "Updated" line. Its colour is resolved at each paint, not stored.
class Dot : public QWidget {
  public:
    Dot() { setFixedSize(6, 6); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.fillPath(circle(rect()), Palette::good.resolve(this));
    }
};

// Returns a widget without a parent, which the caller must put into a layout. The name becomes the
// number's object name and, with "Label" added, the caption's: "indexed" gives "indexed" and
// "indexedLabel". The count follows the default locale's digit grouping.
QWidget* figure(int count, const QString& label, const char* name) {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    auto* number = makeText(QLocale().toString(count), 34, QFont::Normal, Palette::ink, FontDesign::serif, -0.6);
    number->setObjectName(QString::fromLatin1(name));
    column->addWidget(number);
    auto* text = makeText(label, 12, QFont::Normal, Palette::inkSecondary);
    text->setObjectName(QString::fromLatin1(name) + QStringLiteral("Label"));
    column->addWidget(text);
    return box;
}

}  // namespace

// An empty clock falls back to the system clock. The outer layout must exist before the first
// redraw(), which runs before any statistics have arrived and so draws the default figures.
SearchPane::SearchPane(SearchSource& source, QWidget* parent, Clock clock)
    : QWidget(parent),
      source_(source),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      reader_(new CatalogStatsReader(this, source.statsLoad())) {
    setObjectName(QStringLiteral("searchPane"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    connect(reader_, &CatalogStatsReader::statsChanged, this, [this] {
        stats_ = reader_->stats();
        redraw();
    });
    connect(&source_, &SearchSource::backfillChanged, this, &SearchPane::redraw);
    redraw();
}

// Qt also sends this event when a minimised window is restored, so the pending files are recounted
// then too, not just on the first opening.
void SearchPane::showEvent(QShowEvent*) {
    reader_->appear();
    source_.refreshBackfill();
}
void SearchPane::hideEvent(QHideEvent*) { reader_->disappear(); }

// Nothing indexed gives 0 instead of a division by zero, and more labelled than indexed is capped:
// 50 of 200 gives 0.25, 12 of 10 gives 1.
double SearchPane::labelledFraction(const CatalogStats& stats) {
    if (stats.indexed <= 0) return 0;
    return std::min(1.0, static_cast<double>(stats.labelled) / static_cast<double>(stats.indexed));
}

void SearchPane::rebuild() {
    // Without a launcher index here only the time and the figures change.
    source_.rebuildLauncherIndex();
    // Set before the redraw so that the pane shows the new time at once; the figures follow when
    // the read below comes back.
    rebuilt_ = clock_();
    redraw();
    // One read at once, on a worker like the periodic ones.
    QPointer<SearchPane> self(this);
    // The load function is fetched here on the calling thread, before the worker starts, so the
    // worker never touches the source. An empty one means the standard catalog read. The thread is
    // detached, so the read may outlast the pane.
    std::thread([self, load = source_.statsLoad()] {
        CatalogStats stats = load ? load() : CatalogStats::load();
        // Queued to the application object rather than to the pane, which may be gone by then. The
        // pointer is tested on the thread that owns the widgets, so the pane cannot disappear
        // between the test and its use.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, stats] {
                if (!self) return;
                self->stats_ = stats;
                self->redraw();
            },
            Qt::QueuedConnection);
    }).detach();
}

// Safe to call from a click inside the old content: the Rebuild button leads here while its own
// signal is still being delivered. The old tree is therefore detached at once, which also keeps
// its object names out of lookups from the pane, but deleted later from the event loop.
void SearchPane::redraw() {
    if (content_) {
        column_->removeWidget(content_);
        content_->hide();
        content_->setParent(nullptr);
        content_->deleteLater();
    }
    content_ = new QWidget;
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);

    // The summary.
    auto* summary = new QWidget;
    auto* stack = new QVBoxLayout(summary);
    stack->setContentsMargins(0, 0, 0, 4);
    stack->setSpacing(12);
    auto* line = new QHBoxLayout;
    line->setSpacing(36);
    line->addWidget(
        figure(stats_.indexed, stats_.indexed == 1 ? QStringLiteral("item indexed") : QStringLiteral("items indexed"),
               "indexed"),
        0, Qt::AlignBottom);
    line->addWidget(figure(stats_.labelled, QStringLiteral("labelled by content"), "labelled"), 0, Qt::AlignBottom);
    line->addStretch(1);
    // Once a rebuild has run, its time takes precedence over the one in the statistics. With
    // neither known, the dot and the line are left out.
    if (auto updated = rebuilt_ ? rebuilt_ : stats_.updated) {
        auto* when = new QHBoxLayout;
        when->setSpacing(6);
        when->setContentsMargins(0, 0, 0, 1);
        when->addWidget(new Dot, 0, Qt::AlignVCenter);
        auto* text = makeText(QStringLiteral("Updated ") + qs(relativeTimeText(*updated, clock_())), 12, QFont::Normal,
                              Palette::inkTertiary);
        text->setObjectName(QStringLiteral("updated"));
        when->addWidget(text);
        line->addLayout(when);
    }
    stack->addLayout(line);
    auto* bar = new ShareBar(labelledFraction(stats_), 4, Palette::fieldFill);
    bar->setObjectName(QStringLiteral("labelledBar"));
    stack->addWidget(bar);
    column->addWidget(summary);

    // Content labels.
    const auto backfill = source_.backfill();
    auto* labels = new RowGroup(QStringLiteral("Content labels"));
    Row* row = nullptr;
    // Running is tested first, so progress shows whatever the pending count says. Each branch sets
    // the row, which is used unconditionally afterwards.
    if (backfill.running) {
        auto* trailing = new QWidget;
        auto* controls = new QHBoxLayout(trailing);
        controls->setContentsMargins(0, 0, 0, 0);
        // The divisor is at least 1, so a run whose total is still 0 gives an empty track. With 30
        // of 120 done the share is 0.25, or 22.5 of the 90 pixels.
        auto* progress =
            new ShareBar(static_cast<double>(backfill.done) / static_cast<double>(std::max(1, backfill.total)), 4,
                         Palette::fillStrong);
        progress->setObjectName(QStringLiteral("backfillProgress"));
        progress->setFixedWidth(90);
        controls->addWidget(progress, 0, Qt::AlignVCenter);
        auto* stop = new QuietButton(QStringLiteral("Stop"));
        stop->setObjectName(QStringLiteral("stopLabelling"));
        stop->setAccessibleName(QStringLiteral("Stop"));
        // The click does not redraw by itself; the row changes when the source signals
        // backfillChanged.
        connect(stop, &QAbstractButton::clicked, this, [this] { source_.stopLabelling(); });
        controls->addWidget(stop);
        row = new Row(QStringLiteral("Labelling photos and videos"),
                      QString::number(backfill.done) + QStringLiteral(" of ") + QString::number(backfill.total) +
                          QStringLiteral(". You can keep using your drive."),
                      trailing);
    } else if (backfill.pending == 0) {
        row = new Row(QStringLiteral("Photos and videos are labelled"),
                      QStringLiteral("Search \u201Creceipt\u201D or \u201Cbeach\u201D and find what's in the picture. "
                                     "New uploads are labelled as they upload."));
    } else {
        auto* label = new TileButton(QStringLiteral("Label now"), true);
        label->setObjectName(QStringLiteral("labelNow"));
        label->setAccessibleName(QStringLiteral("Label now"));
        connect(label, &QAbstractButton::clicked, this, [this] { source_.labelNow(); });
        row = new Row(backfill.pending == 1
                          ? QStringLiteral("1 older file isn't labelled yet")
                          : QString::number(backfill.pending) + QStringLiteral(" older files aren't labelled yet"),
                      QStringLiteral("About ") + qs(byteCountText(backfill.downloadBytes)) +
                          QStringLiteral(" to download. Labelling happens on this computer."),
                      label);
    }
    row->setObjectName(QStringLiteral("backfillRow"));
    labels->add(row);
    column->addWidget(labels);

    // Index.
    auto* index = new RowGroup(QStringLiteral("Index"));
    auto* rebuildButton = new TileButton(QStringLiteral("Rebuild"), true);
    rebuildButton->setObjectName(QStringLiteral("rebuild"));
    rebuildButton->setAccessibleName(QStringLiteral("Rebuild"));
    connect(rebuildButton, &QAbstractButton::clicked, this, &SearchPane::rebuild);
    index->add(new Row(QStringLiteral("Rebuild index"), QStringLiteral("Start fresh if results look out of date."),
                       rebuildButton));
    column->addWidget(index);

    // Footnote: only what holds here.
    auto* foot = new QHBoxLayout;
    foot->setContentsMargins(2, 0, 0, 0);
    foot->setSpacing(7);
    foot->addWidget(new Symbol(QStringLiteral("lock"), 10.5, true, Palette::inkTertiary), 0, Qt::AlignVCenter);
    // The text is a string view, so its length is passed along instead of relying on a terminating
    // zero.
    auto* footnote = makeText(QString::fromUtf8(footnoteText.data(), static_cast<qsizetype>(footnoteText.size())), 11.5,
                              QFont::Normal, Palette::inkTertiary);
    footnote->setObjectName(QStringLiteral("searchFootnote"));
    foot->addWidget(footnote);
    foot->addStretch(1);
    column->addLayout(foot);
    // Until this point the new content has no parent; joining the outer layout makes the pane its
    // owner.
    column_->addWidget(content_);
}

}  // namespace tarnu
