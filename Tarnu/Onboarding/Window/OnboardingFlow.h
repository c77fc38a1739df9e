#pragma once

// The onboarding window's state and every rule that moves it: which step it
// starts on, which steps its progress row lists, where each footer button
// and each step's callback leads, and what finishing does. QtCore only, so
// the whole flow is driven headless; the window draws what it says.
//
// The new vault's recovery key lives here while the window is open and is
// wiped when it closes (`reset`); it is never logged.

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tarnu/Mounting/MounterState.h"
#include "Tarnu/Mover/Mover.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCore/Teams/TeamTypes.h"

class QWidget;

namespace tarnu {

// The steps, by their fixed numbers (the developer flag and renders name
// them so).
enum class OnboardingStep {
    welcome = 0,
    account = 1,
    drive = 2,
    encryption = 3,
    recovery = 4,
    search = 5,
    drop = 6,
    move = 7,
    ready = 8,
    join = 9,
    wait = 10,
    back = 11,
    otherAccount = 12,
};
inline constexpr int onboardingStepCount = 13;
// The step with that number; nothing outside 0…12.
std::optional<OnboardingStep> onboardingStep(int raw);

// The big-file mover as the flow sees it: the files a scan found and the
// moves started. The application's one mover is registered through the host;
// the developer flag makes a demo one.
class OnboardingMover {
  public:
    struct Candidate {
        std::string path;  // plain file-system path, not percent-encoded
        std::uint64_t size = 0;
        bool operator==(const Candidate&) const = default;
    };
    // One file handed to the mover, and where it is on its way.
    struct Item {
        Candidate candidate;
        Mover::Step step;
        bool operator==(const Item&) const = default;
    };
    virtual ~OnboardingMover() = default;
    // Biggest first, as the mover keeps them.
    virtual std::vector<Candidate> candidates() const = 0;
    virtual bool hasItems() const = 0;
    // Starts moving these files (paths among the candidates); returns at once.
    virtual void move(const std::vector<Candidate>& chosen) = 0;
    // The flag's demo: moves nothing, and the file-system module need not be on.
    virtual bool isDemo() const { return false; }

    // The moves started, in the order they were asked for.
    virtual std::vector<Item> items() const { return {}; }
    // Some item is not finished (failed, moved and trashed are).
    virtual bool isMoving() const;
    // "Moving files · 2 of 3".
    virtual std::string progressTitle() const;
    // The items on the drive and checked, their originals still here.
    virtual std::uint64_t movedBytes() const;
    // The items whose originals went to the Trash.
    virtual std::uint64_t trashedBytes() const;
    virtual void trashMovedOriginals() {}
    // The home folder, which a row's folder is written from ("~/Movies").
    virtual std::string home() const { return {}; }
    // Runs `changed` on the main thread after each change of the candidates
    // or the items, until `receiver` goes.
    virtual void watch(QObject* receiver, std::function<void()> changed) {
        (void)receiver;
        (void)changed;
    }
};

// The flag's demo mover: five big files in the home folder, never moved.
class DemoMover final : public OnboardingMover {
  public:
    explicit DemoMover(const std::string& home);
    std::vector<Candidate> candidates() const override { return candidates_; }
    bool hasItems() const override { return false; }
    void move(const std::vector<Candidate>&) override {}
    bool isDemo() const override { return true; }

    std::string home() const override { return home_; }

  private:
    std::string home_;
    std::vector<Candidate> candidates_;
};

// The account's copy of the vault as the encryption step sees it. The sealed
// file stays as the service gave it (its JSON text), so the record the
// person agreed to replace is handed back exactly.
struct AccountVaultRecord {
    std::int64_t version = 0;
    std::string keyID;
    std::string file;
    std::optional<std::string> updatedBy;
    bool operator==(const AccountVaultRecord&) const = default;
};

// How a vault operation of the onboarding ended. `recoveryKey` is a new
// vault's key, a secret: its receiver wipes it once it has taken it.
struct VaultAnswer {
    // The sentence of the failure; nothing on success.
    std::optional<std::string> error;
    // The service refused storing the record as a conflict (409).
    bool conflict = false;
    // The account holds a vault this operation may not replace.
    bool accountHasVault = false;
    std::string recoveryKey;
    // The account check's answer: the record, nothing when there is none.
    std::optional<AccountVaultRecord> record;
};

// The launcher's global shortcut, as the onboarding names it.
enum class LauncherKeys { altSpace, controlAltSpace, shiftAltSpace, off };
// Whether the shortcut's keys reach the launcher: bound, held by another
// program (the window manager, often), or not offered by this desktop.
enum class LauncherKeysState { bound, taken, unavailable };

// This computer's vault, as the flow reads it.
enum class OnboardingVault { none, locked, unlocked };

// What the flow reads of the application and asks of it; the shell
// implements it over its root model and team model. Main thread only.
class OnboardingHost {
  public:
    using Account = TarnuAPI::Session::User;
    using VaultDone = std::function<void(VaultAnswer)>;
    virtual ~OnboardingHost() = default;

