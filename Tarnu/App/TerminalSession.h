#pragma once

// A launch from a terminal: the vault's set-up there until the onboarding
// window exists, the drive's whereabouts, and an orderly stop on Ctrl-C or
// SIGTERM. Secrets typed or read here go to the vault operations only; they
// are wiped afterwards and never printed or logged.

#include <QObject>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Tarnu/App/UploadReport.h"
#include "Tarnu/MainThread/MainQueue.h"
#include "Tarnu/Mounting/MounterState.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/ObjectStore/StoreCheck.h"
#include "TarnuCore/ObjectStore/StoreVaultCopy.h"
#include "TarnuCore/Platform/DesktopNotifications.h"

class QSocketNotifier;
class QTimer;

namespace tarnu {

class AppModel;

// What a person may hand the program beside its launch flags.
struct TerminalOptions {
    // A file holding the vault's passphrase on its first line.
    std::optional<std::filesystem::path> passphraseFile;
    // A file holding the vault's recovery key on its first line: opens the
    // vault without its passphrase, and the passphrase (from the file above,
    // or typed) becomes the vault's new one.
    std::optional<std::filesystem::path> recoveryKeyFile;
    // The onboarding window is shown: it sets up a computer that has no
    // vault yet, so the terminal leaves that to it and does the rest.
    bool setUpInWindow = false;
    bool operator==(const TerminalOptions&) const = default;
};

namespace Terminal {

inline constexpr std::string_view passphraseFileOption = "--passphrase-file";
inline constexpr std::string_view recoveryKeyFileOption = "--recovery-key-file";
// The account name of the keys of the demo store scripts/run starts: they
// are worth nothing once that store has stopped.
inline constexpr std::string_view demoStoreAccount = "tarnu-demo-store";
// The account name of the keys of this computer's own store (tarnu-store),
// which scripts/run starts while no keys of the person's own are stored: its
// objects stay, so its keys are kept from one run to the next.
inline constexpr std::string_view localStoreAccount = "tarnu-local-store";
inline constexpr std::size_t minimumPassphraseLength = 8;

// Takes the terminal's options out of the command line, so that a launch
// using them is still a normal launch. Throws std::invalid_argument when an
// option lacks its value.
TerminalOptions takeOptions(std::vector<std::string>& arguments);

// The passphrase on the first line of `file`. Throws std::runtime_error with
// the sentence to show when the file cannot be read, is not a regular file
// of this user, may be read or written by others, or holds no passphrase.
std::string readPassphraseFile(const std::filesystem::path& file);
// The recovery key on the first line of `file`, with the same checks.
std::string readRecoveryKeyFile(const std::filesystem::path& file);

// What the terminal says once when the store's file list was made with
// another vault than this computer's, and what to do about it.
inline constexpr std::string_view otherVaultLine =
    "the drive in this store was made with a different vault than this computer's, so the files added here are "
    "not added to its file list and the store is left as it is. Copy those files out of the drive, stop Tarnu, "
    "and set this computer up with the store's drive: start Tarnu with --recovery-key-file FILE (that drive's "
    "recovery key), and it opens here with that drive's passphrase";

// What the terminal says once when files uploaded here under an earlier
// vault of this computer are kept off the drive's file list.
inline constexpr std::string_view heldBackLine =
    "files added here were sealed with a vault this computer no longer uses, so they are not added to the drive's "
    "file list, where no other computer could open them; uploader.log names them";

// What the terminal says of a conflict copy a sync published (its path in
// the drive): both versions of a file changed on two computers are kept.
std::string keptCopyLine(std::string_view path);
// The desktop's word for the copies of one sync.
DesktopNotification keptCopiesNotice(const std::vector<std::string>& paths);
// The same told on the computer whose version another computer's merge set
// aside: the copy holds this computer's version.
std::string setAsideCopyLine(std::string_view path);
DesktopNotification setAsideCopiesNotice(const std::vector<std::string>& paths);

// Asks on the controlling terminal with echo off. Nothing without a terminal,
// at the end of input, or when a signal interrupts the typing.
std::optional<std::string> askHidden(std::string_view prompt);

// Why a new passphrase and its confirmation are refused; nothing when they
// are accepted (at least 8 characters as a person counts them, and equal).
std::optional<std::string> newPassphraseProblem(std::string_view passphrase, std::string_view confirmation);

// Asks a new passphrase with `ask` (a prompt in, the answer out) until one is
// accepted: one too short is refused, through `tell`, before its confirmation
// is asked, and a confirmation that differs asks both again. Nothing once
// `ask` answers nothing.
std::optional<std::string> askNewPassphrase(const std::function<std::optional<std::string>(std::string_view)>& ask,
                                            const std::function<void(const std::string&)>& tell);

// Which object-store keys are stored: "own", "local" (this computer's store),
// "demo" or "none".
std::string_view storedKeysKind(const std::optional<R2Credentials>& credentials);

// A line the person at the terminal should see (on standard error), kept in
// the system log too. Never given a secret.
void say(std::string_view line);
// Debug lines were asked for: TARNU_LOG_DEBUG is set and not "0".
bool debugWanted();

// Writes to the controlling terminal, else to standard output; never to a log.
void showPrivately(std::string_view text);

// What a stop that could not unmount `mountPoint` asks of the person: the
// path as the mount log shows it ("~/..." in the home folder).
std::string busyDriveLine(const std::filesystem::path& mountPoint);

}  // namespace Terminal

// SIGINT and SIGTERM delivered as a Qt signal on the main thread. One per
// process; the handlers stay installed for its lifetime.
class StopSignals final : public QObject {
    Q_OBJECT
  public:
    // Installs the handlers and unblocks both signals for the calling thread
    // (the main thread, first thing in the program, so that no stop is lost
    // while the application starts); a stop that came meanwhile is told once
    // a StopSignals exists. Safe to call again. False when no pipe could be
    // made.
    static bool install();

    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;

