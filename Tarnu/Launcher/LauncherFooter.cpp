/*
 * Builds the launcher's bottom bar: a button for the main drive, a line of hint text and a card of
 * clickable actions. `footerHint`, `footerKey` and `footerGroup` turn the model's state into text,
 * a comparison key and a plain description of the actions. `LauncherFooterBar::refresh` runs on
 * the model's signals, updates the hint each time, and rebuilds the card when the key differs from
 * the last one. Widgets are replaced at once by `rebuildGroup`, while `step` moves the card's
 * width and the fades frame by frame until they settle.
 */
#include "Tarnu/Launcher/LauncherFooter.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <numeric>

#include "Tarnu/Design/Brand.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/ElidedLine.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Launcher/LauncherModel.h"
#include "Tarnu/Settings/Kit/SettingsFormat.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"

namespace tarnu {

namespace {

using Screen = LauncherScreen::Case;
using Kind = LauncherRow::Kind;

std::string count(std::size_t n) { return std::to_string(n); }

// The smaller of `done` and `total` is taken off because the numbers are unsigned: a job with 120
// done of 100 adds 0 instead of wrapping round to a huge number.
std::uint64_t leftToUpload(const LauncherUploads& uploads) {
    std::uint64_t left = 0;
    for (const auto& job : uploads.jobs) left += job.total - std::min(job.done, job.total);
    return left;
}

// A file or local row that carries no entry reads as zero bytes, not as an empty hint.
std::string kindHint(const LauncherRow& row) {
    switch (row.kind) {
        case Kind::file:
            if (const auto* entry = row.as<DriveEntry>()) return byteCountText(entry->size);
            return byteCountText(0);
        case Kind::folder:
            return "Folder";
        case Kind::local:
            if (const auto* candidate = row.as<Mover::Candidate>()) return byteCountText(candidate->size);
            return byteCountText(0);
        case Kind::command:
        case Kind::drive:
        case Kind::team:
        case Kind::item:
            return "Command";
        case Kind::setup:
            return "Get started";
        case Kind::application:
            return "Application";
        case Kind::settings:
            return "Settings";
        case Kind::collection:
            return "Collection";
        case Kind::page: {
            const auto* page = row.as<LauncherPage>();
            return page && page->which == LauncherPage::Case::team ? "Team" : "Every drive in one list";
        }
    }
    return {};
}

bool has(const std::vector<LauncherAction>& actions, LauncherAction action) {
    return std::find(actions.begin(), actions.end(), action) != actions.end();
}

FooterItem back(std::function<void()> click) { return {.title = "Back", .keys = "esc", .click = std::move(click)}; }

}  // namespace

// The first case that applies wins: the activity, move and naming screens, then the page's own
// subtitle, then the picked rows, and last the selected row. A subtitle therefore hides the count
// of picked rows.
std::string footerHint(LauncherModel& model, const LauncherUploads& uploads) {
    const auto& screen = model.screen();
    if (screen.which == Screen::activity)
        return uploads.jobs.empty() ? std::string("Up to date")
                                    : byteCountText(leftToUpload(uploads)) + " left to upload";
    if (screen.which == Screen::move) {
        const auto checked = model.checkedMoves();
        if (!checked.empty()) {
            // `std::accumulate` adds in the type of its starting value, so the zero has to be 64
            // bits wide. With a plain 0, two files of 2 GB would already overflow an int.
            const std::uint64_t sum = std::accumulate(checked.begin(), checked.end(), std::uint64_t{0},
                                                      [](std::uint64_t a, const auto& c) { return a + c.size; });
            return count(checked.size()) + " selected · " + byteCountText(sum);
        }
        const auto moved = model.mover().movedBytes();
        return moved == 0 ? std::string("Space to select") : byteCountText(moved) + " can be freed";
    }
    if (screen.which == Screen::naming)
        return model.draft().step == LauncherModel::Draft::Step::note ? "Shown at the top of the collection"
                                                                      : "A saved search: new matching files join it";
    if (auto summary = model.pageSubtitle()) return *summary;
    const auto picked = model.pickedRows();
    if (!picked.empty()) {
        // Folders count as selected but add no size, since only file entries are summed. Two files
        // of 1 MB and a folder give “3 selected” with the size of the two files; a sum of 0 leaves
        // the size off.
        std::uint64_t size = 0;
        for (const auto& row : picked)
            if (row.kind == Kind::file)
                if (const auto* entry = row.as<DriveEntry>()) size += entry->size;
        std::string line = count(picked.size()) + " selected";
        if (size > 0) line += " · " + byteCountText(size);
        return line;
    }
    if (auto row = model.selectedRow()) return kindHint(*row);
    return {};
}

// `refresh` compares this text with the last one and keeps the present widgets when they match.
// Going from two checked files to three turns “move 2” into “move 3”, and so rebuilds the button
// with its new count.
std::string footerKey(LauncherModel& model, const LauncherUploads& uploads) {
    const auto which = model.screen().which;
    if (const auto& confirm = model.confirming()) return "confirm " + confirm->title;
    if (which == Screen::move) return "move " + count(model.checkedMoves().size());
    if (which == Screen::activity)
        return std::string("activity ") + (uploads.waitingForWiFi.empty() ? "true" : "false");
    if (model.showingActions()) return "actions";
    if (which == Screen::naming)
        return std::string("naming ") + (model.draft().step == LauncherModel::Draft::Step::note ? "note" : "title");
    if (auto row = model.selectedRow()) {
        std::string key;
        // Titles are joined in order, so an action added, dropped or moved changes the key.
        for (auto action : model.actions(*row)) {
            if (!key.empty()) key += "|";
            key += title(action);
        }
        return key;
    }
    return {};
}

// Describes the buttons without making any widget. The cases are tried in order and the first
// match returns, so a pending confirmation takes the place of whatever the screen would offer.
// When nothing applies the group comes back with no items.
FooterGroup footerGroup(LauncherModel& model, const LauncherUploads& uploads, std::function<void()> onDone) {
    const auto which = model.screen().which;
    // Clicks reach the model through a guard: the group may be clicked after
    // the panel's model is gone only in a test, but never through a dangling one.
    QPointer<LauncherModel> guard(&model);
    // Called after the action has run, so `closesAfterRun` is asked about the state the action
    // left. The guard is tested again because the action may have ended the model.
    auto dismissAfterRun = [guard, onDone] {
        if (guard && guard->closesAfterRun() && onDone) onDone();
    };
    FooterGroup group;
    if (const auto& confirm = model.confirming()) {
        group.kind = FooterGroup::Kind::confirm;
        group.items.push_back({.title = "Cancel", .keys = "esc", .click = [guard] {
                                   if (guard) guard->setConfirming(std::nullopt);
                               }});
        // `confirm` clears the confirmation before it runs, so a run that asks
        // again leaves the new question pending.
        group.items.push_back({.title = confirm->button,
                               .keys = "↵",
                               .primary = true,
                               .destructive = true,
                               .dividerBefore = true,
                               .click = [guard] {
                                   if (guard) guard->confirm();
                               }});
        return group;
    }
    if (which == Screen::activity) {
        group.kind = FooterGroup::Kind::activity;
        group.items.push_back(back([guard] {
            if (guard) guard->showSearch();
        }));
        // Without uploads waiting for Wi-Fi there is nothing to hurry, and Back stands alone.
        if (!uploads.waitingForWiFi.empty())
            group.items.push_back(
                {.title = "Upload now", .keys = "↵", .primary = true, .dividerBefore = true, .click = [guard] {
                     if (guard) guard->host().uploadWaitingAnyway();
                 }});
        return group;
    }
    if (which == Screen::move) {
        group.kind = FooterGroup::Kind::move;
        group.items.push_back(back([guard] {
            if (guard) guard->showSearch();
        }));
        const auto checked = model.checkedMoves().size();
        // The count appears from two upwards: none or one checked gives “Move”, three give “Move 3
        // files”.
        group.items.push_back({.title = checked <= 1 ? std::string("Move") : "Move " + count(checked) + " files",
                               .keys = "↵",
                               .primary = true,
                               .look = FooterItem::Look::pill,
                               .click = [guard] {
                                   if (guard) guard->startMove();
                               }});
        return group;
    }
    if (which == Screen::naming) {
        group.kind = FooterGroup::Kind::naming;
        group.items.push_back(back([guard] {
            if (guard) guard->leaveNaming();
        }));
        const bool note = model.draft().step == LauncherModel::Draft::Step::note;
        group.items.push_back(
            {.title = note ? "Save" : "Next", .keys = "↵", .primary = true, .dividerBefore = true, .click = [guard] {
                 if (guard) guard->commitDraftStep();
             }});
        return group;
    }
    const auto row = model.selectedRow();
    if (row && !model.showingActions()) {
        const auto actions = model.actions(*row);
        if (actions.empty()) return group;
        group.kind = FooterGroup::Kind::row;
        // The first action in the model's list is the main one, shown with the Enter key. Its
        // click runs whatever is selected at that moment.
        group.items.push_back({.title = std::string(title(actions.front())),
                               .keys = "↵",
                               .primary = true,
                               .click = [guard, dismissAfterRun] {
                                   if (!guard) return;
                                   guard->runSelection();
                                   dismissAfterRun();
                               }});
        // At most one second action is shown. The move wins over reveal, and reveal is left out
        // when it is already the first action, which would show it twice.
        if (has(actions, LauncherAction::moveToTarnu)) {
            group.items.push_back({.title = std::string(title(LauncherAction::moveToTarnu)),
                                   .keys = "Shift+↵",
                                   .dividerBefore = true,
                                   .click = [guard, value = *row, dismissAfterRun] {
                                       if (!guard) return;
                                       guard->perform(LauncherAction::moveToTarnu, value);
                                       dismissAfterRun();
                                   }});
        } else if (has(actions, LauncherAction::reveal) && actions.front() != LauncherAction::reveal) {
            group.items.push_back({.title = std::string(title(LauncherAction::reveal)),
                                   .keys = "Ctrl+↵",
                                   .dividerBefore = true,
                                   .click = [guard, value = *row, onDone] {
                                       if (!guard) return;
                                       guard->perform(LauncherAction::reveal, value);
                                       // Revealing closes the panel whatever `closesAfterRun`
                                       // says, unlike the two actions above.
                                       if (onDone) onDone();
                                   }});
        }
        // A single action is already on the main button, so the list is offered from two upwards.
        if (actions.size() > 1)
            group.items.push_back({.title = "Actions", .keys = "Ctrl+K", .dividerBefore = true, .click = [guard] {
                                       if (guard) guard->toggleActions();
                                   }});
        return group;
    }
    // Reached when the action list is open, with or without a selected row. Back closes the list
    // and stays on the same screen.
    if (model.showingActions()) {
        group.kind = FooterGroup::Kind::backFromActions;
        group.items.push_back(back([guard] {
            if (guard) guard->setShowingActions(false);
        }));
    }
    return group;
}

// ---- Views

namespace {

// The radius is half the height, which makes the card's ends full half circles.
constexpr double groupHeight = 40, groupRadius = 20;

// The round button that opens the main drive: the bracket mark on a soft tile.
class DriveButton : public QAbstractButton {
  public:
    explicit DriveButton(QWidget* parent) : QAbstractButton(parent) {
        setFixedSize(40, 40);
        setToolTip("Open Tarnu drive");
        setAccessibleName("Open Tarnu drive");
        setCursor(Qt::PointingHandCursor);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* mark = new BracketMark(18, this);
        // Lets the press through to the button; otherwise a click on the mark would land on the
        // mark and not on the button around it.
        mark->setAttribute(Qt::WA_TransparentForMouseEvents);
        layout->addWidget(mark, 0, Qt::AlignCenter);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::fill.resolve(this));
        // The half-pixel inset keeps the smoothed edge inside the 40 by 40 widget, so the circle
        // is not cut flat at its sides.
        painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
};

// A hairline with its own spacing: 10 pixels, the 1 pixel line, then 10 more make up the width of
// 21. The card's layout can therefore use no spacing between items.
class Divider : public QWidget {
  public:
    explicit Divider(QWidget* parent) : QWidget(parent) { setFixedSize(21, 18); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRectF(10, 0, 1, 18), Palette::hairline.resolve(this));
    }
};

}  // namespace

