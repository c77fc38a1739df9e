#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "Tarnu/Store/DriveCatalog.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// The volume's copy of the drive's catalogue with an index by file id, so
// that finding an entry does not walk 100,000 of them. The first entry with
// a file id is that file's entry. Not thread-safe: the volume lock guards it.
//
// Rewriting catalog.json after every create and close of a copy of many
// small files costs more than the copy, so changes may reach it in batches.
// Until its batch is saved a change is kept in the drive's catalog.journal,
// one line per changed entry appended at once, which the next load applies
// on top of catalog.json: a file closed before the process ended is not lost.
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
    // Writes catalog.json of the drive (atomically; failures leave the old
    // file), taking in what the journals held. Answers whether it was
    // written.
    bool save(const DriveScope& scope);

    // Appends the entry with that id as it is now (or its removal, when no
    // entry has it) to the drive's catalog.journal. Failures are ignored:
    // the next save still writes the change.
    void journal(const DriveScope& scope, const UUID& fileId);
    // Applies the drive's journals to the entries (read from catalog.json
    // just before); a line cut short by a crash ends its file's replay.
    // Answers how many changes were applied.
    std::size_t replayJournal(const DriveScope& scope);
    // Whether the journals held anything at the last replay, a line cut
    // short included: only a save empties them.
    bool journalsHeldBytes() const { return journalsHeldBytes_; }
    // Whether catalog.json holding these bytes says just what the entries
    // say, byte for byte as a save would write it.
    bool savedAs(ByteView stored) const;
    // For a save made outside the volume lock from a copy of the entries:
    // the journal's lines so far move aside, dropped when that copy takes
    // catalog.json's place (CatalogJournal::replaceCatalog; the next load
    // applies them otherwise); later changes go to a new journal.
    void rotateJournal(const DriveScope& scope);
    // Makes what the journal holds durable (a person's fsync).
    void syncJournal() const;
    // Journal lines written since the last save.
    std::size_t journaled() const { return journaled_; }

  private:
    void reindex() const;
    bool openJournal(const DriveScope& scope);
    std::size_t replay(const std::optional<std::filesystem::path>& location);

    std::vector<DriveEntry> entries_;
    mutable std::unordered_map<UUID, std::size_t> index_;
    mutable bool indexed_ = false;
    UniqueFd journal_;
    std::size_t journaled_ = 0;
    bool journalsHeldBytes_ = false;
};

}  // namespace tarnu
