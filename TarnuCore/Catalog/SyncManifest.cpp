#include "TarnuCore/Catalog/SyncManifest.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "TarnuCore/Catalog/CatalogJSON.h"
#include "TarnuCore/Catalog/CatalogLabels.h"
#include "TarnuCore/Catalog/CatalogReader.h"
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
        case CatalogError::Case::otherDrive:
            return "The file list stored for this drive is another drive's; not updating it.";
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

constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

// Paths built from their parents' and remembered, with the ones longer than
// maxPathBytes marked instead of built. The paths share one text and items
// are found by their place in the map's order: on large catalogues a string
// and a hash node per item cost more in the allocator than the paths do.
class BoundedPaths {
  public:
    explicit BoundedPaths(const SyncItems& items) {
        order_.reserve(items.size());
        ids_.reserve(items.size());
        for (auto& [id, item] : items) {
            ids_.push_back(id);
            order_.push_back(&item);
        }
        paths_.resize(items.size());
    }

    std::size_t size() const { return order_.size(); }
    const SyncItem& item(std::size_t at) const { return *order_[at]; }

    // The path of the item at this place of the map's order; nothing when it
    // is too long. The text is followed by a '/' (the path of a folder's
    // entry), and stays valid until the next call.
    std::optional<std::string_view> of(std::size_t at) {
        if (paths_[at].state == State::unknown) build(at);
        return known(at);
    }
    // The same for a place whose path was built before; valid while no
    // other path is built.
    std::optional<std::string_view> known(std::size_t at) const {
        auto& path = paths_[at];
        if (path.state != State::known) return std::nullopt;
        return std::string_view(text_.data() + path.offset, path.length);
    }

  private:
    enum class State : std::uint8_t { unknown, climbing, known, tooLong };
    struct Path {
        // While climbing: the place on the chain.
        std::size_t offset = 0;
        std::size_t length = 0;
        State state = State::unknown;
    };

    std::size_t position(const UUID& id) const {
        auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
        return it != ids_.end() && *it == id ? std::size_t(it - ids_.begin()) : none;
    }

    // Climb to the first item whose path is known, the top, a missing parent
    // or a loop; then build the climbed paths from the top down.
    void build(std::size_t start) {
        auto& chain = chain_;
        chain.clear();
        std::size_t above = none;  // none: the top
        for (auto at = start;;) {
            paths_[at] = {chain.size(), 0, State::climbing};
            chain.push_back(at);
            auto& parentId = order_[at]->parentId;
            if (!parentId) break;
            auto up = position(*parentId);
            if (up == none) break;
            if (paths_[up].state == State::climbing) {
                // Each member of a loop has a path of its own (the loop read
                // from that member); such input is rare, so walk each one.
                auto from = paths_[up].offset;
                for (auto i = from; i < chain.size(); ++i) literal(chain[i]);
                above = up;
                chain.resize(from);
                break;
            }
            if (paths_[up].state != State::unknown) {
                above = up;
                break;
            }
            at = up;
        }
        for (auto i = chain.size(); i-- > 0;) {
            auto& name = order_[chain[i]]->name;
            if (above == none) {
                store(chain[i], {}, name);
            } else if (auto parent = known(above); parent && parent->size() + 1 + name.size() <= maxPathBytes) {
                store(chain[i], *parent, name);
            } else {
                paths_[chain[i]].state = State::tooLong;
            }
            above = chain[i];
        }
    }

    // Writes prefix, '/' when there is a prefix, and name, then the '/' every
    // path is followed by. The prefix may lie in the text itself.
    void store(std::size_t at, std::string_view prefix, std::string_view name) {
        auto length = prefix.empty() ? name.size() : prefix.size() + 1 + name.size();
        if (length > maxPathBytes) {
            paths_[at].state = State::tooLong;
            return;
        }
        auto offset = text_.size();
        if (text_.capacity() < offset + length + 1) {
            // Kept as an offset: the prefix moves with the text.
            auto prefixAt = prefix.empty() ? 0 : std::size_t(prefix.data() - text_.data());
            text_.reserve(std::max(2 * text_.capacity(), offset + length + 1));
            if (!prefix.empty()) prefix = std::string_view(text_.data() + prefixAt, prefix.size());
        }
        if (!prefix.empty()) text_.append(prefix).append(1, '/');
        text_.append(name).append(1, '/');
        paths_[at] = {offset, length, State::known};
    }

