/*
 * Builds three of the launcher's panels: the actions for the selected row, the move screen for big
 * files and the upload activity. Each panel has a refresh that reads the model and brings its
 * widgets in line, and clicks go back to the model. The move screen copies the model's values into
 * one state, turns that into list items and lets a windowed list make and refill cells from it,
 * while the other two make new lines on every refresh. Widgets are mostly placed by hand from the
 * top down, so a height measured early in a pass decides where the later parts go.
 */
#include "Tarnu/Launcher/LauncherScreens.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <numeric>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/RollingText.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Design/UsageBar.h"
#include "Tarnu/Launcher/FileBar/FileBar.h"
#include "Tarnu/Launcher/LauncherFooter.h"
#include "Tarnu/Launcher/LauncherRowView.h"
#include "Tarnu/Launcher/LauncherView.h"
#include "Tarnu/Settings/Kit/SettingsFormat.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"

namespace tarnu {

namespace {

using MoveRow = LauncherModel::MoveRow;

QString text(const std::string& value) { return QString::fromStdString(value); }

// Names come from the disk and from other people: always plain text.
WrappedText* line(QWidget* parent, double size, AdaptiveColor color, bool wrap = false) {
    auto* label = new WrappedText({}, size, color);
    label->setParent(parent);
    label->setWordWrap(wrap);
    return label;
}

// The spring the counts change with, without overshoot.
const Animation spring{.kind = Animation::Kind::spring, .response = 0.25, .dampingFraction = 1};

// A box of one colour with rounded continuous corners behind its children.
class FilledBox : public QWidget {
  public:
    FilledBox(AdaptiveColor fill, double radius, QWidget* parent) : QWidget(parent), fill_(fill), radius_(radius) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.fillPath(continuousRect(QRectF(rect()), radius_), fill_.resolve(this));
    }

  private:
    AdaptiveColor fill_;
    double radius_;
};

// The move screen's section header: its title and, while the mover scans,
// the design system's smallest spinner 8 points after the text.
class MoveSectionHeader : public LauncherSectionHeader {
  public:
    explicit MoveSectionHeader(QWidget* parent)
        : LauncherSectionHeader(parent), spinner_(new ArcSpinner(BusyLabel::spinnerSide(ControlSize::mini), this)) {
        spinner_->setObjectName("launcherMoveHeaderSpinner");
        spinner_->hide();
    }
    // The list refills its cells, so a header can get another title at any time. The spinner is
    // placed again here because its position follows the title's width.
    void setHeader(const QString& title, bool spinning) {
        setTitle(title);
        spinning_ = spinning;
        place();
    }

  protected:
    void resizeEvent(QResizeEvent*) override { place(); }

  private:
    // The same text area and font the header draws its title with.
    void place() {
        const QRectF area = QRectF(rect()).adjusted(12, 8, -12, -4);
        const QFontMetricsF metrics(designFont(15, QFont::Normal, FontDesign::serif));
        // The title's width is capped so that the spinner stays inside the area. With an area from
        // 12 to 648 and a spinner 10 wide, room is 618: a title of 100 puts the spinner at 120,
        // and one of 900 puts it at 638, ending exactly at 648.
        const double room = std::max(0.0, area.width() - 8 - spinner_->width());
        const double x = area.left() + std::min(metrics.horizontalAdvance(title()), room) + 8;
        spinner_->move(static_cast<int>(std::lround(x)),
                       static_cast<int>(std::lround(area.center().y() - spinner_->height() / 2.0)));
        spinner_->setVisible(spinning_);
    }

    ArcSpinner* spinner_;
    bool spinning_ = false;
};

}  // namespace

// ---- The actions list

ActionLine::ActionLine(LauncherAction action, bool highlighted, QWidget* parent)
    : QWidget(parent), action_(action), highlighted_(highlighted) {
    setFixedHeight(40);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(text(std::string(title(action))));
    const auto hint = shortcutHint(action);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 12, 0);
    // The title is painted, not laid out. The stretch takes its space and pushes the key chip to
    // the right edge.
    row->addStretch(1);
    if (!hint.empty()) {
        auto* chip = new KeyChip(text(std::string(hint)), this);
        chip->setObjectName("actionKey");
        // Presses on the chip fall through to the line, so the whole width answers a click.
        chip->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(chip, 0, Qt::AlignVCenter);
    }
    if (highlighted_) addRaisedShadow(this);
}

// Decides the title's colour in paintEvent and nothing else here. A new action that deletes
// something has to be added to get the danger colour.
bool ActionLine::danger() const {
    return action_ == LauncherAction::removeFromCloud || action_ == LauncherAction::deleteCollection;
}

