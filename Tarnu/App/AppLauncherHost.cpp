/*
 * Answers what the launcher asks and carries out what it orders by passing each call on to the
 * root model's engines, so the host keeps little state of its own: the checklist and the drive
 * list wrappers. Personal and team drives are both reached through LauncherDrives, with one
 * wrapper over a list model and a plainer one over a bare engine. Replies are copies or snapshots,
 * and a team that can't be found or an engine of another kind gives an empty answer instead of an
 * error. AppLauncher joins this host to the launcher's controller, passes upload and cache changes
 * on to the launcher model, and binds the hot key from the setting.
 */
#include "Tarnu/App/AppLauncherHost.h"

#include "Tarnu/App/AppComments.h"
#include "Tarnu/App/AppModel.h"
#include "Tarnu/App/Updater.h"
#include "Tarnu/Collaboration/CollabModel.h"
#include "Tarnu/Mounter/SystemMounter.h"
#include "Tarnu/Share/ShareSheetController.h"
#include "Tarnu/Teams/Screens/TeamSetup.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Teams/WorkspaceDrives.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/PathSafety.h"

namespace tarnu {

// remainingChecklist and runChecklist carry an item from one enum to the other by its number, so
// both must list the same items in the same order. A change that moves shortcut in only one of
// them stops the build here.
static_assert(static_cast<int>(Checklist::Item::shortcut) == static_cast<int>(ChecklistItem::shortcut));

namespace {

// A drive list model, as the launcher reads it.
class WorkspaceLauncherDrives final : public LauncherDrives {
  public:
    explicit WorkspaceLauncherDrives(WorkspaceDrives& drives) : drives_(drives) {}
    std::vector<DriveInfo> drives() const override { return drives_.drives(); }
    std::vector<DriveInfo> openable() const override { return drives_.openable(); }
    bool isMounted(const DriveInfo& d) const override { return drives_.isMounted(d); }
    bool isBusy(const DriveInfo& d) const override { return drives_.isBusy(d); }
    // Only a known viewer role makes a drive read-only; while the role is unknown the answer is
    // false.
    bool isReadOnly(const DriveInfo& d) const override {
        auto role = drives_.myRole(d);
        return role && *role == DriveRole::viewer;
    }
    bool isViewer() const override { return drives_.isViewer(); }
    std::string volumeName(const DriveInfo& d) const override { return drives_.volumeName(d); }
    void open(const DriveInfo& d) override { drives_.open(d); }
    void eject(const DriveInfo& d) override { drives_.eject(d); }
    void mount(const DriveInfo& d) override { drives_.mount(d); }
    void mount(const DriveInfo& d, std::function<void()> done) override { drives_.mount(d, std::move(done)); }
    void reveal(const DriveInfo& d) override { drives_.reveal(d); }
    void fork(const DriveInfo& d, const std::string& name, std::function<void(bool)> done) override {
        drives_.fork(d, name, std::nullopt, std::move(done));
    }
    // Compares addresses, not contents: teamDrives uses it to tell whether this wrapper still
    // stands over the list the team model holds now.
    bool reads(const WorkspaceDrives& drives) const { return &drives_ == &drives; }

  private:
    // Not owned. The list must outlive every call made through this wrapper.
    WorkspaceDrives& drives_;
};

// A personal drive engine without a list model behind it.
class EngineLauncherDrives final : public LauncherDrives {
  public:
    explicit EngineLauncherDrives(DrivesEngine& engine) : engine_(engine) {}
    std::vector<DriveInfo> drives() const override { return engine_.drives(); }
    // No narrower list is kept here, so every drive the engine lists counts as openable.
    std::vector<DriveInfo> openable() const override { return engine_.drives(); }
    bool isMounted(const DriveInfo& d) const override { return engine_.isMounted(d); }
    // This wrapper tracks no work in progress, so no drive is ever shown as busy.
    bool isBusy(const DriveInfo&) const override { return false; }
    bool isReadOnly(const DriveInfo& d) const override { return engine_.isReadOnly(d); }
    bool isViewer() const override { return false; }
    std::string volumeName(const DriveInfo& d) const override { return d.name; }
    void open(const DriveInfo& d) override { engine_.open(d); }
    void eject(const DriveInfo& d) override { engine_.eject(d); }
    // Mounting goes through the engine's open, so open and mount do the same here. The mount with
    // a completion, reveal and fork are not overridden and keep the base class's behaviour.
    void mount(const DriveInfo& d) override { engine_.open(d); }

