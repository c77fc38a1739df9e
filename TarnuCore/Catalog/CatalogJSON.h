#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "TarnuCore/Catalog/SyncManifest.h"

namespace tarnu {

// JSON forms of the catalogue records. Times are numbers of seconds since
// 2001-01-01T00:00:00Z, UUIDs upper-case text, byte strings standard base64.
// Optional fields are left out when they hold nothing, keyVersion when it is
// 1, keyScope when it is team, history and rechunked when they are empty.
// Reading ignores keys it does not know and treats null like an absent key
// where a key may be absent; any bad value throws CatalogError.
void to_json(nlohmann::json& out, const SyncVersion& version);
void from_json(const nlohmann::json& in, SyncVersion& version);
void to_json(nlohmann::json& out, const SyncRechunk& record);
void from_json(const nlohmann::json& in, SyncRechunk& record);
void to_json(nlohmann::json& out, const SyncItem& item);
void from_json(const nlohmann::json& in, SyncItem& item);
void to_json(nlohmann::json& out, const CatalogChange& change);
void from_json(const nlohmann::json& in, CatalogChange& change);
// "restore" is an object from item id text to content id text.
void to_json(nlohmann::json& out, const SyncRequests& requests);
void from_json(const nlohmann::json& in, SyncRequests& requests);

// Writes a JSON value the way the catalogue object is stored: compact, the
// keys of every object in ascending code-point order, "/" escaped as "\/",
// other text as UTF-8 with only the escapes JSON requires, numbers in the
// shortest form that reads back as the same value (no fraction when there is
// none). Throws CatalogError (invalidValue) for a number that is not finite
// or text that is not UTF-8.
std::string writeCatalogJSON(const nlohmann::json& value);
// The same, appended to `out`.
void appendCatalogJSON(std::string& out, const nlohmann::json& value);
// The bytes appendCatalogJSON(out, json(item)) appends, written field by
// field: a catalogue of many items is written without building a tree of
// small allocations for each of them.
void appendCatalogJSON(std::string& out, const SyncItem& item);
// The same with the members of `unknown`, an object whose keys the item's
// form does not use, in their places in key order: the bytes of the item's
// tree with them added.
void appendCatalogJSON(std::string& out, const SyncItem& item, const nlohmann::json& unknown);

// Writes one JSON object in the stored form, member by member. Keys are given
// in ascending code-point order and need no escaping (they are the writer's
// own); values are written as writeCatalogJSON writes them and throw the same
// CatalogError. Members of `extra` (an object, none of whose keys are given)
// go in between where their keys sort.
class CatalogObjectWriter {
  public:
    explicit CatalogObjectWriter(std::string& out, const nlohmann::json* extra = nullptr);
    void text(std::string_view key, std::string_view value);
    void uuid(std::string_view key, const UUID& value);
    void flag(std::string_view key, bool value);
    void number(std::string_view key, std::int64_t value);
    void number(std::string_view key, std::uint64_t value);
    void time(std::string_view key, CatalogTime value);
    // Starts a member whose value the caller appends to the returned text.
    std::string& member(std::string_view key);
    void close();

  private:
    void separate();
    // Writes the extra members whose keys sort before `key`; all that are left without one.
    void extrasBefore(std::optional<std::string_view> key);

    std::string& out_;
    bool first_ = true;
    const nlohmann::json* extra_;
    nlohmann::json::const_iterator nextExtra_;
};

}  // namespace tarnu
