#include "TarnuCore/Catalog/CatalogReader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "TarnuCore/Catalog/CatalogLabels.h"
#include "TarnuCore/Catalog/JSONEvents.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {

using nlohmann::json;

namespace {

// Keys of the stored document, of its items and of its entries that this
// writer knows. The entries hold no unknown keys worth keeping.
using KeyList = std::span<const std::string_view>;
constexpr std::string_view documentKeys[]{"format", "entries", "items", "pruned"};
constexpr std::string_view itemKeys[]{"id",         "parentId", "name",     "folder",  "contentId",  "size",
                                      "chunkSize",  "deleted",  "modified", "device",  "deviceName", "history",
                                      "keyVersion", "keyScope", "by",       "fileKey", "rechunked"};
constexpr std::string_view entryKeys[]{"chunkSize", "fileId", "path", "plaintextSize"};

// Looked up for every key of every item: a look along a short list, where
// most keys differ in length, costs less than a search of a set of strings.
bool isOneOf(KeyList keys, std::string_view key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); }

// The value of each hex digit by byte, -1 for a byte that is none; the
// lower-case letters carry 16 more, to be told apart where only upper-case
// text counts.
constexpr std::array<signed char, 256> hexValues = [] {
    std::array<signed char, 256> table{};
    for (auto& value : table) value = -1;
    for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<signed char>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<signed char>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<signed char>(c - 'a' + 10 + 16);
    return table;
}();

