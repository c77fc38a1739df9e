/*
 * Draws the launcher's header row from the model and animates the change from one screen to the
 * next. Model signals lead to `refresh`, which picks the texts through the free functions below,
 * sets what is visible, starts the animations and swaps the trailing widget when its key differs.
 * `applyMotion` then copies the animated values into the layout and the opacities, and books
 * itself again while one of them still moves. Typing goes the other way, from the field into the
 * model. The `drawn` members and the trailing key remember the last refresh, so an unchanged part
 * is neither rebuilt nor faded again.
 */
#include "Tarnu/Launcher/LauncherHeader.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPushButton>
#include <cmath>

#include "Tarnu/Design/Brand.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DesignMenu.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Launcher/LauncherModel.h"
#include "Tarnu/Settings/Kit/SettingsFormat.h"

namespace tarnu {

namespace {

using Screen = LauncherScreen::Case;

QString text(const std::string& value) { return QString::fromStdString(value); }

// The move screen's target menu: "To" and the drive's name, and a menu of the drives.
class TargetButton : public QPushButton {
  public:
    // The label is a child widget that paints itself, owned by the button. The button takes the
    // label's size plus 4 each way and sets it at (2, 2), which leaves 2 pixels around it: a label
    // of 60 by 14 gives a button of 64 by 18.
    TargetButton(const QString& label, QWidget* parent = nullptr) : QPushButton(parent) {
        setObjectName("launcherMoveTarget");
        setAccessibleName(label);
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        label_ = makeText(label, 12, QFont::Normal, Palette::inkSecondary);
        label_->setParent(this);
        // A widget given a parent stays hidden until shown.
        label_->show();
        setFixedSize(label_->sizeHint() + QSize(4, 4));
        label_->move(2, 2);
    }

  protected:
    // Left empty so that neither the push button's frame nor its menu arrow is drawn; only the
    // child label shows.
    void paintEvent(QPaintEvent*) override {}

