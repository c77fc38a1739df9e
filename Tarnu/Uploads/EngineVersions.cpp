#include "Tarnu/Uploads/EngineVersions.h"

#include "Tarnu/Store/PendingSyncRequests.h"

namespace tarnu {

EngineVersions::EngineVersions(std::weak_ptr<UploadEngine> engine, std::filesystem::path container)
    : engine_(std::move(engine)), defaults_(std::move(container)) {}

bool EngineVersions::hasLiveSync(const DriveScope& drive) {
    auto engine = engine_.lock();
    return engine && engine->servesDrive(drive.id);
}

SyncRequests EngineVersions::requests(const DriveScope& drive) { return PendingSyncRequests::read(defaults_, drive); }

void EngineVersions::setRequests(const DriveScope& drive, const SyncRequests& requests) {
    PendingSyncRequests::write(defaults_, drive, requests);
}

std::optional<DriveKeys> EngineVersions::keys(const UUID& drive) {
    auto engine = engine_.lock();
    return engine ? engine->keys(drive) : std::nullopt;
}

void EngineVersions::setMainDriveDirty(bool dirty) {
    if (auto engine = engine_.lock()) engine->setMainDriveDirty(dirty);
}

void EngineVersions::tick() {
    if (auto engine = engine_.lock()) engine->tick();
}

}  // namespace tarnu
