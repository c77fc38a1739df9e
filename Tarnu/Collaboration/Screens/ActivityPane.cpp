/*
 * Shows a team's recent activity as a list under day headings, with filters by person and by
 * drive. recompute() takes the filtered lines from the collaboration model, regroup() turns them
 * into flat rows that point back into the pane's own lines by position, and the delegate measures
 * and paints those rows. Time texts, fitted texts and row pictures are kept by row number, so a
 * change of the lines must be followed by a reset of the list model, which empties all three. A
 * press on a row that names a file goes out through the model's onOpenComments.
 */
#include "Tarnu/Collaboration/Screens/ActivityPane.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DesignMenu.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/ScrollBar.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"

namespace tarnu {

namespace {

using Kind = ActivityEvent::Kind;

QString q(const std::string& text) { return QString::fromStdString(text); }

// The row's measures, in points.
constexpr int padX = 16, padY = 9, spacing = 12, tile = 28, bubble = 11;
constexpr int timeWidth = 80;
// The space above a section's heading (none above the first) and under it.
constexpr int sectionGap = 18, headingGap = 8;
constexpr double radius = 10;
// ceil(11 * 1.2) = 14, the side glyph() gives a symbol without a circle. draw() places that pixmap
// by this value, so the two formulas must stay equal.
const int bubbleSide = int(std::ceil(bubble * 1.2));

// The width of a row's text: what the glyph, the time and the comments
// symbol leave.
int textWidthOf(int rowWidth, bool opens) {
    // A 560-point row leaves 560 - 32 - 28 - 36 - 80 = 384 points of text, or 362 when it opens a
    // file and gives up 14 + 8 for the bubble. sizeHint() and draw() both come here: with
    // different widths a row could be measured for one line and painted with two. The floor of 10
    // keeps the width positive in a very narrow list.
    return std::max(10, rowWidth - 2 * padX - tile - 3 * spacing - timeWidth - (opens ? bubbleSide + 8 : 0));
}

// The notice of changes from computers that do not report activity: its
// own faint rounded tile.
class Notice : public QWidget {
  public:
    explicit Notice(const QString& text) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(14, 10, 14, 10);
        row->setSpacing(10);
        row->addWidget(new Symbol("info.circle", 13, false, Palette::inkSecondary), 0, Qt::AlignVCenter);
        auto* words = new WrappedText(text, 12.5, Palette::ink);
        words->setObjectName("activityNoticeText");
        row->addWidget(words, 1);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.fillPath(continuousRect(rect(), 12), Palette::fill.resolve(this));
    }
};

}  // namespace

// ---- Rows ---------------------------------------------------------------------------------

bool ActivityRow::opensFile(const Line& line) {
    // Measuring, painting and pressing all ask this one test, so a row shows the bubble exactly
    // when a press on it can open something.
    return line.itemId && line.driveId && CollabRules::opensItem(line.kind);
}

// Call only after opensFile() answered true: both optional ids are dereferenced without a test.
// The line's drive id is combined with the team's id to form the scope.
DriveFile ActivityRow::file(const TeamWorkspace& ws, const Line& line) {
    return DriveFile{DriveScope{TeamRules::driveScopeID(ws.id, *line.driveId)}, *line.itemId};
}

QString ActivityRow::symbol(Kind kind) {
    switch (kind) {
        case Kind::add:
            return "plus";
        case Kind::edit:
            return "pencil";
        case Kind::move:
            return "arrow.right";
        case Kind::rename:
            return "character.cursor.ibeam";
        case Kind::remove:
            return "trash";
        case Kind::restore:
        case Kind::versionRestore:
            return "clock.arrow.circlepath";
        case Kind::fork:
            return "arrow.triangle.branch";
        case Kind::driveCreate:
        case Kind::driveDelete:
            return "externaldrive";
        case Kind::join:
        case Kind::leave:
        case Kind::role:
            return "person";
    }
    // A kind without a case above gets an empty symbol name.
    return {};
}

