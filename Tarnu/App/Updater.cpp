/*
 * Keeps an update's relaunch from going ahead while other programs have files open on the mounted
 * drives. The framework's decisions arrive through the gate, which passes them to the driver: a
 * relaunch goes to hold(), and a pending install on quit is only noted. A held action waits in
 * heldInstall_ while a timer calls recheck(), which runs it once the holders list is empty. quit()
 * reads both marks and asks first when files are open. The outside world is reached through
 * Environment's hooks, and the simulation flags drive the same hold and quit paths, the hold
 * leaving its outcome in a log file.
 */
#include "Tarnu/App/Updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>
#include <cmath>
#include <numeric>

#include "Tarnu/Mounting/MountTable.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/ISO8601.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/UnifiedLog.h"
#include "TarnuCrypto/Bytes.h"

#ifndef TARNU_SHORT_VERSION
#define TARNU_SHORT_VERSION ""
#endif
#ifndef TARNU_BUILD_NUMBER
#define TARNU_BUILD_NUMBER ""
#endif

namespace tarnu {

namespace {

std::unique_ptr<Updater>& sharedSlot() {
    static std::unique_ptr<Updater> updater;
    return updater;
}

int totalFiles(const Updater::Holders& holders) {
    return std::accumulate(holders.begin(), holders.end(), 0,
                           [](int sum, const OpenFiles::Holder& holder) { return sum + holder.files; });
}

// Relies on the button order set by quitConfirmation(): index 0 refuses and index 1 accepts, so
// swapping them there would turn the answer round. exec() runs a nested event loop, so the recheck
// timer can still fire while the question is on screen.
bool confirmWithAlert(const Updater::QuitConfirmation& confirmation) {
    // Without a GUI there is nobody to ask: waiting loses nothing.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
    QMessageBox alert;
    alert.setIcon(QMessageBox::Warning);
    alert.setText(QString::fromStdString(confirmation.message));
    alert.setInformativeText(QString::fromStdString(confirmation.informativeText));
    QPushButton* wait = alert.addButton(QString::fromStdString(confirmation.buttons.at(0)), QMessageBox::RejectRole);
    QPushButton* quit = alert.addButton(QString::fromStdString(confirmation.buttons.at(1)), QMessageBox::AcceptRole);
    alert.setDefaultButton(wait);
    // Return and Escape both land on waiting; only pressing the second button itself counts as
    // consent to quit.
    alert.setEscapeButton(wait);
    alert.raise();
    alert.activateWindow();
    alert.exec();
    return alert.clickedButton() == quit;
}

}  // namespace

// For example "1.2" with "34" gives "1.2 (34)", a missing short version with "34" gives "? (34)",
// and "1.2" without a build gives "1.2".
std::string appVersionString(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build) {
    auto value = [](const std::optional<std::string>& text) { return text && !text->empty() ? *text : "?"; };
    // A build without a number (one built from the source tree) shows the
    // version alone.
    if (!build || build->empty()) return value(shortVersion);
    return value(shortVersion) + " (" + *build + ")";
}

std::string appVersionString() { return appVersionString(TARNU_SHORT_VERSION, TARNU_BUILD_NUMBER); }

// True means hold() has taken `install` and recheck() will call it later; false means it was not
// kept and nothing here will run it.
bool UpdateGate::shouldPostponeRelaunch(std::function<void()> install) {
    return updater && updater->hold(std::move(install));
}

bool UpdateGate::willInstallOnQuit() {
    if (updater) updater->setInstallsOnQuit();
    return false;
}

// A dismissed prompt counts as a pending install only when the download has begun: choice 2 at
// stage 1 sets the mark, choice 2 at stage 0 does not.
void UpdateGate::userMadeChoice(int choice, int stage) {
    constexpr int dismiss = 2;
    constexpr int notDownloaded = 0;
    if (updater && choice == dismiss && stage != notDownloaded) updater->setInstallsOnQuit();
}

Updater::Environment Updater::Environment::standard() {
    Environment environment;
    environment.framework = std::make_shared<PackageManagerUpdates>();
    environment.mountedPaths = [] { return MountTable::mountedPaths(); };
    environment.holders = [](const std::vector<std::string>& folders) { return OpenFiles::holders(folders); };
    environment.confirmQuit = confirmWithAlert;
    environment.terminate = [] { QCoreApplication::quit(); };
    environment.after = [](std::chrono::milliseconds delay, std::function<void()> work) {
        // The application object is the timer's context, so the work runs on its thread and is
        // dropped if the application is destroyed first.
        QTimer::singleShot(delay, QCoreApplication::instance(), std::move(work));
    };
    environment.container = sharedContainerURL();
    environment.now = [] { return std::chrono::system_clock::now(); };
    environment.log = [](const std::string& line) {
        static const UnifiedLog log("updates");
        log.notice(line);
    };
    return environment;
}

// The placeholder is searched for in the whole address, so a subdomain of it, or a path that
// contains it, is refused too.
bool Updater::isConfigured(const std::string& publicKey, const std::string& feedAddress) {
    return !publicKey.empty() && feedAddress.starts_with("https://") &&
           feedAddress.find(placeholderFeedHost) == std::string::npos;
}

Updater::Updater(Environment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)), gate_(std::make_unique<UpdateGate>()) {
    // The framework and the clock get defaults here because later code calls them unchecked; the
    // other hooks may stay null and are tested where they are used.
    if (!environment_.framework) environment_.framework = std::make_shared<PackageManagerUpdates>();
    if (!environment_.now) environment_.now = [] { return std::chrono::system_clock::now(); };
    configured_ = isConfigured(environment_.framework->publicKey(), environment_.framework->feedAddress());
    gate_->updater = this;
    if (!configured_) return;
    try {
        // The framework is shared and may outlive the driver, hence the weak pointer. The callback
        // can run before start() returns.
        environment_.framework->start([self = QPointer<Updater>(this)](bool value) {
            if (self) self->setCanCheck(value);
        });
        // Reached only when start() did not throw. A may-check value of true can arrive before a
        // failure, so checkForUpdates() tests this flag as well as canCheck_.
        started_ = true;
    } catch (const std::exception& error) {
        if (environment_.log) environment_.log(std::string("Tarnu updater didn't start: ") + error.what());
    }
}