// One action as a title and a key chip. Both let the mouse through, so a press anywhere on them
// reaches this widget's own handler.
FooterActionView::FooterActionView(const FooterItem& item, QWidget* parent) : QWidget(parent), item_(item) {
    setAccessibleName(QString::fromStdString(item_.title));
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // Destructive is tested first, so a button that is both primary and destructive, such as the
    // one that confirms, takes the danger colour but keeps the medium weight.
    const AdaptiveColor ink =
        item_.destructive ? Palette::danger : (item_.primary ? Palette::ink : Palette::inkSecondary);
    auto* title = makeText(QString::fromStdString(item_.title), 13, item_.primary ? QFont::Medium : QFont::Normal, ink);
    title->setParent(this);
    title->setObjectName("footerActionTitle");
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(title);
    auto* chip = new KeyChip(QString::fromStdString(item_.keys), this);
    chip->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(chip);
    setFixedHeight(static_cast<int>(groupHeight));
}

QSize FooterActionView::sizeHint() const { return layout()->sizeHint().expandedTo({0, static_cast<int>(groupHeight)}); }

// Draws nothing itself: the title and the chip paint themselves on the card behind.
void FooterActionView::paintEvent(QPaintEvent*) {}

// Acts on the press, without waiting for the release. Other mouse buttons go to the base class.
void FooterActionView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    emit clicked();
    if (item_.click) item_.click();
}

