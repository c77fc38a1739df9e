/*
 * Shows the upload queue, the recent uploads and the two upload settings, and passes what the user
 * picks on to the upload engine. UploadsPane::refresh gathers the engine's present state into one
 * UploadsState and gives it to UploadsList, which builds its rows anew when that state differs
 * from the last one. Button presses go back through the Actions callbacks to the engine, whose
 * change signals lead to refresh again, so the widgets hold no state of their own that could
 * drift. The Recent group, the switch and the speed box belong to the pane and are updated in
 * refresh, outside the list. The small classes at the top only paint glyphs, tiles and the banner.
 */
#include "Tarnu/Settings/Window/UploadsPane.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Launcher/FileBar/FileBar.h"
#include "Tarnu/Settings/Kit/SettingsFormat.h"

namespace tarnu {
namespace {

// Rounds to the nearest whole pixel instead of cutting off: a glyph of size 13 asks for 13 * 1.2 =
// 15.6 and gets 16.
int px(double points) { return static_cast<int>(std::lround(points)); }

QString q(const std::string& text) { return QString::fromStdString(text); }

// Takes a widget off the screen now and leaves its deletion to the event loop, because the caller
// may be running inside a signal from one of its children. Hiding comes first since a widget
// without a parent counts as a window. Losing the parent also takes the widget out of its layout,
// so refresh need not remove the Recent group from its holder itself.
void retire(QWidget* widget) {
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}

// The queue's symbols the design system does not draw: the Wi-Fi arcs, the
// clock, the warning triangle and the cloud tick.
class QueueGlyph : public QWidget {
  public:
    // The square is a fifth larger than the nominal size, which leaves room for the stroke: size
    // 22 gives 26 pixels. Mouse events pass through to whatever lies beneath.
    QueueGlyph(const QString& name, double size, AdaptiveColor color) : name_(name), size_(size), color_(color) {
        setFixedSize(px(size * 1.2), px(size * 1.2));
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        const double s = width();
        // The stroke grows with the glyph but stays at least 1.2 wide: size 22 gives 2.42, while
        // sizes below about 10.9 get the minimum.
        QPen pen(color_.resolve(this), std::max(1.2, size_ * 0.11));
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        // Shapes are given in a unit square and scaled here to the widget's width, so the numbers
        // below hold for every size.
        auto p = [s](double x, double y) { return QPointF(x * s, y * s); };
        if (name_ == QLatin1String("wifi")) {
            // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock.
            // Each arc thus runs from 45 to 135 degrees, a quarter circle opening upwards around
            // the point (0.5, 0.78), just by the dot.
            for (double r : {0.42, 0.27})
                painter.drawArc(QRectF(p(0.5 - r, 0.78 - r), p(0.5 + r, 0.78 + r)), 45 * 16, 90 * 16);
            painter.setBrush(pen.color());
            painter.drawEllipse(p(0.5, 0.76), s * 0.05, s * 0.05);
        } else if (name_ == QLatin1String("clock")) {
            painter.drawEllipse(QRectF(p(0.1, 0.1), p(0.9, 0.9)));
            painter.drawPolyline(QPolygonF({p(0.5, 0.28), p(0.5, 0.5), p(0.66, 0.6)}));
        } else if (name_ == QLatin1String("checkmark.icloud")) {
            // The cloud is three overlapping ellipses on a rectangle; simplified() merges them
            // into one outline, without which their inner edges would be stroked too.
            QPainterPath cloud;
            cloud.addEllipse(QRectF(p(0.08, 0.42), p(0.42, 0.8)));
            cloud.addEllipse(QRectF(p(0.26, 0.2), p(0.72, 0.66)));
            cloud.addEllipse(QRectF(p(0.56, 0.4), p(0.94, 0.8)));
            cloud.addRect(QRectF(p(0.25, 0.55), p(0.75, 0.8)));
            painter.drawPath(cloud.simplified());
            painter.drawPolyline(QPolygonF({p(0.36, 0.58), p(0.47, 0.68), p(0.65, 0.48)}));
        } else {
            // The warning triangle, also on the failed rows.
            painter.drawPolygon(QPolygonF({p(0.5, 0.1), p(0.92, 0.86), p(0.08, 0.86)}));
            painter.drawLine(p(0.5, 0.38), p(0.5, 0.6));
            // With the round pen cap a single point comes out as a dot as wide as the stroke.
            painter.drawPoint(p(0.5, 0.74));
        }
    }

