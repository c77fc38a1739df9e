#pragma once

// The live sync of one drive: keeps the drive's sealed catalogue in the
// object store in step with this computer's catalog.json. One sync reads the
// stored catalogue with its entity tag, opens it, merges it three ways with
// the catalogue merged last time (sync-base.json) and with what this computer
// has now, writes the result back only under the tag it read, and hands what
// this computer must apply to the file-system program as remote-changes.json.
//
// The upload engine owns one per drive and runs `syncNow` on a worker thread;
// the other members are called from the main thread. The state below is
// guarded by one mutex that is never held across the store, the disk or a
// call out, so the main thread never waits for a sync.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Catalog/CatalogMerge.h"
#include "TarnuCore/Catalog/NameCache.h"
#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Workspace/DriveList.h"
#include "TarnuCore/Workspace/Workspace.h"

namespace tarnu {

// Why a drive's catalogue is not synced; what() is the sentence shown.
class LiveSyncError : public std::runtime_error {
  public:
    // `teamKeyMissing`: a team drive's list that none of the team keys this
    // computer holds opens (the team's key moved on without it).
    enum class Case { otherVault, notOnDrive, teamKeyMissing };

    explicit LiveSyncError(Case kind);
    static LiveSyncError otherVault() { return LiveSyncError(Case::otherVault); }
    static LiveSyncError teamKeyMissing() { return LiveSyncError(Case::teamKeyMissing); }
    static LiveSyncError notOnDrive() { return LiveSyncError(Case::notOnDrive); }
    Case kind() const { return kind_; }

  private:
    Case kind_;
};

class LiveSync {
  public:
    using Date = std::chrono::system_clock::time_point;

    // What a sync that merged answers.
    struct SyncResult {
        // Every content the merged catalogue references.
        std::set<UUID> referenced;
        // Contents the merged catalogue no longer keeps.
        std::set<UUID> released;
        std::uint64_t keptBytes = 0;
        bool operator==(const SyncResult&) const = default;
    };

    // This computer's side of a merge.
    struct LocalSide {
        SyncItems items;
        // Files being changed here: their stored content is the last one.
        std::set<UUID> editing;
    };

    // The names a refresh of the mounted volume makes the kernel forget.
    struct Lookups {
        std::filesystem::path root;
        std::vector<std::string> folders;
        std::vector<NameCache::OldName> removedNames;
    };

    struct Environment {
        std::shared_ptr<SharedDefaults> defaults;
        std::shared_ptr<Clock> clock = Clock::system();
        // The name other computers see on this computer's changes and
        // conflict copies; this computer's own name when empty. A sync
        // numbers it when another computer of the drive used it first.
        std::string deviceName;
        // One line of uploader.log.
        std::function<void(const std::string&)> log;
        // Replaces the back-off wait of the conditional rewrite (tests).
        ObjectStore::Sleeper sleep;
    };

    // Attempts of the conditional rewrite of the catalogue.
    static constexpr int rewriteAttempts = 5;
    static constexpr std::chrono::seconds dueInterval{30};
    static constexpr std::chrono::seconds wakeDelay{5};

    LiveSync(DriveScope scope, std::string key, Environment environment);

    const DriveScope& scope() const { return scope_; }
    const std::string& key() const { return key_; }

    // The person's undelete, restore and purge requests for this drive.
    // Reads as empty when missing or unreadable; writing empty requests
    // removes the key.
    SyncRequests requests() const;
    void setRequests(const SyncRequests& requests);
    // "syncRequests" for the main drive, "syncRequests-<lower-case id>" else.
    std::string requestsKey() const;
    // This computer as it stamps its changes; its id is made once and kept
    // in the shared defaults for every drive.
    SyncDevice device() const;
    // remote-changes.json is still waiting for the file-system program.
    bool changesPending() const;
    // More than 30 seconds since the last sync began, a wake 5 seconds ago,
    // or the drive opened since.
    bool isDue() const;
    // Makes the drive due from 5 seconds after the wake.
    void noteWake(Date at);

