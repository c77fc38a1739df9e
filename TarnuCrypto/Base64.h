#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// Standard base64 (RFC 4648, "+" and "/", "=" padding, no line breaks): the
// form of bytes inside JSON.
std::string base64Encode(ByteView bytes);
// Standard base64 with padding and nothing else (no white space, no URL-safe
// alphabet); nothing when the text does not decode.
std::optional<Bytes> base64Decode(std::string_view text);

// The reader of base64 fields in signed records: it accepts only the one text
// that encoding the result again would give, so one value has one encoding.
namespace StrictBase64 {

std::optional<Bytes> decode(std::string_view text);
// Also nothing unless the result holds exactly count bytes.
std::optional<Bytes> decode(std::string_view text, std::size_t count);

}  // namespace StrictBase64

}  // namespace tarnu