  private:
    QString name_;
    double size_;
    AdaptiveColor color_;
};

// Only the two names tested here go to Symbol. Any other name goes to QueueGlyph, whose last
// branch draws the warning triangle for whatever it does not recognise, so a new symbol has to be
// added here or there to show as itself. The widget has no parent yet; the layout it is placed in
// gives it one.
QWidget* symbolOf(const QString& name, double size, AdaptiveColor color) {
    if (name == QLatin1String("arrow.up") || name == QLatin1String("checkmark"))
        return new Symbol(name, size, true, color);
    return new QueueGlyph(name, size, color);
}

// A rounded tile filled with one colour.
class Tile : public QWidget {
  public:
    // Adding the content to the layout makes the tile its parent, so the content is deleted with
    // the tile.
    Tile(double side, double radius, AdaptiveColor fill, QWidget* content) : radius_(radius), fill_(fill) {
        setFixedSize(px(side), px(side));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(content, 0, Qt::AlignCenter);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.fillPath(continuousRect(rect(), radius_), fill_.resolve(this));
    }

  private:
    double radius_;
    AdaptiveColor fill_;
};

// The paused banner on the warning tint.
class Banner : public QWidget {
  public:
    explicit Banner(const QString& sentence) {
        auto* line = new QHBoxLayout(this);
        line->setContentsMargins(px(14), px(11), px(14), px(11));
        line->setSpacing(px(10));
        line->addWidget(new QueueGlyph(QStringLiteral("exclamationmark.triangle"), 12, Palette::warn));
        line->addWidget(makeText(sentence, 12.5, QFont::Normal, Palette::ink), 1);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.fillPath(continuousRect(rect(), 12), Palette::warnSoft.resolve(this));
    }
};

// Joins two widgets into one, because an UploadRow has a single trailing place; a failed row uses
// it for its chip and its Retry button. The returned widget becomes the parent of both.
QWidget* trailingPair(QWidget* first, QWidget* second) {
    auto* widget = new QWidget;
    auto* line = new QHBoxLayout(widget);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(px(8));
    line->addWidget(first);
    line->addWidget(second);
    return widget;
}

}  // namespace

// Lays out a tile, two lines of text and an optional trailing widget. The texts take all the spare
// width, which pushes the trailing widget to the right edge; the row becomes its parent.
UploadRow::UploadRow(const QString& symbol, Chip::Tone tone, const QString& name, const QString& detail,
                     QWidget* trailing, QWidget* parent)
    : QWidget(parent), name_(name) {
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(px(16), px(10), px(16), px(10));
    line->setSpacing(px(12));
    // Only the warn tone changes the tile's colours; every other tone looks like neutral here.
    const bool warn = tone == Chip::Tone::warn;
    line->addWidget(new Tile(32, 9, warn ? Palette::warnSoft : Palette::fill,
                             symbolOf(symbol, 13, warn ? Palette::warn : Palette::inkSecondary)));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(px(2));
    auto* title = makeText(name, 14, QFont::Medium, Palette::ink);
    title->setAccessibleName(name);
    texts->addWidget(title);
    // Kept as a member so that the text can change later without a new row, as the retry countdown
    // does.
    detail_ = makeText(detail, 12, QFont::Normal, Palette::inkSecondary);
    texts->addWidget(detail_);
    line->addLayout(texts, 1);
    line->addSpacing(px(12));
    if (trailing) line->addWidget(trailing, 0, Qt::AlignVCenter);
    setMinimumHeight(px(minimumHeight));
}

// Builds once from the default state, so the list has content before the first setState.
UploadsList::UploadsList(Actions actions, QWidget* parent) : QWidget(parent), actions_(std::move(actions)) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(px(20));
    rebuild();
}

