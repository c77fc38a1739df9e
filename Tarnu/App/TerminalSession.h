#pragma once

// A launch from a terminal: the vault's set-up there until the onboarding
// window exists, the drive's whereabouts, and an orderly stop on Ctrl-C or
// SIGTERM. Secrets typed or read here go to the vault operations only; they
// are wiped afterwards and never printed or logged.

#include <QObject>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tarnu/Mounting/MounterState.h"
#include "TarnuCore/ObjectStore/R2Client.h"

class QSocketNotifier;

namespace tarnu {

class AppModel;

// What a person may hand the program beside its launch flags.
struct TerminalOptions {
    // A file holding the vault's passphrase on its first line.
    std::optional<std::filesystem::path> passphraseFile;
    bool operator==(const TerminalOptions&) const = default;
};

namespace Terminal {

inline constexpr std::string_view passphraseFileOption = "--passphrase-file";
// The account name of the keys of the demo store scripts/run starts: they
// are worth nothing once that store has stopped.
inline constexpr std::string_view demoStoreAccount = "tarnu-demo-store";
inline constexpr std::size_t minimumPassphraseLength = 8;

// Takes the terminal's options out of the command line, so that a launch
// using them is still a normal launch. Throws std::invalid_argument when an
// option lacks its value.
TerminalOptions takeOptions(std::vector<std::string>& arguments);

// The passphrase on the first line of `file`. Throws std::runtime_error with
// the sentence to show when the file cannot be read, is not a regular file
// of this user, may be read or written by others, or holds no passphrase.
std::string readPassphraseFile(const std::filesystem::path& file);

// Asks on the controlling terminal with echo off. Nothing without a terminal,
// at the end of input, or when a signal interrupts the typing.
std::optional<std::string> askHidden(std::string_view prompt);

// Why a new passphrase and its confirmation are refused; nothing when they
// are accepted (at least 8 characters as a person counts them, and equal).
std::optional<std::string> newPassphraseProblem(std::string_view passphrase, std::string_view confirmation);

// Which object-store keys are stored: "own", "demo" or "none".
std::string_view storedKeysKind(const std::optional<R2Credentials>& credentials);

// A line the person at the terminal should see (on standard error), kept in
// the system log too. Never given a secret.
void say(std::string_view line);

// Writes to the controlling terminal, else to standard output; never to a log.
void showPrivately(std::string_view text);

}  // namespace Terminal

// SIGINT and SIGTERM delivered as a Qt signal on the main thread. One per
// process; the handlers stay installed for its lifetime.
class StopSignals final : public QObject {
    Q_OBJECT
  public:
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
    TerminalSession(AppModel& model, TerminalOptions options, QObject* parent = nullptr);

    // Sets up or unlocks the vault, then connects the main drive.
    void start();
    // The mounter's report of a changed field.
    void mounterChanged(MounterField field);
    // Ejects every drive and ends the event loop; uploads under way stop at
    // their last stored part and resume at the next start.
    void stop();

  private:
    // A passphrase from the file or the terminal; nothing when there is
    // neither or the person stopped.
    std::optional<std::string> newPassphrase();
    std::optional<std::string> passphrase(std::string_view prompt);
    void createVault(std::string passphrase);
    void unlock(std::string passphrase, int attemptsLeft);
    void vaultReady();
    // Ejects a drive mounted while the vault was locked and connects it again.
    void remount();
    void fail(std::string_view text);

    AppModel& model_;
    TerminalOptions options_;
    StopSignals* signals_;
    bool connectWanted_ = false;
    bool stopping_ = false;
    bool ejectStarted_ = false;
    enum class Remount { none, waiting, ejecting };
    Remount remount_ = Remount::none;
    int exitCode_ = 0;
    std::optional<std::filesystem::path> announced_;
};

}  // namespace tarnu