QSize ActionLine::sizeHint() const { return {400, 40}; }

void ActionLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    if (highlighted_) {
        paintRaisedFill(painter, QRectF(rect()), 12, this);
        const auto border = raisedBorder(12);
        painter.setPen(QPen(border.color.resolve(this), border.width));
        painter.setBrush(Qt::NoBrush);
        // A stroke is centred on its path, so the inset of 0.5 keeps a border one point wide
        // inside the widget instead of losing its outer half.
        painter.drawPath(continuousRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12));
    }
    painter.setFont(designFont(13.5, QFont::Normal));
    painter.setPen((danger() ? Palette::danger : Palette::ink).resolve(this));
    painter.drawText(QRectF(12, 0, width() - 24, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     text(std::string(title(action_))));
}

// Acts on the press, not the release. Nothing follows the emit, as the handler may lead to a
// refresh that gives this line up for deletion.
void ActionLine::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    emit clicked();
}

LauncherActionsList::LauncherActionsList(LauncherModel& model, std::function<void()> onDone, QWidget* parent)
    : QWidget(parent), model_(model), onDone_(std::move(onDone)) {
    setObjectName("launcherActionsList");
    header_ = new LauncherSectionHeader(this);
}

QString LauncherActionsList::headerText() const { return header_->title(); }

// Counts the lines of the last refresh, so it is right only after one. Five lines add 5 * 42 = 210
// to the header's height.
int LauncherActionsList::naturalHeight() const {
    return header_->sizeHint().height() + static_cast<int>(lines_.size()) * (40 + 2);
}

// Makes all lines anew from the selected row. The old ones go through deleteLater because a
// refresh can come from a click on one of them, whose handler is then still running. Without a
// selected row the list ends up with no lines.
void LauncherActionsList::refresh() {
    for (auto* old : lines_) old->deleteLater();
    lines_.clear();
    auto row = model_.selectedRow();
    if (!row) return;
    header_->setTitle(text(model_.actionsTitle(*row)));
    const int headerHeight = header_->sizeHint().height();
    header_->setGeometry(0, 0, width(), headerHeight);
    int top = headerHeight + 2;
    const auto actions = model_.actions(*row);
    for (std::size_t i = 0; i < actions.size(); ++i) {
        auto* lineView = new ActionLine(actions[i], static_cast<int>(i) == model_.actionSelection(), this);
        lineView->setGeometry(0, top, width(), 40);
        lineView->show();
        // The action and the row are captured by value, so a click acts on the row this line was
        // made for, even when the selection has moved since.
        connect(lineView, &ActionLine::clicked, this, [this, action = actions[i], value = *row] {
            // The highlight stays where the keys put it.
            QPointer<LauncherModel> guard(&model_);
            guard->perform(action, value);
            // If the action deleted the model, the guard is null by now and the test stops before
            // reading it.
            if (guard && guard->closesAfterRun() && onDone_) onDone_();
        });
        lines_.push_back(lineView);
        top += 42;
    }
}

// ---- The move screen

MoveScreenState moveScreenState(LauncherModel& model) {
    auto& mover = model.mover();
    // All values are taken together, so the rows, the counts and the selection on screen belong to
    // the same moment. Cells bound later read this copy and not the mover.
    return {.rows = model.moveRows(),
            .movedCount = mover.movedItems().size(),
            .movedBytes = mover.movedBytes(),
            .scanning = mover.scanning(),
            .hasCandidates = !mover.candidates().empty(),
            .query = model.query(),
            .selection = model.selection(),
            .listTop = model.listTop()};
}

// Callers use the count as an index too: it is taken as the place of the first row that is not on
// its way. That holds only while the rows with a step come first.
int movingCount(const std::vector<MoveRow>& rows) {
    return static_cast<int>(
        std::count_if(rows.begin(), rows.end(), [](const MoveRow& r) { return r.step.has_value(); }));
}

// Puts the section headers between the rows. Five rows with two moving give the moving header,
// rows 0 and 1, the biggest-files header, then rows 2 to 4. When all rows are moving, no index
// reaches the second header, and the note below the list takes over its part. A row's id is its
// path, so it stays the same when the row changes place.
std::vector<LauncherListItem> moveItems(const std::vector<MoveRow>& rows, int moving, bool scanning) {
    std::vector<LauncherListItem> items;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int index = static_cast<int>(i);
        if (index == 0 && moving > 0)
            items.push_back({.id = "header:moving", .title = "Moving", .sizeKey = "header", .estimate = 34});
        if (index == moving)
            items.push_back({.id = "header:biggest",
                             .title = biggestFilesTitle,
                             .spinner = scanning,
                             .sizeKey = "header",
                             .estimate = 34});
        items.push_back({.id = rows[i].candidate.url.string(), .row = index, .sizeKey = "move", .estimate = 52});
    }
    return items;
}

