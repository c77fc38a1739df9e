/*
 * Turns catalogue records into JSON and back. Reading goes through the from_json functions, which
 * check every field they use and throw a CatalogError when one doesn't fit. Writing has two paths:
 * to_json builds a tree that writeValue prints, while appendItem sends an item straight to a
 * string through CatalogObjectWriter, without the tree. Both paths use the same string and number
 * writers and put members in byte order of their keys, so a member added to one has to be added to
 * the other, at its sorted place.
 */
#include "TarnuCore/Catalog/CatalogJSON.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/JSONText.h"

namespace tarnu {

using nlohmann::json;

namespace {

// Being noreturn, it can end a function such as readUUID that has no value to give back.
[[noreturn]] void corrupt(std::string detail) {
    throw CatalogError(CatalogError::Case::dataCorrupted, std::move(detail));
}

void expectObject(const json& value, const char* what) {
    if (!value.is_object()) corrupt(std::string(what) + " is not an object");
}

// The value of a key that may be absent; null counts as absent.
const json* optionalField(const json& object, const char* key) {
    // The pointer leads into `object` and is good only as long as that value lives unchanged.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// An explicit null fails like a missing key, because optionalField treats the two alike.
const json& requiredField(const json& object, const char* key) {
    auto* value = optionalField(object, key);
    if (!value) corrupt(std::string("missing key ") + key);
    return *value;
}

std::string readString(const json& value, const char* key) {
    if (!value.is_string()) corrupt(std::string(key) + " is not a text");
    return value.get<std::string>();
}

bool readBool(const json& value, const char* key) {
    if (!value.is_boolean()) corrupt(std::string(key) + " is not a flag");
    return value.get<bool>();
}

UUID readUUID(const json& value, const char* key) {
    // A value that is not a string and a string that does not parse both fall through to the same
    // error.
    if (value.is_string())
        if (auto id = UUID::parse(value.get_ref<const std::string&>())) return *id;
    corrupt(std::string(key) + " is not a UUID");
}

// Integers must be JSON integers: a value with a fraction or exponent, or
// one out of range, fails.
std::uint64_t readUnsigned(const json& value, const char* key) {
    // The parser stores whole numbers from zero up as unsigned, so 7 passes while -7 and 7.0 fail.
    // A tree built in code from a signed integer fails too, even when the number is positive.
    if (!value.is_number_unsigned()) corrupt(std::string(key) + " is not an unsigned integer");
    return value.get<std::uint64_t>();
}

// Parsed numbers from zero up arrive as unsigned and need the range check first: is_number_integer
// is true for them as well, and 9223372036854775808 would wrap to a negative number in the
// conversion. Negative numbers such as -5 take the second path.
std::int64_t readSigned(const json& value, const char* key) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            corrupt(std::string(key) + " is out of range");
        return static_cast<std::int64_t>(u);
    }
    if (!value.is_number_integer()) corrupt(std::string(key) + " is not an integer");
    return value.get<std::int64_t>();
}

// Accepts integers as well as fractions, since writeDouble prints a whole number of seconds
// without a fraction and the parser then reads an integer.
CatalogTime readTime(const json& value, const char* key) {
    if (!value.is_number()) corrupt(std::string(key) + " is not a time");
    return catalogTime(value.get<double>());
}

json timeValue(CatalogTime t) { return json(secondsSince2001(t)); }

// keyVersion reads as at least 1; keyScope as team when absent.
std::int64_t readKeyVersion(const json& object) {
    auto* value = optionalField(object, "keyVersion");
    if (!value) return 1;
    auto version = readSigned(*value, "keyVersion");
    // 0 and -3 become 1, the same as an absent key; 2 and above are kept as they are.
    return version < 2 ? 1 : version;
}

KeyScope readKeyScope(const json& object) {
    auto* value = optionalField(object, "keyScope");
    if (!value) return KeyScope::team;
    auto raw = readString(*value, "keyScope");
    auto scope = parseKeyScope(raw);
    // An unknown scope is refused with an error of its own that carries the text; only an absent
    // one falls back to team.
    if (!scope) throw CatalogError::unknownKeyScope(raw);
    return *scope;
}

std::optional<std::string> readOptionalString(const json& object, const char* key) {
    auto* value = optionalField(object, key);
    if (!value) return std::nullopt;
    return readString(*value, key);
}

// An absent list reads as empty, matching the writers, which leave empty lists out. Each element
// goes through the from_json of its type, so one bad element fails the whole list.
template <typename T>
std::vector<T> readList(const json& object, const char* key) {
    std::vector<T> out;
    auto* value = optionalField(object, key);
    if (!value) return out;
    if (!value->is_array()) corrupt(std::string(key) + " is not a list");
    out.reserve(value->size());
    for (auto& element : *value) out.push_back(element.get<T>());
    return out;
}

// Leaves out exactly the values that readKeyVersion and readKeyScope put in for an absent key:
// version 1 and the team scope. Changing a default on one side only would change what stored
// records mean.
void writeKeyFields(json& out, std::int64_t keyVersion, KeyScope keyScope, const std::optional<std::string>& by) {
    if (keyVersion != 1) out["keyVersion"] = keyVersion;
    if (keyScope != KeyScope::team) out["keyScope"] = std::string(rawValue(keyScope));
    if (by) out["by"] = *by;
}

// The text is checked before anything of it is appended. Slashes come out escaped, so every text
// has to pass through here for the two writing paths to agree byte for byte.
void writeString(std::string& out, std::string_view text) {
    if (!JSONText::isValidUTF8(text)) throw CatalogError(CatalogError::Case::invalidValue, "a text is not valid UTF-8");
    JSONText::appendQuoted(out, text, JSONText::Slash::escaped);
}

template <typename Number>
void writeNumber(std::string& out, Number number) {
    // 64 characters are ample: a 64-bit integer takes at most 20 and the shortest form of a double
    // at most 24. to_chars also ignores the locale, so the decimal sign stays a point.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, result.ptr);
}

void writeDouble(std::string& out, double number) {
    // JSON has no form for infinity or NaN.
    if (!std::isfinite(number)) throw CatalogError(CatalogError::Case::invalidValue, "a number is not finite");
    // Shortest digits that read back as the same double; whole numbers come
    // out without a fraction.
    writeNumber(out, number);
}

void writeTime(std::string& out, CatalogTime time) { writeDouble(out, secondsSince2001(time)); }

// The upper-case text of the id in quotes, without a temporary string.
void writeUUID(std::string& out, const UUID& id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // 32 hex digits, 4 dashes and 2 quotes make 38. The dashes go before bytes 4, 6, 8 and 10,
    // which gives groups of 8, 4, 4, 4 and 12 digits; a byte 0xA7 becomes "A7", high half first.
    char text[38];
    std::size_t at = 0;
    text[at++] = '"';
    for (std::size_t i = 0; i < id.bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
        text[at++] = hex[id.bytes[i] >> 4];
        text[at++] = hex[id.bytes[i] & 0x0F];
    }
    text[at++] = '"';
    out.append(text, at);
}

// Prints a tree without any spaces, calling itself for nested values. Signed and unsigned numbers
// are read out by their own type, so neither end of the 64-bit range is bent by a conversion.
void writeValue(std::string& out, const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            out += "null";
            break;
        case json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case json::value_t::number_integer:
            writeNumber(out, value.get<std::int64_t>());
            break;
        case json::value_t::number_unsigned:
            writeNumber(out, value.get<std::uint64_t>());
            break;
        case json::value_t::number_float:
            writeDouble(out, value.get<double>());
            break;
        case json::value_t::string:
            writeString(out, value.get_ref<const std::string&>());
            break;
        case json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (auto& element : value) {
                if (!first) out.push_back(',');
                first = false;
                writeValue(out, element);
            }
            out.push_back(']');
            break;
        }
        case json::value_t::object: {
            // The object's map keeps its keys in byte order, which for UTF-8
            // is code-point order.
            out.push_back('{');
            bool first = true;
            for (auto& [key, element] : value.items()) {
                if (!first) out.push_back(',');
                first = false;
                writeString(out, key);
                out.push_back(':');
                writeValue(out, element);
            }
            out.push_back('}');
            break;
        }
        // Binary and discarded values end up here.
        default:
            throw CatalogError(CatalogError::Case::invalidValue, "a value has no JSON text form");
    }
}

}  // namespace

