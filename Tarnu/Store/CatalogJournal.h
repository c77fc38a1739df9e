#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Tarnu/Store/DriveCatalog.h"
#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu {

// The changes a mounted drive took since its last save of catalog.json.
//
// The file-system program saves catalog.json for a batch of changes, not
// for each one: until its batch is saved, each change is a line of the
// drive's "catalog.journal", `{"put":<entry>}` or `{"drop":"<file id>"}`,
// appended at once. A save moves the journal aside as
// "catalog.journal.saving", writes catalog.json from a copy of the
// catalogue that holds those lines, and then drops the set-aside journal;
// later changes go to a new journal. The catalogue of the drive is
// catalog.json, then the lines of "catalog.journal.saving", then those of
// "catalog.journal". A line cut short (the program ended mid-append) ends
// the replay of its file.
namespace CatalogJournal {

inline constexpr std::string_view journalName = "catalog.journal";
inline constexpr std::string_view savingName = "catalog.journal.saving";
// The file a save writes before it takes catalog.json's place.
inline constexpr std::string_view nextCatalogName = ".catalog.json.next";
// A journal larger than this is not one the file-system program wrote (a
// batch holds at most a few thousand lines); it is not read into memory.
inline constexpr std::uintmax_t largestJournal = 512ull << 20;

// The line (newline included) that records the entry as it is now, or the
// removal of every entry with the id. Nothing when the entry cannot be
// written as JSON.
std::optional<std::string> putLine(const DriveEntry& entry);
std::string dropLine(const UUID& fileId);

// What the replay changes: the first entry with an id is that file's entry.
class Target {
  public:
    virtual DriveEntry* find(const UUID& fileId) = 0;
    virtual void append(DriveEntry entry) = 0;
    virtual void removeAll(const UUID& fileId) = 0;

  protected:
    ~Target() = default;
};

// Applies the lines of one journal file in order, up to the first line that
// is cut short or does not read. Answers how many were applied.
// `consumed`, when given, takes the length of the lines applied.
std::size_t apply(std::string_view text, Target& target, std::size_t* consumed = nullptr);
// The same on a plain list of entries, for readers of the catalogue.
std::size_t apply(std::string_view text, std::vector<DriveEntry>& entries, std::size_t* consumed = nullptr);

// Which journal files the drive has now, and how long they are: for a
// reader that keys a copy of the catalogue on catalog.json's time, which
// a change kept in a journal does not move.
std::string stamp(const DriveScope& scope);

// The saver's steps, each one step for a reader of the drive (see
// CatalogFiles). `rotate` sets the journal aside for a save; when an
// earlier save that failed left its set-aside lines, the journal's lines
// are added after them. `replaceCatalog` writes catalog.json and drops the
// set-aside journal its copy holds. Answer whether they did it.
bool rotate(const DriveScope& scope);
bool replaceCatalog(const DriveScope& scope, const DriveCatalog& catalog);

}  // namespace CatalogJournal

// The drive's catalog.json and its journals, opened as they stood together
// at one moment while the file-system program may be saving: read from
// these, the catalogue is one the drive really had, never an old
// catalog.json with the lines of a later batch but not those between.
class CatalogFiles {
  public:
    // Nothing when catalog.json is missing or cannot be opened.
    static std::optional<CatalogFiles> open(const DriveScope& scope);
    // The same for the drive folder at `folder`.
    static std::optional<CatalogFiles> open(const std::filesystem::path& folder);

    // catalog.json with the journals applied; nothing when catalog.json does
    // not read as a catalogue.
    std::optional<DriveCatalog> read();
    // The same with catalog.json's entries read by `decode` (nothing when
    // they do not read).
    using Decoder = std::function<std::optional<std::vector<DriveEntry>>(std::string_view)>;
    std::optional<std::vector<DriveEntry>> read(const Decoder& decode);

    // Whether the drive's files are still these, the journal holding no line
    // beyond what `read` took: a copy read from them is still the drive's
    // catalogue. The descriptors held keep the files' numbers from being
    // given to new files meanwhile.
    bool unchanged() const;
    // Brings `catalog`, read from these files, up to date when the only
    // change since is lines added to the journal; answers false when
    // anything else changed, and it must be read again from new files.
    bool readMore(DriveCatalog& catalog);

    const struct timespec& catalogModified() const { return catalog_.info.st_mtim; }

  private:
    struct File {
        UniqueFd fd;
        struct stat info {};
    };
    UniqueFd folder_;
    File catalog_;
    std::optional<File> saving_;
    std::optional<File> journal_;
    // The journal's length when read, and how much of it was applied.
    off_t journalRead_ = 0;
    off_t journalApplied_ = 0;
};

}  // namespace tarnu
