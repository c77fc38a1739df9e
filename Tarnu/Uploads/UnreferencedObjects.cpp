/*
 * Remembers content ids that may have lost their last reference and deletes the objects that
 * nothing keeps any more. Ids enter the stored lists through note or through a sweep's purge of
 * expired files. A sweep then weighs a list against what the workspace keeps and what this
 * computer's catalogues use, deletes what ObjectSweep releases and takes the settled ids off the
 * list. A gate per workspace lets one sweep run at a time, while mutex_ guards the sweep states,
 * purge times and gate map and is not held during store calls.
 */
#include "Tarnu/Uploads/UnreferencedObjects.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <tuple>

#include "Tarnu/Store/DriveAccess.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveLabels.h"
#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Store/FinderRequest.h"
#include "Tarnu/Uploads/UploadRules.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/Cancellation.h"

namespace tarnu {

namespace {

// This is a fmt pattern filled with the count; the two failure lines are prefixes to which the
// error's text is appended.
constexpr std::string_view deletedLine = "deleted {} object(s) no drive, version or deleted file keeps";
constexpr std::string_view keptFailureLine = "couldn't read every drive's file list; not deleting anything yet: ";
constexpr std::string_view deleteFailureLine = "couldn't delete an object nothing keeps (will retry): ";

// A value that is missing or not an array reads as an empty set, and items that are not UUID
// strings are skipped, so the next rewrite of the list drops them.
std::set<UUID> parsedList(const std::optional<nlohmann::json>& value) {
    std::set<UUID> ids;
    if (!value || !value->is_array()) return ids;
    for (const auto& item : *value)
        if (item.is_string())
            if (auto id = UUID::parse(item.get_ref<const std::string&>())) ids.insert(*id);
    return ids;
}

nlohmann::json listValue(const std::set<UUID>& ids) {
    auto list = nlohmann::json::array();
    for (const auto& id : ids) list.push_back(id.uppercased());
    return list;
}

// The key of the team's shared list is also the stem of its restricted lists: sweepTeam and
// forgetTeam find those by this text followed by ".d.".
std::string teamPrefix(const std::string& team) { return unreferencedObjectsKey(team, std::nullopt); }

std::string listKey(const UnreferencedObjects::SweepKey& key) {
    if (key.space.kind == ObjectSpace::Kind::shared) return unreferencedObjectsKey(key.team, std::nullopt);
    return unreferencedObjectsKey(key.team, key.space.access);
}

// This computer has completed a sync of its main drive.
bool mainDriveSynced() {
    // The sync base stands as proof of a finished sync. It is decoded only to see that it can be;
    // a missing, unreadable or undecodable file gives false, and the personal sweep then does
    // nothing.
    auto location = DriveScope::main.syncBaseURL();
    if (!location) return false;
    std::error_code error;
    auto bytes = readFile(*location, error);
    if (!bytes) return false;
    try {
        (void)SyncManifest::decode(*bytes);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Orders by team, then shared before restricted, then by access id. The access id of a space that
// is not restricted is replaced by an empty UUID, so such keys of one team compare equal and share
// one entry in teamSweeps_.
bool UnreferencedObjects::SweepKey::operator<(const SweepKey& other) const {
    auto rank = [](const SweepKey& key) {
        const bool restricted = key.space.kind == ObjectSpace::Kind::restricted;
        return std::make_tuple(key.team, restricted, restricted ? key.space.access : UUID());
    };
    return rank(*this) < rank(other);
}

// The log, anySyncing and teamSyncing hooks may be left empty, but now must be set, because both
// sweeps call it without a check.
UnreferencedObjects::UnreferencedObjects(std::filesystem::path container, Hooks hooks)
    : defaults_(container), sightings_(std::make_shared<SharedDefaults>(container)), hooks_(std::move(hooks)) {}

void UnreferencedObjects::log(const std::string& line) const {
    if (hooks_.log) hooks_.log(line);
}

bool UnreferencedObjects::syncing() const { return hooks_.anySyncing && hooks_.anySyncing(); }

bool UnreferencedObjects::syncing(const std::string& team) const {
    return hooks_.teamSyncing && hooks_.teamSyncing(team);
}

// A failed read looks like an empty list to the caller; the stored list itself is not touched.
std::set<UUID> UnreferencedObjects::loadList(const std::string& key) const {
    try {
        return parsedList(defaults_.getValue(key));
    } catch (const std::exception&) {
        return {};
    }
}

std::set<UUID> UnreferencedObjects::loadPersonal() const { return loadList(std::string(personalKey)); }

// Applies a difference to the value stored at this moment instead of writing back the caller's
// copy, so ids noted while a sweep ran are kept. Additions come first, so an id in both sets ends
// up dropped: stored {A, B} with add {C} and drop {A} becomes {B, C}.
void UnreferencedObjects::changeList(const std::string& key, const std::set<UUID>& add, const std::set<UUID>& drop,
                                     bool removeWhenEmpty) {
    try {
        defaults_.update(key, [&](const std::optional<nlohmann::json>& current) -> std::optional<nlohmann::json> {
            auto ids = parsedList(current);
            ids.insert(add.begin(), add.end());
            for (const auto& id : drop) ids.erase(id);
            if (ids.empty() && removeWhenEmpty) return std::nullopt;
            return listValue(ids);
        });
    } catch (const std::exception&) {
        // The next note or sweep writes the list again.
    }
}

void UnreferencedObjects::note(const std::vector<UUID>& ids, const WorkspaceID& workspace,
                               const std::optional<DriveInfo>& drive) {
    if (ids.empty()) return;
    const std::set<UUID> added(ids.begin(), ids.end());
    if (workspace.personal) return changeList(std::string(personalKey), added, {}, false);
    // A team's id goes on the list of each space the drive's objects can be in, and sweepTeam
    // later judges it separately in each of them.
    for (const auto& space : objectSpaces(drive)) changeList(listKey({workspace.id, space}), added, {}, false);
}

// Collects the contents that this computer's catalogues still need, so that a sweep spares them
// even where the workspace's own lists do not name them. For an entry in state deleting with
// content A that replaced B and C, the result holds B and C but not A. Local-only entries and
// folders are passed over entirely, replaced ids included.
std::set<UUID> UnreferencedObjects::inUseHere() {
    std::set<UUID> used;
    for (const auto& scope : localDrives()) {
        auto catalog = DriveCatalog::load(scope);
        if (!catalog) continue;
        for (const auto& entry : catalog->entries) {
            switch (entry.state) {
                case DriveEntry::State::localOnly:
                case DriveEntry::State::folder:
                    continue;
                case DriveEntry::State::writing:
                case DriveEntry::State::pending:
                case DriveEntry::State::uploaded:
                    used.insert(entry.contentIdentifier());
                    break;
                case DriveEntry::State::deleting:
                    // Its own content is on its way out; what it replaced is
                    // still listed as its older versions.
                    break;
            }
            if (entry.replacedContentIds)
                used.insert(entry.replacedContentIds->begin(), entry.replacedContentIds->end());
        }
    }
    return used;
}

// Returns only the ids whose delete call came back without an error. A failed id is logged and
// left out, so the caller's sweep is not told that it is gone. A stop takes effect between two
// objects.
std::set<UUID> UnreferencedObjects::deleteObjects(const std::set<UUID>& ids,
                                                  const std::function<std::string(const UUID&)>& objectKey,
                                                  ObjectStore& store, const std::string& logPrefix,
                                                  std::stop_token stop) {
    std::set<UUID> deleted;
    for (const auto& id : ids) {
        if (stop.stop_requested()) break;
        try {
            store.deleteObject(objectKey(id));
            deleted.insert(id);
        } catch (const std::exception& error) {
            log(logPrefix + std::string(deleteFailureLine) + error.what());
            // Refused keys refuse every delete: stop asking until they work.
            if (UploadRules::isKeyRefusal(error)) break;
        }
    }
    return deleted;
}

void UnreferencedObjects::sweepPersonal(const std::shared_ptr<ObjectStore>& store, const Vault& vault,
                                        std::stop_token stop) {
    // Checked before the gate is taken, so the gate is only ever held by a
    // sweep that goes on: one that found a sync in flight never makes the
    // next sweep of its workspace skip.
    if (syncing()) return;
    // A second sweep gives up at once instead of waiting. Holding the gate to the end also means
    // that no other sweep changes sweep_ between the copy taken below and its write-back.
    std::unique_lock gate(personalGate_, std::try_to_lock);
    if (!gate.owns_lock()) return;
    // Nothing is purged or swept before this computer knows the drive's
    // catalogue as stored.
    if (!mainDriveSynced()) return;
    try {
        const Workspace personal(store, vault);
        const auto now = hooks_.now();

        bool purgeDue = false;
        {
            std::lock_guard lock(mutex_);
            if (now - lastDrivePurge_ > purgeInterval) {
                // Advanced before the purge, so a failed one waits the hour too.
                lastDrivePurge_ = now;
                purgeDue = true;
            }
        }
        if (purgeDue) {
            try {
                auto purged = personal.purgeExpired(now);
                // Stored before the list is loaded below, so this same sweep already considers the
                // purged ids, and they stay listed if it ends early.
                if (!purged.empty()) changeList(std::string(personalKey), purged, {}, false);
            } catch (const std::exception&) {
                // Tried again in an hour; the sweep goes on without it.
            }
        }

        const auto listed = loadPersonal();
        if (listed.empty()) return;

        // Without a complete answer about what is kept nothing may be deleted, so a failure ends
        // the sweep with the stored list as it was. A cancellation does the same without a log
        // line.
        std::optional<std::set<UUID>> kept;
        try {
            kept = personal.keptObjects(now, sightings_);
        } catch (const CancellationError&) {
            return;
        } catch (const std::exception& error) {
            log(std::string(keptFailureLine) + error.what());
            return;
        }
        const auto inUse = inUseHere();

        // The sweep works on a copy, so mutex_ is free during the deletes and personalSweep can
        // answer meanwhile. Candidates come fresh from the stored list, while the rest of the
        // state carries over from the previous sweep. An exception on the way leaves sweep_
        // unchanged.
        ObjectSweep sweep;
        {
            std::lock_guard lock(mutex_);
            sweep = sweep_;
        }
        sweep.candidates = listed;
        const auto free = sweep.next(kept, inUse);
        const DriveKeys keys{DriveInfo::main(std::string(Workspace::mainDriveName)), personal};
        const auto deleted = deleteObjects(
            free, [&](const UUID& id) { return keys.objectKey(id, ObjectSpace::shared()); }, *store, "", stop);
        sweep.deleted(deleted);
        if (!deleted.empty()) {
            DriveLabels::remove(std::vector<UUID>(deleted.begin(), deleted.end()));
            log(fmt::format(fmt::runtime(deletedLine), deleted.size()));
        }

        // What was listed but is no longer a candidate has been settled. With {A, B, C} listed and
        // {B} left, A and C are dropped from the stored list, and an id D noted in the meantime
        // stays on it.
        std::set<UUID> gone;
        std::set_difference(listed.begin(), listed.end(), sweep.candidates.begin(), sweep.candidates.end(),
                            std::inserter(gone, gone.end()));
        changeList(std::string(personalKey), {}, gone, false);
        std::lock_guard lock(mutex_);
        sweep_ = std::move(sweep);
    } catch (const std::exception& error) {
        log(std::string("sweep stopped: ") + error.what());
    }
}

void UnreferencedObjects::sweepTeam(const Workspace& team, const std::shared_ptr<ObjectStore>& store,
                                    std::stop_token stop) {
    if (syncing(team.id.id)) return;
    // The local shared pointer is declared before the lock, so the mutex outlives the unlock when
    // the function returns.
    const auto teamLock = teamGate(team.id.id);
    std::unique_lock gate(*teamLock, std::try_to_lock);
    if (!gate.owns_lock()) return;
    const std::string teamId = team.id.id;
    const std::string prefix = "team " + teamId + ": ";
    try {
        // The shared space, then each restricted space with a list of its own.
        std::vector<ObjectSpace> spaces{ObjectSpace::shared()};
        // Restricted spaces are found from the names of the stored lists, not from the team's
        // drives. What follows the prefix must parse as the access id, otherwise the key is
        // skipped. If the snapshot fails, only the shared space is swept.
        const std::string restrictedPrefix = teamPrefix(teamId) + ".d.";
        std::vector<std::string> restrictedKeys;
        try {
            const auto all = defaults_.snapshot();
            for (const auto& [key, value] : all.items())
                if (key.starts_with(restrictedPrefix)) restrictedKeys.push_back(key);
        } catch (const std::exception&) {
        }
        std::sort(restrictedKeys.begin(), restrictedKeys.end());
        for (const auto& key : restrictedKeys)
            if (auto access = UUID::parse(std::string_view(key).substr(restrictedPrefix.size())))
                spaces.push_back(ObjectSpace::restricted(*access));

        const auto now = hooks_.now();
        bool purgeDue = false;
        {
            std::lock_guard lock(mutex_);
            // Creates the entry for a team not seen before. The time is set before the purge is
            // tried, so a failed purge waits out the interval as well.
            auto& last = teamPurges_[teamId];
            if (now - last > purgeInterval) {
                last = now;
                purgeDue = true;
            }
        }
        // The purge returns bare ids without their space, so they are held in memory and become
        // candidates in each space below.
        std::set<UUID> purged;
        if (purgeDue) {
            try {
                purged = team.purgeExpired(now);
            } catch (const std::exception&) {
            }
        }

        const auto inUse = inUseHere();
        const DriveKeys keys{DriveInfo::main(std::string(Workspace::mainDriveName)), team};
        for (const auto& space : spaces) {
            if (stop.stop_requested()) return;
            const SweepKey sweepKey{teamId, space};
            const auto key = listKey(sweepKey);
            const bool restricted = space.kind == ObjectSpace::Kind::restricted;
            const auto listed = loadList(key);
            std::set<UUID> candidates = listed;
            candidates.insert(purged.begin(), purged.end());
            if (candidates.empty()) {
                // Nothing is added or dropped here: the call clears away a restricted list that is
                // still empty, and ids noted since it was loaded survive because the list is read
                // again.
                if (restricted) changeList(key, {}, {}, true);
                continue;
            }

            std::optional<std::set<UUID>> kept;
            try {
                kept = team.keptObjects(space, now, sightings_);
            } catch (const CancellationError&) {
                return;
            } catch (const std::exception& error) {
                log(prefix + std::string(keptFailureLine) + error.what());
                // The purged ids must not be forgotten with this space.
                if (!purged.empty()) changeList(key, purged, {}, false);
                // A failure concerns this space alone; the remaining ones are still swept.
                continue;
            }

            ObjectSweep sweep = teamSweep(sweepKey);
            sweep.candidates = candidates;
            const auto free = sweep.next(kept, inUse);
            const auto deleted = deleteObjects(
                free, [&](const UUID& id) { return keys.objectKey(id, space); }, *store, prefix, stop);
            sweep.deleted(deleted);
            if (!deleted.empty()) log(prefix + fmt::format(fmt::runtime(deletedLine), deleted.size()));

            std::set<UUID> gone;
            std::set_difference(candidates.begin(), candidates.end(), sweep.candidates.begin(), sweep.candidates.end(),
                                std::inserter(gone, gone.end()));
            // The remaining candidates are added back because purged ids may not be on the stored
            // list yet. With A listed, P purged and only A deleted, the call adds P and drops A,
            // which leaves {P}.
            changeList(key, sweep.candidates, gone, restricted);
            // Released at the end of each round, which the next round needs because teamSweep
            // takes the same non-recursive mutex.
            std::lock_guard lock(mutex_);
            teamSweeps_[sweepKey] = std::move(sweep);
        }
    } catch (const std::exception& error) {
        log(prefix + "sweep stopped: " + error.what());
    }
}

// Takes mutex_ itself, so it must be called without it. Calls for one team return the same mutex,
// and forgetTeam leaves it in place, so a sweep still running and a later one keep excluding each
// other.
std::shared_ptr<std::mutex> UnreferencedObjects::teamGate(const std::string& team) {
    std::lock_guard lock(mutex_);
    auto& gate = teamGates_[team];
    if (!gate) gate = std::make_shared<std::mutex>();
    return gate;
}

void UnreferencedObjects::forgetTeam(const std::string& team) {
    {
        std::lock_guard lock(mutex_);
        std::erase_if(teamSweeps_, [&](const auto& item) { return item.first.team == team; });
        teamPurges_.erase(team);
    }
    const auto shared = teamPrefix(team);
    try {
        const auto all = defaults_.snapshot();
        // The loop walks a local copy, so removing keys from the defaults does not disturb it.
        for (const auto& [key, value] : all.items())
            if (key == shared || key.starts_with(shared + ".d.")) defaults_.remove(key);
    } catch (const std::exception&) {
    }
}

// Returns a copy of the state the last completed sweep left; a sweep in progress does not show
// here.
ObjectSweep UnreferencedObjects::personalSweep() const {
    std::lock_guard lock(mutex_);
    return sweep_;
}

ObjectSweep UnreferencedObjects::teamSweep(const SweepKey& key) const {
    std::lock_guard lock(mutex_);
    auto found = teamSweeps_.find(key);
    // A space without a finished sweep gets a fresh state, and asking does not create an entry.
    return found == teamSweeps_.end() ? ObjectSweep{} : found->second;
}

}  // namespace tarnu
