// The upload engine's store maintenance: the labels and collections sync
// and the sweep of unreferenced objects. Both run on workers; their results
// come back to the main thread through the engine's queue.

#include "Tarnu/Uploads/MetadataSync.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "Tarnu/Uploads/UploadPass.h"
#include "TarnuCore/Platform/Cancellation.h"

namespace tarnu {

namespace {

// The content the labels may keep after a main-drive sync that merged: what
// the personal workspace's catalogues keep, what the merged catalogue
// references, and the current content of every local entry not being
// deleted. None when the kept content cannot be told, so no label is dropped.
std::optional<std::set<UUID>> liveContent(const Workspace& personal, const std::set<UUID>& referenced,
                                          const std::filesystem::path& container, Workspace::Date now) {
    std::optional<std::set<UUID>> live;
    try {
        DriveListSightings sightings(std::make_shared<SharedDefaults>(container));
        live = personal.keptObjects(ObjectSpace::shared(), now, sightings);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!live) return std::nullopt;
    live->insert(referenced.begin(), referenced.end());
    for (const auto& entries : UploadPass::localCatalogEntries())
        for (const auto& entry : entries)
            if (entry.state != DriveEntry::State::deleting) live->insert(entry.contentIdentifier());
    return live;
}

}  // namespace

std::shared_ptr<UnreferencedObjects> UploadEngine::makeUnreferenced() {
    auto post = queue_.poster();
    UnreferencedObjects::Hooks hooks;
    hooks.log = [this, post](const std::string& line) { post([this, line] { log(line); }); };
    hooks.now = [clock = environment_.clock] { return clock->date(); };
    // A merge in flight may still reference a candidate: the personal sweep
    // waits for every drive's sync, a team's for its own drives'.
    hooks.anySyncing = [syncs = syncsInFlight_] { return syncs->any(); };
    hooks.teamSyncing = [syncs = syncsInFlight_](const std::string& team) { return syncs->anyOfTeam(team); };
    return std::make_shared<UnreferencedObjects>(environment_.container, std::move(hooks));
}

bool UploadEngine::beginMetadataSync() {
    if (syncingMetadata_) return false;
    syncingMetadata_ = true;
    return true;
}

void UploadEngine::runMetadataSync(ObjectStore& store, const Vault& vault, const std::optional<std::set<UUID>>& live,
                                   std::stop_token stop) {
    auto post = queue_.poster();
    std::exception_ptr failure;
    try {
        MetadataSync::run(
            store, vault, live, [this, post](const std::string& line) { post([this, line] { log(line); }); }, stop);
    } catch (...) {
        failure = std::current_exception();
    }
    post([this, failure] {
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const CancellationError&) {
            } catch (const MetadataError& error) {
                setLastError(std::string(error.what()));
            } catch (const std::exception& error) {
                report(error, std::string("Couldn't sync labels and collections: ") + error.what());
            }
        }
        syncingMetadata_ = false;
        // Taken after the sync's own writes, so they start no new sync.
        metadataSignature_ = MetadataSync::signatureNow();
        lastMetadataSync_ = now();
    });
}

void UploadEngine::syncMetadata(std::shared_ptr<ObjectStore> store, Vault vault, std::optional<std::set<UUID>> live) {
    if (!store || !beginMetadataSync()) return;
    spawn([this, store, vault, live](std::stop_token stop) { runMetadataSync(*store, vault, live, stop); });
}

void UploadEngine::maintainPersonal(bool main, const Workspace& personal, const std::shared_ptr<ObjectStore>& store,
                                    const std::optional<LiveSync::SyncResult>& result) {
    if (!store) return;
    // Labels follow every main-drive sync that merged; after one that merged
    // nothing, only once the last labels sync is five minutes old.
    bool labelsBefore = false, labelsAfter = false;
    if (main) {
        if (result)
            labelsAfter = beginMetadataSync();
        else if (now() - lastMetadataSync_ > metadataResyncInterval)
            labelsBefore = beginMetadataSync();
    }
    auto sweeper = unreferenced_;
    const Vault vault = personal.vault;
    const std::set<UUID> referenced = result ? result->referenced : std::set<UUID>{};
    spawn([this, sweeper, personal, store, vault, referenced, labelsBefore, labelsAfter](std::stop_token stop) {
        if (labelsBefore) runMetadataSync(*store, vault, std::nullopt, stop);
        sweeper->sweepPersonal(store, vault, stop);
        if (!labelsAfter) return;
        // Asked after the sweep, so labels of what it deleted stay gone.
        auto live =
            stop.stop_requested() ? std::nullopt : liveContent(personal, referenced, environment_.container, now());
        runMetadataSync(*store, vault, live, stop);
    });
}

void UploadEngine::sweepUnreferenced(std::shared_ptr<ObjectStore> store, Vault vault) {
    if (!store) return;
    auto sweeper = unreferenced_;
    spawn([sweeper, store, vault](std::stop_token stop) { sweeper->sweepPersonal(store, vault, stop); });
}

void UploadEngine::sweepTeam(Workspace team, std::shared_ptr<ObjectStore> store) {
    if (!store) return;
    auto sweeper = unreferenced_;
    spawn([sweeper, team = std::move(team), store](std::stop_token stop) { sweeper->sweepTeam(team, store, stop); });
}

}  // namespace tarnu