std::string movedBannerText(std::size_t count, std::uint64_t bytes) {
    return std::to_string(count) + " on Tarnu and checked. Their originals still take " + byteCountText(bytes) +
           " here.";
}

// Scanning is tested first, since an unfinished scan cannot yet say that there is nothing. The
// header is left out only when files are moving and a scan is running at the same time.
MoveNote moveEmptyNote(const MoveScreenState& state, int moving) {
    MoveNote note;
    note.header = !(moving > 0 && state.scanning);
    if (state.scanning)
        note.line = "Looking for big files…";
    else if (state.hasCandidates)
        note.line = "No big files match “" + state.query + "”.";
    else
        note.line = "Nothing over " + byteCountText(Mover::bigFileBytes) + " in your home folder.";
    return note;
}

MoveRowView::MoveRowView(QWidget* parent) : QWidget(parent) {
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(52);
}

QSize MoveRowView::sizeHint() const { return {640, 52}; }

// Refills the cell for another row or a new step. A bar exists only while the file is copied or
// uploaded: it is kept and given the new fraction as long as the phase is the same, and replaced
// when copying turns into uploading. In all other cases bar_ is null, which paintEvent takes as
// leave to use the full width.
void MoveRowView::setRow(const MoveRow& row, bool selected) {
    row_ = row;
    selected_ = selected;
    setAccessibleName(text(row_.candidate.url.filename().string()));
    const bool bar =
        row_.step && (row_.step->kind == Mover::Step::Kind::copying || row_.step->kind == Mover::Step::Kind::uploading);
    if (bar) {
        const auto phase =
            row_.step->kind == Mover::Step::Kind::copying ? FileBar::Phase::copying : FileBar::Phase::uploading;
        if (!bar_ || bar_->phase() != phase) {
            // May be null when the row has just got its first bar, and deleting null does nothing.
            delete bar_;
            bar_ = new FileBar(phase, row_.step->fraction, 14, std::nullopt, this);
            bar_->show();
        } else {
            bar_->setFraction(row_.step->fraction);
        }
    } else if (bar_) {
        delete bar_;
        bar_ = nullptr;
    }
    // The row's size has not changed, so Qt sends no resize event of its own, yet a new bar needs
    // its place. The handler ignores its argument, which makes null fine here.
    resizeEvent(nullptr);
    update();
}

void MoveRowView::resizeEvent(QResizeEvent*) {
    if (!bar_) return;
    const QSize hint = bar_->sizeHint();
    // Right-aligned and centred in height: in a row of 660 by 52, a bar that asks for 120 by 14
    // goes to x 528 and y 19, and the text then ends at 516.
    bar_->setGeometry(width() - 12 - hint.width(), (height() - hint.height()) / 2, hint.width(), hint.height());
}

void MoveRowView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    const QRectF box = rect();
    if (selected_) painter.fillPath(continuousRect(box, 12), Palette::selection.resolve(this));
    // The check: filled ink with a tick when checked, an outline otherwise;
    // rows on their way show no check.
    const QRectF check(12, (height() - 18) / 2.0, 18, 18);
    if (!row_.step) {
        if (row_.checked) {
            painter.fillPath(continuousRect(check, 5), Palette::solid.resolve(this));
            Symbol::paint(painter, "checkmark", 11, true, Palette::onSolid.resolve(this), check);
        } else {
            painter.setPen(QPen(Palette::inkTertiary.resolve(this), 1.2));
            painter.setBrush(Qt::NoBrush);
            // The inset of 0.6 is half the pen's width, so the outline's outer edge matches the
            // filled check.
            painter.drawPath(continuousRect(check.adjusted(0.6, 0.6, -0.6, -0.6), 5));
        }
    }
    // The check's left edge at 12, its 18 points and a gap of 12. It stays the same for rows
    // without a check, so all titles line up.
    const double left = 42;
    const double right = bar_ ? bar_->x() - 12 : width() - 12.0;
    painter.setFont(designFont(13.5, QFont::Medium));
    painter.setPen(Palette::ink.resolve(this));
    const QFontMetricsF titleMetrics(painter.font());
    // Shortened in the middle, which keeps both the start of the name and its extension readable.
    painter.drawText(
        QRectF(left, 8, right - left, 20), Qt::AlignLeft | Qt::AlignVCenter,
        titleMetrics.elidedText(text(row_.candidate.url.filename().string()), Qt::ElideMiddle, right - left));
    painter.setFont(designFont(12, QFont::Normal));
    painter.setPen(Palette::inkTertiary.resolve(this));
    std::string second = byteCountText(row_.candidate.size) + " · " + row_.candidate.folderPath();
    // A step with a bar is told by the bar, so only the other steps put their label in front of
    // the size and folder.
    if (row_.step && !bar_) second = row_.step->label() + " · " + second;
    const QFontMetricsF secondMetrics(painter.font());
    painter.drawText(QRectF(left, 28, right - left, 16), Qt::AlignLeft | Qt::AlignVCenter,
                     secondMetrics.elidedText(text(second), Qt::ElideRight, right - left));
}

