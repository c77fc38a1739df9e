/*
 * Lays out the launcher as two cards, a header above a content area, and keeps that area in step
 * with the model. Most model signals lead to refresh, which picks one screen, places its widgets
 * by hand, hides the others and passes the height it needs to measureContent. That height then
 * springs or jumps to its new value through applyHeight, on the shared view clock. The list gets
 * its cells through makeCell and bindCell, which read the rows, picks and next step that
 * refreshList stored beforehand.
 */
#include "Tarnu/Launcher/LauncherView.h"

#include <QGraphicsEffect>
#include <QLabel>
#include <QPainter>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/GlassPanel.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Launcher/LauncherFooter.h"
#include "Tarnu/Launcher/LauncherHeader.h"
#include "Tarnu/Launcher/LauncherModel.h"
#include "Tarnu/Launcher/LauncherRowView.h"
#include "Tarnu/Launcher/LauncherScreens.h"
#include "Tarnu/Launcher/LauncherSections.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"

namespace tarnu {

namespace {

using Screen = LauncherScreen::Case;

constexpr double outerSide = 64, outerTop = 48, cardSpacing = 12, moveAreaHeight = 400, emptyHeight = 88;
constexpr double hiddenScale = 0.98, hiddenOpacity = 0.9;

// The response of the launcher's spring, without overshoot.
const Animation spring{.kind = Animation::Kind::spring, .response = 0.25, .dampingFraction = 1};

QString text(const std::string& value) { return QString::fromStdString(value); }

QLabel* makeLabel(QWidget* parent, double size, FontDesign design, AdaptiveColor color, bool wrap) {
    // Names, paths and queries come from catalogues and other people: never markup.
    auto* label = new WrappedText({}, size, color);
    label->setParent(parent);
    label->setFont(designFont(size, QFont::Normal, design));
    label->setWordWrap(wrap);
    return label;
}

int wrappedHeight(const QLabel* label, int width) { return label->heightForWidth(width); }

}  // namespace

// Scales the cards about their top centre and fades them, while the panel
// is not presented; otherwise it draws them as they are.
class PresentationEffect : public QGraphicsEffect {
  public:
    using QGraphicsEffect::QGraphicsEffect;
    // At full scale and opacity the effect is switched off, so the cards are painted directly and
    // not through a pixmap. The two getters report 1 in that state.
    void set(double scale, double opacity) {
        scale_ = scale;
        opacity_ = opacity;
        setEnabled(scale_ != 1 || opacity_ != 1);
        update();
    }
    double scale() const { return isEnabled() ? scale_ : 1; }
    double opacity() const { return isEnabled() ? opacity_ : 1; }

  protected:
    void draw(QPainter* painter) override {
        QPoint offset;
        const QPixmap picture =
            sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::PadToEffectiveBoundingRect);
        const QRectF bounds = sourceBoundingRect(Qt::LogicalCoordinates);
        // Scaling about the top centre leaves the top edge where it is: at 0.98, a point 100 below
        // the top is drawn 98 below it, and the sides draw in evenly.
        const QPointF anchor(bounds.center().x(), bounds.top());
        painter->save();
        // Multiplied into the painter's own opacity, so that a fade already set on the painter is
        // kept.
        painter->setOpacity(painter->opacity() * opacity_);
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        painter->translate(anchor);
        painter->scale(scale_, scale_);
        painter->translate(-anchor);
        painter->drawPixmap(offset, picture);
        painter->restore();
    }

  private:
    double scale_ = 1;
    double opacity_ = 1;
};

