// The operations that change a workspace's drive list. Each change is one
// conditional read-modify-write of drives.enc (Workspace::updateList), so a
// change is a pure function of the list it is given: another computer that
// won the race makes it run again on the winner's list.

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCore/Workspace/DriveKeys.h"
#include "TarnuCore/Workspace/DriveRegistry.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/Manifest.h"

namespace tarnu {

namespace {

// Applied to the trimmed name as characterCount measures it: 64 is accepted, 65 is refused.
constexpr std::int32_t maxNameLength = 64;

// Names are compared by their match key, not by their text. Deleted drives hold no name, so theirs
// can be reused. A drive that is being renamed or checked passes its own id as `except` so that it
// does not clash with itself; null means every live drive counts.
bool clashesWithLive(std::string_view name, const std::vector<DriveInfo>& drives, const UUID* except) {
    std::string key = nameMatchKey(name);
    return std::any_of(drives.begin(), drives.end(), [&](const DriveInfo& drive) {
        return !drive.deleted && (!except || drive.id != *except) && nameMatchKey(drive.name) == key;
    });
}

// The first drive with the id that is live (or, for restore, deleted).
DriveInfo* findInList(DriveList& list, const UUID& id, bool deleted) {
    for (auto& drive : list.drives) {
        if (drive.id == id && drive.deleted.has_value() == deleted) return &drive;
    }
    return nullptr;
}

}  // namespace

// Trimming comes first, so the emptiness, dot, separator and length tests all see the text that
// will be stored. The callers run this before they touch the list, so a bad name costs no store
// request.
std::string Workspace::checkedName(const std::string& name) {
    auto trimmed = trimmedName(name);
    if (!trimmed) throw WorkspaceError::badName();
    std::string result = std::move(*trimmed);
    if (result.empty() || result == "." || result == ".." || result.find_first_of("/:") != std::string::npos ||
        characterCount(result) > static_cast<std::size_t>(maxNameLength)) {
        throw WorkspaceError::badName();
    }
    return result;
}

void Workspace::checkNameFree(const DriveInfo& drive, const std::vector<DriveInfo>& drives) {
    if (clashesWithLive(drive.name, drives, &drive.id)) throw WorkspaceError::nameTaken(drive.name);
}

// Counts up from 2 until nothing live matches: with "Plans" and "Plans 2" live, the base "Plans"
// gives "Plans 3". The loop ends because the list is finite. The answer holds just for the list
// passed in, so a change must still check the name against the list it writes.
std::string Workspace::uniqueDriveName(const std::string& base, const std::vector<DriveInfo>& drives) {
    if (!clashesWithLive(base, drives, nullptr)) return base;
    for (std::uint64_t n = 2;; ++n) {
        std::string candidate = base + " " + std::to_string(n);
        if (!clashesWithLive(candidate, drives, nullptr)) return candidate;
    }
}

std::string Workspace::forkName(const DriveInfo& drive, const DriveList& list) {
    return uniqueDriveName(drive.name + " copy", list.drives);
}

// No text or an empty one means the main drive. Otherwise a name match is tried before an id
// match, so a drive whose name looks like another drive's id wins. Deleted drives are not found
// here.
DriveInfo Workspace::find(const std::optional<std::string>& text, const DriveList& list) {
    auto live = list.live();
    if (!text || text->empty()) {
        for (const auto& drive : live) {
            if (drive.isMain()) return drive;
        }
        // A normalised list has a main drive already; this answers for a list that was passed in
        // without one.
        return DriveInfo::main(std::string(mainDriveName));
    }
    std::string key = nameMatchKey(*text);
    for (const auto& drive : live) {
        if (nameMatchKey(drive.name) == key) return drive;
    }
    // Only ASCII letters are folded, which is enough for the hexadecimal digits of an id, so an id
    // can be given in either case.
    std::string lower = *text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    for (const auto& drive : live) {
        if (drive.id.lowercased() == lower) return drive;
    }
    throw WorkspaceError::noSuchDrive(*text);
}

DriveInfo Workspace::drive(const std::optional<std::string>& named) const { return find(named, list()); }

DriveInfo Workspace::create(const std::string& name, Date now) const {
    // The id is drawn outside the change, so a rerun on another computer's list adds the same
    // drive and not a second one. The last two empty values leave it not deleted and let
    // `modified` follow `created`.
    DriveInfo drive(UUID::random(), checkedName(name), std::nullopt, now, std::nullopt, std::nullopt, id.id);
    updateList([&](DriveList& list) {
        // Checked inside the change because the list may differ on each run: a name that was free
        // at first may have been taken by the winner of a race.
        checkNameFree(drive, list.drives);
        list.drives.push_back(drive);
    });
    recordDriveEvent(ActivityEvent::Kind::driveCreate, drive, std::nullopt, now);
    return drive;
}

// Works in a fixed order: check the keys, register a restricted fork, list it, then copy the
// source's catalogue. The content objects are not copied; both catalogues refer to the same ones.
DriveInfo Workspace::fork(const DriveInfo& source, const std::string& name, Date now) const {
    DriveInfo forked(UUID::random(), checkedName(name), source.id, now, std::nullopt, std::nullopt, id.id);
    if (!id.personal) {
        // Carries the first ancestor's id along: if B is forked from A and C from B, both B and C
        // get A's id here, so the content keys derived for A keep working. A personal fork has no
        // keyId and answers its own id.
        forked.keyId = source.keyDriveId();
        if (source.access) {
            // While `restricting` is true the drive is still moving to its own key, so a fork is
            // refused until that mark is gone.
            if (source.restricting == true) throw DriveAccessError::stillRestricting(source.name);
            if (!keys(source).canOpen()) throw DriveAccessError::notOnDrive(source.name);
            forked.access = source.access;
            // Comes before the list change: if registering throws, the list has not been touched
            // and no fork is listed that the log does not know.
            if (registry) registry->registerFork(forked.id, source, id.id);
        }
    }

    updateList([&](DriveList& list) {
        // The source may have been deleted since the caller read it, so it must be live in the
        // very list being written.
        if (!findInList(list, source.id, false)) throw WorkspaceError::noSuchDrive(source.name);
        checkNameFree(forked, list.drives);
        list.drives.push_back(forked);
    });

    try {
        auto stored = store->getObject(manifestKey(source.id), std::nullopt);
        Bytes bytes;
        if (stored.kind == StoredObject::Kind::found) {
            bytes = std::move(stored.data);
        } else {
            // A source that has no catalogue yet is forked as an empty one, sealed with the
            // source's own sealing vault, or with the workspace's vault when there is none.
            Vault sealingVault = keys(source).sealing().value_or(vault);
            bytes = Manifest::seal(SyncManifest{}.encode(), sealingVault);
        }

        // The bytes are copied as they are, still sealed, so they are opened here just to prove
        // that a held key fits. Drive keys are tried from the newest version down, then the
        // workspace's own vaults.
        bool opens = false;
        if (source.access) {
            if (auto held = driveVaults.find(*source.access); held != driveVaults.end()) {
                for (auto it = held->second.rbegin(); it != held->second.rend() && !opens; ++it) {
                    try {
                        SyncManifest::open(bytes, it->second);
                        opens = true;
                    } catch (...) {
                    }
                }
            }
        }
        if (!opens) {
            try {
                openWithVaults<SyncManifest>([&](const Vault& each) { return SyncManifest::open(bytes, each); });
            } catch (...) {
                throw WorkspaceError::otherVault();
            }
        }

        // The condition makes the write fail rather than replace a catalogue that already exists
        // under this key.
        store->putObject(manifestKey(forked.id), bytes, WriteCondition::ifNoneExists());
    } catch (...) {
        // Take the fork back out so that no drive stays listed without the
        // catalogue it was meant to start from.
        try {
            updateList([&](DriveList& list) {
                std::erase_if(list.drives, [&](const DriveInfo& drive) { return drive.id == forked.id; });
            });
        } catch (...) {
        }
        // Rethrows the error that stopped the copy. A failure while taking the fork out is
        // swallowed above and does not replace it.
        throw;
    }

    recordDriveEvent(ActivityEvent::Kind::fork, forked, source, now);
    return forked;
}

DriveInfo Workspace::rename(const DriveInfo& drive, const std::string& name, Date now) const {
    std::string newName = checkedName(name);
    DriveInfo result;
    updateList([&](DriveList& list) {
        DriveInfo* found = findInList(list, drive.id, false);
        if (!found) throw WorkspaceError::noSuchDrive(drive.name);
        // The drive's own id is excepted, so it can be given a new spelling that has the same
        // match key as its present name.
        if (clashesWithLive(newName, list.drives, &drive.id)) throw WorkspaceError::nameTaken(newName);
        found->name = newName;
        found->modified = now;
        // Set on every run, so after a lost race it holds the drive from the run that was stored.
        result = *found;
    });
    return result;
}

// Both values are replaced together: passing no icon or no color clears the one the drive had.
DriveInfo Workspace::restyle(const DriveInfo& drive, std::optional<std::string> icon, std::optional<std::string> color,
                             Date now) const {
    DriveInfo result;
    updateList([&](DriveList& list) {
        DriveInfo* found = findInList(list, drive.id, false);
        if (!found) throw WorkspaceError::noSuchDrive(drive.name);
        found->icon = icon;
        found->color = color;
        found->modified = now;
        result = *found;
    });
    // The list is normalised after the change: answer the drive as stored.
    return result;
}

// Only marks the drive. Its entry and catalogue stay, which is what lets restore() bring it back
// until purgeExpired() removes it. Deleting it a second time finds no live drive and throws, so
// the first deletion date is kept.
void Workspace::deleteDrive(const DriveInfo& drive, Date now) const {
    if (drive.isMain()) throw WorkspaceError::mainDrive();
    updateList([&](DriveList& list) {
        DriveInfo* found = findInList(list, drive.id, false);
        if (!found) throw WorkspaceError::noSuchDrive(drive.name);
        found->deleted = now;
        found->modified = now;
    });
    recordDriveEvent(ActivityEvent::Kind::driveDelete, drive, std::nullopt, now);
}

DriveInfo Workspace::restore(const DriveInfo& drive, Date now) const {
    DriveInfo result;
    updateList([&](DriveList& list) {
        DriveInfo* found = findInList(list, drive.id, true);
        if (!found) throw WorkspaceError::noSuchDrive(drive.name);
        DriveInfo restored = *found;
        restored.deleted.reset();
        // The drive is left out of the comparison, and its name may have gone to another drive
        // while it was deleted: if a live "Plans" exists by now, this one comes back as "Plans 2".
        std::vector<DriveInfo> others;
        for (const auto& each : list.drives) {
            if (each.id != restored.id) others.push_back(each);
        }
        restored.name = uniqueDriveName(restored.name, others);
        checkNameFree(restored, list.drives);
        restored.modified = now;
        *found = restored;
        result = restored;
    });
    recordDriveEvent(ActivityEvent::Kind::restore, result, std::nullopt, now);
    return result;
}

// Removes expired drives from the list first and reads and deletes their catalogues afterwards, so
// a failed list write leaves each listed drive its catalogue. The ids returned are those the
// catalogues referred to; a fork may still use some, so no content object is deleted here.
std::set<UUID> Workspace::purgeExpired(Date now) const {
    Date cutOff = now - deletedDriveLifetime;
    std::vector<DriveInfo> purged;
    updateList([&](DriveList& list) {
        // The change can run more than once; without this, drives found in a lost run would stay
        // in the set and lose their catalogues.
        purged.clear();
        for (const auto& drive : list.drives) {
            // Strictly older than the cut-off: a drive deleted exactly deletedDriveLifetime ago
            // stays for now.
            if (drive.deleted && *drive.deleted < cutOff) purged.push_back(drive);
        }
        std::erase_if(list.drives, [&](const DriveInfo& drive) {
            return std::any_of(purged.begin(), purged.end(), [&](const DriveInfo& p) { return p.id == drive.id; });
        });
    });

    std::set<UUID> released;
    for (const auto& drive : purged) {
        try {
            if (auto catalogue = manifest(drive)) {
                for (const auto& [_, item] : catalogue->items) {
                    for (const auto& content : item.references()) released.insert(content);
                }
            }
        } catch (...) {
            // An unreadable catalogue is deleted all the same; its content is
            // left to the sweep, which keeps what another drive still needs.
        }
        // A failed delete is ignored so that the remaining drives are still handled and the
        // collected ids still reach the caller.
        try {
            store->deleteObject(manifestKey(drive.id));
        } catch (...) {
        }
    }
    return released;
}

// Builds the event together with the workspace view that has to write it. The answer is empty when
// there is no signer, no sealing view, or the view is personal or signs as another user than the
// event names.
std::optional<std::pair<Workspace, ActivityEvent>> Workspace::driveEvent(ActivityEvent::Kind kind,
                                                                         const DriveInfo& drive,
                                                                         const std::optional<DriveInfo>& source,
                                                                         Date now) const {
    if (!signer) return std::nullopt;
    auto view = sealing(drive);
    if (!view) return std::nullopt;
    ActivityEvent event;
    event.kind = kind;
    event.driveId = drive.id;
    event.name = drive.name;
    event.by = signer->userId;
    event.at = now;
    if (kind == ActivityEvent::Kind::fork && source) {
        event.details = ActivityEvent::Details{};
        event.details->source = source->name;
    }
    if (view->id.personal || !view->signer || view->signer->userId != event.by) return std::nullopt;
    return std::pair<Workspace, ActivityEvent>(std::move(*view), std::move(event));
}

// Being noexcept, it must let nothing escape, or the program would terminate; hence the catch
// around everything, including the building of the event.
void Workspace::recordDriveEvent(ActivityEvent::Kind kind, const DriveInfo& drive,
                                 const std::optional<DriveInfo>& source, Date now) const noexcept {
    try {
        auto event = driveEvent(kind, drive, source, now);
        if (!event) return;
        auto& [view, written] = *event;
        for (const auto& [day, events] : ActivityKeys::byDay({written})) {
            // The signer can be dereferenced because driveEvent() gives no event for a view
            // without one.
            view.writeActivity(events, day, view.signer->device, now);
        }
    } catch (...) {
        // The drive change itself succeeded; its activity line is a courtesy.
    }
}

}  // namespace tarnu
