/*
 * Turns a flat list of catalogue entries into lookups by path and by parent, and judges from file
 * names alone whether an entry's content is completely in the chunk cache. The index is built in
 * one pass over the entries and holds copies, so it outlives the catalogue it came from.
 * descendants() then walks the parent lists without going back to the catalogue. The badge texts
 * at the end are a separate small table, read in both directions.
 */
#include "Tarnu/Store/DriveIndex.h"

#include <charconv>
#include <deque>
#include <set>
#include <system_error>
#include <unordered_map>

#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Reader/DiskChunkCache.h"

namespace tarnu {

DriveIndex::DriveIndex(const DriveCatalog& catalog) {
    std::unordered_map<UUID, const DriveEntry*> lookup;
    lookup.reserve(catalog.entries.size());
    // Entries being deleted are included here, since their names may still be needed in a child's
    // path. With a duplicate id the first entry stays. The pointers lead into the catalogue and
    // are used during construction alone.
    for (auto& entry : catalog.entries) lookup.try_emplace(entry.fileId, &entry);

    for (auto& entry : catalog.entries) {
        if (entry.state == DriveEntry::State::deleting) continue;
        std::deque<const std::string*> names{&entry.name};
        // Starting with the entry's own id ends the walk at once for an entry that names itself as
        // parent.
        std::set<UUID> visited{entry.fileId};
        auto cursor = entry.parentId;
        while (cursor && !visited.contains(*cursor)) {
            auto found = lookup.find(*cursor);
            if (found == lookup.end()) break;
            // Walking upwards meets the nearest folder first, so names go in at the front: c.txt
            // in b in a gives "a/b/c.txt".
            names.push_front(&found->second->name);
            visited.insert(*cursor);
            cursor = found->second->parentId;
        }
        std::string path;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) path += '/';
            path += *names[i];
        }
        byPath.insert_or_assign(std::move(path), entry);
        // Two entries with the same path both stay in this list, though byPath keeps just the
        // later one.
        if (entry.parentId) children[*entry.parentId].push_back(entry);
    }
}

std::vector<DriveEntry> DriveIndex::descendants(const UUID& folder) const {
    std::vector<DriveEntry> result;
    std::vector<UUID> stack{folder};
    std::set<UUID> visited;
    while (!stack.empty()) {
        auto id = stack.back();
        stack.pop_back();
        // Parent links may form a loop; a folder met a second time is skipped, which ends the walk
        // and keeps its files from being listed twice.
        if (!visited.insert(id).second) continue;
        auto found = children.find(id);
        if (found == children.end()) continue;
        for (auto& child : found->second) {
            if (child.state == DriveEntry::State::folder)
                stack.push_back(child.fileId);
            else
                result.push_back(child);
        }
    }
    return result;
}

std::optional<std::filesystem::path> chunkFolder(std::string_view cacheName) {
    auto container = AppGroupContainer::location();
    if (!container) return std::nullopt;
    return DiskChunkCache::folderIn(*container) / DiskChunkCache::folderName(ObjectID(std::string(cacheName)));
}

bool isFullyCached(const DriveEntry& entry) {
    // An empty file has no chunks to find, and a chunk size of zero would divide by zero below.
    if (entry.size == 0 || entry.chunkSize <= 0) return false;
    // The folder the file-system program fills: restricted content is cached
    // under its own name, so the plain content id would never be found.
    auto folder = chunkFolder(entry.cacheName());
    if (!folder) return false;
    std::error_code error;
    std::filesystem::directory_iterator listing(*folder, error);
    if (error) return false;
    auto chunkSize = static_cast<std::uint64_t>(entry.chunkSize);
    // Rounds up without the overflow that adding chunkSize - 1 first could cause. 2,500,000 bytes
    // in chunks of 1,048,576 need 2 full chunks and a partial one, so 3, with indexes 0 to 2.
    std::uint64_t needed = entry.size / chunkSize + (entry.size % chunkSize != 0);
    // A set, because files with the same index and different endings must count as one chunk.
    std::set<std::uint64_t> present;
    for (auto it = listing; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) return false;
        auto name = it->path().filename().string();
        std::string_view view(name);
        // The first non-empty piece between full stops.
        std::size_t start = view.find_first_not_of('.');
        if (start == std::string_view::npos) continue;
        // Without a further full stop the length is very large, and substr cuts it to the rest of
        // the name.
        auto piece = view.substr(start, view.find('.', start) - start);
        std::uint64_t index = 0;
        auto [end, failure] = std::from_chars(piece.data(), piece.data() + piece.size(), index);
        // The whole piece must be a number: "12a" stops early at the "a" and is passed over, as is
        // a number too large for 64 bits.
        if (failure != std::errc() || end != piece.data() + piece.size()) continue;
        // Indexes past the end are ignored, so a leftover chunk can't stand in for a missing one.
        if (index < needed) present.insert(index);
    }
    return present.size() == needed;
}

namespace {
constexpr std::array<std::pair<Badge, std::string_view>, 5> badgeTexts{{
    {Badge::uploading, "uploading"},
    {Badge::cloud, "cloud"},
    {Badge::local, "local"},
    {Badge::comments, "comments"},
    {Badge::mention, "mention"},
}};
}  // namespace

std::string_view rawValue(Badge badge) {
    for (auto& [value, text] : badgeTexts)
        if (value == badge) return text;
    return {};
}

std::optional<Badge> parseBadge(std::string_view text) {
    for (auto& [value, raw] : badgeTexts)
        if (raw == text) return value;
    return std::nullopt;
}

}  // namespace tarnu
