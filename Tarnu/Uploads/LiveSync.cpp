#include "Tarnu/Uploads/LiveSync.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "Tarnu/Store/DriveAccess.h"
#include "Tarnu/Store/PendingSyncRequests.h"
#include "Tarnu/Store/RemoteChanges.h"
#include "Tarnu/Store/StoreJSON.h"
#include "Tarnu/Uploads/SealedContent.h"
#include "TarnuCore/Catalog/CatalogJSON.h"
#include "TarnuCore/Catalog/CatalogLabels.h"
#include "TarnuCore/Catalog/DeviceNames.h"
#include "TarnuCore/Catalog/DriveSync.h"
#include "TarnuCore/Collaboration/CatalogActivity.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/ComputerName.h"
#include "TarnuCore/Platform/StopScope.h"
#include "TarnuCrypto/Manifest.h"

namespace tarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view deviceIdKey = "syncDeviceId";

// Whether the name could be a conflict copy's: a label in brackets in its
// stem (numbered after it when the name was taken). A cheap look before the
// catalogue-wide test.
bool mayBeConflictCopy(const SyncItem& item) {
    if (item.folder || item.deleted) return false;
    const std::string stem = DriveSync::splitExtension(item.name, false).first;
    const auto open = stem.find(" (");
    return open != std::string::npos && stem.find(')', open) != std::string::npos;
}

// Whether `copy` is the conflict copy another computer's merge made of this
// computer's version of a file: the copy holds the content this computer has
// for the file it was set beside.
bool holdsLocalVersionAside(const SyncItem& copy, const SyncItems& local) {
    if (!copy.contentId) return false;
    const std::string content = copy.contentId->uppercased();
    for (const auto& [id, item] : local) {
        if (item.folder || item.deleted || item.parentId != copy.parentId || item.contentId != copy.contentId) continue;
        if (UUID::derived(std::string(conflictCopyLabel) + id.uppercased() + ":" + content) == copy.id) return true;
    }
    return false;
}

KeyScope entryScope(const std::optional<std::string>& text) {
    if (!text) return KeyScope::team;
    return parseKeyScope(*text).value_or(KeyScope::restricted);
}

std::vector<NameCache::Change> nameChanges(const std::vector<CatalogChange>& changes) {
    auto entry = [](const SyncItem& item) { return NameCache::Entry{item.id, item.parentId, item.name, item.folder}; };
    std::vector<NameCache::Change> result;
    result.reserve(changes.size());
    for (const auto& change : changes) {
        NameCache::Change converted;
        converted.kind = change.kind == CatalogChange::Kind::add      ? NameCache::Change::Kind::add
                         : change.kind == CatalogChange::Kind::update ? NameCache::Change::Kind::update
                                                                      : NameCache::Change::Kind::remove;
        converted.item = entry(change.item);
        if (change.expected) converted.expected = entry(*change.expected);
        result.push_back(std::move(converted));
    }
    return result;
}

}  // namespace

namespace {

const char* liveSyncText(LiveSyncError::Case kind) {
    switch (kind) {
        case LiveSyncError::Case::otherVault:
            return "The file list was made with a different vault; not updating it.";
        case LiveSyncError::Case::notOnDrive:
            break;
        case LiveSyncError::Case::teamKeyMissing:
            // Not another vault: the team's newest key, which a removed member
            // never gets and a member gets once this computer opens the team.
            return "The team's file list is sealed with a team key this computer doesn't have yet (the team's key "
                   "changed, or you're no longer in the team); not updating it.";
    }
    return "You're not on this drive.";
}

}  // namespace

LiveSyncError::LiveSyncError(Case kind) : std::runtime_error(liveSyncText(kind)), kind_(kind) {}

LiveSync::LiveSync(DriveScope scope, std::string key, Environment environment)
    : scope_(scope), key_(std::move(key)), environment_(std::move(environment)) {
    if (!environment_.clock) environment_.clock = Clock::system();
    if (environment_.deviceName.empty()) environment_.deviceName = computerName();
}

// ---- Requests and device ---------------------------------------------------------------