// UUID::parse without its two allocations: the same texts read, as the same
// ids. Every item holds up to three ids and its entry one more; with
// upperCaseOnly, a text that is not its own upper-case form is refused too.
std::optional<UUID> parseID(std::string_view text, bool upperCaseOnly = false) {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    // Where each byte's two digits start; no group of digits has an odd length.
    static constexpr std::array<std::uint8_t, 16> starts{0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    UUID id;
    int lowerCase = 0;
    for (std::size_t byte = 0; byte < starts.size(); ++byte) {
        int high = hexValues[static_cast<unsigned char>(text[starts[byte]])];
        int low = hexValues[static_cast<unsigned char>(text[starts[byte] + 1])];
        if ((high | low) < 0) return std::nullopt;
        lowerCase |= high | low;
        id.bytes[byte] = static_cast<std::uint8_t>((high & 0xF) << 4 | (low & 0xF));
    }
    if (upperCaseOnly && (lowerCase & 16)) return std::nullopt;
    return id;
}

// Items converted from the legacy form were last modified at the Unix epoch.
constexpr CatalogTime legacyModified = catalogTime(-CatalogClock::referenceOffset);
// Unknown values copied from an earlier copy are written back recursively;
// nothing this format writes comes near this depth.
constexpr std::size_t maximumPreviousDepth = 256;

[[noreturn]] void corrupt(std::string detail) {
    throw CatalogError(CatalogError::Case::dataCorrupted, std::move(detail));
}

// ---- The legacy form ----

// One entry of the document's list; the path is a view into the reader's text.
struct Entry {
    std::int64_t chunkSize = 0;
    UUID fileId;
    std::string_view path;
    std::uint64_t plaintextSize = 0;
};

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
                folderIds_[std::string(entry.path.substr(0, entry.path.size() - 1))] = entry.fileId;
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

// ---- Unknown keys on their own ----

// Reads the unknown keys of a stored document in one pass over its text,
// building values only for them: the document holds every item of the
// catalogue, and a tree of all of it costs more than the merge. What it
// finds is what reading the whole tree would find: a document that does not
// read, is not an object or nests too deeply has none; the last of repeated
// keys counts; items keep theirs only when every element of "items" is an
// object, and only the first item listed with an id text holds that id's.
class UnknownFieldReader final : public nlohmann::json_sax<json> {
  public:
    std::optional<UnknownFields::Fields> read(ByteView text) {
        if (!json::sax_parse(text.begin(), text.end(), this)) return std::nullopt;
        return finish();
    }

    // What the events so far found, once the document has ended well.
    UnknownFields::Fields finish() {
        UnknownFields::Fields out;
        out.document = std::move(document_);
        if (!itemsAreObjects_) return out;
        // The first listing of an id holds it, with or without unknown keys.
        std::stable_sort(items_.begin(), items_.end(), [](auto& a, auto& b) { return a.first < b.first; });
        items_.erase(std::unique(items_.begin(), items_.end(), [](auto& a, auto& b) { return a.first == b.first; }),
                     items_.end());
        for (auto& [id, keys] : items_)
            if (!keys.is_null()) out.items.emplace_back(id, std::move(keys));
        return out;
    }

    bool null() override { return scalar(nullptr); }
    bool boolean(bool value) override { return scalar(value); }
    bool number_integer(number_integer_t value) override { return scalar(value); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
    bool binary(binary_t& value) override { return scalar(std::move(value)); }
    bool string(string_t& value) override { return scalar(std::move(value)); }

    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override {
        if (frames_.back().role == Role::item && id_) items_.emplace_back(*id_, std::move(itemKeys_));
        frames_.pop_back();
        return true;
    }
    bool end_array() override {
        frames_.pop_back();
        return true;
    }

    bool key(string_t& key) override {
        if (!deepEnough(frames_.size())) return false;
        auto& top = frames_.back();
        next_ = Slot::skip;
        switch (top.role) {
            case Role::root:
                if (std::string_view(key) == "items")
                    next_ = Slot::items;
                else if (!isOneOf(documentKeys, key))
                    capture(&document_[key]);
                break;
            case Role::item:
                if (std::string_view(key) == "id") {
                    next_ = Slot::id;
                } else if (!isOneOf(itemKeys, key)) {
                    if (itemKeys_.is_null()) itemKeys_ = json::object();
                    capture(&itemKeys_[key]);
                }
                break;
            case Role::kept:
                capture(&(*top.node)[key]);
                break;
            case Role::items:
            case Role::skipped:
                break;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  private:
    // What an open container is to the document.
    enum class Role { root, items, item, kept, skipped };
    // Where the next value goes.
    enum class Slot { skip, keep, items, element, id };
    struct Frame {
        Role role;
        bool object;
        json* node = nullptr;
    };

    // Depths counted as a tree reader's callback counts them.
    static bool deepEnough(std::size_t depth) { return depth <= maximumPreviousDepth; }

    void capture(json* into) {
        target_ = into;
        next_ = Slot::keep;
    }

    // The slot of the value that starts now.
    Slot slot() {
        auto& top = frames_.back();
        if (top.object) return next_;
        if (top.role == Role::items) return Slot::element;
        if (top.role == Role::kept) {
            target_ = &top.node->emplace_back();
            return Slot::keep;
        }
        return Slot::skip;
    }

    template <typename Value>
    bool scalar(Value&& value) {
        if (!deepEnough(frames_.size()) || frames_.empty()) return false;
        switch (slot()) {
            case Slot::keep:
                *target_ = std::forward<Value>(value);
                break;
            case Slot::id:
                id_.reset();
                if constexpr (std::is_same_v<std::decay_t<Value>, string_t>) {
                    // Only the upper-case text can match an id this writer writes.
                    id_ = parseID(value, true);
                }
                break;
            case Slot::items:
                itemsAreObjects_ = false;
                items_.clear();
                break;
            case Slot::element:
                itemsAreObjects_ = false;
                break;
            case Slot::skip:
                break;
        }
        return true;
    }

    bool open(bool object) {
        if (!deepEnough(frames_.size())) return false;
        if (frames_.empty()) {
            if (!object) return false;
            frames_.push_back({Role::root, true});
            return true;
        }
        Frame frame{Role::skipped, object};
        switch (slot()) {
            case Slot::keep:
                *target_ = object ? json::object() : json::array();
                frame = {Role::kept, object, target_};
                break;
            case Slot::items:
                // A repeated "items" replaces the earlier one.
                items_.clear();
                itemsAreObjects_ = !object;
                if (!object) frame.role = Role::items;
                break;
            case Slot::element:
                if (object) {
                    frame.role = Role::item;
                    id_.reset();
                    itemKeys_ = json();
                } else {
                    itemsAreObjects_ = false;
                }
                break;
            case Slot::id:
                id_.reset();
                break;
            case Slot::skip:
                break;
        }
        frames_.push_back(frame);
        return true;
    }

    std::vector<Frame> frames_;
    Slot next_ = Slot::skip;
    json* target_ = nullptr;
    json document_ = json::object();
    bool itemsAreObjects_ = false;
    std::vector<std::pair<UUID, json>> items_;
    std::optional<UUID> id_;
    json itemKeys_;
};

// ---- The catalogue in one pass ----

// One value of the document as the reader meets it: its JSON type and, for
// a scalar, what it holds. A container is only its type here; the ones the
// catalogue is made of are read by the reader itself.
struct Value {
    enum class Type : std::uint8_t { absent, null, flag, integer, natural, real, text, object, list };

    Type type = Type::absent;
    bool flag = false;
    // JSON's two kinds of integer: one written with a minus sign, and one without.
    std::int64_t integer = 0;
    std::uint64_t natural = 0;
    double real = 0;
    std::string text;

    // Null counts as absent wherever a key may be absent.
    bool present() const { return type != Type::absent && type != Type::null; }
    bool isInteger() const { return type == Type::integer || type == Type::natural; }
    bool isNumber() const { return isInteger() || type == Type::real; }
    // The number as a tree of the document converts it to a double.
    double number() const {
        if (type == Type::integer) return static_cast<double>(integer);
        if (type == Type::natural) return static_cast<double>(natural);
        return real;
    }
};

// The checks of the catalogue's JSON forms (CatalogJSON), in the same words,
// on values met while reading instead of on a tree.

Value& required(Value& value, const char* key) {
    if (!value.present()) corrupt(std::string("missing key ") + key);
    return value;
}

std::string takeText(Value& value, const char* key) {
    if (value.type != Value::Type::text) corrupt(std::string(key) + " is not a text");
    return std::move(value.text);
}

bool readFlag(const Value& value, const char* key) {
    if (value.type != Value::Type::flag) corrupt(std::string(key) + " is not a flag");
    return value.flag;
}

UUID readUUID(const Value& value, const char* key) {
    if (value.type == Value::Type::text)
        if (auto id = parseID(value.text)) return *id;
    corrupt(std::string(key) + " is not a UUID");
}

std::uint64_t readUnsigned(const Value& value, const char* key) {
    if (value.type != Value::Type::natural) corrupt(std::string(key) + " is not an unsigned integer");
    return value.natural;
}

std::int64_t readSigned(const Value& value, const char* key) {
    if (value.type == Value::Type::natural) {
        if (value.natural > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            corrupt(std::string(key) + " is out of range");
        return static_cast<std::int64_t>(value.natural);
    }
    if (value.type != Value::Type::integer) corrupt(std::string(key) + " is not an integer");
    return value.integer;
}

CatalogTime readTime(const Value& value, const char* key) {
    if (!value.isNumber()) corrupt(std::string(key) + " is not a time");
    return catalogTime(value.number());
}

std::int64_t readKeyVersion(const Value& value) {
    if (!value.present()) return 1;
    auto version = readSigned(value, "keyVersion");
    return version < 2 ? 1 : version;
}

KeyScope readKeyScope(Value& value) {
    if (!value.present()) return KeyScope::team;
    auto raw = takeText(value, "keyScope");
    auto scope = parseKeyScope(raw);
    if (!scope) throw CatalogError::unknownKeyScope(raw);
    return *scope;
}

std::optional<std::string> readOptionalText(Value& value, const char* key) {
    if (!value.present()) return std::nullopt;
    return takeText(value, key);
}

// A list under one key, read element by element: what the key held, the
// elements read, and the fault of the first element that did not read
// (the elements after it are not read: the list fails with that fault).
template <typename Element>
struct ListRead {
    Value::Type type = Value::Type::absent;
    Element elements;
    std::optional<CatalogError> fault;

    void reset(Value::Type held) {
        type = held;
        elements.clear();
        fault.reset();
    }
    void fail(const char* detail) {
        if (!fault) fault.emplace(CatalogError::Case::dataCorrupted, detail);
    }
    // The elements of an optional list.
    Element take(const char* key) {
        if (type == Value::Type::absent || type == Value::Type::null) return {};
        if (type != Value::Type::list) corrupt(std::string(key) + " is not a list");
        if (fault) throw *fault;
        return std::move(elements);
    }
};

// The keys each record reads, in one list per record; a key's place is the
// slot its value goes to.
template <std::size_t count>
int fieldOf(const std::array<std::string_view, count>& keys, std::string_view key) {
    for (std::size_t at = 0; at < count; ++at)
        if (keys[at] == key) return static_cast<int>(at);
    return -1;
}

enum EntryField { eChunkSize, eFileId, ePath, ePlaintextSize, entryFieldCount };
constexpr std::array<std::string_view, entryFieldCount> entryFields{"chunkSize", "fileId", "path", "plaintextSize"};

enum ItemField {
    iId,
    iParentId,
    iName,
    iFolder,
    iContentId,
    iSize,
    iChunkSize,
    iDeleted,
    iModified,
    iDevice,
    iDeviceName,
    iKeyVersion,
    iKeyScope,
    iBy,
    iFileKey,
    itemFieldCount
};
constexpr std::array<std::string_view, itemFieldCount> itemFields{
    "id",       "parentId", "name",       "folder",     "contentId", "size", "chunkSize", "deleted",
    "modified", "device",   "deviceName", "keyVersion", "keyScope",  "by",   "fileKey"};

enum VersionField {
    vContentId,
    vSize,
    vChunkSize,
    vSaved,
    vReplaced,
    vDevice,
    vDeviceName,
    vKeyVersion,
    vKeyScope,
    vBy,
    versionFieldCount
};
constexpr std::array<std::string_view, versionFieldCount> versionFields{
    "contentId", "size", "chunkSize", "saved", "replaced", "device", "deviceName", "keyVersion", "keyScope", "by"};

enum RechunkField { rContentId, rReplaced, rKeep, rechunkFieldCount };
constexpr std::array<std::string_view, rechunkFieldCount> rechunkFields{"contentId", "replaced", "keep"};

// Reads the catalogue from the document's events, building each item
// straight from its values: a tree of the whole document would make a
// small allocation for every value, which on large catalogues costs more
// than the merge. It gives what decoding a tree gives, down to the fault
// reported: the last of repeated keys counts, and faults are kept where
// they are met and reported at the end in the order a tree is checked in
// (first a text that is not JSON anywhere, then the document's keys, the
// entries, "pruned", the items). With an unknown-key reader, every event
// goes to it too, so that one pass over the text serves both.
class CatalogReader final : public nlohmann::json_sax<json> {
  public:
    explicit CatalogReader(UnknownFieldReader* unknown) : unknown_(unknown) {}

    // The catalogue, once the text has been read. Throws CatalogError.
    SyncManifest finish() {
        if (notJSON_) corrupt("not JSON: " + *notJSON_);
        if (!rootIsObject_) corrupt("the document is not an object");
        if (format_.present() && !format_.isInteger()) corrupt("format is not an integer");
        if (entries_.type != Value::Type::list) corrupt("entries is missing or not a list");
        if (entries_.fault) throw *entries_.fault;
        std::optional<CatalogTime> pruned;
        if (pruned_.present()) {
            if (!pruned_.isNumber()) corrupt("pruned is not a time");
            pruned = catalogTime(pruned_.number());
        }
        SyncManifest manifest;
        if (items_.type == Value::Type::absent || items_.type == Value::Type::null) {
            std::vector<Entry> entries;
            entries.reserve(entries_.elements.size());
            for (auto& stored : entries_.elements)
                entries.push_back({stored.chunkSize, stored.fileId,
                                   std::string_view(entryPaths_).substr(stored.pathAt, stored.pathLength),
                                   stored.plaintextSize});
            manifest.items = LegacyConverter().convert(entries);
            return manifest;
        }
        if (items_.type != Value::Type::list) corrupt("items is not a list");
        if (items_.fault) throw *items_.fault;
        manifest.items = std::move(items_.elements);
        manifest.pruned = pruned;
        return manifest;
    }

    // True when the unknown-key reader was given and read every event.
    bool keptUnknown() const { return unknown_ != nullptr; }

    bool null() override {
        scalar(Value::Type::null, [](Value&) {});
        return forward([](auto& reader) { return reader.null(); });
    }
    bool boolean(bool value) override {
        scalar(Value::Type::flag, [&](Value& slot) { slot.flag = value; });
        return forward([&](auto& reader) { return reader.boolean(value); });
    }
    bool number_integer(number_integer_t value) override {
        scalar(Value::Type::integer, [&](Value& slot) { slot.integer = value; });
        return forward([&](auto& reader) { return reader.number_integer(value); });
    }
    bool number_unsigned(number_unsigned_t value) override {
        scalar(Value::Type::natural, [&](Value& slot) { slot.natural = value; });
        return forward([&](auto& reader) { return reader.number_unsigned(value); });
    }
    bool number_float(number_float_t value, const string_t& text) override {
        scalar(Value::Type::real, [&](Value& slot) { slot.real = value; });
        return forward([&](auto& reader) { return reader.number_float(value, text); });
    }
    // JSON text holds no binary values; one would be of no type a record reads.
    bool binary(binary_t& value) override {
        scalar(Value::Type::object, [](Value&) {});
        return forward([&](auto& reader) { return reader.binary(value); });
    }
    // Copied before the unknown-key reader may take the text.
    bool string(string_t& value) override {
        scalar(Value::Type::text, [&](Value& slot) { slot.text.assign(value); });
        return forward([&](auto& reader) { return reader.string(value); });
    }

    bool start_object(std::size_t size) override {
        open(true);
        return forward([&](auto& reader) { return reader.start_object(size); });
    }
    bool start_array(std::size_t size) override {
        open(false);
        return forward([&](auto& reader) { return reader.start_array(size); });
    }
    bool end_object() override {
        close();
        return forward([](auto& reader) { return reader.end_object(); });
    }
    bool end_array() override {
        close();
        return forward([](auto& reader) { return reader.end_array(); });
    }

    bool key(string_t& text) override {
        std::string_view key = text;
        next_ = Next::skip;
        switch (frames_.back().role) {
            case Role::root:
                if (key == "entries")
                    next_ = Next::entries;
                else if (key == "items")
                    next_ = Next::items;
                else if (key == "format")
                    slot(format_);
                else if (key == "pruned")
                    slot(pruned_);
                break;
            case Role::entry:
                if (auto field = fieldOf(entryFields, key); field >= 0) slot(entry_[field]);
                break;
            case Role::item:
                if (auto field = fieldOf(itemFields, key); field >= 0)
                    slot(item_[field]);
                else if (key == "history")
                    next_ = Next::history;
                else if (key == "rechunked")
                    next_ = Next::rechunked;
                break;
            case Role::version:
                if (auto field = fieldOf(versionFields, key); field >= 0) slot(version_[field]);
                break;
            case Role::rechunk:
                if (auto field = fieldOf(rechunkFields, key); field >= 0) slot(rechunk_[field]);
                break;
            case Role::entries:
            case Role::items:
            case Role::history:
            case Role::rechunked:
            case Role::skipped:
                break;
        }
        return forward([&](auto& reader) { return reader.key(text); });
    }

    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::detail::exception& error) override {
        notJSON_ = error.what();
        forward([&](auto& reader) { return reader.parse_error(position, token, error); });
        return false;
    }

  private:
    // What an open container is to the catalogue.
    enum class Role : std::uint8_t { root, entries, entry, items, item, history, version, rechunked, rechunk, skipped };
    // Where the value that starts now goes.
    enum class Next : std::uint8_t {
        document,
        skip,
        slot,
        entries,
        items,
        history,
        rechunked,
        entry,
        item,
        version,
        rechunk
    };
    struct Frame {
        Role role;
        bool object;
    };
    // An entry as kept until the end: the path lies in entryPaths_.
    struct StoredEntry {
        std::int64_t chunkSize;
        UUID fileId;
        std::size_t pathAt;
        std::size_t pathLength;
        std::uint64_t plaintextSize;
    };
    template <typename Event>
    bool forward(Event&& event) {
        // The unknown keys count as none once their reader gives up; the
        // catalogue is read on regardless.
        if (unknown_ && !event(*unknown_)) unknown_ = nullptr;
        return true;
    }

    void slot(Value& value) {
        next_ = Next::slot;
        slot_ = &value;
    }

    Next next() const {
        if (frames_.empty()) return Next::document;
        auto& top = frames_.back();
        if (top.object) return next_;
        switch (top.role) {
            case Role::entries:
                return Next::entry;
            case Role::items:
                return Next::item;
            case Role::history:
                return Next::version;
            case Role::rechunked:
                return Next::rechunk;
            default:
                return Next::skip;
        }
    }

    void resetEntries(Value::Type type) {
        entries_.reset(type);
        entryPaths_.clear();
    }

    // A value that is not a container.
    template <typename Set>
    void scalar(Value::Type type, Set&& set) {
        switch (next()) {
            case Next::document:
                rootIsObject_ = false;
                break;
            case Next::slot:
                slot_->type = type;
                set(*slot_);
                break;
            case Next::entries:
                resetEntries(type);
                break;
            case Next::items:
                items_.reset(type);
                break;
            case Next::history:
                history_.reset(type);
                break;
            case Next::rechunked:
                rechunked_.reset(type);
                break;
            case Next::entry:
                entries_.fail("an entry is not an object");
                break;
            case Next::item:
                items_.fail("an item is not an object");
                break;
            case Next::version:
                history_.fail("a version is not an object");
                break;
            case Next::rechunk:
                rechunked_.fail("a re-chunk record is not an object");
                break;
            case Next::skip:
                break;
        }
    }

    // A record of a list starts: its slots are emptied, unless the list has
    // failed already, when it is skipped.
    template <typename List, typename Slots>
    Role startRecord(bool object, List& list, Slots& slots, Role role, const char* notObject) {
        if (!object) {
            list.fail(notObject);
            return Role::skipped;
        }
        if (list.fault) return Role::skipped;
        for (auto& value : slots) value.type = Value::Type::absent;
        return role;
    }

    void open(bool object) {
        Frame frame{Role::skipped, object};
        auto held = object ? Value::Type::object : Value::Type::list;
        switch (next()) {
            case Next::document:
                rootIsObject_ = object;
                if (object) frame.role = Role::root;
                break;
            case Next::slot:
                slot_->type = held;
                break;
            case Next::entries:
                resetEntries(held);
                if (!object) frame.role = Role::entries;
                break;
            case Next::items:
                items_.reset(held);
                if (!object) frame.role = Role::items;
                break;
            case Next::history:
                history_.reset(held);
                if (!object) frame.role = Role::history;
                break;
            case Next::rechunked:
                rechunked_.reset(held);
                if (!object) frame.role = Role::rechunked;
                break;
            case Next::entry:
                frame.role = startRecord(object, entries_, entry_, Role::entry, "an entry is not an object");
                break;
            case Next::item:
                frame.role = startRecord(object, items_, item_, Role::item, "an item is not an object");
                if (frame.role == Role::item) {
                    history_.reset(Value::Type::absent);
                    rechunked_.reset(Value::Type::absent);
                }
                break;
            case Next::version:
                frame.role = startRecord(object, history_, version_, Role::version, "a version is not an object");
                break;
            case Next::rechunk:
                frame.role =
                    startRecord(object, rechunked_, rechunk_, Role::rechunk, "a re-chunk record is not an object");
                break;
            case Next::skip:
                break;
        }
        frames_.push_back(frame);
    }

    void close() {
        auto role = frames_.back().role;
        frames_.pop_back();
        try {
            switch (role) {
                case Role::entry:
                    endEntry();
                    break;
                case Role::item:
                    endItem();
                    break;
                case Role::version:
                    history_.elements.push_back(endVersion());
                    break;
                case Role::rechunk:
                    rechunked_.elements.push_back(endRechunk());
                    break;
                default:
                    break;
            }
        } catch (const CatalogError& error) {
            auto& fault = role == Role::entry     ? entries_.fault
                          : role == Role::item    ? items_.fault
                          : role == Role::version ? history_.fault
                                                  : rechunked_.fault;
            fault = error;
        }
    }

    // The checks of reading an entry, in their order.
    void endEntry() {
        auto field = [&](EntryField at) -> Value& {
            auto& value = entry_[at];
            if (!value.present()) corrupt(std::string("an entry lacks ") + std::string(entryFields[at]));
            return value;
        };
        StoredEntry entry{};
        auto& chunkSize = field(eChunkSize);
        if (chunkSize.type == Value::Type::natural &&
            chunkSize.natural > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            corrupt("an entry's chunkSize is out of range");
        if (!chunkSize.isInteger()) corrupt("an entry's chunkSize is not an integer");
        entry.chunkSize =
            chunkSize.type == Value::Type::natural ? static_cast<std::int64_t>(chunkSize.natural) : chunkSize.integer;
        auto& fileId = field(eFileId);
        std::optional<UUID> parsed;
        if (fileId.type == Value::Type::text) parsed = parseID(fileId.text);
        if (!parsed) corrupt("an entry's fileId is not a UUID");
        entry.fileId = *parsed;
        auto& path = field(ePath);
        if (path.type != Value::Type::text) corrupt("an entry's path is not a text");
        auto& size = field(ePlaintextSize);
        if (size.type != Value::Type::natural) corrupt("an entry's plaintextSize is not an unsigned integer");
        entry.plaintextSize = size.natural;
        // Only a legacy document turns entries into items; for the others
        // the paths are checked and kept in one text, not one string each.
        entry.pathAt = entryPaths_.size();
        entry.pathLength = path.text.size();
        entryPaths_ += path.text;
        entries_.elements.push_back(entry);
    }

    // The checks of reading an item (from_json), in their order.
    void endItem() {
        SyncItem item;
        item.id = readUUID(required(item_[iId], "id"), "id");
        item.name = takeText(required(item_[iName], "name"), "name");
        item.folder = readFlag(required(item_[iFolder], "folder"), "folder");
        item.size = readUnsigned(required(item_[iSize], "size"), "size");
        item.chunkSize = readSigned(required(item_[iChunkSize], "chunkSize"), "chunkSize");
        item.deleted = readFlag(required(item_[iDeleted], "deleted"), "deleted");
        item.modified = readTime(required(item_[iModified], "modified"), "modified");
        item.device = takeText(required(item_[iDevice], "device"), "device");
        item.deviceName = takeText(required(item_[iDeviceName], "deviceName"), "deviceName");
        if (item_[iParentId].present()) item.parentId = readUUID(item_[iParentId], "parentId");
        if (item_[iContentId].present()) item.contentId = readUUID(item_[iContentId], "contentId");
        item.history = history_.take("history");
        item.keyVersion = readKeyVersion(item_[iKeyVersion]);
        item.keyScope = readKeyScope(item_[iKeyScope]);
        item.by = readOptionalText(item_[iBy], "by");
        if (item_[iFileKey].present()) {
            auto bytes = base64Decode(takeText(item_[iFileKey], "fileKey"));
            if (!bytes) corrupt("fileKey is not base64");
            item.fileKey = std::move(*bytes);
        }
        item.rechunked = rechunked_.take("rechunked");

        auto& items = items_.elements;
        auto id = item.id;
        // Stored items come in id order, so each one usually goes at the end;
        // an item is moved in only when its id is new.
        auto before = items.size();
        auto held = items.try_emplace(items.end(), id, std::move(item));
        // One id listed twice: the later change wins, the first on a tie.
        if (items.size() == before && item.modified > held->second.modified) held->second = std::move(item);
    }

    SyncVersion endVersion() {
        SyncVersion version;
        version.contentId = readUUID(required(version_[vContentId], "contentId"), "contentId");
        version.size = readUnsigned(required(version_[vSize], "size"), "size");
        version.chunkSize = readSigned(required(version_[vChunkSize], "chunkSize"), "chunkSize");
        version.saved = readTime(required(version_[vSaved], "saved"), "saved");
        version.replaced = readTime(required(version_[vReplaced], "replaced"), "replaced");
        version.device = takeText(required(version_[vDevice], "device"), "device");
        version.deviceName = takeText(required(version_[vDeviceName], "deviceName"), "deviceName");
        version.keyVersion = readKeyVersion(version_[vKeyVersion]);
        version.keyScope = readKeyScope(version_[vKeyScope]);
        version.by = readOptionalText(version_[vBy], "by");
        return version;
    }

    SyncRechunk endRechunk() {
        SyncRechunk record;
        record.contentId = readUUID(required(rechunk_[rContentId], "contentId"), "contentId");
        record.replaced = readTime(required(rechunk_[rReplaced], "replaced"), "replaced");
        record.keep = readFlag(required(rechunk_[rKeep], "keep"), "keep");
        return record;
    }

    UnknownFieldReader* unknown_;
    std::vector<Frame> frames_;
    Next next_ = Next::skip;
    Value* slot_ = nullptr;

    std::optional<std::string> notJSON_;
    bool rootIsObject_ = false;
    Value format_, pruned_;
    ListRead<std::vector<StoredEntry>> entries_;
    std::string entryPaths_;
    ListRead<SyncItems> items_;
    // The slots of the record of each kind being read; lists do not nest.
    std::array<Value, entryFieldCount> entry_;
    std::array<Value, itemFieldCount> item_;
    ListRead<std::vector<SyncVersion>> history_;
    ListRead<std::vector<SyncRechunk>> rechunked_;
    std::array<Value, versionFieldCount> version_;
    std::array<Value, rechunkFieldCount> rechunk_;
};

// ---- The look before reading unknown keys on their own ----

// The quote that ends the string opened at `open`: the first one after an
// even run of backslashes.
std::size_t closingQuote(std::string_view text, std::size_t open) {
    for (auto at = text.find('"', open + 1); at != std::string_view::npos; at = text.find('"', at + 1)) {
        std::size_t slashes = 0;
        while (text[at - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 0) return at;
    }
    return std::string_view::npos;
}

// False when no key of the document or of an item in the text is one this
// writer does not know, found by a look at the text's keys alone; the exact
// reading of the unknown keys is then skipped. Validity is not checked: for
// a text that is not JSON either answer leads to the plain document. In
// valid JSON a string is a key exactly when a ':' follows it.
bool mayHoldUnknownKeys(std::string_view text) {
    std::size_t depth = 0;
    std::string_view section;  // the document key whose value is open
    for (std::size_t at = 0; at < text.size(); ++at) {
        switch (text[at]) {
            case '{':
            case '[':
                ++depth;
                break;
            case '}':
            case ']':
                if (depth == 0) return true;
                --depth;
                break;
            case '"': {
                auto end = closingQuote(text, at);
                if (end == std::string_view::npos) return true;
                auto string = text.substr(at + 1, end - at - 1);
                at = end;
                auto next = text.find_first_not_of(" \t\r\n", end + 1);
                if (next == std::string_view::npos || text[next] != ':') break;
                if (depth == 1) {
                    if (!isOneOf(documentKeys, string)) return true;
                    section = string;
                } else if (depth == 3) {
                    auto known = section == "items"     ? KeyList(itemKeys)
                                 : section == "entries" ? KeyList(entryKeys)
                                                        : KeyList();
                    if (!isOneOf(known, string)) return true;
                }
                break;
            }
            default:
                break;
        }
    }
    return false;
}

}  // namespace

std::optional<UnknownFields::Fields> unknownFieldsOf(std::optional<ByteView> previous) {
    if (!previous) return std::nullopt;
    auto text = std::string_view(reinterpret_cast<const char*>(previous->data()), previous->size());
    if (!mayHoldUnknownKeys(text)) return std::nullopt;
    return UnknownFieldReader().read(*previous);
}

ReadCatalogue readCatalogue(ByteView document, bool keepUnknown) {
    std::optional<UnknownFieldReader> unknown;
    std::optional<CatalogReader> reader;
    auto start = [&] {
        unknown.emplace();
        reader.emplace(keepUnknown ? &*unknown : nullptr);
    };
    start();
    auto text = std::string_view(reinterpret_cast<const char*>(document.data()), document.size());
    if (!readJSONEvents(text, *reader)) {
        // A text the quick reader does not take is read again from the start
        // by the general parser, which also words what is wrong with it.
        start();
        json::sax_parse(document.begin(), document.end(), &*reader);
    }
    ReadCatalogue out{reader->finish(), {}};
    if (reader->keptUnknown()) {
        auto fields = unknown->finish();
        // None found writes as no previous copy does.
        if (!fields.document.empty() || !fields.items.empty())
            out.unknown = UnknownFields(std::make_shared<const UnknownFields::Fields>(std::move(fields)));
    }
    return out;
}

}  // namespace tarnu