    // SyncManifest::path, giving up once the names exceed the limit.
    void literal(std::size_t start) {
        auto* first = order_[start];
        std::vector<const std::string*> names{&first->name};
        std::unordered_set<UUID> seen{first->id};
        std::size_t length = first->name.size();
        for (auto parent = first->parentId; parent && !seen.count(*parent);) {
            auto up = position(*parent);
            if (up == none) break;
            length += 1 + order_[up]->name.size();
            if (length > maxPathBytes) {
                paths_[start].state = State::tooLong;
                return;
            }
            names.push_back(&order_[up]->name);
            seen.insert(*parent);
            parent = order_[up]->parentId;
        }
        std::string out;
        for (auto name = names.rbegin(); name != names.rend(); ++name) {
            if (name != names.rbegin()) out += '/';
            out += **name;
        }
        store(start, {}, out);
    }

    std::vector<UUID> ids_;
    std::vector<const SyncItem*> order_;
    std::vector<Path> paths_;
    std::string text_;
    // The climb's working list, kept between calls.
    std::vector<std::size_t> chain_;
};

}  // namespace

std::unordered_map<UUID, std::string> SyncManifest::livePaths() const {
    BoundedPaths paths(items);
    std::unordered_map<UUID, std::string> result;
    for (std::size_t at = 0; at < paths.size(); ++at) {
        if (paths.item(at).deleted) continue;
        if (auto path = paths.of(at)) result.emplace(paths.item(at).id, *path);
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

constexpr int currentFormat = 2;

// One entry of the written list: an item and its path (with the '/' of a
// folder), a view into the paths' text.
struct ListedEntry {
    std::string_view path;
    const SyncItem* item;
};

// The listed entries, ordered by the composed form of their paths. Paths
// too long for any computer to open stay out of the list: written, a tree
// thousands of folders deep would grow with its depth squared.
std::vector<ListedEntry> sortedEntries(BoundedPaths& paths) {
    // Every path is built before any is viewed: building moves the text.
    for (std::size_t at = 0; at < paths.size(); ++at)
        if (!paths.item(at).deleted) paths.of(at);
    std::vector<ListedEntry> entries;
    entries.reserve(paths.size());
    for (std::size_t at = 0; at < paths.size(); ++at) {
        auto& item = paths.item(at);
        if (item.deleted) continue;
        auto path = paths.known(at);
        if (!path) continue;
        entries.push_back({std::string_view(path->data(), path->size() + (item.folder ? 1 : 0)), &item});
    }
    // Sorted by reference, with a composed copy only of the paths that are
    // not ASCII (an ASCII text is its own composed form).
    std::vector<std::string> composed;
    std::vector<std::pair<std::string_view, std::size_t>> keys;  // sort key, entry
    keys.reserve(entries.size());
    for (auto& entry : entries)
        if (!isASCII(entry.path)) composed.push_back(composedForm(entry.path));
    for (std::size_t i = 0, next = 0; i < entries.size(); ++i)
        keys.emplace_back(isASCII(entries[i].path) ? entries[i].path : std::string_view(composed[next++]), i);
    std::sort(keys.begin(), keys.end());
    std::vector<ListedEntry> sorted;
    sorted.reserve(entries.size());
    for (auto& [key, at] : keys) sorted.push_back(entries[at]);
    return sorted;
}

}  // namespace

namespace {

// About what an item and its entry take written: the output of a large
// catalogue is reserved once instead of copied through every doubling.
std::size_t expectedDocumentSize(const SyncManifest& manifest) { return 64 + manifest.items.size() * 512; }

// Writes the document member by member and hands it to `take` in pieces of
// about 64 KiB: the bytes writeCatalogJSON gives for the tree of the
// document (the manifest's entries, format, items and pruned, with the
// unknown keys added where given). A tree of the document (or of each item)
// would make a small allocation for every value, and on large catalogues
// the allocator costs more than the writing; the pieces let the caller seal
// the text as it comes instead of holding a second whole copy of it.
template <typename Take>
void writeDocument(const SyncManifest& manifest, const UnknownFields::Fields* unknown, Take&& take) {
    constexpr std::size_t pieceSize = 64 * 1024;
    std::string out;
    out.reserve(2 * pieceSize);
    auto handOn = [&] {
        if (out.size() < pieceSize) return;
        take(std::string_view(out));
        out.clear();
    };
    static const UnknownFields::Fields noneKnown;
    if (!unknown) unknown = &noneKnown;
    // Unknown document keys go where their text sorts among the known ones.
    auto& extra = unknown->document;
    auto nextExtra = extra.begin();
    bool firstMember = true;
    // A member of the document; no key: the unknown keys left, then the end.
    auto member = [&](std::string_view key) {
        for (; nextExtra != extra.end() && (key.empty() || std::string_view(nextExtra.key()) < key); ++nextExtra) {
            out += firstMember ? '{' : ',';
            firstMember = false;
            appendCatalogJSON(out, json(nextExtra.key()));
            out += ':';
            appendCatalogJSON(out, nextExtra.value());
            handOn();
        }
        if (key.empty()) return;
        out += firstMember ? '{' : ',';
        firstMember = false;
        out += '"';
        out += key;
        out += "\":";
    };
    member("entries");
    out += '[';
    bool first = true;
    BoundedPaths paths(manifest.items);
    for (auto& [path, item] : sortedEntries(paths)) {
        if (!first) out += ',';
        first = false;
        CatalogObjectWriter object(out);
        object.number("chunkSize", item->chunkSize);
        object.uuid("fileId", item->contentId.value_or(item->id));
        object.text("path", path);
        object.number("plaintextSize", item->folder ? 0 : item->size);
        object.close();
        handOn();
    }
    out += ']';
    member("format");
    appendCatalogJSON(out, currentFormat);
    member("items");
    out += '[';
    first = true;
    auto keysOf = unknown->items.begin(), keysEnd = unknown->items.end();
    // The map is ordered by id bytes, which is the order of the id's text.
    for (auto& [id, item] : manifest.items) {
        if (!first) out += ',';
        first = false;
        while (keysOf != keysEnd && keysOf->first < id) ++keysOf;
        if (keysOf != keysEnd && keysOf->first == id)
            appendCatalogJSON(out, item, keysOf->second);
        else
            appendCatalogJSON(out, item);
        handOn();
    }
    out += ']';
    if (manifest.pruned) {
        member("pruned");
        appendCatalogJSON(out, secondsSince2001(*manifest.pruned));
    }
    member({});
    out += '}';
    take(std::string_view(out));
}

}  // namespace

Bytes SyncManifest::encode() const { return encodeKeepingUnknownFieldsOf(std::nullopt); }

Bytes SyncManifest::encodeKeepingUnknownFieldsOf(std::optional<ByteView> previous) const {
    auto unknown = unknownFieldsOf(previous);
    Bytes out;
    out.reserve(expectedDocumentSize(*this));
    writeDocument(*this, unknown ? &*unknown : nullptr, [&](std::string_view piece) { append(out, piece); });
    return out;
}

SyncManifest SyncManifest::decode(ByteView document) { return readCatalogue(document, false).manifest; }

ReadCatalogue SyncManifest::decodeKeepingUnknownFields(ByteView document) { return readCatalogue(document, true); }

// Sealed as it is written: the whole text first would be one more buffer the
// size of the catalogue, and fresh memory of that size costs more to touch
// than the encryption.
Bytes SyncManifest::seal(const Vault& vault) const { return sealKeepingUnknownFieldsOf(vault, std::nullopt); }

Bytes SyncManifest::sealKeepingUnknownFieldsOf(const Vault& vault, std::optional<ByteView> previous) const {
    auto unknown = unknownFieldsOf(previous);
    auto sealer = Manifest::sealer(vault, expectedDocumentSize(*this));
    writeDocument(*this, unknown ? &*unknown : nullptr, [&](std::string_view piece) { sealer.add(asBytes(piece)); });
    return sealer.finish();
}

Bytes SyncManifest::sealKeepingUnknownFields(const Vault& vault, const UnknownFields& unknown) const {
    auto sealer = Manifest::sealer(vault, expectedDocumentSize(*this));
    writeDocument(*this, unknown.fields(), [&](std::string_view piece) { sealer.add(asBytes(piece)); });
    return sealer.finish();
}

SyncManifest SyncManifest::open(ByteView sealed, const Vault& vault) {
    return decode(Manifest::openJSON(sealed, vault));
}

}  // namespace tarnu
