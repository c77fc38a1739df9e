#include "TarnuCore/Catalog/SyncManifest.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "TarnuCore/Catalog/CatalogJSON.h"
#include "TarnuCore/Catalog/CatalogLabels.h"
#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCore/Catalog/DriveSync.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCrypto/Manifest.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

using nlohmann::json;

namespace {

std::string sentence(CatalogError::Case kind, const std::string& detail) {
    switch (kind) {
        case CatalogError::Case::dataCorrupted:
            return "The data couldn't be read because it isn't in the correct format.";
        case CatalogError::Case::unknownKeyScope:
            return "unknown keyScope " + detail;
        case CatalogError::Case::invalidValue:
            return "The data couldn't be written because it isn't in the correct format.";
    }
    return "The catalogue could not be read.";
}

}  // namespace

CatalogError::CatalogError(Case kind, std::string detail)
    : std::runtime_error(sentence(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

CatalogError CatalogError::unknownKeyScope(std::string_view text) {
    return CatalogError(Case::unknownKeyScope, std::string(text));
}

std::string_view rawValue(KeyScope scope) {
    switch (scope) {
        case KeyScope::team:
            return "team";
        case KeyScope::drive:
            return "drive";
        case KeyScope::restricted:
            return "restricted";
        case KeyScope::folder:
            return "folder";
    }
    return "team";
}

std::optional<KeyScope> parseKeyScope(std::string_view raw) {
    for (auto scope : allKeyScopes)
        if (rawValue(scope) == raw) return scope;
    return std::nullopt;
}

int rank(KeyScope scope) {
    switch (scope) {
        case KeyScope::team:
            return 0;
        case KeyScope::folder:
            return 1;
        case KeyScope::drive:
            return 2;
        case KeyScope::restricted:
            return 3;
    }
    return 0;
}

std::string_view rawValue(CatalogChange::Kind kind) {
    switch (kind) {
        case CatalogChange::Kind::add:
            return "add";
        case CatalogChange::Kind::update:
            return "update";
        case CatalogChange::Kind::remove:
            return "remove";
    }
    return "add";
}

std::optional<CatalogChange::Kind> parseChangeKind(std::string_view raw) {
    for (auto kind : {CatalogChange::Kind::add, CatalogChange::Kind::update, CatalogChange::Kind::remove})
        if (rawValue(kind) == raw) return kind;
    return std::nullopt;
}

void sortInTextOrder(std::vector<UUID>& ids) { std::stable_sort(ids.begin(), ids.end()); }

// ---- Item queries ----

std::vector<std::pair<UUID, ContentKey>> SyncItem::contentKeys() const {
    std::vector<std::pair<UUID, ContentKey>> out;
    if (contentId) out.emplace_back(*contentId, contentKey());
    for (auto& version : history) out.emplace_back(version.contentId, version.contentKey());
    return out;
}

std::vector<UUID> SyncItem::references() const {
    std::vector<UUID> out;
    if (contentId) out.push_back(*contentId);
    for (auto& version : history) out.push_back(version.contentId);
    for (auto& record : rechunked)
        if (record.keep) out.push_back(record.contentId);
    return out;
}

bool SyncItem::isRechunk(const SyncItem& other) const {
    if (folder || other.folder || !other.contentId) return false;
    if (contentId == other.contentId || size != other.size) return false;
    return std::any_of(rechunked.begin(), rechunked.end(),
                       [&](const SyncRechunk& record) { return record.contentId == *other.contentId; });
}

std::optional<std::string> SyncItem::cacheKey() const {
    if (!contentId) return std::nullopt;
    auto key = contentId->lowercased();
    if (keyScope == KeyScope::restricted) key += ".r";
    return key;
}

// ---- Catalogue queries ----

std::vector<UUID> SyncManifest::references(const SyncItems& items) {
    std::vector<UUID> out;
    for (auto& [id, item] : items) {
        auto some = item.references();
        out.insert(out.end(), some.begin(), some.end());
    }
    return out;
}

std::string SyncManifest::path(const UUID& id) const {
    auto it = items.find(id);
    if (it == items.end()) return "";
    std::vector<const std::string*> names{&it->second.name};
    std::unordered_set<UUID> seen{id};
    auto parent = it->second.parentId;
    // Parent links come from other computers and may loop; each id is climbed once.
    while (parent && !seen.count(*parent)) {
        auto up = items.find(*parent);
        if (up == items.end()) break;
        names.push_back(&up->second.name);
        seen.insert(*parent);
        parent = up->second.parentId;
    }
    std::string out;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (!out.empty() || name != names.rbegin()) out += '/';
        out += **name;
    }
    return out;
}

namespace {

// Paths built from their parents' and remembered, with the ones longer than
// maxPathBytes marked instead of built.
class BoundedPaths {
  public:
    explicit BoundedPaths(const SyncItems& items) : items_(items) { memo_.reserve(items.size()); }

    // Nothing when the path is too long.
    const std::optional<std::string>& of(const UUID& id) {
        if (auto known = memo_.find(id); known != memo_.end()) return known->second;
        // Climb to the first item whose path is known, the top, a missing
        // parent or a loop; then build the climbed paths from the top down.
        auto& chain = chain_;
        auto& onChain = onChain_;
        chain.clear();
        onChain.clear();
        const std::optional<std::string>* above = nullptr;  // none: the top
        for (auto* item = &items_.at(id);;) {
            onChain.emplace(item->id, chain.size());
            chain.push_back(item);
            if (!item->parentId) break;
            if (auto known = memo_.find(*item->parentId); known != memo_.end()) {
                above = &known->second;
                break;
            }
            auto up = items_.find(*item->parentId);
            if (up == items_.end()) break;
            if (auto loop = onChain.find(up->first); loop != onChain.end()) {
                // Each member of a loop has a path of its own (the loop read
                // from that member); such input is rare, so walk each one.
                for (auto i = loop->second; i < chain.size(); ++i) memo_[chain[i]->id] = literal(*chain[i]);
                above = &memo_.at(up->first);
                chain.resize(loop->second);
                break;
            }
            item = &up->second;
        }
        for (auto i = chain.size(); i-- > 0;) {
            std::optional<std::string> path;
            if (!above) {
                path = chain[i]->name;
            } else if (*above && above->value().size() + 1 + chain[i]->name.size() <= maxPathBytes) {
                path.emplace();
                path->reserve(above->value().size() + 1 + chain[i]->name.size());
                path->append(**above).append(1, '/').append(chain[i]->name);
            }
            if (path && path->size() > maxPathBytes) path.reset();
            above = &(memo_[chain[i]->id] = std::move(path));
        }
        return memo_.at(id);
    }

  private:
    // SyncManifest::path, giving up once the names exceed the limit.
    std::optional<std::string> literal(const SyncItem& start) const {
        std::vector<const std::string*> names{&start.name};
        std::unordered_set<UUID> seen{start.id};
        std::size_t length = start.name.size();
        for (auto parent = start.parentId; parent && !seen.count(*parent);) {
            auto up = items_.find(*parent);
            if (up == items_.end()) break;
            length += 1 + up->second.name.size();
            if (length > maxPathBytes) return std::nullopt;
            names.push_back(&up->second.name);
            seen.insert(up->first);
            parent = up->second.parentId;
        }
        if (length > maxPathBytes) return std::nullopt;
        std::string out;
        for (auto name = names.rbegin(); name != names.rend(); ++name) {
            if (name != names.rbegin()) out += '/';
            out += **name;
        }
        return out;
    }

    const SyncItems& items_;
    std::unordered_map<UUID, std::optional<std::string>> memo_;
    // The climb's working lists, kept between calls.
    std::vector<const SyncItem*> chain_;
    std::unordered_map<UUID, std::size_t> onChain_;
};

}  // namespace

std::unordered_map<UUID, std::string> SyncManifest::livePaths() const {
    BoundedPaths paths(items);
    std::unordered_map<UUID, std::string> result;
    for (const auto& [id, item] : items) {
        if (item.deleted) continue;
        if (const auto& path = paths.of(id)) result.emplace(id, *path);
    }
    return result;
}

namespace {

bool withinDeletionWindow(CatalogTime a, CatalogTime b) {
    return std::abs((a - b).count()) <= CatalogClock::duration(DriveSync::deletedTogether).count();
}

}  // namespace

std::vector<SyncItem> SyncManifest::recentlyDeleted() const {
    std::vector<SyncItem> out;
    for (auto& [id, item] : items) {
        if (!item.deleted || item.isPurged()) continue;
        bool top = true;
        if (item.parentId) {
            auto parent = items.find(*item.parentId);
            if (parent != items.end() && parent->second.deleted && !parent->second.isPurged())
                top = !withinDeletionWindow(item.modified, parent->second.modified);
        }
        if (top) out.push_back(item);
    }
    std::stable_sort(out.begin(), out.end(), [](const SyncItem& a, const SyncItem& b) {
        if (a.modified != b.modified) return a.modified > b.modified;
        return b.id < a.id;
    });
    return out;
}

std::vector<SyncItem> SyncManifest::deletedGroup(const UUID& id) const {
    auto rootIt = items.find(id);
    if (rootIt == items.end() || !rootIt->second.deleted) return {};
    auto& root = rootIt->second;
    std::unordered_set<UUID> group{id};
    std::vector<SyncItem> out{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (auto& [itemId, item] : items) {
            if (!item.deleted || item.isPurged() || group.count(itemId)) continue;
            if (!item.parentId || !group.count(*item.parentId)) continue;
            if (!withinDeletionWindow(item.modified, root.modified)) continue;
            group.insert(itemId);
            out.push_back(item);
            grew = true;
        }
    }
    return out;
}

std::uint64_t SyncManifest::keptBytes() const {
    std::unordered_set<UUID> live;
    for (auto& [id, item] : items)
        if (!item.deleted && item.contentId) live.insert(*item.contentId);
    std::unordered_map<UUID, std::uint64_t> kept;
    for (auto& [id, item] : items) {
        if (item.deleted && !item.folder && item.contentId) kept.emplace(*item.contentId, item.size);
        for (auto& version : item.history) kept.emplace(version.contentId, version.size);
    }
    std::uint64_t total = 0;
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    for (auto& [contentId, size] : kept) {
        if (live.count(contentId)) continue;
        // Sizes come from other computers; a sum past the range stays at the top.
        total = size > most - total ? most : total + size;
    }
    return total;
}

// ---- Stored form ----

namespace {

// Keys of the stored document and of its items that this writer knows.
const std::set<std::string, std::less<>> documentKeys{"format", "entries", "items", "pruned"};
const std::set<std::string, std::less<>> itemKeys{
    "id",     "parentId",   "name",    "folder",     "contentId", "size", "chunkSize", "deleted",  "modified",
    "device", "deviceName", "history", "keyVersion", "keyScope",  "by",   "fileKey",   "rechunked"};

constexpr int currentFormat = 2;
// Items converted from the legacy form were last modified at the Unix epoch.
constexpr CatalogTime legacyModified = catalogTime(-CatalogClock::referenceOffset);
// Unknown values copied from an earlier copy are written back recursively;
// nothing this format writes comes near this depth.
constexpr std::size_t maximumPreviousDepth = 256;

[[noreturn]] void corrupt(std::string detail) {
    throw CatalogError(CatalogError::Case::dataCorrupted, std::move(detail));
}

struct Entry {
    std::int64_t chunkSize = 0;
    UUID fileId;
    std::string path;
    std::uint64_t plaintextSize = 0;
};

Entry readEntry(const json& in) {
    if (!in.is_object()) corrupt("an entry is not an object");
    auto field = [&](const char* key) -> const json& {
        auto it = in.find(key);
        if (it == in.end() || it->is_null()) corrupt(std::string("an entry lacks ") + key);
        return *it;
    };
    Entry entry;
    auto& chunkSize = field("chunkSize");
    if (chunkSize.is_number_unsigned() &&
        chunkSize.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        corrupt("an entry's chunkSize is out of range");
    if (!chunkSize.is_number_integer()) corrupt("an entry's chunkSize is not an integer");
    entry.chunkSize = chunkSize.get<std::int64_t>();
    auto& fileId = field("fileId");
    std::optional<UUID> parsed;
    if (fileId.is_string()) parsed = UUID::parse(fileId.get_ref<const std::string&>());
    if (!parsed) corrupt("an entry's fileId is not a UUID");
    entry.fileId = *parsed;
    auto& path = field("path");
    if (!path.is_string()) corrupt("an entry's path is not a text");
    entry.path = path.get<std::string>();
    auto& size = field("plaintextSize");
    if (!size.is_number_unsigned()) corrupt("an entry's plaintextSize is not an unsigned integer");
    entry.plaintextSize = size.get<std::uint64_t>();
    return entry;
}

json entryValue(const Entry& entry) {
    json out = json::object();
    out["chunkSize"] = entry.chunkSize;
    out["fileId"] = entry.fileId.uppercased();
    out["path"] = entry.path;
    out["plaintextSize"] = entry.plaintextSize;
    return out;
}

std::pair<std::string_view, std::string_view> splitAtLastSlash(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// Rebuilds the folder tree of a legacy document from its paths.
class LegacyConverter {
  public:
    SyncItems convert(const std::vector<Entry>& entries) {
        for (auto& entry : entries)
            if (!entry.path.empty() && entry.path.back() == '/')
                folderIds_[entry.path.substr(0, entry.path.size() - 1)] = entry.fileId;
        for (auto& entry : entries) {
            std::string_view path = entry.path;
            if (!path.empty() && path.back() == '/') {
                ensureFolder(path.substr(0, path.size() - 1));
                continue;
            }
            auto [parentPath, name] = splitAtLastSlash(path);
            SyncItem file;
            file.id = entry.fileId;
            file.parentId = ensureFolder(parentPath);
            file.name = std::string(name);
            file.contentId = entry.fileId;
            file.size = entry.plaintextSize;
            file.chunkSize = entry.chunkSize;
            file.modified = legacyModified;
            items_[entry.fileId] = std::move(file);
        }
        return std::move(items_);
    }

  private:
    UUID folderId(std::string_view path) {
        auto it = folderIds_.find(path);
        if (it != folderIds_.end()) return it->second;
        auto id = UUID::derived(std::string(legacyFolderLabel) + std::string(path));
        folderIds_.emplace(std::string(path), id);
        return id;
    }

    // Makes sure a folder item exists for the path and for every ancestor
    // missing from the catalogue; gives the folder's id, none for the top.
    // A loop rather than recursion: a path of many thousands of components
    // must not exhaust the stack.
    std::optional<UUID> ensureFolder(std::string_view path) {
        struct Missing {
            std::string_view name;
            UUID id;
        };
        std::vector<Missing> missing;
        std::optional<UUID> result;
        for (auto current = path; !current.empty();) {
            auto id = folderId(current);
            if (items_.count(id)) {
                result = id;
                break;
            }
            auto [parentPath, name] = splitAtLastSlash(current);
            missing.push_back({name, id});
            current = parentPath;
        }
        // Outermost first, so each folder's parent is settled before it.
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            SyncItem folder;
            folder.id = it->id;
            folder.parentId = result;
            folder.name = std::string(it->name);
            folder.folder = true;
            folder.modified = legacyModified;
            items_[it->id] = std::move(folder);
            result = it->id;
        }
        return result;
    }

    std::map<std::string, UUID, std::less<>> folderIds_;
    SyncItems items_;
};

// The listed entries, ordered by the composed form of their paths.
std::vector<Entry> sortedEntries(const SyncManifest& manifest) {
    std::vector<Entry> entries;
    // Paths too long for any computer to open stay out of the list: written,
    // a tree thousands of folders deep would grow with its depth squared.
    BoundedPaths paths(manifest.items);
    for (auto& [id, item] : manifest.items) {
        if (item.deleted) continue;
        auto& path = paths.of(id);
        if (!path) continue;
        Entry entry;
        entry.chunkSize = item.chunkSize;
        entry.fileId = item.contentId.value_or(item.id);
        entry.path.reserve(path->size() + 1);
        entry.path = *path;
        if (item.folder) entry.path += '/';
        entry.plaintextSize = item.folder ? 0 : item.size;
        entries.push_back(std::move(entry));
    }
    // Sorted by reference, with a composed copy only of the paths that are
    // not ASCII (an ASCII text is its own composed form).
    std::vector<std::string> composed;
    std::vector<std::pair<const std::string*, std::size_t>> keys;  // sort key, entry
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!isASCII(entries[i].path)) composed.push_back(composedForm(entries[i].path));
    for (std::size_t i = 0, next = 0; i < entries.size(); ++i)
        keys.emplace_back(isASCII(entries[i].path) ? &entries[i].path : &composed[next++], i);
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        if (*a.first != *b.first) return *a.first < *b.first;
        return a.second < b.second;
    });
    std::vector<Entry> sorted;
    sorted.reserve(entries.size());
    for (auto& [key, at] : keys) sorted.push_back(std::move(entries[at]));
    return sorted;
}