// Builds the widgets first, then connects the signals, and only then applies the presentation and
// refreshes, since both use the widgets made here. The window's size is fixed; only the content
// card inside it changes height. The 64 margins on either side of the 808 width leave 680 for the
// cards.
LauncherView::LauncherView(LauncherModel& model, std::function<void()> onDone, QWidget* parent)
    : QWidget(parent), model_(model), onDone_(std::move(onDone)) {
    setObjectName("launcherView");
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(808, 658);

    column_ = new QWidget(this);
    column_->setGeometry(0, 0, 808, 658);
    auto* column = new QVBoxLayout(column_);
    column->setContentsMargins(outerSide, outerTop, outerSide, 0);
    column->setSpacing(static_cast<int>(cardSpacing));
    presentation_ = new PresentationEffect(column_);
    column_->setGraphicsEffect(presentation_);

    // Made without a parent: adding the card to the column's layout makes it a child of column_,
    // which then owns it. The content card below is handled the same way.
    headerCard_ = new GlassPanel(31, true);
    headerCard_->setObjectName("launcherHeaderCard");
    headerCard_->setFixedSize(static_cast<int>(cardWidth), static_cast<int>(headerHeight));
    auto* headerLayout = new QVBoxLayout(headerCard_);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    header_ = new LauncherHeader(model_, headerCard_);
    headerLayout->addWidget(header_);
    column->addWidget(headerCard_);

    contentCard_ = new GlassPanel(26, true);
    contentCard_->setObjectName("launcherContentCard");
    contentCard_->setFixedWidth(static_cast<int>(cardWidth));
    auto* content = new QVBoxLayout(contentCard_);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(0);
    area_ = new QWidget(contentCard_);
    area_->setObjectName("launcherListArea");
    area_->setFixedWidth(static_cast<int>(cardWidth));
    content->addWidget(area_);
    footer_ = new LauncherFooterBar(model_, onDone_, contentCard_);
    content->addWidget(footer_);
    column->addWidget(contentCard_);
    column->addStretch(1);

    // These labels, the list and the other screens are children of area_ outside any layout.
    // refresh gives them their geometry, and applyHeight has to give area_ its height.
    confirmTitle_ = makeLabel(area_, 17, FontDesign::serif, Palette::ink, false);
    confirmTitle_->setObjectName("launcherConfirmTitle");
    confirmDetail_ = makeLabel(area_, 13, FontDesign::standard, Palette::inkSecondary, true);
    confirmDetail_->setObjectName("launcherConfirmDetail");
    note_ = makeLabel(area_, 13, FontDesign::standard, Palette::inkSecondary, true);
    note_->setObjectName("launcherCollectionNote");
    empty_ = makeLabel(area_, 13, FontDesign::standard, Palette::inkSecondary, true);
    empty_->setObjectName("launcherEmptyLine");
    empty_->setAlignment(Qt::AlignCenter);

    list_ = new WindowedList(
        listHeight, 2, [this](const LauncherListItem& item, QWidget* parent) { return makeCell(item, parent); },
        [this](QWidget* cell, const LauncherListItem& item) { bindCell(cell, item); }, area_);
    list_->setObjectName("launcherList");
    actions_ = new LauncherActionsList(model_, onDone_, area_);
    move_ = new LauncherMoveScreen(model_, area_);
    activity_ = new LauncherActivityScreen(model_, onDone_, area_);
    list_->resize(static_cast<int>(cardWidth - 20), 0);
    connect(list_, &WindowedList::topWanted, this, [this](int top) {
        // The list has drawn its window from that top already: the model's
        // change of top needs no second redraw inside this one.
        takingTop_ = true;
        model_.setListTop(top);
        takingTop_ = false;
    });
    connect(list_, &WindowedList::limitChanged, this, [this](int limit) { model_.setListTopLimit(limit); });

    for (auto signal :
         {&LauncherModel::resultsChanged, &LauncherModel::selectionChanged, &LauncherModel::pickChanged,
          &LauncherModel::listTopChanged, &LauncherModel::screenChanged, &LauncherModel::queryChanged,
          &LauncherModel::confirmingChanged, &LauncherModel::showingActionsChanged,
          &LauncherModel::showingDefaultsChanged, &LauncherModel::draftChanged, &LauncherModel::moveRowsChanged,
          &LauncherModel::checkedChanged, &LauncherModel::actionSelectionChanged, &LauncherModel::uploadsChanged})
        connect(&model_, signal, this, &LauncherView::refresh);
    connect(&model_.mover(), &Mover::scanningChanged, this, &LauncherView::refresh);
    connect(&model_, &LauncherModel::presentedChanged, this, &LauncherView::applyPresentation);
    // Each change of the open count brings the hint up to date and puts the focus back in the
    // field, which showEvent does for the first showing only.
    connect(&model_, &LauncherModel::openCountChanged, this, [this] {
        header_->setHinting(model_.host().checklistHinting());
        focusField();
    });
    // The request is made once the screen change has been applied.
    connect(&model_, &LauncherModel::screenChanged, this,
            [this] { QTimer::singleShot(0, this, [this] { focusField(); }); });
    header_->setHinting(model_.host().checklistHinting());
    applyPresentation();
    refresh();
}

