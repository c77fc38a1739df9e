/*
 * Builds the settings pane of one team workspace and keeps it in step with the team model. The
 * pane is not patched in place: model signals and its own actions change a few members, and then
 * the whole content is built anew from them. State that must survive a rebuild, such as the typed
 * name and the saving and copied marks, therefore lives in the pane and not in its widgets. Rename
 * and drive refresh finish in callbacks that first check whether the pane still exists. The free
 * functions at the top hold the text and button rules.
 */
#include "Tarnu/Teams/Screens/WorkspaceTeamPane.h"

#include <QBoxLayout>
#include <QDialog>
#include <QLineEdit>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DangerButton.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Teams/Screens/SettingsHeader.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/Screens/TeamSheets.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Platform/ByteCountText.h"

namespace tarnu {

namespace {
QString q(const std::string& text) { return QString::fromStdString(text); }
}  // namespace

namespace WorkspaceRules {

// Cuts the identifier from the left, so a length that is no multiple of 4 leaves a short last
// group: "abcdefghij" gives "abcd efgh ij". Text past the 32nd character is not shown. This is for
// display; copyID takes the full identifier.
QString groupedID(const QString& id) {
    QStringList pieces;
    for (qsizetype at = 0; at < id.size() && pieces.size() < 8; at += 4) pieces.push_back(id.mid(at, 4));
    return pieces.join(' ');
}

// The check must come before the cast: a negative count turned into an unsigned number would read
// as an enormous size.
QString byteText(std::int64_t bytes) {
    if (bytes <= 0) return "0 bytes";
    return q(byteCountText(static_cast<std::uint64_t>(bytes)));
}

QString storageLine(const TeamWorkspace& ws) {
    if (ws.role == TeamWorkspace::Role::owner) return q(ws.name) + "'s drives count toward your storage.";
    return q(ws.name) + "'s drives count toward " + q(ws.ownerEmail) + "'s storage.";
}

// Trailing blanks alone are no change: "Acme " against "Acme" keeps Save hidden. An emptied field
// does differ, so Save is then visible, and saveEnabled keeps it disabled.
bool saveShown(const QString& typed, const TeamWorkspace& ws) {
    return TeamSheetRules::trimmedHorizontally(typed) != q(ws.name);
}

bool saveEnabled(const QString& typed, bool saving) {
    return !saving && !TeamSheetRules::trimmedHorizontally(typed).isEmpty();
}

// Raising the quota to at least 1 avoids a division by zero, and a negative use counts as 0. With
// 50 used of 200 the share is 0.25.
double usageFraction(std::int64_t used, std::int64_t quota) {
    return static_cast<double>(std::max<std::int64_t>(used, 0)) / static_cast<double>(std::max<std::int64_t>(quota, 1));
}

}  // namespace WorkspaceRules

// The members are initialized in the order the class declares them, and name_ reads ws_, so ws_
// has to stay declared before name_. The host is kept as a reference and must outlive the pane.
TeamWorkspacePane::TeamWorkspacePane(TeamScreensHost& host, TeamWorkspace ws, UsageBarMaker usageBar, QWidget* parent)
    : QWidget(parent), host_(host), ws_(std::move(ws)), usageBar_(std::move(usageBar)), name_(q(ws_.name)) {
    setObjectName("teamWorkspacePane");
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    auto& teams = host_.teamModel();
    // The model's fresh record of this workspace reaches the pane here.
    connect(&teams, &TeamsModel::workspacesChanged, this, [this] {
        for (const auto& each : host_.teamModel().workspaces())
            if (each.id == ws_.id) setWorkspace(each);
    });
    connect(&teams, &TeamsModel::membersChanged, this, [this] { rebuild(); });
    connect(&teams, &TeamsModel::teamDrivesChanged, this, [this] { rebuild(); });
    connect(&teams, &TeamsModel::lastErrorChanged, this, [this] { refreshError(); });
    rebuild();
}

// An equal record returns early, which spares a rebuild when the model announces a list in which
// this workspace did not change.
void TeamWorkspacePane::setWorkspace(const TeamWorkspace& ws) {
    if (ws == ws_) return;
    const bool otherWorkspace = ws.id != ws_.id;
    // Only a new name or another workspace replaces the field: a member-count
    // refresh while the person types must not wipe the edit.
    if (otherWorkspace || ws.name != ws_.name) name_ = q(ws.name);
    // Both comparisons with the old record have to be done before this assignment, and rebuild
    // after it, since it reads ws_. Before the first show no drives are requested here, because
    // showEvent will do that.
    ws_ = ws;
    rebuild();
    if (otherWorkspace && shown_) refreshDrives();
}

// The set-up runs at the first show alone. Hiding the pane and showing it again keeps a half-typed
// name.
void TeamWorkspacePane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shown_) return;
    shown_ = true;
    name_ = q(ws_.name);
    // setText does not emit textEdited, so name_ is set by hand above and Save is refreshed by
    // hand below.
    if (field_) field_->setText(name_);
    refreshSave();
    refreshDrives();
}