json freshDocument(const SyncManifest& manifest) {
    auto entries = sortedEntries(manifest);
    json document = json::object();
    auto& entryList = document["entries"] = json::array();
    for (auto& entry : entries) entryList.push_back(entryValue(entry));
    document["format"] = currentFormat;
    // The map is ordered by id bytes, which is the order of the id's text.
    auto& itemList = document["items"] = json::array();
    for (auto& [id, item] : manifest.items) itemList.push_back(item);
    if (manifest.pruned) document["pruned"] = secondsSince2001(*manifest.pruned);
    return document;
}

Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

namespace {

// About what an item and its entry take written: the output of a large
// catalogue is reserved once instead of copied through every doubling.
std::size_t expectedDocumentSize(const SyncManifest& manifest) { return 64 + manifest.items.size() * 512; }

// Writes the bytes of writeCatalogJSON(freshDocument(manifest)) member by
// member and hands them to `take` in pieces of about 64 KiB. A tree of the
// document (or of each item) would make a small allocation for every value,
// and on large catalogues the allocator costs more than the writing; the
// pieces let the caller seal the text as it comes instead of holding a
// second whole copy of it.
template <typename Take>
void writeDocument(const SyncManifest& manifest, Take&& take) {
    constexpr std::size_t pieceSize = 64 * 1024;
    std::string out;
    out.reserve(2 * pieceSize);
    auto handOn = [&] {
        if (out.size() < pieceSize) return;
        take(std::string_view(out));
        out.clear();
    };
    out += "{\"entries\":[";
    bool first = true;
    for (auto& entry : sortedEntries(manifest)) {
        if (!first) out += ',';
        first = false;
        CatalogObjectWriter object(out);
        object.number("chunkSize", entry.chunkSize);
        object.uuid("fileId", entry.fileId);
        object.text("path", entry.path);
        object.number("plaintextSize", entry.plaintextSize);
        object.close();
        handOn();
    }
    out += "],\"format\":";
    appendCatalogJSON(out, currentFormat);
    out += ",\"items\":[";
    first = true;
    // The map is ordered by id bytes, which is the order of the id's text.
    for (auto& [id, item] : manifest.items) {
        if (!first) out += ',';
        first = false;
        appendCatalogJSON(out, item);
        handOn();
    }
    out += ']';
    if (manifest.pruned) {
        out += ",\"pruned\":";
        appendCatalogJSON(out, secondsSince2001(*manifest.pruned));
    }
    out += '}';
    take(std::string_view(out));
}

}  // namespace

