#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "FileSystemExtension/FaultPoints.h"
#include "FileSystemExtension/TarnuVolume.h"

namespace tarnu {

std::optional<TarnuVolume::StoredEntry> TarnuVolume::storedEntry(const TarnuItem& item) const {
    auto entry = this->entry(item.entryID);
    if (!entry || entry->state != DriveEntry::State::uploaded) return std::nullopt;
    return StoredEntry{std::move(*entry), item.source()};
}

void TarnuVolume::startRewrite(DriveEntry& entry, std::uint64_t stagedSize) {
    auto replaced = entry.replacedContentIds.value_or(std::vector<UUID>{});
    replaced.push_back(entry.contentIdentifier());
    entry.replacedContentIds = std::move(replaced);
    entry.contentId = UUID::random();
    entry.state = DriveEntry::State::writing;
    entry.version += 1;
    entry.url.reset();
    entry.urlExpires.reset();
    entry.size = stagedSize;
}

std::shared_ptr<std::mutex> TarnuVolume::editGate(const UUID& fileId) {
    std::lock_guard guard(rewriteLock);
    auto& gate = editGates[fileId];
    if (!gate) gate = std::make_shared<std::mutex>();
    return gate;
}

void TarnuVolume::leaveEditGate(const UUID& fileId, std::shared_ptr<std::mutex> gate) {
    std::lock_guard guard(rewriteLock);
    auto found = editGates.find(fileId);
    // The map's reference and ours: nobody else waits at this gate, since a
    // waiter takes its reference under `rewriteLock`.
    if (found != editGates.end() && found->second == gate && gate.use_count() == 2) editGates.erase(found);
}

VolumeResult<> TarnuVolume::beginEditing(const ItemPtr& item, bool download, std::stop_token stop) {
    if (!item || !item->entryID) return VolumeError{EPERM};
    auto fileId = *item->entryID;
    // A fetch may take minutes on a slow line: only this file's writers and
    // truncations wait for it, at its own gate. The volume lock is taken
    // only around the short steps before and after, so every other
    // operation (on this file's readers too) goes on meanwhile.
    auto gate = editGate(fileId);
    VolumeResult<> outcome;
    {
        std::lock_guard preparing(*gate);
        // Content that changed during the fetch is fetched again, a few times.
        for (int attempt = 0; attempt < 3; ++attempt) {
            outcome = editStored(item, fileId, download, stop);
            if (outcome || outcome.error() != EAGAIN) break;
        }
        if (!outcome && outcome.error() == EAGAIN) outcome = VolumeError{EIO};
    }
    leaveEditGate(fileId, std::move(gate));
    return outcome;
}

VolumeResult<> TarnuVolume::editStored(const ItemPtr& item, const UUID& fileId, bool download, std::stop_token stop) {
    std::optional<StoredEntry> stored;
    std::optional<Deferred> deferred;
    {
        std::lock_guard guard(lock);
        stored = storedEntry(*item);
        if (!stored) return {};  // new, pending and local-only files are staged already
        if (auto taken = deferredContent.extract(fileId)) deferred = std::move(taken.mapped());
        if (deferred && !deferred->rechunk) {
            // The entry already shows the other computer's content: the copy
            // keeps that version, and the file goes on from the one open here.
            keepConflictCopy(stored->entry, deferred->device);
            if (auto* entry = catalog.find(fileId)) {
                entry->contentId = deferred->previous;
                stored->entry = *entry;
            }
        }
    }
    if (deferred && !deferred->rechunk) {
        note(fmt::format("drive: {} changed on {} while open here; kept that version as a copy", stored->entry.name,
                         deferred->device));
    }

    // Fetch what the item reads, by its own length: after a conflict copy the
    // catalogue's size describes the other computer's version.
    auto& source = stored->source;
    std::uint64_t fetchSize = source ? source->size() : stored->entry.size;
    if (download && fetchSize > rewriteFetchLimit) return VolumeError{EFBIG};

    auto location = scope.stagingFile(fileId);
    if (!location) return VolumeError{EIO};
    // The new copy is fetched under no name: `Staging/<fileId>` still names
    // the copy of the version shown (a just-uploaded one the results intake
    // may let go meanwhile, by that name), and it names the new copy only
    // once the entry is this edit's, under the lock below. So nothing that
    // goes by the name ever removes this copy or meets it half fetched.
    UnnamedStagedCopy copy(*location);
    if (!copy.fd) return VolumeError{EIO};
    std::shared_ptr<StagingSource> staged = StagingSource::adopt(std::move(copy.fd), clock);
    if (download && (!source || !copyContent(*source, fetchSize, *staged, stop))) {
        staged.reset();
        copy.discard();
        if (stop.stop_requested()) return VolumeError{EINTR};
        note(fmt::format("drive: couldn't download {} to edit it", stored->entry.name));
        return VolumeError{EIO};
    }

    if (editCopied_) editCopied_();
    holdPoint("edit-copied");
    {
        std::lock_guard guard(lock);
        // The fetch ran without the volume lock: the file may have been
        // removed, or taken other content, meanwhile. Such a fetch is not
        // the file's content and is thrown away: a removed file is not
        // brought back (ENOENT), one with new content is fetched again
        // (EAGAIN to the caller's loop). A rename keeps the fetch.
        auto* entry = catalog.find(fileId);
        bool shown = entry && entry->state != DriveEntry::State::deleting && items.withEntry(fileId) == item;
        bool same = shown && entry->state == DriveEntry::State::uploaded &&
                    entry->contentIdentifier() == stored->entry.contentIdentifier();
        if (!same) {
            staged.reset();
            copy.discard();
            note(
                fmt::format("drive: {} changed while it was fetched for editing; fetch discarded", stored->entry.name));
            return VolumeError{shown ? EAGAIN : ENOENT};
        }
        if (auto named = copy.name(staged->fd()); !named) {
            staged.reset();
            copy.discard();
            note(fmt::format("drive: couldn't stage {} to edit it (errno {})", stored->entry.name, named.error()));
            return VolumeError{EIO};
        }
        // The stream of the uploaded version, if it streamed, is done with;
        // left, it would take the new version for a live stream.
        dropStream(fileId);
        startRewrite(*entry, staged->size());
        items.setSource(*item, staged);
        dirty.insert(fileId);
        catalogChanged({fileId});
    }
    if (download) {
        note(fmt::format("drive: editing {} (downloaded {} bytes); new version will upload on close",
                         stored->entry.name, fetchSize));
    } else {
        note(fmt::format("drive: editing {} (rewritten from empty); new version will upload on close",
                         stored->entry.name));
    }
    return {};
}

}  // namespace tarnu
