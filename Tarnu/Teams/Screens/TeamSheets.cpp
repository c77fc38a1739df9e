/*
 * Runs the confirmation sheets for removing a member, leaving a team, deleting a workspace and
 * naming a new team, and puts them in window-modal dialogs. TeamActionSheet::rebuild() assembles
 * the frame from pieces the derived sheet supplies. A click goes to the derived sheet's own
 * action, which sets working_, sends a request to the shared team model and waits for the
 * callback. Success runs onDone_, which closes the dialog; failure clears working_ and leaves the
 * sheet open for another try. Error text travels separately, through the model's lastError, whose
 * change signal rebuilds the frame.
 */
#include "Tarnu/Teams/Screens/TeamSheets.h"

#include <QBoxLayout>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DangerButton.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/Screens/TeamSetup.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Catalog/CatalogText.h"

namespace tarnu {

namespace TeamSheetRules {

bool deleteNameMatches(const QString& typed, const std::string& name) {
    // Tested before the comparison, so an untouched field never confirms a deletion, even for a
    // team whose name is empty.
    if (typed.isEmpty()) return false;
    return composedForm(typed.toStdString()) == composedForm(name);
}

// Strips tabs and Unicode space separators, the no-break space included, from both ends, but not
// line breaks. For "\t Acme " start stops at 2 and end at 6, which leaves "Acme". In a text of
// nothing but spaces start runs up to end, the second loop has nothing to do and the result is
// empty.
QString trimmedHorizontally(const QString& name) {
    auto horizontal = [](QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; };
    qsizetype start = 0, end = name.size();
    while (start < end && horizontal(name[start])) ++start;
    while (end > start && horizontal(name[end - 1])) --end;
    return name.mid(start, end - start);
}

}  // namespace TeamSheetRules

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// After a leave or delete the settings window shows the workspace pane,
// which falls back to the personal workspace once the selection is cleared.
void showPane(TeamScreensHost& host, SettingsPane pane) {
    if (host.settingsPane() != pane) host.setSettingsPane(pane);
}

}  // namespace

// ---- The shared frame -----------------------------------------------------------------------------

TeamActionSheet::TeamActionSheet(TeamScreensHost& host, std::function<void()> onDone, QWidget* parent)
    : QWidget(parent), host_(host), onDone_(onDone ? std::move(onDone) : [] {}) {
    // The frame is not built here: rebuild() calls virtual methods, which do not reach the derived
    // class while the base constructor runs. Each derived constructor calls rebuild() itself once
    // its own members are set. An empty onDone has already become a no-op, because calling an
    // empty std::function throws.
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    // The error is handed to the frame when it is constructed, so a new error needs a new frame. A
    // change of service can only affect whether the button is enabled, so the frame stays.
    connect(&host_.teamModel(), &TeamsModel::lastErrorChanged, this, [this] { rebuild(); });
    connect(&host_.teamModel(), &TeamsModel::serviceChanged, this, [this] { refreshAction(); });
}

void TeamActionSheet::rebuild() {
    // An error can arrive while the person is in the field. The field is about to be replaced, so
    // its focus is noted here and given to the new one at the end; the typed text survives in the
    // string bound by makeField().
    const bool hadFocus = field_ && field_->hasFocus();
    if (frame_) {
        // The old frame may be inside its own click handler; it goes once that returns.
        frame_->hide();
        layout_->removeWidget(frame_);
        frame_->deleteLater();
    }
    // Cleared before makeContent(), which sets it again through makeField() on the sheets that
    // have a field. On the others it stays null and the focus step below is skipped.
    field_ = nullptr;
    QWidget* content = makeContent();
    QWidget* text = dangerous() ? DangerButton::label(actionLabel()) : static_cast<QWidget*>(new Text(actionLabel()));
    // Takes the current working_, so a rebuild in the middle of a request still shows the button
    // as busy.
    busy_ = new BusyLabel(text, working_, ControlSize::small);
    action_ = makeAction(busy_);
    // One handler serves all the sheets: the cast that matches the actual class picks the action,
    // and the others give null.
    connect(action_, &QAbstractButton::clicked, this, [this] {
        if (auto* remove = dynamic_cast<RemoveMemberSheet*>(this)) remove->remove();
        if (auto* leave = dynamic_cast<LeaveTeamSheet*>(this)) leave->leave();
        if (auto* del = dynamic_cast<DeleteWorkspaceSheet*>(this)) del->deleteWorkspace();
        if (auto* create = dynamic_cast<NewTeamSheet*>(this)) create->create();
    });
    std::optional<QString> error;
    if (const auto& last = host_.teamModel().lastError()) error = q(*last);
    frame_ = new TeamSheet(templateRuns(titleMarkup(), titleArguments()), detail(), error, "Cancel", onDone_, content,
                           action_);
    layout_->addWidget(frame_);
    // A layout shows a widget added to a shown parent only on a later turn
    // of the event loop; with the old frame already hidden, the sheet would
    // stand empty and paint nothing of its own until then. The new frame
    // shows as the old one goes.
    if (isVisible()) frame_->show();
    // The button is new, so its enabled state has to be worked out again from the typed text and
    // working_.
    refreshAction();
    if (hadFocus && field_) field_->setFocus();
}