Bytes SyncManifest::encode() const {
    Bytes out;
    out.reserve(expectedDocumentSize(*this));
    writeDocument(*this, [&](std::string_view piece) { append(out, piece); });
    return out;
}

Bytes SyncManifest::encodeKeepingUnknownFieldsOf(std::optional<ByteView> previous) const {
    auto fresh = freshDocument(*this);
    if (!previous) return toBytes(writeCatalogJSON(fresh));
    json old;
    try {
        old = json::parse(previous->begin(), previous->end(), [](int depth, json::parse_event_t, json&) {
            if (static_cast<std::size_t>(depth) > maximumPreviousDepth) throw std::length_error("nested too deeply");
            return true;
        });
    } catch (const std::exception&) {
        return toBytes(writeCatalogJSON(fresh));
    }
    if (!old.is_object()) return toBytes(writeCatalogJSON(fresh));

    for (auto& [key, value] : old.items())
        if (!documentKeys.count(key) && !fresh.contains(key)) fresh[key] = value;

    auto oldItems = old.find("items");
    auto& freshItems = fresh["items"];
    auto allObjects = [](const json& list) {
        return std::all_of(list.begin(), list.end(), [](const json& item) { return item.is_object(); });
    };
    if (oldItems != old.end() && oldItems->is_array() && allObjects(*oldItems) && allObjects(freshItems)) {
        std::unordered_map<std::string, const json*> byId;
        for (auto& item : *oldItems) {
            auto id = item.find("id");
            if (id != item.end() && id->is_string()) byId.emplace(id->get<std::string>(), &item);
        }
        for (auto& item : freshItems) {
            auto match = byId.find(item["id"].get<std::string>());
            if (match == byId.end()) continue;
            for (auto& [key, value] : match->second->items())
                if (!itemKeys.count(key) && !item.contains(key)) item[key] = value;
        }
    }
    // Written by the same writer whether or not a key was copied: the bytes
    // equal encode() when nothing was.
    return toBytes(writeCatalogJSON(fresh));
}