// The answer may come after the pane was closed, so the callback holds a guarded pointer, which
// turns null when the pane is destroyed.
void TeamWorkspacePane::refreshDrives() {
    QPointer<TeamWorkspacePane> self(this);
    host_.teamModel().drives(ws_).refresh([self] {
        if (self) self->rebuild();
    });
}

// Replaces all content with new widgets made from ws_, name_, the flags and the model. Pointers
// from the accessors, such as nameField(), are stale after a call and must be fetched again.
void TeamWorkspacePane::rebuild() {
    // Has to be read before the old content is hidden, because hiding a focused field takes its
    // focus away.
    const bool hadFocus = field_ && field_->hasFocus();
    if (content_) {
        content_->hide();
        layout_->removeWidget(content_);
        // Deletion is deferred because a rebuild can start inside a signal of one of these
        // widgets, as when a click on Copy runs copyID. Deleting the button at once would destroy
        // the sender while it is still emitting.
        content_->deleteLater();
    }
    // These four are built for some roles only. Without the reset they would keep pointing at
    // widgets about to be deleted when the role no longer allows them.
    field_ = nullptr;
    save_ = nullptr;
    delete_ = nullptr;
    usage_ = nullptr;
    content_ = new QWidget;
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    auto& teams = host_.teamModel();

    card_ = new TeamCard(host_, ws_, new Chip("End-to-end encrypted", Chip::Tone::good));
    column->addWidget(card_);

    auto* identity = new RowGroup;
    if (canManage(ws_.role)) {
        auto* trailing = new QWidget;
        auto* row = new QHBoxLayout(trailing);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        auto* field = new Field("Name");
        field->setFixedWidth(180);
        field_ = field->edit();
        field_->setObjectName("workspaceName");
        field_->setAccessibleName("Name");
        // Filled from name_, not from ws_.name: this is what carries an unsaved edit over a
        // rebuild caused by new members or drives.
        field_->setText(name_);
        connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
            name_ = text;
            refreshSave();
        });
        connect(field_, &QLineEdit::returnPressed, this, [this] { save(); });
        row->addWidget(field);
        save_ = new PillButton(saving_ ? "Saving\u2026" : "Save", PillButton::Options{std::nullopt, true});
        save_->setObjectName("saveName");
        save_->setAccessibleName("Save");
        connect(save_, &QAbstractButton::clicked, this, [this] { save(); });
        row->addWidget(save_);
        identity->add(
            new Row("Name", QString("Shown to everyone, and in each drive's name in the file manager."), trailing));
    } else {
        auto* shown = makeText(q(ws_.name), 13, QFont::Medium, Palette::inkSecondary);
        identity->add(new Row("Name", QString("Only the owner and admins can rename it."), shown));
    }
    copy_ = new TileButton(copied_ ? "Copied" : "Copy", true);
    copy_->setObjectName("copyWorkspaceID");
    copy_->setAccessibleName("Copy");
    connect(copy_, &QAbstractButton::clicked, this, [this] { copyID(); });
    identity->add(new Row("Workspace ID", WorkspaceRules::groupedID(q(ws_.id)), copy_));
    column->addWidget(identity);

    auto* storage = new RowGroup(QString("Storage"));
    const auto& account = host_.account();
    // The figures are the person's own account, so they appear for the owner alone, and not before
    // an account is known.
    if (ws_.role == TeamWorkspace::Role::owner && account) {
        usage_ = new QWidget;
        usage_->setObjectName("usageCard");
        auto* stack = new QVBoxLayout(usage_);
        stack->setContentsMargins(16, 16, 16, 16);
        stack->setSpacing(12);
        auto* top = new QHBoxLayout;
        auto* figures = new QVBoxLayout;
        figures->setSpacing(4);
        figures->addWidget(new StyledText(plainRuns("Your storage, with " + q(ws_.name)), 12, QFont::Normal,
                                          Palette::inkSecondary, false));
        auto* amounts = new QHBoxLayout;
        amounts->setSpacing(6);
        amounts->addWidget(makeText(WorkspaceRules::byteText(account->usedBytes), 30, QFont::Normal, Palette::ink,
                                    FontDesign::serif, -0.4),
                           0, Qt::AlignBaseline);
        amounts->addWidget(
            makeText("of " + WorkspaceRules::byteText(account->quotaBytes), 14, QFont::Normal, Palette::inkTertiary), 0,
            Qt::AlignBaseline);
        amounts->addStretch(1);
        figures->addLayout(amounts);
        top->addLayout(figures, 1);
        const int drives = WorkspaceRules::driveCount(teams, ws_);
        driveChip_ = QString::number(drives) + (drives == 1 ? " drive" : " drives");
        top->addWidget(new Chip(driveChip_, Chip::Tone::neutral), 0, Qt::AlignBottom);
        stack->addLayout(top);
        // Both the maker and the bar it returns may be missing; the card then shows the figures
        // without a bar.
        if (usageBar_)
            if (auto* bar = usageBar_(WorkspaceRules::usageFraction(account->usedBytes, account->quotaBytes)))
                stack->addWidget(bar);
        storage->add(usage_);
    }
    storage->add(
        new Row("Owner pays for storage", WorkspaceRules::storageLine(ws_), new Chip("Pooled", Chip::Tone::neutral)));
    column->addWidget(storage);

    error_ = new StyledText({}, 12, QFont::Normal, Palette::danger, true);
    error_->setObjectName("workspaceError");
    error_->setContentsMargins(4, 0, 4, 0);
    column->addWidget(error_);

    if (ws_.role == TeamWorkspace::Role::owner) {
        auto* danger = new RowGroup;
        delete_ = new DangerButton("Delete\u2026");
        delete_->setObjectName("deleteWorkspace");
        delete_->setAccessibleName("Delete\u2026");
        connect(delete_, &QAbstractButton::clicked, this, [this] { openDelete(); });
        danger->add(new Row("Delete workspace",
                            QString("Its drives go to Recently deleted for 30 days, then they're gone for everyone."),
                            delete_));
        column->addWidget(danger);
    }
    column->addStretch(1);
    layout_->addWidget(content_);
    // Shown at once, not on the next turn of the event loop, so what a
    // person sees and what the pane reports agree from here on.
    if (isVisible()) content_->show();
    // The new Save button and error line do not yet reflect the pane's state, so both refreshes
    // must follow their creation.
    refreshSave();
    refreshError();
    // Focus returns last, once the new field is in place. There may be no field any more if the
    // person lost the right to rename.
    if (hadFocus && field_) field_->setFocus();
}

