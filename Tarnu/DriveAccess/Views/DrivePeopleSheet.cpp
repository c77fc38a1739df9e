/*
 * Keeps the sheet's state in a few fields and draws it by replacing one body widget as a whole. A
 * click, an edit or a signal from the drive or team model changes a field and asks for a rebuild,
 * which waits for the event loop so that a button isn't replaced during its own click. Edits to a
 * private drive go to the drive model at once, while the people picked for making a drive private
 * stay in the sheet until the last button is pressed. The presenter at the end wraps the sheet in
 * a dialog and closes it through a callback.
 */
#include "Tarnu/DriveAccess/Views/DrivePeopleSheet.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdint>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DangerButton.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/DriveAccess/DriveAccessText.h"
#include "Tarnu/DriveAccess/Views/AccessSymbol.h"
#include "Tarnu/DriveAccess/Views/AccessViewSupport.h"
#include "Tarnu/DriveAccess/Views/AudiencePicker.h"
#include "Tarnu/DriveAccess/Views/DriveAccessHost.h"
#include "Tarnu/DriveAccess/Views/PeopleEditor.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Teams/TeamsModel.h"

namespace tarnu {

namespace {

// Qt reads the bytes as UTF-8, so names and emails beyond ASCII come through whole.
QString q(const std::string& text) { return QString::fromStdString(text); }

StyledText* wrapped(const QString& text, double size, QFont::Weight weight, AdaptiveColor color, const char* name) {
    auto* made = new StyledText(plainRuns(text), size, weight, color, /*wraps=*/true);
    made->setObjectName(QLatin1String(name));
    return made;
}

// Returns the button's own type, not a base class, so the result can go straight into a variable
// or layout and keep its specific methods.
template <class Button>
Button* named(Button* button, const QString& text) {
    button->setObjectName(text);
    button->setAccessibleName(text);
    return button;
}

// 1 gives "1 person"; 0 gives "0 people" and 2 gives "2 people".
QString count(std::size_t n) {
    return QString::number(n) + (n == 1 ? QStringLiteral(" person") : QStringLiteral(" people"));
}

}  // namespace

// The same drive id under another model is another target. With the model at address 4096 and the
// id "ab1" the result is "4096-AB1"; the id "AB1" gives the same, so letter case doesn't open a
// second sheet.
std::string DrivePeopleTarget::identity() const {
    const auto number = reinterpret_cast<std::uintptr_t>(drives.data());
    return std::to_string(number) + "-" + drive.id.uppercased();
}

// `target` and `onDone` are moved into the members, so the body must read `target_` and not the
// parameter. `members()` and `myID()` are already usable here because they need just `host_` and
// `target_`.
DrivePeopleSheet::DrivePeopleSheet(DriveAccessHost& host, DrivePeopleTarget target, std::function<void()> onDone,
                                   Initial initial, QWidget* parent)
    : QWidget(parent), host_(host), target_(std::move(target)), onDone_(std::move(onDone)) {
    setFixedWidth(width);
    setFocusPolicy(Qt::StrongFocus);
    frame_ = new QVBoxLayout(this);
    frame_->setContentsMargins(24, 24, 24, 24);

    // A failure shown earlier elsewhere does not carry into the sheet.
    if (target_.drives && target_.drives->lastError()) target_.drives->setLastError(std::nullopt);
    // An explicit mode wins over `makePrivate`: with no mode and `makePrivate` set the sheet opens
    // on choose, but with mode list it opens on the list whatever `makePrivate` says.
    mode_ = initial.mode.value_or(target_.makePrivate ? Mode::choose : Mode::list);
    removing_ = initial.removing;
    size_ = initial.size;
    // The list screen doesn't use `chosen_`, so it stays at its default there until "Make
    // private…" fills it in.
    if (mode_ != Mode::list)
        chosen_ = DriveAudience::only(initial.people ? *initial.people : AudienceEdits::onlyMe(members(), myID()));

    // Asked in every mode, so it is there when the confirm screen opens.
    if (!initial.size && target_.drives) {
        // The answer can come after the sheet has gone. The destructor requests the stop at its
        // start, while the QPointer clears later, when the base class is destroyed, so both are
        // checked.
        QPointer<DrivePeopleSheet> self(this);
        target_.drives->copySize(target_.drive, [self, stop = stop_.get_token()](std::optional<std::int64_t> answer) {
            if (!self || stop.stop_requested()) return;
            self->size_ = answer;
            // The other screens don't show the size; for them it's enough to store it for later.
            if (self->mode_ == Mode::confirm) self->scheduleRebuild();
        });
    }

    // Connected after the old error was cleared above, so that clearing doesn't ask for a rebuild.
    // With `this` as the context, the connections end with the sheet.
    if (auto* drives = target_.drives.data()) {
        for (auto signal :
             {&WorkspaceDrives::accessChanged, &WorkspaceDrives::lastErrorChanged, &WorkspaceDrives::teamChanged})
            connect(drives, signal, this, [this] { scheduleRebuild(); });
    }
    auto& teams = host_.teamModel();
    connect(&teams, &TeamsModel::membersChanged, this, [this] { scheduleRebuild(); });
    connect(&teams, &TeamsModel::meChanged, this, [this] { scheduleRebuild(); });
    // Built directly and not scheduled, so the sheet has its buttons and its height by the time
    // the constructor returns and the presenter puts it in a layout.
    rebuild();
}

DrivePeopleSheet::~DrivePeopleSheet() { stop_.request_stop(); }

// ---- What the sheet reads ------------------------------------------------------------------

std::optional<TeamWorkspace> DrivePeopleSheet::team() const {
    // The drive model can be destroyed while the sheet is open; the sheet then acts as if there
    // were no team.
    if (!target_.drives) return std::nullopt;
    return target_.drives->team();
}

QString DrivePeopleSheet::teamName() const {
    const auto ws = team();
    return ws ? q(ws->name) : QStringLiteral("Personal");
}

TeamWorkspace::Role DrivePeopleSheet::myTeamRole() const {
    // Without a team this falls back to member, so a caller that must tell the two apart has to
    // ask `team()` as well, as `listScreen` does.
    const auto ws = team();
    return ws ? ws->role : TeamWorkspace::Role::member;
}

std::vector<TeamMember> DrivePeopleSheet::members() const {
    const auto ws = team();
    if (!ws) return {};
    // The team model may hold no entry for this team; that reads as an empty list. The result is a
    // copy, so it stays valid when the model changes.
    const auto& all = host_.teamModel().members();
    auto found = all.find(ws->id);
    return found == all.end() ? std::vector<TeamMember>{} : found->second;
}

std::optional<std::string> DrivePeopleSheet::myID() const {
    const auto& me = host_.teamModel().me();
    if (!me) return std::nullopt;
    return me->id;
}

DriveAccessState DrivePeopleSheet::state() const {
    // A drive whose model has gone reads as open. Neither the list text nor the footer then offers
    // to make it private, since both check `target_.drives` first.
    if (!target_.drives) return DriveAccessState::open;
    return target_.drives->accessState(listed(*target_.drives, target_.drive));
}

// ---- Building -------------------------------------------------------------------------------

void DrivePeopleSheet::scheduleRebuild() {
    // Several changes in one turn share one rebuild: when a drive signal and the end of a request
    // arrive together, the second finds the flag set and returns.
    if (rebuildPending_) return;
    rebuildPending_ = true;
    QPointer<DrivePeopleSheet> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self) return;
        // Cleared before the rebuild, so a change signalled while rebuilding schedules another one
        // and isn't lost.
        self->rebuildPending_ = false;
        self->rebuild();
    });
}

