/*
 * Ties the upload engine to its re-chunk pass, in both directions. tickRechunker gives the pass a
 * context describing the drives and the current load, while the pass calls back through the host
 * for live load, logging and content it no longer references. Those callbacks read engine state
 * that the tick sets beforehand, so the order inside tickRechunker matters.
 */
#include "Tarnu/Uploads/EngineRechunk.h"

#include <cstdlib>

#include "Tarnu/Uploads/UploadEngine.h"
#include "Tarnu/Uploads/UploadRules.h"

namespace tarnu {

void EngineRechunk::log(const std::string& line) { engine_.log(line); }

RechunkHost::Live EngineRechunk::live() {
    // Read afresh on each call and without queued uploads: where a tick with 2 under way and 3
    // waiting reports 5, this reports 2.
    return {static_cast<std::int64_t>(engine_.uploadsUnderWay()), engine_.networkMetered(), engine_.keysRejected()};
}

void EngineRechunk::noteUnreferenced(const std::vector<UUID>& contentIds, const DriveScope& drive) {
    engine_.noteRechunkOrphans(contentIds, drive);
}

std::string EngineRechunk::message(const std::exception& error) { return UploadRules::message(error); }

std::unique_ptr<Rechunker> UploadEngine::makeRechunker() {
    rechunkHost_ = std::make_unique<EngineRechunk>(*this);
    Rechunker::Environment environment;
    environment.container = environment_.container;
    environment.clock = environment_.clock;
    environment.uploaderClock = environment_.uploaderClock;
    // getenv gives null when the variable is unset, and that null is passed on as it is.
    environment.requested = Rechunker::requestFrom(environment_.arguments, std::getenv("TARNU_RECHUNK"));
    environment.timers = environment_.clocks;
    return std::make_unique<Rechunker>(*rechunkHost_, std::move(environment));
}

// Files the ids under the workspace that owns the drive: a drive found in teamOf_ goes to its
// team, any other to the personal workspace.
void UploadEngine::noteRechunkOrphans(const std::vector<UUID>& contentIds, const DriveScope& scope) {
    std::optional<std::string> team;
    if (auto found = teamOf_.find(scope.id); found != teamOf_.end()) team = found->second;
    if (team) {
        auto workspace = teams_.find(*team);
        auto sync = driveSyncs_.find(scope.id);
        // Without both the team's workspace and the drive's sync there is nothing to file the ids
        // under, so they are dropped.
        if (workspace == teams_.end() || sync == driveSyncs_.end()) return;
        unreferenced_->note(contentIds, workspace->second.id, sync->second->teamDrive());
        return;
    }
    // tickRechunker fills this in; while it is empty, ids from personal drives are dropped.
    if (!passPersonalId_) return;
    std::optional<DriveInfo> info;
    if (scope.id == DriveScope::main.id)
        info = DriveInfo::main(std::string(Workspace::mainDriveName));
    else if (auto name = personalDrives_.find(scope.id); name != personalDrives_.end())
        info = DriveInfo(scope.id, name->second, std::nullopt, Date{});
    // info is still empty here for a drive that is neither the main one nor in personalDrives_;
    // the ids are noted all the same.
    unreferenced_->note(contentIds, *passPersonalId_, info);
}

void UploadEngine::tickRechunker(const std::vector<Drive>& drives, const std::shared_ptr<ObjectStore>& store,
                                 const Workspace& personal, std::size_t waiting) {
    if (!rechunker_) return;
    // Set before the pass runs, because noteRechunkOrphans needs it when the pass reports content
    // of a personal drive.
    passPersonalId_ = personal.id;
    Rechunker::Context context;
    context.client = store;
    context.pacer = pacer_;
    context.uploads = static_cast<std::int64_t>(uploadsUnderWay() + waiting);
    context.metered = networkMetered_;
    context.blocked = keysRejected_;
    context.usesService = usesService();
    for (const auto& drive : drives) {
        const Workspace& workspace = drive.team ? teams_.at(*drive.team) : personal;
        std::function<std::optional<SyncManifest>()> synced;
        // The manifest is loaded when the pass calls this, not now. With no live sync the function
        // stays empty and must be tested before it is called.
        if (auto sync = liveSyncOf(drive.scope.id)) synced = [sync] { return sync->loadBase(); };
        context.drives.push_back({drive.scope, drive.entries, driveKeys(drive, workspace), std::move(synced)});
    }
    rechunker_->tick(context);
}

}  // namespace tarnu