// The order of these assignments does not matter, as the object's map sorts its keys; in
// appendVersion it does.
void to_json(json& out, const SyncVersion& version) {
    out = json::object();
    out["contentId"] = version.contentId.uppercased();
    out["size"] = version.size;
    out["chunkSize"] = version.chunkSize;
    out["saved"] = timeValue(version.saved);
    out["replaced"] = timeValue(version.replaced);
    out["device"] = version.device;
    out["deviceName"] = version.deviceName;
    writeKeyFields(out, version.keyVersion, version.keyScope, version.by);
}

// Fills a local version and assigns it last, so a field that fails leaves the caller's value as it
// was. The readers below do the same.
void from_json(const json& in, SyncVersion& version) {
    expectObject(in, "a version");
    SyncVersion v;
    v.contentId = readUUID(requiredField(in, "contentId"), "contentId");
    v.size = readUnsigned(requiredField(in, "size"), "size");
    v.chunkSize = readSigned(requiredField(in, "chunkSize"), "chunkSize");
    v.saved = readTime(requiredField(in, "saved"), "saved");
    v.replaced = readTime(requiredField(in, "replaced"), "replaced");
    v.device = readString(requiredField(in, "device"), "device");
    v.deviceName = readString(requiredField(in, "deviceName"), "deviceName");
    v.keyVersion = readKeyVersion(in);
    v.keyScope = readKeyScope(in);
    v.by = readOptionalString(in, "by");
    version = std::move(v);
}

