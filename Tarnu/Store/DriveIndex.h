#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tarnu/Store/DriveCatalog.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// Lookups of one local catalogue by path and by parent, rebuilt from a freshly
// read catalogue whenever a caller needs them and never stored.
struct DriveIndex {
    // Every entry not being deleted under its path inside the drive: the
    // names of its known ancestors and its own, joined by "/". A later entry
    // with the same path replaces an earlier one.
    std::map<std::string, DriveEntry> byPath;
    // For every folder id, the entries not being deleted that name it as
    // parent, in catalogue order. Top-level entries are in no list.
    std::map<UUID, std::vector<DriveEntry>> children;

    // Broken parent links still give an index: a missing ancestor ends the
    // path where it is, and a loop ends before a name repeats. Ancestors
    // being deleted still lend their names.
    explicit DriveIndex(const DriveCatalog& catalog);

    // Every entry below the folder at any depth that is not a folder: the
    // folder's own files first, then its last child folder's subtree, back to
    // its first. Nothing for a file's id or an unknown id.
    std::vector<DriveEntry> descendants(const UUID& folder) const;
};

// The folder of a stored object in the chunk cache: the chunk cache folder in
// the shared container, then the SHA-256 of the name the cache knows the
// object by. Absent without a container; does not touch the disk.
std::optional<std::filesystem::path> chunkFolder(std::string_view cacheName);

// True when the chunk cache holds every chunk of the entry's content. Lists
// one folder and parses the chunk file names ("<index>.<class>") without
// opening any; false whenever a definite yes is not possible. Any thread.
bool isFullyCached(const DriveEntry& entry);

// The marks the file-manager extension and the launcher put on files.
enum class Badge { uploading, cloud, local, comments, mention };

inline constexpr std::array<Badge, 5> allBadges{Badge::uploading, Badge::cloud, Badge::local, Badge::comments,
                                                Badge::mention};

std::string_view rawValue(Badge badge);
// Exactly one of the five texts, case-sensitive.
std::optional<Badge> parseBadge(std::string_view text);

}  // namespace tarnu
