#include <openssl/crypto.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "Tarnu/AgentCommand/AgentCommand.h"
#include "Tarnu/App/DeveloperUtilities.h"
#include "Tarnu/App/LaunchFlags.h"
#include "Tarnu/App/QtMessages.h"
#include "Tarnu/App/RenderLaunchers.h"
#include "Tarnu/App/ServiceCommands.h"
#include "Tarnu/App/SingleInstance.h"
#include "Tarnu/App/TarnuApp.h"
#include "Tarnu/App/TerminalSession.h"
#include "Tarnu/Render/RenderChild.h"
#include "Tarnu/Render/RenderChildMain.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/HugePages.h"

namespace {

bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

using tarnu::TarnuApp;

// Whether a copy of Tarnu runs for this user: its single-instance server
// takes connections.
bool copyRuns() {
    const auto socket = tarnu::SingleInstance::defaultSocketPath();
    return socket && tarnu::SingleInstance::isListening(*socket);
}

// The object-store keys of the key store, for scripts that start Tarnu:
// "--stored-store-keys" prints which keys are stored ("own", "local" for
// this computer's store, "demo" or "none"); "--import-store-keys FILE" stores a KEY=VALUE file's keys as
// "--import-r2-env" does, without starting the application, and refuses
// while a copy runs: that copy's uploads would go on with the keys it read.
int storeKeysCommand(int argc, char** argv) {
    QCoreApplication core(argc, argv);
    const bool importing = argv[1] == TarnuApp::importStoreKeysFlag;
    if (importing && copyRuns()) {
        std::fprintf(stderr, "tarnu: %s\n", std::string(TarnuApp::importWhileRunning).c_str());
        return 1;
    }
    const auto container = tarnu::sharedContainerURL();
    if (!container) {
        std::fputs("tarnu: Tarnu's shared folder isn't available\n", stderr);
        return 1;
    }
    tarnu::UploadEngine::Environment environment;
    environment.container = *container;
    // Without clocks: nothing runs in the background.
    environment.clocks = false;
    tarnu::UploadEngine engine(std::move(environment));
    if (!importing) {
        const auto kind = tarnu::Terminal::storedKeysKind(engine.loadR2Credentials());
        std::printf("%.*s\n", static_cast<int>(kind.size()), kind.data());
        return 0;
    }
    if (argc < 3) {
        std::fputs("tarnu: --import-store-keys needs the path of a KEY=VALUE file\n", stderr);
        return 2;
    }
    if (!tarnu::importR2Environment(engine, argv[2], container)) {
        std::fprintf(stderr, "tarnu: %s\n", engine.lastError.value_or("Couldn't import the keys.").c_str());
        return 1;
    }
    return 0;
}

// "--check-launch [ARGUMENTS...]", for scripts that start Tarnu: whether a
// launch with ARGUMENTS may start, before they store keys or start a store.
// Status 2 (with the usage) for arguments a launch refuses, 3 when a copy of
// Tarnu runs already, 0 otherwise. Changes nothing.
int checkLaunchCommand(tarnu::LaunchArguments arguments) {
    arguments.erase(arguments.begin() + 1);
    try {
        tarnu::Terminal::takeOptions(arguments);
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "tarnu: %s\n%s\n", error.what(), std::string(TarnuApp::usage).c_str());
        return 2;
    }
    if (auto flag = TarnuApp::unbuiltFlag(arguments)) {
        std::fprintf(stderr, "tarnu: %s: that screen is not built yet\n", flag->c_str());
        return 2;
    }
    return copyRuns() ? TarnuApp::runningStatus : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Work on detached threads (a team service's identity load among them)
    // may still seal or draw random bytes while the process exits; OpenSSL's
    // own clean-up at exit would free what they use under them, so it is
    // left to the end of the process.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // Sealed and opened catalogues run to tens of megabytes of fresh memory.
    tarnu::installHugePageHint();
    // The agent's commands run on servers with no display and no account:
    // none of the application starts for them.
    if (argc > 1 && tarnu::AgentCommand::handles(argv[1]))
        return tarnu::AgentCommand::main(std::vector<std::string>(argv + 1, argv + argc));
    tarnu::LaunchArguments arguments(argv, argv + argc);
    if (tarnu::LaunchFlags::has(arguments, TarnuApp::helpFlag)) {
        std::fputs(TarnuApp::help().c_str(), stdout);
        return 0;
    }
    if (argc > 1 && tarnu::ServiceCommands::isCommand(argv[1])) return tarnu::ServiceCommands::run(argc, argv);
    // Before anything starts: a flag nothing knows is most likely a typing
    // error, and a launch that went on would not be the one asked for.
    if (auto flag = TarnuApp::unknownFlag(arguments)) {
        std::fprintf(stderr, "tarnu: unknown option %s\n%s\n", flag->c_str(), std::string(TarnuApp::usage).c_str());
        return 2;
    }
    if (argc > 1 && argv[1] == TarnuApp::versionFlag) {
        std::puts("tarnu 0.1.0");
        return 0;
    }
    if (argc > 1 && argv[1] == TarnuApp::checkLaunchFlag) return checkLaunchCommand(std::move(arguments));
    if (argc > 1 && (argv[1] == TarnuApp::storedStoreKeysFlag || argv[1] == TarnuApp::importStoreKeysFlag))
        return storeKeysCommand(argc, argv);
    // Render flags, before any path is read (the two commands above act
    // only as the first argument): each family draws in a child process
    // over a throwaway home, so nothing the screens do reaches the person's
    // container, settings or key store. A render child draws its own family
    // here, without the application's start-up.
    if (tarnu::render::isRenderChild()) {
        if (auto status = tarnu::render::runChildFamily(arguments)) return *status;
    } else if (auto status = tarnu::launchRenderChildren(arguments, tarnu::render::ownProgram(argv[0]))) {
        return *status;
    }
    // From here on a stop is an orderly one: caught now, it is acted on once
    // the application's terminal session exists, rather than lost (ignored
    // or blocked as the parent left it) or ending the start half done.
    tarnu::StopSignals::install();
    tarnu::TerminalOptions terminal;
    try {
        terminal = tarnu::Terminal::takeOptions(arguments);
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "tarnu: %s\n", error.what());
        return 2;
    }
    // Before anything starts: a flag this build cannot act on ends the launch.
    if (auto flag = TarnuApp::unbuiltFlag(arguments)) {
        std::fprintf(stderr, "tarnu: %s: that screen is not built yet\n", flag->c_str());
        return 2;
    }
    // Keys imported beside a running copy would change the store under its
    // uploads; that copy reads them at its next start.
    if (tarnu::LaunchFlags::has(arguments, "--import-r2-env") && copyRuns()) {
        std::fprintf(stderr, "tarnu: %s\n", std::string(TarnuApp::importWhileRunning).c_str());
        return 1;
    }
    // A server or a remote shell: the drive works the same without a screen.
    const bool offScreen = !hasDisplay();
    if (offScreen) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    // Qt sees the command line without the terminal's options.
    std::vector<char*> qtArguments;
    for (auto& argument : arguments) qtArguments.push_back(argument.data());
    int qtCount = static_cast<int>(qtArguments.size());
    qtArguments.push_back(nullptr);
    tarnu::QtMessages::install();
    QApplication app(qtCount, qtArguments.data());
    // The tray application keeps running with no window open.
    app.setQuitOnLastWindowClosed(false);

