/*
 * Lays sheets over a window to create, fork, rename or delete a drive, and runs the chosen
 * operation on the workspace's drive model. `DriveSheet::present` hands a sheet to an overlay that
 * dims the window and centres it. A click or key press leads to `confirm` or `submit`, which check
 * the rules again, mark the sheet as working and start a call. Its result returns through a
 * `QPointer`, and a success runs `onDone`, with which the opener closes the sheet. Errors arrive
 * separately, through the model's `lastErrorChanged`.
 */
#include "Tarnu/DrivesPane/DriveSheets.h"

#include <QBoxLayout>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DangerButton.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/DriveAccess/DriveAccessText.h"
#include "Tarnu/DriveAccess/Views/AudiencePicker.h"
#include "Tarnu/DriveAccess/Views/DriveAccessHost.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Workspace/Workspace.h"

namespace tarnu {

namespace {

using DrivesPaneRules::Naming;

QString q(const std::string& text) { return QString::fromStdString(text); }

bool isReturn(const QKeyEvent* event) { return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter; }

// Dims the window under a sheet and keeps the sheet in its middle; goes with
// the sheet.
class SheetOverlay : public QWidget {
  public:
    SheetOverlay(QWidget* window, QWidget* sheet) : QWidget(window), sheet_(sheet) {
        // The overlay becomes the sheet's parent, so a window that goes takes both with it. The
        // `destroyed` connection covers the other direction: deleting the sheet alone also removes
        // the dimming.
        sheet->setParent(this);
        window->installEventFilter(this);
        connect(sheet, &QObject::destroyed, this, &QObject::deleteLater);
        setGeometry(window->rect());
    }

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // The overlay is a plain child outside any layout of the window, so it has to follow the
        // window's size itself. Returning false below lets the window handle the event as usual.
        if (event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
        return false;
    }
    void resizeEvent(QResizeEvent*) override { place(); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Palette::shadow.resolve(this));
    }

  private:
    void place() {
        if (!sheet_) return;
        sheet_->adjustSize();
        // Centres the sheet: in an 800 by 600 overlay a 420 by 300 sheet lands at (190, 150). When
        // the overlay is only 200 high, the sum gives -50 and the clamp makes it 0, so the sheet's
        // top stays in view.
        sheet_->move((width() - sheet_->width()) / 2, std::max(0, (height() - sheet_->height()) / 2));
    }
    QPointer<QWidget> sheet_;
};

// Returns the inner line edit, not the `Field` around it, because callers read and connect to the
// edit. The column's widget takes ownership of the field.
QLineEdit* addField(QVBoxLayout* column, const QString& placeholder) {
    auto* field = new Field(placeholder);
    field->edit()->setAccessibleName(placeholder);
    field->edit()->setObjectName(QStringLiteral("name"));
    column->addWidget(field);
    return field->edit();
}

void addTitle(QVBoxLayout* column, const QString& title) {
    auto* text = new StyledText(plainRuns(title), 24, QFont::Normal, Palette::ink, true);
    text->setFont(designFont(24, QFont::Normal, FontDesign::serif, -0.3));
    column->addWidget(text);
}

}  // namespace

// The number is the object's address, so two models alive at once never share one. It serves only
// for comparing and is never turned back into a pointer.
std::string objectIdentity(const QObject* object) { return std::to_string(reinterpret_cast<std::uintptr_t>(object)); }

// Ids are uppercased, so the same drive spelled in another case still gives the same identity.
// With model number 4096 and drive id "ab12", a rename gives "rename-4096-AB12"; without a drive
// it ends after the dash, "rename-4096-".
std::string DriveNaming::identity() const {
    const std::string number = objectIdentity(drives.data());
    switch (kind) {
        case Naming::create:
            return "new-" + number;
        case Naming::fork:
            return "fork-" + number + "-" + (drive ? drive->id.uppercased() : "");
        case Naming::rename:
            return "rename-" + number + "-" + (drive ? drive->id.uppercased() : "");
    }
    return {};
}

// Has no kind prefix, since it is only compared with other deletions.
std::string DriveDeletion::identity() const { return objectIdentity(drives.data()) + "-" + drive.id.uppercased(); }

// ---- The frame ----------------------------------------------------------------------

DriveSheet::DriveSheet(int width, QWidget* parent) : QWidget(parent) {
    setFixedWidth(width);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(24, 24, 24, 24);
    column_->setSpacing(14);
}

void DriveSheet::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    painter.fillPath(continuousRect(rect(), 16), Palette::canvas.resolve(this));
}

// Appends the line at the column's current end, so the moment of the call decides where errors
// appear: both sheets call it after their fields and before their buttons.
StyledText* DriveSheet::makeErrorLine() {
    error_ = new StyledText(plainRuns({}), 12, QFont::Normal, Palette::danger, true);
    error_->setObjectName(QStringLiteral("error"));
    error_->hide();
    column_->addWidget(error_);
    return error_;
}

