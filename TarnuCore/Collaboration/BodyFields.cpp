/*
 * Reads typed fields out of parsed JSON and turns each mismatch into the owning body's error. A
 * caller first finds a value with required() or optional(), then hands it to a typed reader that
 * checks it; head() does both for its nested fields. Because fail() never returns, the readers use
 * a value right after its check without another branch.
 */
#include "TarnuCore/Collaboration/BodyFields.h"

#include <limits>
#include <stdexcept>

#include "TarnuCore/Collaboration/ActivityBatch.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {

void BodyFields::fail(const std::string& why) const {
    fail_(why);
    // uuid(), date() and head() dereference an optional straight after their check, so control
    // must not come back even if fail_ returns.
    throw std::logic_error("a body's failure returned");  // Fail must throw
}

const nlohmann::json& BodyFields::required(const json& object, const char* key) const {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) fail(std::string("the ") + noun_ + " has no " + key);
    // The reference points into `object` and lives no longer than it does; the same goes for
    // optional() and text().
    return *found;
}

const nlohmann::json* BodyFields::optional(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

const std::string& BodyFields::text(const json& value, const char* key) const {
    if (!value.is_string()) fail(std::string(key) + " is not a text");
    return value.get_ref<const std::string&>();
}

bool BodyFields::boolean(const json& value, const char* key) const {
    if (!value.is_boolean()) fail(std::string(key) + " is not a Boolean");
    return value.get<bool>();
}

std::int64_t BodyFields::integer(const json& value, const char* key) const {
    // nlohmann counts unsigned numbers as integers too, so they are set aside for the range check
    // below. 9223372036854775807 passes, 9223372036854775808 is refused, and so is 1.0, which is
    // stored as a float.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::int64_t(number);
    }
    fail(std::string(key) + " is not a 64-bit integer");
}

UUID BodyFields::uuid(const json& value, const char* key) const {
    auto parsed = UUID::parse(text(value, key));
    if (!parsed) fail(std::string(key) + " is not a UUID");
    return *parsed;
}

BodyFields::Date BodyFields::date(const json& value, const char* key) const {
    auto parsed = parseActivityDate(text(value, key));
    if (!parsed) fail("not an ISO 8601 date");
    return *parsed;
}

AnchorHead BodyFields::head(const json& value, const char* key) const {
    if (!value.is_object()) fail(std::string(key) + " is not an object");
    auto hash = base64Decode(text(required(value, "hash"), "hash"));
    if (!hash) fail(std::string(key) + " has a hash that is not base64");
    // Both members are required once a head is present; a head with only one of them fails.
    return AnchorHead(integer(required(value, "seq"), "seq"), std::move(*hash));
}

nlohmann::json BodyFields::encodeHead(const AnchorHead& head) {
    return {{"seq", head.seq}, {"hash", base64Encode(head.hash)}};
}

}  // namespace tarnu
