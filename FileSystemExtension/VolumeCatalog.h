#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "Tarnu/Store/DriveCatalog.h"

namespace tarnu {

// The volume's copy of the drive's catalogue with an index by file id, so
// that finding an entry does not walk 100,000 of them. The first entry with
// a file id is that file's entry. Not thread-safe: the volume lock guards it.
class VolumeCatalog {
  public:
    VolumeCatalog() = default;
    explicit VolumeCatalog(std::vector<DriveEntry> entries) : entries_(std::move(entries)) {}

    const std::vector<DriveEntry>& entries() const { return entries_; }
    // For changes that may touch file ids or the order; the index is rebuilt
    // on the next lookup.
    std::vector<DriveEntry>& mutableEntries() {
        indexed_ = false;
        return entries_;
    }
    void replaceEntries(std::vector<DriveEntry> entries);

    // The first entry with that id. The pointer stays valid until the next
    // change of the list; callers must not change its `fileId`.
    DriveEntry* find(const UUID& fileId);
    const DriveEntry* find(const UUID& fileId) const;

    void append(DriveEntry entry);
    // Removes every entry with that id; answers how many went.
    std::size_t removeAll(const UUID& fileId);

    std::size_t size() const { return entries_.size(); }
    DriveCatalog document() const { return DriveCatalog{entries_}; }
    // Writes catalog.json of the drive (atomically; failures leave the old file).
    void save(const DriveScope& scope) const;

  private:
    void reindex() const;

    std::vector<DriveEntry> entries_;
    mutable std::unordered_map<UUID, std::size_t> index_;
    mutable bool indexed_ = false;
};

}  // namespace tarnu
