#include "Tarnu/App/TerminalSession.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Tarnu/App/AppModel.h"
#include "Tarnu/Mounting/MountLog.h"
#include "Tarnu/Mounting/OpenFiles.h"
#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCore/Platform/ErrorText.h"
#include "TarnuCore/Platform/UnifiedLog.h"
#include "TarnuCrypto/Primitives.h"
#include "TarnuCrypto/RecoveryKeyFile.h"

namespace tarnu {

namespace fs = std::filesystem;

using Terminal::say;

namespace {

void forget(std::string& secret) {
    wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(secret.data()), secret.size()));
    secret.clear();
}

std::optional<VaultError::Case> vaultErrorCase(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const VaultError& caught) {
        return caught.kind();
    } catch (...) {
        return std::nullopt;
    }
}

bool isMismatch(const std::exception_ptr& error) { return vaultErrorCase(error) == VaultError::Case::mismatch; }

// The signal handlers' end of the self-pipe; written from the handler, read
// by the main thread's notifier.
std::array<int, 2> stopPipe{-1, -1};

void onStopSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(stopPipe[1], &byte, 1);
    errno = saved;
}

bool stopPending() {
    if (stopPipe[0] < 0) return false;
    pollfd ready{stopPipe[0], POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
}

constexpr int maxUnlockAttempts = 3;

// A path as one shell word, "~/" left outside the quotes so that it expands.
std::string shellWord(const std::string& path) {
    if (path.find_first_of(" \t\n'\"\\$`*?[]{}()<>|&;#!") == std::string::npos) return path;
    const bool home = path.starts_with("~/");
    std::string quoted = home ? "~/'" : "'";
    for (char c : std::string_view(path).substr(home ? 2 : 0))
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

// ---- Terminal ---------------------------------------------------------------------------

void Terminal::say(std::string_view line) {
    static const UnifiedLog log("app");
    log.notice(line);
    std::fprintf(stderr, "tarnu: %.*s\n", static_cast<int>(line.size()), line.data());
}

bool Terminal::debugWanted() {
    const char* value = std::getenv("TARNU_LOG_DEBUG");
    return value && *value && std::string_view(value) != "0";
}

TerminalOptions Terminal::takeOptions(std::vector<std::string>& arguments) {
    TerminalOptions options;
    for (std::size_t i = 1; i < arguments.size();) {
        std::optional<std::filesystem::path>* value = nullptr;
        if (arguments[i] == passphraseFileOption) value = &options.passphraseFile;
        if (arguments[i] == recoveryKeyFileOption) value = &options.recoveryKeyFile;
        if (!value) {
            ++i;
            continue;
        }
        if (i + 1 >= arguments.size())
            throw std::invalid_argument(fmt::format("{} needs the path of a file", arguments[i]));
        *value = arguments[i + 1];
        arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(i),
                        arguments.begin() + static_cast<std::ptrdiff_t>(i + 2));
    }
    return options;
}

namespace {

std::string firstLine(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

// The secret of a private file of this user, taken from its text by `pick`
// (the first line, unless the file's format says otherwise): `noun` names
// the file in the sentences ("passphrase file"), `thing` what it holds.
std::string readSecretLine(const fs::path& file, std::string_view noun, std::string_view thing,
                           std::string (*pick)(std::string_view) = firstLine) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(
            fmt::format("Couldn't read the {} {}: {}.", noun, file.string(), std::strerror(errno)));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw std::runtime_error(fmt::format("The {} {} isn't a regular file.", noun, file.string()));
    if (info.st_uid != ::geteuid())
        throw std::runtime_error(fmt::format("The {} {} belongs to someone else.", noun, file.string()));
    if ((info.st_mode & 077) != 0)
        throw std::runtime_error(fmt::format("Others may read or change the {} {}; make it private first (chmod 600).",
                                             noun, file.string()));

    // A secret is one line; anything far longer is not one.
    std::string text(4096, '\0');
    std::size_t size = 0;
    while (size < text.size()) {
        const ssize_t got = ::read(fd, text.data() + size, text.size() - size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            forget(text);
            throw std::runtime_error(fmt::format("Couldn't read the {} {}.", noun, file.string()));
        }
        if (got == 0) break;
        size += static_cast<std::size_t>(got);
    }
    std::string line = pick(std::string_view(text).substr(0, size));
    forget(text);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty())
        throw std::runtime_error(fmt::format("The {} {} holds no {}{}.", noun, file.string(), thing,
                                             pick == firstLine ? " on its first line" : ""));
    return line;
}

}  // namespace

