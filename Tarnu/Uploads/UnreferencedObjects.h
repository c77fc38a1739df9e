#pragma once

// Content objects are never deleted where a file is deleted or replaced:
// another drive of the workspace (a fork, a copy), another computer that has
// not caught up, or a local catalogue may still refer to them. Their ids are
// noted as sweep candidates in the shared defaults instead, and after each
// sync of a drive its workspace is swept once: an object goes only when no
// drive of the workspace keeps it, nothing on this computer uses it, and it
// was already free at the previous sweep of the same object space in this
// run of the application.
//
// Candidate lists (shared defaults, arrays of upper-case UUID texts):
//   "unreferencedObjects"                      the personal workspace
//   "unreferencedObjects.<team>"               a team's shared space
//   "unreferencedObjects.<team>.d.<access>"    one restricted drive's space
// Only the lists outlive the process; what was free last time, and the
// purge times, start empty at every launch.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Workspace/DriveKeys.h"
#include "TarnuCore/Workspace/ObjectSweep.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/UUID.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

// The sweep of the personal workspace and of the teams' object spaces, with
// its memory. Blocking calls for worker threads; safe from any thread. One
// sweep per workspace runs at a time: a sweep asked for while another of the
// same workspace runs is skipped, like one asked for while a drive syncs.
// Sweeps of different workspaces share no list and no memory entry, and run
// side by side, so a team's sweep is never lost to the personal one that the
// same pass's main-drive sync started.
class UnreferencedObjects {
  public:
    using Date = std::chrono::system_clock::time_point;

    static constexpr std::string_view personalKey = "unreferencedObjects";
    // Expired deleted drives are purged at most this often per workspace.
    static constexpr std::chrono::seconds purgeInterval{3600};

    struct SweepKey {
        std::string team;
        ObjectSpace space;
        bool operator==(const SweepKey&) const = default;
        bool operator<(const SweepKey& other) const;
    };

    struct Hooks {
        // One line of uploader.log.
        std::function<void(const std::string&)> log;
        // Whether any drive's sync runs (personal sweeps), or any drive of
        // the team's (team sweeps); none: never.
        std::function<bool()> anySyncing;
        std::function<bool(const std::string& team)> teamSyncing;
        std::function<Date()> now = [] { return std::chrono::system_clock::now(); };
    };

    // `container` holds the shared defaults; the drive folders follow the
    // process's container.
    UnreferencedObjects(std::filesystem::path container, Hooks hooks);

    // Notes content ids that a drive of the workspace no longer refers to.
    // Personal workspace: its one list. A team: its shared space, and also the
    // drive's restricted space when `drive` (as this computer knows it) has an
    // access id, since the caller cannot tell in which space each content
    // lives. Failures to write the defaults are dropped.
    void note(const std::vector<UUID>& ids, const WorkspaceID& workspace, const std::optional<DriveInfo>& drive);
    // The personal list; ids that do not parse are skipped.
    std::set<UUID> loadPersonal() const;

    // One sweep of the personal workspace over `store` with the account
    // vault: skipped while a drive syncs, and before this computer completed
    // a sync of its main drive (no readable sync-base.json). Never throws;
    // reports through the log.
    void sweepPersonal(const std::shared_ptr<ObjectStore>& store, const Vault& vault, std::stop_token stop = {});
    // One sweep of every object space of a team with candidates; objects are
    // deleted through `store`. Never throws; reports through the log. Never
    // touches labels.json.
    void sweepTeam(const Workspace& team, const std::shared_ptr<ObjectStore>& store, std::stop_token stop = {});
    // Drops the team's sweep memory and every candidate list of it.
    void forgetTeam(const std::string& team);

    // The content ids some catalogue of this computer's drives still uses:
    // the current content of entries being written, pending or uploaded, and
    // the content every entry but a local-only one or a folder replaced.
    static std::set<UUID> inUseHere();

    // The sweep memory, for the screens and tests.
    ObjectSweep personalSweep() const;
    ObjectSweep teamSweep(const SweepKey& key) const;

  private:
    std::set<UUID> loadList(const std::string& key) const;
    // Joins `add` to the list and takes `drop` out of it, under the defaults'
    // lock, so ids noted while a sweep waited on the store are kept; with
    // `removeWhenEmpty`, an empty result removes the key.
    void changeList(const std::string& key, const std::set<UUID>& add, const std::set<UUID>& drop,
                    bool removeWhenEmpty);
    // Deletes the ids one by one; stops at a refusal of the keys or of the
    // signed-out service. Answers the ids deleted.
    std::set<UUID> deleteObjects(const std::set<UUID>& ids, const std::function<std::string(const UUID&)>& objectKey,
                                 ObjectStore& store, const std::string& logPrefix, std::stop_token stop);
    void log(const std::string& line) const;
    bool syncing() const;
    bool syncing(const std::string& team) const;

    SharedDefaults defaults_;
    DriveListSightings sightings_;
    Hooks hooks_;

    // The sweep gate of one team, made on first use.
    std::shared_ptr<std::mutex> teamGate(const std::string& team);

    // Held for a whole sweep of their workspace, never by `note`; sweeps
    // that find theirs held skip.
    std::mutex personalGate_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<std::mutex>> teamGates_;  // guarded by mutex_
    ObjectSweep sweep_;                                             // guarded by mutex_
    std::map<SweepKey, ObjectSweep> teamSweeps_;                    // guarded by mutex_
    Date lastDrivePurge_{};                                         // guarded by mutex_
    std::map<std::string, Date> teamPurges_;                        // guarded by mutex_
};

}  // namespace tarnu
