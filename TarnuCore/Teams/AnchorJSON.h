#pragma once

// The readers shared by the stored JSON of the anchor family and of heard
// heads. These files come back from the Keychain, which another computer of
// the person may have written, so a reading never truncates or guesses: a
// number must be a JSON integer that fits 64 bits (a fraction, or a value
// beyond the range, is refused), bytes must be base64. Every refusal is one of
// nlohmann::json's own errors naming the key, as every other stored reader of
// the library reports them.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "TarnuCrypto/Bytes.h"

namespace tarnu::AnchorJSON {

// The member; throws when it is absent or null.
const nlohmann::json& required(const nlohmann::json& object, std::string_view key);
// The member, or null when it is absent or null.
const nlohmann::json* optional(const nlohmann::json& object, std::string_view key);

std::int64_t integer(const nlohmann::json& value, std::string_view key);
bool boolean(const nlohmann::json& value, std::string_view key);
std::string string(const nlohmann::json& value, std::string_view key);
// Standard base64 with padding.
Bytes bytes(const nlohmann::json& value, std::string_view key);

// The object itself; throws for any other JSON type.
const nlohmann::json& object(const nlohmann::json& value, std::string_view key);

}  // namespace tarnu::AnchorJSON