    virtual bool onboarded() const = 0;
    virtual const std::optional<Account>& account() const = 0;
    // The e-mail of the account this computer was set up with; nothing when
    // none is stored or it has none.
    virtual std::optional<std::string> setupEmail() const = 0;
    virtual bool isOtherAccount() const = 0;
    virtual bool fskitEnabled() const = 0;
    // The main drive is mounted now, so the file manager shows it.
    virtual bool driveMounted() const = 0;
    virtual bool vaultUnlocked() const = 0;
    // This computer uploads with object-store keys of its own.
    virtual bool hasCredentials() const = 0;
    virtual bool pendingJoin() const = 0;
    // The application's one mover, when one is registered.
    virtual OnboardingMover* mover() = 0;
    // The team model the join pages read and act through; none where the
    // application has none (the join page then says teams cannot be used).
    virtual TeamsModel* teams() { return nullptr; }
    // The note shown on the join page while this person's identity records
    // are not on this computer; none where there are no trust screens.
    virtual QWidget* makeTeamsSetupNote() { return nullptr; }

    // Finishing: "onboarded" and "setupAccount" in the shared defaults.
    virtual void setOnboarded() = 0;
    virtual void rememberSetupAccount() = 0;
    // The join sheet is no longer wanted.
    virtual void endJoin() = 0;
    // Connects the personal drive when needed, then shows it; not awaited.
    virtual void openDrive() = 0;
    // Selects the team's workspace, refreshes its drive list and opens its
    // first openable drive; not awaited.
    virtual void openTeam(const TeamWorkspace& team) = 0;
    // Signs out through the service client, refreshes the root model, then
    // runs `done` on the main thread.
    virtual void signOut(std::function<void()> done) = 0;
    // Brings the application forward.
    virtual void activate() = 0;
    // Closes the onboarding window.
    virtual void closeWindow() = 0;

    // ---- Readying this computer: drive, vault, search ---------------------------
    // Why drives cannot mount here (FUSE missing, say); empty when they can.
    virtual std::string moduleProblem() const = 0;
    virtual bool loginItemEnabled() const = 0;
    // Turns opening at login on or off; a failure becomes the model's last error.
    virtual void setLoginItem(bool on) = 0;
    // "onboardingAskedLoginItem" in the application's own defaults.
    virtual bool askedLoginItem() const = 0;
    virtual void setAskedLoginItem() = 0;
    virtual HelperStatus helperStatus() const = 0;
    // Turns the mount helper on, on a worker; the outcome lands in the
    // model's last error and the refreshed helper status.
    virtual void registerHelper() = 0;
    // The last "Turn On"'s failure, as a person reads it; nothing after a
    // success or before the first. A change reaches the flow as a change.
    virtual std::optional<std::string> helperFailure() const { return std::nullopt; }

    virtual OnboardingVault vaultState() const = 0;
    virtual bool driveHoldsEncryptedFiles() const = 0;
    // The key identifier of this computer's vault; nothing without one.
    virtual std::optional<std::string> localVaultKeyID() const = 0;
    // Each runs on a worker and answers on the main thread. Passphrases and
    // recovery text are taken by value and wiped by the host once used.
    virtual void fetchAccountVault(VaultDone done) = 0;
    virtual void createVault(std::string passphrase, std::optional<AccountVaultRecord> replacing, VaultDone done) = 0;
    virtual void unlockVault(std::string passphrase, VaultDone done) = 0;
    virtual void restoreVault(std::string recoveryKey, std::string passphrase, VaultDone done) = 0;