std::string Terminal::readPassphraseFile(const fs::path& file) {
    return readSecretLine(file, "passphrase file", "passphrase");
}

std::string Terminal::readRecoveryKeyFile(const fs::path& file) {
    return readSecretLine(file, "recovery key file", "recovery key", recoveryKeyInFileText);
}

std::optional<std::string> Terminal::askHidden(std::string_view prompt) {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    termios original{};
    if (::tcgetattr(fd, &original) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    termios quiet = original;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // Echo goes off before the prompt shows, so nothing typed after it is
    // ever shown; what was typed ahead of it is dropped.
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
    [[maybe_unused]] auto shown = ::write(fd, prompt.data(), prompt.size());

    std::string line;
    bool answered = false;
    for (;;) {
        // A stop signal ends the question as well as the typing.
        pollfd ready[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        const int count = ::poll(ready, stopPipe[0] < 0 ? 1 : 2, -1);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 || (ready[1].revents & POLLIN)) break;
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (c == '\n') {
            answered = true;
            break;
        }
        line.push_back(c);
    }
    ::tcsetattr(fd, TCSANOW, &original);
    [[maybe_unused]] auto newline = ::write(fd, "\n", 1);
    ::close(fd);
    if (!answered) {
        forget(line);
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<std::string> Terminal::newPassphraseProblem(std::string_view passphrase, std::string_view confirmation) {
    if (graphemeBoundaries(passphrase).size() - 1 < minimumPassphraseLength)
        return fmt::format("Choose a passphrase of at least {} characters.", minimumPassphraseLength);
    if (passphrase != confirmation) return "The two passphrases don't match.";
    return std::nullopt;
}

std::string_view Terminal::storedKeysKind(const std::optional<R2Credentials>& credentials) {
    if (!credentials) return "none";
    if (credentials->accountId == demoStoreAccount) return "demo";
    return credentials->accountId == localStoreAccount ? "local" : "own";
}

std::string Terminal::busyDriveLine(const fs::path& mountPoint) {
    const std::string shown = displayPath(mountPoint);
    return fmt::format("Close the programs using {} (fuser -vm {} lists them); Tarnu unmounts it when they close",
                       shown, shellWord(shown));
}

namespace {

// Both versions of a file changed on two computers were kept: `whose` says
// which one the copy holds.
std::string bothKeptLine(std::string_view whose, std::string_view path) {
    return fmt::format(
        "a file was changed here and on another computer at once: both versions are kept, {} as \u201c{}\u201d in "
        "your drive",
        whose, path);
}

// `one` takes the copy's path (a name from the drive, never markup); `many`
// the count.
DesktopNotification bothKeptNotice(const std::vector<std::string>& paths, std::string_view one, std::string_view many) {
    DesktopNotification notice;
    notice.summary = "Both versions kept";
    notice.icon = "dialog-information";
    notice.timeout = std::chrono::seconds(10);
    if (paths.size() == 1)
        notice.body = escapeNotificationMarkup(fmt::format(fmt::runtime(one), paths.front()));
    else
        notice.body = fmt::format(fmt::runtime(many), paths.size());
    return notice;
}

}  // namespace

std::string Terminal::keptCopyLine(std::string_view path) { return bothKeptLine("the other one", path); }

DesktopNotification Terminal::keptCopiesNotice(const std::vector<std::string>& paths) {
    return bothKeptNotice(
        paths, "A file was changed on two computers at once. The other version is \u201c{}\u201d, beside yours.",
        "{} files were changed on two computers at once. Each other version is kept beside its file, named after its "
        "computer.");
}

std::string Terminal::setAsideCopyLine(std::string_view path) { return bothKeptLine("this computer's", path); }

DesktopNotification Terminal::setAsideCopiesNotice(const std::vector<std::string>& paths) {
    return bothKeptNotice(
        paths,
        "A file was changed on two computers at once. Your version is now \u201c{}\u201d, beside the other "
        "computer's.",
        "{} files were changed on two computers at once. Your version of each is kept beside it, named after this "
        "computer.");
}

void Terminal::showPrivately(std::string_view text) {
    const int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (written == text.size()) return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// ---- StopSignals ------------------------------------------------------------------------

bool StopSignals::install() {
    if (stopPipe[0] < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        stopPipe = {fds[0], fds[1]};
    }
    // Over whatever was there: a shell that starts a program in the
    // background without job control gives it SIGINT ignored.
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // A mask inherited with the signals blocked would keep them pending for
    // ever: the calling thread takes them, and the threads it starts later
    // inherit its mask.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    return true;
}

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
    if (!install()) return;
    notifier_ = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        while (::read(stopPipe[0], buffer, sizeof buffer) > 0) {
        }
        emit stopRequested();
    });
}

StopSignals::~StopSignals() = default;

// ---- TerminalSession --------------------------------------------------------------------

TerminalSession::TerminalSession(AppModel& model, TerminalOptions options, QObject* parent)
    : QObject(parent), model_(model), options_(std::move(options)), signals_(new StopSignals(this)) {
    connect(signals_, &StopSignals::stopRequested, this, &TerminalSession::stop);
}

TerminalSession::~TerminalSession() {
    // A store check still under way finds nobody to answer.
    queue_.close();
    if (started_) model_.uploader().onActivityChanged = nullptr;
}

std::optional<std::string> TerminalSession::newPassphrase(bool restoring) {
    if (options_.passphraseFile) {
        std::string passphrase;
        try {
            passphrase = Terminal::readPassphraseFile(*options_.passphraseFile);
        } catch (const std::exception& error) {
            fail(error.what());
            return std::nullopt;
        }
        if (auto problem = Terminal::newPassphraseProblem(passphrase, passphrase)) {
            forget(passphrase);
            fail(*problem);
            return std::nullopt;
        }
        return passphrase;
    }
    if (::isatty(STDIN_FILENO))
        Terminal::showPrivately(
            restoring ? "Choose a new passphrase for the drive's vault: it replaces the lost one here and in the "
                        "store's copy, which other computers open the drive with.\n"
                      : "Tarnu encrypts your files on this computer with a vault that your passphrase opens. "
                        "Nobody can reset it, so a recovery key follows.\n");
    return Terminal::askNewPassphrase([](std::string_view prompt) { return Terminal::askHidden(prompt); },
                                      [](const std::string& problem) { Terminal::showPrivately(problem + "\n"); });
}

std::optional<std::string> Terminal::askNewPassphrase(
    const std::function<std::optional<std::string>(std::string_view)>& ask,
    const std::function<void(const std::string&)>& tell) {
    for (;;) {
        auto first = ask(fmt::format("New passphrase ({}+ characters): ", minimumPassphraseLength));
        if (!first) return std::nullopt;
        // Too short is said at once: confirming it would only be refused.
        if (auto problem = newPassphraseProblem(*first, *first)) {
            forget(*first);
            tell(*problem);
            continue;
        }
        auto second = ask("Confirm passphrase: ");
        if (!second) {
            forget(*first);
            return std::nullopt;
        }
        auto problem = newPassphraseProblem(*first, *second);
        forget(*second);
        if (!problem) return first;
        forget(*first);
        tell(*problem);
    }
}

std::optional<std::string> TerminalSession::passphrase(std::string_view prompt) {
    if (!options_.passphraseFile) return Terminal::askHidden(prompt);
    try {
        return Terminal::readPassphraseFile(*options_.passphraseFile);
    } catch (const std::exception& error) {
        fail(error.what());
        return std::nullopt;
    }
}

void TerminalSession::start() {
    if (stopping_) return;
    if (!started_) {
        started_ = true;
        startStoreCheck();
        poll_ = new QTimer(this);
        connect(poll_, &QTimer::timeout, this, &TerminalSession::pollUploads);
        poll_->start(pollInterval);
        model_.uploader().onActivityChanged = [self = QPointer<TerminalSession>(this)] {
            if (self) self->pollSoon();
        };
        connect(&model_, &AppModel::teamDeparted, this, [](const std::string& sentence) { say(sentence); });
    }
    switch (model_.vaultState()) {
        case VaultState::none:
            if (options_.setUpInWindow) return say("set-up continues in the onboarding window");
            return firstRun();
        case VaultState::locked: {
            if (options_.recoveryKeyFile) return recoverWithKeyFile();
            say("the vault is locked");
            auto typed = passphrase("Passphrase: ");
            if (typed) return unlock(std::move(*typed), options_.passphraseFile ? 1 : maxUnlockAttempts);
            if (!stopping_ && !stopPending())
                say(fmt::format("the vault stays locked: start Tarnu from a terminal or with {} FILE to unlock it",
                                Terminal::passphraseFileOption));
            return;
        }
        case VaultState::unlocked:
            if (options_.recoveryKeyFile) return recoverWithKeyFile();
            // The vault stays unlocked here until it is locked; a passphrase
            // given all the same must be the vault's, or the launch was not
            // the one the person meant.
            if (options_.passphraseFile) return checkPassphraseFile();
            return vaultReady();
    }
}

void TerminalSession::firstRun() {
    QPointer<TerminalSession> self(this);
    model_.readStoreVault([self](const AppModel::VaultOutcome& outcome) {
        if (!self || self->stopping_) return;
        self->storeRead_ = StoreRead{outcome.error, outcome.storeCopy};
        self->continueFirstRun();
    });
}

void TerminalSession::continueFirstRun() {
    if (!storeRead_ || !storeChecked_ || stopping_) return;  // storeChecked comes back here
    const StoreRead read = std::move(*storeRead_);
    storeRead_.reset();
    // A store that cannot be read (keys it refuses, a bucket that is not
    // there, nothing answering) may hold a drive already: no vault is
    // offered over it, and none is opened. The check's sentence, said
    // already, tells what to fix; the read's own error only where the check
    // found nothing.
    const bool unusable = storeProblem_ && storeProblem_->kind != StoreProblem::Kind::ignoresConditions;
    if (unusable || read.error) {
        const std::string refusal = VaultError(VaultError::Case::storeUnreadable).what();
        return fail(unusable ? refusal
                             : fmt::format("couldn't read the store: {} {}", describeError(read.error), refusal));
    }
    if (read.copy && read.copy->kind != StoreVaultRead::Kind::missing) return openStoreDrive(*read.copy);
    if (options_.recoveryKeyFile) return recoverWithKeyFile();
    lookForAccountVault();
}

void TerminalSession::lookForAccountVault() {
    // A computer that signed in to an account which has a vault opens that
    // vault (the drive's files are sealed with it); a second one would be
    // refused by the service anyway. Whose account it is comes first: a code
    // approved on the wrong computer joins someone else's.
    if (const auto& api = model_.api())
        if (auto session = api->session(false))
            say("this computer is signed in to the account " +
                session->user.email.value_or(session->user.name.value_or(session->user.id)));
    QPointer<TerminalSession> self(this);
    model_.fetchAccountVault([self](const AppModel::VaultOutcome& outcome) {
        if (!self || self->stopping_) return;
        if (outcome.error || !outcome.accountCopy) return self->setUpNewVault();
        say("your account has a vault already: it opens here with its passphrase");
        auto typed = self->passphrase("Passphrase of your account's vault: ");
        if (typed) self->unlockAccountVault(std::move(*typed), self->options_.passphraseFile ? 1 : maxUnlockAttempts);
    });
}

void TerminalSession::unlockAccountVault(std::string passphrase, int attemptsLeft) {
    QPointer<TerminalSession> self(this);
    model_.unlockWithAccountVault(std::move(passphrase), [self, attemptsLeft](const AppModel::VaultOutcome& outcome) {
        if (!self || self->stopping_) return;
        if (!outcome.error) {
            say("your account's vault is unlocked on this computer");
            self->model_.setOnboarded(true);
            return self->vaultOpened();
        }
        if (!isMismatch(outcome.error) || attemptsLeft <= 1)
            return self->fail("couldn't unlock your account's vault: " + describeError(outcome.error));
        Terminal::showPrivately(describeError(outcome.error) + "\n");
        auto again = self->passphrase("Passphrase: ");
        if (again) self->unlockAccountVault(std::move(*again), attemptsLeft - 1);
    });
}

void TerminalSession::setUpNewVault() {
    auto chosen = newPassphrase();
    if (chosen) return createVault(std::move(*chosen));
    if (!stopping_ && !stopPending())
        say(
            fmt::format("set-up is not finished: there is no vault yet and the onboarding window is not "
                        "built; start Tarnu from a terminal or with {} FILE to create it",
                        Terminal::passphraseFileOption));
}

void TerminalSession::openStoreDrive(const StoreVaultRead& copy) {
    say("this store already holds a Tarnu drive made on another computer: it opens here with that drive's "
        "passphrase or its recovery key, and no second vault is made over it");
    storeCopyDamaged_ = copy.kind == StoreVaultRead::Kind::damaged;
    storeKeyID_ = copy.copy ? std::optional<std::string>(copy.copy->keyID) : std::nullopt;
    if (options_.recoveryKeyFile) return recoverWithKeyFile();
    if (storeCopyDamaged_) {
        const std::string sentence = VaultError(VaultError::Case::damagedStoreCopy).what();
        // A passphrase file says nobody is there to type the recovery key.
        if (options_.passphraseFile) return fail("couldn't unlock the drive's vault: " + sentence);
        say(sentence);
    }
    askForStoreDrive(options_.passphraseFile && !storeCopyDamaged_ ? 1 : maxUnlockAttempts);
}

void TerminalSession::askForStoreDrive(int attemptsLeft) {
    // Only the recovery key opens a damaged copy's drive.
    auto typed = storeCopyDamaged_ ? Terminal::askHidden("Recovery key: ")
                                   : passphrase("Passphrase of that drive (or its recovery key): ");
    if (!typed) {
        if (!stopping_ && !stopPending())
            say(
                fmt::format("set-up is not finished: start Tarnu from a terminal, or with {} FILE (that drive's "
                            "passphrase) or {} FILE (its recovery key)",
                            Terminal::passphraseFileOption, Terminal::recoveryKeyFileOption));
        return;
    }
    bool recoveryKey = storeCopyDamaged_;
    if (!recoveryKey && !options_.passphraseFile) {
        try {
            Vault::fromRecoveryKey(*typed);
            recoveryKey = true;
        } catch (const std::exception&) {
        }
    }
    if (recoveryKey) return recoverWith(std::move(*typed), attemptsLeft);
    unlockStoreDrive(std::move(*typed), attemptsLeft);
}

void TerminalSession::unlockStoreDrive(std::string passphrase, int attemptsLeft) {
    // A recovery key mistyped at the prompt is no passphrase: say that.
    std::string head = passphrase.substr(0, 6);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::toupper(c); });
    const bool lookedLikeKey = head == "TARNU-";
    QPointer<TerminalSession> self(this);
    model_.unlockWithStoreCopy(
        std::move(passphrase), [self, attemptsLeft, lookedLikeKey](const AppModel::VaultOutcome& outcome) {
            if (!self || self->stopping_) return;
            if (!outcome.error) {
                say("the vault is unlocked: this computer opens the drive the store holds");
                self->model_.setOnboarded(true);
                return self->vaultOpened();
            }
            if (!isMismatch(outcome.error) || attemptsLeft <= 1)
                return self->fail("couldn't unlock the drive's vault: " + describeError(outcome.error));
            Terminal::showPrivately(
                (lookedLikeKey ? VaultError(VaultError::Case::badRecoveryKey).what() : describeError(outcome.error)) +
                std::string("\n"));
            self->askForStoreDrive(attemptsLeft - 1);
        });
}

