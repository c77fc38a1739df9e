/*
 * Turns parsed JSON into typed values, or throws an error that names the key. A caller fetches a
 * member with `optional` or `required` and hands it to the reader for its type, passing the key
 * again only for the message. Each reader tests the type before it converts, because the JSON
 * library would otherwise turn one kind of number into another, such as 1.5 into 1.
 */
#include "TarnuCore/Teams/AnchorJSON.h"

#include <limits>

#include "TarnuCrypto/Base64.h"

namespace tarnu::AnchorJSON {

namespace {

[[noreturn]] void wrongType(const nlohmann::json& value, std::string_view key, const char* expected) {
    throw nlohmann::json::type_error::create(302, "\"" + std::string(key) + "\" is not " + expected, &value);
}

}  // namespace

const nlohmann::json* optional(const nlohmann::json& object, std::string_view key) {
    // A value that is no object looks the same as an absent member here. The returned pointer
    // points into `object` and lives no longer than it.
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

const nlohmann::json& required(const nlohmann::json& object, std::string_view key) {
    // Tested before the lookup, which would otherwise report a wrong type as a missing key.
    if (!object.is_object()) wrongType(object, key, "inside an object");
    const nlohmann::json* value = optional(object, key);
    if (!value) throw nlohmann::json::out_of_range::create(403, "key \"" + std::string(key) + "\" not found", &object);
    return *value;
}

std::int64_t integer(const nlohmann::json& value, std::string_view key) {
    // This case comes first because is_number_integer is true for unsigned values too. Without the
    // range test, 9223372036854775808 would turn negative in the cast.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw nlohmann::json::out_of_range::create(406, "\"" + std::string(key) + "\" is out of range", &value);
        return static_cast<std::int64_t>(number);
    }
    // Fractions and numbers beyond 64 bits are read as floating point.
    if (!value.is_number_integer()) wrongType(value, key, "an integer");
    return value.get<std::int64_t>();
}

bool boolean(const nlohmann::json& value, std::string_view key) {
    if (!value.is_boolean()) wrongType(value, key, "a boolean");
    return value.get<bool>();
}

std::string string(const nlohmann::json& value, std::string_view key) {
    if (!value.is_string()) wrongType(value, key, "a string");
    return value.get<std::string>();
}

Bytes bytes(const nlohmann::json& value, std::string_view key) {
    if (!value.is_string()) wrongType(value, key, "a string");
    auto decoded = base64Decode(value.get_ref<const std::string&>());
    if (!decoded) wrongType(value, key, "base64");
    return std::move(*decoded);
}

const nlohmann::json& object(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) wrongType(value, key, "an object");
    return value;
}

}  // namespace tarnu::AnchorJSON
