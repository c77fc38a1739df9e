/*
 * Keeps a drive's list of files and folders as JSON and derives paths, object keys and cache names
 * from its entries. An entry names its parent by id alone, so a path is found by climbing parent
 * ids through a lookup that points into the entry list. Loading goes through CatalogFiles to take
 * in journalled changes, while saving encodes the complete list and writes one whole file. A
 * malformed field in any entry makes decoding of the whole document throw StoreError.
 */
#include "Tarnu/Store/DriveCatalog.h"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include "Tarnu/Store/CatalogJournal.h"
#include "TarnuCore/Catalog/CatalogTime.h"
#include "TarnuCore/Platform/PathSafety.h"

namespace tarnu {

using nlohmann::json;
namespace F = StoreFields;

namespace {

// Serves both directions, writing and parsing. A state without a row would be written as an empty
// text, which the parser refuses, so the whole saved catalogue could no longer be read. The texts
// are part of the file format.
constexpr std::array<std::pair<DriveEntry::State, std::string_view>, 6> stateTexts{{
    {DriveEntry::State::writing, "writing"},
    {DriveEntry::State::pending, "pending"},
    {DriveEntry::State::uploaded, "uploaded"},
    {DriveEntry::State::deleting, "deleting"},
    {DriveEntry::State::localOnly, "localOnly"},
    {DriveEntry::State::folder, "folder"},
}};

// A date of an entry. catalog.json carries other computers' catalogue
// times: one the clock cannot hold is held to its nearest end, so the entry
// and the whole file still read.
StoreDate entryDate(const json& value, const char* key) {
    // A value that is not a string and a text that cannot be parsed both fall through to the same
    // error. Any zone offset is accepted.
    if (value.is_string())
        if (auto date = boundedISO8601(value.get_ref<const std::string&>(), ISO8601Zones::anyOffset)) return *date;
    throw StoreError(StoreError::Case::dataCorrupted, std::string(key) + " is not a whole-second ISO 8601 date");
}

}  // namespace

std::string_view rawValue(DriveEntry::State state) {
    for (auto& [value, text] : stateTexts)
        if (value == state) return text;
    return {};
}

std::optional<DriveEntry::State> parseDriveEntryState(std::string_view text) {
    for (auto& [value, raw] : stateTexts)
        if (raw == text) return value;
    return std::nullopt;
}

DriveEntry DriveEntry::newFile(UUID fileId, std::string name, std::optional<UUID> parentId, StoreDate now) {
    DriveEntry entry;
    entry.fileId = fileId;
    // The name must be tested before the next line moves it away, since a moved-from string has no
    // dependable content. System clutter starts as localOnly, any other name as writing.
    entry.state = isSystemClutter(name) ? State::localOnly : State::writing;
    entry.name = std::move(name);
    entry.parentId = parentId;
    entry.created = entry.modified = now;
    entry.chunkSize = newFileChunkSize;
    return entry;
}

DriveEntry DriveEntry::newFolder(UUID fileId, std::string name, std::optional<UUID> parentId, StoreDate now) {
    DriveEntry entry;
    entry.fileId = fileId;
    entry.name = std::move(name);
    entry.parentId = parentId;
    entry.state = State::folder;
    entry.created = entry.modified = now;
    // A folder has no content to cut into chunks. Zero also reads back, as from_json refuses only
    // negative sizes.
    entry.chunkSize = 0;
    return entry;
}

// Gives one of three layouts: "v/<id>" without a workspace, "workspaces/<ws>/v/<id>" in one, and
// "workspaces/<ws>/d/<access>/v/<id>" for restricted content. The last needs both the restricted
// scope and an access id; with the scope alone the key takes the workspace's shared layout.
std::string DriveEntry::objectKey(const std::optional<std::string>& workspaceId) const {
    auto id = contentIdentifier().lowercased();
    if (!workspaceId) return "v/" + id;
    if (keyScope == "restricted" && keyAccess)
        return "workspaces/" + *workspaceId + "/d/" + keyAccess->lowercased() + "/v/" + id;
    return "workspaces/" + *workspaceId + "/v/" + id;
}

std::string DriveEntry::cacheName() const {
    auto name = contentIdentifier().lowercased();
    // The suffix keeps cached content of the same id apart under the restricted scope and any
    // other. It depends on the scope alone, whereas objectKey also looks at the access id.
    if (keyScope == "restricted") name += ".r";
    return name;
}

// A stored link that fails the test is withheld from the caller but stays in the entry, and
// to_json still writes it.
std::optional<std::string> DriveEntry::downloadURL() const {
    if (url && isUsableDownloadURL(*url)) return url;
    return std::nullopt;
}

void to_json(json& out, const DriveEntry::Rechunk& rechunk) {
    out = {
        {"from", rechunk.from.uppercased()}, {"to", rechunk.to.uppercased()}, {"at", wholeSecondISO8601(rechunk.at)}};
}

void from_json(const json& in, DriveEntry::Rechunk& rechunk) {
    F::object(in, "rechunk");
    rechunk.from = F::uuid(F::required(in, "from"), "from");
    rechunk.to = F::uuid(F::required(in, "to"), "to");
    rechunk.at = entryDate(F::required(in, "at"), "at");
}

void to_json(json& out, const DriveEntry& entry) {
    // Absent optional fields get no key at all instead of a null.
    out = json::object();
    out["fileId"] = entry.fileId.uppercased();
    out["name"] = entry.name;
    if (entry.parentId) out["parentId"] = entry.parentId->uppercased();
    out["size"] = entry.size;
    out["version"] = entry.version;
    out["state"] = std::string(rawValue(entry.state));
    out["created"] = wholeSecondISO8601(entry.created);
    out["modified"] = wholeSecondISO8601(entry.modified);
    out["chunkSize"] = entry.chunkSize;
    if (entry.url) out["url"] = *entry.url;
    if (entry.urlExpires) out["urlExpires"] = wholeSecondISO8601(*entry.urlExpires);
    if (entry.contentId) out["contentId"] = entry.contentId->uppercased();
    // An empty list differs from an absent one: it is written as [] and read back as a list with
    // no ids.
    if (entry.replacedContentIds) {
        auto ids = json::array();
        for (auto& id : *entry.replacedContentIds) ids.push_back(id.uppercased());
        out["replacedContentIds"] = std::move(ids);
    }
    if (entry.keyVersion) out["keyVersion"] = *entry.keyVersion;
    if (entry.keyScope) out["keyScope"] = *entry.keyScope;
    if (entry.keyAccess) out["keyAccess"] = entry.keyAccess->uppercased();
    if (entry.rechunk) out["rechunk"] = *entry.rechunk;
}

void from_json(const json& in, DriveEntry& entry) {
    F::object(in, "an entry");
    // Decoded into a local entry and moved out last, so a throw at any field leaves the caller's
    // entry unchanged.
    DriveEntry e;
    e.fileId = F::uuid(F::required(in, "fileId"), "fileId");
    e.name = F::text(F::required(in, "name"), "name");
    e.parentId = F::optionalValue(in, "parentId", F::uuid);
    e.size = F::unsignedInteger(F::required(in, "size"), "size");
    e.version = F::integer(F::required(in, "version"), "version");
    auto state = parseDriveEntryState(F::text(F::required(in, "state"), "state"));
    if (!state) throw StoreError(StoreError::Case::dataCorrupted, "state is none of the six states");
    e.state = *state;
    e.created = entryDate(F::required(in, "created"), "created");
    e.modified = entryDate(F::required(in, "modified"), "modified");
    e.chunkSize = F::integer(F::required(in, "chunkSize"), "chunkSize");
    // Readers divide offsets by it.
    if (e.chunkSize < 0) throw StoreError(StoreError::Case::dataCorrupted, "chunkSize is negative");
    e.url = F::optionalValue(in, "url", F::text);
    e.urlExpires = F::optionalValue(in, "urlExpires", entryDate);
    e.contentId = F::optionalValue(in, "contentId", F::uuid);
    if (auto* ids = F::optional(in, "replacedContentIds")) {
        if (!ids->is_array()) throw StoreError(StoreError::Case::dataCorrupted, "replacedContentIds is not a list");
        std::vector<UUID> list;
        for (auto& id : *ids) list.push_back(F::uuid(id, "replacedContentIds"));
        e.replacedContentIds = std::move(list);
    }
    e.keyVersion = F::optionalValue(in, "keyVersion", F::integer);
    e.keyScope = F::optionalValue(in, "keyScope", F::text);
    e.keyAccess = F::optionalValue(in, "keyAccess", F::uuid);
    // get_to: clang refuses get<T>() for a nested struct with member initialisers.
    if (auto* rechunk = F::optional(in, "rechunk")) {
        // The reader for Rechunk writes straight into its target, so it is given a local; a bad
        // date after two good ids then leaves nothing half-filled behind.
        DriveEntry::Rechunk read;
        rechunk->get_to(read);
        e.rechunk = std::move(read);
    }
    entry = std::move(e);
}

// Maps ids to pointers into the given vector, so the result is valid only while that vector lives
// and is not resized or reordered. When two entries share an id, try_emplace keeps the first.
DriveCatalog::Lookup DriveCatalog::lookup(const std::vector<DriveEntry>& entries) {
    Lookup found;
    found.reserve(entries.size());
    for (const auto& entry : entries) found.try_emplace(entry.fileId, &entry);
    return found;
}

std::optional<std::string> DriveCatalog::path(const DriveEntry& entry, const Lookup& entries) {
    return path(entry, [&](const UUID& id) -> const DriveEntry* {
        auto found = entries.find(id);
        return found == entries.end() ? nullptr : found->second;
    });
}

// Climbs from the entry to the top, collecting names, then joins them in reverse. For "c.txt" in
// "b" in "a" the length grows 5, 7, 9 and the result is "a/b/c.txt". An unknown parent ends the
// climb, so the path starts at the highest entry found. A parent already seen ends it too: if A
// and B name each other as parent, the path of A is "B/A".
std::optional<std::string> DriveCatalog::path(const DriveEntry& entry, const Finder& find) {
    std::vector<const std::string*> names{&entry.name};
    std::unordered_set<UUID> seen{entry.fileId};
    std::size_t length = entry.name.size();
    auto parent = entry.parentId;
    while (parent && !seen.contains(*parent)) {
        const auto* found = find(*parent);
        if (!found) break;
        // The 1 is for the slash before the child's name. Testing at each step stops a very deep
        // chain early, before its remaining parents are looked up.
        length += 1 + found->name.size();
        if (length > maxPathBytes) return std::nullopt;
        names.push_back(&found->name);
        seen.insert(*parent);
        parent = found->parentId;
    }
    // The loop tests the length only after adding a parent, so this catches an entry with no known
    // parent whose own name is already too long.
    if (length > maxPathBytes) return std::nullopt;
    std::string joined;
    joined.reserve(length);
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (name != names.rbegin()) joined += '/';
        joined += **name;
    }
    return joined;
}

