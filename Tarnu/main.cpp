#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "Tarnu/App/DeveloperUtilities.h"
#include "Tarnu/App/SingleInstance.h"
#include "Tarnu/App/TarnuApp.h"
#include "Tarnu/App/TerminalSession.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/Platform/AppGroupContainer.h"

namespace {

bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

// The object-store keys of the key store, for scripts that start Tarnu:
// "--stored-store-keys" prints which keys are stored ("own", "demo" or
// "none"); "--import-store-keys FILE" stores a KEY=VALUE file's keys as
// "--import-r2-env" does, without starting the application.
int storeKeysCommand(int argc, char** argv) {
    QCoreApplication core(argc, argv);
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
    if (std::strcmp(argv[1], "--stored-store-keys") == 0) {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("tarnu 0.1.0");
        return 0;
    }
    if (argc > 1 &&
        (std::strcmp(argv[1], "--stored-store-keys") == 0 || std::strcmp(argv[1], "--import-store-keys") == 0))
        return storeKeysCommand(argc, argv);
    tarnu::LaunchArguments arguments(argv, argv + argc);
    tarnu::TerminalOptions terminal;
    try {
        terminal = tarnu::Terminal::takeOptions(arguments);
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "tarnu: %s\n", error.what());
        return 2;
    }
    // Before anything starts: a flag this build cannot act on ends the launch.
    if (auto flag = tarnu::TarnuApp::unbuiltFlag(arguments)) {
        std::fprintf(stderr, "tarnu: %s: that screen is not built yet\n", flag->c_str());
        return 2;
    }
    if (!hasDisplay()) {
        // A server or a remote shell: the drive works the same without a screen.
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        std::fputs(
            "tarnu: no display (DISPLAY and WAYLAND_DISPLAY are unset): running off screen, so the tray icon is not "
            "shown\n",
            stderr);
    }

    // Qt sees the command line without the terminal's options.
    std::vector<char*> qtArguments;
    for (auto& argument : arguments) qtArguments.push_back(argument.data());
    int qtCount = static_cast<int>(qtArguments.size());
    qtArguments.push_back(nullptr);
    QApplication app(qtCount, qtArguments.data());
    // The tray application keeps running with no window open.
    app.setQuitOnLastWindowClosed(false);

    // One running instance per user: a later normal launch hands its links
    // to it and ends. Developer launches run on their own, as they must end
    // with their own outcome.
    std::unique_ptr<tarnu::SingleInstance> instance;
    if (tarnu::LaunchFlags::isNormalLaunch(arguments)) {
        if (auto socket = tarnu::SingleInstance::defaultSocketPath()) {
            auto candidate = std::make_unique<tarnu::SingleInstance>(*socket);
            if (candidate->handOver(app.arguments())) return 0;
            if (candidate->listen())
                instance = std::move(candidate);
            else if (candidate->handOver(app.arguments()))
                return 0;  // another first launch won the race
            else
                std::fputs("tarnu: couldn't claim the single-instance socket; running on its own\n", stderr);
        }
    }

    tarnu::TarnuApp application(tarnu::AppModel::Environment::standard(arguments), std::move(instance),
                                std::move(terminal));
    return app.exec();
}