  private:
    Text* label_;
};

}  // namespace

// Search has no title, and `refresh` relies on that empty string to fade the title in again on the
// next screen. While naming, the title typed in the first step becomes the heading of the step
// after it.
std::string launcherScreenTitle(const LauncherModel& model) {
    const auto& screen = model.screen();
    switch (screen.which) {
        case Screen::search:
            return {};
        case Screen::page:
            return model
                .pageRow(screen.page && screen.page->which == LauncherPage::Case::team
                             ? std::optional<std::string>(screen.page->team)
                             : std::nullopt)
                .title;
        case Screen::move:
            return "Move big files";
        case Screen::activity:
            return "Upload activity";
        case Screen::naming:
            return model.draft().step == LauncherModel::Draft::Step::title ? "New collection" : model.draft().title;
        case Screen::collection:
            // Until there is a shown collection to take the title from, the plain word stands in.
            if (const auto* shown = model.shownCollection()) return shown->title;
            return "Collection";
    }
    return {};
}

// The screens with a prompt of their own are tested first, so `hinting` changes the text only
// outside naming, pages and the move screen.
std::string launcherFieldPrompt(const LauncherModel& model, bool hinting) {
    const auto& screen = model.screen();
    if (screen.which == Screen::naming)
        return model.draft().step == LauncherModel::Draft::Step::title ? "Name this collection"
                                                                       : "Add a note (optional)";
    if (screen.which == Screen::page)
        return screen.page && screen.page->which == LauncherPage::Case::team ? "Search drives and people"
                                                                             : "Search drives";
    if (screen.which == Screen::move) return "Filter";
    return hinting ? "Type part of a file name, then ↵ to open it" : "Search your drive";
}

std::vector<DriveInfo> moveTargets(LauncherModel& model) {
    auto drives = model.host().personalDrives().drives();
    // Files moved into a deleted drive would be out of reach at once.
    std::erase_if(drives, [](const DriveInfo& drive) { return drive.deleted.has_value(); });
    // The result therefore holds at least one drive, also when the filter above has removed every
    // entry.
    if (drives.empty()) drives.push_back(DriveInfo::main(std::string(Workspace::mainDriveName)));
    return drives;
}

// Looks the target up by id, so a renamed drive shows its current name. A target that has since
// been deleted is filtered out by `moveTargets` and falls through to the main drive's name.
std::string moveTargetLabel(LauncherModel& model) {
    const auto& target = model.mover().target();
    for (const auto& drive : moveTargets(model))
        if (drive.id == target.id) return "To " + drive.name;
    return "To " + std::string(Workspace::mainDriveName);
}

LauncherHeader::LauncherHeader(LauncherModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("launcherHeader");
    row_ = new QHBoxLayout(this);
    row_->setSpacing(14);
    mark_ = new BracketMark(20, this);
    setForeground(mark_, Palette::inkSecondary);
    back_ = new IconButton({}, 32, this);
    back_->setObjectName("launcherBack");
    back_->setAccessibleName("Back");
    // The button's own label gives way to a chevron placed by hand. Halving the spare space
    // centres it: a chevron 14 wide in a button 32 wide would stand at x = 9.
    back_->label()->hide();
    auto* chevron = new Symbol("chevron.left", 13.4, true, Palette::inkSecondary, back_);
    chevron->move((back_->width() - chevron->width()) / 2, (back_->height() - chevron->height()) / 2);
    connect(back_, &QAbstractButton::clicked, this, &LauncherHeader::goBack);
    title_ = makeText({}, 18, QFont::Normal, Palette::ink, FontDesign::serif, -0.2);
    title_->setObjectName("launcherTitle");
    field_ = new QLineEdit(this);
    field_->setObjectName("launcherField");
    field_->setAccessibleName("Search");
    field_->setFrame(false);
    field_->setAttribute(Qt::WA_MacShowFocusRect, false);
    field_->setStyleSheet("QLineEdit { background: transparent; border: none; padding: 0; }");
    fieldFade_ = new QGraphicsOpacityEffect(field_);
    fieldFade_->setOpacity(1);
    // The effect is enabled only while the field is hidden; at other times the field paints
    // directly, without passing through the effect.
    fieldFade_->setEnabled(false);
    field_->setGraphicsEffect(fieldFade_);
    // `textEdited` fires for the user's edits and not for `setText`, so the text `refresh` writes
    // into the field does not come back to the model as typing.
    connect(field_, &QLineEdit::textEdited, this,
            [this](const QString& typed) { model_.setFieldText(typed.toStdString()); });
    row_->addWidget(mark_);
    row_->addWidget(back_);
    row_->addWidget(title_);
    row_->addWidget(field_, 1);
    // The braced list works because these signals share one signature and so one pointer type. A
    // signal with other parameters has to be connected on its own, as the mover's is below.
    for (auto signal : {&LauncherModel::screenChanged, &LauncherModel::queryChanged, &LauncherModel::draftChanged,
                        &LauncherModel::previewingChanged, &LauncherModel::resultsChanged})
        connect(&model_, signal, this, &LauncherHeader::refresh);
    connect(&model_.mover(), &Mover::targetChanged, this, &LauncherHeader::refresh);
    // Comes last because it touches every widget made above.
    refresh();
}

// A disabled effect draws nothing different, so its stored opacity counts only while it is
// enabled.
double LauncherHeader::fieldOpacity() const { return fieldFade_->isEnabled() ? fieldFade_->opacity() : 1.0; }

void LauncherHeader::setHinting(bool hinting) {
    if (hinting == hinting_) return;
    hinting_ = hinting;
    refresh();
}

// Naming is left through the model's own call for it; from other screens back leads straight to
// search.
void LauncherHeader::goBack() {
    if (model_.screen().which == Screen::naming)
        model_.leaveNaming();
    else
        model_.showSearch();
}

// Takes a newly made widget; adding it to the row makes the header its owner. The previous one is
// deleted at once, so no pointer from `trailing()` may be kept across a refresh. Callers compare
// the key first, since calling this replaces the widget in any case.
void LauncherHeader::setTrailing(QWidget* widget, const QString& kind, const QString& key) {
    if (trailing_) {
        row_->removeWidget(trailing_);
        delete trailing_;
    }
    trailing_ = widget;
    trailingKind_ = kind;
    trailingKey_ = key;
    row_->addWidget(trailing_);
    // At once rather than on the next pass of the event loop, so the header
    // drawn now shows it.
    trailing_->show();
}

int LauncherHeader::leadingInset() const { return row_->contentsMargins().left(); }
double LauncherHeader::leadingOpacity() const {
    // `isHidden` reports the button's own flag. `isVisible` would also be false while the window
    // is not yet shown, and would then pick the mark on every screen.
    return designOpacity(back_->isHidden() ? static_cast<QWidget*>(mark_) : back_);
}
double LauncherHeader::titleOpacity() const { return designOpacity(title_); }

// All three values are read at the same `now`, so they stay in step. The layout takes whole
// pixels, hence the rounding. Once nothing moves, no further step is booked and the loop ends
// until a refresh starts it again.
void LauncherHeader::applyMotion() {
    const double now = ViewClock::shared()->now();
    row_->setContentsMargins(static_cast<int>(std::lround(inset_.value(now))), 0, 16, 0);
    for (QWidget* leading : {static_cast<QWidget*>(mark_), static_cast<QWidget*>(back_)})
        setDesignOpacity(leading, leadingFade_.value(now));
    setDesignOpacity(title_, titleFade_.value(now));
    // The next step on the view clock (tests move it by hand).
    if (inset_.moving(now) || leadingFade_.moving(now) || titleFade_.moving(now))
        motionStep_ = ViewClock::shared()->after(1.0 / 60, this, [this] { applyMotion(); });
}

void LauncherHeader::refresh() {
    const auto& screen = model_.screen();
    const bool search = screen.which == Screen::search;
    const double now = ViewClock::shared()->now();
    const Animation& motion = Animation::unlessReduced(Animation::snap, reduceMotion());
    if (!drawnScreen_) {
        // The first refresh has no earlier screen to move from, so the inset is set without
        // animation.
        inset_.jumpTo(search ? 22 : 14);
    } else if (*drawnScreen_ != screen.which) {
        inset_.animateTo(search ? 22 : 14, now, motion);
        // The fade runs only when the mark and the back button change places. Search to move goes
        // from inset 22 to 14 and fades the button in; move to activity keeps 14 and the same
        // button, so nothing fades.
        if ((*drawnScreen_ == Screen::search) != search) {
            leadingFade_.jumpTo(0);
            leadingFade_.animateTo(1, now, motion);
        }
    }
    drawnScreen_ = screen.which;
    mark_->setVisible(search);
    back_->setVisible(!search);
    back_->setToolTip(plainToolTip(screen.which == Screen::naming ? "Back (esc)" : "Back to search (esc)"));

    const QString title = text(launcherScreenTitle(model_));
    title_->setVisible(!search);
    if (screen.which == Screen::naming) {
        // Only the naming screen's title gives way to the field.
        title_->setText(title_->fontMetrics().elidedText(title, Qt::ElideRight, 220));
        // Capping the label at the width of its shortened text, itself at most 220 pixels, leaves
        // the rest of the row to the field.
        title_->setMaximumWidth(title_->sizeHint().width());
    } else {
        title_->setText(title);
        title_->setMaximumWidth(QWIDGETSIZE_MAX);
    }
    // Compares the full title, not the shortened one, so a new name fades in even without a change
    // of screen. An empty title starts no fade.
    if (title != drawnTitle_ && !title.isEmpty()) {
        titleFade_.jumpTo(0);
        titleFade_.animateTo(1, now, motion);
    }
    drawnTitle_ = title;
    applyMotion();

    field_->setFont(search ? designFont(22, QFont::Normal, FontDesign::serif) : designFont(15, QFont::Normal));
    QPalette colors = field_->palette();
    colors.setColor(QPalette::Text, Palette::ink.resolve(this));
    colors.setColor(QPalette::PlaceholderText, Palette::inkTertiary.resolve(this));
    field_->setPalette(colors);
    field_->setPlaceholderText(text(launcherFieldPrompt(model_, hinting_)));
    const QString wanted = text(model_.fieldText());
    // Writing the same text again would still move the cursor to the end and clear the undo
    // history, in the middle of typing.
    if (field_->text() != wanted) field_->setText(wanted);
    // The field becomes transparent instead of hidden: it keeps its stretch, which holds the
    // trailing part at the right edge, and can keep the keyboard focus.
    const bool hidden = screen.which == Screen::activity || model_.shownCollection() != nullptr;
    fieldFade_->setOpacity(hidden ? 0 : 1);
    fieldFade_->setEnabled(hidden);

    // The missing connection goes before the move menu and the key hint, so the move screen offers
    // no target while the main drive is unmounted. Pages and previews are exempt.
    if (!model_.previewing() && !model_.host().isMainMounted() && screen.which != Screen::page) {
        if (trailingKey_ != "chip")
            setTrailing(new Chip("Not connected", Chip::Tone::warn, true, false), "chip", "chip");
    } else if (screen.which == Screen::move) {
        const auto drives = moveTargets(model_);
        // With a single drive there is nothing to choose, so a hint takes the place of the menu.
        if (drives.size() < 2) {
            const QString hint = "Over " + text(byteCountText(200'000'000)) + " in your home folder";
            if (trailingKey_ != hint)
                setTrailing(makeText(hint, 12, QFont::Normal, Palette::inkTertiary), "hint", hint);
        } else {
            const QString label = text(moveTargetLabel(model_));
            // The key covers the label and each drive's id and name in order. Renaming, adding or
            // reordering a drive rebuilds the menu, while a refresh caused by typing leaves it
            // alone.
            QString key = label;
            for (const auto& drive : drives) key += "\n" + text(drive.id.uppercased()) + text(drive.name);
            if (trailingKey_ != key) {
                auto* button = new TargetButton(label);
                auto* menu = new DesignMenu(button);
                // The id is captured by value because `drives` ends with this block, while the
                // menu stays.
                for (const auto& drive : drives)
                    menu->addItem(menuText(text(drive.name)),
                                  [this, id = drive.id] { model_.mover().setTarget(DriveScope{id}); });
                button->setMenu(menu);
                setTrailing(button, "menu", key);
            }
        }
    } else {
        const QString keys = screen.which == Screen::naming ? "↵" : "esc";
        if (trailingKey_ != "key" + keys) setTrailing(new KeyChip(keys), "key", "key" + keys);
    }
}

}  // namespace tarnu
