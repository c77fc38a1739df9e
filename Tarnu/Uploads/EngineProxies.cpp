/*
 * Ties the upload engine to its proxy pass. makeProxier builds the pass with a host that forwards
 * log lines and error wording, and tickProxier hands it a freshly built context on each tick.
 */
#include "Tarnu/Uploads/EngineProxies.h"

#include "Tarnu/Uploads/UploadEngine.h"
#include "Tarnu/Uploads/UploadRules.h"

namespace tarnu {

void EngineProxies::log(const std::string& line) { engine_.log(line); }

std::string EngineProxies::message(const std::exception& error) { return UploadRules::message(error); }

std::unique_ptr<Proxier> UploadEngine::makeProxier() {
    // The pass receives a reference to this host, so the engine holds it in a member and not in a
    // local.
    proxyHost_ = std::make_unique<EngineProxies>(*this);
    Proxier::Environment environment;
    environment.container = environment_.container;
    environment.clock = environment_.clock;
    return std::make_unique<Proxier>(*proxyHost_, std::move(environment));
}

// A waiting removal is enough to keep the pass ticking, even after the last drive has turned
// proxies off.
void UploadEngine::tickProxier(const std::vector<Drive>& drives, const std::shared_ptr<ObjectStore>& store,
                               const Workspace& personal, std::size_t waiting) {
    // Only while a drive has proxies on or a removal waits.
    if (!proxier_ || (proxier_->enabledDrives().empty() && Proxier::pendingRemovals().empty())) return;
    Proxier::Context context;
    context.store = store;
    // Counts queued work too: 2 under way and 3 waiting give 5.
    context.uploads = static_cast<std::int64_t>(uploadsUnderWay() + waiting);
    context.metered = networkMetered_;
    context.blocked = keysRejected_;
    // The clips editors hold open, as the offer watcher last found them.
    context.open = Proxier::openClips();
    for (const auto& drive : drives) {
        // at throws for an unknown team, so teams_ must already hold the team of each team drive
        // listed.
        const Workspace& workspace = drive.team ? teams_.at(*drive.team) : personal;
        context.drives.push_back(
            {drive.scope, drive.entries, environment_.mountOf(drive.scope.id), driveKeys(drive, workspace)});
    }
    proxier_->tick(context);
}

}  // namespace tarnu