void DrivePeopleSheet::rebuild() {
    // Read before the old body is retired, because the focus leaves with it. On the first build
    // there is no body, and this is false.
    const bool hadFocus = body_ && body_->isAncestorOf(QApplication::focusWidget());
    if (body_) retire(body_);
    // These point into the old body. Clearing them all also lets a screen lack a part: the list
    // screen sets no `cancel_`, and `handleKey` depends on that for Escape.
    title_ = explanation_ = error_ = nullptr;
    editor_ = nullptr;
    default_ = cancel_ = nullptr;
    body_ = new QWidget(this);
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    switch (mode_) {
        case Mode::list:
            column->addWidget(listScreen());
            break;
        case Mode::choose:
            column->addWidget(chooseScreen());
            break;
        case Mode::confirm:
            column->addWidget(confirmScreen());
            break;
    }
    // Read afresh on each rebuild, so a failure shows on whichever screen is open and goes once
    // the model clears it.
    if (target_.drives && target_.drives->lastError()) {
        error_ = wrapped(q(*target_.drives->lastError()), 12, QFont::Normal, Palette::danger, "error");
        column->addWidget(error_);
    }
    column->addWidget(footer());
    frame_->addWidget(body_);
    // A child made under a sheet already shown stays hidden until shown, and
    // the layout leaves a hidden widget out of its size: the height would
    // shrink to the margins.
    body_->show();
    // The width is fixed; the height follows the content.
    setFixedHeight(sizeHint().height());
    // The focused field or button went with the old body. The sheet takes the focus itself, so
    // Return and Escape keep working; the focus isn't put back on the matching new widget.
    if (hadFocus) setFocus();
}

