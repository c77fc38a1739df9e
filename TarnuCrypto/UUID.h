#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// A 16-byte identifier. Text forms are the canonical 8-4-4-4-12 layout; the
// system writes lower case inside signed and derived texts and in folder
// names, upper case inside JSON documents that store it that way.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    // A random version-4 identifier from the kernel's random source.
    static UUID random();
    // Parses either case; nothing for any other shape.
    static std::optional<UUID> parse(std::string_view text);
    // A name-based identifier: the first 16 bytes of the SHA-256 of the
    // text's UTF-8 bytes, marked as version 5 with the RFC 4122 variant. There
    // is no namespace: each purpose puts its own label in front of the text.
    static UUID derived(std::string_view text);

    std::string lowercased() const;
    std::string uppercased() const;

    // Byte order, compared as two big-endian words rather than through
    // memcmp: merging and sorting large catalogues compares ids millions of
    // times.
    std::strong_ordering operator<=>(const UUID& other) const {
        if (auto high = word(0) <=> other.word(0); high != 0) return high;
        return word(8) <=> other.word(8);
    }
    bool operator==(const UUID& other) const { return word(0) == other.word(0) && word(8) == other.word(8); }

  private:
    std::uint64_t word(std::size_t at) const {
        std::uint64_t value;
        std::memcpy(&value, bytes.data() + at, sizeof value);
        if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
        return value;
    }
};

}  // namespace tarnu

template <>
struct std::hash<tarnu::UUID> {
    std::size_t operator()(const tarnu::UUID& id) const noexcept {
        std::size_t h = 0;
        for (auto b : id.bytes) h = h * 131 + b;
        return h;
    }
};