std::string LiveSync::requestsKey() const { return PendingSyncRequests::key(scope_); }

SyncRequests LiveSync::requests() const {
    if (!environment_.defaults) return {};
    return PendingSyncRequests::read(*environment_.defaults, scope_);
}

void LiveSync::setRequests(const SyncRequests& requests) {
    if (!environment_.defaults) return;
    try {
        PendingSyncRequests::write(*environment_.defaults, scope_, requests);
    } catch (const std::exception&) {
    }
}

SyncDevice LiveSync::device() const {
    SyncDevice device;
    device.name = environment_.deviceName;
    std::optional<std::string> id;
    if (environment_.defaults) {
        // Syncs of several drives may ask first at the same time; one id wins.
        static std::mutex making;
        std::lock_guard guard(making);
        try {
            id = environment_.defaults->getString(deviceIdKey);
            if (!id || id->empty()) {
                id = UUID::random().lowercased();
                environment_.defaults->setString(deviceIdKey, *id);
            }
        } catch (const std::exception&) {
        }
    }
    device.id = id && !id->empty() ? *id : UUID::random().lowercased();
    return device;
}

// ---- Due test ------------------------------------------------------------------------------

bool LiveSync::changesPending() const {
    auto location = scope_.remoteChangesURL();
    std::error_code error;
    return location && fs::exists(*location, error);
}

std::optional<LiveSync::Date> LiveSync::openedDate() const {
    auto marker = scope_.openedURL();
    if (!marker) return std::nullopt;
    std::error_code error;
    auto time = fs::last_write_time(*marker, error);
    if (error) return std::nullopt;
    return std::chrono::time_point_cast<Date::duration>(std::chrono::file_clock::to_sys(time));
}

bool LiveSync::isDue() const {
    const Date now = environment_.clock->date();
    Date last;
    std::optional<Date> woke, opened;
    {
        std::lock_guard guard(mutex_);
        last = lastSync_;
        woke = wokeAt_;
        opened = lastOpened_;
    }
    if (now - last > dueInterval) return true;
    if (woke && now > *woke) return true;
    auto marker = openedDate();
    if (!marker) return false;
    return *marker > opened.value_or(last);
}

void LiveSync::noteWake(Date at) {
    std::lock_guard guard(mutex_);
    wokeAt_ = at + wakeDelay;
}

bool LiveSync::syncing() const {
    std::lock_guard guard(mutex_);
    return syncing_;
}

LiveSync::Date LiveSync::lastSync() const {
    std::lock_guard guard(mutex_);
    return lastSync_;
}

std::optional<std::string> LiveSync::lastETag() const {
    std::lock_guard guard(mutex_);
    return lastETag_;
}

std::optional<DriveInfo> LiveSync::teamDrive() const {
    std::lock_guard guard(mutex_);
    return teamDrive_;
}

void LiveSync::setTeamDrive(std::optional<DriveInfo> drive) {
    std::lock_guard guard(mutex_);
    teamDrive_ = std::move(drive);
}

// ---- Base --------------------------------------------------------------------------------

