/*
 * Shows the personal workspace and each team workspace as a section of drive rows, with notes
 * below on where the drives are. Model signals, host notices and a one-second poll of mount facts
 * all lead to `scheduleRebuild`, which gathers them into one `rebuild` that replaces the whole
 * body. Being shown starts the poll and refreshes the lists, each team once per showing. Rows and
 * buttons call the `start` methods, which open sheets over the window and remember their targets.
 * While a target is remembered, sections leave their error lines out.
 */
#include "Tarnu/DrivesPane/DrivesPane.h"

#include <QApplication>
#include <QBoxLayout>
#include <QShowEvent>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/DrivesPane/DriveRow.h"
#include "Tarnu/DrivesPane/DrivesPaneHost.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Teams/Screens/SettingsHeader.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/Screens/WaitingJoins.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Teams/WorkspaceDrives.h"
#include "Tarnu/Trust/Screens/TrustStatusCard.h"

namespace tarnu {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// "New drive" with the plus in front, for the tile button.
QWidget* newDriveLabel() {
    auto* label = new QWidget;
    auto* row = new QHBoxLayout(label);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    row->addWidget(new Symbol(QStringLiteral("plus"), 12, true));
    row->addWidget(new Text(QStringLiteral("New drive")));
    return label;
}

}  // namespace

DrivesPane::DrivesPane(DrivesPaneHost& host, QWidget* parent) : QWidget(parent), host_(host) {
    setObjectName(QStringLiteral("drivesPane"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    // The waiting joins and the notes box live as long as the pane. Only the widget inside
    // `sections_` and the contents of `notes_` are replaced by `rebuild`.
    column->addWidget(new WaitingJoinsSection(host_.screens()));
    sections_ = new QVBoxLayout;
    sections_->setContentsMargins(0, 0, 0, 0);
    sections_->setSpacing(14);
    column->addLayout(sections_);
    notes_ = new QWidget;
    auto* notes = new QVBoxLayout(notes_);
    notes->setContentsMargins(0, 0, 0, 0);
    notes->setSpacing(6);
    column->addWidget(notes_);
    column->addStretch(1);

    TeamsModel& teams = host_.teamModel();
    // No signal updates a widget directly. Each one asks for a rebuild, which reads the current
    // state of the models afresh.
    for (auto signal : {&TeamsModel::workspacesChanged, &TeamsModel::membersChanged, &TeamsModel::meChanged,
                        &TeamsModel::serviceChanged, &TeamsModel::teamDrivesChanged, &TeamsModel::accessBackendChanged})
        connect(&teams, signal, this, &DrivesPane::scheduleRebuild);
    host_.observe(this, [this] { scheduleRebuild(); });
    follow(host_.personalDrives());
    // The mounter tells the shell of mounts, not the panes: while shown, the
    // pane compares what its rows show of them once a second.
    poll_.setInterval(1000);
    connect(&poll_, &QTimer::timeout, this, [this] {
        // `rebuild` stores the facts it was drawn from, so a change triggers once and the
        // comparison is quiet again afterwards.
        if (mountFacts() != shownFacts_) scheduleRebuild();
    });
    rebuild();
}

DrivesPane::~DrivesPane() {
    // Retired bodies have no parent, so the pane's own destruction would not reach them. Those the
    // event loop has already deleted read as null, and deleting null does nothing.
    for (auto& old : retired_) delete old.data();
    // Sheets lie over the window, not inside the pane.
    if (nameSheet_) nameSheet_->deleteLater();
    if (deleteSheet_) deleteSheet_->deleteLater();
}

// `rebuild` calls this for each team every time. The unique connection keeps one link per signal;
// without it, ten rebuilds would leave ten links, and each signal would call the slot ten times.
// Uniqueness works for member functions such as this slot, not for lambdas.
void DrivesPane::follow(WorkspaceDrives& drives) {
    for (auto signal :
         {&WorkspaceDrives::listChanged, &WorkspaceDrives::lastErrorChanged, &WorkspaceDrives::teamChanged,
          &WorkspaceDrives::accessBackendChanged, &WorkspaceDrives::myIDChanged, &WorkspaceDrives::accessChanged,
          &WorkspaceDrives::previewChanged, &WorkspaceDrives::previewUnconfirmedChanged})
        connect(&drives, signal, this, &DrivesPane::scheduleRebuild, Qt::UniqueConnection);
}

// Only collects the facts; the decision is in `DrivesPaneRules`. The result enables or disables
// the New drive and Restore buttons and is passed on to each row.
bool DrivesPane::canChange(const WorkspaceDrives& drives) const {
    DrivesPaneRules::ChangeFacts facts;
    facts.team = drives.isTeam();
    facts.viewer = drives.isViewer();
    facts.preview = drives.preview().has_value();
    facts.teamService = host_.teamModel().service() != nullptr;
    facts.personalReady = host_.personalReady();
    return DrivesPaneRules::canChange(facts);
}

void DrivesPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, for example when a minimised window returns.
    // They do not count as a new opening, so nothing is loaded again.
    if (event->spontaneous()) return;
    // Every opening reads the personal list again, not only a stale one.
    host_.personalDrives().refresh();
    // Forgetting the refreshed teams lets `refreshTeams` ask for each of them once more in this
    // showing.
    refreshed_.clear();
    refreshTeams();
    shownFacts_ = mountFacts();
    poll_.start();
}

void DrivesPane::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Mirrors `showEvent`: if a spontaneous hide stopped the timer, the matching spontaneous show
    // would return early and never start it again.
    if (!event->spontaneous()) poll_.stop();
}