void MoveRowView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    emit clicked();
}

LauncherMoveScreen::LauncherMoveScreen(LauncherModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("launcherMoveScreen");
    banner_ = new FilledBox(Palette::goodSoft, 12, this);
    banner_->setObjectName("launcherMovedBanner");
    auto* bannerRow = new QHBoxLayout(banner_);
    bannerRow->setContentsMargins(12, 8, 12, 8);
    bannerRow->setSpacing(10);
    bannerRow->addWidget(new Symbol("checkmark.circle.fill", 14, false, Palette::good), 0, Qt::AlignVCenter);
    bannerLabel_ = line(banner_, 12.5, Palette::ink, true);
    bannerLabel_->setObjectName("launcherMovedText");
    bannerRow->addWidget(bannerLabel_, 1);
    bannerRow->addSpacing(8);
    auto* label = new QWidget;
    auto* labelRow = new QHBoxLayout(label);
    labelRow->setContentsMargins(0, 0, 0, 0);
    labelRow->setSpacing(8);
    labelRow->addWidget(makeText("Move originals to Trash", 12.5, QFont::Medium));
    labelRow->addWidget(new KeyChip("Ctrl+⌫"));
    auto* trash = new TileButton(label, true, banner_);
    trash->setObjectName("launcherTrashOriginals");
    connect(trash, &QAbstractButton::clicked, this, [this] { model_.confirmTrashOriginals(); });
    bannerRow->addWidget(trash, 0, Qt::AlignVCenter);
    banner_->installEventFilter(this);

    list_ = new WindowedList(
        listHeight, 2, [this](const LauncherListItem& item, QWidget* parent) { return makeCell(item, parent); },
        [this](QWidget* cell, const LauncherListItem& item) { bindCell(cell, item); }, this);
    list_->setObjectName("launcherMoveList");
    // The scroll position goes round through the model: the list asks for a top here, and
    // showState hands the model's value back with the items.
    connect(list_, &WindowedList::topWanted, this, [this](int top) { model_.setListTop(top); });
    connect(list_, &WindowedList::limitChanged, this, [this](int limit) { model_.setListTopLimit(limit); });

    note_ = new QWidget(this);
    note_->setObjectName("launcherMoveNote");
    noteHeader_ = new LauncherSectionHeader(note_);
    noteLine_ = line(note_, 13, Palette::inkSecondary);
    noteLine_->setObjectName("launcherMoveNoteLine");
    noteLine_->setAlignment(Qt::AlignCenter);
}

// isVisibleTo asks whether a part would show once this screen does, so these three answers also
// hold while the launcher itself is not on screen.
QString LauncherMoveScreen::bannerText() const { return banner_->isVisibleTo(this) ? bannerLabel_->text() : QString(); }
QString LauncherMoveScreen::noteLine() const { return note_->isVisibleTo(this) ? noteLine_->text() : QString(); }
bool LauncherMoveScreen::noteHeaderShown() const { return note_->isVisibleTo(this) && noteHeader_->isVisibleTo(note_); }

// What is left for the list after the banner and the note, each with a gap of 2. A listHeight of
// 400 with a banner of 44 and no note leaves 354. The heights and the visibility come from
// showState, so both parts must be settled before this is called.
double LauncherMoveScreen::listHeightNow() const {
    double h = listHeight;
    if (banner_->isVisibleTo(this)) h -= bannerHeight_ + 2;
    if (note_->isVisibleTo(this)) h -= noteHeight_ + 2;
    return h;
}

void LauncherMoveScreen::refresh() { showState(moveScreenState(model_)); }

