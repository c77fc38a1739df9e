#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// The system's one base32 alphabet: Crockford's characters with the letters
// first ("ABCDEFGHJKMNPQRSTVWXYZ0123456789"), most significant bit first, the
// last group filled with zero bits, no padding.
std::string base32Encode(ByteView bytes);
// Nothing for a character outside the alphabet; bits after the last whole
// byte are ignored.
std::optional<Bytes> base32Decode(std::string_view text);

}  // namespace tarnu
