// The upload engine's store maintenance: the labels and collections sync
// and the sweep of unreferenced objects. Both run on workers; their results
// come back to the main thread through the engine's queue.

#include "Tarnu/App/MetadataSync.h"
#include "Tarnu/App/UploadEngine.h"
#include "TarnuCore/Platform/Cancellation.h"

namespace tarnu {

std::shared_ptr<UnreferencedObjects> UploadEngine::makeUnreferenced() {
    auto post = queue_.poster();
    UnreferencedObjects::Hooks hooks;
    hooks.log = [this, post](const std::string& line) { post([this, line] { log(line); }); };
    hooks.now = [clock = environment_.clock] { return clock->date(); };
    return std::make_shared<UnreferencedObjects>(environment_.container, std::move(hooks));
}

void UploadEngine::syncMetadata(std::shared_ptr<ObjectStore> store, Vault vault, std::optional<std::set<UUID>> live) {
    if (syncingMetadata_ || !store) return;
    syncingMetadata_ = true;
    auto post = queue_.poster();
    spawn([this, post, store, vault, live](std::stop_token stop) {
        std::exception_ptr failure;
        try {
            MetadataSync::run(
                *store, vault, live, [this, post](const std::string& line) { post([this, line] { log(line); }); },
                stop);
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
