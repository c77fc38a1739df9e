/*
 * Gives version operations access to the upload engine without keeping it alive: each call that
 * needs the engine locks a weak pointer, and once the engine is gone it reports no sync or keys,
 * or does nothing.
 */
#include "Tarnu/Uploads/EngineVersions.h"

#include "Tarnu/Store/PendingSyncRequests.h"

namespace tarnu {

EngineVersions::EngineVersions(std::weak_ptr<UploadEngine> engine, std::filesystem::path container)
    : engine_(std::move(engine)), defaults_(std::move(container)) {}

bool EngineVersions::hasLiveSync(const DriveScope& drive) {
    auto engine = engine_.lock();
    return engine && engine->servesDrive(drive.id);
}

void EngineVersions::changeRequests(const DriveScope& drive, const std::function<void(SyncRequests&)>& change) {
    // Goes through the container path and not the engine, so requests can be changed after the
    // engine is gone.
    PendingSyncRequests::change(defaults_, drive, change);
}

std::optional<DriveKeys> EngineVersions::keys(const UUID& drive) {
    auto engine = engine_.lock();
    return engine ? engine->keys(drive) : std::nullopt;
}

void EngineVersions::setDriveDirty(const DriveScope& drive) {
    if (auto engine = engine_.lock()) engine->setDriveDirty(drive.id);
}

void EngineVersions::tick() {
    if (auto engine = engine_.lock()) engine->tick();
}

}  // namespace tarnu