void UploadsList::setState(UploadsState state) {
    // An equal state leaves the rows standing. Refreshes also come from changes the list does not
    // show, such as a new speed limit, and those should not replace a button under the pointer or
    // restart the countdown timers.
    if (state == state_ && column_->count() > 0) return;
    state_ = std::move(state);
    rebuild();
}

// Empties the column and fills it again from state_ alone: first the paused banner, then either
// the empty view or the summary card followed by a group for each list that has entries.
void UploadsList::rebuild() {
    // A button of the old rows may be the one whose press led here: the old
    // rows leave at once and are deleted once that press is over.
    while (auto* item = column_->takeAt(0)) {
        // takeAt hands the layout item to the caller, so the item is deleted here, while its
        // widget goes the slower way through retire.
        if (auto* widget = item->widget()) retire(widget);
        delete item;
    }
    if (state_.paused) column_->addWidget(new Banner(q(*state_.paused)));
    // The banner added above stays when the queue is empty; the return below skips only the card
    // and the groups.
    if (state_.empty()) {
        auto* empty = new QWidget;
        auto* stack = new QVBoxLayout(empty);
        stack->setContentsMargins(px(24), px(36), px(24), px(36));
        stack->setSpacing(px(10));
        stack->addWidget(
            new Tile(48, 14, Palette::goodSoft, symbolOf(QStringLiteral("checkmark.icloud"), 22, Palette::good)), 0,
            Qt::AlignHCenter);
        stack->addWidget(makeText(QStringLiteral("Nothing waiting to upload"), 20, QFont::Normal, Palette::ink,
                                  FontDesign::serif, -0.2),
                         0, Qt::AlignHCenter);
        auto* sentence =
            makeText(q(UploadsTexts::emptySentence(state_.uploadedCount)), 12.5, QFont::Normal, Palette::inkSecondary);
        sentence->setAlignment(Qt::AlignCenter);
        stack->addWidget(sentence, 0, Qt::AlignHCenter);
        column_->addWidget(groupSurface(empty, 16));
        return;
    }

    // The summary card.
    auto* card = new QWidget;
    auto* cardLine = new QHBoxLayout(card);
    cardLine->setContentsMargins(px(16), px(16), px(16), px(16));
    auto* figures = new QVBoxLayout;
    figures->setSpacing(px(4));
    figures->addWidget(makeText(QStringLiteral("Left to upload"), 12, QFont::Normal, Palette::inkSecondary));
    auto* amounts = new QHBoxLayout;
    amounts->setSpacing(px(6));
    amounts->addWidget(
        makeText(q(byteCountText(state_.bytesLeft())), 30, QFont::Normal, Palette::ink, FontDesign::serif, -0.4), 0,
        Qt::AlignBaseline);
    amounts->addWidget(
        makeText(q(UploadsTexts::filesLeftText(state_.filesLeft())), 14, QFont::Normal, Palette::inkTertiary), 0,
        Qt::AlignBaseline);
    amounts->addStretch();
    figures->addLayout(amounts);
    cardLine->addLayout(figures, 1);
    // One chip has to serve both purposes: on a metered network the warning takes the place of the
    // uploaded count.
    auto* chip = state_.metered ? new Chip(QStringLiteral("Metered network"), Chip::Tone::warn, true)
                                : new Chip(QString::number(state_.uploadedCount) + QStringLiteral(" in the cloud"),
                                           Chip::Tone::neutral);
    cardLine->addWidget(chip, 0, Qt::AlignBottom);
    column_->addWidget(groupSurface(card, 16));

    if (!state_.uploading.empty()) {
        auto* group = new RowGroup(QStringLiteral("Uploading"));
        for (const auto& job : state_.uploading) {
            // A file of zero bytes counts as complete, which avoids dividing by zero. The casts
            // keep the fraction: 3 of 12 bytes gives 0.25.
            const double fraction = job.total == 0 ? 1.0 : double(job.done) / double(job.total);
            group->add(new UploadRow(QStringLiteral("arrow.up"), Chip::Tone::neutral, q(job.name),
                                     q(uploadProgressText(job)), new FileBar(FileBar::Phase::uploading, fraction, 14)));
        }
        column_->addWidget(group);
    }
    if (!state_.failed.empty()) {
        auto* group = new RowGroup(QStringLiteral("Couldn't upload"));
        for (const auto& failure : state_.failed) {
            auto* retry = new TileButton(QStringLiteral("Retry"), true);
            // The id is copied because the handler outlives this loop, and `failure` refers into
            // state_, which the next setState replaces.
            const UUID id = failure.job.id;
            connect(retry, &QAbstractButton::clicked, this, [this, id] {
                if (actions_.retry) actions_.retry(id);
            });
            // A copy of the clock: a retired row may tick once more after the
            // list is gone.
            auto now = [clock = now_] { return clock ? clock() : std::chrono::system_clock::now(); };
            // Holds its own copy of the failure and reads the clock at every call, so the same
            // function gives the row's first text and each later one, even after state_ has
            // changed.
            auto detail = [failure, now] { return q(failure.message + " " + retryText(failure, now())); };
            auto* row = new UploadRow(QStringLiteral("exclamationmark.arrow.triangle.2.circlepath"), Chip::Tone::warn,
                                      q(failure.job.name), detail(),
                                      trailingPair(new Chip(QStringLiteral("Failed"), Chip::Tone::warn, true), retry));
            // The retry countdown moves once a second while the row is shown.
            auto* timer = new QTimer(row);
            // The row is both the timer's parent and the context of this connection, so the timer
            // and the captured pointer cannot outlast it.
            connect(timer, &QTimer::timeout, row, [row, detail] { row->detail()->setText(detail()); });
            timer->start(1000);
            group->add(row);
        }
        column_->addWidget(group);
    }
    if (!state_.waiting.empty()) {
        // The holder keeps the note 8 pixels below its group; added to the column directly, the
        // two would stand 20 apart.
        auto* holder = new QWidget;
        auto* stack = new QVBoxLayout(holder);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(px(8));
        auto* group = new RowGroup(QStringLiteral("Waiting for Wi-Fi"));
        for (const auto& job : state_.waiting) {
            auto* anyway = new TileButton(QStringLiteral("Upload anyway"), true);
            const UUID id = job.id;
            connect(anyway, &QAbstractButton::clicked, this, [this, id] {
                if (actions_.uploadAnyway) actions_.uploadAnyway(id);
            });
            group->add(new UploadRow(QStringLiteral("wifi"), Chip::Tone::neutral, q(job.name),
                                     q(UploadsTexts::waitingDetail(job)), anyway));
        }
        stack->addWidget(group);
        auto* footer = new QHBoxLayout;
        footer->setContentsMargins(px(4), 0, px(4), 0);
        footer->setSpacing(px(12));
        // The 50 MB is written out here and again in the pane's switch row; neither text reads it
        // from the engine, so a changed threshold means changing both.
        auto* note =
            new Footnote(QStringLiteral("On a metered connection, files over 50 MB wait so they don't use "
                                        "your mobile data. Turn this off below."));
        footer->addWidget(note, 1, Qt::AlignTop);
        // For a single waiting file the button on its row is enough, so the common one appears
        // from two files on.
        if (state_.waiting.size() >= 2) {
            auto* all = new QuietButton(QStringLiteral("Upload all anyway"));
            connect(all, &QAbstractButton::clicked, this, [this] {
                if (actions_.uploadAllAnyway) actions_.uploadAllAnyway();
            });
            footer->addWidget(all, 0, Qt::AlignTop);
        }
        stack->addLayout(footer);
        column_->addWidget(holder);
    }
    if (!state_.queued.empty()) {
        auto* group = new RowGroup(QStringLiteral("Up next"));
        // Draws at most queuedRows jobs, from the front of the queue. The line after them appears
        // only when moreQueuedText returns a text.
        for (std::size_t i = 0; i < state_.queued.size() && i < UploadsTexts::queuedRows; ++i) {
            const auto& job = state_.queued[i];
            group->add(new UploadRow(QStringLiteral("clock"), Chip::Tone::neutral, q(job.name),
                                     q(byteCountText(job.total)),
                                     new Chip(QStringLiteral("Queued"), Chip::Tone::neutral)));
        }
        if (auto more = UploadsTexts::moreQueuedText(state_.queued)) {
            auto* line = new QWidget;
            auto* layout = new QHBoxLayout(line);
            layout->setContentsMargins(px(16), 0, px(16), 0);
            layout->addWidget(makeText(q(*more), 12, QFont::Normal, Palette::inkTertiary));
            layout->addStretch();
            line->setFixedHeight(px(40));
            group->add(line);
        }
        column_->addWidget(group);
    }
}

