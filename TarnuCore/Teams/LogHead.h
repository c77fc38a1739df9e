#pragma once

// The small values that name a point of a signed log and a key version. The
// entry formats carry them; the logs, their replays and the anchor record
// compare them.

#include <cstdint>
#include <functional>
#include <string_view>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// One entry of a log: its 1-based sequence number and the SHA-256 of its
// canonical bytes (32 bytes).
struct LogHead {
    std::int64_t seq = 0;
    Bytes hash;

    bool operator==(const LogHead&) const = default;
};

// A team or drive key version with the hash (32 bytes) that identifies its key.
struct KeyVersionHash {
    std::int64_t version = 0;
    Bytes hash;

    bool operator==(const KeyVersionHash&) const = default;
};

}  // namespace tarnu

template <>
struct std::hash<tarnu::LogHead> {
    std::size_t operator()(const tarnu::LogHead& head) const noexcept {
        std::string_view hash(reinterpret_cast<const char*>(head.hash.data()), head.hash.size());
        return std::hash<std::string_view>()(hash) * 31 + std::hash<std::int64_t>()(head.seq);
    }
};