void TeamActionSheet::setWorking(bool value) {
    working_ = value;
    if (busy_) busy_->setBusy(value);
    refreshAction();
}

void TeamActionSheet::refreshAction() {
    if (action_) action_->setEnabled(actionEnabled());
}

// Binds the edit to a string owned by the sheet. `bound` must live as long as the field, since the
// handler writes through it; the callers pass members of the sheet.
QLineEdit* TeamActionSheet::makeField(const QString& placeholder, QString* bound) {
    auto* field = new Field(placeholder);
    field_ = field->edit();
    field_->setText(*bound);
    field_->setAccessibleName(placeholder);
    // textEdited reports typing but not setText(), so filling the field from *bound during a
    // rebuild does not come back here.
    connect(field_, &QLineEdit::textEdited, this, [this, bound](const QString& text) {
        *bound = text;
        refreshAction();
    });
    // Return does not go through the button, so a disabled button does not stop it. The actions
    // called here therefore test working_ and the typed name themselves.
    connect(field_, &QLineEdit::returnPressed, this, [this] {
        if (auto* del = dynamic_cast<DeleteWorkspaceSheet*>(this)) del->deleteWorkspace();
        if (auto* create = dynamic_cast<NewTeamSheet*>(this)) create->create();
    });
    return field_;
}

// ---- Remove -----------------------------------------------------------------------------------------

RemoveMemberSheet::RemoveMemberSheet(TeamScreensHost& host, TeamWorkspace ws, TeamMember member,
                                     std::function<void()> onDone, QWidget* parent)
    : TeamActionSheet(host, std::move(onDone), parent), ws_(std::move(ws)), member_(std::move(member)) {
    // Clears an error left in the shared model by an earlier action, which rebuild() would
    // otherwise show on a sheet just opened.
    host_.teamModel().setLastError(std::nullopt);
    rebuild();
}

QStringList RemoveMemberSheet::titleArguments() const { return {q(member_.email)}; }

QString RemoveMemberSheet::detail() const {
    return "They lose access to " + q(ws_.name) + " straight away. Copies they already made stay theirs.";
}

QAbstractButton* RemoveMemberSheet::makeAction(QWidget* label) { return new DangerButton(label); }

void RemoveMemberSheet::remove() {
    if (working_) return;
    setWorking(true);
    // The sheet may be closed and destroyed before the answer comes. The weak pointer guards the
    // return to it, and the copy of onDone_ lets the callback finish without it.
    QPointer<RemoveMemberSheet> self(this);
    auto done = onDone_;
    host_.teamModel().remove(member_, ws_, [self, done](std::optional<bool> answer) {
        // No answer counts as a failure, the same as false: the sheet stays open and its button
        // becomes usable again.
        if (answer.value_or(false)) done();
        if (self) self->setWorking(false);
    });
}

// ---- Leave ------------------------------------------------------------------------------------------

LeaveTeamSheet::LeaveTeamSheet(TeamScreensHost& host, TeamWorkspace ws, std::function<void()> onDone, QWidget* parent)
    : TeamActionSheet(host, std::move(onDone), parent), ws_(std::move(ws)) {
    host_.teamModel().setLastError(std::nullopt);
    rebuild();
}

