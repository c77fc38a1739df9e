/*
 * Copies a drive's stored contents into another drive whose keys differ, then gives that drive a
 * catalogue pointing at the copies. A caller first gets the receiving drive from copyTarget, which
 * leaves it listed with an empty catalogue, and then passes it to copy. There each content goes
 * through a ContentMove and its old and new ids are collected in a map, from which the new
 * catalogue is built. The catalogue is written after all the moves, so it names only copies whose
 * move has returned.
 */
#include "TarnuCore/Reencryption/DriveCopy.h"

#include <map>
#include <set>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Reencryption/ContentMove.h"
#include "TarnuCore/Reencryption/ContentRef.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCore/Workspace/DriveKeys.h"
#include "TarnuCrypto/Manifest.h"

namespace tarnu {

namespace {

namespace fs = std::filesystem;
using Phase = ReencryptionProgress::Phase;

// The target's catalogue as stored: its own restricted vaults newest first,
// then the workspace's (the empty catalogue of a new target is sealed with
// the workspace's vault).
SyncManifest openTarget(const Workspace& workspace, const DriveInfo& drive, ByteView sealed) {
    if (drive.access) {
        if (auto held = workspace.driveVaults.find(*drive.access); held != workspace.driveVaults.end()) {
            // Walked from the back, so the list has to hold its newest vault last. A failure to
            // unseal or to decode both lead on to the next older vault.
            for (auto it = held->second.rbegin(); it != held->second.rend(); ++it) {
                try {
                    return SyncManifest::decode(Manifest::openJSON(sealed, it->second));
                } catch (...) {
                    // Maybe sealed with the workspace's vault.
                }
            }
        }
    }
    // Decoding happens outside the vault trials: bytes that open but do not decode throw to the
    // caller instead of trying another vault.
    return SyncManifest::decode(
        workspace.openWithVaults<Bytes>([&](const Vault& each) { return Manifest::openJSON(sealed, each); }));
}

// The source catalogue with every copied content renamed and put under the
// target's key; kept versions whose content was not copied are dropped.
SyncManifest targetCatalogue(const SyncManifest& source, const std::map<UUID, UUID>& copied, const ContentKey& key) {
    SyncManifest out = source;
    for (auto& [_, item] : out.items) {
        if (item.contentId) {
            if (item.folder) {
                item.contentId.reset();
            } else if (auto found = copied.find(*item.contentId); found != copied.end()) {
                // Id and key change together, because the copy is sealed under the target's key
                // and not the one the source item carries.
                item.contentId = found->second;
                item.setContentKey(key);
            }
        }
        std::vector<SyncVersion> kept;
        // Order is kept: a history of a, b, c with only a and c copied becomes the new ids of a
        // and c.
        for (auto& version : item.history) {
            auto found = copied.find(version.contentId);
            if (found == copied.end()) continue;
            version.contentId = found->second;
            version.setContentKey(key);
            kept.push_back(version);
        }
        item.history = std::move(kept);
    }
    return out;
}

}  // namespace

UUID DriveCopy::copyId(const UUID& target, const UUID& content) {
    // The target's id is part of the input, so two forks of one source get separate objects, while
    // a repeated run finds the ids it used before.
    return UUID::derived(std::string(copyLabel) + target.uppercased() + ":" + content.uppercased());
}

std::uint64_t DriveCopy::copySize(const Workspace& workspace, const DriveInfo& drive) {
    auto manifest = workspace.manifest(drive);
    if (!manifest) return 0;
    std::uint64_t total = 0;
    for (const auto& [_, ref] : ContentRef::all(*manifest)) total += ref.size;
    return total;
}

DriveInfo DriveCopy::copyTarget(const Workspace& workspace, const DriveInfo& source, const std::string& name,
                                Workspace::Date now) {
    DriveInfo record(UUID::random(), Workspace::checkedName(name), source.id, now, std::nullopt, now, workspace.id.id);
    workspace.updateList([&](DriveList& list) {
        // Checked inside the update, against the very list the record is added to; a clash throws
        // before the record is in it.
        Workspace::checkNameFree(record, list.drives);
        list.drives.push_back(record);
    });
    // Comes after the list update, so a refused name leaves no catalogue behind.
    workspace.store->putObject(workspace.manifestKey(record.id),
                               Manifest::seal(SyncManifest{}.encode(), workspace.vault),
                               WriteCondition::ifNoneExists());
    return record;
}

void DriveCopy::copy(const Workspace& workspace, const DriveInfo& givenSource, const DriveInfo& givenTarget,
                     const fs::path& stateDirectory, std::optional<HTTPSession> rangeSession, const Progress& progress,
                     std::stop_token stop) {
    const DriveInfo source = workspace.current(givenSource);
    const DriveInfo target = workspace.current(givenTarget);
    if (source.restricting == true) throw DriveAccessError::stillRestricting(source.name);
    const DriveKeys sourceKeys{source, workspace};
    const DriveKeys targetKeys{target, workspace};
    const auto newKey = targetKeys.newContent();
    const auto sealing = targetKeys.sealing();
    if (!newKey || !sealing) throw DriveAccessError::notOnDrive(target.name);
    const fs::path staging = ContentMove::stagingFolder(stateDirectory, workspace, target);

    // What the target holds as the copy begins: anything added after this
    // is someone's own file and survives the catalogue write.
    std::set<UUID> atStart;
    if (auto stored = workspace.manifest(target))
        for (const auto& [id, _] : stored->items) atStart.insert(id);

    auto manifest = workspace.manifest(source);
    // Without a source catalogue the call ends here with no report at all, not even done, and the
    // target stays as it was.
    if (!manifest) return;
    const auto refs = ContentRef::walkingOrder(ContentRef::all(*manifest));
    const std::int64_t files = static_cast<std::int64_t>(refs.size());
    std::uint64_t bytes = 0;
    for (const auto& ref : refs) bytes += ref.size;
    auto report = [&](Phase phase, std::int64_t filesDone, std::uint64_t bytesDone) {
        if (progress) progress(ReencryptionProgress{phase, filesDone, files, bytesDone, bytes});
    };
    report(Phase::copying, 0, 0);

    std::map<UUID, UUID> copied;
    std::uint64_t bytesDone = 0;
    for (const auto& ref : refs) {
        throwIfCancelled(stop);
        const UUID newId = copyId(target.id, ref.id);
        ContentMove move{ref, *newKey, targetKeys, staging, rangeSession};
        // The in-place move of DriveReencryption leaves this and sourceKeys unset; a copy needs
        // both, as its id and its opening keys differ from the target's.
        move.newId = newId;
        move.sourceKeys = sourceKeys;
        move.run(stop);
        copied.emplace(ref.id, newId);
        bytesDone += ref.size;
        // For contents of 5 and 7 bytes the reports run 0 files and 0 bytes, 1 and 5, then 2 and
        // 12.
        report(Phase::copying, static_cast<std::int64_t>(copied.size()), bytesDone);
    }

    const SyncManifest copy = targetCatalogue(*manifest, copied, newKey->key);
    workspace.store->update(
        workspace.manifestKey(target.id), catalogueAttempts,
        [&](const std::optional<Bytes>& stored) -> std::optional<Bytes> {
            // Each attempt starts from a fresh copy, so items merged from a catalogue that lost
            // the race do not linger in the next one.
            SyncManifest written = copy;
            if (stored) {
                // With a present at the start, a, b and c stored now, and b and d in the copy, the
                // result is b and d from the copy plus c.
                for (auto& [id, item] : openTarget(workspace, target, *stored).items)
                    if (!atStart.contains(id) && !written.items.contains(id))
                        written.items.emplace(id, std::move(item));
            }
            return Manifest::seal(written.encode(), *sealing);
        },
        stop);

    ContentMove::removeStaging(staging);
    // A source catalogue that names no content also gets here, and reports done with 0 of 0 files.
    report(Phase::done, files, bytes);
}

}  // namespace tarnu