std::optional<SyncManifest> LiveSync::loadBase() const {
    auto location = scope_.syncBaseURL();
    if (!location) return std::nullopt;
    std::error_code error;
    auto data = readFile(*location, error);
    if (!data) return std::nullopt;
    try {
        return SyncManifest::decode(*data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool LiveSync::saveBase(const SyncManifest& manifest) const {
    auto location = scope_.syncBaseURL();
    auto folder = scope_.folder();
    if (!location || !folder) return false;
    try {
        std::error_code error;
        fs::create_directories(*folder, error);
        return !writeFileAtomically(*location, manifest.encode(), 0600);
    } catch (const std::exception&) {
        return false;
    }
}

// ---- The local side ----------------------------------------------------------------------

LiveSync::LocalSide LiveSync::localManifest(const std::vector<DriveEntry>& entries,
                                            const std::optional<SyncManifest>& base) {
    LocalSide side;
    for (const auto& entry : entries) {
        std::optional<UUID> content;
        bool editing = false;
        bool folder = false;
        const SyncItem* inBase = nullptr;
        if (base)
            if (auto found = base->items.find(entry.fileId); found != base->items.end()) inBase = &found->second;
        switch (entry.state) {
            case DriveEntry::State::writing:
            case DriveEntry::State::pending:
                // A file written for the first time is not on the drive yet;
                // an edited one still is, with the newest replaced content
                // the base knows. That is not always the last one: an upload
                // that finished after the last sync has not reached the drive,
                // and its edit's size is not that content's. A file the base
                // does not hold has never reached the drive either. When the
                // base knows none of them, another computer's change reached
                // it while this edit waited: the drive holds the base's
                // content, and naming an older one here would pair it with
                // the edit's size in the versions the merge keeps.
                if (!entry.replacedContentIds || entry.replacedContentIds->empty() || !inBase) continue;
                {
                    const auto& replaced = *entry.replacedContentIds;
                    auto known = std::find(replaced.rbegin(), replaced.rend(), inBase->contentId);
                    content = known != replaced.rend() ? *known
                              : inBase->contentId      ? inBase->contentId
                                                       : replaced.back();
                }
                editing = true;
                break;
            case DriveEntry::State::uploaded:
                content = entry.contentIdentifier();
                break;
            case DriveEntry::State::folder:
                folder = true;
                break;
            case DriveEntry::State::deleting:
            case DriveEntry::State::localOnly:
                continue;
        }

        std::optional<DriveEntry::Rechunk> rechunk;
        if (entry.rechunk && content && entry.rechunk->to == *content) rechunk = entry.rechunk;
        const SyncItem* baseItem = nullptr;
        const SyncItem* sourceItem = nullptr;
        if (inBase) {
            if (inBase->contentId == content) baseItem = inBase;
            if (rechunk && inBase->contentId == rechunk->from) sourceItem = inBase;
        }

        SyncItem item;
        item.id = entry.fileId;
        item.parentId = entry.parentId;
        item.name = entry.name;
        item.folder = folder;
        item.contentId = content;
        item.size = folder ? 0 : baseItem ? baseItem->size : sourceItem ? sourceItem->size : entry.size;
        item.chunkSize = baseItem ? baseItem->chunkSize : entry.chunkSize;
        item.deleted = false;
        item.modified = CatalogClock::fromSys(entry.modified);
        item.keyVersion = entry.keyVersion.value_or(1);
        item.keyScope = entryScope(entry.keyScope);
        if (rechunk) item.rechunked.push_back({rechunk->from, CatalogClock::fromSys(rechunk->at), true});

        side.items.insert_or_assign(item.id, std::move(item));
        if (editing)
            side.editing.insert(entry.fileId);
        else
            side.editing.erase(entry.fileId);
    }
    return side;
}

SyncRequests LiveSync::dropServed(const SyncRequests& served, const SyncRequests& current) {
    SyncRequests rest = current;
    for (const auto& id : served.undelete) rest.undelete.erase(id);
    for (const auto& id : served.purge) rest.purge.erase(id);
    for (const auto& [id, content] : served.restore) {
        auto found = rest.restore.find(id);
        if (found != rest.restore.end() && found->second == content) rest.restore.erase(found);
    }
    return rest;
}

void LiveSync::holdBackOtherVaults(LocalSide& local, const std::optional<SyncManifest>& base,
                                   const std::string& sealingKeyID) {
    const auto sealed = SealedContent::load(scope_);
    std::vector<std::string> held;
    for (auto it = local.items.begin(); it != local.items.end();) {
        const auto& item = it->second;
        const auto by = item.contentId ? sealed.find(*item.contentId) : sealed.end();
        if (by == sealed.end() || by->second == sealingKeyID) {
            ++it;
            continue;
        }
        held.push_back(item.name);
        // A file the drive lists already keeps what it lists; one it does not
        // stays off the list (absent from the base, its absence here is no
        // deletion).
        const SyncItem* listed = nullptr;
        if (base)
            if (auto found = base->items.find(it->first); found != base->items.end()) listed = &found->second;
        local.editing.erase(it->first);
        if (listed) {
            it->second = *listed;
            ++it;
        } else {
            it = local.items.erase(it);
        }
    }
    std::sort(held.begin(), held.end());
    bool changed = false;
    {
        std::lock_guard guard(mutex_);
        changed = held != heldBack_;
        heldBack_ = held;
    }
    if (changed && !held.empty())
        log(
            fmt::format("sync: {} file(s) of {} were sealed with a different vault than the drive's and are not "
                        "added to its file list: {}",
                        held.size(), driveText(), fmt::join(held, ", ")));
}

std::vector<std::string> LiveSync::heldBack() const {
    std::lock_guard guard(mutex_);
    return heldBack_;
}

// ---- One sync ----------------------------------------------------------------------------

std::string LiveSync::driveText() const {
    return scope_ == DriveScope::main ? std::string("the drive") : "drive " + scope_.id.lowercased();
}

void LiveSync::log(const std::string& text) const {
    if (environment_.log) environment_.log(text);
}

void LiveSync::recordActivity(const Workspace& workspace, const DriveInfo& drive,
                              const std::optional<SyncManifest>& before, const SyncManifest& after,
                              const SyncDevice& device, const SyncRequests& requests, CatalogTime now) const noexcept {
    try {
        auto events = DriveSync::activity(before, after, device, drive.id, drive.name, requests, now);
        if (events.empty()) return;
        auto sealing = workspace.sealing(drive);
        if (!sealing) return;
        sealing->recordActivity(events, device, environment_.clock->date());
    } catch (const std::exception& error) {
        // The catalogue is written; the other members only miss this
        // change's line in their activity.
        log(fmt::format("activity: couldn't record the changes to {}: {}", driveText(), error.what()));
    } catch (...) {
        log(fmt::format("activity: couldn't record the changes to {}", driveText()));
    }
}

void LiveSync::finish() {
    std::lock_guard guard(mutex_);
    syncing_ = false;
}

std::optional<LiveSync::SyncResult> LiveSync::syncNow(const std::shared_ptr<ObjectStore>& store,
                                                      const Workspace& workspace, bool quick, bool mayWrite,
                                                      std::stop_token stop) {
    // 1. Vaults; checked before anything else, also while another sync runs.
    const auto team = teamDrive();
    const auto vaults = catalogVaults(workspace, team);
    if (!vaults.sealing) throw LiveSyncError::notOnDrive();

    // 2-3. One sync of a drive at a time, and none while the volume has not
    // taken the previous one's changes.
    const auto opened = openedDate();
    {
        std::lock_guard guard(mutex_);
        if (syncing_) return std::nullopt;
        if (changesPending()) return std::nullopt;
        syncing_ = true;
        lastSync_ = environment_.clock->date();
        wokeAt_.reset();
        lastOpened_ = opened;
    }
    struct Finish {
        LiveSync* sync;
        ~Finish() { sync->finish(); }
    } finishing{this};
    // The catalogue's reads and writes end with the stop, not when a store
    // that does not answer times out.
    StopScope scope(stop);

    // 4-6. The two local inputs. A missing catalog.json beside a base would
    // read as every file removed here; the sync waits for the volume instead.
    auto catalog = DriveCatalog::load(scope_);
    auto base = loadBase();
    {
        std::lock_guard guard(mutex_);
        const bool waiting = !catalog && base;
        if (waiting && !waitingForCatalog_)
            log("sync: catalog.json of " + driveText() + " is missing or unreadable; waiting for the volume");
        waitingForCatalog_ = waiting;
        if (waiting) return std::nullopt;
    }
    auto local = localManifest(catalog ? catalog->entries : std::vector<DriveEntry>{}, base);
    if (workspace.isPersonal()) holdBackOtherVaults(local, base, vaults.sealing->keyID());

    // 7-8. Who merges, what the person asked for, and the one time of the sync.
    SyncDevice device = this->device();
    if (!workspace.isPersonal() && workspace.signer) device.user = workspace.signer->userId;
    const SyncRequests requests = this->requests();
    const CatalogTime now = CatalogClock::fromSys(environment_.clock->date());

    // 9. Nothing to publish and the stored object unchanged: done, without
    // downloading it.
    const auto knownTag = lastETag();
    if (quick && requests.isEmpty() && base && knownTag) {
        SyncDevice named = device;
        named.name = DriveSync::uniqueDeviceName(device.name, device.id, *base);
        auto outcome = DriveSync::merge(base, local.items, local.editing, *base, named, {}, now);
        if (!outcome.needsUpload && outcome.changes.empty()) {
            auto answer = store->getObject(key_, knownTag);
            if (answer.kind == StoredObject::Kind::unchanged) return std::nullopt;
        }
    }

    // 10. The conditional rewrite; every attempt merges afresh with what it read.
    std::optional<Attempt> last;
    auto transform = [&](const std::optional<Bytes>& current) -> std::optional<Bytes> {
        SyncManifest remote;
        std::optional<SyncManifest> stored;
        // What the stored copy holds that this version does not know, read
        // with it so that the rewrite keeps it.
        std::optional<UnknownFields> unknown;
        if (current) {
            for (const auto& vault : vaults.opening) {
                try {
                    auto read = SyncManifest::decodeKeepingUnknownFields(Manifest::openJSON(*current, vault));
                    remote = std::move(read.manifest);
                    unknown = std::move(read.unknown);
                    break;
                } catch (const std::exception&) {
                }
            }
            if (!unknown) throw workspace.isPersonal() ? LiveSyncError::otherVault() : LiveSyncError::teamKeyMissing();
            // Another drive's catalogue opens with the same vault; merged, it
            // would put that drive's files into this one for good.
            if (base && !DriveSync::continuesBase(*base, remote, now))
                throw CatalogError(CatalogError::Case::otherDrive, key_);
            stored = remote;
        }
        // Named so that no other computer of this catalogue goes by the same
        // name: the conflict copies made of this computer's versions say
        // which computer they came from.
        SyncDevice named = device;
        named.name = DriveSync::uniqueDeviceName(device.name, device.id, remote);
        auto outcome = DriveSync::merge(base, local.items, local.editing, remote, named, requests, now);
        const bool write = outcome.needsUpload && mayWrite;
        last = Attempt{std::move(outcome), std::move(stored)};
        if (!write) return std::nullopt;
        return last->outcome.manifest.sealKeepingUnknownFields(*vaults.sealing, unknown.value_or(UnknownFields{}));
    };
    const auto tag = store->update(key_, rewriteAttempts, transform, stop, environment_.sleep);
    if (!last) return std::nullopt;
    const auto& outcome = last->outcome;

    // 11. Apply. The tag is recorded as merged only once the base it goes
    // with is saved: a tag ahead of the base would let the unchanged test
    // skip other computers' changes for good.
    auto recordTag = [&](bool baseSaved) {
        std::lock_guard guard(mutex_);
        lastETag_ = baseSaved ? tag : std::nullopt;
    };
    const bool handedOver = !outcome.changes.empty() && scope_.remoteChangesURL().has_value();
    if (handedOver) {
        if (team && team->access) scope_.writeKeyAccess(*team->access);
        if (!writeRemoteChanges(scope_, outcome.changes)) {
            recordTag(false);
            throw StoreError(StoreError::Case::invalidValue, "Couldn't write remote-changes.json.");
        }
        auto changes = nameChanges(outcome.changes);
        auto pathOf = [&](const UUID& id) { return outcome.manifest.path(id); };
        auto folders = NameCache::folders(changes, pathOf);
        auto removed = NameCache::oldNames(changes, pathOf);
        std::lock_guard guard(mutex_);
        touched_ = std::move(folders);
        removedNames_ = std::move(removed);
    }

    if (outcome.needsUpload && !mayWrite) {
        // Local changes stay pending against the catalogue as stored.
        bool saved = false;
        if (last->stored) saved = saveBase(*last->stored);
        recordTag(saved);
        return std::nullopt;
    }

    if (handedOver)
        log(fmt::format("sync: {} change(s) from other computers for {}", outcome.changes.size(), driveText()));
    recordTag(saveBase(outcome.manifest));

    // Conflict copies the store did not hold yet: made by this merge or by
    // the volume here, and told to the person once. A copy another computer's
    // merge made of this computer's version is told here too, when it
    // arrives: this computer's file now holds the other version.
    {
        std::vector<std::string> kept, setAside;
        for (const auto& [id, item] : outcome.manifest.items) {
            if (!mayBeConflictCopy(item)) continue;
            const bool madeHere = outcome.needsUpload && !(last->stored && last->stored->items.contains(id));
            if (madeHere) {
                if (DriveSync::isConflictCopy(item, outcome.manifest)) kept.push_back(outcome.manifest.path(id));
            } else if (base && !base->items.contains(id) && !local.items.contains(id) &&
                       holdsLocalVersionAside(item, local.items)) {
                // Only past a base: a first sync sets nothing of this
                // computer's aside, and would walk every local item for each
                // bracketed name it takes in.
                setAside.push_back(outcome.manifest.path(id));
            }
        }
        for (const auto& path : kept) log("sync: kept both versions of a file changed on two computers: " + path);
        for (const auto& path : setAside)
            log("sync: another computer changed a file changed here too; this computer's version is kept as " + path);
        std::lock_guard guard(mutex_);
        keptCopies_.insert(keptCopies_.end(), kept.begin(), kept.end());
        setAsideCopies_.insert(setAsideCopies_.end(), setAside.begin(), setAside.end());
    }

    // Dropped in one read-modify-write: a request the person adds while this
    // runs survives it.
    if (!requests.isEmpty() && environment_.defaults) {
        try {
            PendingSyncRequests::change(*environment_.defaults, scope_,
                                        [&](SyncRequests& current) { current = dropServed(requests, current); });
        } catch (const std::exception&) {
        }
    }

    if (outcome.needsUpload) {
        std::size_t live = 0;
        for (const auto& [id, item] : outcome.manifest.items)
            if (!item.deleted) ++live;
        log(fmt::format("{} updated: {} entries", key_, live));
        if (team && device.user)
            recordActivity(workspace, *team, last->stored, outcome.manifest, device, requests, now);
        // A private drive whose merged catalogue names content sealed for the
        // whole team (a computer that did not yet know) is marked for
        // re-encryption; the merge stands whatever the mark's write does.
        if (team && team->isRestricted()) {
            try {
                workspace.flagOpenContent(*team, outcome.manifest);
            } catch (...) {
            }
        }
    }

    SyncResult result;
    for (const auto& content : SyncManifest::references(outcome.manifest.items)) result.referenced.insert(content);
    result.released = outcome.released;
    result.keptBytes = outcome.manifest.keptBytes();
    return result;
}

// ---- Refresh of names --------------------------------------------------------------------

std::vector<std::string> LiveSync::takeKeptCopies() {
    std::lock_guard guard(mutex_);
    return std::exchange(keptCopies_, {});
}

std::vector<std::string> LiveSync::takeSetAsideCopies() {
    std::lock_guard guard(mutex_);
    return std::exchange(setAsideCopies_, {});
}

std::optional<LiveSync::Lookups> LiveSync::takeLookups(const std::optional<fs::path>& root) {
    {
        std::lock_guard guard(mutex_);
        if (touched_.empty()) return std::nullopt;
    }
    if (changesPending()) return std::nullopt;
    std::lock_guard guard(mutex_);
    if (!root) {
        touched_.clear();
        return std::nullopt;
    }
    Lookups lookups{*root, std::move(touched_), std::move(removedNames_)};
    touched_.clear();
    removedNames_.clear();
    return lookups;
}

std::vector<fs::path> LiveSync::refreshLookups(const Lookups& lookups) {
    NameCache::forgetRemovedNames(lookups.removedNames, lookups.root);
    std::vector<fs::path> failed;
    for (const auto& folder : lookups.folders)
        if (!NameCache::forgetMissingNames(lookups.root, folder))
            failed.push_back(folder.empty() ? lookups.root : lookups.root / folder);
    return failed;
}

}  // namespace tarnu