Updater::~Updater() = default;

Updater& Updater::shared() {
    auto& slot = sharedSlot();
    if (!slot) slot = std::make_unique<Updater>(Environment::standard());
    return *slot;
}

// Replacing the instance destroys the earlier one, which ends references obtained from shared().
// After a null, the next shared() makes a standard one.
void Updater::install(std::unique_ptr<Updater> updater) { sharedSlot() = std::move(updater); }

void Updater::setCanCheck(bool value) {
    if (value == canCheck_) return;
    canCheck_ = value;
    emit canCheckChanged();
}

// Vector equality heeds order, so the same holders listed differently count as a change. The value
// is stored before the signal, so slots read the new one.
void Updater::setWaitingFor(Holders value) {
    if (value == waitingFor_) return;
    waitingFor_ = std::move(value);
    emit waitingForChanged();
}

// One way: once set, the mark stays for the driver's lifetime, and the signal is sent once.
void Updater::setInstallsOnQuit() {
    if (installsOnQuit_) return;
    installsOnQuit_ = true;
    emit installsOnQuitChanged();
}

Updater::Holders Updater::currentHolders() const {
    if (!environment_.holders) return {};
    return environment_.holders(environment_.mountedPaths ? environment_.mountedPaths() : std::vector<std::string>{});
}

std::optional<std::string> Updater::statusLine() const {
    if (waitingFor_.empty()) return std::nullopt;
    return statusLine(waitingFor_);
}

std::string Updater::statusLine(const Holders& holders) {
    return "Update ready: installs when " + OpenFiles::describe(holders) + " " +
           (holders.size() == 1 ? "closes its" : "close their") + " Tarnu files";
}

// Programs and files are counted apart. One program with 3 files reads "has 3 files ... they go
// offline in that app"; two programs with one file in total would read "have 1 file ... it goes
// offline in those apps".
Updater::QuitConfirmation Updater::quitConfirmation(const Holders& holders) {
    const int total = totalFiles(holders);
    const bool one = holders.size() == 1;
    QuitConfirmation confirmation;
    confirmation.message = "Quitting installs the Tarnu update now";
    confirmation.informativeText =
        OpenFiles::describe(holders) + " " + (one ? "has" : "have") + " " + std::to_string(total) + " " +
        (total == 1 ? "file" : "files") + " " + "open on Tarnu. The update restarts the drive, so " +
        (total == 1 ? "it goes" : "they go") + " offline in " + (one ? "that app" : "those apps") + " until reopened.";
    confirmation.buttons = {"Wait", "Quit Anyway"};
    return confirmation;
}