void DrivesPane::refreshTeams() {
    // The constructor's `rebuild` also comes here, before the pane is shown. Returning before
    // anything is inserted leaves the teams to be refreshed by `showEvent`.
    if (!isVisible()) return;
    TeamsModel& teams = host_.teamModel();
    for (const auto& team : teams.workspaces()) {
        // Breaks a circle: a refresh can change the list, the change causes a rebuild, and the
        // rebuild calls this method again. A team that is already in the set is skipped, while one
        // that joined since gets its first refresh.
        if (!refreshed_.insert(team.id).second) continue;
        WorkspaceDrives& drives = teams.drives(team);
        QPointer<DrivesPane> self(this);
        QPointer<WorkspaceDrives> model(&drives);
        // The callback keeps its own copy of the team, because the list this loop walks may have
        // changed by the time the refresh ends.
        const TeamWorkspace ws = team;
        drives.refresh([self, model, ws] {
            if (!self || !model) return;
            // Only a team with an access backend has its people loaded from here.
            if (!model->isTeam() || !model->accessBackend()) return;
            TeamsModel& teams = self->host_.teamModel();
            // People are loaded once; a section whose list is there asks nothing.
            if (!teams.members().contains(ws.id)) teams.loadPeople(ws);
        });
    }
}

// Stands for remembered targets, not for visible widgets. The closing callbacks must therefore
// reset them, or sections would go on hiding their errors.
bool DrivesPane::anySheet() const { return naming_ || deleting_ || people_; }

void DrivesPane::scheduleRebuild() {
    // Many signals in one turn of the event loop give one rebuild: if five arrive together, the
    // first starts the timer and the other four return here. The zero delay also lets the signal's
    // sender finish first.
    if (rebuildPending_) return;
    rebuildPending_ = true;
    QTimer::singleShot(0, this, [this] {
        // A menu or the look popover open over a row stays until it closes.
        if (QApplication::activePopupWidget()) {
            // `rebuildPending_` stays true during the wait, so further requests add no timers. It
            // is cleared just before the new call, which would otherwise return at once; that call
            // then looks for an open popup again.
            QTimer::singleShot(200, this, [this] {
                rebuildPending_ = false;
                scheduleRebuild();
            });
            return;
        }
        rebuildPending_ = false;
        rebuild();
    });
}