    // One running instance per user: a later normal launch hands its links
    // to it and ends, changing nothing of it. Developer launches run on their
    // own, as they must end with their own outcome.
    std::unique_ptr<tarnu::SingleInstance> instance;
    if (tarnu::LaunchFlags::isNormalLaunch(arguments)) {
        if (auto socket = tarnu::SingleInstance::defaultSocketPath()) {
            auto candidate = std::make_unique<tarnu::SingleInstance>(*socket);
            const auto handedOver = [] {
                tarnu::Terminal::say(TarnuApp::alreadyRunningLine());
                return 0;
            };
            if (candidate->handOver(app.arguments())) return handedOver();
            if (candidate->listen()) {
                instance = std::move(candidate);
            } else if (candidate->handOver(app.arguments())) {
                return handedOver();  // another first launch won the race
            } else if (candidate->heldElsewhere()) {
                // A copy runs but did not answer in time (it may be asking
                // for its passphrase): a second one would share its drive.
                if (arguments.size() > 1)
                    std::fputs(
                        "tarnu: the running copy didn't take the link(s) in time; open them again once it is "
                        "set up\n",
                        stderr);
                return handedOver();
            } else {
                std::fputs("tarnu: couldn't claim the single-instance socket; running on its own\n", stderr);
            }
        }
    }

    // Said by the copy that runs only; a launch that handed over ends above.
    if (offScreen)
        std::fputs(
            "tarnu: no display (DISPLAY and WAYLAND_DISPLAY are unset): running off screen, so the tray icon is not "
            "shown\n",
            stderr);

    TarnuApp application(tarnu::AppModel::Environment::standard(arguments), std::move(instance), std::move(terminal));
    return app.exec();
}