void to_json(json& out, const SyncRechunk& record) {
    out = json::object();
    out["contentId"] = record.contentId.uppercased();
    out["replaced"] = timeValue(record.replaced);
    out["keep"] = record.keep;
}

// All three members are required; none has a default.
void from_json(const json& in, SyncRechunk& record) {
    expectObject(in, "a re-chunk record");
    SyncRechunk r;
    r.contentId = readUUID(requiredField(in, "contentId"), "contentId");
    r.replaced = readTime(requiredField(in, "replaced"), "replaced");
    r.keep = readBool(requiredField(in, "keep"), "keep");
    record = r;
}

// Optional values and empty lists are left out, not written as null or [], and from_json reads
// their absence back as the same empty state.
void to_json(json& out, const SyncItem& item) {
    out = json::object();
    out["id"] = item.id.uppercased();
    if (item.parentId) out["parentId"] = item.parentId->uppercased();
    out["name"] = item.name;
    out["folder"] = item.folder;
    if (item.contentId) out["contentId"] = item.contentId->uppercased();
    out["size"] = item.size;
    out["chunkSize"] = item.chunkSize;
    out["deleted"] = item.deleted;
    out["modified"] = timeValue(item.modified);
    out["device"] = item.device;
    out["deviceName"] = item.deviceName;
    if (!item.history.empty()) out["history"] = item.history;
    writeKeyFields(out, item.keyVersion, item.keyScope, item.by);
    if (item.fileKey) out["fileKey"] = base64Encode(*item.fileKey);
    if (!item.rechunked.empty()) out["rechunked"] = item.rechunked;
}

// Keys that are not asked for here are passed over without an error. A caller that wants to keep
// such members can hand them to the appendCatalogJSON overload that takes `unknown`.
void from_json(const json& in, SyncItem& item) {
    expectObject(in, "an item");
    SyncItem i;
    i.id = readUUID(requiredField(in, "id"), "id");
    i.name = readString(requiredField(in, "name"), "name");
    i.folder = readBool(requiredField(in, "folder"), "folder");
    i.size = readUnsigned(requiredField(in, "size"), "size");
    i.chunkSize = readSigned(requiredField(in, "chunkSize"), "chunkSize");
    i.deleted = readBool(requiredField(in, "deleted"), "deleted");
    i.modified = readTime(requiredField(in, "modified"), "modified");
    i.device = readString(requiredField(in, "device"), "device");
    i.deviceName = readString(requiredField(in, "deviceName"), "deviceName");
    if (auto* value = optionalField(in, "parentId")) i.parentId = readUUID(*value, "parentId");
    if (auto* value = optionalField(in, "contentId")) i.contentId = readUUID(*value, "contentId");
    i.history = readList<SyncVersion>(in, "history");
    i.keyVersion = readKeyVersion(in);
    i.keyScope = readKeyScope(in);
    i.by = readOptionalString(in, "by");
    if (auto* value = optionalField(in, "fileKey")) {
        auto bytes = base64Decode(readString(*value, "fileKey"));
        // A key that is present but cannot be decoded fails the whole item; treating it as absent
        // would hide the damage.
        if (!bytes) corrupt("fileKey is not base64");
        i.fileKey = std::move(*bytes);
    }
    i.rechunked = readList<SyncRechunk>(in, "rechunked");
    item = std::move(i);
}