// The order of steps matters. The state is stored first because bindCell reads its rows from it.
// The banner and the note are measured next, as the list gets only the height they leave. The note
// is placed last, since it sits under the list's content, whose height follows from the items just
// set.
void LauncherMoveScreen::showState(const MoveScreenState& state) {
    state_ = state;
    // Before the first layout the width is 0, and wrapped text could not be measured against that.
    const int width = this->width() > 0 ? this->width() : 660;
    const int moving = movingCount(state_.rows);
    double top = 0;

    // The banner, measured at the width it is given.
    const bool banner = state_.movedCount > 0;
    banner_->setVisible(banner);
    if (banner) {
        bannerLabel_->setText(text(movedBannerText(state_.movedCount, state_.movedBytes)));
        // heightForWidth gives a negative number when nothing in the layout depends on the width,
        // and the size hint is used then.
        const int h = banner_->layout()->heightForWidth(width) > 0 ? banner_->layout()->heightForWidth(width)
                                                                   : banner_->sizeHint().height();
        banner_->setGeometry(0, 0, width, h);
        bannerHeight_ = h + 4;  // the 4 points below the card belong to it
        top += bannerHeight_ + 2;
    }

    // The note, when no candidate is listed.
    const bool noteShown = static_cast<int>(state_.rows.size()) == moving;
    note_->setVisible(noteShown);
    if (noteShown) {
        const auto note = moveEmptyNote(state_, moving);
        noteHeader_->setVisible(note.header);
        noteHeader_->setTitle(biggestFilesTitle);
        noteLine_->setText(text(note.line));
        int noteTop = 0;
        if (note.header) {
            const int hh = noteHeader_->sizeHint().height();
            noteHeader_->setGeometry(0, 0, width, hh);
            noteTop = hh + 2;
        }
        const int lineHeight = std::max(64, noteLine_->sizeHint().height());
        noteLine_->setGeometry(0, noteTop, width, lineHeight);
        // With a header of 34 points this is 34 + 2 + 64 = 100, without it 64, as long as the text
        // fits the minimum height.
        noteHeight_ = noteTop + lineHeight;
    }

    auto items = moveItems(state_.rows, moving, state_.scanning);
    // The selection counts rows, while the list wants an index among the items, headers included.
    // With two rows moving, row 3 is item 5, as both headers stand before it. A selection that
    // matches no row leaves this empty.
    std::optional<int> selected;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].row && *items[i].row == state_.selection) selected = static_cast<int>(i);
    const double listH = listHeightNow();
    list_->setGeometry(0, static_cast<int>(top), width, static_cast<int>(std::max(0.0, listH)));
    list_->setItems(std::move(items), selected, state_.listTop);
    if (noteShown)
        note_->setGeometry(0, static_cast<int>(top + list_->contentHeight() + 2), width, static_cast<int>(noteHeight_));
}

QWidget* LauncherMoveScreen::makeCell(const LauncherListItem& item, QWidget* parent) {
    if (item.sizeKey == "header") {
        auto* header = new MoveSectionHeader(parent);
        return header;
    }
    auto* row = new MoveRowView(parent);
    // The cell is refilled as the list moves, so the index and the path are read at the click.
    // Values captured here would belong to whatever row the cell showed first.
    connect(row, &MoveRowView::clicked, this, [this, row] {
        const int index = row->property("rowIndex").toInt();
        if (model_.selection() != index) model_.setSelection(index);
        // Rows on their way keep their check; the model leaves them alone.
        model_.toggleCheck(row->row().candidate.url.string());
    });
    return row;
}

void LauncherMoveScreen::bindCell(QWidget* cell, const LauncherListItem& item) {
    if (auto* header = dynamic_cast<MoveSectionHeader*>(cell)) {
        header->setHeader(QString::fromStdString(item.title), item.spinner);
        header->setProperty("spinner", item.spinner);
        return;
    }
    auto* row = dynamic_cast<MoveRowView*>(cell);
    // An item whose row lies beyond the present state leaves the cell as it was instead of reading
    // past the end of the rows.
    if (!row || !item.row || *item.row >= static_cast<int>(state_.rows.size())) return;
    row->setProperty("rowIndex", *item.row);
    row->setRow(state_.rows[static_cast<std::size_t>(*item.row)], *item.row == state_.selection);
}

// ---- The upload activity screen

bool problemShown(const LauncherUploads& uploads) { return uploads.keysRejected || uploads.lastError.has_value(); }

// A stored error goes before the fixed sentence about the keys. Call it only when problemShown is
// true, since without an error it speaks of rejected keys whatever the flag says.
std::string problemText(const LauncherUploads& uploads) {
    return uploads.lastError ? *uploads.lastError : std::string("R2 rejected your keys.");
}

