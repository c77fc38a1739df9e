#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Store/StoreJSON.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// One file or folder of a mounted drive's local catalogue, and where its
// content stands between this computer and the object store.
struct DriveEntry {
    enum class State {
        // Being written here; the bytes go to Staging/<id>.
        writing,
        // Closed after writing; the staged copy waits for the uploader.
        pending,
        // In the object store, read by streaming from `url`.
        uploaded,
        // Removed; waits for the application's "deleted" result.
        deleting,
        // System clutter that never leaves this computer.
        localOnly,
        folder,
    };

    // The last re-chunked copy the file took over.
    struct Rechunk {
        UUID from;
        UUID to;
        StoreDate at{};
        bool operator==(const Rechunk&) const = default;
    };

    // Chunk size the file-system program gives a new file.
    static constexpr std::int64_t newFileChunkSize = 1'048'576;

    UUID fileId;
    std::string name;
    std::optional<UUID> parentId;
    std::uint64_t size = 0;
    std::int64_t version = 1;
    State state = State::writing;
    StoreDate created{};
    StoreDate modified{};
    std::int64_t chunkSize = 0;
    std::optional<std::string> url;
    std::optional<StoreDate> urlExpires;
    std::optional<UUID> contentId;
    std::optional<std::vector<UUID>> replacedContentIds;
    std::optional<std::int64_t> keyVersion;
    std::optional<std::string> keyScope;
    std::optional<UUID> keyAccess;
    std::optional<Rechunk> rechunk;

    // A new file (state localOnly for a clutter name) or folder: version 1,
    // size 0, created and modified `now`, nothing optional.
    static DriveEntry newFile(UUID fileId, std::string name, std::optional<UUID> parentId, StoreDate now);
    static DriveEntry newFolder(UUID fileId, std::string name, std::optional<UUID> parentId, StoreDate now);

    // `contentId`, or `fileId` when there is none.
    const UUID& contentIdentifier() const { return contentId ? *contentId : fileId; }

    // The key of the content object: "v/<id>" in the personal workspace (no
    // workspace id); "workspaces/<ws>/d/<access>/v/<id>" for restricted
    // content with an access id; else "workspaces/<ws>/v/<id>". Ids in lower
    // case, the workspace id as given.
    std::string objectKey(const std::optional<std::string>& workspaceId) const;

    // The name the chunk cache knows the content by: the lower-case content
    // id, with ".r" for restricted content.
    std::string cacheName() const;

    // `url` when it may be fetched (see isUsableDownloadURL), else nothing.
    std::optional<std::string> downloadURL() const;

    bool operator==(const DriveEntry&) const = default;
};

std::string_view rawValue(DriveEntry::State state);
// Exactly one of the six texts, case-sensitive.
std::optional<DriveEntry::State> parseDriveEntryState(std::string_view text);

void to_json(nlohmann::json& out, const DriveEntry::Rechunk& rechunk);
void from_json(const nlohmann::json& in, DriveEntry::Rechunk& rechunk);
// Optional fields that are absent are left out. Reading throws StoreError.
void to_json(nlohmann::json& out, const DriveEntry& entry);
void from_json(const nlohmann::json& in, DriveEntry& entry);

// A drive's "catalog.json". The file-system program is its only writer; the
// application and the file-manager extension read it and never write back.
struct DriveCatalog {
    std::vector<DriveEntry> entries;

    // The entries by id, the first entry with an id winning.
    using Lookup = std::unordered_map<UUID, const DriveEntry*>;
    static Lookup lookup(const std::vector<DriveEntry>& entries);

    // The entry's folder names and its own name joined by "/". The walk up
    // the parents stops at a parent that is not in `entries` (the first entry
    // with an id wins) and at an id already met, so a loop ends. Nothing when
    // the path is longer than maxPathBytes: another computer's tree that deep
    // cannot be opened under a mount point and counts as an unsafe name.
    static std::optional<std::string> path(const DriveEntry& entry, const Lookup& entries);
    // The same with entries found by `find` (nothing for an id not held), for
    // a caller that keeps an index of its own.
    using Finder = std::function<const DriveEntry*(const UUID&)>;
    static std::optional<std::string> path(const DriveEntry& entry, const Finder& find);
    static std::optional<std::string> path(const DriveEntry& entry, const std::vector<DriveEntry>& entries);

    // The catalogue of the drive, catalog.json with the changes of its
    // journals applied (see CatalogJournal), or nothing when catalog.json is
    // missing or any part of it is unreadable (never a partial catalogue).
    static std::optional<DriveCatalog> load(const DriveScope& scope);
    // Writes the whole catalogue atomically, making the drive's folder first
    // (the file-system program's saves go through CatalogJournal instead).
    // Nothing without a container; failures are ignored (the next change
    // saves again). Answers whether catalog.json was written.
    bool save(const DriveScope& scope) const;

    // The file's text (shared encoder) and its reading; decode throws StoreError.
    std::string encode() const;
    static DriveCatalog decode(const nlohmann::json& document);

    bool operator==(const DriveCatalog&) const = default;
};

void to_json(nlohmann::json& out, const DriveCatalog& catalog);
void from_json(const nlohmann::json& in, DriveCatalog& catalog);

}  // namespace tarnu