// Does nothing until `makeErrorLine` has run. An absent error empties the line and hides it, and
// as the width is fixed, `adjustSize` then changes just the height.
void DriveSheet::showError(const std::optional<std::string>& error) {
    if (!error_) return;
    error_->setRuns(plainRuns(error ? q(*error) : QString()));
    error_->setVisible(error.has_value());
    adjustSize();
}

// The sheet must be on the heap and without another owner, because the overlay adopts it here.
// Closing it later means deleting the sheet; the overlay follows by itself.
void DriveSheet::present(QWidget* window, DriveSheet* sheet) {
    auto* overlay = new SheetOverlay(window, sheet);
    overlay->show();
    overlay->raise();
    sheet->show();
    sheet->adjustSize();
    overlay->setGeometry(window->rect());
    // Puts the cursor in a line edit at once, so the name can be typed without a click.
    if (auto* field = sheet->findChild<QLineEdit*>()) field->setFocus();
}

// ---- Delete ---------------------------------------------------------------------------

DeleteDriveSheet::DeleteDriveSheet(WorkspaceDrives& drives, DriveInfo drive, std::function<void()> onDone,
                                   QWidget* parent)
    : DriveSheet(width, parent), drives_(&drives), drive_(std::move(drive)), onDone_(std::move(onDone)) {
    setObjectName(QStringLiteral("deleteDrive"));
    // An error left from earlier is not this sheet's.
    if (drives.lastError()) drives.setLastError(std::nullopt);
    addTitle(column(), "Delete " + q(drive_.name) + "?");
    column()->addWidget(new StyledText(
        plainRuns(QStringLiteral("The drive is ejected and goes to Recently deleted with all its files for 30 days, "
                                 "then it's gone. Files it shares with other drives stay in those drives.")),
        13, QFont::Normal, Palette::inkSecondary, true));
    field_ = addField(column(), "Type " + q(drive_.name) + " to confirm");
    errorLine_ = makeErrorLine();

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new TileButton(QStringLiteral("Cancel"), true);
    cancel_->setObjectName(QStringLiteral("cancel"));
    busy_ = new BusyLabel(DangerButton::label(QStringLiteral("Delete drive")), false, ControlSize::small);
    delete_ = new DangerButton(busy_);
    delete_->setObjectName(QStringLiteral("deleteDrive"));
    delete_->setAccessibleName(QStringLiteral("Delete drive"));
    buttons->addWidget(cancel_);
    buttons->addWidget(delete_);
    column()->addLayout(buttons);

    connect(cancel_, &QAbstractButton::clicked, this, [this] { onDone_(); });
    connect(delete_, &QAbstractButton::clicked, this, &DeleteDriveSheet::confirm);
    connect(field_, &QLineEdit::textChanged, this, &DeleteDriveSheet::refresh);
    connect(field_, &QLineEdit::returnPressed, this, &DeleteDriveSheet::confirm);
    // The model may be destroyed while the sheet is open, so `drives_` is tested before the error
    // is read.
    connect(&drives, &WorkspaceDrives::lastErrorChanged, this, [this] {
        if (drives_) showError(drives_->lastError());
    });
    // Sets the button's first state: the field is still empty, so the check compares an empty text
    // with the drive's name.
    refresh();
}

// Runs on each change of the text and on both sides of a deletion, so the button follows the typed
// name and `working_` together.
void DeleteDriveSheet::refresh() {
    delete_->setEnabled(!working_ && DrivesPaneRules::deleteNameMatches(field_->text().toStdString(), drive_.name));
}

void DeleteDriveSheet::confirm() {
    // Return reaches this method without passing the button, so the button's disabled state does
    // not protect the drive here and the name is compared again.
    if (!DrivesPaneRules::deleteNameMatches(field_->text().toStdString(), drive_.name)) return;
    if (working_ || !drives_) return;
    // Set before `deleteDrive` is called, so that a callback that runs at once can clear it again.
    // While it is set, a second Return or click ends at the check above.
    working_ = true;
    busy_->setBusy(true);
    refresh();
    QPointer<DeleteDriveSheet> self(this);
    // A copy of the callback travels with the operation, since the sheet and its `onDone_` may be
    // deleted before the result arrives.
    auto done = onDone_;
    drives_->deleteDrive(drive_, [self, done](bool deleted) {
        if (self) {
            self->working_ = false;
            self->busy_->setBusy(false);
            self->refresh();
        }
        // A sheet that is already gone must not report success: the pane's callback closes
        // whichever delete sheet it holds by then, which could be a newer one.
        if (deleted && self) done();
    });
}