  signals:
    void stopRequested();

  private:
    QSocketNotifier* notifier_ = nullptr;
};

// The first run and the stop of a terminal launch, on the main thread.
class TerminalSession final : public QObject {
    Q_OBJECT
  public:
    // Between two looks at the upload engine's activity, for the lines that
    // follow time (progress, rates); the engine's news of an ended upload or
    // file-list sync makes a look at once.
    static constexpr std::chrono::milliseconds pollInterval{2000};

    TerminalSession(AppModel& model, TerminalOptions options, QObject* parent = nullptr);
    ~TerminalSession() override;

    // Checks the object store, sets up or unlocks the vault, then connects
    // the main drive; from then on the uploads' progress is told.
    void start();
    // The mounter's report of a changed field.
    void mounterChanged(MounterField field);
    // Ejects every drive and ends the event loop; uploads under way stop at
    // their last stored part and resume at the next start. A drive that
    // programs keep busy is detached instead (it unmounts once they close
    // their files) and the event loop ends with status 1.
    void stop();
    // Something the launch was given cannot be used: `text` is said and the
    // launch ends with status 1 once the event loop runs, whether or not
    // the session was started.
    void refuse(std::string text);
    // Another copy of the program runs and owns the drives: a stop leaves
    // them mounted.
    void leaveDrivesToOtherCopy() { drivesOwnedElsewhere_ = true; }

  private:
    // A passphrase from the file or the terminal; nothing when there is
    // neither or the person stopped.
    // `restoring`: the new passphrase replaces one that was lost.
    std::optional<std::string> newPassphrase(bool restoring = false);
    std::optional<std::string> passphrase(std::string_view prompt);
    // No vault here: the store's copy, if the store holds one, else a new vault.
    void firstRun();
    // Goes on with a first run once both the store's vault was read and the
    // store check answered: a store that cannot be read ends the launch.
    void continueFirstRun();
    void setUpNewVault();
    // Signed in to an account that has a vault: that vault opens here.
    void lookForAccountVault();
    void unlockAccountVault(std::string passphrase, int attemptsLeft);
    void createVault(std::string passphrase);
    void unlock(std::string passphrase, int attemptsLeft);
    // The store holds another computer's vault: open it, never make a second.
    void openStoreDrive(const StoreVaultRead& copy);
    void askForStoreDrive(int attemptsLeft);
    void unlockStoreDrive(std::string passphrase, int attemptsLeft);
    // A recovery key opens the vault: the store's copy of it as it is, or
    // else sealed again with a new passphrase.
    void recoverWithKeyFile();
    void recoverWith(std::string recoveryKey, int attemptsLeft);
    void restoreWithNewPassphrase(std::string recoveryKey);
    // Unlocked already: the passphrase file given must still open the vault.
    void checkPassphraseFile();
    // The vault opened: mounts, or mounts again a drive mounted while locked.
    void vaultOpened();
    void vaultReady();
    // Ejects a drive mounted while the vault was locked and connects it again.
    void remount();
    void fail(std::string_view text);
    // The store check runs on a worker; the drive's line waits for it.
    void startStoreCheck();
    void storeChecked(std::optional<StoreProblem> problem);
    void pollUploads();
    // A look at the uploads once the events already waiting were handled:
    // the engine's news of an ended upload or sync, many at a time, makes
    // one look rather than one each.
    void pollSoon();
    // After the eject at a stop: detaches what stayed mounted, then ends.
    void ejected();
    void detachNext(std::vector<std::pair<UUID, std::filesystem::path>> held);
    // "stopped", with what is left when more is left than the stop said.
    std::string stoppedLine() const;

    AppModel& model_;
    TerminalOptions options_;
    StopSignals* signals_;
    // The launch asked for the main drive and it is not mounted yet: a
    // connect that ends without it ends the launch.
    bool connectWanted_ = false;
    bool stopping_ = false;
    bool ejectStarted_ = false;
    enum class Remount { none, waiting, ejecting };
    Remount remount_ = Remount::none;
    int exitCode_ = 0;
    std::optional<std::filesystem::path> announced_;
    bool drivesOwnedElsewhere_ = false;
    bool started_ = false;
    // The store's copy met at the first run: the vault a recovery key must be
    // (nothing when the copy is damaged or there was none).
    std::optional<std::string> storeKeyID_;
    bool storeCopyDamaged_ = false;
    // A creation that lost to another computer's goes to its vault once.
    bool lostCreation_ = false;
    bool otherVaultSaid_ = false;
    // A first run's reading of the store's vault, until the store check answered.
    struct StoreRead {
        std::exception_ptr error;
        std::optional<StoreVaultRead> copy;
    };
    std::optional<StoreRead> storeRead_;
    // Until the check has answered, the drive's line is held back, so that
    // what is wrong with the store is read first.
    bool storeChecked_ = false;
    std::optional<StoreProblem> storeProblem_;
    QTimer* poll_ = nullptr;
    bool pollQueued_ = false;
    UploadReport report_;
    // What the stop's first line said is not stored.
    UploadReport::NotStored saidLeft_;
    MainQueue queue_{this};
    // Joined on destruction, after queue_ is closed: its answer is then dropped.
    std::jthread storeCheck_;
};

}  // namespace tarnu