QSize DrivePeopleSheet::sizeHint() const {
    // Wrapped text gets taller as it gets narrower, so the height is worked out for the fixed
    // width: 480 less the two side margins of 24 leaves 432 for the content.
    const int height =
        frame_->hasHeightForWidth() ? frame_->totalHeightForWidth(width) : frame_->totalSizeHint().height();
    return {width, height};
}

namespace {

// A screen: the serif title, then what the caller adds.
QVBoxLayout* screenColumn(QWidget* page, const QString& title, StyledText** titleOut) {
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    auto* heading = new StyledText(plainRuns(title), 24, QFont::Normal, Palette::ink, /*wraps=*/true);
    heading->setFont(designFont(24, QFont::Normal, FontDesign::serif, -0.3));
    heading->setObjectName(QStringLiteral("title"));
    column->addWidget(heading);
    *titleOut = heading;
    return column;
}

}  // namespace

QWidget* DrivePeopleSheet::listScreen() {
    auto* page = new QWidget;
    const QString drive = q(target_.drive.name);
    auto* column = screenColumn(page, QStringLiteral("People on ") + drive, &title_);
    const auto access = state();
    const auto me = myID();
    const auto role = myTeamRole();

    // An open drive has no list of its own to edit, so the screen ends here with one row for the
    // whole team. A pending `removing_` isn't shown in this state.
    if (!access.isRestricted) {
        // This changes the wording alone. The button the sentence refers to is made in `footer`
        // under the same condition, so the two have to change together.
        const bool canManage = target_.drives && target_.drives->canManageAccess();
        explanation_ =
            wrapped(QStringLiteral("Everyone in ") + teamName() + QStringLiteral(" can open ") + drive +
                        (canManage ? QStringLiteral(". Make it private to choose who can.") : QStringLiteral(".")),
                    13, QFont::Normal, Palette::inkSecondary, "explanation");
        column->addWidget(explanation_);
        auto* group = new RowGroup;
        auto* row = new Row(QStringLiteral("Everyone in ") + teamName(),
                            count(members().size()) + QStringLiteral(". Viewers in the team open it read-only."),
                            accessSymbol(QStringLiteral("person.3"), 13, false, Palette::inkSecondary));
        row->setObjectName(QStringLiteral("everyoneRow"));
        group->add(row);
        column->addWidget(group);
        return page;
    }

    // Closed to edits while the drive is still being made private, even for someone whose role
    // could otherwise manage it.
    const bool editable = team() && canManage(role) && !access.restricting;
    // The first case that fits wins. Someone with no role on the drive but with a managing role in
    // the team is told they can still change roles or take people off; without the managing role,
    // they are told they can see who is on it but can't open it.
    QString text;
    if (access.restricting)
        text = QStringLiteral("Only these people can open ") + drive + QStringLiteral(" once it's private.");
    else if (!access.role(me, role))
        text = QStringLiteral("You're not on ") + drive +
               (editable ? QStringLiteral(". You can change roles or take people off.")
                         : QStringLiteral(", so you can see who is but can't open it."));
    else if (editable)
        text = QStringLiteral("Only these people can open ") + drive + QStringLiteral(".");
    else
        text = QStringLiteral("Only these people can open ") + drive +
               QStringLiteral(". Owners and admins on it can change who's on it.");
    explanation_ = wrapped(text, 13, QFont::Normal, Palette::inkSecondary, "explanation");
    column->addWidget(explanation_);

    QPointer<DrivePeopleSheet> self(this);
    QPointer<WorkspaceDrives> drives = target_.drives;
    const DriveInfo target = target_.drive;
    // Each change outlives the sheet safely: it writes only to the drive's
    // model, and reaches the sheet through `self`.
    PeopleEditor::Callbacks callbacks;
    // The answer's flag isn't used: the sheet shows a failure through the model's `lastError` on
    // the next rebuild. The inner check is needed because the sheet may close while the request
    // runs.
    callbacks.onAdd = [self, drives, target](const DrivePerson& person) {
        if (!self || !drives) return;
        self->setWorking(true);
        drives->addPeople({person}, target, [self](bool) {
            if (self) self->setWorking(false);
        });
    };
    callbacks.onRole = [self, drives, target](const DrivePerson& person, DriveRole role) {
        if (!self || !drives) return;
        self->setWorking(true);
        drives->setRole(role, person, target, [self] {
            if (self) self->setWorking(false);
        });
    };
    // Nothing is sent yet. Setting `removing_` makes the next rebuild add the panel that asks
    // first.
    callbacks.onRemove = [self](const DrivePerson& person) {
        if (!self) return;
        self->removing_ = person;
        self->scheduleRebuild();
    };
    // A restricted state without a list of people is shown as an empty editor.
    editor_ = new PeopleEditor(members(), access.people.value_or(std::vector<DrivePerson>{}), me, editable,
                               access.canChangePeople(me, role), std::move(callbacks));
    column->addWidget(editor_);
    if (removing_) column->addWidget(removalPanel(*removing_));
    return page;
}

