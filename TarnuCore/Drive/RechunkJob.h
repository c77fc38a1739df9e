#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCore/Drive/RechunkFile.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// The durable record of the one re-chunk job in progress: which stored copy
// of which file it replaces, what the new copy will be, how far it has come,
// and one digest per downloaded segment of the old copy, so that the job
// resumes where it stopped and the staged copy is proved identical to what
// was downloaded before it is uploaded. Kept inside the re-chunk ledger.
struct RechunkJob {
    // A job only moves forward through these.
    enum class Phase { downloading, uploading, uploaded, handedOver, swapped };

    // Plaintext bytes [lower, upper) of one segment.
    struct Range {
        std::uint64_t lower = 0;
        std::uint64_t upper = 0;
        bool operator==(const Range&) const = default;
    };

    // The drive, as DriveScope names it.
    UUID scope;
    UUID fileId;
    // The path when the job started; for messages only.
    std::string path;
    std::uint64_t size = 0;
    std::int64_t version = 0;
    UUID oldContentId;
    std::int64_t oldChunkSize = 0;
    UUID newContentId;
    // Greater than 0.
    std::int64_t newChunkSize = 0;
    Phase phase = Phase::downloading;
    // Lower-case hex digests of segments 0, 1, 2, ... downloaded so far.
    std::vector<std::string> digests;
    std::chrono::system_clock::time_point started{};
    std::chrono::system_clock::time_point phaseSince{};

    // A new job for `file` in phase downloading, with no digests, started now.
    static RechunkJob make(const UUID& scope, const RechunkFile& file, const UUID& newContentId,
                           std::int64_t newChunkSize, std::chrono::system_clock::time_point now);

    std::uint64_t segmentBytes() const;
    // 0 for an empty file.
    std::int64_t segmentCount() const;
    // The bytes of the old copy the digests cover, at most `size`: where a
    // resumed download starts.
    std::uint64_t downloadedBytes() const;
    // Every segment has its digest (always so for an empty file).
    bool downloadDone() const;
    // Segment n, 0 <= n < segmentCount(); only the last may be short. Throws
    // std::out_of_range for any other n.
    Range segment(std::int64_t n) const;
    // Past downloading: an object of the new copy may exist in the store.
    bool mayHaveNewObject() const;
    // The file as listed now is still the copy this job replaces: present,
    // uploaded, not a folder, same content, size and chunk size.
    bool stillApplies(const std::optional<RechunkFile>& file) const;
    // The staged copy has the job's size, exactly one digest per segment, and
    // `readBack(n)` (the digest of segment n of the staged copy, nothing when
    // unreadable) matches digest n for every segment. Stops at the first
    // segment that fails.
    bool verify(std::optional<std::uint64_t> stagedSize,
                const std::function<std::optional<std::string>(std::int64_t)>& readBack) const;
    // Chunks of the new copy to read back after the upload: the first, the
    // middle and the last, ascending, without repeats; none for an empty file.
    std::vector<std::uint64_t> spotChecks() const;

    bool operator==(const RechunkJob&) const = default;
};

// The phase's stored text ("downloading", ..., "handedOver", "swapped"), and
// back (exact match).
std::string_view rawValue(RechunkJob::Phase phase);
std::optional<RechunkJob::Phase> parseRechunkPhase(std::string_view text);

}  // namespace tarnu