QStringList LeaveTeamSheet::titleArguments() const { return {q(ws_.name)}; }

QString LeaveTeamSheet::detail() const {
    return "You lose its drives on every computer. To come back, you'll need a new invite.";
}

QAbstractButton* LeaveTeamSheet::makeAction(QWidget* label) { return new DangerButton(label); }

void LeaveTeamSheet::leave() {
    if (working_) return;
    setWorking(true);
    QPointer<LeaveTeamSheet> self(this);
    auto done = onDone_;
    // Held apart from the sheet so that the pane can still change after the sheet is gone. The
    // host itself must outlive the request.
    TeamScreensHost* host = &host_;
    host_.teamModel().leave(ws_, [self, done, host](std::optional<bool> answer) {
        if (answer.value_or(false)) {
            showPane(*host, SettingsPane::workspace);
            done();
        }
        if (self) self->setWorking(false);
    });
}

// ---- Delete -----------------------------------------------------------------------------------------

DeleteWorkspaceSheet::DeleteWorkspaceSheet(TeamScreensHost& host, TeamWorkspace ws, std::function<void()> onDone,
                                           QString typed, QWidget* parent)
    : TeamActionSheet(host, std::move(onDone), parent), ws_(std::move(ws)), typed_(std::move(typed)) {
    host_.teamModel().setLastError(std::nullopt);
    rebuild();
}

QStringList DeleteWorkspaceSheet::titleArguments() const { return {q(ws_.name)}; }

QString DeleteWorkspaceSheet::detail() const {
    return "Its drives go to Recently deleted for 30 days, then they're gone for everyone.";
}

QAbstractButton* DeleteWorkspaceSheet::makeAction(QWidget* label) { return new DangerButton(label); }

QWidget* DeleteWorkspaceSheet::makeContent() {
    makeField("Type " + q(ws_.name) + " to confirm", &typed_);
    // Hands over the edit's parent rather than the bare edit, so the frame receives the whole
    // Field.
    return field()->parentWidget();
}

bool DeleteWorkspaceSheet::actionEnabled() const {
    return !working_ && TeamSheetRules::deleteNameMatches(typed_, ws_.name);
}

void DeleteWorkspaceSheet::deleteWorkspace() {
    // Repeats the test behind actionEnabled(), because Return in the field calls this directly.
    if (!TeamSheetRules::deleteNameMatches(typed_, ws_.name) || working_) return;
    setWorking(true);
    QPointer<DeleteWorkspaceSheet> self(this);
    auto done = onDone_;
    TeamScreensHost* host = &host_;
    host_.teamModel().deleteTeam(ws_, [self, done, host](std::optional<bool> answer) {
        if (answer.value_or(false)) {
            showPane(*host, SettingsPane::workspace);
            done();
        }
        if (self) self->setWorking(false);
    });
}

// ---- New team ---------------------------------------------------------------------------------------

NewTeamSheet::NewTeamSheet(TeamScreensHost& host, std::function<void()> onDone, QString name, QWidget* parent)
    : TeamActionSheet(host, std::move(onDone), parent), name_(std::move(name)) {
    TeamsModel& teams = host_.teamModel();
    // Comes before the check on the next line, which reads the service this call may have made. If
    // there is still none, the sheet opens with that error and a disabled button.
    teams.makeServiceIfNone();
    teams.setLastError(teams.service() ? std::nullopt : std::optional<std::string>(TeamsModel::noServiceText));
    rebuild();
}

QString NewTeamSheet::detail() const { return "Its own drives and its own key. You'll be the owner."; }

QAbstractButton* NewTeamSheet::makeAction(QWidget* label) {
    auto* button = new PillButton(label, PillButton::Options{std::nullopt, true});
    return button;
}

void NewTeamSheet::keyPressEvent(QKeyEvent* event) {
    // Return is the sheet's default action, wherever the focus is.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Return in the field can arrive both here and through returnPressed; while a request is
        // running, working_ makes the second call return at once.
        create();
        return;
    }
    TeamActionSheet::keyPressEvent(event);
}

QWidget* NewTeamSheet::makeContent() {
    makeField("Name, like your team or company", &name_);
    return field()->parentWidget();
}

