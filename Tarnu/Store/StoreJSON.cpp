/*
 * Writes JSON values as text, reads single members with strict type checks, and reads and replaces
 * whole files. An encoder hands its value to a recursive writer that appends to one string; the
 * member readers throw StoreError on the first mismatch, which lets a record's decoder be a plain
 * run of assignments. The file functions report failure through their results instead. They share
 * a lock-guarded set of folders already made, which spares repeated folder creation and tells a
 * failed write whether making the folder again is worth a try.
 */
#include "Tarnu/Store/StoreJSON.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include "TarnuCore/Net/URL.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCrypto/JSONText.h"

namespace tarnu {

using nlohmann::json;

namespace {

[[noreturn]] void corrupt(std::string detail) { throw StoreError(StoreError::Case::dataCorrupted, detail); }

void writeString(std::string& out, std::string_view text) {
    if (!JSONText::isValidUTF8(text)) throw StoreError(StoreError::Case::invalidValue, "a text is not valid UTF-8");
    JSONText::appendQuoted(out, text, JSONText::Slash::escaped);
}

template <typename Number>
void writeNumber(std::string& out, Number number) {
    // The longest 64-bit integer or shortest-form double fits well within 64 characters, so the
    // result needs no error check. The text reads back as the same number, but a whole double
    // loses its point: 1.0 is written as 1 and parses as an integer.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, result.ptr);
}

// Serves both json and ordered_json. Text goes straight into the caller's string, so a throw
// leaves it incomplete; encodeWith drops it in that case.
template <typename Json>
class Writer {
  public:
    Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

    void value(const Json& v, int depth) {
        switch (v.type()) {
            case nlohmann::detail::value_t::null:
                out_ += "null";
                break;
            case nlohmann::detail::value_t::boolean:
                out_ += v.template get<bool>() ? "true" : "false";
                break;
            case nlohmann::detail::value_t::number_integer:
                writeNumber(out_, v.template get<std::int64_t>());
                break;
            case nlohmann::detail::value_t::number_unsigned:
                writeNumber(out_, v.template get<std::uint64_t>());
                break;
            case nlohmann::detail::value_t::number_float: {
                auto number = v.template get<double>();
                // JSON has no form for NaN or infinity.
                if (!std::isfinite(number)) throw StoreError(StoreError::Case::invalidValue, "a number is not finite");
                writeNumber(out_, number);
                break;
            }
            case nlohmann::detail::value_t::string:
                writeString(out_, v.template get_ref<const std::string&>());
                break;
            case nlohmann::detail::value_t::array:
                array(v, depth);
                break;
            case nlohmann::detail::value_t::object:
                object(v, depth);
                break;
            // Reached by binary and discarded values.
            default:
                throw StoreError(StoreError::Case::invalidValue, "a value has no JSON text form");
        }
    }

  private:
    // At depth 2 this gives a line break and four spaces; in the compact style it gives nothing,
    // so callers need not ask which style is in use.
    void newline(int depth) {
        if (!pretty_) return;
        out_.push_back('\n');
        out_.append(static_cast<std::size_t>(depth) * 2, ' ');
    }

    void array(const Json& v, int depth) {
        if (v.empty()) {
            out_ += "[]";
            return;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& element : v) {
            if (!first) out_.push_back(',');
            first = false;
            newline(depth + 1);
            value(element, depth + 1);
        }
        newline(depth);
        out_.push_back(']');
    }

    void object(const Json& v, int depth) {
        if (v.empty()) {
            out_ += "{}";
            return;
        }
        // Pointers are sorted instead of copies of the members; they stay valid because `v` does
        // not change meanwhile. The sort matters for ordered_json, which keeps insertion order,
        // while json already holds its keys sorted.
        std::vector<std::pair<const std::string*, const Json*>> members;
        for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
        // Byte order of UTF-8 keys is code-point order.
        if (pretty_) std::sort(members.begin(), members.end(), [](auto& a, auto& b) { return *a.first < *b.first; });
        out_.push_back('{');
        bool first = true;
        for (auto& [key, element] : members) {
            if (!first) out_.push_back(',');
            first = false;
            newline(depth + 1);
            writeString(out_, *key);
            out_ += pretty_ ? " : " : ":";
            value(*element, depth + 1);
        }
        newline(depth);
        out_.push_back('}');
    }

