#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// The link-fragment form of bytes: standard base64 with "-" for "+", "_" for
// "/" and no padding. A 32-byte secret is 43 characters.
std::string base64URL(ByteView bytes);
// Reads the fragment form, and also standard base64 with or without padding;
// nothing for anything else (white space included).
std::optional<Bytes> bytesFromBase64URL(std::string_view text);

}  // namespace tarnu