void TerminalSession::recoverWithKeyFile() {
    std::string key;
    try {
        key = Terminal::readRecoveryKeyFile(*options_.recoveryKeyFile);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    recoverWith(std::move(key), 1);
}

void TerminalSession::recoverWith(std::string recoveryKey, int attemptsLeft) {
    // Checked before a new passphrase is asked for; the restore checks again
    // against the store and the drive.
    std::optional<VaultError::Case> problem;
    try {
        const std::string keyID = Vault::fromRecoveryKey(recoveryKey).keyID();
        if (storeKeyID_ && keyID != *storeKeyID_) problem = VaultError::Case::wrongVault;
    } catch (const std::exception&) {
        problem = VaultError::Case::badRecoveryKey;
    }
    if (problem) {
        forget(recoveryKey);
        const std::string sentence = VaultError(*problem).what();
        if (attemptsLeft <= 1 || options_.recoveryKeyFile)
            return fail("couldn't open the vault with the recovery key: " + sentence);
        Terminal::showPrivately(sentence + "\n");
        return askForStoreDrive(attemptsLeft - 1);
    }
    // A recovery key file alone, where the store's copy is this very vault:
    // this computer takes that copy as it is, and the drive keeps the
    // passphrase the other computers open it with. A new passphrase given
    // beside it (a lost one), or a key typed at the prompt, seals the vault
    // anew as before.
    if (storeCopyDamaged_ || !options_.recoveryKeyFile || options_.passphraseFile)
        return restoreWithNewPassphrase(std::move(recoveryKey));
    QPointer<TerminalSession> self(this);
    std::string offered = recoveryKey;
    model_.adoptStoreVault(std::move(offered), [self, attemptsLeft, key = std::move(recoveryKey)](
                                                   const AppModel::VaultOutcome& outcome) mutable {
        if (!self || self->stopping_) return forget(key);
        if (outcome.error) {
            forget(key);
            const std::string sentence = describeError(outcome.error);
            const auto kind = vaultErrorCase(outcome.error);
            const bool retry = (kind == VaultError::Case::wrongVault || kind == VaultError::Case::badRecoveryKey) &&
                               attemptsLeft > 1 && !self->options_.recoveryKeyFile;
            if (!retry) return self->fail("couldn't open the vault with the recovery key: " + sentence);
            Terminal::showPrivately(sentence + "\n");
            return self->askForStoreDrive(attemptsLeft - 1);
        }
        if (!outcome.adopted) {
            say("neither the store nor your account keeps a copy of this vault, so it is sealed here with a new "
                "passphrase");
            return self->restoreWithNewPassphrase(std::move(key));
        }
        forget(key);
        // Without a store copy met, the copy taken is the one the service
        // keeps for the account.
        say(
            fmt::format("the vault is open: this computer now uses {}, which opens with the passphrase of your other "
                        "computers (to choose a new one instead, give {} FILE beside {} FILE)",
                        self->storeKeyID_ ? "the store's drive" : "your account's vault",
                        Terminal::passphraseFileOption, Terminal::recoveryKeyFileOption));
        self->model_.setOnboarded(true);
        self->vaultOpened();
    });
}

void TerminalSession::restoreWithNewPassphrase(std::string recoveryKey) {
    auto chosen = newPassphrase(true);
    if (!chosen) {
        forget(recoveryKey);
        if (!stopping_ && !stopPending())
            say(fmt::format("the vault is not restored: choose its new passphrase at a terminal or with {} FILE",
                            Terminal::passphraseFileOption));
        return;
    }
    say("restoring the vault with its recovery key and a new passphrase");
    QPointer<TerminalSession> self(this);
    model_.restoreVault(std::move(recoveryKey), std::move(*chosen), [self](const AppModel::VaultOutcome& outcome) {
        if (!self || self->stopping_) return;
        if (outcome.error) return self->fail("couldn't restore the vault: " + describeError(outcome.error));
        say("the vault is restored: from now on it opens with the new passphrase");
        self->model_.setOnboarded(true);
        self->vaultOpened();
    });
}

void TerminalSession::checkPassphraseFile() {
    auto given = passphrase("");
    if (!given) return;  // the file could not be read; said already
    QPointer<TerminalSession> self(this);
    model_.openLocalVault(std::move(*given), [self](const AppModel::VaultOutcome& outcome) {
        if (!self || self->stopping_) return;
        if (outcome.error)
            return self->fail(fmt::format("the passphrase in {} doesn't open this computer's vault: {}",
                                          self->options_.passphraseFile->string(), describeError(outcome.error)));
        self->vaultReady();
    });
}

void TerminalSession::startStoreCheck() {
    // Only the person's own keys (or the demo store's) point at a store to
    // check; signed in to the service there is nothing to look at here.
    const auto credentials = model_.uploader().loadR2Credentials();
    if (!credentials) {
        storeChecked_ = true;
        return;
    }
    storeCheck_ = std::jthread([credentials = *credentials, container = model_.system().container(),
                                post = queue_.poster(), self = QPointer<TerminalSession>(this)] {
        // The trial's answer is kept where the upload engine looks for it,
        // so the engine does not try the store again.
        std::optional<ConditionalWriteChecks> trial;
        if (container) trial.emplace(SharedDefaults(*container));
        auto problem = StoreCheck::check(credentials, trial ? &*trial : nullptr);
        post([self, problem = std::move(problem)] {
            if (self) self->storeChecked(problem);
        });
    });
}

void TerminalSession::storeChecked(std::optional<StoreProblem> problem) {
    storeChecked_ = true;
    storeProblem_ = std::move(problem);
    if (storeProblem_) say(storeProblem_->sentence);
    if (storeRead_) return continueFirstRun();
    if (storeProblem_) {
        // A store that ignores write conditions still takes the files. A
        // first run set up here makes no vault over a store it cannot read
        // and stops, so nothing mounts and no upload waits.
        const bool firstRunStops = model_.vaultState() == VaultState::none && !options_.setUpInWindow;
        if (storeProblem_->kind != StoreProblem::Kind::ignoresConditions && !firstRunStops)
            say("uploads wait for the store: your drive still mounts, the files in it that are kept on this computer "
                "open, and files copied into it stay here until the store takes them");
    }
    if (model_.mounter().state().mountedAt()) mounterChanged(MounterField::mountedAt);
}

void TerminalSession::pollSoon() {
    if (pollQueued_ || stopping_) return;
    pollQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        pollQueued_ = false;
        pollUploads();
    });
}