LauncherFooterBar::LauncherFooterBar(LauncherModel& model, std::function<void()> onDone, QWidget* parent)
    : QWidget(parent), model_(model), onDone_(std::move(onDone)) {
    setObjectName("launcherFooter");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 4, 12, 12);
    row->setSpacing(12);
    auto* button = new DriveButton(this);
    driveButton_ = button;
    connect(button, &QAbstractButton::clicked, this, [this] {
        // The drive opens on its own; the panel closes without waiting for it.
        QPointer<LauncherModel> guard(&model_);
        // Waits for the next turn of the event loop, so `onDone_` runs first. With the model as
        // context the timer is dropped if the model goes before then.
        QTimer::singleShot(0, &model_, [guard] {
            if (guard) guard->host().openMainDrive();
        });
        if (onDone_) onDone_();
    });
    row->addWidget(button);
    // The design font's digits are of one width already, so counts do not jiggle.
    hint_ = new ElidedLine({}, 12, QFont::Normal, Palette::inkTertiary, Qt::ElideRight, this);
    hint_->setObjectName("launcherFooterHint");
    // The text's own width is ignored and the stretch gives the hint what is left over, so a long
    // hint is shortened instead of pushing the card.
    hint_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(hint_, 1);
    row->addSpacing(8);

    auto* inside = new QWidget;
    // Placed by hand in `step` and not by a layout, so that the items keep their natural width
    // while the card around them grows or shrinks.
    items_ = new QWidget(inside);
    cardRow_ = new QHBoxLayout(items_);
    cardRow_->setContentsMargins(16, 0, 6, 0);
    cardRow_->setSpacing(0);
    card_ = new RaisedCard(inside, groupRadius, this);
    card_->setObjectName("launcherFooterGroup");
    card_->setFixedHeight(static_cast<int>(groupHeight));
    row->addWidget(card_);

    // All these signals have to share one signature, since the loop's list can hold only one type
    // of member pointer. A signal with arguments needs its own `connect`.
    for (auto signal : {&LauncherModel::screenChanged, &LauncherModel::confirmingChanged,
                        &LauncherModel::showingActionsChanged, &LauncherModel::selectionChanged,
                        &LauncherModel::resultsChanged, &LauncherModel::pickChanged, &LauncherModel::checkedChanged,
                        &LauncherModel::draftChanged, &LauncherModel::moveRowsChanged, &LauncherModel::uploadsChanged})
        connect(&model_, signal, this, &LauncherFooterBar::refresh);
    refresh();
}