// The table is built on the first call and kept. Its order is also the order of the combo box, so
// an index in one is an index in the other. Speeds are decimal bytes per second, 5 MB/s being
// 5,000,000, and 0 stands for no limit.
const std::vector<UploadsPane::SpeedChoice>& UploadsPane::speedChoices() {
    static const std::vector<SpeedChoice> choices{
        {"No limit", 0},       {"20 MB/s", 20'000'000}, {"10 MB/s", 10'000'000}, {"5 MB/s", 5'000'000},
        {"2 MB/s", 2'000'000}, {"1 MB/s", 1'000'000},   {"500 KB/s", 500'000}};
    return choices;
}

// The engine and the settings are kept by reference and must outlive the pane. All the widgets
// have to exist before the refresh at the end, which uses the list, the Recent holder, the switch
// and the speed box without checking them.
UploadsPane::UploadsPane(UploadEngine& engine, ComputerSettings& settings, QWidget* parent)
    : QWidget(parent), engine_(engine), settings_(settings) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(px(20));
    // The callbacks are matched by position. The first and the third take the same argument, so
    // swapping them would still compile and make Retry do the work of the other button.
    list_ =
        new UploadsList({[this](const UUID& job) { engine_.uploadAnyway(job); },
                         [this] { engine_.uploadWaitingAnyway(); }, [this](const UUID& job) { engine_.retry(job); }});
    column->addWidget(list_);
    // Keeps a fixed place between the list and the settings, so a Recent group that is made anew
    // returns to the same spot.
    recentHolder_ = new QVBoxLayout;
    recentHolder_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(recentHolder_);

    auto* settingsGroup = new RowGroup;
    // The initial true is only a starting value; refresh sets what the engine holds. The
    // refreshing_ test lets just the user's own changes through to the engine.
    wifi_ = new Switch(QStringLiteral("Wait for Wi-Fi for large uploads"), true, [this](bool on) {
        if (!refreshing_) engine_.setWaitForWiFi(on);
    });
    settingsGroup->add(new Row(QStringLiteral("Wait for Wi-Fi for large uploads"),
                               QStringLiteral("Files over 50 MB wait on metered connections."), wifi_));
    speed_ = new QComboBox;
    speed_->setAccessibleName(QStringLiteral("Upload speed"));
    speed_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    for (const auto& choice : speedChoices()) speed_->addItem(QString::fromUtf8(choice.label));
    // Qt emits activated only for a choice made by the user, not for setCurrentIndex, so this
    // handler needs no refreshing_ test.
    connect(speed_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < int(speedChoices().size()))
            engine_.setSpeedLimit(speedChoices()[index].bytesPerSecond);
    });
    settingsGroup->add(new Row(QStringLiteral("Upload speed"),
                               QStringLiteral("A limit leaves room for calls and streaming while big files upload."),
                               speed_));
    column->addWidget(settingsGroup);

    // One loop can connect them all because the signals share one type; a signal of this class
    // with other parameters would not fit in the list and needs its own connect.
    for (auto signal :
         {&UploadEngine::jobsChanged, &UploadEngine::queuedChanged, &UploadEngine::waitingForWiFiChanged,
          &UploadEngine::failuresChanged, &UploadEngine::keysRejectedChanged, &UploadEngine::hasCredentialsChanged,
          &UploadEngine::networkMeteredChanged, &UploadEngine::recentUploadsChanged,
          &UploadEngine::uploadedCountChanged, &UploadEngine::waitForWiFiChanged, &UploadEngine::speedLimitChanged})
        connect(&engine_, signal, this, &UploadsPane::refresh);
    // The paused sentence also depends on whether the vault is unlocked, which comes from the
    // settings and not from the engine.
    connect(&settings_, &ComputerSettings::changed, this, &UploadsPane::refresh);
    refresh();
}