void TerminalSession::pollUploads() {
    if (stopping_) return;
    // The engine never merges a file list it cannot open; the person hears
    // why files added here do not reach other computers, once, before any
    // word of the uploads, which that list never takes.
    const auto& error = model_.uploader().lastError;
    if (!otherVaultSaid_ && error && error->find("made with a different vault") != std::string::npos) {
        otherVaultSaid_ = true;
        const bool heldBack = error->find("not adding them to its file list") != std::string::npos;
        say(heldBack ? Terminal::heldBackLine : Terminal::otherVaultLine);
    }
    for (const auto& line : report_.update(model_.uploader().activity(), UploadReport::Clock::now())) say(line);
}

void TerminalSession::createVault(std::string passphrase) {
    say("creating the vault");
    QPointer<TerminalSession> self(this);
    model_.createVault(std::move(passphrase), std::nullopt, [self](const AppModel::VaultOutcome& outcome) {
        if (!self) return;
        if (outcome.error) {
            // Another computer's vault reached the store first: use it.
            if (vaultErrorCase(outcome.error) == VaultError::Case::storeHasVault && !self->lostCreation_) {
                self->lostCreation_ = true;
                return self->firstRun();
            }
            self->fail("couldn't create the vault: " + describeError(outcome.error));
            if (vaultErrorCase(outcome.error) == VaultError::Case::driveInUse)
                say(fmt::format("to open that drive here, start Tarnu with {} FILE (the drive's recovery key)",
                                Terminal::recoveryKeyFileOption));
            return;
        }
        Terminal::showPrivately(fmt::format(
            "\nYour recovery key, shown this once:\n\n    {}\n\nWrite it down and keep it somewhere safe: it opens "
            "your files if you forget your passphrase.\n\n",
            outcome.saved.recoveryKey));
        if (outcome.saved.uploadError)
            say("the vault is saved here; your account's copy follows later: " + *outcome.saved.uploadError);
        if (outcome.saved.storeCopyOwed)
            say("the vault is saved here; its copy for your other computers goes to the store once the store "
                "answers");
        // What the onboarding window will record once it exists.
        self->model_.setOnboarded(true);
        self->vaultReady();
    });
}