void Updater::checkForUpdates() {
    if (canCheck_ && started_) environment_.framework->checkForUpdates();
}

void Updater::quit() {
    if (installsOnQuit_ || heldInstall_) {
        // Asked afresh, since waitingFor_ can be a whole recheck interval old. Without a
        // confirmQuit hook, open files keep the application running.
        const Holders holders = currentHolders();
        if (!holders.empty() && !(environment_.confirmQuit && environment_.confirmQuit(quitConfirmation(holders))))
            return;
    }
    if (environment_.terminate) environment_.terminate();
}

bool Updater::hold(std::function<void()> install) {
    Holders holders = currentHolders();
    if (holders.empty()) return false;
    heldInstall_ = std::move(install);
    setWaitingFor(std::move(holders));
    // A second hold replaces the timer too, so its interval starts again. Held at 0 s with the
    // files closed at 14 s, the action runs at the 20 s tick.
    poll_ = std::make_unique<QTimer>();
    poll_->setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(recheckInterval));
    connect(poll_.get(), &QTimer::timeout, this, [self = QPointer<Updater>(this)] {
        if (self) self->recheck();
    });
    poll_->start();
    return true;
}

void Updater::recheck() {
    setWaitingFor(currentHolders());
    if (!waitingFor_.empty() || !heldInstall_) return;
    // Moved out before it is called, so an action that calls hold() again can store a new one and
    // start a new timer. The explicit null is needed because a moved-from std::function has no
    // specified state, and isHolding() tests it.
    auto install = std::move(heldInstall_);
    heldInstall_ = nullptr;
    // The timer may be the caller: let it finish its tick before it goes.
    if (poll_) {
        poll_->stop();
        poll_.release()->deleteLater();
    }
    // Comes last: the action is a local and no member is touched after it, so it may end the
    // driver.
    install();
}

void Updater::readSimulationFlags(const std::vector<std::string>& arguments) {
    auto has = [&](std::string_view flag) {
        return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
    };
    // "--simulate-quit" has effect only together with this flag; alone it is ignored.
    if (has("--simulate-update-on-quit")) {
        setInstallsOnQuit();
        if (has("--simulate-quit") && environment_.after) {
            environment_.after(std::chrono::duration_cast<std::chrono::milliseconds>(simulatedQuitDelay),
                               [self = QPointer<Updater>(this)] {
                                   if (self) self->quit();
                               });
        }
    }
    if (!has("--simulate-update-hold")) return;
    const auto start = environment_.now();
    const bool held = hold([self = QPointer<Updater>(this), start] {
        if (!self) return;
        const double seconds = std::chrono::duration<double>(self->environment_.now() - start).count();
        self->appendHoldLog(fmt::format("installed after {:.0f} s", seconds));
    });
    if (!held) {
        appendHoldLog("nothing open; installing now");
        return;
    }
    const int total = totalFiles(waitingFor_);
    appendHoldLog("held for " + OpenFiles::describe(waitingFor_) + " (" + std::to_string(total) + " " +
                  (total == 1 ? "file" : "files") + ")");
}

void Updater::appendHoldLog(const std::string& message) const {
    if (!environment_.container) return;
    const std::string line = wholeSecondISO8601(environment_.now()) + " update-hold: " + message + "\n";
    const auto file = *environment_.container / "app-probe.log";
    // Never through a link, and only into a regular file: a FIFO in its place
    // would hold the application waiting for a reader.
    std::error_code error;
    // O_CREAT is not passed, so the first line finds no file and takes the branch below, as does
    // any other failed open; that branch writes a file with this line alone.
    UniqueFd fd = openRegular(file, O_WRONLY | O_APPEND, 0, error);
    if (!fd) {
        writeFileAtomically(file, asBytes(line), 0600);
        return;
    }
    // One append per line, with the result ignored: a lost log line must not disturb the update.
    [[maybe_unused]] auto written = ::write(fd.get(), line.data(), line.size());
}

}  // namespace tarnu