// Any other trust value gives no note. sizeHint() and draw() each add 2 points plus the note
// font's height when there is one, so they must keep asking the same question.
std::optional<QString> ActivityRow::trustNote(Trust trust) {
    if (trust == Trust::unconfirmed) return QStringLiteral("Couldn't confirm who did this");
    if (trust == Trust::unreadable) return QStringLiteral("Couldn't open this");
    return std::nullopt;
}

// ---- The list ------------------------------------------------------------------------------

void ActivityListModel::reset(const std::vector<ActivityRow::Line>* lines, std::vector<Item> items,
                              std::unique_ptr<CollabRules::DayTexts> texts) {
    // The lines are borrowed, not copied: the caller keeps them alive and unmoved until the next
    // reset. Both caches are sized to the new rows here because timeText() and fitted() index them
    // without a bounds check. endResetModel() comes last, since its modelReset signal makes the
    // delegate drop its pictures and the view ask for the new rows.
    beginResetModel();
    lines_ = lines;
    texts_ = std::move(texts);
    items_ = std::move(items);
    times_.assign(items_.size(), std::nullopt);
    fitted_.assign(items_.size(), Fitted{});
    endResetModel();
}

// The list is flat: only the invisible root has rows, and a row has no children.
int ActivityListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

// Serves the view and assistive tools only; the delegate reads items and lines from the model
// directly.
QVariant ActivityListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Item& shown = item(index.row());
    if (role == headingRole) return shown.heading;
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return shown.heading ? shown.title : q(line(shown).text);
    return {};
}

// Worded on first use and then kept until the next reset, so a long feed words only the times it
// paints. The text belongs to a line, not a heading: draw() returns for headings before it asks.
// The reference stays good until reset() replaces the cache.
const QString& ActivityListModel::timeText(int row) const {
    auto& kept = times_[static_cast<std::size_t>(row)];
    if (!kept) kept = texts_ ? q(texts_->timeText(line(item(row)).at)) : QString();
    return *kept;
}

ActivityDelegate::ActivityDelegate(const ActivityListModel& model, QObject* parent)
    : QStyledItemDelegate(parent),
      model_(model),
      textFont_(designFont(13.5, QFont::Normal)),
      noteFont_(designFont(11.5, QFont::Medium)),
      timeFont_(designFont(12, QFont::Normal)),
      headingFont_(designFont(12, QFont::Medium)) {
    // The system fonts here draw digits of equal width already; times are
    // right-aligned, so they line up.
}

// One map for all delegates, kept while the program runs. A std::map does not move its entries on
// insertion, so the references glyph() hands out survive later additions.
std::map<std::tuple<QString, bool, QRgb, QRgb, double>, QPixmap>& ActivityDelegate::glyphs() {
    static std::map<std::tuple<QString, bool, QRgb, QRgb, double>, QPixmap> kept;
    return kept;
}

// Rows repeat a dozen glyphs: each is drawn once per look and kept.
const QPixmap& ActivityDelegate::glyph(const QString& name, bool onCircle, const QWidget* widget,
                                       QPainter* painter) const {
    const double ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QColor ink = (onCircle ? Palette::inkSecondary : Palette::inkTertiary).resolve(widget);
    const QColor fill = Palette::fill.resolve(widget);
    // The resolved colours and the pixel ratio are part of the key, so a change of appearance or a
    // move to another screen gets a fresh drawing instead of a stale one.
    const auto key = std::tuple(name, onCircle, ink.rgba(), fill.rgba(), ratio);
    auto found = glyphs().find(key);
    if (found != glyphs().end()) return found->second;
    const double side = onCircle ? tile : std::ceil(bubble * 1.2);
    // The pixmap is sized in device pixels and rounded up: a 28-point circle at ratio 2 is 56
    // pixels, a 14-point bubble at ratio 1.25 is 17.5 and so 18. After setDevicePixelRatio() the
    // drawing below works in points again.
    QPixmap made(QSize(int(std::ceil(side * ratio)), int(std::ceil(side * ratio))));
    made.setDevicePixelRatio(ratio);
    made.fill(Qt::transparent);
    QPainter draw(&made);
    draw.setRenderHint(QPainter::Antialiasing);
    if (onCircle) {
        draw.setPen(Qt::NoPen);
        draw.setBrush(fill);
        draw.drawEllipse(QRectF(0, 0, side, side));
        const double inner = std::ceil(12 * 1.2);
        Symbol::paint(draw, name, 12, true, ink, QRectF((side - inner) / 2, (side - inner) / 2, inner, inner));
    } else {
        Symbol::paint(draw, name, bubble, false, ink, QRectF(0, 0, side, side));
    }
    // The painter must let go of the pixmap before it is moved into the map.
    draw.end();
    return glyphs().emplace(key, std::move(made)).first->second;
}

