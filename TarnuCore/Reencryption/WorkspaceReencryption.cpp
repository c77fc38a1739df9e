// The workspace's steps that every re-encryption pass and the restricted-drive
// operations stand on: the drive's newest record, the first step of making a
// drive private, the catalogue resealed under the drive's key, the mark of
// content still open to the team, and the keys recorded after content moved.
//
// Each change of the drive list or a catalogue is one conditional
// read-modify-write, so its change step depends only on what it is given:
// another computer that won the race makes it run again on the winner's copy.

#include <optional>

#include "TarnuCore/Reencryption/ContentRef.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCore/Workspace/DriveKeys.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/Manifest.h"

namespace tarnu {

namespace {

// Attempts of the catalogue rewrites here.
constexpr int catalogueAttempts = 5;

// The plain JSON of a stored catalogue: the drive's own restricted vaults
// newest first (a vault that fails is skipped), then the workspace's vaults,
// whose failure is thrown.
Bytes openCatalogue(const Workspace& workspace, const DriveInfo& drive, ByteView sealed) {
    if (drive.access) {
        if (auto held = workspace.driveVaults.find(*drive.access); held != workspace.driveVaults.end()) {
            for (auto it = held->second.rbegin(); it != held->second.rend(); ++it) {
                try {
                    return Manifest::openJSON(sealed, it->second);
                } catch (...) {
                    // The catalogue may still be sealed with a team key.
                }
            }
        }
    }
    return workspace.openWithVaults<Bytes>([&](const Vault& each) { return Manifest::openJSON(sealed, each); });
}

Vault sealingVault(const Workspace& workspace, const DriveInfo& drive) {
    auto vault = workspace.keys(drive).sealing();
    if (!vault) throw DriveAccessError::notOnDrive(drive.name);
    return *vault;
}

}  // namespace

DriveInfo Workspace::current(const DriveInfo& drive) const {
    for (const auto& listed : list().drives)
        if (listed.id == drive.id) return listed;
    throw WorkspaceError::noSuchDrive(drive.name);
}

DriveInfo Workspace::beginRestricting(const DriveInfo& drive, std::stop_token stop,
                                      const ObjectStore::Sleeper& sleep) const {
    if (drive.isMain()) throw DriveAccessError::mainDrive();
    std::optional<UUID> found;
    DriveList written = updateList(
        [&](DriveList& list) {
            found.reset();
            for (auto& listed : list.drives) {
                if (listed.id != drive.id || listed.deleted) continue;
                if (!listed.access) {
                    listed.access = listed.id;
                    listed.restricting = true;
                }
                found = listed.id;
                return;
            }
            throw WorkspaceError::noSuchDrive(drive.name);
        },
        stop, sleep);
    // The list is normalised after the change: answer the record as stored.
    DriveInfo record;
    for (const auto& listed : written.drives)
        if (listed.id == *found && !listed.deleted) record = listed;
    resealManifest(record, stop, sleep);
    return record;
}

void Workspace::resealManifest(const DriveInfo& drive, std::stop_token stop, const ObjectStore::Sleeper& sleep) const {
    const Vault sealing = sealingVault(*this, drive);
    store->update(
        manifestKey(drive.id), catalogueAttempts,
        [&](const std::optional<Bytes>& stored) -> std::optional<Bytes> {
            if (!stored) return Manifest::seal(SyncManifest{}.encode(), sealing);
            try {
                Manifest::openJSON(*stored, sealing);
                return std::nullopt;
            } catch (...) {
                // Sealed with another key: opened below and sealed again.
            }
            // Byte for byte as opened: fields this version does not know stay.
            return Manifest::seal(openCatalogue(*this, drive, *stored), sealing);
        },
        std::move(stop), sleep);
}

bool Workspace::flagOpenContent(const DriveInfo& drive, const SyncManifest& manifest, std::stop_token stop,
                                const ObjectStore::Sleeper& sleep) const {
    if (!drive.access) return false;
    bool open = false;
    for (const auto& [_, ref] : ContentRef::all(manifest)) open = open || ref.key.scope != KeyScope::restricted;
    if (!open) return false;
    bool marked = false;
    updateList(
        [&](DriveList& list) {
            // Only the last attempt's answer counts: it is the one written.
            marked = false;
            for (auto& listed : list.drives) {
                if (listed.id != drive.id) continue;
                if (listed.restricting != true) {
                    listed.restricting = true;
                    marked = true;
                }
                return;
            }
        },
        std::move(stop), sleep);
    return marked;
}

void Workspace::recordKeys(const std::map<UUID, ContentKey>& keys, const DriveInfo& drive, std::stop_token stop,
                           const ObjectStore::Sleeper& sleep) const {
    const Vault sealing = sealingVault(*this, drive);
    auto raise = [&](const UUID& content, ContentKey& held) {
        auto recorded = keys.find(content);
        if (recorded == keys.end() || !(held < recorded->second)) return false;
        held = recorded->second;
        return true;
    };
    store->update(
        manifestKey(drive.id), catalogueAttempts,
        [&](const std::optional<Bytes>& stored) -> std::optional<Bytes> {
            if (!stored) return std::nullopt;
            const Bytes json = openCatalogue(*this, drive, *stored);
            SyncManifest manifest = SyncManifest::decode(json);
            bool raised = false;
            for (auto& [_, item] : manifest.items) {
                if (item.contentId) {
                    ContentKey key = item.contentKey();
                    if (raise(*item.contentId, key)) {
                        item.setContentKey(key);
                        raised = true;
                    }
                }
                for (auto& version : item.history) {
                    ContentKey key = version.contentKey();
                    if (raise(version.contentId, key)) {
                        version.setContentKey(key);
                        raised = true;
                    }
                }
            }
            if (!raised) return std::nullopt;
            return Manifest::seal(manifest.encodeKeepingUnknownFieldsOf(ByteView(json)), sealing);
        },
        std::move(stop), sleep);
}

}  // namespace tarnu
