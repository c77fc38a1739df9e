#pragma once

// What the team families draw over: a root of demo state with a team model,
// the personal drive list and the settings window's panes, all kept in one
// throwaway folder. Nothing here mounts, ticks or polls: the team model's
// two-second checks never run, so no demo team is opened behind a scene's
// back and no team key reaches the key store.
//
// Main thread only. The families put a demo team service into the team
// model (`installDemoTeamService`), set the demo person and fill the drive
// lists in preview (`previewDemoDrives`); each scene then sets what it shows.

#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Tarnu/Account/AccountPaneHost.h"
#include "Tarnu/DrivesPane/DrivesPaneHost.h"
#include "Tarnu/Mounter/PreviewMounter.h"
#include "Tarnu/Settings/Window/SettingsHost.h"
#include "Tarnu/Settings/Window/SettingsWindow.h"
#include "Tarnu/Teams/Clipboard.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Teams/WorkspaceDrives.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/SharedKeychain.h"

namespace tarnu {

class TeamService;

class TeamsRenderRoot final : public QObject, public TeamScreensHost, public DrivesPaneHost {
    Q_OBJECT
  public:
    using Account = TeamScreensHost::Account;

    // Keeps the defaults (the selection, cached drive lists) and the key
    // store's files in `folder` (made, private, when missing), which must
    // outlive the root: the render child's throwaway container, or a test's
    // own folder.
    explicit TeamsRenderRoot(const std::filesystem::path& folder, QObject* parent = nullptr);
    ~TeamsRenderRoot() override;

    // ---- The models --------------------------------------------------------
    TeamsModel& teamModel() override { return teams_; }
    WorkspaceDrives& personalDrives() override { return personal_; }
    const SharedDefaults& defaults() const { return defaults_; }
    const SharedKeychain& keychain() const { return keychain_; }

    // The signed-in account the screens show; nothing shows them signed out.
    const std::optional<Account>& account() const override { return account_; }
    // Observers hear of it only when it differs from the one held.
    void setAccount(std::optional<Account> account);
    SettingsPane settingsPane() const override { return pane_; }
    // Changes nothing, and tells nobody, when `pane` is the one shown.
    void setSettingsPane(SettingsPane pane) override;
    bool fskitEnabled() const override { return fskitEnabled_; }
    void setFskitEnabled(bool on);

    // ---- The settings window -----------------------------------------------
    // The window's host over this root's account and pane.
    SettingsHost& settingsHost();
    // The Account pane's and profile card's host: the same account, no
    // service client (so they load no devices and upload nothing), no keys.
    AccountPaneHost& accountHost();
    // The panes registered so far: the sidebar's header, the Account pane,
    // the workspace pane
    // (the selected team's, else the personal one), the team pane with its
    // trust views and the Drives pane. A family adds or replaces others
    // (account, notifications) before it draws a window.
    SettingsPanes& panes() { return panes_; }
    // The window's content on the pane held now, as the window shows it.
    std::unique_ptr<SettingsView> settingsView();

    // ---- What the screens reach and change nothing with ----------------------
    TeamScreensHost& screens() override { return *this; }
    void openWindow(const std::string&) override {}
    Clipboard& clipboard() override { return clipboard_; }
    bool personalReady() const override { return false; }
    std::uint64_t cacheUsage() const override { return 0; }
    void clearCache() override {}
    std::filesystem::path homeMountPoint() const override;
    std::set<UUID> proxyDrives() const override { return {}; }
    void setProxies(const UUID&, bool) override {}
    // Runs `changed` after each change of the account, the pane or the
    // file-system flag, while `context` lives.
    void observe(QObject* context, std::function<void()> changed) override;

  signals:
    void accountChanged();
    void settingsPaneChanged();
    void fskitEnabledChanged();

  private:
    class WindowHost;
    class PersonalSource;
    class AccountAdapter;
    void registerPanes();

    std::filesystem::path folder_;
    PreviewMounter mounter_;
    SharedDefaults defaults_;
    SharedKeychain keychain_;
    NoClipboard clipboard_;
    std::optional<Account> account_;
    SettingsPane pane_ = SettingsPane::general;
    bool fskitEnabled_ = false;
    WorkspaceDrives personal_;
    TeamsModel teams_;
    std::unique_ptr<WindowHost> settingsHost_;
    std::unique_ptr<PersonalSource> personalSource_;
    std::unique_ptr<AccountAdapter> accountHost_;
    SettingsPanes panes_;
};

namespace render {

// Puts `service` into `teams` for the rest of the run: the model's service
// from now on (announced), no vault key remembered for it, and the drive
// access backend made over it. The model's refresh never replaces a service
// that is not the production one. Returns once the model took it (the
// model's first load of the demo teams has ended too); false when that did
// not happen within the wait limit.
bool installDemoTeamService(std::shared_ptr<TeamService> service, TeamsModel& teams);

// The signed-in demo user every team family shares: the pair the demo team
// service is made for and the team model's `me`, and the two accounts of that
// user the screens show (same id and address): plain, without name or photo,
// 1 TiB of quota with 335,007,449,088 bytes used; named, with a first name and
// demo photo 1.
inline constexpr std::string_view demoUserID = "u-sam";
inline constexpr std::string_view demoUserEmail = "sam@haldenmoss.example";
inline constexpr std::string_view demoUserName = "Sam";
TeamsModel::Me demoMe();
std::optional<TarnuAPI::Session::User> demoPlainAccount();
std::optional<TarnuAPI::Session::User> demoNamedAccount();
// The 16-character photo id of demo photo n (1 to 4), ending in the digit n.
std::string demoPhotoID(int n);

// Where the preview shows connected drives: the mount helper's root.
inline constexpr std::string_view previewMountRoot = "/media/tarnu";

// The drive lists every team scene shows, in preview (nothing is mounted,
// nothing talks to a store):
// - the personal drives: the main drive, connected at "/media/tarnu/Tarnu",
//   and "Client work", forked from it three days ago, not connected;
// - each team of the model, in order: the live drives of its list as the demo
//   service holds it (the main drive alone when it holds none, or when the
//   team cannot be read), the first of them connected at "/media/tarnu/"
//   followed by its volume name, and the team's people loaded.
// The team lists are read straight from the demo service's workspace rather
// than through the drive model's own refresh, whose opening hands the team
// keys to the key store. False when a load did not end within the wait limit.
bool previewDemoDrives(TeamsRenderRoot& root);

}  // namespace render
}  // namespace tarnu