// Keeps one result per row, for the last width asked. The font is not compared, so callers must
// pass the same one each time, as sizeHint() and draw() do with textFont_. A resize changes the
// width and makes the row fit its text anew.
const ActivityListModel::Fitted& ActivityListModel::fitted(int row, int width, const QFont& font) const {
    Fitted& kept = fitted_[static_cast<std::size_t>(row)];
    if (kept.width == width) return kept;
    kept.width = width;
    kept.text = q(line(item(row)).text);
    QFontMetrics metrics(font);
    // Most lines are short: a cheap bound spares measuring them.
    if (kept.text.size() * metrics.maxWidth() <= width || metrics.horizontalAdvance(kept.text) <= width) {
        kept.lines = 1;
        return kept;
    }
    kept.lines = 2;
    QTextLayout layout(kept.text, font);
    layout.beginLayout();
    int count = 0;
    // Lays out three lines at most, because a third is enough to prove the text too long. Such a
    // text is then cut to twice the width less four average characters: at 384 points and 7 per
    // character, 768 - 28 = 740. The slack is for the space word wrapping leaves at the end of the
    // first line.
    while (count <= 2) {
        QTextLine next = layout.createLine();
        if (!next.isValid()) break;
        next.setLineWidth(width);
        ++count;
    }
    layout.endLayout();
    // Longer than two lines: the middle gives way, both ends stay readable.
    if (count > 2)
        kept.text = metrics.elidedText(kept.text, Qt::ElideMiddle, width * 2 - metrics.averageCharWidth() * 4);
    return kept;
}

// Before the view has a width, 560 stands in for it. A heading is its text height plus 8 below
// and, except in the first row, 18 above: with 16-point text that is 24 for row 0 and 42 further
// down. A line's row is its text, an optional note and 9 points of padding at each end, but not
// less than the minimum height.
QSize ActivityDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto& shown = model_.item(index.row());
    const int width = option.rect.width() > 0 ? option.rect.width() : 560;
    if (shown.heading)
        return QSize(width, (index.row() == 0 ? 0 : sectionGap) + QFontMetrics(headingFont_).height() + headingGap);
    const auto& line = model_.line(shown);
    const int lines = model_.fitted(index.row(), textWidthOf(width, ActivityRow::opensFile(line)), textFont_).lines;
    int height = lines * QFontMetrics(textFont_).height();
    if (ActivityRow::trustNote(line.trust)) height += 2 + QFontMetrics(noteFont_).height();
    return QSize(width, std::max(int(ActivityRow::minimumHeight), height + 2 * padY));
}

void ActivityDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    ++painted_;
    // A row drawn once is kept as a picture while it stays near the view,
    // so a scroll step paints only the rows that come into view.
    const double ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    // The resolved ink colour stands for the appearance in force. A kept picture is used only if
    // it, the row's size and the pixel ratio all match; otherwise the row is drawn again and its
    // entry replaced.
    const QRgb look = Palette::ink.resolve(option.widget).rgba();
    if (const Drawn* kept = drawn_.object(index.row());
        kept && kept->size == option.rect.size() && kept->look == look && kept->ratio == ratio) {
        painter->drawPixmap(option.rect.topLeft(), kept->picture);
        return;
    }
    auto* made = new Drawn{option.rect.size(), look, ratio, QPixmap(option.rect.size() * ratio)};
    made->picture.setDevicePixelRatio(ratio);
    made->picture.fill(Qt::transparent);
    {
        // The inner scope ends this painter before the picture is drawn onto the view. The row is
        // painted at the origin, so its picture does not depend on the scroll position.
        QPainter into(&made->picture);
        draw(&into, QRect(QPoint(0, 0), option.rect.size()), option.widget, index.row());
    }
    // Drawn before it is inserted: the cache takes ownership and may delete an entry at once if it
    // does not fit, so `made` must not be touched after the insert.
    painter->drawPixmap(option.rect.topLeft(), made->picture);
    drawn_.insert(index.row(), made);
}

// Pictures are kept by row number alone, and after a reset the same number can hold another line
// or another time text. The pane therefore connects this to the list model's modelReset.
void ActivityDelegate::forget() { drawn_.clear(); }

void ActivityDelegate::draw(QPainter* painter, const QRect& box, const QWidget* widget, int row) const {
    const auto& shown = model_.item(row);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::TextAntialiasing);
    if (shown.heading) {
        painter->setFont(headingFont_);
        painter->setPen(Palette::inkSecondary.resolve(widget));
        const int height = QFontMetrics(headingFont_).height();
        // Placed from the bottom, so the section gap falls above the text. QRect::bottom() is the
        // last row inside the box, hence the + 1: in a 42-point heading with 16-point text, the
        // text starts at 42 - 8 - 16 = 18.
        painter->drawText(QRect(box.x() + 4, box.bottom() + 1 - headingGap - height, box.width() - 8, height),
                          Qt::AlignLeft | Qt::AlignVCenter, shown.title);
        painter->restore();
        return;
    }
    const auto& line = model_.line(shown);

    // The section's surface: rounded at its first and last rows.
    if (shown.first || shown.last) {
        // On a side where the section goes on, the rounded shape reaches 20 points past the row
        // and the clip cuts it off, corners included. A first row 46 points high gets a shape of
        // 66, whose lower corners begin at 56 and are never seen. A section of one line is rounded
        // at both ends.
        QPainterPath surface;
        QRectF area(box);
        surface.addRoundedRect(area.adjusted(0, shown.first ? 0 : -radius * 2, 0, shown.last ? 0 : radius * 2), radius,
                               radius);
        painter->setClipRect(box);
        painter->fillPath(surface, Palette::surface.resolve(widget));
        painter->setClipping(false);
    } else {
        painter->fillRect(box, Palette::surface.resolve(widget));
    }
    if (!shown.last)
        painter->fillRect(QRectF(box.x() + padX, box.bottom(), box.width() - 2 * padX, 1),
                          Palette::hairline.resolve(widget));

    // The kind's symbol on its faint circle.
    const QRectF circle(box.x() + padX, box.center().y() - tile / 2.0 + 0.5, tile, tile);
    painter->drawPixmap(circle.topLeft(), glyph(ActivityRow::symbol(line.kind), true, widget, painter));

    const bool opens = ActivityRow::opensFile(line);
    // The edge from which the parts are placed leftwards. A 560-point row starts at 560 - 16 = 544
    // and its time begins at 464; the bubble takes 22 first, so there the time begins at 442.
    int right = box.right() + 1 - padX;
    if (opens) {
        painter->drawPixmap(QPointF(right - bubbleSide, box.center().y() - bubbleSide / 2.0),
                            glyph("bubble.left", false, widget, painter));
        right -= bubbleSide + 8;
    }
    painter->setFont(timeFont_);
    painter->setPen(Palette::inkTertiary.resolve(widget));
    painter->drawText(QRect(right - timeWidth, box.y(), timeWidth, box.height()), Qt::AlignRight | Qt::AlignVCenter,
                      model_.timeText(row));
    right -= timeWidth + spacing;

    const int left = int(circle.right()) + spacing;
    // The same function and font as in sizeHint(), so at an unchanged width this finds the kept
    // fit and the line count the row's height was made for.
    const int textWidth = textWidthOf(box.width(), opens);
    const auto& fitted = model_.fitted(row, textWidth, textFont_);
    const int textHeight = fitted.lines * QFontMetrics(textFont_).height();
    const std::optional<QString> note = ActivityRow::trustNote(line.trust);
    const int noteHeight = note ? 2 + QFontMetrics(noteFont_).height() : 0;
    // Text and note are centred as one block: in a 60-point row, 16 of text and 2 + 14 of note
    // start at (60 - 16 - 16) / 2 = 14.
    const int top = box.y() + (box.height() - textHeight - noteHeight) / 2;
    painter->setFont(textFont_);
    painter->setPen(Palette::ink.resolve(widget));
    painter->drawText(QRect(left, top, textWidth, textHeight),
                      Qt::AlignLeft | Qt::AlignTop | (fitted.lines > 1 ? Qt::TextWordWrap : 0), fitted.text);
    if (note) {
        painter->setFont(noteFont_);
        painter->setPen(Palette::warn.resolve(widget));
        painter->drawText(QRect(left, top + textHeight + 2, textWidth, noteHeight - 2),
                          Qt::AlignLeft | Qt::AlignVCenter, *note);
    }
    painter->restore();
}