void to_json(json& out, const CatalogChange& change) {
    out = json::object();
    out["kind"] = std::string(rawValue(change.kind));
    out["item"] = change.item;
    // `expected` is left out when the change has none, and reading gives an empty optional back.
    if (change.expected) out["expected"] = *change.expected;
}

void from_json(const json& in, CatalogChange& change) {
    expectObject(in, "a change");
    CatalogChange c;
    auto kind = parseChangeKind(readString(requiredField(in, "kind"), "kind"));
    if (!kind) corrupt("kind is none of add, update, remove");
    c.kind = *kind;
    c.item = requiredField(in, "item").get<SyncItem>();
    if (auto* value = optionalField(in, "expected")) c.expected = value->get<SyncItem>();
    change = std::move(c);
}

// Writes all three members even when they are empty, because the reader requires each of them.
// `restore` is an object that maps an item's id to the content id it should get back.
void to_json(json& out, const SyncRequests& requests) {
    auto ids = [](const std::set<UUID>& set) {
        auto list = json::array();
        for (auto& id : set) list.push_back(id.uppercased());
        return list;
    };
    out = json::object();
    out["undelete"] = ids(requests.undelete);
    out["purge"] = ids(requests.purge);
    auto restore = json::object();
    for (auto& [item, content] : requests.restore) restore[item.uppercased()] = content.uppercased();
    out["restore"] = std::move(restore);
}

void from_json(const json& in, SyncRequests& requests) {
    expectObject(in, "the requests");
    auto ids = [&](const char* key) {
        auto& list = requiredField(in, key);
        if (!list.is_array()) corrupt(std::string(key) + " is not a list");
        std::set<UUID> out;
        // A repeated id collapses into one entry of the set.
        for (auto& element : list) out.insert(readUUID(element, key));
        return out;
    };
    SyncRequests r;
    r.undelete = ids("undelete");
    r.purge = ids("purge");
    auto& restore = requiredField(in, "restore");
    expectObject(restore, "restore");
    // JSON keys are plain text, so each one is parsed and checked here; a single bad key or value
    // refuses all the requests.
    for (auto& [key, value] : restore.items()) {
        auto item = UUID::parse(key);
        if (!item) corrupt("restore has a key that is not a UUID");
        r.restore[*item] = readUUID(value, "restore");
    }
    requests = std::move(r);
}

// Opens the object at once; the caller then adds members in ascending key order and ends with
// close. `extra`, when given, must be an object and must outlive the writer, which keeps an
// iterator into it.
CatalogObjectWriter::CatalogObjectWriter(std::string& out, const json* extra) : out_(out), extra_(extra) {
    out_.push_back('{');
    if (extra_) nextExtra_ = extra_->cbegin();
}

void CatalogObjectWriter::separate() {
    if (!first_) out_.push_back(',');
    first_ = false;
}

// One step of a merge of two sorted runs. With extras "color" and "zone", "color" waits through
// "chunkSize" and goes out just before "contentId", while "zone" waits for close, which passes no
// key and so flushes the rest. An extra must not share a name with a written member: being equal
// and not smaller, it would come out later as a second member of that name.
void CatalogObjectWriter::extrasBefore(std::optional<std::string_view> key) {
    for (; nextExtra_ != extra_->cend() && (!key || std::string_view(nextExtra_.key()) < *key); ++nextExtra_) {
        separate();
        writeString(out_, nextExtra_.key());
        out_.push_back(':');
        writeValue(out_, nextExtra_.value());
    }
}

// Extras that sort after the last member are still waiting here, so the closing brace has to come
// after them.
void CatalogObjectWriter::close() {
    if (extra_) extrasBefore(std::nullopt);
    out_.push_back('}');
}

// Writes the comma if one is due, the key and the colon, and returns the string for the caller to
// append exactly one value. The key is copied without escaping, so it has to be a plain name that
// needs none.
std::string& CatalogObjectWriter::member(std::string_view key) {
    if (extra_) extrasBefore(key);
    separate();
    out_.push_back('"');
    out_.append(key);
    out_.append("\":");
    return out_;
}