// The number of places depends on what else is on the screen: 3, one more when nothing is
// uploading, one less for the Wi-Fi block and one less for the problem box. An idle screen without
// notices lists 4, and a busy one with both notices 1. A file whose id is still among the jobs is
// passed over without using up a place.
std::vector<LauncherUploads::Recent> recentList(const LauncherUploads& uploads) {
    int n =
        3 + (uploads.jobs.empty() ? 1 : 0) - (uploads.waitingForWiFi.empty() ? 0 : 1) - (problemShown(uploads) ? 1 : 0);
    // The lowest sum above is already 1, so this takes effect only if the terms are changed.
    n = std::max(n, 1);
    std::vector<LauncherUploads::Recent> list;
    for (const auto& recent : uploads.recent) {
        if (static_cast<int>(list.size()) >= n) break;
        const bool running = std::any_of(uploads.jobs.begin(), uploads.jobs.end(),
                                         [&](const LauncherUploads::Job& job) { return job.id == recent.id; });
        if (!running) list.push_back(recent);
    }
    return list;
}

std::string wifiWaitText(const std::vector<LauncherUploads::Job>& waiting) {
    std::uint64_t total = 0;
    for (const auto& job : waiting) total += job.total;
    return std::to_string(waiting.size()) + " file" + (waiting.size() == 1 ? "" : "s") + ", " + byteCountText(total) +
           " · metered network";
}

// No jobs give "Uploading" and two give "Uploading · 2". The header stays on screen either way.
std::string uploadsHeader(std::size_t jobs) {
    return jobs == 0 ? std::string("Uploading") : "Uploading · " + std::to_string(jobs);
}

// One file reads "1 file is", while 0 and 3 read "0 files are" and "3 files are".
std::string idleLine(int uploadedCount) {
    return "Nothing uploading. " + std::to_string(uploadedCount) + " file" + (uploadedCount == 1 ? " is" : "s are") +
           " on the drive.";
}

std::string cacheText(std::uint64_t usage, std::uint64_t limit) {
    return byteCountText(usage) + " of " + byteCountText(limit) + " for cached files";
}

// A limit of 0 is taken as 1 byte, which avoids dividing by zero: no usage gives 0 and any usage
// gives 1. Usage of 2 GB under a limit of 8 GB gives 0.25, and usage above the limit stays at 1.
double cacheFraction(std::uint64_t usage, std::uint64_t limit) {
    return std::clamp(static_cast<double>(usage) / static_cast<double>(limit == 0 ? 1 : limit), 0.0, 1.0);
}

namespace {

// The Wi-Fi tile: three arcs and a dot over the subtle fill.
class WifiTile : public QWidget {
  public:
    explicit WifiTile(QWidget* parent) : QWidget(parent) { setFixedSize(32, 32); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.fillPath(continuousRect(QRectF(rect()), 9), Palette::fill.resolve(this));
        const QColor ink = Palette::inkSecondary.resolve(this);
        painter.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap));
        // The common centre lies below the tile's middle because only the top quarter of each
        // circle is drawn: drawArc counts in sixteenths of a degree, here from 45 degrees through
        // 90 more. The largest arc, of radius 11, therefore peaks at y 10.
        const QPointF centre(16, 21);
        for (double r : {4.0, 7.5, 11.0})
            painter.drawArc(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
        painter.setPen(Qt::NoPen);
        painter.setBrush(ink);
        painter.drawEllipse(centre, 1.4, 1.4);
    }
};

// One running upload: the name over its progress line, the bar at the end.
class ActivityRow : public QWidget {
  public:
    ActivityRow(const LauncherUploads::Job& job, QWidget* parent) : QWidget(parent), job_(job) {
        setFixedHeight(52);
        // A file of 0 bytes counts as done, which also avoids dividing by zero. The fraction is
        // fixed for this row's life, as progress arrives with a new row at the next refresh.
        const double fraction = job.total == 0 ? 1.0 : static_cast<double>(job.done) / static_cast<double>(job.total);
        bar_ = new FileBar(FileBar::Phase::uploading, fraction, 14, std::nullopt, this);
    }

  protected:
    void resizeEvent(QResizeEvent*) override {
        const QSize hint = bar_->sizeHint();
        bar_->setGeometry(width() - 12 - hint.width(), (height() - hint.height()) / 2, hint.width(), hint.height());
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        // The bar got its place in resizeEvent, which Qt delivers before the first paint.
        const double right = bar_->x() - 12;
        painter.setFont(designFont(13.5, QFont::Medium));
        painter.setPen(Palette::ink.resolve(this));
        painter.drawText(QRectF(12, 8, right - 12, 20), Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetricsF(painter.font()).elidedText(text(job_.name), Qt::ElideMiddle, right - 12));
        painter.setFont(designFont(12, QFont::Normal));
        painter.setPen(Palette::inkTertiary.resolve(this));
        std::string progress = byteCountText(job_.done) + " of " + byteCountText(job_.total);
        // Without a measured speed the line ends after the amounts, so a job that stands still
        // does not show a rate of zero.
        if (job_.bytesPerSecond > 0)
            progress += " · " + byteCountText(static_cast<std::uint64_t>(job_.bytesPerSecond)) + "/s";
        painter.drawText(QRectF(12, 28, right - 12, 16), Qt::AlignLeft | Qt::AlignVCenter, text(progress));
    }