// Builds a lookup over the whole list for a single path. A caller that needs many paths should
// build one lookup and pass it in, as CopyToMyDrive::select does.
std::optional<std::string> DriveCatalog::path(const DriveEntry& entry, const std::vector<DriveEntry>& entries) {
    return path(entry, lookup(entries));
}

void to_json(json& out, const DriveCatalog& catalog) { out = {{"entries", catalog.entries}}; }

void from_json(const json& in, DriveCatalog& catalog) {
    F::object(in, "the catalogue");
    auto& list = F::required(in, "entries");
    if (!list.is_array()) throw StoreError(StoreError::Case::dataCorrupted, "entries is not a list");
    DriveCatalog c;
    c.entries.reserve(list.size());
    // One unreadable entry throws here and rejects the whole list, so a file is not silently
    // missing from a catalogue that seems complete.
    for (auto& element : list) c.entries.push_back(element.get<DriveEntry>());
    catalog = std::move(c);
}

std::string DriveCatalog::encode() const { return makeJSONEncoder().encode(json(*this)); }

// Throws StoreError for a malformed document, where load and save report failure through their
// return values.
DriveCatalog DriveCatalog::decode(const json& document) { return document.get<DriveCatalog>(); }

std::optional<DriveCatalog> DriveCatalog::load(const DriveScope& scope) {
    // The changes the file-system program has not yet saved are in the
    // drive's journals; without them a file just made would be missing.
    auto files = CatalogFiles::open(scope);
    if (!files) return std::nullopt;
    return files->read();
}

// Writes only the file at catalogURL; the journals that load takes into account are not touched
// here. False means that the scope has no location, an entry could not be encoded, or the write
// failed.
bool DriveCatalog::save(const DriveScope& scope) const {
    auto location = scope.catalogURL();
    auto folder = scope.folder();
    if (!location || !folder) return false;
    std::string data;
    try {
        // Encoding comes before the folder is made, so a failure here leaves the disk as it was.
        data = encode();
    } catch (const StoreError&) {
        return false;
    }
    StoreFiles::makeFolder(*folder);
    return StoreFiles::writeWhole(*location, data);
}

}  // namespace tarnu