void TerminalSession::unlock(std::string passphrase, int attemptsLeft) {
    QPointer<TerminalSession> self(this);
    model_.unlock(std::move(passphrase), [self, attemptsLeft](const AppModel::VaultOutcome& outcome) {
        if (!self || self->stopping_) return;
        if (!outcome.error) {
            say("the vault is unlocked");
            return self->vaultOpened();
        }
        if (!isMismatch(outcome.error) || attemptsLeft <= 1)
            return self->fail("couldn't unlock the vault: " + describeError(outcome.error));
        Terminal::showPrivately(describeError(outcome.error) + "\n");
        auto again = self->passphrase("Passphrase: ");
        if (again) self->unlock(std::move(*again), attemptsLeft - 1);
    });
}

void TerminalSession::vaultOpened() {
    // A drive connected while the vault was locked found no key to read
    // with; it opens the files only once mounted again.
    const auto& state = model_.mounter().state();
    if (!state.mountedAt() && !state.isBusy()) return vaultReady();
    remount_ = Remount::waiting;
    remount();
}

void TerminalSession::remount() {
    auto& state = model_.mounter().state();
    if (stopping_ || state.isBusy()) return;  // the end of the busy spell comes back here
    if (!state.mountedAt()) {
        remount_ = Remount::none;
        return vaultReady();
    }
    say("mounting the drive again, so that it reads your files with the vault");
    remount_ = Remount::ejecting;
    QPointer<TerminalSession> self(this);
    model_.mounter().ejectMain([self] {
        if (!self) return;
        self->remount_ = Remount::none;
        auto& state = self->model_.mounter().state();
        if (auto at = state.mountedAt())
            return say(fmt::format("couldn't unmount {} to mount it again: {}", at->string(), state.lastOutput()));
        self->vaultReady();
    });
}