  private:
    DrivesEngine& engine_;
};

// Returns a copy, so the caller can go on using the team even if the model's list changes
// meanwhile. An unknown id gives nullopt, which callers must check.
std::optional<TeamWorkspace> find(const TeamsModel& teams, const std::string& id) {
    for (const auto& team : teams.workspaces())
        if (team.id == id) return team;
    return std::nullopt;
}

}  // namespace

AppLauncherHost::AppLauncherHost(AppModel& model) : model_(model), checklist_(sharedContainerURL()) {
    // The launcher's "Settings" results and the checklist's steps open the
    // settings window the shell keeps.
    checklist_.openSettings = [this] { model_.openWindow("settings"); };
}
AppLauncherHost::~AppLauncherHost() = default;

// The kind of wrapper is chosen on the first call and then kept. That works because
// AppModel::drives() makes its engine once and returns the same one afterwards. The first call may
// therefore also be what creates the engine.
LauncherDrives& AppLauncherHost::personalDrives() {
    if (!personal_) {
        auto& engine = model_.drives();
        if (auto* listed = dynamic_cast<ModelDrives*>(&engine))
            personal_ = std::make_unique<WorkspaceLauncherDrives>(listed->model());
        else
            personal_ = std::make_unique<EngineLauncherDrives>(engine);
    }
    return *personal_;
}

// Gives nullptr for a team the model doesn't list. The pointer belongs to teams_ and holds good
// until a later call for the same team replaces the wrapper, so ask again rather than keep it.
LauncherDrives* AppLauncherHost::teamDrives(const std::string& workspaceId) {
    auto& teams = model_.teamModel();
    auto team = find(teams, workspaceId);
    if (!team) return nullptr;
    // The team model makes a team's drive list anew after forgetting the
    // team: a wrapper over another address would read freed memory.
    auto& drives = teams.drives(*team);
    // A forgotten team's wrapper may stay in the map, but the lookup above returns before it is
    // reached. If the team comes back with a new list, the address check below replaces it. The
    // static_cast holds because this method, the one place that fills teams_, stores nothing but
    // WorkspaceLauncherDrives.
    auto& held = teams_[workspaceId];
    if (!held || !static_cast<WorkspaceLauncherDrives&>(*held).reads(drives))
        held = std::make_unique<WorkspaceLauncherDrives>(drives);
    return held.get();
}

bool AppLauncherHost::isMainMounted() const { return model_.mounter().isMounted(); }

std::map<UUID, std::filesystem::path> AppLauncherHost::driveMounts() const {
    std::map<UUID, std::filesystem::path> mounts;
    for (const auto& [id, point] : model_.mounter().state().driveMounts()) mounts[id] = point;
    return mounts;
}

std::optional<std::filesystem::path> AppLauncherHost::mounterSource() const {
    return model_.mounter().state().sourceDir();
}

std::vector<TeamWorkspace> AppLauncherHost::workspaces() const { return model_.teamModel().workspaces(); }

std::optional<std::vector<TeamMember>> AppLauncherHost::members(const std::string& workspaceId) const {
    const auto& all = model_.teamModel().members();
    auto found = all.find(workspaceId);
    // No entry gives nullopt, while an entry with nobody in it gives an empty list, so the caller
    // can tell the two apart. invites() below makes no such difference and returns an empty list
    // for both.
    if (found == all.end()) return std::nullopt;
    return found->second;
}

std::vector<TeamInvite> AppLauncherHost::invites(const std::string& workspaceId) const {
    const auto& all = model_.teamModel().invites();
    auto found = all.find(workspaceId);
    return found == all.end() ? std::vector<TeamInvite>{} : found->second;
}

std::optional<LauncherHost::Me> AppLauncherHost::me() const {
    const auto& me = model_.teamModel().me();
    if (!me) return std::nullopt;
    return Me{me->id, me->email};
}

std::vector<std::pair<std::string, TeamSetupNext>> AppLauncherHost::teamSetups() const {
    std::vector<std::pair<std::string, TeamSetupNext>> list;
    // Any step other than invite is reported as ready.
    for (const auto& [team, step] : TeamSetup::pendingTeamSetups(model_.teamModel()))
        list.emplace_back(team.id, step == TeamSetupStep::invite ? TeamSetupNext::invite : TeamSetupNext::ready);
    return list;
}

void AppLauncherHost::loadPeople(const TeamWorkspace& team, std::function<void()> done) {
    model_.teamModel().loadPeople(team, [done = std::move(done)] { done(); });
}

std::vector<CollabRules::ActivityLine> AppLauncherHost::activityLines(const std::string& workspaceId) const {
    // The collaboration engine may have no model; then, as for an unknown team, there are no lines
    // to show.
    auto* collab = model_.collab().model();
    auto team = find(model_.teamModel(), workspaceId);
    if (!collab || !team) return {};
    return collab->lines(*team, std::nullopt, std::nullopt);
}

void AppLauncherHost::loadActivity(const TeamWorkspace& team, double maxAge, std::function<void()> done) {
    auto* collab = model_.collab().model();
    // With no model there is nothing to load, but done is still called, at once, so a caller
    // waiting for it isn't left hanging.
    if (!collab) return done();
    collab->loadActivity(team, maxAge, [done = std::move(done)] { done(); });
}

// The comment counts of team-drive files reach the launcher with the row actions.
std::optional<int> AppLauncherHost::commentTotal(const DriveScope&, const UUID&) const { return std::nullopt; }

UUID AppLauncherHost::teamDriveScope(const std::string& workspaceId, const UUID& drive) const {
    return TeamRules::driveScopeID(workspaceId, drive);
}

// The team, the focus and the pane are all set before the window is asked for, so it opens with
// them in place. A focus other than invite or activity just selects the team.
void AppLauncherHost::showTeamSettings(const std::string& workspaceId, TeamPaneFocus focus) {
    auto& teams = model_.teamModel();
    teams.setSelectedWorkspace(workspaceId);
    if (focus == TeamPaneFocus::invite) teams.setInvitingTo(workspaceId);
    if (focus == TeamPaneFocus::activity) teams.setShowingActivity(true);
    model_.setSettingsPane(SettingsPane::team);
    checklist_.openSettings();
}

void AppLauncherHost::openComments(const DriveScope& drive, const UUID& fileId) {
    const DriveFile file{drive, fileId};
    // A commentsOpener, once set, takes the place of openCommentsPanel; the two are never both
    // called for one file.
    if (commentsOpener) return commentsOpener(file);
    openCommentsPanel(file);
}

void AppLauncherHost::openTeamSetup(const std::string& workspaceId, bool onboarding) {
    auto team = find(model_.teamModel(), workspaceId);
    if (!team) return;
    TeamCommands::perform({onboarding ? TeamCommand::Action::onboarding : TeamCommand::Action::setUp, *team}, model_);
}

std::vector<ChecklistItem> AppLauncherHost::remainingChecklist() const {
    std::vector<ChecklistItem> list;
    for (auto item : checklist_.remaining(model_)) list.push_back(static_cast<ChecklistItem>(item));
    return list;
}

void AppLauncherHost::setMovedFile(bool value) { checklist_.setMovedFile(value); }
void AppLauncherHost::setChecklistHinting(bool value) { checklist_.setHinting(value); }

bool AppLauncherHost::needsSignIn() const { return model_.needsSignIn(); }

void AppLauncherHost::openOnboarding() { model_.openWindow("onboarding"); }

std::optional<std::filesystem::path> AppLauncherHost::mainMountPoint() const {
    // A SystemMounter is asked for its mount point directly; with another mounter the answer is
    // the place recorded in its state, if there is one.
    if (auto* system = dynamic_cast<SystemMounter*>(&model_.mounter())) return system->mountPoint();
    return model_.mounter().state().mountedAt();
}

// Finds the name of the drive behind the scope, then asks the mounter where a volume of that name
// would go. Only a SystemMounter can answer, and a scope that matches no drive gives nullopt.
std::optional<std::filesystem::path> AppLauncherHost::plannedMountPoint(const DriveScope& scope) const {
    auto* system = dynamic_cast<SystemMounter*>(&model_.mounter());
    if (!system) return std::nullopt;
    std::optional<std::string> name;
    // Personal drives are matched by their own id. The const_cast is needed because
    // personalDrives() and teamDrives() may create wrappers on the way.
    for (const auto& drive : const_cast<AppLauncherHost*>(this)->personalDrives().drives())
        if (drive.id == scope.id) name = drive.name;
    // Team drives are searched only when no personal drive matched. Their scope id is derived from
    // both team and drive, so it has to be worked out again for each one before comparing.
    if (!name)
        for (const auto& team : model_.teamModel().workspaces())
            if (auto* drives = const_cast<AppLauncherHost*>(this)->teamDrives(team.id))
                for (const auto& drive : drives->drives())
                    if (TeamRules::driveScopeID(team.id, drive.id) == scope.id) name = drives->volumeName(drive);
    if (!name) return std::nullopt;
    return system->plannedMountPoint(*name);
}

void AppLauncherHost::connectMain(std::function<void()> done) { model_.mounter().connect(std::move(done)); }
void AppLauncherHost::ejectMain() {
    // The completion is empty: the launcher isn't told when the eject has finished.
    model_.mounter().ejectMain([] {});
}
void AppLauncherHost::openMainDrive() { model_.openDrive(); }
void AppLauncherHost::processRequests() { model_.finderRequests().processRequests(); }

void AppLauncherHost::share(const std::vector<DriveFile>& files, const std::optional<std::string>& title) {
    ShareSheetController::shared().show(files, title);
}

void AppLauncherHost::copyToMine(const std::vector<UUID>& files, const DriveScope& drive) {
    model_.copier().copy(files, drive);
}

void AppLauncherHost::openSettingsPane(SettingsPane pane) {
    if (model_.settingsPane() != pane) model_.setSettingsPane(pane);
    checklist_.openSettings();
}

void AppLauncherHost::runChecklist(ChecklistItem item) {
    // showMove is looked up when the step runs, not now, because the launcher sets it only after
    // the host has been built. While it is unset the step does nothing.
    checklist_.perform(static_cast<Checklist::Item>(item), model_, [this] {
        if (showMove) showMove();
    });
}

void AppLauncherHost::uploadWaitingAnyway() {
    // Only an UploadEngine has uploads waiting for Wi-Fi; with another uploader the request is
    // dropped.
    if (auto* engine = dynamic_cast<UploadEngine*>(&model_.uploader())) engine->uploadWaitingAnyway();
}

// Builds a snapshot that later uploads don't change, so the launcher has to ask again after a
// change. The first four figures come from any uploader or from the model; the job lists and the
// count need an UploadEngine and otherwise keep their initial values.
LauncherUploads AppLauncherHost::uploads() const {
    LauncherUploads uploads;
    auto& uploader = model_.uploader();
    uploads.keysRejected = uploader.keysRejected();
    uploads.lastError = uploader.lastError;
    uploads.cacheUsage = model_.cacheUsage();
    uploads.cacheLimit = model_.cacheLimitBytes();
    const auto* engine = dynamic_cast<const UploadEngine*>(&uploader);
    if (!engine) return uploads;
    auto job = [](const UploadEngine::Job& j) {
        return LauncherUploads::Job{j.id.uppercased(), j.name, j.total, j.done, j.bytesPerSecond};
    };
    for (const auto& j : engine->jobs()) uploads.jobs.push_back(job(j));
    for (const auto& j : engine->waitingForWiFi()) uploads.waitingForWiFi.push_back(job(j));
    for (const auto& r : engine->recentUploads())
        uploads.recent.push_back({r.id.uppercased(), r.name, r.path, r.size, r.uploaded});
    uploads.uploadedCount = engine->uploadedCount();
    return uploads;
}

void AppLauncherHost::checkForUpdates() { Updater::shared().checkForUpdates(); }
void AppLauncherHost::quit() { Updater::shared().quit(); }

namespace {

// The application's one mover: it connects drives through the root model's
// mounter and checks uploads through the upload engine (a test's model may
// have another uploader, and then moves are not checked against uploads).
LauncherModel::Options appOptions(AppModel& model) {
    // The mover is given the addresses of the mounter and uploader the model holds, so both must
    // exist before this runs and the mover must not be used once they are gone.
    LauncherModel::Options options;
    options.mover =
        std::make_shared<Mover>(&model.mounter(), dynamic_cast<UploadEngine*>(&model.uploader()), Mover::Environment());
    return options;
}

}  // namespace

AppLauncher::AppLauncher(AppModel& model)
    : AppLauncherHostHolder(model), LauncherController(launcherHost, appOptions(model)), root_(model) {
    launcherHost.showMove = [this] {
        // The controller may have no model yet; the request is then ignored.
        if (auto* launcher = this->model()) launcher->showMove();
    };
    // The activity screen and the footer redraw from a fresh copy whenever
    // the uploader or the cache use changes.
    auto changed = [this] {
        if (auto* launcher = this->model()) launcher->noteUploadsChanged();
    };
    // These signals belong to UploadEngine, so with another uploader only the two cache signals
    // below cause a redraw. A signal added to the list must have the same signature as the others,
    // as the braces hold pointers of one type.
    if (auto* engine = dynamic_cast<UploadEngine*>(&model.uploader()))
        for (auto signal : {&UploadEngine::jobsChanged, &UploadEngine::waitingForWiFiChanged,
                            &UploadEngine::lastErrorChanged, &UploadEngine::keysRejectedChanged,
                            &UploadEngine::recentUploadsChanged, &UploadEngine::uploadedCountChanged})
            QObject::connect(engine, signal, this, changed);
    QObject::connect(&model, &AppModel::cacheUsageChanged, this, changed);
    QObject::connect(&model, &AppModel::cacheLimitBytesChanged, this, changed);
    // A new choice takes effect at once, even in a run that has not bound one yet.
    QObject::connect(&model, &AppModel::launcherShortcutChanged, this, [this] { bindHotKey(); });
}

AppLauncher::~AppLauncher() = default;

void AppLauncher::bindHotKey() {
    // The setting's choices and the hot key's combinations are in one order.
    static_assert(static_cast<int>(AppModel::LauncherShortcut::optionSpace) ==
                  static_cast<int>(HotKeyCombination::altSpace));
    // These two values are checked when building; the choices between them have to be kept in the
    // same order by hand.
    static_assert(static_cast<int>(AppModel::LauncherShortcut::off) == static_cast<int>(HotKeyCombination::off));
    // Made once and used again for later choices. The value off goes through registerShortcut like
    // any other, so turning the shortcut off takes the same path as changing it.
    if (!hotKey_) hotKey_ = std::make_unique<LauncherHotKey>(*this);
    hotKey_->registerShortcut(static_cast<HotKeyCombination>(root_.launcherShortcut()));
}

}  // namespace tarnu