SyncManifest SyncManifest::decode(ByteView document) {
    json root;
    try {
        root = json::parse(document.begin(), document.end());
    } catch (const json::exception& error) {
        corrupt(std::string("not JSON: ") + error.what());
    }
    if (!root.is_object()) corrupt("the document is not an object");

    if (auto format = root.find("format"); format != root.end() && !format->is_null() && !format->is_number_integer())
        corrupt("format is not an integer");
    auto entriesIt = root.find("entries");
    if (entriesIt == root.end() || !entriesIt->is_array()) corrupt("entries is missing or not a list");
    std::vector<Entry> entries;
    entries.reserve(entriesIt->size());
    for (auto& entry : *entriesIt) entries.push_back(readEntry(entry));
    std::optional<CatalogTime> pruned;
    if (auto it = root.find("pruned"); it != root.end() && !it->is_null()) {
        if (!it->is_number()) corrupt("pruned is not a time");
        pruned = catalogTime(it->get<double>());
    }

    SyncManifest manifest;
    auto itemsIt = root.find("items");
    if (itemsIt == root.end() || itemsIt->is_null()) {
        manifest.items = LegacyConverter().convert(entries);
        return manifest;
    }
    if (!itemsIt->is_array()) corrupt("items is not a list");
    for (auto& value : *itemsIt) {
        auto item = value.get<SyncItem>();
        auto [held, inserted] = manifest.items.try_emplace(item.id, item);
        // One id listed twice: the later change wins, the first on a tie.
        if (!inserted && item.modified > held->second.modified) held->second = std::move(item);
    }
    manifest.pruned = pruned;
    return manifest;
}

// Sealed as it is written: the whole text first would be one more buffer the
// size of the catalogue, and fresh memory of that size costs more to touch
// than the encryption.
Bytes SyncManifest::seal(const Vault& vault) const {
    auto sealer = Manifest::sealer(vault, expectedDocumentSize(*this));
    writeDocument(*this, [&](std::string_view piece) { sealer.add(asBytes(piece)); });
    return sealer.finish();
}

Bytes SyncManifest::sealKeepingUnknownFieldsOf(const Vault& vault, std::optional<ByteView> previous) const {
    return Manifest::seal(encodeKeepingUnknownFieldsOf(previous), vault);
}

SyncManifest SyncManifest::open(ByteView sealed, const Vault& vault) {
    return decode(Manifest::openJSON(sealed, vault));
}

}  // namespace tarnu