    std::string& out_;
    bool pretty_;
};

template <typename Json>
std::string encodeWith(const Json& value, JSONEncoder::Style style) {
    std::string out;
    Writer<Json>(out, style == JSONEncoder::Style::prettySorted).value(value, 0);
    return out;
}

}  // namespace

std::string JSONEncoder::encode(const json& value) const { return encodeWith(value, style_); }
std::string JSONEncoder::encode(const nlohmann::ordered_json& value) const { return encodeWith(value, style_); }

JSONEncoder makeJSONEncoder() { return JSONEncoder(JSONEncoder::Style::prettySorted); }
JSONEncoder makePlainJSONEncoder() { return JSONEncoder(JSONEncoder::Style::compact); }

bool isUsableDownloadURL(std::string_view url) {
    auto parts = parseURL(url);
    if (!parts) return false;
    if (parts->scheme == "https") return true;
    // Any other scheme fails even when the host is a loopback one.
    return parts->scheme == "http" && isLoopbackHost(parts->host);
}

namespace StoreFields {

const json& object(const json& value, const char* what) {
    if (!value.is_object()) corrupt(std::string(what) + " is not an object");
    return value;
}

const json* optional(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// The result points into `object`, which must outlive it.
const json& required(const json& object, const char* key) {
    auto* value = optional(object, key);
    if (!value) corrupt(std::string("missing member ") + key);
    return *value;
}

std::string text(const json& value, const char* key) {
    if (!value.is_string()) corrupt(std::string(key) + " is not a text");
    return value.get<std::string>();
}

bool flag(const json& value, const char* key) {
    if (!value.is_boolean()) corrupt(std::string(key) + " is not a flag");
    return value.get<bool>();
}

std::int64_t integer(const json& value, const char* key) {
    // The parser stores 5 as unsigned and -5 as signed, so both kinds must be taken. The range
    // check keeps 9223372036854775808 from wrapping to a negative number; 5.0 is a float and is
    // refused below.
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            corrupt(std::string(key) + " is out of range");
        return static_cast<std::int64_t>(u);
    }
    if (!value.is_number_integer()) corrupt(std::string(key) + " is not an integer");
    return value.get<std::int64_t>();
}

std::uint64_t unsignedInteger(const json& value, const char* key) {
    // This tests the stored type, not the sign: 5 from parsed text passes, but a json made in
    // memory from a signed 5 is refused.
    if (!value.is_number_unsigned()) corrupt(std::string(key) + " is not an unsigned integer");
    return value.get<std::uint64_t>();
}

UUID uuid(const json& value, const char* key) {
    if (value.is_string())
        if (auto id = UUID::parse(value.get_ref<const std::string&>())) return *id;
    // No return follows because corrupt never comes back.
    corrupt(std::string(key) + " is not a UUID");
}

StoreDate date(const json& value, const char* key) {
    if (value.is_string())
        if (auto parsed = parseWholeSecondISO8601(value.get_ref<const std::string&>(), ISO8601Zones::anyOffset))
            return *parsed;
    corrupt(std::string(key) + " is not a whole-second ISO 8601 date");
}

}  // namespace StoreFields

namespace StoreFiles {

std::optional<json> readJSON(const std::filesystem::path& file) {
    std::error_code error;
    auto bytes = readFile(file, error);
    if (!bytes) return std::nullopt;
    auto parsed = json::parse(bytes->begin(), bytes->end(), nullptr, /*allow_exceptions=*/false);
    // A file holding just null is valid JSON and is returned as a null value; an empty file does
    // not parse and gives nothing.
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

namespace {
// Folders made by this process: writers of the drive's records make their
// folders before every write, and a folder once made is not made again.
std::mutex madeLock;
std::set<std::filesystem::path>& madeFolders() {
    // Allocated once and never deleted, so it can still be used while static objects are destroyed
    // at exit.
    static auto* made = new std::set<std::filesystem::path>;  // guarded by madeLock
    return *made;
}
}  // namespace

// The lock is not held during the disk work. Two threads may therefore make the same folder at
// once, which create_directories and the set both tolerate.
void makeFolder(const std::filesystem::path& folder) {
    {
        std::lock_guard guard(madeLock);
        if (madeFolders().contains(folder)) return;
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // A failure is not remembered, so the next call tries again.
    if (error || !std::filesystem::is_directory(folder, error)) return;
    std::lock_guard guard(madeLock);
    madeFolders().insert(folder);
}

bool writeWhole(const std::filesystem::path& file, std::string_view data) {
    auto bytes = ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    // Mode 0600 lets only the owning user read or write the file.
    auto error = writeFileAtomically(file, bytes, 0600);
    if (error == std::errc::no_such_file_or_directory) {
        // A folder made earlier was taken away since: it is made again.
        bool remembered;
        {
            std::lock_guard guard(madeLock);
            // The entry must go before makeFolder runs, which would otherwise find it and return
            // without making anything. The set compares path spellings, so this works only if
            // makeFolder was given the same parent path.
            remembered = madeFolders().erase(file.parent_path()) > 0;
        }
        // The write is tried again only for a folder this process had made, and only once; if it
        // was never remembered, the missing folder is simply a failed write.
        if (!remembered) return false;
        makeFolder(file.parent_path());
        error = writeFileAtomically(file, bytes, 0600);
    }
    return !error;
}

}  // namespace StoreFiles

}  // namespace tarnu
