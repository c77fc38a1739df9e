/*
 * Builds the throwaway root that demo team screens are drawn over, and fills it with a demo team
 * service, demo accounts and drive lists. Three small adapters show the root's account, pane and
 * drives to the settings window, the personal workspace pane and the account pane, and answer the
 * rest with fixed values. A change goes through a setter, which stores it and then emits a signal
 * that adapters and screens listen to. The demo service has to be installed before the drive lists
 * are filled, because the team lists are read from it.
 */
#include "Tarnu/Render/TeamsRenderRoot.h"

#include <nlohmann/json.hpp>

#include "Tarnu/Account/AccountPane.h"
#include "Tarnu/Design/UsageBar.h"
#include "Tarnu/DrivesPane/DrivesPane.h"
#include "Tarnu/Render/RenderFrame.h"
#include "Tarnu/Settings/Window/WorkspacePane.h"
#include "Tarnu/Teams/Screens/SettingsHeader.h"
#include "Tarnu/Teams/Screens/TeamPane.h"
#include "Tarnu/Teams/Screens/WorkspaceTeamPane.h"
#include "Tarnu/Trust/Screens/TeamTrustSection.h"
#include "TarnuCore/TeamService/TeamService.h"
#include "TarnuCore/Workspace/Workspace.h"

namespace tarnu {

namespace fs = std::filesystem;

// The settings window's view of the root: the same account and pane.
class TeamsRenderRoot::WindowHost final : public SettingsHost {
  public:
    // Passes two of the root's signals on as the host's own, so a window bound to the host follows
    // changes made on the root. The setter below goes the other way: it writes to the root, whose
    // signal then comes back through here.
    explicit WindowHost(TeamsRenderRoot& root) : root_(root) {
        QObject::connect(&root, &TeamsRenderRoot::accountChanged, this, &SettingsHost::accountChanged);
        QObject::connect(&root, &TeamsRenderRoot::settingsPaneChanged, this, &SettingsHost::settingsPaneChanged);
    }
    SettingsPane settingsPane() const override { return root_.settingsPane(); }
    void setSettingsPane(SettingsPane pane) override { root_.setSettingsPane(pane); }
    std::optional<Account> account() const override { return root_.account(); }
    bool isOtherAccount() const override { return false; }
    std::string appVersion() const override { return "0.1.0 (1)"; }
    void openWelcome() override {}

  private:
    TeamsRenderRoot& root_;
};

// The personal workspace pane's source: the demo account, no vault and no
// service, so the pane reads nothing from a key store or the network.
class TeamsRenderRoot::PersonalSource final : public WorkspaceSource {
  public:
    explicit PersonalSource(TeamsRenderRoot& root) : root_(root) {
        QObject::connect(&root, &TeamsRenderRoot::accountChanged, this, &WorkspaceSource::accountChanged);
    }
    std::optional<Account> account() const override { return root_.account(); }
    bool vaultUnlocked() const override { return true; }
    // Counted from the root's list at the time of the call, so it follows whatever list was set
    // last.
    int driveCount() const override { return static_cast<int>(root_.personalDrives().drives().size()); }
    std::function<std::optional<Bytes>()> vaultKeyReader() const override {
        return [] { return std::optional<Bytes>(); };
    }
    std::function<std::optional<TarnuAPI::Me>()> meReader() const override {
        return [] { return std::optional<TarnuAPI::Me>(); };
    }

  private:
    TeamsRenderRoot& root_;
};

class TeamsRenderRoot::AccountAdapter final : public AccountPaneHost {
  public:
    explicit AccountAdapter(TeamsRenderRoot& root) : root_(root) {}
    std::shared_ptr<TarnuAPI> api() override { return nullptr; }
    void refresh() override {}
    std::optional<std::string> pendingJoinURL() const override { return std::nullopt; }
    const std::optional<Account>& account() const override { return root_.account(); }
    bool hasStoreKeys() override { return false; }
    // The connection hangs on context, so it ends with the object that asked, and changed can't
    // run for a screen already deleted.
    void observeAccount(QObject* context, std::function<void()> changed) override {
        QObject::connect(&root_, &TeamsRenderRoot::accountChanged, context, std::move(changed));
    }
    std::optional<std::string> selectedTeamName() override {
        auto team = root_.teamModel().selectedTeam();
        return team ? std::optional<std::string>(team->name) : std::nullopt;
    }
    // Nothing is loaded, but done is still called, and before this returns: a caller that waits
    // for it goes on, and must be ready to hear back inside its own call.
    void refreshTeams(std::function<void()> done) override {
        if (done) done();
    }
    // A callable that does nothing rather than an empty function, since calling an empty
    // std::function throws.
    std::function<void()> vaultKeyRemoval() override {
        return [] {};
    }
    void forgetSetupAccount() override {}

