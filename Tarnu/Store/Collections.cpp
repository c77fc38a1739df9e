/*
 * Keeps a list of items and the ids of deleted ones, in memory and in one JSON file. Edits pass
 * through set(), which tells the observer, and then save(), which writes the file and notes its
 * date so that reloadIfChanged() need not read back the object's own write. merge() joins two such
 * states, a deletion on either side winning over an edit.
 */
#include "Tarnu/Store/Collections.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>

#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCore/Platform/ISO8601.h"

namespace tarnu {

using nlohmann::json;
namespace F = StoreFields;

Collections::Collections(Clock now) : now_(std::move(now)) { reloadIfChanged(); }

std::optional<std::filesystem::path> Collections::url() {
    auto folder = sharedDriveFolder();
    if (!folder) return std::nullopt;
    return *folder / "collections.json";
}

Collections::Saved Collections::load() {
    auto location = url();
    if (!location) return {};
    auto document = StoreFiles::readJSON(*location);
    if (!document) return {};
    try {
        return document->get<Saved>();
    } catch (const std::exception&) {
    }
    try {
        // A bare array of items is accepted too, with no deleted ids.
        if (document->is_array()) return Saved{document->get<std::vector<Item>>(), {}};
    } catch (const std::exception&) {
    }
    return {};
}

void Collections::write(const std::vector<Item>& items, const std::set<UUID>& deleted) {
    auto location = url();
    if (!location) return;
    std::string data;
    try {
        data = makeJSONEncoder().encode(json(Saved{items, deleted}));
    } catch (const StoreError&) {
        // Nothing has been written yet, so the file keeps its former content.
        return;
    }
    StoreFiles::makeFolder(location->parent_path());
    StoreFiles::writeWhole(*location, data);
}

std::optional<std::filesystem::file_time_type> Collections::modificationDate(const std::filesystem::path& file) {
    std::error_code error;
    auto time = std::filesystem::last_write_time(file, error);
    if (error) return std::nullopt;
    return time;
}

void Collections::set(std::vector<Item> items, std::set<UUID> deleted) {
    // Equal content returns early, so rereading a file that was only touched does not call the
    // observer.
    if (items == items_ && deleted == deleted_) return;
    items_ = std::move(items);
    deleted_ = std::move(deleted);
    if (observer_) observer_();
}

void Collections::reloadIfChanged() {
    auto location = url();
    auto stamp = location ? modificationDate(*location) : std::nullopt;
    // Tests for a different date, not a later one: a file put back with an older date is read, and
    // one that vanished empties the lists.
    if (stamp == loadedStamp_) return;
    // The date was taken before the read, so a write landing in between leaves a differing date
    // and the next call reads again.
    loadedStamp_ = stamp;
    auto saved = load();
    set(std::move(saved.items), std::move(saved.deleted));
}

const Collections::Item* Collections::item(const UUID& id) const {
    auto found = std::find_if(items_.begin(), items_.end(), [&](auto& i) { return i.id == id; });
    return found == items_.end() ? nullptr : &*found;
}

void Collections::save() {
    write(items_, deleted_);
    auto location = url();
    loadedStamp_ = location ? modificationDate(*location) : std::nullopt;
}

void Collections::update(Item item) {
    auto found = std::find_if(items_.begin(), items_.end(), [&](auto& i) { return i.id == item.id; });
    if (found == items_.end()) return;
    // Works on a copy because set() compares against items_; changed in place, the two would be
    // equal and the observer would not run.
    auto items = items_;
    item.modified = now_();
    items[static_cast<std::size_t>(found - items_.begin())] = std::move(item);
    set(std::move(items), deleted_);
    save();
}

void Collections::remove(const UUID& id) {
    auto items = items_;
    std::erase_if(items, [&](auto& i) { return i.id == id; });
    auto deleted = deleted_;
    // Recorded even when no item has the id, so that merge() also drops an item held only by the
    // other side.
    deleted.insert(id);
    set(std::move(items), std::move(deleted));
    save();
}

Collections::Saved Collections::merge(const Saved& others, const Saved& mine) {
    Saved merged;
    merged.deleted = others.deleted;
    merged.deleted.insert(mine.deleted.begin(), mine.deleted.end());
    std::vector<Item> held;
    std::map<UUID, std::size_t> at;
    for (auto* list : {&mine.items, &others.items}) {
        for (auto& item : *list) {
            if (merged.deleted.contains(item.id)) continue;
            // The map holds each id's place in held; held.size() is the place the push_back below
            // fills. If mine has an item dated 10 and others has it dated 12, the later one takes
            // over that place; on equal dates mine stays, being walked first.
            auto [it, fresh] = at.try_emplace(item.id, held.size());
            if (fresh)
                held.push_back(item);
            else if (item.date() > held[it->second].date())
                held[it->second] = item;
        }
    }
    // Newest first; items created at the same moment keep the order they were gathered in.
    std::stable_sort(held.begin(), held.end(), [](auto& a, auto& b) { return a.created > b.created; });
    merged.items = std::move(held);
    return merged;
}

// Trims spaces and tabs, then capitalises only the start: "  red cats " gives "Red cats", and a
// blank query gives an empty title.
std::string Collections::suggestedTitle(std::string_view query) {
    auto first = query.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    auto last = query.find_last_not_of(" \t");
    auto trimmed = query.substr(first, last - first + 1);
    // The first user-perceived character, upper-cased as a whole.
    auto bounds = graphemeBoundaries(trimmed);
    auto head = trimmed.substr(0, bounds.size() > 1 ? bounds[1] : 0);
    std::string upper;
    // The root locale keeps the result independent of the user's language, and the upper-case form
    // may be longer, as "ß" becomes "SS".
    icu::UnicodeString::fromUTF8(icu::StringPiece(head.data(), static_cast<int32_t>(head.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(upper);
    return upper + std::string(trimmed.substr(head.size()));
}

void to_json(json& out, const Collections::Item& item) {
    out = json::object();
    out["id"] = item.id.uppercased();
    out["title"] = item.title;
    out["note"] = item.note;
    out["query"] = item.query;
    // Fractions of a second are dropped here, so a reloaded date can be slightly earlier than the
    // one in memory.
    out["created"] = wholeSecondISO8601(item.created);
    if (item.modified) out["modified"] = wholeSecondISO8601(*item.modified);
}

void from_json(const json& in, Collections::Item& item) {
    F::object(in, "a collection");
    Collections::Item i;
    i.id = F::uuid(F::required(in, "id"), "id");
    i.title = F::text(F::required(in, "title"), "title");
    i.note = F::text(F::required(in, "note"), "note");
    i.query = F::text(F::required(in, "query"), "query");
    i.created = F::date(F::required(in, "created"), "created");
    i.modified = F::optionalValue(in, "modified", F::date);
    // Assigned only once the fields have been read, so a throw leaves the caller's item untouched.
    item = std::move(i);
}

void to_json(json& out, const Collections::Saved& saved) {
    auto deleted = json::array();
    for (auto& id : saved.deleted) deleted.push_back(id.uppercased());
    out = {{"items", saved.items}, {"deleted", std::move(deleted)}};
}

void from_json(const json& in, Collections::Saved& saved) {
    F::object(in, "the collections");
    auto& items = F::required(in, "items");
    auto& deleted = F::required(in, "deleted");
    // Checked first because a loop over a JSON object or a single value would run too, taking its
    // values as elements.
    if (!items.is_array() || !deleted.is_array())
        throw StoreError(StoreError::Case::dataCorrupted, "items or deleted is not a list");
    Collections::Saved s;
    for (auto& item : items) s.items.push_back(item.get<Collections::Item>());
    for (auto& id : deleted) s.deleted.insert(F::uuid(id, "deleted"));
    saved = std::move(s);
}

}  // namespace tarnu