void TerminalSession::vaultReady() {
    if (stopping_) return;
    if (model_.needsSignIn()) {
        say("there is no object store for your files yet: start Tarnu with scripts/run, which starts a store on "
            "this computer, or give your store's keys with scripts/run --import-r2-env FILE");
        return;
    }
    connectWanted_ = true;
    auto& state = model_.mounter().state();
    if (state.mountedAt()) return mounterChanged(MounterField::mountedAt);
    // The connection at launch may be under way already.
    if (!state.isBusy()) model_.connectAtLaunch();
}

void TerminalSession::mounterChanged(MounterField field) {
    auto& state = model_.mounter().state();
    if (field == MounterField::mountedAt) {
        const auto at = state.mountedAt();
        // The launch's connect has done its work: an unmount from here on (a
        // sign-out, Disconnect in the launcher) is no failed launch.
        if (at) connectWanted_ = false;
        if (at && at != announced_) {
            // Said once the store check has answered (storeChecked comes back
            // here), and never once the launch is stopping.
            if (!storeChecked_ || stopping_) return;
            announced_ = at;
            const bool waits = storeProblem_ && storeProblem_->kind != StoreProblem::Kind::ignoresConditions;
            say(
                fmt::format("your drive is mounted at {}: files copied into it are encrypted here and {}. "
                            "Press Ctrl-C to stop Tarnu",
                            at->string(), waits ? "wait for the store" : "uploaded"));
        } else if (!at && announced_) {
            // Unmounted to be mounted again with the vault: the drive comes
            // back where it was said to be, and is not said to be there twice.
            if (remount_ != Remount::none) return;
            announced_.reset();
            if (!stopping_ && remount_ == Remount::none)
                say("the drive was unmounted; Tarnu keeps running until you press Ctrl-C");
        }
        return;
    }
    if (field != MounterField::isBusy || state.isBusy()) return;
    if (stopping_) {
        // A stop that came while the mounter was busy ejects now.
        if (!ejectStarted_) stop();
        return;
    }
    if (remount_ == Remount::waiting) return remount();
    if (remount_ == Remount::none && connectWanted_ && !state.mountedAt()) {
        connectWanted_ = false;
        std::string_view output = state.lastOutput();
        while (!output.empty() && output.back() == '\n') output.remove_suffix(1);
        // Running on without its drive, Tarnu would only tell later launches
        // that the drive is where it is not.
        fail(output.empty() ? fmt::format("couldn't mount the drive ({})", state.status())
                            : fmt::format("couldn't mount the drive: {}", output));
    }
}