// ---- Sections --------------------------------------------------------------------------------

std::vector<ActivityPane::Section> ActivityPane::sections(const std::vector<Line>& lines, Date now,
                                                          const CollabRules::Calendar& calendar) {
    // Compares each line only with the last section, so lines of one day must be adjacent: days a,
    // a, b give two sections, while a, b, a would give three. The order is kept and no line is
    // dropped, which regroup() relies on when it numbers the lines. No lines give no sections.
    std::vector<Section> result;
    CollabRules::DayTexts days(now, calendar);
    for (const auto& line : lines) {
        std::string title = days.dayText(line.at);
        // Weekdays and dates already begin with a capital or a digit.
        if (!title.empty() && title[0] >= 'a' && title[0] <= 'z') title[0] = char(title[0] - 'a' + 'A');
        if (!result.empty() && result.back().title == title)
            result.back().lines.push_back(line);
        else
            result.push_back({std::move(title), {line}});
    }
    return result;
}

// ---- The pane --------------------------------------------------------------------------------

QString ActivityPane::noticeText(const TeamWorkspace& ws) {
    return "Some changes came from a computer that doesn't report activity yet." +
           (" Update Tarnu on every computer in " + q(ws.name) + " to see who changed what.");
}

QString ActivityPane::emptyTitle(bool hasService) {
    return hasService ? QStringLiteral("Nothing here yet")
                      : QStringLiteral("Activity arrives with the next update of Tarnu's service");
}

QString ActivityPane::emptyDetail(const TeamWorkspace& ws, bool filtered) {
    if (filtered)
        return "Nothing matches these filters in the last " + QString::number(CollabModel::feedDays) + " days.";
    return "Changes people make in " + q(ws.name) + "'s drives show here, newest first.";
}

