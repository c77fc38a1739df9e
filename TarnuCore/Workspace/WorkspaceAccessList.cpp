// A restricted drive's sealed list of people in the workspace's store.

#include <stdexcept>

#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/PurposeLabels.h"

namespace tarnu {

namespace {

// Opens a stored list with the newest drive key and holds it against this
// workspace, the drive's access and that key's version.
DriveAccessList openAccessList(const Workspace& workspace, const DriveInfo& drive, ByteView sealed,
                               const std::pair<std::int64_t, Vault>& newest) {
    // Bounded before anything is opened: the object comes from the store.
    if (sealed.size() > DriveAccessList::maxSealedBytes)
        throw std::runtime_error("The list of people of " + drive.name + " is too large to open.");
    // Sealing in changeAccessList uses this same label; changing it in one place alone would leave
    // stored lists that no longer open.
    const Bytes json = newest.second.openMetadata(sealed, labels::driveAccessList);
    DriveAccessList list = DriveAccessList::decode(json);
    // Both callers have checked that the drive has an access id before this dereference. The ids
    // are read from inside the sealed JSON, so a list stored under another access's key is refused
    // even if it opens.
    if (list.workspaceId != workspace.id.id || list.accessId != *drive.access) throw WorkspaceError::otherWorkspace();
    // With version 3 as the newest key held, a list that records version 2 stops here, so
    // changeAccessList never runs its change on it.
    if (list.keyVersion != newest.first) throw AccessListError::stale(drive.name);
    return list;
}

}  // namespace

std::string Workspace::accessListKey(const UUID& accessId) const {
    return prefix() + "drives/" + accessId.lowercased() + "/access.enc";
}

std::optional<DriveAccessList> Workspace::accessList(const DriveInfo& drive, std::stop_token) const {
    if (!drive.access) return std::nullopt;
    // Looked up before the store is touched, so a caller without a usable key causes no read.
    auto newest = newestDriveKey(drive);
    if (!newest) throw DriveAccessError::notOnDrive(drive.name);
    StoredObject object = store->getObject(accessListKey(*drive.access), std::nullopt);
    if (object.kind != StoredObject::Kind::found) return std::nullopt;
    return openAccessList(*this, drive, object.data, *newest);
}

DriveAccessList Workspace::changeAccessList(const DriveInfo& drive, const std::function<void(DriveAccessList&)>& change,
                                            std::stop_token stop, const ObjectStore::Sleeper& sleep) const {
    if (!drive.access) throw DriveAccessError::notOnDrive(drive.name);
    auto newest = newestDriveKey(drive);
    if (!newest) throw DriveAccessError::notOnDrive(drive.name);
    // Stands in for a list that is not stored yet: no people, at the newest key's version.
    const DriveAccessList starting(id.id, *drive.access, newest->first, {});
    DriveAccessList result = starting;
    store->update(
        accessListKey(*drive.access), 5,
        [&](const std::optional<Bytes>& current) -> std::optional<Bytes> {
            DriveAccessList list = current ? openAccessList(*this, drive, *current, *newest) : starting;
            const DriveAccessList found = list;
            change(list);
            // Set after the change so that the change cannot alter the version; openAccessList has
            // already matched it, so this alone never counts as a difference.
            list.keyVersion = newest->first;
            // Kept before the comparison, so a run that writes nothing still has its list to
            // answer.
            result = list;
            // With nothing stored and a change that adds nobody, this leaves the object missing
            // rather than creating an empty list.
            if (list == found) return std::nullopt;
            const Bytes json = list.json();
            return newest->second.sealMetadata(json, labels::driveAccessList);
        },
        stop, sleep);
    return result;
}

}  // namespace tarnu