QWidget* DrivePeopleSheet::removalPanel(const DrivePerson& person) {
    auto* panel = new RoundedFill(Palette::fill);
    panel->setObjectName(QStringLiteral("removal"));
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(8);
    column->addWidget(wrapped(QStringLiteral("Remove ") + q(person.email) + QStringLiteral(" from ") +
                                  q(target_.drive.name) + QStringLiteral("?"),
                              13.5, QFont::Medium, Palette::ink, "removalTitle"));
    column->addWidget(wrapped(QStringLiteral("They can't open it from now on. Copies they already made stay theirs."),
                              12, QFont::Normal, Palette::inkSecondary, "removalDetail"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* keep = named(new TileButton(QStringLiteral("Keep"), true), QStringLiteral("Keep"));
    auto* remove = named(new DangerButton(QStringLiteral("Remove")), QStringLiteral("Remove"));
    // Set from `working_` at build time; the rebuilds asked for by `setWorking` are what disable
    // and enable it.
    remove->setEnabled(!working_);
    buttons->addWidget(keep);
    buttons->addWidget(remove);
    column->addLayout(buttons);

    QPointer<DrivePeopleSheet> self(this);
    connect(keep, &QAbstractButton::clicked, this, [self] {
        if (!self) return;
        self->removing_.reset();
        self->scheduleRebuild();
    });
    // `person` is captured by value because the parameter refers to the contents of `removing_`,
    // which can be cleared or replaced while the request runs.
    connect(remove, &QAbstractButton::clicked, this, [self, person] {
        // `working_` is tested again because the rebuild that disables the button comes a turn
        // later, and a second click could arrive before it.
        if (!self || self->working_ || !self->target_.drives) return;
        self->setWorking(true);
        self->target_.drives->removePerson(person, self->target_.drive, [self](bool removed) {
            if (!self) return;
            // After a failure `removing_` stays set, so the panel remains and the removal can be
            // tried again. `setWorking` then asks for the rebuild in both cases.
            if (removed) self->removing_.reset();
            self->setWorking(false);
        });
    });
    return panel;
}

QWidget* DrivePeopleSheet::chooseScreen() {
    auto* page = new QWidget;
    const QString drive = q(target_.drive.name);
    auto* column = screenColumn(page, QStringLiteral("Make ") + drive + QStringLiteral(" private"), &title_);
    explanation_ = wrapped(QStringLiteral("Pick who can open it. Everyone else in ") + teamName() +
                               QStringLiteral(" loses access once it's done."),
                           13, QFont::Normal, Palette::inkSecondary, "explanation");
    column->addWidget(explanation_);
    // The editor needs a list of people, which just this kind of audience provides.
    if (chosen_.kind != DriveAudience::Kind::only) return page;

    QPointer<DrivePeopleSheet> self(this);
    // Each edit replaces the whole draft and redraws from it; the drive model hears nothing. The
    // rebuild has to wait, since these callbacks come from the editor it will replace.
    auto change = [self](DriveAudience next) {
        if (!self) return;
        self->chosen_ = std::move(next);
        self->scheduleRebuild();
    };
    PeopleEditor::Callbacks callbacks;
    callbacks.onAdd = [self, change](const DrivePerson& person) {
        if (self) change(AudienceEdits::added(self->chosen_, person));
    };
    callbacks.onRole = [self, change](const DrivePerson& person, DriveRole role) {
        if (self) change(AudienceEdits::withRole(self->chosen_, person, role));
    };
    callbacks.onRemove = [self, change](const DrivePerson& person) {
        if (self) change(AudienceEdits::without(self->chosen_, person));
    };
    // Both permissions are on because this list is a draft in the sheet, not the drive's access.
    editor_ = new PeopleEditor(members(), chosen_.people, myID(), true, true, std::move(callbacks));
    column->addWidget(editor_);
    return page;
}

QWidget* DrivePeopleSheet::confirmScreen() {
    auto* page = new QWidget;
    const std::string& drive = target_.drive.name;
    auto* column = screenColumn(page, QStringLiteral("Make ") + q(drive) + QStringLiteral(" private?"), &title_);
    // `size_` may still be unknown here; when the answer arrives, the constructor's callback
    // rebuilds this screen with it.
    explanation_ = wrapped(q(DriveAccessText::makePrivate(drive, teamName().toStdString(), size_)), 13, QFont::Normal,
                           Palette::inkSecondary, "explanation");
    column->addWidget(explanation_);

    const bool only = chosen_.kind == DriveAudience::Kind::only;
    std::vector<std::string> emails;
    if (only)
        for (const auto& person : chosen_.people) emails.push_back(person.email);
    // Sorted so the row doesn't depend on the order in which people were added: picking "b@x" and
    // then "a@x" shows "Only 2 people" with "a@x, b@x".
    std::sort(emails.begin(), emails.end());
    QStringList joined;
    for (const auto& email : emails) joined << q(email);
    auto* change = named(new TileButton(QStringLiteral("Change"), true), QStringLiteral("Change"));
    QPointer<DrivePeopleSheet> self(this);
    // Going back keeps the people already picked, because `setMode` leaves `chosen_` alone.
    connect(change, &QAbstractButton::clicked, this, [self] {
        if (self) self->setMode(Mode::choose);
    });
    auto* group = new RowGroup;
    auto* row = new Row(QStringLiteral("Only ") + count(only ? chosen_.people.size() : 0),
                        joined.join(QStringLiteral(", ")), change);
    row->setObjectName(QStringLiteral("chosenRow"));
    group->add(row);
    column->addWidget(group);
    column->addWidget(
        new Footnote(QStringLiteral("Keep this computer on to finish sooner. This can't be undone yet.")));
    return page;
}

QWidget* DrivePeopleSheet::footer() {
    auto* bar = new QWidget;
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    QPointer<DrivePeopleSheet> self(this);

    if (mode_ == Mode::list && !state().isRestricted && target_.drives && target_.drives->canManageAccess()) {
        auto* makePrivate =
            named(new TileButton(QStringLiteral("Make private\u2026"), true), QStringLiteral("Make private\u2026"));
        connect(makePrivate, &QAbstractButton::clicked, this, [self] {
            if (!self) return;
            // Filled in before the mode changes, because the choose screen shows an editor, and
            // the footer has people to check, just for an audience of this kind.
            self->chosen_ = DriveAudience::only(AudienceEdits::onlyMe(self->members(), self->myID()));
            self->setMode(Mode::choose);
        });
        row->addWidget(makePrivate);
    }
    row->addStretch(1);

    auto pill = [](const QString& text) {
        return named(new PillButton(text, PillButton::Options{.compact = true}), text);
    };
    // The list screen has "Done" and no cancel button, so it returns before `cancel_` is set.
    if (mode_ == Mode::list) {
        default_ = pill(QStringLiteral("Done"));
        connect(default_, &QAbstractButton::clicked, this, [self] {
            if (self) self->finish();
        });
        row->addWidget(default_);
        return bar;
    }
    cancel_ = named(new TileButton(QStringLiteral("Cancel"), true), QStringLiteral("Cancel"));
    connect(cancel_, &QAbstractButton::clicked, this, [self] {
        if (self) self->finish();
    });
    row->addWidget(cancel_);
    if (mode_ == Mode::choose) {
        default_ = pill(QStringLiteral("Continue"));
        // Return obeys this too, since `handleKey` checks that the button is enabled. Each edit
        // rebuilds the footer, so the check follows the draft.
        default_->setEnabled(DrivePersonRules::hasEditor(
            chosen_.kind == DriveAudience::Kind::only ? std::optional(chosen_.people) : std::nullopt));
        connect(default_, &QAbstractButton::clicked, this, [self] {
            if (self) self->setMode(Mode::confirm);
        });
    } else {
        default_ = pill(QStringLiteral("Make private"));
        // Each rebuild makes a new button, so having been pressed must be remembered in the sheet
        // and not in the button.
        default_->setEnabled(!madePrivate_);
        connect(default_, &QAbstractButton::clicked, this, [self] {
            if (self) self->startPrivate();
        });
    }
    row->addWidget(default_);
    return bar;
}

// ---- Actions ---------------------------------------------------------------------------------

void DrivePeopleSheet::setMode(Mode mode) {
    mode_ = mode;
    scheduleRebuild();
}

void DrivePeopleSheet::reopen(bool makePrivate, const Initial& initial) {
    const Mode wanted = initial.mode.value_or(makePrivate ? Mode::choose : Mode::list);
    // A repeated request leaves work in progress alone: on the choose screen, asking for choose
    // again keeps the people picked. From the confirm screen the same request goes back to choose
    // and starts the list again from `initial` or from `onlyMe`.
    if (wanted == mode_) return;
    target_.makePrivate = makePrivate;
    removing_ = initial.removing;
    // The known size is kept when none is given, because a reopened sheet is for the same drive
    // and `copySize` isn't asked again.
    if (initial.size) size_ = initial.size;
    if (wanted != Mode::list)
        chosen_ = DriveAudience::only(initial.people ? *initial.people : AudienceEdits::onlyMe(members(), myID()));
    setMode(wanted);
}

void DrivePeopleSheet::setWorking(bool working) {
    // Without a change there is nothing to redraw, so repeated calls cost no rebuild.
    if (working_ == working) return;
    working_ = working;
    scheduleRebuild();
}

void DrivePeopleSheet::startPrivate() {
    if (madePrivate_) return;
    // Set before anything else runs, so a second press, by mouse or by Return, stops at the check
    // above. The button is disabled directly as well, without waiting for a rebuild.
    madePrivate_ = true;
    if (default_) default_->setEnabled(false);
    if (chosen_.kind == DriveAudience::Kind::only && target_.drives)
        target_.drives->makePrivate(target_.drive, chosen_.people);
    // Comes after the request has been handed to the model, and also runs when the model has gone
    // and nothing was started.
    finish();
}

void DrivePeopleSheet::finish() {
    // The presenter closes the sheet; calling it twice is harmless.
    if (onDone_) onDone_();
}

bool DrivePeopleSheet::handleKey(int key) {
    // Return counts as handled even when the default button is missing or disabled; otherwise it
    // would go on to QDialog, which has its own handling of it.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        if (default_ && default_->isEnabled()) default_->click();
        return true;
    }
    if (key == Qt::Key_Escape) {
        // Without a cancel button, as on the list screen, Escape closes the sheet directly.
        if (cancel_)
            cancel_->click();
        else
            finish();
        return true;
    }
    return false;
}

// QWidget ignores a key it is passed, which sends it on to the parent, so other keys still reach
// the dialog.
void DrivePeopleSheet::keyPressEvent(QKeyEvent* event) {
    if (handleKey(event->key()))
        event->accept();
    else
        QWidget::keyPressEvent(event);
}

void DrivePeopleSheet::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Palette::canvas.resolve(this));
}