void DeleteDriveSheet::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        // Escape goes through the button's click, so the keyboard and the mouse close the sheet
        // along the same path. With a modifier held, Escape falls through to the base class.
        cancel_->click();
        return;
    }
    if (isReturn(event)) {
        confirm();
        return;
    }
    DriveSheet::keyPressEvent(event);
}

// ---- Name -----------------------------------------------------------------------------

DriveNameSheet::DriveNameSheet(DriveAccessHost& host, DriveNaming naming, std::function<void()> onDone, Initial initial,
                               QWidget* parent)
    : DriveSheet(420, parent), host_(host), naming_(std::move(naming)), onDone_(std::move(onDone)) {
    setObjectName(QStringLiteral("driveName"));
    // The sheet is wider when it also holds the audience picker. The test is the same one that
    // decides below whether the picker is built.
    if (DrivesPaneRules::asksAudience(naming_.kind, managesAccess())) setFixedWidth(480);
    WorkspaceDrives* drives = naming_.drives.data();

    // The name and audience it starts with.
    std::string name;
    // An error from an earlier operation would otherwise belong to no action of this sheet.
    if (drives) drives->setLastError(std::nullopt);
    if (naming_.kind == Naming::fork && naming_.drive && drives) {
        // The suggested fork name depends on the workspace's list; before that list has loaded,
        // the initial list stands in for it.
        const DriveList list = drives->list() ? *drives->list() : DriveList::initial();
        name = Workspace::forkName(*naming_.drive, list);
        const auto state = drives->accessState(*naming_.drive);
        // A fork of a restricted drive starts restricted to the same people. If they are not
        // known, it starts with an empty set of people and not with everyone.
        if (state.isRestricted) audience_ = DriveAudience::only(state.people.value_or(std::vector<DrivePerson>{}));
    } else if (naming_.kind == Naming::rename && naming_.drive) {
        name = naming_.drive->name;
    }
    // Given starting values win over the ones worked out above, so they have to be applied after
    // them.
    if (initial.audience) audience_ = *initial.audience;
    if (initial.name) name = *initial.name;
    size_ = initial.size;

    addTitle(column(), titleText());
    column()->addWidget(new StyledText(plainRuns(explanationText()), 13, QFont::Normal, Palette::inkSecondary, true));
    field_ = addField(column(), QStringLiteral("Name"));
    // The text is set before `textChanged` is connected. `refresh` uses `action_`, which has no
    // value until the button is made further down.
    field_->setText(q(name));

    if (DrivesPaneRules::asksAudience(naming_.kind, managesAccess())) {
        std::vector<TeamMember> members;
        std::optional<std::string> me;
        TeamsModel& teams = host_.teamModel();
        // The members stay empty for a personal workspace and for a team whose people have not
        // been loaded.
        if (drives && drives->team())
            if (auto found = teams.members().find(drives->team()->id); found != teams.members().end())
                members = found->second;
        if (teams.me()) me = teams.me()->id;
        picker_ = new AudiencePicker(q(teamName().value_or(std::string(DrivesPaneRules::personalName))), members, me,
                                     audience_, [this](const DriveAudience& audience) {
                                         // The sheet keeps its own copy of the audience, so
                                         // `submit` and the fork note read `audience_` and do not
                                         // ask the picker.
                                         audience_ = audience;
                                         refresh();
                                     });
        column()->addWidget(picker_);
    }
    // Only a fork inside a team with an access backend gets a note. In the other cases `note_`
    // stays null, and `forkNote` and `refresh` rely on that.
    if (naming_.kind == Naming::fork && teamName() && hasBackend()) {
        note_ = new StyledText(plainRuns({}), 12, QFont::Normal, Palette::inkSecondary, true);
        note_->setObjectName(QStringLiteral("forkNote"));
        column()->addWidget(note_);
    }
    errorLine_ = makeErrorLine();

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new TileButton(QStringLiteral("Cancel"), true);
    cancel_->setObjectName(QStringLiteral("cancel"));
    const QString action = q(DrivesPaneRules::nameAction(naming_.kind));
    busy_ = new BusyLabel(new Text(action), false, ControlSize::small);
    action_ = new PillButton(busy_, PillButton::Options{std::nullopt, true});
    action_->setObjectName(QStringLiteral("action"));
    action_->setAccessibleName(action);
    buttons->addWidget(cancel_);
    buttons->addWidget(action_);
    column()->addLayout(buttons);

    connect(cancel_, &QAbstractButton::clicked, this, [this] { onDone_(); });
    connect(action_, &QAbstractButton::clicked, this, &DriveNameSheet::submit);
    connect(field_, &QLineEdit::textChanged, this, &DriveNameSheet::refresh);
    connect(field_, &QLineEdit::returnPressed, this, &DriveNameSheet::submit);
    if (drives)
        connect(drives, &WorkspaceDrives::lastErrorChanged, this, [this] {
            if (naming_.drives) showError(naming_.drives->lastError());
        });
    refresh();
    // Comes last because its callback calls `refresh`, which needs the finished widgets.
    loadCopySize();
}