// Reads everything afresh whichever signal arrived, so the order in which signals come does not
// matter. The list compares states for itself; the Recent group is remade each time.
void UploadsPane::refresh() {
    UploadsState state;
    state.uploading = engine_.jobs();
    state.waiting = engine_.waitingForWiFi();
    state.failed = engine_.failures();
    state.queued = engine_.queued();
    state.uploadedCount = engine_.uploadedCount();
    state.metered = engine_.networkMetered();
    state.paused = UploadsTexts::pausedSentence(engine_.keysRejected(), engine_.usesService(), engine_.hasCredentials(),
                                                settings_.vaultUnlocked());
    list_->setState(std::move(state));

    // The pointer is cleared because the old group is about to be deleted, and nothing replaces it
    // when there is nothing recent to show. The press on Clear may itself lead here, hence retire
    // and not a direct delete.
    if (recent_) {
        retire(recent_);
        recent_ = nullptr;
    }
    const auto shown = UploadsTexts::recentShown(engine_.recentUploads(), engine_.jobs());
    if (!shown.empty()) {
        recent_ = new QWidget;
        auto* stack = new QVBoxLayout(recent_);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(px(8));
        auto* header = new QHBoxLayout;
        header->setContentsMargins(px(4), 0, px(4), 0);
        header->addWidget(makeText(QStringLiteral("Recent"), 12, QFont::Normal, Palette::inkTertiary));
        header->addStretch();
        auto* clear = new QuietButton(QStringLiteral("Clear"));
        connect(clear, &QAbstractButton::clicked, this, [this] { engine_.clearRecentUploads(); });
        header->addWidget(clear);
        stack->addLayout(header);
        auto* group = new RowGroup;
        // Taken once, so that all the rows are measured against the same moment. These texts have
        // no timer and move on only with the next refresh.
        const auto now = std::chrono::system_clock::now();
        for (const auto& entry : shown)
            group->add(new UploadRow(QStringLiteral("checkmark"), Chip::Tone::neutral, q(entry.name),
                                     q(UploadsTexts::recentDetail(entry, now)),
                                     new Chip(QStringLiteral("In the cloud"), Chip::Tone::good)));
        stack->addWidget(group);
        recentHolder_->addWidget(recent_);
    }

    // The flag is up only around setChecked, so a value just read from the engine is not written
    // back to it as if the user had flipped the switch.
    refreshing_ = true;
    wifi_->setChecked(engine_.waitForWiFi());
    refreshing_ = false;
    const auto limit = engine_.speedLimit();
    // Looks for an exact match: 5,000,000 selects index 3, while 3,000,000 matches nothing and
    // leaves -1.
    int index = -1;
    for (std::size_t i = 0; i < speedChoices().size(); ++i)
        if (speedChoices()[i].bytesPerSecond == limit) index = static_cast<int>(i);
    // A limit none of the choices names (set outside this pane) shows no choice.
    speed_->setCurrentIndex(index);
}

}  // namespace tarnu
