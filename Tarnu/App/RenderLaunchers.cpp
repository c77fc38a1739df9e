#include "Tarnu/App/RenderLaunchers.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "Tarnu/App/AppLauncherHost.h"
#include "Tarnu/App/AppModel.h"
#include "Tarnu/DrivesPane/DrivesScenes.h"
#include "Tarnu/Launcher/LauncherModel.h"
#include "Tarnu/Launcher/LauncherScenes.h"
#include "Tarnu/Proxies/Offer/ProxyOfferRender.h"
#include "Tarnu/Render/RenderChild.h"
#include "Tarnu/Render/RenderChildMain.h"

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
    // The team, trust, drive-access, collaboration, onboarding and agents
    // families draw in a render child (Tarnu/Render), not through start-up.
    if (action == LaunchFlags::Action::renderDrives) return RenderFamily{.checked = renderDrivesFamily};
    if (action == LaunchFlags::Action::renderLauncher) return RenderFamily{.checked = renderLauncherFamily};
    if (action == LaunchFlags::Action::renderProxyOffer) return RenderFamily{.proxyOffer = renderProxyOfferFamily};
    return std::nullopt;
}

int renderDrivesFamily(AppModel&, const fs::path& folder) {
    // The scenes draw over drive and team models of their own in a
    // temporary folder: the person's drives, container and key store stay
    // as they are.
    const auto missing = renderDrivesScenes(folder);
    for (const auto& name : missing) std::fprintf(stderr, "render-drives: could not write %s\n", name.c_str());
    return missing.empty() ? 0 : 1;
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

int renderProxyOfferFamily(AppModel&, const fs::path& folder, const std::optional<fs::path>& thumbnail) {
    // Demo data only: nothing of the person's container or settings is read.
    const auto missing = renderProxyOffer(folder, thumbnail);
    for (const auto& name : missing) std::fprintf(stderr, "render-proxy-offer: could not write %s\n", name.c_str());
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
    exitWith(exit, render(app, folder, thumbnail));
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

std::optional<int> launchRenderChildren(const LaunchArguments& arguments, const std::string& program) {
    if (render::isRenderChild()) return std::nullopt;
    // The render flags in the order the start-up examines them.
    struct Named {
        std::string_view flag;
        LaunchFlags::Action action;
    };
    using A = LaunchFlags::Action;
    static constexpr Named renderFlags[] = {
        {"--render-drives", A::renderDrives},
        {"--render-teams", A::renderTeams},
        {"--render-trust", A::renderTrust},
        {"--render-drive-access", A::renderDriveAccess},
        {"--render-collab", A::renderCollab},
        {"--render-onboarding", A::renderOnboarding},
        {"--render-proxy-offer", A::renderProxyOffer},
        {"--render-launcher", A::renderLauncher},
        {"--render-agents", A::renderAgents},
    };
    std::vector<Named> named;
    for (const auto& entry : renderFlags) {
        if (!LaunchFlags::has(arguments, entry.flag)) continue;
        if (!render::isChildFamily(entry.flag) && !renderFamily(entry.action)) return std::nullopt;
        named.push_back(entry);
    }
    if (named.empty()) return std::nullopt;
    // A flag whose folder is missing is most likely a typing error: nothing
    // is drawn, rather than a part of what was asked for.
    for (const auto& entry : named) {
        if (!LaunchFlags::valuesAfter(arguments, entry.flag)) {
            std::fprintf(stderr, "tarnu: %s needs an output folder\n", std::string(entry.flag).c_str());
            return 2;
        }
    }
    int status = 0;
    for (const auto& entry : named) {
        // The child sees the whole command line (its switches such as
        // "--dark" and the proxy offer's picture count) but for the other
        // families' flags and their folders; the working folder stays, so a
        // relative folder means the same.
        std::vector<std::string> child{program};
        for (std::size_t index = 1; index < arguments.size(); ++index) {
            const bool other = std::any_of(named.begin(), named.end(), [&](const Named& each) {
                return each.flag != entry.flag && arguments[index] == each.flag;
            });
            if (other) {
                ++index;
                continue;
            }
            child.push_back(arguments[index]);
        }
        const int outcome = render::runRenderChild(std::string(entry.flag.substr(2)), child);
        if (status == 0) status = outcome;
        // Stopped by the person: the families still to come do not start.
        if (outcome > 128) break;
    }
    return status;
}

}  // namespace tarnu