  private:
    TeamsRenderRoot& root_;
};

namespace {

// The folder the root keeps its files in, made private when it is new
// (as the container is); a folder that exists keeps its mode.
const fs::path& madePrivate(const fs::path& folder) {
    std::error_code error;
    // create_directories tells whether it made the folder, so the mode is set only on one made
    // here. Errors stay in error, and the path comes back in any case.
    if (!fs::exists(folder, error) && fs::create_directories(folder, error))
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
    return folder;
}

// The team model gets the same folder and key service name as the root's own keychain_, so both
// look at the same key files; change the two together.
TeamsModel::Places placesIn(const fs::path& folder) {
    TeamsModel::Places places;
    places.defaults = folder;
    places.keychain = SharedKeychain(folder, std::string(SharedKeychain::fileKeysService), nullptr);
    // A developer launch: the team notices stay quiet.
    places.arguments = {"tarnu", "--render"};
    return places;
}

}  // namespace

// Members are made in the order the class declares them. folder_ comes first, so the folder is
// made before the defaults and the key store are given its path, and the mounter and defaults
// exist before the drive models that take them. The adapters come after the models and keep a
// reference to this root.
TeamsRenderRoot::TeamsRenderRoot(const fs::path& folder, QObject* parent)
    : QObject(parent),
      folder_(madePrivate(folder)),
      mounter_(folder / "volume"),
      defaults_(folder),
      keychain_(folder, std::string(SharedKeychain::fileKeysService), nullptr),
      // The personal workspace is never opened: its list is the preview's.
      personal_(mounter_, defaults_, std::nullopt, [](std::stop_token) { return std::optional<Workspace>(); }),
      teams_(mounter_, nullptr, placesIn(folder)),
      settingsHost_(std::make_unique<WindowHost>(*this)),
      personalSource_(std::make_unique<PersonalSource>(*this)),
      accountHost_(std::make_unique<AccountAdapter>(*this)) {
    registerPanes();
}

// The screens made over the root are gone by now; the models go before the
// mounter they were made with.
TeamsRenderRoot::~TeamsRenderRoot() = default;

// Stores the value before it emits, so a screen that reads account() in answer to the signal sees
// the new one. The two setters below keep the same order.
void TeamsRenderRoot::setAccount(std::optional<Account> account) {
    if (account == account_) return;
    account_ = std::move(account);
    emit accountChanged();
}

void TeamsRenderRoot::setSettingsPane(SettingsPane pane) {
    if (pane == pane_) return;
    pane_ = pane;
    emit settingsPaneChanged();
}

void TeamsRenderRoot::setFskitEnabled(bool on) {
    if (on == fskitEnabled_) return;
    fskitEnabled_ = on;
    emit fskitEnabledChanged();
}

SettingsHost& TeamsRenderRoot::settingsHost() { return *settingsHost_; }

AccountPaneHost& TeamsRenderRoot::accountHost() { return *accountHost_; }

fs::path TeamsRenderRoot::homeMountPoint() const { return folder_ / "Tarnu"; }

// changed is copied into three connections, so it must be fit to run more than once: a caller that
// changes both the account and the pane is told twice.
void TeamsRenderRoot::observe(QObject* context, std::function<void()> changed) {
    QObject::connect(this, &TeamsRenderRoot::accountChanged, context, changed);
    QObject::connect(this, &TeamsRenderRoot::settingsPaneChanged, context, changed);
    QObject::connect(this, &TeamsRenderRoot::fskitEnabledChanged, context, changed);
}

// The caller owns the view, but the view works through this root's host, so it has to be gone
// before the root is.
std::unique_ptr<SettingsView> TeamsRenderRoot::settingsView() {
    auto view = std::make_unique<SettingsView>(*settingsHost_, panes_);
    view->setWindowTitle(SettingsView::windowName);
    return view;
}

// Registers makers, not widgets: each lambda runs when its pane is asked for and reads the root as
// it is then. They capture this, so they must not run after the root is gone.
void TeamsRenderRoot::registerPanes() {
    panes_.setHead({[this](bool selected) -> QWidget* {
                        auto* header = new SettingsHeader(*this, selected);
                        QObject::connect(this, &TeamsRenderRoot::accountChanged, header, &SettingsHeader::refresh);
                        return header;
                    },
                    [](QWidget* head, bool selected) { static_cast<SettingsHeader*>(head)->setSelected(selected); }});
    panes_.add(SettingsPane::account, [this]() -> QWidget* { return new AccountPane(*accountHost_); });
    panes_.add(SettingsPane::workspace, [this]() -> QWidget* {
        // The selection is read when the pane is made, so a scene has to select its team, or none,
        // before it builds.
        if (auto team = teams_.selectedTeam())
            return new TeamWorkspacePane(*this, *team, [](double share) { return new UsageBar(share); });
        return new WorkspacePane(*personalSource_);
    });
    panes_.add(SettingsPane::team, [this]() -> QWidget* { return new TeamPane(*this, teamPaneTrustViews(*this)); });
    panes_.add(SettingsPane::drives, [this]() -> QWidget* { return new DrivesPane(*this); });
}

namespace render {

// Puts the maker in for one refresh and takes it out again whether or not that refresh ended. The
// result needs both halves: a refresh that ended with the model holding another service is false
// as well.
bool installDemoTeamService(std::shared_ptr<TeamService> service, TeamsModel& teams) {
    if (!service) return false;
    // The model takes a new service only through its own refresh, from its
    // maker; afterwards a service that is not the production one stays.
    teams.setServiceMaker([service] { return service; });
    // Shared with the callback, because the refresh may end after the wait gave up and this
    // function has returned.
    auto done = std::make_shared<bool>(false);
    teams.refresh([done] { *done = true; });
    const bool ended = waitUntil([done] { return *done; });
    teams.setServiceMaker({});
    return ended && teams.service() == service;
}

TeamsModel::Me demoMe() { return {std::string(demoUserID), std::string(demoUserEmail)}; }

// Fifteen fixed characters and the number, so a number of two digits would make the id 17
// characters long.
std::string demoPhotoID(int n) { return "a7c3e91f04b2d65" + std::to_string(n); }

namespace {

// Decoded as the service's answer would be, so the accounts carry exactly
// what a signed-in session holds.
std::optional<TarnuAPI::Session::User> decodedAccount(const nlohmann::json& json) {
    // get throws on a missing or wrongly typed field; the caller then gets no account instead of
    // an exception.
    try {
        return json.get<TarnuAPI::Session::User>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The used bytes are exactly 312 GiB (312 × 1,073,741,824), so a bar over the quota of 1,024 GiB
// stands at about 30.5 %.
nlohmann::json plainAccountJSON() {
    return {{"id", demoUserID},
            {"email", demoUserEmail},
            {"quotaBytes", 1'099'511'627'776LL},
            {"usedBytes", 335'007'449'088LL}};
}

}  // namespace

std::optional<TarnuAPI::Session::User> demoPlainAccount() { return decodedAccount(plainAccountJSON()); }

std::optional<TarnuAPI::Session::User> demoNamedAccount() {
    auto json = plainAccountJSON();
    json["name"] = demoUserName;
    json["photo"] = demoPhotoID(1);
    return decodedAccount(json);
}

namespace {

fs::path connectedAt(std::string_view name) { return fs::path(previewMountRoot) / std::string(name); }

}  // namespace

// Fills a list once: one that already has a preview is left alone, so a caller may set its own
// personal list first and keep it.
bool previewDemoDrives(TeamsRenderRoot& root) {
    using namespace std::chrono_literals;
    WorkspaceDrives& personal = root.personalDrives();
    const DriveInfo main = DriveInfo::main(std::string(Workspace::mainDriveName));
    if (!personal.preview()) {
        DriveInfo client(UUID::random(), "Client work", DriveInfo::mainId, std::chrono::system_clock::now() - 259'200s);
        // The preview first: with it set, the model never reads a store.
        personal.setPreview(std::map<UUID, fs::path>{{main.id, connectedAt(Workspace::mainDriveName)}});
        personal.setList(DriveList({main, client}));
    }

    TeamsModel& teams = root.teamModel();
    bool allEnded = true;
    const auto service = teams.service();
    // Walks a copy, because the calls in the loop work on the same model and its list may change
    // meanwhile.
    for (const TeamWorkspace& team : std::vector<TeamWorkspace>(teams.workspaces())) {
        WorkspaceDrives& list = teams.drives(team);
        if (list.preview()) continue;
        std::optional<DriveList> held;
        try {
            if (service) held = service->open(team).list();
        } catch (const std::exception&) {
            // A team that cannot be read shows its main drive alone.
        }
        std::vector<DriveInfo> drives = held ? held->live() : std::vector<DriveInfo>{main};
        std::map<UUID, fs::path> connected;
        // The first live drive is the connected one; a list with no live drive is still set, with
        // nothing connected.
        if (!drives.empty()) connected.emplace(drives.front().id, connectedAt(list.volumeName(drives.front())));
        list.setPreview(std::move(connected));
        list.setList(held ? *held : DriveList(drives));
        auto loaded = std::make_shared<bool>(false);
        teams.loadPeople(team, [loaded] { *loaded = true; });
        // The wait stands on the left so that it still runs after an earlier team's wait ran out;
        // the other way round, && would skip it.
        allEnded = waitUntil([loaded] { return *loaded; }) && allEnded;
    }
    return allEnded;
}

}  // namespace render
}  // namespace tarnu
