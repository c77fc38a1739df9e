#pragma once

// Strict readers of the service's JSON replies: a required key that is
// missing, null or of another JSON type, an optional key of another type, or
// an integer outside 64 signed bits makes the whole reply undecodable (they
// throw a nlohmann::json exception, which the request core turns into
// "unexpected reply"). Optional keys read as absent when missing or null.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tarnu::ServiceJSON {

// The error the readers throw; a nlohmann::json exception like the library's own.
class ShapeError : public nlohmann::json::exception {
  public:
    explicit ShapeError(const std::string& what) : exception(599, what.c_str()) {}
};

const nlohmann::json& required(const nlohmann::json& object, const char* key);
// Nothing when missing or null.
const nlohmann::json* optional(const nlohmann::json& object, const char* key);

std::string requiredString(const nlohmann::json& object, const char* key);
std::optional<std::string> optionalString(const nlohmann::json& object, const char* key);
std::int64_t requiredInteger(const nlohmann::json& object, const char* key);
std::optional<std::int64_t> optionalInteger(const nlohmann::json& object, const char* key);
bool requiredBool(const nlohmann::json& object, const char* key);

std::string asString(const nlohmann::json& value);
std::int64_t asInteger(const nlohmann::json& value);
bool asBool(const nlohmann::json& value);
// A JSON object; throws for anything else.
const nlohmann::json& asObject(const nlohmann::json& value);

}  // namespace tarnu::ServiceJSON