bool NewTeamSheet::actionEnabled() const {
    // A name of spaces alone, such as "   ", trims to nothing and keeps the button disabled. The
    // service is read afresh each time, and serviceChanged triggers that reading.
    return !working_ && !TeamSheetRules::trimmedHorizontally(name_).isEmpty() && host_.teamModel().service();
}

void NewTeamSheet::create() {
    if (working_ || TeamSheetRules::trimmedHorizontally(name_).isEmpty()) return;
    setWorking(true);
    QPointer<NewTeamSheet> self(this);
    auto done = onDone_;
    TeamScreensHost* host = &host_;
    host_.teamModel().create(name_.toStdString(), [self, done, host](std::optional<TeamWorkspace> made) {
        if (made) {
            showPane(*host, SettingsPane::team);
            done();
            // Both the start flag and the team id are set before openWindow(), because the window
            // reads them when it comes on screen. The flag is static, so a true left by another
            // opener would otherwise carry over.
            TeamSetupWindow::startsAtFirstStep = false;
            host->teamModel().setSettingUpID(made->id);
            // The opener brings the application forward with the window.
            host->openWindow(TeamSetupWindow::windowID);
        }
        if (self) self->setWorking(false);
    });
}

// ---- Presenting -------------------------------------------------------------------------------------

QDialog* presentSheet(QWidget* presenter, const std::function<TeamActionSheet*(std::function<void()>)>& make,
                      const QString& accessibleName) {
    // Returns without waiting for an answer. The dialog deletes itself once closed, so a caller
    // that keeps the returned pointer should hold it in a QPointer.
    auto* dialog = new QDialog(presenter);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAccessibleName(accessibleName);
    dialog->setWindowTitle(accessibleName);
    // A request can finish after the dialog was closed and deleted; the guard is then null and the
    // close is skipped.
    QPointer<QDialog> guard(dialog);
    // Called for Cancel and again after a success: closing twice is harmless.
    TeamActionSheet* sheet = make([guard] {
        if (guard) guard->close();
    });
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    // The sheet is made without a parent; adding it to the layout gives it to the dialog, which
    // destroys it along with itself.
    layout->addWidget(sheet);
    dialog->show();
    return dialog;
}

namespace {

// The sheet's own `onDone` closes the dialog; the pane's runs after it.
std::function<void()> alsoRun(std::function<void()> close, std::function<void()> then) {
    // Since Cancel and success share this callback, `then` runs for both, and its being called
    // does not prove that the action went through. An empty `then` is allowed.
    return [close = std::move(close), then = std::move(then)] {
        close();
        if (then) then();
    };
}

}  // namespace

QDialog* presentRemoveMember(QWidget* presenter, TeamScreensHost& host, const TeamWorkspace& ws,
                             const TeamMember& member, std::function<void()> onDone) {
    // The lambda captures by reference, which holds because presentSheet() calls it before
    // returning. What must last longer, onDone, is copied into the callback by alsoRun().
    return presentSheet(
        presenter,
        [&](std::function<void()> close) {
            return new RemoveMemberSheet(host, ws, member, alsoRun(std::move(close), onDone));
        },
        "Remove member");
}

QDialog* presentLeaveTeam(QWidget* presenter, TeamScreensHost& host, const TeamWorkspace& ws,
                          std::function<void()> onDone) {
    return presentSheet(
        presenter,
        [&](std::function<void()> close) { return new LeaveTeamSheet(host, ws, alsoRun(std::move(close), onDone)); },
        "Leave team");
}

QDialog* presentDeleteWorkspace(QWidget* presenter, TeamScreensHost& host, const TeamWorkspace& ws,
                                std::function<void()> onDone) {
    return presentSheet(
        presenter,
        [&](std::function<void()> close) {
            return new DeleteWorkspaceSheet(host, ws, alsoRun(std::move(close), onDone));
        },
        "Delete workspace");
}

QDialog* presentNewTeam(QWidget* presenter, TeamScreensHost& host, std::function<void()> onDone) {
    return presentSheet(
        presenter,
        [&](std::function<void()> close) { return new NewTeamSheet(host, alsoRun(std::move(close), onDone)); },
        "New team workspace");
}

}  // namespace tarnu