void TerminalSession::refuse(std::string text) {
    QTimer::singleShot(0, this, [this, text = std::move(text)] { fail(text); });
}

void TerminalSession::fail(std::string_view text) {
    say(text);
    exitCode_ = 1;
    stop();
}

void TerminalSession::stop() {
    if (ejectStarted_) {
        say("still stopping: the drive is being unmounted");
        return;
    }
    if (!stopping_) {
        stopping_ = true;
        if (poll_) poll_->stop();
        // Every file not stored counts, the engine's last pass having seen it
        // or not: a copy that ended a moment ago, one still written, a
        // failed one. Uploads under way count even where the engine tells no
        // activity.
        saidLeft_ = UploadReport::notStored(UploadReport::notStoredOnDisk(), model_.uploader().activity(),
                                            model_.uploader().uploadsUnderWay());
        say(UploadReport::stoppingLine(saidLeft_));
    }
    // The mounter ejects nothing while it is connecting; the end of the
    // connection brings the stop back here.
    if (model_.mounter().state().isBusy()) return;
    ejectStarted_ = true;
    if (drivesOwnedElsewhere_) {
        say("stopped; the drives stay with the copy of Tarnu that is running");
        QCoreApplication::exit(exitCode_);
        return;
    }
    QPointer<TerminalSession> self(this);
    model_.ejectEverything(
        [self] {
            if (self) self->ejected();
        },
        "stopped");
}