// ---- Presenting ------------------------------------------------------------------------------

namespace {

// Return and Escape reach the sheet wherever the focus is; closing the
// window any other way counts as the sheet's cancel.
class PeopleDialog : public QDialog {
  public:
    PeopleDialog(QWidget* parent, std::function<void()> onClose) : QDialog(parent), onClose_(std::move(onClose)) {}
    // Set after construction, because the dialog is made before the sheet; until then keys get
    // QDialog's usual handling.
    QPointer<DrivePeopleSheet> sheet;

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (sheet && sheet->handleKey(event->key())) return event->accept();
        QDialog::keyPressEvent(event);
    }
    // Doesn't call QDialog's version: hiding and deleting are left to the presenter's `close`. Qt
    // also comes here when the window's close button is used, and refuses that close if the dialog
    // is still visible afterwards.
    void reject() override {
        if (onClose_) onClose_();
    }

  private:
    std::function<void()> onClose_;
};

}  // namespace

DrivePeopleSheetPresenter::DrivePeopleSheetPresenter(DriveAccessHost& host, QWidget* window)
    : host_(host), window_(window), self_(std::make_shared<DrivePeopleSheetPresenter*>(this)) {}

// The shared pointer is cleared first, so a callback that fires while the dialog is being
// destroyed does nothing. The dialog is deleted at once and not later, so the sheet doesn't
// outlive its presenter.
DrivePeopleSheetPresenter::~DrivePeopleSheetPresenter() {
    *self_ = nullptr;
    if (dialog_) delete dialog_.data();
}

