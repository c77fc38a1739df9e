/*
 * Resolves slash-separated paths to catalogue items and lists what lies below a folder. Path text
 * is split into components, and lookup then descends one name at a time through child, starting at
 * the top with no parent id. A snapshot filters out deleted items once, at construction; resolve,
 * children and descendants read that filtered map, while the static functions work on whatever map
 * they are given. Both listings are ordered by one comparison, which uses an ICU collator and
 * falls back to plain text order.
 */
#include "TarnuCore/Drive/DrivePath.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_set>

#include "TarnuCore/Catalog/CatalogText.h"

namespace tarnu {

namespace DrivePath {

std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> result;
    std::size_t start = 0;
    // The bound includes path.size() so that an empty path or a trailing "/" ends on one last
    // empty piece, which is dropped: "a//b/" splits into "a", "", "b", "" and gives a, b.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto piece = path.substr(start, end - start);
        // Only a whole ".." piece is refused, even where the path would stay inside, as in
        // "a/../b"; a name such as "..a" passes.
        if (piece == "..") throw DriveClientError::badPath(std::string(path));
        if (!piece.empty() && piece != ".") result.emplace_back(piece);
        start = end + 1;
    }
    return result;
}

void validateName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
        throw DriveClientError::badPath(std::string(name));
    }
}

// A count below the size gives a leading part of the path, so {"a", "b", "c"} with 2 gives "a/b";
// a larger count is cut to the size.
std::string joined(const std::vector<std::string>& components, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && i < components.size(); ++i) {
        if (i > 0) out += '/';
        out += components[i];
    }
    return out;
}

std::string joined(const std::vector<std::string>& components) { return joined(components, components.size()); }

}  // namespace DrivePath

std::string objectKey(const SyncItem& item) { return "v/" + item.contentId.value_or(item.id).lowercased(); }

namespace {

// The file manager's order: the user's locale, case ignored (secondary
// strength keeps accents apart), runs of digits compared as numbers. A
// collator is not thread-safe for configuration but is for comparing; one
// per thread keeps it simple.
const icu::Collator* finderCollator() {
    // Built at a thread's first comparison and kept until the thread ends, so a later change of
    // the default locale does not reach it. A null result is kept too, and that thread then stays
    // on the text order.
    thread_local std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        // The C and POSIX locales map to en_US_POSIX, whose collation ranks
        // every capital before every small letter: no person's order.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status) || !made) {
            // ICU calls do nothing when handed a status that already holds a failure, so it must
            // be reset before the second attempt.
            status = U_ZERO_ERROR;
            made.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
            if (U_FAILURE(status)) made.reset();
        }
        if (made) {
            made->setStrength(icu::Collator::SECONDARY);
            // With this on, "file2" sorts before "file10".
            made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
            // Makes a precomposed letter and the same letter with a combining accent compare as
            // equal.
            made->setAttribute(UCOL_NORMALIZATION_MODE, UCOL_ON, status);
        }
        return made;
    }();
    return collator.get();
}

// Gives -1, 0 or 1. Zero does not mean identical text: "Photo" and "photo" tie under the collator,
// so callers that need a fixed order must break ties themselves.
int finderCompare(std::string_view a, std::string_view b) {
    if (const auto* collator = finderCollator()) {
        UErrorCode status = U_ZERO_ERROR;
        auto result = collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                            icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
        if (U_SUCCESS(status)) return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
    }
    // textBefore only answers "less than", so equality shows when neither direction holds.
    if (textBefore(a, b)) return -1;
    return textBefore(b, a) ? 1 : 0;
}

bool sameParent(const SyncItem& item, const std::optional<UUID>& parent) { return item.parentId == parent; }

void sortForListing(std::vector<SyncItem>& items) {
    std::stable_sort(items.begin(), items.end(), [](const SyncItem& a, const SyncItem& b) {
        if (a.folder != b.folder) return a.folder;
        int order = finderCompare(a.name, b.name);
        if (order != 0) return order < 0;
        // Names that tie, such as "a" and "A", are settled by id, which keeps the order
        // independent of the map's iteration order.
        return a.id.uppercased() < b.id.uppercased();
    });
}

}  // namespace

bool finderBefore(std::string_view a, std::string_view b) { return finderCompare(a, b) < 0; }

DriveSnapshot::DriveSnapshot(SyncManifest read) : manifest(std::move(read)) {
    // Reads the member, since the parameter has already been moved from.
    for (const auto& [id, item] : manifest.items) {
        if (!item.deleted) live.emplace(id, item);
    }
}

