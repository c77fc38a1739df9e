#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

using SHA256Digest = std::array<std::uint8_t, 32>;

SHA256Digest sha256(ByteView data);
SHA256Digest hmacSHA256(ByteView key, ByteView data);

// Constant-time comparison for tags and MACs; unequal lengths are unequal.
bool constantTimeEqual(ByteView a, ByteView b);

// Lower-case hexadecimal, the form for identifiers and hashes meant for machines.
std::string hexLower(ByteView data);
// Accepts upper or lower case; nothing for odd lengths or other characters.
std::optional<Bytes> fromHex(std::string_view text);

}  // namespace tarnu