void CatalogObjectWriter::text(std::string_view key, std::string_view value) { writeString(member(key), value); }

void CatalogObjectWriter::uuid(std::string_view key, const UUID& value) { writeUUID(member(key), value); }

void CatalogObjectWriter::flag(std::string_view key, bool value) { member(key).append(value ? "true" : "false"); }

void CatalogObjectWriter::number(std::string_view key, std::int64_t value) { writeNumber(member(key), value); }

void CatalogObjectWriter::number(std::string_view key, std::uint64_t value) { writeNumber(member(key), value); }

void CatalogObjectWriter::time(std::string_view key, CatalogTime value) { writeTime(member(key), value); }

namespace {

// The members writeKeyFields adds, each at its place in key order.
void writeBy(CatalogObjectWriter& object, const std::optional<std::string>& by) {
    if (by) object.text("by", *by);
}

// "keyScope" goes first because S sorts before V. `by` has its own function since it sorts ahead
// of all the other members.
void writeKeyScopeAndVersion(CatalogObjectWriter& object, KeyScope keyScope, std::int64_t keyVersion) {
    if (keyScope != KeyScope::team) object.text("keyScope", rawValue(keyScope));
    if (keyVersion != 1) object.number("keyVersion", keyVersion);
}

// The sequence of the calls is the sequence in the text: a new member belongs at its sorted place
// here, and in to_json and from_json as well.
void appendVersion(std::string& out, const SyncVersion& version) {
    CatalogObjectWriter object(out);
    writeBy(object, version.by);
    object.number("chunkSize", version.chunkSize);
    object.uuid("contentId", version.contentId);
    object.text("device", version.device);
    object.text("deviceName", version.deviceName);
    writeKeyScopeAndVersion(object, version.keyScope, version.keyVersion);
    object.time("replaced", version.replaced);
    object.time("saved", version.saved);
    object.number("size", version.size);
    object.close();
}

void appendRechunk(std::string& out, const SyncRechunk& record) {
    CatalogObjectWriter object(out);
    object.uuid("contentId", record.contentId);
    object.flag("keep", record.keep);
    object.time("replaced", record.replaced);
    object.close();
}

template <typename T, typename Append>
void appendList(std::string& out, const std::vector<T>& list, Append append) {
    // An empty list gives "[]", though the callers here leave such a list out.
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out.push_back(',');
        append(out, list[i]);
    }
    out.push_back(']');
}

// Members in the order the object's sorted keys give them (to_json above).
void appendItem(std::string& out, const SyncItem& item, const json* unknown) {
    // With a null `unknown` the writer has no extras and writes the item's own members alone.
    CatalogObjectWriter object(out, unknown);
    writeBy(object, item.by);
    object.number("chunkSize", item.chunkSize);
    if (item.contentId) object.uuid("contentId", *item.contentId);
    object.flag("deleted", item.deleted);
    object.text("device", item.device);
    object.text("deviceName", item.deviceName);
    if (item.fileKey) object.text("fileKey", base64Encode(*item.fileKey));
    object.flag("folder", item.folder);
    // member has just written the key and the colon, so the list goes on in the same string.
    if (!item.history.empty()) appendList(object.member("history"), item.history, appendVersion);
    object.uuid("id", item.id);
    writeKeyScopeAndVersion(object, item.keyScope, item.keyVersion);
    object.time("modified", item.modified);
    object.text("name", item.name);
    if (item.parentId) object.uuid("parentId", *item.parentId);
    if (!item.rechunked.empty()) appendList(object.member("rechunked"), item.rechunked, appendRechunk);
    object.number("size", item.size);
    object.close();
}

}  // namespace

void appendCatalogJSON(std::string& out, const SyncItem& item) { appendItem(out, item, nullptr); }

// `unknown` must be an object that holds none of the names appendItem writes, so that the merge
// keeps each name single.
void appendCatalogJSON(std::string& out, const SyncItem& item, const json& unknown) { appendItem(out, item, &unknown); }

std::string writeCatalogJSON(const json& value) {
    std::string out;
    writeValue(out, value);
    return out;
}

// Appends as it goes: if a text or number is refused halfway, `out` keeps the part already
// written, and the caller has to discard it. The overloads for items behave the same way.
void appendCatalogJSON(std::string& out, const json& value) { writeValue(out, value); }

}  // namespace tarnu
