#pragma once

#include <QObject>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "Tarnu/App/AppEngines.h"
#include "Tarnu/App/AppSystem.h"
#include "Tarnu/App/ApplicationClipboard.h"
#include "Tarnu/App/LaunchFlags.h"
#include "Tarnu/App/VaultKeeper.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/MainThread/MainQueue.h"
#include "Tarnu/Settings/Kit/SettingsPane.h"
#include "Tarnu/Store/DriveDomain.h"
#include "Tarnu/Store/LabelBackfill.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Service/TarnuAPI.h"

namespace tarnu {

// The application's one root model: it owns every long-lived engine, makes
// the team, collaboration, agent and drive-list models on first use, keeps
// the persistent settings in the shared defaults, and refreshes the whole
// picture every two seconds. It lives on the main thread; every observable
// field has a change signal emitted only when the value changes, so an idle
// refresh causes no screen update. The team screens reach it as their host.
class AppModel : public QObject, public TeamScreensHost {
    Q_OBJECT
  public:
    using Account = TarnuAPI::Session::User;

    enum class Appearance { system, light, dark };
    enum class LauncherShortcut { optionSpace, controlOptionSpace, shiftOptionSpace, off };
    // The pane the settings window shows; every screen names panes by it.
    using SettingsPane = tarnu::SettingsPane;

    // The account this computer was set up with; stored as JSON {"id",
    // "email"} with "email" left out when absent.
    struct SetupAccount {
        std::string id;
        std::optional<std::string> email;
        bool operator==(const SetupAccount&) const = default;
    };

    // What the model runs against; `standard()` is the application's own.
    struct Environment {
        LaunchArguments arguments;
        // The application-group container; nothing when it cannot be made
        // (settings then live in memory for this run).
        std::optional<std::filesystem::path> container;
        std::shared_ptr<TarnuAPI> api;
        std::shared_ptr<AppSystem> system;  // made from the mounter's source folder when null
        AppEngines engines;
        // The refresh timer's clock; ViewClock::shared() when null.
        ViewClock* clock = nullptr;
        // Sets the application-wide appearance; nothing by default (the
        // application sets it: TarnuApp::applyAppearance).
        std::function<void(Appearance)> applyAppearance;
        // Opens a window by its identifier ("settings", "onboarding"); nothing
        // by default (the application brings itself to the front and opens it).
        std::function<void(const std::string&)> openWindow;
        // Starts the root model's self-tests; when null each reports that it
        // is not built.
        std::function<void(const LaunchFlags::Request&)> startSelfTest;
        // The application's own settings folder (not shared with the other
        // programs); nothing: not kept.
        std::optional<std::filesystem::path> ownDefaults;
        // Wall-clock time for the vault's retry rule; the system clock when null.
        std::function<std::chrono::system_clock::time_point()> now;
        // Key-derivation rounds of every vault seal.
        std::uint32_t vaultIterations = VaultKeeper::iterations;
        // The launch's terminal opens the vault first with a passphrase or
        // recovery key file it was given: it connects the drives once that
        // succeeded, and nothing is mounted before.
        bool terminalConnects = false;

        static Environment standard(LaunchArguments arguments);
    };

    // Seconds between refreshes of the timer.
    static constexpr double refreshInterval = 2.0;
    // Renew the service session when it expires within this margin.
    static constexpr std::chrono::seconds renewalMargin{3000};
    // The automatic cache limit until the first measurement.
    static constexpr std::uint64_t initialCacheLimit = 21474836480ull;

    // Builds the model and starts it, in this order: engines, defaults, set-up
    // account, session-ended observation, the first refresh, the timer, the
    // self-tests, the proxy offers (normal launch), the launch line and the
    // connection at launch.
    explicit AppModel(Environment environment, QObject* parent = nullptr);
    ~AppModel() override;

