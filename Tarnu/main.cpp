#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Tarnu/App/SingleInstance.h"
#include "Tarnu/App/TarnuApp.h"

namespace {

bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("tarnu 0.1.0");
        return 0;
    }
    const tarnu::LaunchArguments arguments(argv, argv + argc);
    // Before anything starts: a flag this build cannot act on ends the launch.
    if (auto flag = tarnu::TarnuApp::unbuiltFlag(arguments)) {
        std::fprintf(stderr, "tarnu: %s: that screen is not built yet\n", flag->c_str());
        return 2;
    }
    if (!hasDisplay()) {
        std::fputs(
            "tarnu: no display to show the tray icon on (DISPLAY and WAYLAND_DISPLAY are unset); set "
            "QT_QPA_PLATFORM=offscreen to run without one\n",
            stderr);
        return 1;
    }

    QApplication app(argc, argv);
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

    tarnu::TarnuApp application(tarnu::AppModel::Environment::standard(arguments), std::move(instance));
    return app.exec();
}
