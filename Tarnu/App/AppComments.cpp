/*
 * Connects the comments panel to the mounter, the photo store and the versions panel. The
 * installation gives its host to the process's one controller and withdraws it at the end,
 * provided the controller still holds that same host.
 */
#include "Tarnu/App/AppComments.h"

#include "Tarnu/Account/PhotoStore.h"
#include "Tarnu/Mounting/MounterState.h"
#include "Tarnu/Versions/VersionsController.h"

namespace tarnu {

std::vector<UUID> MounterCollabMounts::connectedDrives() const {
    std::vector<UUID> ids;
    for (const auto& [id, path] : mounter.state().driveMounts()) ids.push_back(id);
    return ids;
}

std::filesystem::path MounterCollabMounts::sourceDir() const { return mounter.state().sourceDir(); }

// Nothing is returned both before the mounts are handed over and for a drive the mounter has no
// path for.
std::optional<std::filesystem::path> AppCommentsHost::mountURL(const UUID& drive) {
    if (!mounts_) return std::nullopt;
    return mounts_->mounter.mountURL(drive);
}

// The callback may be unset; then no drive counts as synced.
bool AppCommentsHost::hasLiveSync(const DriveScope& drive) { return collab_.hasLiveSync && collab_.hasLiveSync(drive); }

CommentsController::Options appCommentsOptions() {
    CommentsController::Options options;
    options.photos = &PhotoStore::shared();
    options.showVersions = [](const DriveFile& file) { VersionsController::shared().show(file); };
    return options;
}

void openCommentsPanel(const DriveFile& file) { CommentsController::shared().open(file); }

AppCommentsInstall::AppCommentsInstall(TeamsModel& teams, CollabModel& collab)
    : host_(std::make_shared<AppCommentsHost>(teams, collab)) {
    auto& controller = CommentsController::shared();
    // A root model made after another (tests make many) takes the panel over.
    controller.close();
    controller.setOptions(appCommentsOptions());
    controller.setHost(host_);
}

AppCommentsInstall::~AppCommentsInstall() {
    auto& controller = CommentsController::shared();
    // Only the panel of this host's models: a later root model's stays.
    if (controller.host() == host_) {
        // This runs before host_ is released, so the panel closes while the host it reads is still
        // alive.
        controller.close();
        controller.setHost({});
    }
}

}  // namespace tarnu