  private:
    LauncherUploads::Job job_;
    FileBar* bar_;
};

// One recent upload; a click shows it in the file manager.
class RecentUploadRow : public QWidget {
  public:
    RecentUploadRow(const LauncherUploads::Recent& recent, std::string when, std::function<void()> click,
                    QWidget* parent)
        : QWidget(parent), recent_(recent), when_(std::move(when)), click_(std::move(click)) {
        setFixedHeight(44);
        setCursor(Qt::PointingHandCursor);
        setToolTip("Show in file manager");
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.setFont(designFont(12, QFont::Normal));
        painter.setPen(Palette::inkTertiary.resolve(this));
        const QString trailing = text(byteCountText(recent_.size) + " · " + when_);
        const double trailingWidth = QFontMetricsF(painter.font()).horizontalAdvance(trailing) + 2;
        painter.drawText(QRectF(width() - 12 - trailingWidth, 0, trailingWidth, height()),
                         Qt::AlignRight | Qt::AlignVCenter, trailing);
        // The size and time are measured first and keep their full width, and the name gets the
        // rest. In a row 660 wide with 150 for the trailing text, the name ends at 486 and is
        // shortened beyond that.
        const double right = width() - 24 - trailingWidth;
        painter.setFont(designFont(13.5, QFont::Normal));
        painter.setPen(Palette::ink.resolve(this));
        painter.drawText(QRectF(12, 0, right - 12, height()), Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetricsF(painter.font()).elidedText(text(recent_.name), Qt::ElideMiddle, right - 12));
    }
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && click_) click_();
    }

  private:
    LauncherUploads::Recent recent_;
    std::string when_;
    std::function<void()> click_;
};

}  // namespace

LauncherActivityScreen::LauncherActivityScreen(LauncherModel& model, std::function<void()> onDone, QWidget* parent)
    : QWidget(parent), model_(model), onDone_(std::move(onDone)) {
    setObjectName("launcherActivityScreen");
}

// What the last showUploads put on screen, from the top down. A problem's message is held here in
// full, even where its label is cut.
QStringList LauncherActivityScreen::texts() const { return texts_; }
QStringList LauncherActivityScreen::recentNames() const { return recent_; }

void LauncherActivityScreen::refresh() { showUploads(model_.uploads()); }

