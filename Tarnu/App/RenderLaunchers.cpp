#include "Tarnu/App/RenderLaunchers.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <cstdio>

#include "Tarnu/App/AppLauncherHost.h"
#include "Tarnu/App/AppModel.h"
#include "Tarnu/Launcher/LauncherModel.h"
#include "Tarnu/Launcher/LauncherScenes.h"

namespace tarnu {

namespace {

namespace fs = std::filesystem;

void exitWith(const ProgramExit& exit, int status) {
    if (exit)
        exit(status);
    else
        QCoreApplication::exit(status);
}

}  // namespace

std::optional<RenderFamily> renderFamily(LaunchFlags::Action action) {
    // The drives pane, the team, trust, drive-access, collaboration,
    // onboarding and agents screens and the proxy offer are not built yet;
    // each joins here when its screens land.
    if (action == LaunchFlags::Action::renderLauncher) return RenderFamily{.checked = renderLauncherFamily};
    return std::nullopt;
}

int renderLauncherFamily(AppModel& app, const fs::path& folder) {
    // A host and model of the scenes' own: the getting-started steps all
    // count as done, no scan of the home folder starts, and the demo state
    // stays in this model and its views.
    AppLauncherHost host(app);
    host.checklist().setPreviewPending(std::vector<Checklist::Item>{});
    LauncherModel::Options options;
    options.scanAtStart = false;
    LauncherModel model(host, options);
    const auto missing = renderLauncherScenes(model, folder, app.cacheLimitBytes());
    for (const auto& name : missing) std::fprintf(stderr, "render-launcher: could not write %s\n", name.c_str());
    return missing.empty() ? 0 : 1;
}

void runCheckedRenderThenExit(const CheckedRender& render, AppModel& app, const fs::path& folder,
                              const ProgramExit& exit) {
    exitWith(exit, render(app, folder));
}

void runRenderThenExit(const SyncRender& render, AppModel& app, const fs::path& folder, const ProgramExit& exit) {
    render(app, folder);
    exitWith(exit, 0);
}

void startAsyncRender(const AsyncRender& render, AppModel& app, const fs::path& folder, const ProgramExit& exit) {
    render(app, folder, [exit] { exitWith(exit, 0); });
}

void renderProxyOfferThenExit(const ProxyOfferRender& render, AppModel& app, const fs::path& folder,
                              const std::optional<fs::path>& thumbnail, const ProgramExit& exit) {
    render(app, folder, thumbnail);
    exitWith(exit, 0);
}

std::optional<fs::path> fileURLArgument(std::size_t after, const LaunchArguments& arguments) {
    if (after + 1 >= arguments.size()) return std::nullopt;
    return fs::absolute(arguments[after + 1]);
}

bool launchRender(const LaunchFlags::Request& request, AppModel& app, const ProgramExit& exit) {
    auto family = renderFamily(request.action);
    if (!family || request.values.empty()) return false;
    const fs::path folder = fs::absolute(request.values.front());
    std::optional<fs::path> thumbnail;
    if (request.thumbnail) thumbnail = fs::absolute(*request.thumbnail);
    QTimer::singleShot(500, &app,
                       [family = std::move(*family), model = QPointer<AppModel>(&app), folder, thumbnail, exit] {
                           if (!model) return;
                           if (family.sync)
                               runRenderThenExit(family.sync, *model, folder, exit);
                           else if (family.checked)
                               runCheckedRenderThenExit(family.checked, *model, folder, exit);
                           else if (family.async)
                               startAsyncRender(family.async, *model, folder, exit);
                           else if (family.proxyOffer)
                               renderProxyOfferThenExit(family.proxyOffer, *model, folder, thumbnail, exit);
                       });
    return true;
}

}  // namespace tarnu
