/*
 * Reads JSON members by checking their type first and throwing ShapeError on a mismatch, so the
 * library's lenient conversions, such as cutting a float to an integer, never run. Keyed readers
 * work in two steps: optional or required finds the member, then an "as" function checks and
 * copies its value.
 */
#include "TarnuCore/Service/ServiceJSON.h"

#include <algorithm>
#include <limits>

namespace tarnu::ServiceJSON {

using nlohmann::json;

const json& asObject(const json& value) {
    if (!value.is_object()) throw ShapeError("expected a JSON object");
    return value;
}

// The result points into the object and is valid only while that JSON value lives unchanged. A
// value that is no object throws instead of counting as a missing key.
const json* optional(const json& object, const char* key) {
    asObject(object);
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

const json& required(const json& object, const char* key) {
    const json* value = optional(object, key);
    if (!value) throw ShapeError(std::string("missing key ") + key);
    return *value;
}

std::string asString(const json& value) {
    if (!value.is_string()) throw ShapeError("expected a string");
    return value.get<std::string>();
}

std::int64_t asInteger(const json& value) {
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        // Without this check 9223372036854775808 would turn negative in the cast below.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw ShapeError("integer out of range");
        }
        return static_cast<std::int64_t>(number);
    }
    // Mostly negative numbers get here, since the parser stores the others as unsigned. A float is
    // refused even when whole: 7.0 throws.
    if (!value.is_number_integer()) throw ShapeError("expected an integer");
    return value.get<std::int64_t>();
}

bool asBool(const json& value) {
    if (!value.is_boolean()) throw ShapeError("expected a boolean");
    return value.get<bool>();
}

std::string requiredString(const json& object, const char* key) { return asString(required(object, key)); }

std::optional<std::string> optionalString(const json& object, const char* key) {
    const json* value = optional(object, key);
    if (!value) return std::nullopt;
    return asString(*value);
}

std::int64_t requiredInteger(const json& object, const char* key) { return asInteger(required(object, key)); }

std::optional<std::int64_t> optionalInteger(const json& object, const char* key) {
    const json* value = optional(object, key);
    if (!value) return std::nullopt;
    return asInteger(*value);
}

bool requiredBool(const json& object, const char* key) { return asBool(required(object, key)); }

std::optional<bool> optionalBool(const json& object, const char* key) {
    const json* value = optional(object, key);
    if (!value) return std::nullopt;
    return asBool(*value);
}

const json& asArray(const json& value) {
    if (!value.is_array()) throw ShapeError("expected a JSON array");
    return value;
}

std::vector<std::string> requiredTexts(const json& object, const char* key) {
    const json& list = asArray(required(object, key));
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const json& item : list) out.push_back(asString(item));
    return out;
}

std::chrono::system_clock::time_point dateFromSeconds(std::int64_t seconds) {
    using Clock = std::chrono::system_clock;
    // Clamping has to come before the cast to clock ticks, because the multiplication in that cast
    // is what could overflow. With a nanosecond clock the limit is 9223372036 - 1 = 9223372035
    // seconds on either side of 1970.
    constexpr auto limit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(std::clamp<std::int64_t>(seconds, -limit, limit))));
}

}  // namespace tarnu::ServiceJSON