    virtual LauncherKeys launcherKeys() const = 0;
    // Whether the keys reach the launcher now; bound until the desktop said
    // otherwise.
    virtual LauncherKeysState launcherKeysState() const { return LauncherKeysState::bound; }
    // Whether a tray shows Tarnu's icon now (many desktops show none).
    virtual bool trayShown() const { return true; }
    // Chooses another shortcut, as Settings does.
    virtual void setLauncherKeys(LauncherKeys keys) { (void)keys; }
    // Shows the launcher; its showing reaches the flow as `launcherShown`.
    virtual void showLauncher() = 0;
};

class OnboardingFlow : public QObject {
    Q_OBJECT
  public:
    using Step = OnboardingStep;
    using WaitingJoin = TeamsModel::WaitingJoin;

    // What the render harness draws: a fixed step and the team states.
    struct Preview {
        Step step = Step::welcome;
        std::optional<TeamWorkspace> team;
        std::optional<WaitingJoin> waiting;
        // The invitation the join page shows without asking anyone.
        std::optional<TeamService::InviteInfo> invite;
    };

    // One action button of the footer's right column.
    struct Button {
        enum class Action { getStarted, continueOn, later, notNow, move, openFinish, finishLater, signOut, savedKey };
        std::string title;
        bool primary = false;
        bool enabled = true;
        Action action{};
        bool operator==(const Button&) const = default;
    };
    // The footer's left column.
    enum class Left { note, back, hiddenBack, nothing };

    explicit OnboardingFlow(OnboardingHost& host, std::optional<Preview> preview = std::nullopt,
                            QObject* parent = nullptr);
    ~OnboardingFlow() override;

    // The start rule, run each time the window is shown; `arguments` are the
    // process's command line (the developer flag "--preview-step N").
    void start(const std::vector<std::string>& arguments);
    // The window closed: every field back to its first value, the key wiped.
    void reset();

    Step step() const { return step_; }
    // The steps the progress row shows and Back walks.
    std::vector<Step> flowList() const;
    // The step's first index in the flow list, else its number.
    int position(Step step) const;
    bool joinFlow() const { return joinFlow_; }
    const std::string& recoveryKey() const { return recoveryKey_; }
    const std::set<std::string>& moveChecked() const { return moveChecked_; }
    void setMoveChecked(std::set<std::string> paths);
    const std::optional<WaitingJoin>& waiting() const { return waiting_; }
    const std::optional<TeamWorkspace>& joinedTeam() const { return joinedTeam_; }
    bool isPreview() const { return preview_.has_value(); }
    const std::optional<Preview>& preview() const { return preview_; }
    OnboardingHost& host() { return host_; }

    // The registered mover, else the demo one; nothing without either.
    OnboardingMover* mover() const;
    bool movesOffered() const;
    // The candidates the move page lists: the first four.
    std::vector<OnboardingMover::Candidate> shownCandidates() const;
    // The ticked candidates among those listed, in the mover's order. A path
    // ticked before a rescan pushed its file out of the list is not moved:
    // the person can no longer see that it would be.
    std::vector<OnboardingMover::Candidate> tickedCandidates() const;
    // "Move 12.4 GB", "Move 0 bytes", or "Move to Tarnu" with nothing ticked.
    std::string moveTitle() const;

    Left left() const;
    std::vector<Button> buttons() const;
    // The footer's button with that action, as the person presses it.
    void press(Button::Action action);
    void back();

    // The step screens' callbacks.
    void signedIn();
    void vaultCreated(std::string recoveryKey);
    void vaultRestored();
    void joined(const TeamWorkspace& team);
    void waitingFor(const WaitingJoin& join);
    void skipJoin();
    // The team model's pending link changed (not called on appearance).
    void pendingJoinChanged();
    // Something the footer or the step reads changed in the application.
    void hostChanged() { emit changed(); }
    // The launcher was put on screen (by its shortcut or any other way).
    void launcherShown() { emit launcherDidShow(); }

  signals:
    // The step changed (animated when `animated`).
    void stepChanged(bool animated);
    // Something the footer shows changed.
    void changed();
    void launcherDidShow();

  private:
    void go(Step step);
    // What showing the current step does by itself.
    void entered();
    void finish();
    void wipeKey();
    bool setUp() const;
    // Where the account step's sign-in handler leads.
    Step afterSignIn() const;
    void preTick();

    OnboardingHost& host_;
    std::optional<Preview> preview_;
    Step step_ = Step::welcome;
    std::string recoveryKey_;
    std::set<std::string> moveChecked_;
    std::unique_ptr<OnboardingMover> demoMover_;
    bool joinFlow_ = false;
    std::optional<WaitingJoin> waiting_;
    std::optional<TeamWorkspace> joinedTeam_;
    bool signingOut_ = false;
};

}  // namespace tarnu
