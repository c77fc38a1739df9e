#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TarnuCore/Platform/ISO8601.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// The JSON of the files the application, the file-system program and the
// file-manager extension exchange through the shared container. Dates are
// written with wholeSecondISO8601 and read in any offset
// (ISO8601Zones::anyOffset).
//
// Every one of those files is untrusted input: a reader decodes the whole
// file, and anything missing, of the wrong type or out of range makes the
// whole record unreadable (StoreError), never half-read.

using StoreDate = std::chrono::system_clock::time_point;

class StoreError : public std::runtime_error {
  public:
    enum class Case {
        // A member is missing, of the wrong type, or holds a value no writer makes.
        dataCorrupted,
        // The writer refused a value (text that is not UTF-8).
        invalidValue,
    };

    StoreError(Case kind, const std::string& detail) : std::runtime_error(detail), kind_(kind) {}
    Case kind() const { return kind_; }

  private:
    Case kind_;
};

// Writes JSON text. Both styles escape "/" as "\/" and leave other non-ASCII
// text as UTF-8; text that is not UTF-8 throws StoreError (invalidValue).
class JSONEncoder {
  public:
    enum class Style {
        // One member per line, two spaces per level, "key" : value, the keys
        // of every object in byte order.
        prettySorted,
        // No white space; members in the order the value holds them.
        compact,
    };

    explicit JSONEncoder(Style style) : style_(style) {}

    std::string encode(const nlohmann::json& value) const;
    std::string encode(const nlohmann::ordered_json& value) const;

  private:
    Style style_;
};

// The encoder of the shared files: pretty-printed with sorted keys. Dates go
// in as wholeSecondISO8601 texts. Cheap to make; make one per use.
JSONEncoder makeJSONEncoder();
// The plain encoder of "drive.json".
JSONEncoder makePlainJSONEncoder();

// True when a download link may be fetched: https, or http to a loopback
// host (the test servers). Links come from container files any local program
// can write, so nothing else is ever followed.
bool isUsableDownloadURL(std::string_view url);

// Readers of one member. A missing member and null are the same for the
// optional forms; the required forms throw StoreError for both.
namespace StoreFields {

const nlohmann::json& object(const nlohmann::json& value, const char* what);
const nlohmann::json* optional(const nlohmann::json& object, const char* key);
const nlohmann::json& required(const nlohmann::json& object, const char* key);

std::string text(const nlohmann::json& value, const char* key);
bool flag(const nlohmann::json& value, const char* key);
std::int64_t integer(const nlohmann::json& value, const char* key);
std::uint64_t unsignedInteger(const nlohmann::json& value, const char* key);
// Either case.
UUID uuid(const nlohmann::json& value, const char* key);
StoreDate date(const nlohmann::json& value, const char* key);

template <typename Read>
auto optionalValue(const nlohmann::json& object, const char* key, Read read)
    -> std::optional<decltype(read(object, key))> {
    if (auto* value = optional(object, key)) return read(*value, key);
    return std::nullopt;
}

}  // namespace StoreFields

// A map keyed by UUID in the form the shared files use: one array that
// alternates the key's upper-case text and its value. An empty map is [].
template <typename Value, typename Encode>
nlohmann::json encodeUUIDMap(const std::map<UUID, Value>& map, Encode encode) {
    auto array = nlohmann::json::array();
    for (const auto& [key, value] : map) {
        array.push_back(key.uppercased());
        array.push_back(encode(value));
    }
    return array;
}

// The pairs of such an array, keys read in either case. Throws StoreError
// when the value is not an array of even length or a key is not a UUID. A key
// given twice keeps its last value.
template <typename Value, typename Decode>
std::map<UUID, Value> decodeUUIDMap(const nlohmann::json& array, const char* key, Decode decode) {
    if (!array.is_array() || array.size() % 2 != 0)
        throw StoreError(StoreError::Case::dataCorrupted, std::string(key) + " is not a list of key and value pairs");
    std::map<UUID, Value> map;
    for (std::size_t i = 0; i < array.size(); i += 2)
        map.insert_or_assign(StoreFields::uuid(array[i], key), decode(array[i + 1]));
    return map;
}

// Whole-file reads and writes of the container's records.
namespace StoreFiles {

// The parsed file, or nothing when it is missing, unreadable or not JSON.
// A symbolic link at the file's place is not followed.
std::optional<nlohmann::json> readJSON(const std::filesystem::path& file);

// Makes the folder with any missing parents; a failure is left to the write
// that follows.
void makeFolder(const std::filesystem::path& folder);

// Replaces the file whole (temporary file, flush, rename), so a reader in any
// program sees the old content or the new, never a mixture. False when the
// write failed; the old content, if any, is still in place.
bool writeWhole(const std::filesystem::path& file, std::string_view data);

// A record kept whole in one file: an empty `Record` when there is no
// location, or the file is missing, unreadable or does not decode.
template <typename Record>
Record loadWholeJSON(const std::optional<std::filesystem::path>& location) {
    if (!location) return {};
    auto document = readJSON(*location);
    if (!document) return {};
    try {
        return document->get<Record>();
    } catch (const StoreError&) {
        return {};
    }
}

// Writes such a record with the shared encoder, making its folder first.
// False when there is no location, the record does not encode or the write
// failed.
template <typename Record>
bool saveWholeJSON(const std::optional<std::filesystem::path>& location, const Record& record) {
    if (!location) return false;
    std::string data;
    try {
        data = makeJSONEncoder().encode(nlohmann::json(record));
    } catch (const StoreError&) {
        return false;
    }
    makeFolder(location->parent_path());
    return writeWhole(*location, data);
}

}  // namespace StoreFiles

}  // namespace tarnu