void TeamWorkspacePane::refreshSave() {
    if (!save_) return;
    save_->setVisible(WorkspaceRules::saveShown(name_, ws_));
    save_->setEnabled(WorkspaceRules::saveEnabled(name_, saving_));
}

// While the delete sheet is open the error line stays hidden, even if the model holds an error; it
// is evaluated again when the sheet finishes.
void TeamWorkspacePane::refreshError() {
    if (!error_) return;
    const auto& last = host_.teamModel().lastError();
    const bool shown = last && !deleting_;
    error_->setRuns(plainRuns(shown ? q(*last) : QString()));
    error_->setVisible(shown);
}

// Return in the field arrives here without passing the button, so the button's conditions are
// checked again. saving_ stays set until the answer, so a second Return meanwhile starts no second
// rename.
void TeamWorkspacePane::save() {
    const QString trimmed = TeamSheetRules::trimmedHorizontally(name_);
    if (saving_ || trimmed.isEmpty() || trimmed == q(ws_.name)) return;
    saving_ = true;
    rebuild();
    QPointer<TeamWorkspacePane> self(this);
    // The rename outlives the pane; nothing is written into a closed one.
    host_.teamModel().rename(ws_, trimmed.toStdString(), [self](std::optional<bool>) {
        if (!self) return;
        self->saving_ = false;
        self->rebuild();
    });
}

// Copies the identifier without the spaces shown in its row. A repeated click copies again but
// skips the rebuild, as the label already says "Copied".
void TeamWorkspacePane::copyID() {
    host_.clipboard().setText(ws_.id, false);
    if (copied_) return;
    copied_ = true;
    rebuild();
}

// deleting_ both blocks a second sheet and hides the pane's error line, so it is set before
// refreshError.
void TeamWorkspacePane::openDelete() {
    if (deleting_) return;
    deleting_ = true;
    refreshError();
    QPointer<TeamWorkspacePane> self(this);
    // The sheet gets its own copy, so it keeps the workspace it was opened for even if
    // setWorkspace replaces ws_ meanwhile.
    auto ws = ws_;
    auto* dialog = presentSheet(
        this, [self, ws](std::function<void()> done) { return new DeleteWorkspaceSheet(self->host_, ws, done); },
        "Delete workspace");
    // QDialog emits finished for accepting and rejecting alike, so the flag is cleared whichever
    // way the sheet ends.
    connect(dialog, &QDialog::finished, this, [self] {
        if (!self) return;
        self->deleting_ = false;
        self->refreshError();
    });
}

}  // namespace tarnu