std::optional<std::string> DriveNameSheet::teamName() const {
    if (naming_.drives && naming_.drives->team()) return naming_.drives->team()->name;
    return std::nullopt;
}

bool DriveNameSheet::managesAccess() const { return naming_.drives && naming_.drives->canManageAccess(); }

bool DriveNameSheet::hasBackend() const { return naming_.drives && naming_.drives->accessBackend(); }

std::string DriveNameSheet::driveName() const { return naming_.drive ? naming_.drive->name : std::string(); }

QString DriveNameSheet::name() const { return field_->text(); }

QString DriveNameSheet::titleText() const {
    return q(DrivesPaneRules::nameTitle(naming_.kind, teamName(), driveName()));
}

QString DriveNameSheet::explanationText() const {
    return q(DrivesPaneRules::nameExplanation(naming_.kind, teamName(), managesAccess(), hasBackend(), driveName()));
}

// Builds the note from the source's current access state at each call, so a new audience or a size
// that arrives late shows at the next `refresh`.
std::optional<std::string> DriveNameSheet::forkNote() const {
    if (!note_ || !naming_.drive || !naming_.drives) return std::nullopt;
    const auto state = naming_.drives->accessState(*naming_.drive);
    // The people the copy is for: those chosen here, else the source's own
    // while it is private; everyone otherwise.
    DriveAudience chosen = DriveAudience::everyone();
    if (managesAccess())
        chosen = audience_;
    else if (state.isRestricted)
        chosen = DriveAudience::only(state.people.value_or(std::vector<DrivePerson>{}));
    return DriveAccessText::fork(naming_.drive->name, state, chosen, size_);
}

std::optional<QString> DriveNameSheet::noteText() const {
    if (auto note = forkNote()) return q(*note);
    return std::nullopt;
}

// Must follow each change of the text, the audience, the size or `working_`; the button and the
// note have no other source of updates.
void DriveNameSheet::refresh() {
    action_->setEnabled(
        DrivesPaneRules::canSubmit(naming_.kind, working_, field_->text().toStdString(), managesAccess(), audience_));
    if (note_) note_->setRuns(plainRuns(noteText().value_or(QString())));
}

void DriveNameSheet::loadCopySize() {
    // A size that is already known is not asked for again. A team name exists only while the model
    // is alive, so passing this line also means that `naming_.drives` can be used below.
    if (size_ || naming_.kind != Naming::fork || !teamName() || !hasBackend() || !naming_.drive) return;
    QPointer<DriveNameSheet> self(this);
    naming_.drives->copySize(*naming_.drive, [self](std::optional<std::int64_t> size) {
        // An unknown size leaves `size_` empty, and the note keeps its wording without one.
        if (!self || !size) return;
        self->size_ = size;
        self->refresh();
    });
}

void DriveNameSheet::submit() {
    // Return submits only when the button would: a blank name or an
    // audience without an editor never reaches the drive list.
    if (!DrivesPaneRules::canSubmit(naming_.kind, working_, field_->text().toStdString(), managesAccess(), audience_))
        return;
    WorkspaceDrives* drives = naming_.drives.data();
    if (!drives) return;
    working_ = true;
    busy_->setBusy(true);
    refresh();
    const std::string name = field_->text().toStdString();
    // Stays empty when the sheet did not ask for an audience, which differs from an explicit
    // choice of everyone.
    std::optional<DriveAudience> audience;
    if (DrivesPaneRules::asksAudience(naming_.kind, managesAccess())) audience = audience_;
    QPointer<DriveNameSheet> self(this);
    auto done = onDone_;
    // Shared by the three operations. It unlocks the sheet after success and failure alike, but
    // only success closes it, so a failed name can be corrected and sent again.
    auto finished = [self, done](bool ok) {
        if (self) {
            self->working_ = false;
            self->busy_->setBusy(false);
            self->refresh();
        }
        if (ok && self) done();
    };
    switch (naming_.kind) {
        case Naming::create: {
            std::optional<std::vector<DrivePerson>> people;
            // Creation takes a list of people instead of an audience: "everyone" passes no list,
            // while "only" passes the chosen people.
            if (audience && audience->kind == DriveAudience::Kind::only) people = audience->people;
            drives->create(name, people, finished);
            break;
        }
        case Naming::fork:
            drives->fork(*naming_.drive, name, audience, finished);
            break;
        case Naming::rename:
            drives->rename(*naming_.drive, name, finished);
            break;
    }
}

void DriveNameSheet::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        cancel_->click();
        return;
    }
    if (isReturn(event)) {
        submit();
        return;
    }
    DriveSheet::keyPressEvent(event);
}

}  // namespace tarnu
