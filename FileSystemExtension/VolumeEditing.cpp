#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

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

VolumeResult<> TarnuVolume::beginEditing(const ItemPtr& item, bool download) {
    std::lock_guard preparing(rewriteLock);
    if (!item || !item->entryID) return VolumeError{EPERM};
    auto fileId = *item->entryID;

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
    std::error_code ignored;
    std::filesystem::remove(*location, ignored);
    std::shared_ptr<StagingSource> staged;
    try {
        staged = StagingSource::open(*location, true, clock);
    } catch (const std::exception&) {
        return VolumeError{EIO};
    }
    if (download && (!source || !copyContent(*source, fetchSize, *staged))) {
        staged.reset();
        std::filesystem::remove(*location, ignored);
        note(fmt::format("drive: couldn't download {} to edit it", stored->entry.name));
        return VolumeError{EIO};
    }

    {
        std::lock_guard guard(lock);
        if (auto* entry = catalog.find(fileId)) startRewrite(*entry, staged->size());
        items.setSource(*item, staged);
        dirty.insert(fileId);
        saveCatalog();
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