void DrivePeopleSheetPresenter::present(DrivePeopleTarget target, DrivePeopleSheet::Initial initial) {
    // `dialog_` is checked as well because the parent window can destroy the dialog without going
    // through `close`, which leaves `target_` set; a new sheet is then opened.
    if (target_ && dialog_ && target_->identity() == target.identity()) {
        target_->makePrivate = target.makePrivate;
        if (sheet_) sheet_->reopen(target.makePrivate, initial);
        return;
    }
    // Must come before `target_` is set, since closing resets it.
    close();
    // Copied here, because `target` itself is moved into the sheet below; the title has to be made
    // before that move too.
    target_ = target;
    std::weak_ptr<DrivePeopleSheetPresenter*> presenter = self_;
    // Shared by the sheet's buttons and the dialog's `reject`. It holds a weak pointer, so it
    // doesn't keep the presenter's cell alive and does nothing once the presenter has gone.
    auto onDone = [presenter] {
        if (auto held = presenter.lock(); held && *held) (*held)->close();
    };
    auto* dialog = new PeopleDialog(window_, onDone);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    const QString title = QStringLiteral("People on ") + q(target.drive.name);
    dialog->setWindowTitle(title);
    dialog->setAccessibleName(title);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    // Makes the dialog follow the sheet's size, so it grows and shrinks when a rebuild changes the
    // sheet's height.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    auto* sheet = new DrivePeopleSheet(host_, std::move(target), onDone, std::move(initial));
    layout->addWidget(sheet);
    dialog->sheet = sheet;
    dialog_ = dialog;
    sheet_ = sheet;
    dialog->show();
    // The sheet takes the focus from the start, so Return and Escape work before anything is
    // clicked.
    sheet->setFocus();
}

void DrivePeopleSheetPresenter::close() {
    target_.reset();
    if (dialog_) {
        // Closed after the click or key that asked for it has run.
        dialog_->hide();
        dialog_->deleteLater();
    }
    // Cleared at once although the deletion comes later: `present` can open another sheet straight
    // away, and a second `close` finds nothing to do.
    dialog_ = nullptr;
    sheet_ = nullptr;
}

}  // namespace tarnu