QString LauncherFooterBar::hint() const { return hint_->text(); }

// Goes by the layout and not by the child widgets: replaced items stay children until their
// deletion comes round, but have already left the layout. Dividers and the move button are passed
// over by the cast.
std::vector<FooterActionView*> LauncherFooterBar::actionViews() const {
    std::vector<FooterActionView*> views;
    for (int i = 0; i < cardRow_->count(); ++i)
        if (auto* view = qobject_cast<FooterActionView*>(cardRow_->itemAt(i)->widget())) views.push_back(view);
    return views;
}

int LauncherFooterBar::groupWidth() const { return card_->width(); }

// The two fades multiply: a card at 0.5 holding items at 0.5 shows them at 0.25.
double LauncherFooterBar::groupOpacity() const { return designOpacity(card_) * designOpacity(items_); }

// A further frame is scheduled for as long as something still moves, so a pending one means
// movement.
bool LauncherFooterBar::groupMoving() const { return stepDelay_.pending(); }

void LauncherFooterBar::refresh() {
    const auto uploads = model_.uploads();
    const QString line = QString::fromStdString(footerHint(model_, uploads));
    // One line at most: what does not fit ends in "…".
    hint_->setText(line, Palette::inkTertiary);
    hint_->setToolTip(line);
    auto key = footerKey(model_, uploads);
    // Many signals change only the hint. Stopping here keeps the widgets, and lets an animation
    // under way run on undisturbed.
    if (built_ && key == key_) return;
    // The first build, a launcher not yet presented and reduced motion all go straight to the end
    // state.
    const bool animate = built_ && model_.presented() && !reduceMotion();
    key_ = std::move(key);
    built_ = true;
    const auto group = footerGroup(model_, uploads, onDone_);
    const auto& spring = Animation::snap;
    const double now = ViewClock::shared()->now();
    // `isHidden` tells whether the card itself was hidden. `isVisible` would also be false while
    // the whole panel is hidden, and a card that is in place would pass for a missing one.
    const bool wasShown = !card_->isHidden();
    if (group.kind == FooterGroup::Kind::none) {
        if (animate && wasShown) {
            // The old items stay while the card fades, but take no clicks:
            // they would act on a moment that has passed.
            leaving_ = true;
            card_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
            cardFade_.animateTo(0, now, spring);
            step();
        } else {
            finishLeaving();
        }
        return;
    }
    // Undoes a fade-out that a new group has interrupted; otherwise `step` would later clear the
    // new items, and the card would still ignore clicks.
    leaving_ = false;
    card_->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    // The new items are in place from here on, and only the width and the fades lag behind.
    const int natural = rebuildGroup(group);
    card_->show();
    if (!animate) {
        width_.jumpTo(natural);
        cardFade_.jumpTo(1);
        itemsFade_.jumpTo(1);
    } else if (!wasShown) {
        // A group where there was none fades in at its own width.
        width_.jumpTo(natural);
        // Starts from nothing, since the value may still be 1 from the last time the card was
        // shown or reset.
        cardFade_.jumpTo(0);
        cardFade_.animateTo(1, now, spring);
        itemsFade_.jumpTo(1);
    } else {
        // From wherever the capsule is, also halfway through a move or a
        // fade-out, to the new items.
        width_.animateTo(natural, now, spring);
        cardFade_.animateTo(1, now, spring);
        // The old items are already gone, so the new ones fade in from 0, while the card goes on
        // from its present opacity.
        itemsFade_.jumpTo(0);
        itemsFade_.animateTo(1, now, spring);
    }
    step();
}

