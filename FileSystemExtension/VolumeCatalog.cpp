#include "FileSystemExtension/VolumeCatalog.h"

#include <algorithm>

namespace tarnu {

void VolumeCatalog::replaceEntries(std::vector<DriveEntry> entries) {
    entries_ = std::move(entries);
    indexed_ = false;
}

void VolumeCatalog::reindex() const {
    index_.clear();
    index_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].fileId, i);
    indexed_ = true;
}

const DriveEntry* VolumeCatalog::find(const UUID& fileId) const {
    if (!indexed_) reindex();
    auto found = index_.find(fileId);
    return found == index_.end() ? nullptr : &entries_[found->second];
}

DriveEntry* VolumeCatalog::find(const UUID& fileId) {
    return const_cast<DriveEntry*>(std::as_const(*this).find(fileId));
}

void VolumeCatalog::append(DriveEntry entry) {
    entries_.push_back(std::move(entry));
    if (indexed_) index_.emplace(entries_.back().fileId, entries_.size() - 1);
}

std::size_t VolumeCatalog::removeAll(const UUID& fileId) {
    auto count = std::erase_if(entries_, [&](const DriveEntry& entry) { return entry.fileId == fileId; });
    if (count > 0) indexed_ = false;
    return count;
}

void VolumeCatalog::save(const DriveScope& scope) const { DriveCatalog{entries_}.save(scope); }

}  // namespace tarnu