LauncherView::~LauncherView() = default;

QLineEdit* LauncherView::field() const { return header_->field(); }

// Gives the height as it is at this moment of the spring, not the one it is heading for, and
// nothing before the first measurement.
std::optional<double> LauncherView::contentHeight() const {
    if (!measured_) return std::nullopt;
    return height_.value(ViewClock::shared()->now());
}

double LauncherView::presentationScale() const { return presentation_->scale(); }
double LauncherView::presentationOpacity() const { return presentation_->opacity(); }

// The cards are shrunk and faded only while the panel is not presented and motion is not reduced.
// With reduced motion they stay at full size and opacity throughout.
void LauncherView::applyPresentation() {
    const bool hidden = !model_.presented() && !reduceMotion();
    presentation_->set(hidden ? hiddenScale : 1, hidden ? hiddenOpacity : 1);
}

void LauncherView::focusField() { field()->setFocus(Qt::OtherFocusReason); }

void LauncherView::showEvent(QShowEvent*) {
    if (shownOnce_) return;
    shownOnce_ = true;
    focusField();
}

// The wording depends on whether a page is open and whether there is a query. An empty query says
// that there is nothing at all, otherwise the query is quoted back.
QString LauncherView::emptyText(const LauncherModel& model) {
    const bool page = model.screen().which == Screen::page;
    const QString query = text(model.query());
    if (query.isEmpty()) return page ? "Nothing here yet." : "Your drive is empty.";
    return (page ? "Nothing here matches “" : "Nothing on your drive matches “") + query + "”.";
}

// Breaks the text into lines of the given width and keeps at most the given number. Text that fits
// comes back unchanged, without line breaks put in; only cut text is joined with them. With lines
// at 2, a text that needs three gives its first line whole and a second line ending in "…".
QString LauncherView::cutToLines(const QString& whole, const QFont& font, double width, int lines) {
    QTextLayout layout(whole, font);
    layout.beginLayout();
    QStringList kept;
    int used = 0;
    for (int n = 0; n < lines; ++n) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // The end of this line within the whole text, so after the loop it tells how much of the
        // text the kept lines cover.
        used = line.textStart() + line.textLength();
        kept << whole.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    if (used >= whole.size() || kept.isEmpty()) return whole;
    // The last kept line ends with "…" where the rest was cut.
    const QFontMetricsF metrics(font);
    // The uncut rest is added back to the last line so that elidedText sees the overflow and marks
    // the cut; the kept line alone would fit and get no "…".
    QString last = kept.takeLast().trimmed() + whole.mid(used);
    kept << metrics.elidedText(last, Qt::ElideRight, width);
    return kept.join('\n');
}

// The size key chooses the kind of cell, so "header" and "checklist" must match the keys that
// listItems writes; any other key gives a row. The cell is still blank here, and bindCell fills
// it.
QWidget* LauncherView::makeCell(const LauncherListItem& item, QWidget* parent) {
    if (item.sizeKey == "header") return new LauncherSectionHeader(parent);
    if (item.sizeKey == "checklist") return new LauncherChecklistHeader(parent);
    auto* row = new LauncherRowView(model_.host(), parent);
    // The handlers read the index from the cell's property when the click comes, not when the cell
    // is made, so a cell bound to another row later acts on that row.
    connect(row, &LauncherRowView::clicked, this,
            [this, row](int modifiers) { model_.click(row->property("rowIndex").toInt(), modifiers); });
    connect(row, &LauncherRowView::doubleClicked, this, [this, row] {
        const int index = row->property("rowIndex").toInt();
        // The row under the pointer has to be the selected one before runSelection, which takes no
        // index of its own.
        if (model_.selection() != index) model_.setSelection(index);
        model_.runSelection();
        if (model_.closesAfterRun() && onDone_) onDone_();
    });
    return row;
}