ActivityPane::ActivityPane(CollabModel& model, TeamWorkspace ws, QWidget* parent)
    : QWidget(parent), model_(model), ws_(std::move(ws)) {
    setObjectName("activityPane");
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(18);
    header_ = new QHBoxLayout;
    header_->setSpacing(10);
    header_->addStretch(1);
    refresh_ = new IconButton(QString(), 28);
    // The button draws text glyphs; the design's arrow sits on it instead.
    auto* arrow = new Symbol("arrow.clockwise", 13, true, Palette::inkSecondary, refresh_);
    arrow->move((refresh_->width() - arrow->width()) / 2, (refresh_->height() - arrow->height()) / 2);
    refresh_->setObjectName("activityRefresh");
    refresh_->setAccessibleName("Refresh");
    refresh_->setToolTip(plainToolTip("Refresh"));
    connect(refresh_, &QAbstractButton::clicked, this, [this] { load(); });
    header_->addWidget(refresh_, 0, Qt::AlignVCenter);
    column_->addLayout(header_);

    listModel_ = new ActivityListModel(this);
    delegate_ = new ActivityDelegate(*listModel_, this);
    // Without this, rows after a reset would show the pictures of the lines that stood there
    // before.
    connect(listModel_, &QAbstractItemModel::modelReset, delegate_, &ActivityDelegate::forget);
    list_ = new QListView;
    list_->setObjectName("activityList");
    list_->setModel(listModel_);
    list_->setItemDelegate(delegate_);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollBar(new DesignScrollBar);
    list_->setResizeMode(QListView::Adjust);
    // Rows are sized a batch at a time, so a long feed shows its first rows
    // at once and lays out the rest between events.
    list_->setLayoutMode(QListView::Batched);
    list_->setBatchSize(100);
    list_->setMinimumHeight(360);
    list_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    // The list itself paints no background; the rows paint their own surface, and the gaps around
    // headings show what lies behind the list.
    list_->viewport()->setAutoFillBackground(false);
    list_->setAutoFillBackground(false);
    QPalette clear = list_->palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    list_->setPalette(clear);
    connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) { press(index.row()); });
    column_->addWidget(list_, 1);
    auto* foot = new Footnote(footnote);
    foot->setObjectName("activityFootnote");
    column_->addWidget(foot);
    // Takes the height the list leaves while the empty state shows.
    column_->addStretch(0);

    // Lines follow the loaded feed and what words it; the pickers follow
    // the people and the drives.
    connect(&model_, &CollabModel::feedsChanged, this, &ActivityPane::recompute);
    connect(&model_, &CollabModel::formerChanged, this, &ActivityPane::recompute);
    // Only the notice depends on this flag, so the lines are neither fetched nor grouped again.
    connect(&model_, &CollabModel::unreportedChanged, this, &ActivityPane::rebuildBody);
    connect(&model_.teams(), &TeamsModel::membersChanged, this, [this] {
        rebuildPickers();
        recompute();
    });
    connect(&model_.teams(), &TeamsModel::meChanged, this, [this] {
        rebuildPickers();
        recompute();
    });
    connect(&model_.teams().drives(ws_), &WorkspaceDrives::listChanged, this, [this] {
        rebuildPickers();
        recompute();
    });
    // Relative times and day headings move on with the clock.
    minute_.setInterval(60'000);
    // The lines are the same and only the present has moved on, so regrouping is enough. Its reset
    // also discards the time texts and pictures made for the earlier minute.
    connect(&minute_, &QTimer::timeout, this, [this] { regroup(); });
    minute_.start();
    // The pickers come first because rebuilding them may drop a filter that recompute() reads. No
    // feed is requested here; that waits until the pane is shown.
    rebuildPickers();
    recompute();
}

void ActivityPane::setTeam(TeamWorkspace ws) {
    // The same team with a newer record, such as another name: the filters, the lines and the
    // drive connection stay as they are.
    if (ws.id == ws_.id) {
        ws_ = std::move(ws);
        return;
    }
    // Must run before ws_ is replaced, as ws_ tells which drive list to leave. Otherwise the
    // former team's list would go on rebuilding this pane.
    disconnect(&model_.teams().drives(ws_), nullptr, this, nullptr);
    ws_ = std::move(ws);
    // Another team's people and drives: its filters and notice start afresh.
    person_.reset();
    drive_.reset();
    // rebuildBody() keeps a notice that is already there, and this one's text names the former
    // team.
    delete notice_;
    notice_ = nullptr;
    connect(&model_.teams().drives(ws_), &WorkspaceDrives::listChanged, this, [this] {
        rebuildPickers();
        recompute();
    });
    // Shows what the model already holds for the new team, then asks for its feed; the answer
    // arrives through feedsChanged.
    rebuildPickers();
    recompute();
    load();
}