// Joins what is shown of mounts into one text that is compared but never parsed. Mounted at /d
// with status 1, drive "ab" at /d/a, a module, no cache and a ready workspace, it reads
// "/d|1|AB=/d/a|module|empty|ready". A mount fact that no signal reports has to be added here to
// be noticed by the poll.
std::string DrivesPane::mountFacts() const {
    const auto& state = host_.personalDrives().mounter().state();
    std::string facts = state.mountedAt() ? state.mountedAt()->string() : std::string();
    facts += "|" + std::to_string(int(state.helperStatus()));
    for (const auto& [drive, path] : state.driveMounts()) facts += "|" + drive.uppercased() + "=" + path.string();
    for (const auto& drive : state.busyDrives()) facts += "|busy " + drive.uppercased();
    facts += host_.fskitEnabled() ? "|module" : "|off";
    // Records only whether there is a cache usage, so a change in its amount does not rebuild the
    // pane.
    facts += host_.cacheUsage() ? "|cache" : "|empty";
    facts += host_.personalReady() ? "|ready" : "|locked";
    return facts;
}

void DrivesPane::rebuild() {
    // Taken before the widgets are built, so a change during the build still differs at the next
    // poll.
    shownFacts_ = mountFacts();
    if (body_) {
        // The old sections may be inside one of their own click handlers.
        body_->hide();
        sections_->removeWidget(body_);
        // Out of the pane at once, so nothing finds the old rows; deleted
        // with the pane when no event loop gets to it first.
        body_->setParent(nullptr);
        body_->deleteLater();
        // Kept so that the destructor can delete the body if `deleteLater` has not run by then.
        retired_.push_back(body_);
    }
    body_ = new QWidget;
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    WorkspaceDrives& personal = host_.personalDrives();
    column->addWidget(section(personal, canChange(personal)));
    TeamsModel& teams = host_.teamModel();
    for (const auto& team : teams.workspaces()) {
        WorkspaceDrives& drives = teams.drives(team);
        // Teams can appear at any time, so their models are connected here and not in the
        // constructor.
        follow(drives);
        column->addWidget(section(drives, canChange(drives)));
    }
    sections_->addWidget(body_);
    // Safe to call from within a rebuild as far as repetition goes: whatever changes as a result
    // comes back through the timer in `scheduleRebuild`, not as a nested `rebuild`.
    refreshTeams();

    // Where drives are on this computer.
    auto* notes = static_cast<QVBoxLayout*>(notes_->layout());
    // `takeAt` hands over the layout item but not its widget, so each is released separately. The
    // widget goes through `deleteLater`, the item at once.
    while (auto* item = notes->takeAt(0)) {
        if (auto* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    const auto& state = personal.mounter().state();
    const bool helper = state.helperStatus() == HelperStatus::enabled;
    if (auto move = DrivesPaneRules::moveNote(helper, state.mountedAt(), host_.homeMountPoint())) {
        moveNote_ = new Footnote(q(*move));
        moveNote_->setObjectName(QStringLiteral("moveNote"));
        notes->addWidget(moveNote_);
    } else {
        // The old note was just handed to `deleteLater`, so the pointer must not keep its address.
        moveNote_ = nullptr;
    }
    whereNote_ = new Footnote(q(DrivesPaneRules::whereFootnote(helper, !teams.workspaces().empty())));
    whereNote_->setObjectName(QStringLiteral("whereNote"));
    notes->addWidget(whereNote_);
}

// `shown` is the number of rows the section lists, so the count line agrees with what is visible
// below it. A workspace without a team takes the personal name and has no role chip.
QWidget* DrivesPane::header(WorkspaceDrives& drives, bool change, int shown) {
    const QString title = drives.team() ? q(drives.team()->name) : QString(DrivesPaneRules::personalName.data());
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(14);
    row->addWidget(new InitialsTile(title));
    auto* lines = new QVBoxLayout;
    lines->setSpacing(3);
    auto* name = new StyledText(plainRuns(title), 15, QFont::Medium, Palette::ink, false);
    name->setObjectName(QStringLiteral("workspaceTitle"));
    lines->addWidget(name);
    auto* count = new StyledText(plainRuns(q(DrivesPaneRules::countLine(shown, drives.mountedCount()))), 12,
                                 QFont::Normal, Palette::inkSecondary, false);
    count->setObjectName(QStringLiteral("countLine"));
    lines->addWidget(count);
    row->addLayout(lines, 1);
    if (drives.team()) {
        auto* chip = roleChip(drives.team()->role);
        chip->setObjectName(QStringLiteral("roleChip"));
        row->addWidget(chip);
    }
    // Viewers get no button at all. Others see it even when changes are not possible at the
    // moment, but disabled.
    if (!drives.isViewer()) {
        auto* create = new TileButton(newDriveLabel(), true);
        create->setObjectName(QStringLiteral("newDrive"));
        create->setAccessibleName(QStringLiteral("New drive"));
        create->setEnabled(change);
        // The button can outlive the drive model until the next rebuild, so the click checks a
        // guarded pointer.
        QPointer<WorkspaceDrives> model(&drives);
        connect(create, &QAbstractButton::clicked, this, [this, model] {
            if (model) startNaming({DrivesPaneRules::Naming::create, model, std::nullopt});
        });
        row->addWidget(create);
    }
    return groupSurface(content, 16);
}

QWidget* DrivesPane::section(WorkspaceDrives& drives, bool change) {
    auto* widget = new QWidget;
    widget->setObjectName(drives.team() ? QStringLiteral("teamSection") : QStringLiteral("personalSection"));
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 6);
    column->setSpacing(10);

    // Those who manage access see every drive, others only the ones they can open. With five
    // drives of which three can be opened, the second group gets three rows and a count of three.
    const std::vector<DriveInfo> shown = drives.canManageAccess() ? drives.drives() : drives.openable();
    column->addWidget(header(drives, change, int(shown.size())));
    if (drives.team()) column->addWidget(new TrustStatusCard(host_.screens(), *drives.team(), true));
    if (drives.isViewer() && drives.team()) {
        // The team name is escaped first, so a character such as an asterisk in it is read as text
        // and not as markup.
        auto* note =
            new Footnote(q(DrivesPaneRules::viewerNote(markdownEscaped(q(drives.team()->name)).toStdString())));
        note->setObjectName(QStringLiteral("viewerNote"));
        column->addWidget(note);
    }

    auto* rows = new RowGroup;
    // The callbacks hold a plain `this`. That holds because rows never outlive the pane: the
    // current body is its child, and the destructor deletes the retired ones.
    DriveRow::Actions actions{[this](DriveNaming naming) { startNaming(std::move(naming)); },
                              [this](DriveDeletion deletion) { startDeleting(std::move(deletion)); },
                              [this](DrivePeopleTarget target) { startPeople(std::move(target)); }};
    for (const auto& drive : shown) rows->add(new DriveRow(host_, drives, drive, change, actions));
    column->addWidget(rows);

    // There may be no list yet. The group is also left out when nothing was deleted, so no empty
    // heading appears.
    if (drives.list()) {
        const auto deleted = drives.list()->recentlyDeleted();
        if (!deleted.empty()) {
            auto* group = new RowGroup(QStringLiteral("Recently deleted"));
            group->setObjectName(QStringLiteral("recentlyDeletedDrives"));
            // Read once, so the lines of all deleted drives are worked out from the same moment.
            const auto now = std::chrono::system_clock::now();
            QPointer<WorkspaceDrives> model(&drives);
            for (const auto& drive : deleted) {
                auto* restore = new TileButton(QStringLiteral("Restore"), true);
                restore->setObjectName(QStringLiteral("restore"));
                restore->setAccessibleName("Restore " + q(drive.name));
                restore->setEnabled(change);
                // The drive is captured by value, because `deleted` is local and gone before a
                // click can happen.
                connect(restore, &QAbstractButton::clicked, this, [model, drive] {
                    if (model) model->restore(drive);
                });
                auto* row = new Row(q(drive.name), q(DrivesPaneRules::keptUntilLine(drive, now)), restore);
                row->setAccessibleName(q(drive.name));
                group->add(row);
            }
            column->addWidget(group);
        }
    }

    // An open sheet shows the error itself, so the section repeats it only when no sheet is open.
    // This is why opening and closing a sheet both ask for a rebuild.
    if (drives.lastError() && !anySheet()) {
        auto* error = new StyledText(plainRuns(q(*drives.lastError())), 12, QFont::Normal, Palette::danger, true);
        error->setObjectName(QStringLiteral("sectionError"));
        error->setContentsMargins(4, 0, 4, 0);
        column->addWidget(error);
    }
    return widget;
}

std::vector<DriveRow*> DrivesPane::rows() const {
    if (!body_) return {};
    // The row has no meta-object of its own: found as widgets, then told apart.
    std::vector<DriveRow*> rows;
    // Searches the current body only, so rows of a retired body are not returned.
    for (auto* widget : body_->findChildren<QWidget*>(QStringLiteral("driveRow")))
        if (auto* row = dynamic_cast<DriveRow*>(widget)) rows.push_back(row);
    return rows;
}

void DrivesPane::startNaming(DriveNaming naming) {
    if (!naming.drives) return;
    // Asking again for the sheet that is already open keeps it, along with the text typed so far.
    // Another drive, kind or workspace replaces it, and so does a request after the sheet itself
    // has gone.
    if (naming_ && naming_->identity() == naming.identity() && nameSheet_) return;
    if (nameSheet_) nameSheet_->deleteLater();
    // Copied before `naming` is moved into the sheet, which leaves the parameter unusable.
    naming_ = naming;
    QPointer<DrivesPane> self(this);
    auto* sheet = new DriveNameSheet(host_, std::move(naming), [self] {
        if (!self) return;
        // The target is cleared before the rebuild is asked for, so the new sections see that this
        // sheet is closed.
        self->naming_.reset();
        if (self->nameSheet_) self->nameSheet_->deleteLater();
        self->scheduleRebuild();
    });
    nameSheet_ = sheet;
    DriveSheet::present(window(), sheet);
    scheduleRebuild();
}

void DrivesPane::startDeleting(DriveDeletion deletion) {
    if (!deletion.drives) return;
    // The same rule as in `startNaming`, but with its own target and pointer: a name sheet that is
    // open is left alone.
    if (deleting_ && deleting_->identity() == deletion.identity() && deleteSheet_) return;
    if (deleteSheet_) deleteSheet_->deleteLater();
    deleting_ = deletion;
    QPointer<DrivesPane> self(this);
    auto* sheet = new DeleteDriveSheet(*deletion.drives, deletion.drive, [self] {
        if (!self) return;
        self->deleting_.reset();
        if (self->deleteSheet_) self->deleteSheet_->deleteLater();
        self->scheduleRebuild();
    });
    deleteSheet_ = sheet;
    DriveSheet::present(window(), sheet);
    scheduleRebuild();
}

void DrivesPane::startPeople(DrivePeopleTarget target) {
    if (!target.drives) return;
    // Built on the first request and kept for later ones; `window()` is read only at that moment.
    if (!peoplePresenter_) peoplePresenter_ = std::make_unique<DrivePeopleSheetPresenter>(host_, window());
    // Remembered before `present` takes the target, so `anySheet` already counts it when the next
    // rebuild runs.
    people_ = target;
    peoplePresenter_->present(std::move(target));
    // The presenter clears its target when the sheet is done.
    if (auto* dialog = peoplePresenter_->dialog()) {
        QPointer<DrivesPane> self(this);
        // There is no `onDone` here, so the end of the dialog is taken from its destruction,
        // however it was closed.
        connect(dialog, &QObject::destroyed, this, [self] {
            if (!self) return;
            self->people_.reset();
            self->scheduleRebuild();
        });
    }
    scheduleRebuild();
}

}  // namespace tarnu
