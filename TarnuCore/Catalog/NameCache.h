#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCrypto/UUID.h"

namespace tarnu {

// Makes the kernel forget stale answers about a mounted volume after changes
// from other computers were applied to it: names that were removed or moved
// away may still resolve, and names just added may still count as missing.
//
// Two functions work out, from a merge's changes, the names that became
// obsolete and the folders whose contents changed; the other two touch the
// mounted volume. Names come from other computers, so every path is taken
// apart into components that must each be a plain entry name, and all file
// system work is relative to a descriptor of the volume's root without
// following symbolic links. No state; any thread; the file-system functions
// block.
namespace NameCache {

// Created and removed again in a folder to make its names looked up afresh.
inline constexpr std::string_view probeName = "._tarnu-refresh";

// A path that used to name an item, relative to the volume's root.
struct OldName {
    std::string path;
    bool folder = false;

    bool operator==(const OldName&) const = default;
};

// What the name cache reads of a catalogue item.
struct Entry {
    UUID id;
    std::optional<UUID> parentId;
    std::string name;
    bool folder = false;

    bool operator==(const Entry&) const = default;
};

// What the name cache reads of a catalogue change: its kind, the item after
// the change and, when the change carries it, the item before.
struct Change {
    enum class Kind { add, update, remove };

    Kind kind = Kind::add;
    Entry item;
    std::optional<Entry> expected;

    bool operator==(const Change&) const = default;
};

// The drive path of an id in the merged catalogue; "" for an id it does not hold.
using PathOf = std::function<std::string(const UUID&)>;

// The names the changes made obsolete, deepest first (equal depths keep the
// order of their changes), so a folder's old contents come before the
// folder. An old item whose own name is not a plain entry name is left out.
std::vector<OldName> oldNames(const std::vector<Change>& changes, const PathOf& pathOf);

// The folders whose listings the changes touched, "" for the root; distinct
// under canonical equivalence and in ascending text order.
std::vector<std::string> folders(const std::vector<Change>& changes, const PathOf& pathOf);

// Lists the names in an open folder; nothing when the listing fails.
using ListFolder = std::function<std::optional<std::vector<std::string>>(int folder)>;

// For each old name, in the order given, under the volume root `root`: when
// the parent folder no longer lists the name (compared after canonical
// composition) but it still resolves, removes it (rmdir for a folder, unlink
// for a file). Every failure ends the work on that one name only; paths with
// an empty, ".", ".." component or a NUL are skipped. `list` replaces the
// folder listing (tests stand in a volume whose kernel remembers too much).
void forgetRemovedNames(const std::vector<OldName>& names, const std::filesystem::path& root);
void forgetRemovedNames(const std::vector<OldName>& names, const std::filesystem::path& root, const ListFolder& list);

// Creates and removes the probe file in the folder at `folderPath` ("" for
// the root) under `root`, removing a probe left by an earlier run first.
// True when the probe could be created; false when the folder is missing,
// reached through a symbolic link, read-only or the path is unsafe.
bool forgetMissingNames(const std::filesystem::path& root, std::string_view folderPath);

}  // namespace NameCache
}  // namespace tarnu
