#pragma once

// How the drive client's slash-separated paths map onto a catalogue, which is
// a flat map of items that point to their parent by id. Pure value code: no
// input or output, no locks; any thread may call it on values it owns.
//
// The top of a drive has no item: a parent id of none stands for it.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Drive/DriveClientError.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

namespace DrivePath {

// The components of a path: empty pieces (leading, trailing or doubled "/")
// and "." pieces are dropped; "" and "/" give none. Throws badPath with the
// whole path when a ".." piece is present, so no path from a caller can climb
// out of the folder it names.
std::vector<std::string> components(std::string_view path);

// Checks a name about to be given to a new or moved item: badPath with the
// name when it is empty, ".", ".." or contains "/".
void validateName(std::string_view name);

// The components joined by "/".
std::string joined(const std::vector<std::string>& components, std::size_t count);
std::string joined(const std::vector<std::string>& components);

}  // namespace DrivePath

// "v/" and the item's content id, or its own id when it has none, in lower
// case; without the workspace or access prefix of a full object key.
std::string objectKey(const SyncItem& item);

// A catalogue as read, with its live (not deleted) items. A value copy: later
// changes to the drive never reach a snapshot already taken.
struct DriveSnapshot {
    SyncManifest manifest;
    SyncItems live;

    DriveSnapshot() = default;
    explicit DriveSnapshot(SyncManifest manifest);

    // The live item of that name directly in the parent (none: the top).
    // Names match when canonically equivalent; among several matches the one
    // with the smallest upper-case id text wins, whatever the map order.
    static std::optional<SyncItem> child(std::string_view name, const std::optional<UUID>& parent,
                                         const SyncItems& items);
    // The item the components name, none for no components (the top).
    // Throws notAFolder with the path of a file that a later component would
    // have to be inside, and notFound with the path up to the first component
    // that matches nothing.
    static std::optional<SyncItem> lookup(const std::vector<std::string>& components, const SyncItems& items);
    std::optional<SyncItem> resolve(const std::vector<std::string>& components) const;
    std::optional<SyncItem> resolve(std::string_view path) const;

    // The live items directly in a folder: folders first, each group in the
    // file manager's order (case-insensitive, digits by numeric value, in the
    // user's locale); equal names in text order of their ids.
    std::vector<SyncItem> children(const std::optional<UUID>& parent) const;
    // Every live item below a folder, depth first: each child, then its own
    // descendants. Items on a parent loop are never reached twice.
    std::vector<SyncItem> descendants(const std::optional<UUID>& parent) const;
    // The item's path over every item of the catalogue, deleted ones included.
    std::string path(const SyncItem& item) const;

    // The id and the ids of every item whose chain of parents leads to it.
    static std::set<UUID> subtree(const UUID& id, const SyncItems& items);

    bool operator==(const DriveSnapshot&) const = default;
};

// Orders two names as the file manager lists them (see children()).
bool finderBefore(std::string_view a, std::string_view b);

namespace core {

// A catalogue item with its path in the drive, as the drive client answers
// it. Not the local store's catalog.json entry of the same short name.
struct DriveEntry {
    SyncItem item;
    std::string path;

    bool operator==(const DriveEntry&) const = default;
};

}  // namespace core

}  // namespace tarnu