    bool syncing() const;
    Date lastSync() const;
    std::optional<std::string> lastETag() const;
    std::optional<DriveInfo> teamDrive() const;
    void setTeamDrive(std::optional<DriveInfo> drive);

    // One sync. Answers a result when a merge was applied in full; nothing
    // when the sync was skipped (another runs, changes still wait for the
    // volume, the volume's catalogue is missing), found the stored catalogue
    // unchanged, or held local changes it may not write. Throws
    // LiveSyncError, the store's errors (WriteConflict after the last lost
    // attempt), the crypto library's, StoreError when remote-changes.json
    // cannot be written, CancellationError once stopped. Blocks; worker thread.
    std::optional<SyncResult> syncNow(const std::shared_ptr<ObjectStore>& store, const Workspace& workspace, bool quick,
                                      bool mayWrite, std::stop_token stop = {});

    // The refresh due after applied changes, or nothing: none were applied,
    // the volume has not taken them yet, or the drive is not mounted
    // (`root` absent), which drops the folders but keeps the names. Taking
    // it clears both, so each set of changes is refreshed once.
    std::optional<Lookups> takeLookups(const std::optional<std::filesystem::path>& root);
    // Carries out a refresh on the mounted volume; answers the folders whose
    // probe could not be made. Blocks on the file system.
    static std::vector<std::filesystem::path> refreshLookups(const Lookups& lookups);

    // sync-base.json: the catalogue as this computer last merged it.
    std::optional<SyncManifest> loadBase() const;
    bool saveBase(const SyncManifest& manifest) const;

    static LocalSide localManifest(const std::vector<DriveEntry>& entries, const std::optional<SyncManifest>& base);
    // The paths of the conflict copies that syncs since the last call
    // published: each is told once.
    std::vector<std::string> takeKeptCopies();
    // The paths of the copies other computers' merges made of this
    // computer's versions, as syncs since the last call received them.
    std::vector<std::string> takeSetAsideCopies();
    // The names of the files the last sync kept off the file list because
    // another vault than the drive's sealed them (SealedContent).
    std::vector<std::string> heldBack() const;
    // The requests left after a sync served `served`: served undeletes and
    // purges go, a restore goes only while it still names the same content.
    static SyncRequests dropServed(const SyncRequests& served, const SyncRequests& current);

  private:
    struct Attempt {
        DriveSync::Outcome outcome;
        std::optional<SyncManifest> stored;
    };

    std::optional<Date> openedDate() const;
    std::string driveText() const;
    void log(const std::string& text) const;
    // Records this computer's changes of a team drive's merge as the team's
    // activity; a failure only goes to uploader.log.
    void recordActivity(const Workspace& workspace, const DriveInfo& drive, const std::optional<SyncManifest>& before,
                        const SyncManifest& after, const SyncDevice& device, const SyncRequests& requests,
                        CatalogTime now) const noexcept;
    void finish();
    // Takes out of `local` what another vault than `sealingKeyID`'s sealed:
    // a file the base lists keeps the base's item, any other is left out.
    void holdBackOtherVaults(LocalSide& local, const std::optional<SyncManifest>& base,
                             const std::string& sealingKeyID);

    const DriveScope scope_;
    const std::string key_;
    Environment environment_;

    mutable std::mutex mutex_;
    bool syncing_ = false;                          // guarded by mutex_
    Date lastSync_{};                               // guarded by mutex_
    std::optional<std::string> lastETag_;           // guarded by mutex_
    std::optional<Date> lastOpened_;                // guarded by mutex_
    std::optional<Date> wokeAt_;                    // guarded by mutex_
    std::vector<std::string> touched_;              // guarded by mutex_
    std::vector<NameCache::OldName> removedNames_;  // guarded by mutex_
    std::optional<DriveInfo> teamDrive_;            // guarded by mutex_
    bool waitingForCatalog_ = false;                // guarded by mutex_
    std::vector<std::string> heldBack_;             // guarded by mutex_
    std::vector<std::string> keptCopies_;           // guarded by mutex_
    std::vector<std::string> setAsideCopies_;       // guarded by mutex_
};

}  // namespace tarnu