void ActivityPane::setPerson(std::optional<std::string> person) {
    // person_ is set before the picker moves, so if the picker's change came back as a call with
    // the same value, it would end at this test.
    if (person == person_) return;
    person_ = std::move(person);
    if (personPicker_) {
        auto at = std::find(personValues_.begin(), personValues_.end(), person_);
        personPicker_->setCurrent(at == personValues_.end() ? 0 : int(at - personValues_.begin()));
    }
    recompute();
}

void ActivityPane::setDrive(std::optional<UUID> drive) {
    if (drive == drive_) return;
    drive_ = std::move(drive);
    if (drivePicker_) {
        auto at = std::find(driveValues_.begin(), driveValues_.end(), drive_);
        drivePicker_->setCurrent(at == driveValues_.end() ? 0 : int(at - driveValues_.begin()));
    }
    recompute();
}

void ActivityPane::load() { model_.loadActivity(ws_, 0); }

void ActivityPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Loads when the program shows the pane, not when the window system does, as on restoring a
    // minimized window.
    if (!event->spontaneous()) load();
}

void ActivityPane::press(int row) {
    if (row < 0 || row >= listModel_->rowCount()) return;
    const auto& shown = listModel_->item(row);
    if (shown.heading) return;
    const Line& line = listModel_->line(shown);
    if (!ActivityRow::opensFile(line) || !model_.onOpenComments) return;
    // file() builds its result by value before the callback runs, so the callback holds no
    // reference into lines_, which a refresh may replace.
    model_.onOpenComments(ActivityRow::file(ws_, line));
}

void ActivityPane::rebuildPickers() {
    TeamsModel& teams = model_.teams();
    const auto& me = teams.me();
    // People: everyone, then the team's members, me first.
    std::vector<TeamMember> people;
    // A copy, because it is sorted below. A team whose members are not loaded yet leaves only
    // "Everyone".
    if (auto found = teams.members().find(ws_.id); found != teams.members().end()) people = found->second;
    const std::optional<std::string> myID = me ? std::optional(me->id) : std::nullopt;
    std::stable_sort(people.begin(), people.end(), [&](const TeamMember& a, const TeamMember& b) {
        return TeamRules::memberSortsBefore(a, b, myID);
    });
    QStringList names{"Everyone"};
    // Runs parallel to `names`, with no value at 0 for everyone: for two members the values are
    // none, first id, second id, and choosing entry 2 filters by the second. Every name added
    // needs its value at the same position.
    personValues_ = {std::nullopt};
    for (const auto& member : people) {
        // A member also counts as the user when only the e-mail address agrees, in any letter
        // case.
        const bool isMe =
            me && (member.id == me->id || q(member.email).compare(q(me->email), Qt::CaseInsensitive) == 0);
        names << (isMe ? QStringLiteral("You") : q(CollabRules::displayName(member)));
        personValues_.push_back(member.id);
    }
    QStringList driveNames{"Every drive"};
    driveValues_ = {std::nullopt};
    for (const auto& drive : teams.drives(ws_).openable()) {
        driveNames << q(drive.name);
        driveValues_.push_back(drive.id);
    }
    // A filter whose person or drive is no longer listed shows nothing: it
    // goes back to all, once the list it comes from is known.
    if (person_ && teams.members().count(ws_.id) &&
        std::find(personValues_.begin(), personValues_.end(), person_) == personValues_.end())
        person_.reset();
    // Sets the field directly instead of calling setDrive(), which would move the old picker and
    // recompute at once. Every caller of rebuildPickers() therefore has to recompute afterwards.
    if (drive_ && teams.drives(ws_).list() &&
        std::find(driveValues_.begin(), driveValues_.end(), drive_) == driveValues_.end())
        drive_.reset();
    auto place = [this](MenuPicker*& picker, QStringList items, int current, const char* name,
                        std::function<void(int)> chosen) {
        auto* made = new MenuPicker(std::move(items), current);
        made->setObjectName(name);
        // "Everyone" and "Every drive" stand apart from the list under them.
        DesignMenu* menu = made->menu();
        const auto actions = menu->actions();
        if (actions.size() > 1) menu->insertSeparator(actions[1]);
        connect(made, &MenuPicker::chosen, this, std::move(chosen));
        if (picker) {
            // replaceWidget() hands back the old layout item, which the caller must delete. The
            // old picker goes through deleteLater(), so it is not destroyed while one of its own
            // signals may still be running.
            delete header_->replaceWidget(picker, made);
            picker->deleteLater();
        } else {
            // The first time, the person picker goes to 0 and the drive picker to 1, ahead of the
            // stretch and the refresh button. This needs the person picker to be placed first.
            header_->insertWidget(name == std::string("activityPerson") ? 0 : 1, made, 0, Qt::AlignVCenter);
        }
        picker = made;
    };
    auto indexOf = [](const auto& values, const auto& value) {
        auto at = std::find(values.begin(), values.end(), value);
        return at == values.end() ? 0 : int(at - values.begin());
    };
    place(personPicker_, names, indexOf(personValues_, person_), "activityPerson", [this](int i) {
        if (i >= 0 && i < int(personValues_.size())) setPerson(personValues_[std::size_t(i)]);
    });
    place(drivePicker_, driveNames, indexOf(driveValues_, drive_), "activityDrive", [this](int i) {
        if (i >= 0 && i < int(driveValues_.size())) setDrive(driveValues_[std::size_t(i)]);
    });
}