void LauncherView::bindCell(QWidget* cell, const LauncherListItem& item) {
    if (auto* header = dynamic_cast<LauncherSectionHeader*>(cell)) return header->setTitle(text(item.title));
    // The count shown is of finished steps out of five: with two remaining, 5 - 2 gives 3 of 5.
    if (auto* checklist = dynamic_cast<LauncherChecklistHeader*>(cell))
        return checklist->setCounts(5 - static_cast<int>(model_.host().remainingChecklist().size()), 5);
    auto* row = dynamic_cast<LauncherRowView*>(cell);
    // A row item is left unbound if there is no snapshot yet, or if its index lies past the end of
    // the current one.
    if (!row || !rows_ || !item.row || *item.row >= static_cast<int>(rows_->size())) return;
    const int index = *item.row;
    const auto& value = (*rows_)[static_cast<std::size_t>(index)];
    row->setProperty("rowIndex", index);
    const bool picked = std::find(picked_.begin(), picked_.end(), value.id) != picked_.end();
    row->setRow(value, index == model_.selection(), picked, next_ && *next_ == index);
}

// Brings the list up to date at the least cost: the items are built again only if the rows, the
// headers or the defaults state changed, otherwise just the selection and top are passed on.
// picked_, rows_ and next_ are set before the list is touched, because bindCell reads them.
void LauncherView::refreshList() {
    picked_.clear();
    for (const auto& row : model_.pickedRows()) picked_.push_back(row.id);
    // The items read only the rows and whether headers show: a change of
    // selection, pick or top keeps them, and the list rebinds its window.
    auto rows = model_.rowsSnapshot();
    const bool headers = model_.showingDefaults() || model_.screen().which == Screen::page;
    // The defaults state is compared apart from headers because a move between the home list and a
    // page can leave headers true while next_ has to change.
    const bool rebuild = rows != rows_ || headers != headers_ || model_.showingDefaults() != nextAmongDefaults_;
    rows_ = std::move(rows);
    std::vector<LauncherListItem> items;
    if (rebuild) {
        headers_ = headers;
        nextAmongDefaults_ = model_.showingDefaults();
        next_ = nextSetupIndex(*rows_, nextAmongDefaults_);
        items = listItems(*rows_, headers);
    }
    const auto& looked = rebuild ? items : list_->items();
    std::optional<int> selected;
    // The model's selection counts rows but the list wants a place among the items, so headers
    // shift it: with one header on top, row 0 is item 1. If no item carries the selected row, the
    // selection stays empty.
    for (std::size_t i = 0; i < looked.size(); ++i)
        if (looked[i].row && *looked[i].row == model_.selection()) {
            selected = static_cast<int>(i);
            break;
        }
    // The search above has to be over by now, since on a rebuild it reads the very items that are
    // moved away here.
    if (rebuild)
        list_->setItems(std::move(items), selected, model_.listTop());
    else
        list_->setSelection(selected, model_.listTop());
}

