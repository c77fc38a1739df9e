#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Mounting/OpenFiles.h"

namespace tarnu {

// What the update driver needs of an application-update framework: a
// controller that starts on demand, says whether a check may start now, and
// offers a person-initiated check. Its delegate decisions reach the driver
// through `UpdateGate`.
class UpdateFramework {
  public:
    virtual ~UpdateFramework() = default;
    // The key that verifies updates and the address of the update feed; empty
    // when this build has none.
    virtual std::string publicKey() const = 0;
    virtual std::string feedAddress() const = 0;
    // Starts the updater. `canCheck` gets the current may-check value at once
    // and every change after it, on the main thread. Throws with the
    // framework's description when it cannot start.
    virtual void start(std::function<void(bool)> canCheck) = 0;
    virtual void checkForUpdates() = 0;
};

// The installed framework: on Linux the package manager updates Tarnu, so
// this build has no key and no feed and is never configured.
class PackageManagerUpdates final : public UpdateFramework {
  public:
    std::string publicKey() const override { return {}; }
    std::string feedAddress() const override { return {}; }
    void start(std::function<void(bool)>) override {}
    void checkForUpdates() override {}
};

// The version text of the running program, "<short> (<build>)"; a missing
// or empty value reads "?".
std::string appVersionString(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build);
std::string appVersionString();

class Updater;

// The delegate handed to the framework. It holds the driver weakly: once the
// driver is gone, a postpone request is answered no and the rest is ignored.
class UpdateGate {
  public:
    // After installing, before relaunching: may the relaunch wait? `install`
    // continues it.
    bool shouldPostponeRelaunch(std::function<void()> install);
    // A downloaded update will install when the application quits; the driver
    // never installs it itself, so the answer is always no.
    bool willInstallOnQuit();
    // The person's choice in the framework's prompt (2: dismissed) at an
    // update stage (0: not yet downloaded).
    void userMadeChoice(int choice, int stage);

    QPointer<Updater> updater;
};

// The update driver. Main thread only. Keeps an update's relaunch from
// pulling the drives away from programs with files open on them: the
// relaunch is held while any other program holds files under a mounted
// drive, rechecked every 10 seconds, and let go once nobody holds any.
class Updater : public QObject {
    Q_OBJECT
  public:
    using Holders = std::vector<OpenFiles::Holder>;

    // What the modal confirmation shows when quitting would install an
    // update under open files.
    struct QuitConfirmation {
        std::string message;
        std::string informativeText;
        std::vector<std::string> buttons;  // the first is the default
        bool operator==(const QuitConfirmation&) const = default;
    };

    struct Environment {
        // PackageManagerUpdates when null.
        std::shared_ptr<UpdateFramework> framework;
        // The mount points of this system's drives now mounted.
        std::function<std::vector<std::string>()> mountedPaths;
        std::function<Holders(const std::vector<std::string>&)> holders;
        // Shows the confirmation; true only when the person chose "Quit Anyway".
        std::function<bool(const QuitConfirmation&)> confirmQuit;
        // Asks the application to terminate.
        std::function<void()> terminate;
        // Runs work on the main thread after a delay.
        std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
        // Where app-probe.log lives; nothing drops hold-log lines.
        std::optional<std::filesystem::path> container;
        std::function<std::chrono::system_clock::time_point()> now;
        // One line of the system log.
        std::function<void(const std::string&)> log;

        // The application's own: the mount table, /proc, a modal alert when
        // a GUI application runs, the container of $TARNU_CONTAINER/XDG.
        static Environment standard();
    };

    static constexpr std::chrono::seconds recheckInterval{10};
    static constexpr std::chrono::seconds simulatedQuitDelay{3};
    // The host name of the feed placeholder of unconfigured builds.
    static constexpr const char* placeholderFeedHost = "example.invalid";

    explicit Updater(Environment environment, QObject* parent = nullptr);
    ~Updater() override;

    // The one instance, made with the standard environment on first use
    // unless `install` put one in place before.
    static Updater& shared();
    static void install(std::unique_ptr<Updater> updater);

    // A build may update itself when it has a key and an https feed that is
    // not the placeholder (the scheme is compared exactly, so "HTTPS://" is not).
    static bool isConfigured(const std::string& publicKey, const std::string& feedAddress);

    bool isConfigured() const { return configured_; }
    bool canCheck() const { return canCheck_; }
    const Holders& waitingFor() const { return waitingFor_; }
    bool installsOnQuit() const { return installsOnQuit_; }
    bool isHolding() const { return heldInstall_ != nullptr; }
    bool isPolling() const { return poll_ != nullptr; }
    UpdateGate& gate() { return *gate_; }

    // Absent while nobody holds files; else "Update ready: installs when …".
    std::optional<std::string> statusLine() const;
    static std::string statusLine(const Holders& holders);
    static QuitConfirmation quitConfirmation(const Holders& holders);

    // The person-initiated check; does nothing while `canCheck` is false.
    void checkForUpdates();
    // Terminates, first asking when an update would install under open files.
    void quit();
    // "--simulate-update-on-quit" (with "--simulate-quit") and "--simulate-update-hold".
    void readSimulationFlags(const std::vector<std::string>& arguments);

    // Holds `install` while files are open on the drives; false (and nothing
    // kept) when nobody holds any. A later hold drops an earlier action unrun.
    bool hold(std::function<void()> install);
    // Refreshes `waitingFor`; runs the held action once nobody holds files.
    void recheck();

    // Internal to the gate.
    void setInstallsOnQuit();

  signals:
    void canCheckChanged();
    void waitingForChanged();
    void installsOnQuitChanged();

  private:
    Holders currentHolders() const;
    void setCanCheck(bool value);
    void setWaitingFor(Holders value);
    void appendHoldLog(const std::string& message) const;

    Environment environment_;
    bool configured_ = false;
    bool canCheck_ = false;
    Holders waitingFor_;
    bool installsOnQuit_ = false;
    std::unique_ptr<UpdateGate> gate_;
    bool started_ = false;
    std::function<void()> heldInstall_;
    std::unique_ptr<QTimer> poll_;
};

}  // namespace tarnu
