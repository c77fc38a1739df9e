/*
 * Answers the sheet from the root model afresh on each call and keeps no copy between calls. The
 * sync and key answers depend on one downcast to the upload engine.
 */
#include "Tarnu/App/AppRecentlyDeleted.h"

#include "Tarnu/App/AppEngines.h"
#include "Tarnu/App/AppModel.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/Platform/AppGroupContainer.h"

namespace tarnu {

namespace {

// A pointer cast gives null rather than throwing when the uploader is of another type, so each
// caller tests the result before using it.
UploadEngine* engineOf(AppModel& model) { return dynamic_cast<UploadEngine*>(&model.uploader()); }

}  // namespace

std::vector<DriveScope> AppRecentlyDeleted::allSyncs() {
    std::vector<DriveScope> syncs;
    auto* engine = engineOf(model_);
    if (!engine) return syncs;
    // This sync goes first; the loop below passes over null entries and the main id.
    if (engine->liveSync()) syncs.push_back(engine->liveSync()->scope());
    // The map's order of ids is the order of their text.
    for (const auto& [id, sync] : engine->driveSyncs())
        if (sync && id != DriveScope::main.id) syncs.push_back(sync->scope());
    return syncs;
}

std::vector<DriveInfo> AppRecentlyDeleted::personalDrives() { return model_.drives().drives(); }

std::optional<std::filesystem::path> AppRecentlyDeleted::mountPoint(const DriveScope& drive) {
    return model_.mounter().mountURL(drive.id);
}

bool AppRecentlyDeleted::hasLiveSync(const UUID& drive) {
    auto* engine = engineOf(model_);
    return engine && engine->liveSyncOf(drive) != nullptr;
}

std::optional<DriveKeys> AppRecentlyDeleted::driveKeys(const UUID& drive) {
    auto* engine = engineOf(model_);
    return engine ? engine->keys(drive) : std::nullopt;
}

void AppRecentlyDeleted::syncSoon(const UUID& drive) {
    auto* engine = engineOf(model_);
    if (!engine) return;
    // The mark is set before the tick so that this same tick can already see it.
    engine->setDriveDirty(drive);
    engine->tick();
}

std::optional<std::filesystem::path> AppRecentlyDeleted::container() { return AppGroupContainer::location(); }

}  // namespace tarnu