void TerminalSession::ejected() {
    const auto& state = model_.mounter().state();
    std::vector<std::pair<UUID, fs::path>> held;
    if (auto at = state.mountedAt()) held.emplace_back(DriveScope::main.id, *at);
    for (const auto& [id, at] : state.driveMounts()) held.emplace_back(id, at);
    if (held.empty()) {
        say(stoppedLine());
        QCoreApplication::exit(exitCode_);
        return;
    }
    // Left mounted, a volume would go on taking files with nothing to upload
    // them; detached, it ends once the programs holding it close their files.
    exitCode_ = 1;
    for (const auto& [id, at] : held) {
        std::string_view output = state.lastOutput();
        while (!output.empty() && output.back() == '\n') output.remove_suffix(1);
        if (id == DriveScope::main.id && !output.empty())
            say(fmt::format("couldn't unmount {}: {}", at.string(), output));
        say(Terminal::busyDriveLine(at));
        // Once detached, the path no longer leads to the volume, so fuser
        // cannot find its users any more: name them while it still can.
        if (auto who = OpenFiles::describe(OpenFiles::holders({at.string()})); !who.empty())
            say(fmt::format("In use now by {}.", who));
    }
    detachNext(std::move(held));
}

std::string TerminalSession::stoppedLine() const {
    // The drives' programs saved their catalogues as they ended: files
    // copied in while the stop went on are counted too.
    return UploadReport::stoppedLine(UploadReport::notStoredOnDisk(), saidLeft_);
}

void TerminalSession::detachNext(std::vector<std::pair<UUID, fs::path>> held) {
    if (held.empty()) {
        say(stoppedLine());
        QCoreApplication::exit(exitCode_);
        return;
    }
    const UUID drive = held.front().first;
    held.erase(held.begin());
    QPointer<TerminalSession> self(this);
    model_.mounter().detach(drive, [self, held = std::move(held)]() mutable {
        if (self) self->detachNext(std::move(held));
    });
}

}  // namespace tarnu