void ActivityPane::recompute() {
    ++computations_;
    // The list model reads this same vector, and its old rows still hold positions in the former
    // lines. regroup() must follow at once, before an event can make the view read a row.
    lines_ = model_.lines(ws_, person_, drive_);
    regroup();
}

void ActivityPane::regroup() {
    const Date now = model_.now();
    const std::vector<Section> grouped = sections(lines_, now, model_.calendar());
    std::vector<ActivityListModel::Item> items;
    items.reserve(lines_.size() + grouped.size());
    // Counts lines across all sections and skips headings: sections of two and one lines give
    // heading, 0, 1, heading, 2. The two flags after it mark the first and last row of a section,
    // where draw() rounds the surface.
    std::size_t at = 0;
    for (const auto& section : grouped) {
        items.push_back({true, q(section.title), 0, false, false});
        for (std::size_t i = 0; i < section.lines.size(); ++i)
            items.push_back({false, {}, at++, i == 0, i + 1 == section.lines.size()});
    }
    // The same `now` words the headings and the row times, so they cannot fall on different sides
    // of midnight.
    listModel_->reset(&lines_, std::move(items), std::make_unique<CollabRules::DayTexts>(now, model_.calendar()));
    rebuildBody();
}

void ActivityPane::rebuildBody() {
    // The notice of unreported changes.
    auto flagged = model_.unreported().find(ws_.id);
    const bool unreported = flagged != model_.unreported().end() && flagged->second;
    if (unreported != (notice_ != nullptr)) {
        if (notice_) {
            delete notice_;
            notice_ = nullptr;
        } else {
            notice_ = new Notice(noticeText(ws_));
            notice_->setObjectName("activityNotice");
            column_->insertWidget(1, notice_);
        }
    }
    // The empty state instead of the list.
    delete empty_;
    // Made anew each time, since its words depend on the service and on the filters, and either
    // can change while the list stays empty.
    empty_ = nullptr;
    const bool none = lines_.empty();
    if (none) {
        empty_ = new RowGroup;
        empty_->setObjectName("activityEmpty");
        empty_->add(new Row(emptyTitle(model_.service().has_value()), emptyDetail(ws_, person_ || drive_)));
        column_->insertWidget(column_->indexOf(list_), empty_);
    }
    list_->setVisible(!none);
}

}  // namespace tarnu