// Makes the whole screen again from the uploads given, so nothing carries over between calls
// except the count the header last showed. Every section moves the running top on, and its final
// value becomes the natural height.
void LauncherActivityScreen::showUploads(const LauncherUploads& uploads) {
    // Deleted later and not at once, because this can be reached from the click handler of one of
    // these rows. Direct children are enough, as each takes its own children along.
    for (auto* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->deleteLater();
    // The old widgets live on until the event loop deletes them, and would show beneath the new
    // ones until then.
    for (auto* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->hide();
    // Both pointed at boxes that are now waiting to be deleted, and are set again only if their
    // section is shown this time.
    problem_ = nullptr;
    wifi_ = nullptr;
    texts_.clear();
    recent_.clear();
    const int width = this->width() > 0 ? this->width() : 660;
    int top = 0;
    // Stacks a widget under the ones before it: one of 52 points at top 0 puts the next at 54. The
    // call to show is needed because a child added to a parent already on screen starts out
    // hidden.
    auto place = [&](QWidget* widget, int height, int below = 0) {
        widget->setGeometry(0, top, width, height);
        widget->show();
        top += height + below + 2;
    };
    auto header = [&](const QString& title) {
        auto* view = new LauncherSectionHeader(this);
        view->setTitle(title);
        texts_ << title;
        place(view, view->sizeHint().height());
    };

    if (problemShown(uploads)) {
        auto* box = new FilledBox(Palette::warnSoft, 12, this);
        box->setObjectName("launcherUploadProblem");
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(12, 10, 12, 10);
        row->setSpacing(10);
        row->addWidget(new Symbol("exclamationmark.triangle", 14, false, Palette::warn), 0, Qt::AlignVCenter);
        const QString message = text(problemText(uploads));
        auto* label = line(box, 12.5, Palette::ink, true);
        // Cut before the box is measured below, so its height fits the lines that are really
        // shown.
        label->setText(LauncherView::cutToLines(message, label->font(), width - 60, 2));
        row->addWidget(label, 1);
        texts_ << message;
        place(box, std::max(row->heightForWidth(width), row->sizeHint().height()), 4);
        problem_ = box;
    }
    if (!uploads.waitingForWiFi.empty()) {
        auto* block = new QWidget(this);
        block->setObjectName("launcherWifiWait");
        auto* row = new QHBoxLayout(block);
        row->setContentsMargins(12, 0, 12, 0);
        row->setSpacing(12);
        row->addWidget(new WifiTile(block), 0, Qt::AlignVCenter);
        auto* lines = new QWidget(block);
        auto* column = new QVBoxLayout(lines);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        column->addWidget(makeText("Waiting for Wi-Fi", 14, QFont::Medium, Palette::ink));
        const QString second = text(wifiWaitText(uploads.waitingForWiFi));
        column->addWidget(makeText(second, 12, QFont::Normal, Palette::inkTertiary));
        row->addWidget(lines, 0, Qt::AlignVCenter);
        row->addStretch(1);
        texts_ << "Waiting for Wi-Fi" << second;
        place(block, 52);
        wifi_ = block;
    }

    // The header's count rolls with the spring as jobs come and go.
    {
        auto font = designFont(15, QFont::Normal, FontDesign::serif);
        const QString title = text(uploadsHeader(uploads.jobs.size()));
        // The view is new on every refresh, so it starts with the count shown before and is then
        // set to the present one. Going from two jobs to one starts at "Uploading · 2" and rolls
        // to "Uploading · 1". The first time there is no earlier count, and the title simply
        // appears.
        auto* view = new RollingText(shownJobs_ ? text(uploadsHeader(*shownJobs_)) : title, font, Palette::ink, this);
        view->setObjectName("launcherUploadsHeader");
        if (shownJobs_ && *shownJobs_ != uploads.jobs.size())
            view->setText(title, Animation::unlessReduced(spring, reduceMotion()));
        // Stored after the comparison, which would otherwise find the two counts equal and never
        // roll.
        shownJobs_ = uploads.jobs.size();
        texts_ << title;
        place(view, 34);
        // In line with the section headers' text.
        view->setGeometry(12, view->y(), width - 12, 34);
    }
    if (uploads.jobs.empty()) {
        const QString idle = text(idleLine(uploads.uploadedCount));
        auto* label = line(this, 13, Palette::inkSecondary);
        label->setObjectName("launcherIdleLine");
        label->setText(idle);
        label->setContentsMargins(12, 0, 12, 0);
        texts_ << idle;
        place(label, 44);
    }
    for (const auto& job : uploads.jobs) {
        texts_ << text(job.name);
        place(new ActivityRow(job, this), 52);
    }
    const auto recents = recentList(uploads);
    if (!recents.empty()) {
        header("Recently uploaded");
        // Read once, so all the rows measure their age from the same moment.
        const auto now = model_.host().now();
        for (const auto& recent : recents) {
            recent_ << text(recent.name);
            texts_ << text(recent.name);
            // Captures copies and a guarded pointer but not this screen or the row, either of
            // which may be gone before the timer runs.
            auto click = [guard = QPointer<LauncherModel>(&model_), path = recent.path, onDone = onDone_] {
                // The reveal runs after the click; the panel closes at once.
                QTimer::singleShot(0, guard.data(), [guard, path] {
                    if (guard) guard->revealRecentUpload(path);
                });
                if (onDone) onDone();
            };
            place(new RecentUploadRow(recent, relativeTimeText(recent.uploaded, now), click, this), 44);
        }
    }
    header("On this computer");
    {
        auto* block = new QWidget(this);
        block->setObjectName("launcherCacheLine");
        auto* column = new QVBoxLayout(block);
        column->setContentsMargins(12, 0, 12, 8);
        column->setSpacing(8);
        const QString cache = text(cacheText(uploads.cacheUsage, uploads.cacheLimit));
        column->addWidget(makeText(cache, 13, QFont::Normal, Palette::inkSecondary));
        cacheFraction_ = cacheFraction(uploads.cacheUsage, uploads.cacheLimit);
        column->addWidget(new UsageBar(cacheFraction_, block));
        texts_ << cache;
        place(block, column->sizeHint().height());
    }
    // Includes the gap of 2 that follows the last block.
    natural_ = top;
}

}  // namespace tarnu