std::optional<SyncItem> DriveSnapshot::child(std::string_view name, const std::optional<UUID>& parent,
                                             const SyncItems& items) {
    const std::string wanted = composedForm(name);
    const SyncItem* best = nullptr;
    std::string bestId;
    for (const auto& [id, item] : items) {
        if (item.deleted || !sameParent(item, parent) || composedForm(item.name) != wanted) continue;
        std::string text = id.uppercased();
        if (!best || text < bestId) {
            // Points into the caller's map, which does not change during the scan; only the winner
            // is copied, on return.
            best = &item;
            bestId = std::move(text);
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

std::optional<SyncItem> DriveSnapshot::lookup(const std::vector<std::string>& components, const SyncItems& items) {
    std::optional<SyncItem> current;
    for (std::size_t k = 0; k < components.size(); ++k) {
        // For {"a", "b.txt", "c"} with a file b.txt, the check fails at k = 2 and reports
        // "a/b.txt", the first k components. A missing "b.txt" would fail at k = 1 and report k +
        // 1 components, again "a/b.txt".
        if (current && !current->folder) throw DriveClientError::notAFolder(DrivePath::joined(components, k));
        // Because child skips deleted items at each step, a live item under a deleted folder
        // cannot be reached by path.
        auto found = child(components[k], current ? std::optional<UUID>(current->id) : std::nullopt, items);
        if (!found) throw DriveClientError::notFound(DrivePath::joined(components, k + 1));
        current = std::move(found);
    }
    return current;
}

std::optional<SyncItem> DriveSnapshot::resolve(const std::vector<std::string>& components) const {
    return lookup(components, live);
}

std::optional<SyncItem> DriveSnapshot::resolve(std::string_view path) const {
    return lookup(DrivePath::components(path), live);
}

// Scans all live items. The parent id itself is not checked, so one that no live item points to
// gives an empty list, not an error.
std::vector<SyncItem> DriveSnapshot::children(const std::optional<UUID>& parent) const {
    std::vector<SyncItem> result;
    for (const auto& [_, item] : live) {
        if (sameParent(item, parent)) result.push_back(item);
    }
    sortForListing(result);
    return result;
}

std::vector<SyncItem> DriveSnapshot::descendants(const std::optional<UUID>& parent) const {
    // One index by parent instead of a walk of every item per folder.
    std::map<std::optional<UUID>, std::vector<SyncItem>> byParent;
    for (const auto& [_, item] : live) byParent[item.parentId].push_back(item);
    for (auto& [_, list] : byParent) sortForListing(list);

    std::vector<SyncItem> result;
    std::unordered_set<UUID> visited;
    // Counts the starting folder as seen, so a parent loop that leads back to it does not list it
    // below itself.
    if (parent) visited.insert(*parent);
    // Explicit stack: a deep or looping tree from another computer must not
    // exhaust the thread's stack.
    struct Frame {
        // Points into byParent, which is not changed once its lists are sorted, so the pointers
        // stay valid during the walk.
        const std::vector<SyncItem>* list;
        std::size_t next;
    };
    std::vector<Frame> stack;
    if (auto top = byParent.find(parent); top != byParent.end()) stack.push_back({&top->second, 0});
    while (!stack.empty()) {
        auto& frame = stack.back();
        if (frame.next == frame.list->size()) {
            stack.pop_back();
            continue;
        }
        // The position must advance before the push below, which may reallocate the stack and
        // invalidate frame. The item lives in byParent and is unaffected.
        const SyncItem& item = (*frame.list)[frame.next++];
        // With A and B as each other's parent and a walk from A, B is listed, then A is found
        // already visited and skipped.
        if (!visited.insert(item.id).second) continue;
        result.push_back(item);
        if (!item.folder) continue;
        if (auto below = byParent.find(item.id); below != byParent.end()) stack.push_back({&below->second, 0});
    }
    return result;
}

std::string DriveSnapshot::path(const SyncItem& item) const { return manifest.path(item.id); }

// Filters nothing: deleted items in the map count as well, and children are followed whether or
// not their parent is a folder. The starting id is in the result even when the map lacks it.
std::set<UUID> DriveSnapshot::subtree(const UUID& id, const SyncItems& items) {
    std::map<UUID, std::vector<UUID>> byParent;
    for (const auto& [itemId, item] : items) {
        if (item.parentId) byParent[*item.parentId].push_back(itemId);
    }
    std::set<UUID> result{id};
    std::vector<UUID> pending{id};
    while (!pending.empty()) {
        UUID at = pending.back();
        pending.pop_back();
        auto below = byParent.find(at);
        if (below == byParent.end()) continue;
        for (const auto& each : below->second) {
            // An id is queued only when first inserted, which ends the walk on a parent loop.
            if (result.insert(each).second) pending.push_back(each);
        }
    }
    return result;
}

}  // namespace tarnu