    // ---- Engines and models ---------------------------------------------------------
    Mounter& mounter() { return *mounter_; }
    DriveDomain& drive() { return drive_; }
    Uploader& uploader() { return *uploader_; }
    // Made at start and started only when asked ("--label-existing" now,
    // the search settings' "Label now" once they exist).
    LabelBackfill& labelBackfill() { return *labelBackfill_; }
    // Made on first use and kept.
    DrivesEngine& drives();
    TeamsEngine& teams();
    // The team model under the team engine (made on first use); an engine
    // without one is a fault of whoever filled the engines.
    TeamsModel& teamModel() override;
    // Made with the mounter and the team model's notices (making the team
    // model when needed).
    CopyToMyDrive& copier();
    // The launcher (its controller, or a test's stand-in) and the request pass.
    LauncherControl& launcher() { return *launcher_; }
    FinderRequests& finderRequests() { return *finderRequests_; }
    CollabEngine& collab();
    AgentsModel& agents();
    AppSystem& system() { return *system_; }
    // The service client the model was made with (the shared one in the program).
    const std::shared_ptr<TarnuAPI>& api() const { return environment_.api; }

    // ---- Observable state -----------------------------------------------------------
    bool fskitEnabled() const { return fskitEnabled_; }
    void setFskitEnabled(bool value);
    // What keeps drives from mounting here (empty when nothing does).
    const std::string& moduleProblem() const { return moduleProblem_; }
    const std::optional<Account>& account() const override { return account_; }
    std::uint64_t cacheUsage() const { return cacheUsage_; }
    void setCacheUsage(std::uint64_t value);
    VaultState vaultState() const { return vaultState_; }
    bool loginItemEnabled() const { return loginItemEnabled_; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    void setLastError(std::optional<std::string> value);
    const std::optional<SetupAccount>& setupAccount() const { return setupAccount_; }
    void setSetupAccount(std::optional<SetupAccount> value);
    std::uint64_t cacheLimitBytes() const { return cacheLimitBytes_; }
    void setCacheLimitBytes(std::uint64_t value);
    SettingsPane settingsPane() const override { return settingsPane_; }
    void setSettingsPane(SettingsPane value) override;
    // Through the environment's opener.
    void openWindow(const std::string& id) override;
    Clipboard& clipboard() override { return clipboard_; }
    bool hasOwnKeys() const { return hasOwnKeys_; }
    bool ejecting() const { return ejecting_; }
    bool vaultBackfillDone() const { return vaultBackfillDone_; }
    std::chrono::system_clock::time_point vaultBackfillNotBefore() const { return vaultBackfillNotBefore_; }

    // ---- Settings in the shared defaults ---------------------------------------------
    bool onboarded() const;
    void setOnboarded(bool value);
    bool connectAtLogin() const;
    void setConnectAtLogin(bool value);
    int stagingLimitGB() const;
    void setStagingLimitGB(int gigabytes);
    LauncherShortcut launcherShortcut() const;
    void setLauncherShortcut(LauncherShortcut value);
    Appearance appearance() const;
    void setAppearance(Appearance value);
    bool vaultNeedsAccountUnlock() const;

    // ---- Operations -----------------------------------------------------------------

    // Brings the whole state up to date (see AppRefresh.cpp for the order).
    // Synchronous; what it starts runs later on the main thread or a worker.
    void refresh();
    // The timer's step: a refresh queued on the main thread.
    void tick();
    // Connects the main drive and then the drives connected before; a call
    // while one is under way runs once that one has ended.
    void connectAtLaunch();
    // Ejects every connected drive and logs why ("signed out" by default).
    void ejectEverything(Completion done, std::string_view reason = "signed out");
    // The service refused to renew the session.
    void sessionEnded();
    // Records the signed-in account as the one this computer was set up with.
    void rememberSetupAccount();
    // After the account was deleted: no set-up account, in memory or in the defaults.
    void forgetSetupAccount();
    // Records a chosen cache limit in the mount configuration and measures again.
    void writeCacheLimit(std::int64_t gigabytes);
    // Recomputes the cache limit from the configuration and the free space;
    // the reading runs on a worker and the limit is set when it is back.
    void refreshCacheLimit();

    // The application must ask the user to sign in before drives connect.
    bool needsSignIn() const;
    // Signed in to another account than the one this computer was set up with.
    bool isOtherAccount() const;
    // Any argument after the program path begins with "--".
    bool launchedWithFlags() const { return launchedWithFlags_; }

    // The launch line of mount.log for these facts.
    static std::string launchLine(bool onboarded, bool connectAtLogin, ModuleState module);

    // ---- The vault ------------------------------------------------------------------
    // Each operation runs on a worker and calls `done` on the main thread,
    // after the model has refreshed; `error` holds a VaultError, a service
    // error or a file error. A vault saved here whose account copy could not
    // be written reports `saved.uploadError` and is uploaded again later.
    struct VaultOutcome {
        std::exception_ptr error;
        VaultKeeper::Saved saved;
        // openLocalVault's vault.
        std::optional<Vault> vault;
        // readStoreVault's answer: nothing when no store plays the account.
        std::optional<StoreVaultRead> storeCopy;
        // fetchAccountVault's answer: nothing when the account holds none.
        std::optional<AccountVault> accountCopy;
        // adoptStoreVault took the store's copy.
        bool adopted = false;
    };
    using VaultDone = std::function<void(const VaultOutcome&)>;

    std::shared_ptr<const VaultKeeper> vault() const { return vault_; }
    void unlock(std::string passphrase, VaultDone done);
    void unlockWithAccountVault(std::string passphrase, VaultDone done);
    // What the store that plays the account holds of the vault.
    void readStoreVault(VaultDone done);
    // The account's copy on the service, fetched on a worker.
    void fetchAccountVault(VaultDone done);
    // Makes the store's copy this computer's vault.
    void unlockWithStoreCopy(std::string passphrase, VaultDone done);
    // Opens vault.json with the passphrase and stores nothing.
    void openLocalVault(std::string passphrase, VaultDone done);
    // `saved.recoveryKey` is the new vault's, to show once.
    void createVault(std::string passphrase, std::optional<AccountVault> replacing, VaultDone done);
    void restoreVault(std::string recoveryKey, std::string passphrase, VaultDone done);
    // The recovery key's vault from the store's copy, when the store holds
    // it (`adopted`); it keeps the drive's passphrase.
    void adoptStoreVault(std::string recoveryKey, VaultDone done);
    void changePassphrase(std::string current, std::string replacement, VaultDone done);
    // Locks this computer: deletes the master key's item, then ejects every
    // drive ("locked" in mount.log), since a mounted drive keeps serving what
    // it decrypted. No drive connects again until the vault is unlocked.
    // False, with the last error set and nothing ejected, when the key
    // store kept the key.
    bool lockVault(Completion done = {});
    // Kept as a setting: a restart before the unlock keeps the drives away.
    bool lockedByPerson() const;
    // Deletes the master key's item from the container's key store: true once
    // it is gone (or was never there), false when the store refused.
    static bool removeVaultKey(const std::optional<std::filesystem::path>& container);
    void vaultOpensDrive(Vault vault, std::function<void(std::optional<bool>)> done);
    bool driveHoldsEncryptedFiles() const { return vault_->driveHoldsEncryptedFiles(); }
    // Uploads this computer's vault when the account has none (or a replacing
    // upload is owed), at most every 60 seconds after a failure. Signed out,
    // the store that plays the account gets it where it holds no copy.
    void backfillAccountVaultIfDue();
    static constexpr std::chrono::seconds backfillRetry{60};

    // ---- The chunk cache, the login item, the drive ---------------------------------
    // Deletes the cached chunks except pinned ones, then refreshes.
    void clearCache();
    // Starts Tarnu at login or stops doing so; a failure becomes `lastError`.
    void setLoginItem(bool on);
    // Connects the main drive when it is not mounted, then shows it in the
    // file manager; nothing is shown when it still is not mounted.
    void openDrive();
    // Stores a Boolean setting in the shared defaults.
    void setBoolSetting(bool value, std::string_view key) { writeSetting(key, value); }

    // For tests: whether a cache reading is on its way back.
    bool measuringCache() const { return measuring_; }

  signals:
    void fskitEnabledChanged();
    void accountChanged();
    void cacheUsageChanged();
    void vaultStateChanged();
    void loginItemEnabledChanged();
    void lastErrorChanged();
    void setupAccountChanged();
    void cacheLimitBytesChanged();
    void settingsPaneChanged();
    void hasOwnKeysChanged();
    void ejectingChanged();
    void moduleProblemChanged();
    void vaultBackfillDoneChanged();
    void onboardedChanged();
    void connectAtLoginChanged();
    void stagingLimitGBChanged();
    void launcherShortcutChanged();
    void appearanceChanged();
    // The person turned out to be no longer in a team: what they are told.
    void teamDeparted(const std::string& sentence);

  private:
    template <typename T, typename Signal>
    void store(T& field, T value, Signal signal) {
        if (field == value) return;
        field = std::move(value);
        emit(this->*signal)();
    }

    // Settings: the shared defaults, or memory without a container.
    std::optional<nlohmann::json> setting(std::string_view key) const;
    void writeSetting(std::string_view key, const std::optional<nlohmann::json>& value);

    void armTimer();
    void startRenewal();
    void startCacheReading();
    void cacheRead(const AppSystem::CacheReading& reading);
    void refreshDriveRecords();
    void ejectNext(std::vector<UUID> remaining, Completion done, std::string reason);
    // Runs `work` on a worker; the step it returns runs on the main thread
    // unless the model is gone by then.
    using MainStep = std::function<void(AppModel&)>;
    void startVaultWork(std::function<MainStep(std::stop_token)> work);
    void finishVault(const VaultOutcome& outcome, const VaultDone& done);
    void vaultSaved(const VaultKeeper::Saved& saved);
    void backfillStoreCopyIfDue();
    std::chrono::system_clock::time_point now() const;

    Environment environment_;
    MainQueue queue_{this};
    bool launchedWithFlags_;
    std::unique_ptr<Mounter> mounter_;
    DriveDomain drive_;
    std::shared_ptr<Uploader> uploader_;
    std::unique_ptr<ProxyOfferWatcher> proxyOffer_;
    std::unique_ptr<LabelBackfill> labelBackfill_;
    std::unique_ptr<FinderRequests> finderRequests_;
    std::unique_ptr<LauncherControl> launcher_;
    std::unique_ptr<DrivesEngine> drives_;
    std::shared_ptr<TeamsEngine> teams_;
    // Closed first thing on the way out, so copies under way end before the
    // copier that joins them goes.
    std::shared_ptr<MainThreadCopyMounter> copyMounter_;
    std::unique_ptr<CopyToMyDrive> copier_;
    std::unique_ptr<CollabEngine> collab_;
    std::unique_ptr<AgentsModel> agents_;
    std::shared_ptr<AppSystem> system_;
    ApplicationClipboard clipboard_;

    bool fskitEnabled_ = false;
    std::optional<Account> account_;
    std::uint64_t cacheUsage_ = 0;
    VaultState vaultState_ = VaultState::none;
    bool loginItemEnabled_ = false;
    std::optional<std::string> lastError_;
    std::optional<SharedDefaults> defaults_;
    nlohmann::json memoryDefaults_ = nlohmann::json::object();
    Delay timer_;
    std::optional<SetupAccount> setupAccount_;
    std::uint64_t cacheLimitBytes_ = initialCacheLimit;
    SettingsPane settingsPane_ = SettingsPane::general;
    bool hasOwnKeys_ = false;
    bool ejecting_ = false;
    // A connection at launch is under way; another was asked meanwhile.
    bool connectingAtLaunch_ = false;
    bool connectAgain_ = false;
    bool vaultBackfillDone_ = false;
    std::chrono::system_clock::time_point vaultBackfillNotBefore_{};
    // The store's copy, written where the store holds none, once per run
    // (again after a failure, at most every backfillRetry).
    bool storeCopyDone_ = false;
    std::chrono::system_clock::time_point storeCopyNotBefore_{};

    // Workers: one session renewal and one cache reading at a time, so a
    // slow network or disk never piles up threads behind the timer.
    bool measuring_ = false;
    bool remeasure_ = false;
    std::optional<AppSystem::CacheReading> lastReading_;
    std::jthread cacheWorker_;
    std::shared_ptr<std::atomic<bool>> renewing_ = std::make_shared<std::atomic<bool>>(false);
    std::jthread renewal_;
    std::size_t sessionObserver_ = 0;

    std::string moduleProblem_;
    std::shared_ptr<const VaultKeeper> vault_;
    // The account copy's version this computer may still replace; nothing
    // when only a missing copy is to be made.
    std::optional<std::int64_t> pendingVaultBase_;
    // Vault operations under way, by number; each removes itself when back.
    int nextVaultWorker_ = 0;
    std::map<int, std::jthread> vaultWorkers_;
};

void to_json(nlohmann::json& json, const AppModel::SetupAccount& account);
void from_json(const nlohmann::json& json, AppModel::SetupAccount& account);

}  // namespace tarnu