// Draws the state for this moment and schedules itself again until the width and both fades are at
// rest. It works from the clock's time and not from a count of frames, so a late frame does not
// slow the movement.
void LauncherFooterBar::step() {
    const double now = ViewClock::shared()->now();
    // The faded card is emptied and hidden here, and nothing more is scheduled.
    if (leaving_ && !cardFade_.moving(now)) return finishLeaving();
    const int width = static_cast<int>(std::lround(width_.value(now)));
    if (card_->width() != width || card_->minimumWidth() != width) {
        card_->setFixedWidth(width);
        // At once, so that the frame drawn now has the bar laid out around
        // the card's new width.
        card_->layout()->activate();
        layout()->activate();
    }
    // Keeps the items' right edge on the card's right edge. With items 140 wide, a card at 100
    // puts them at -40 and a card at 160 puts them at 20.
    items_->move(width - items_->width(), 0);
    setDesignOpacity(card_, cardFade_.value(now));
    setDesignOpacity(items_, itemsFade_.value(now));
    if (leaving_ || width_.moving(now) || cardFade_.moving(now) || itemsFade_.moving(now))
        stepDelay_ = ViewClock::shared()->after(1.0 / 60, this, [this] { step(); });
    else
        stepDelay_.cancel();
}

// Empties and hides the card, then sets everything back to rest. The opacities return to 1 and
// clicks are let in again, so that nothing of the fade-out clings to the next group. It also
// serves when the card has to go without any animation.
void LauncherFooterBar::finishLeaving() {
    leaving_ = false;
    stepDelay_.cancel();
    rebuildGroup({});
    card_->hide();
    card_->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    width_.jumpTo(items_->width());
    cardFade_.jumpTo(1);
    itemsFade_.jumpTo(1);
    setDesignOpacity(card_, 1);
    setDesignOpacity(items_, 1);
}

