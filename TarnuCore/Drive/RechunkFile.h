#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// One file of a drive as the re-chunk rules, jobs and ledger see it. Built
// per catalogue entry by the re-chunker; never stored.
struct RechunkFile {
    enum class State { uploaded, other };

    UUID fileId;
    // Components joined by "/".
    std::string path;
    std::uint64_t size = 0;
    // Plaintext bytes per stored chunk of the current copy.
    std::int64_t chunkSize = 0;
    UUID contentId;
    State state = State::other;
    bool folder = false;
    bool localOnly = false;
    bool pinned = false;
    // Another entry of the same catalogue stores the same content, so the
    // stored copy is shared and is left alone.
    bool sharedContent = false;
    std::int64_t version = 0;

    bool operator==(const RechunkFile&) const = default;
};

// "uploaded" or "other", and back (exact match).
std::string_view rawValue(RechunkFile::State state);
std::optional<RechunkFile::State> parseRechunkFileState(std::string_view text);

namespace RechunkRules {

// The most bytes a job downloads and proves in one step.
inline constexpr std::uint64_t maxSegmentBytes = 16'777'216;

// The largest whole number of chunks that fits into maxSegmentBytes, or one
// chunk when a chunk is bigger; a chunk size below 1 counts as 1.
std::uint64_t segmentBytes(std::int64_t chunkSize);

// Lower-case hexadecimal SHA-256 of the bytes: always 64 characters.
std::string digest(ByteView bytes);

}  // namespace RechunkRules

}  // namespace tarnu