// Shows exactly one screen, by the order of the tests: a confirmation covers everything, then come
// activity, move, the actions of a selected row, a collection, and last the results or the empty
// line. Each branch fills shown and natural, the height its parts need with their margins.
void LauncherView::refresh() {
    // Set while the list hands its own top to the model, whose signal would otherwise lead back
    // here in the middle of the list's update.
    if (takingTop_) return;
    const auto& screen = model_.screen();
    const int width = static_cast<int>(cardWidth);
    const int inner = width - 44;
    // What this screen shows is shown and the rest hidden once it is placed:
    // hiding a part that stays would make its whole area repaint.
    std::vector<QWidget*> shown;
    double natural = 0;
    auto placeList = [&](double top) {
        // Must come before the geometry, since contentHeight depends on the items the list holds.
        // The list sits 14 below top, and the 28 in the result leaves the same again beneath it.
        refreshList();
        list_->setGeometry(10, static_cast<int>(top + 14), width - 20,
                           static_cast<int>(std::ceil(list_->contentHeight())));
        shown.push_back(list_);
        return top + list_->contentHeight() + 28;
    };
    auto placeEmpty = [&](double top, const QString& line, int side) {
        empty_->setText(line);
        // The line gets at least 88 of height, and more if it wraps further at the width left
        // between the sides.
        const int h = std::max(static_cast<int>(emptyHeight), wrappedHeight(empty_, width - 2 * side));
        empty_->setGeometry(side, static_cast<int>(top), width - 2 * side, h);
        shown.push_back(empty_);
        return top + h;
    };

    if (const auto& confirm = model_.confirming()) {
        areaKind_ = "confirm";
        confirmTitle_->setText(cutToLines(text(confirm->title), confirmTitle_->font(), inner, 2));
        const int titleHeight = confirmTitle_->sizeHint().height();
        confirmTitle_->setGeometry(22, 18, inner, titleHeight);
        confirmDetail_->setText(text(confirm->detail));
        const int detailHeight = wrappedHeight(confirmDetail_, inner);
        confirmDetail_->setGeometry(22, 18 + titleHeight + 6, inner, detailHeight);
        shown.insert(shown.end(), {confirmTitle_, confirmDetail_});
        // The same sum as the placing above, plus 18 at the bottom: a title 22 high and a detail
        // 32 high need 18 + 22 + 6 + 32 + 18 = 96.
        natural = 18 + titleHeight + 6 + detailHeight + 18;
    } else if (screen.which == Screen::activity) {
        areaKind_ = "activity";
        activity_->setGeometry(10, 10, width - 20, activity_->height());
        // The width is set first, then the content, and the natural height is read only after
        // both. The actions screen below follows the same order.
        activity_->refresh();
        activity_->resize(width - 20, activity_->naturalHeight());
        shown.push_back(activity_);
        natural = activity_->naturalHeight() + 20;
    } else if (screen.which == Screen::move) {
        areaKind_ = "move";
        move_->setGeometry(10, 4, width - 20, static_cast<int>(moveAreaHeight - 8));
        move_->refresh();
        shown.push_back(move_);
        natural = moveAreaHeight;
    } else if (model_.showingActions() && model_.selectedRow()) {
        areaKind_ = "actions";
        actions_->setGeometry(10, 10, width - 20, actions_->height());
        actions_->refresh();
        actions_->resize(width - 20, actions_->naturalHeight());
        shown.push_back(actions_);
        natural = actions_->naturalHeight() + 20;
    } else if (const auto* collection = model_.shownCollection()) {
        areaKind_ = "collection";
        double top = 0;
        if (!collection->note.empty()) {
            note_->setText(text(collection->note));
            const int h = wrappedHeight(note_, inner);
            note_->setGeometry(22, 16, inner, h);
            shown.push_back(note_);
            // Room for the note, 16 above it and 4 below: a note 18 high puts top at 38, and the
            // list then starts at 52.
            top = 16 + h + 4;
        }
        if (!model_.rowsSnapshot()->empty())
            natural = placeList(top);
        else
            natural = placeEmpty(top,
                                 "Nothing on your drive matches “" + text(collection->query) +
                                     "” yet. New files that do join on their own.",
                                 22);
    } else if (!model_.rowsSnapshot()->empty()) {
        areaKind_ = "results";
        natural = placeList(0);
    } else {
        areaKind_ = "empty";
        natural = placeEmpty(0, emptyText(model_), 0);
    }
    // A part placed in the area must be listed here too, or it would stay visible after the screen
    // changes.
    for (QWidget* child : std::initializer_list<QWidget*>{confirmTitle_, confirmDetail_, note_, empty_, list_, actions_,
                                                          move_, activity_})
        if (std::find(shown.begin(), shown.end(), child) == shown.end()) child->hide();
    for (QWidget* child : shown) child->show();
    measureContent(natural);
}

// Sets the height the area is to reach. It springs there only if the panel is presented and an
// earlier height exists; otherwise it jumps, so the first layout and changes made while hidden do
// not animate.
void LauncherView::measureContent(double natural) {
    const double now = ViewClock::shared()->now();
    // Compared with the target and not the current height, so repeated refreshes during a spring
    // leave it running undisturbed.
    if (measured_ && std::abs(height_.target() - natural) < 0.5) return;
    if (model_.presented() && measured_)
        height_.animateTo(natural, now, Animation::unlessReduced(spring, reduceMotion()));
    else
        height_.jumpTo(natural);
    measured_ = true;
    applyHeight();
}

// Applies the spring's present height and, while it still moves, asks the clock to call again in a
// sixtieth of a second. The chain ends by itself once the height is at rest.
void LauncherView::applyHeight() {
    const double now = ViewClock::shared()->now();
    const int h = static_cast<int>(std::lround(height_.value(now)));
    // Heights are rounded to whole pixels, so a step too small to change the pixel skips the
    // layout work but still schedules the next one.
    if (area_->height() != h) {
        area_->setFixedHeight(h);
        // At once, so that a picture taken now shows the card at its height.
        contentCard_->layout()->activate();
        column_->layout()->activate();
    }
    // The next step of the spring, on the view clock (tests move it by hand).
    if (height_.moving(now)) heightStep_ = ViewClock::shared()->after(1.0 / 60, this, [this] { applyHeight(); });
}

}  // namespace tarnu
