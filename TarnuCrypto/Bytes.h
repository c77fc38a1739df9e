#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

// Plain octets. Views are std::span so that
// callers can pass slices without copying.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string toString(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

inline ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Appends the pieces in order; the signed and derived texts of the system are
// plain concatenations without length prefixes.
inline void append(Bytes& out, ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); }
inline void append(Bytes& out, std::string_view piece) { append(out, asBytes(piece)); }

}  // namespace tarnu
