#pragma once

// Strict readers of the service's JSON replies: a required key that is
// missing, null or of another JSON type, an optional key of another type, or
// an integer outside 64 signed bits makes the whole reply undecodable (they
// throw a nlohmann::json exception, which the request core turns into
// "unexpected reply"). Optional keys read as absent when missing or null.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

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
std::optional<bool> optionalBool(const nlohmann::json& object, const char* key);

std::string asString(const nlohmann::json& value);
std::int64_t asInteger(const nlohmann::json& value);
bool asBool(const nlohmann::json& value);
// A JSON object; throws for anything else.
const nlohmann::json& asObject(const nlohmann::json& value);
// A JSON array; throws for anything else.
const nlohmann::json& asArray(const nlohmann::json& value);

// A list whose every element decodes as T (one bad element fails the list).
template <class T>
std::vector<T> listOf(const nlohmann::json& value) {
    std::vector<T> out;
    out.reserve(asArray(value).size());
    for (const nlohmann::json& item : value) out.push_back(item.get<T>());
    return out;
}
template <class T>
std::vector<T> requiredList(const nlohmann::json& object, const char* key) {
    return listOf<T>(required(object, key));
}
template <class T>
std::optional<std::vector<T>> optionalList(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = optional(object, key);
    if (!value) return std::nullopt;
    return listOf<T>(*value);
}
std::vector<std::string> requiredTexts(const nlohmann::json& object, const char* key);

// The moment a service time (whole seconds since 1970) names. Times beyond
// what the system clock can represent are held at its limits rather than
// overflowing.
std::chrono::system_clock::time_point dateFromSeconds(std::int64_t seconds);

}  // namespace tarnu::ServiceJSON