// Replaces the card's widgets and returns the width they need. It does not touch the card's own
// width, which the caller jumps or animates to the result.
int LauncherFooterBar::rebuildGroup(const FooterGroup& group) {
    while (auto* item = cardRow_->takeAt(0)) {
        // Hidden now, not when the deletion comes round: the new items stand
        // where these were.
        if (auto* widget = item->widget()) {
            widget->hide();
            // Deletion has to wait because a click on this very widget may have led here: its
            // handler is then still running and would return into a deleted object.
            widget->deleteLater();
        }
        // `takeAt` hands over the layout item, and deleting that does not delete the widget it
        // held, so each is disposed of separately.
        delete item;
    }
    // The button it pointed to is among the widgets just dropped; it is set again below if the new
    // group has one.
    moveButton_ = nullptr;
    const bool move = group.kind == FooterGroup::Kind::move;
    cardRow_->setSpacing(move ? 10 : 0);
    cardRow_->setContentsMargins(16, 0, move ? 5 : 6, 0);
    auto add = [this](QWidget* widget) {
        cardRow_->addWidget(widget, 0, Qt::AlignVCenter);
        widget->show();
    };
    for (const auto& item : group.items) {
        if (item.dividerBefore) add(new Divider(items_));
        if (item.look == FooterItem::Look::pill) {
            auto* pill = new PillButton(QString::fromStdString(item.title),
                                        {.key = QString::fromStdString(item.keys), .compact = true}, items_);
            pill->setObjectName("launcherMoveButton");
            // Copies the action, because the group it comes from is a local of `refresh` and is
            // gone when the button is clicked.
            connect(pill, &QAbstractButton::clicked, this, [click = item.click] {
                if (click) click();
            });
            add(pill);
            moveButton_ = pill;
        } else {
            add(new FooterActionView(item, items_));
        }
    }
    // Read once all the widgets are in, margins included. Two actions 60 wide with a divider
    // between them give 16 + 60 + 21 + 60 + 6 = 163.
    const int natural = cardRow_->sizeHint().width();
    items_->setFixedSize(natural, static_cast<int>(groupHeight));
    // Lays the items out now, so that the next frame does not draw them before they have their
    // places.
    cardRow_->activate();
    return natural;
}

}  // namespace tarnu
