/*
 * Divides the old copy of a file into segments and works out from the stored digests how far a
 * re-chunk job has come. The number of digests is the progress, so they must be added in segment
 * order without gaps. Segment bounds are computed anew from size and oldChunkSize on each call, so
 * neither may change once a digest is stored. When the digests are complete, the staged copy can
 * be checked against them segment by segment.
 */
#include "TarnuCore/Drive/RechunkJob.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

namespace tarnu {

namespace {

constexpr std::array<std::pair<RechunkJob::Phase, std::string_view>, 5> phaseTexts{{
    {RechunkJob::Phase::downloading, "downloading"},
    {RechunkJob::Phase::uploading, "uploading"},
    {RechunkJob::Phase::uploaded, "uploaded"},
    {RechunkJob::Phase::handedOver, "handedOver"},
    {RechunkJob::Phase::swapped, "swapped"},
}};

// a ÷ b rounded up, without the overflow of (a + b - 1) / b.
std::uint64_t divideRoundingUp(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

std::string_view rawValue(RechunkJob::Phase phase) {
    for (auto& [value, text] : phaseTexts)
        if (value == phase) return text;
    return {};
}

std::optional<RechunkJob::Phase> parseRechunkPhase(std::string_view text) {
    for (auto& [value, raw] : phaseTexts)
        if (raw == text) return value;
    return std::nullopt;
}

RechunkJob RechunkJob::make(const UUID& scope, const RechunkFile& file, const UUID& newContentId,
                            std::int64_t newChunkSize, std::chrono::system_clock::time_point now) {
    return RechunkJob{.scope = scope,
                      .fileId = file.fileId,
                      .path = file.path,
                      .size = file.size,
                      .version = file.version,
                      .oldContentId = file.contentId,
                      .oldChunkSize = file.chunkSize,
                      .newContentId = newContentId,
                      .newChunkSize = newChunkSize,
                      .phase = Phase::downloading,
                      .digests = {},
                      .started = now,
                      .phaseSince = now};
}

std::uint64_t RechunkJob::segmentBytes() const { return RechunkRules::segmentBytes(oldChunkSize); }

std::int64_t RechunkJob::segmentCount() const {
    // At least one byte per segment keeps the count within the signed range.
    return static_cast<std::int64_t>(divideRoundingUp(size, segmentBytes()));
}

std::uint64_t RechunkJob::downloadedBytes() const {
    auto count = static_cast<std::uint64_t>(segmentCount());
    // The last segment may be short, so a full set of digests answers with the size itself. For
    // 40,000,000 bytes in segments of 16,777,216, two digests cover 33,554,432 bytes and three
    // cover 40,000,000, not 50,331,648.
    if (digests.size() >= count) return size;
    // Fewer digests than segments: the product lies below size.
    return digests.size() * segmentBytes();
}

bool RechunkJob::downloadDone() const { return digests.size() >= static_cast<std::uint64_t>(segmentCount()); }

RechunkJob::Range RechunkJob::segment(std::int64_t n) const {
    // The check runs while n is still signed, as a negative number would become huge in the cast
    // below. For an empty file every n throws.
    if (n < 0 || n >= segmentCount()) throw std::out_of_range("segment number outside the file");
    auto bytes = segmentBytes();
    auto lower = static_cast<std::uint64_t>(n) * bytes;
    // Limiting the length to what is left after lower keeps the end within the file, and the
    // subtraction can't wrap because n is in range.
    return Range{lower, lower + std::min(bytes, size - lower)};
}

bool RechunkJob::mayHaveNewObject() const { return phase != Phase::downloading; }

// Path and version are not compared, so moving or renaming the file alone doesn't end the job.
bool RechunkJob::stillApplies(const std::optional<RechunkFile>& file) const {
    return file && file->state == RechunkFile::State::uploaded && !file->folder && file->contentId == oldContentId &&
           file->size == size && file->chunkSize == oldChunkSize;
}

bool RechunkJob::verify(std::optional<std::uint64_t> stagedSize,
                        const std::function<std::optional<std::string>(std::int64_t)>& readBack) const {
    if (!stagedSize || *stagedSize != size) return false;
    auto count = segmentCount();
    // Besides demanding a complete set, this keeps the index into digests within range in the loop
    // below. An empty file with no digests passes without a read.
    if (digests.size() != static_cast<std::uint64_t>(count)) return false;
    for (std::int64_t n = 0; n < count; ++n) {
        auto found = readBack(n);
        if (!found || *found != digests[static_cast<std::size_t>(n)]) return false;
    }
    return true;
}

std::vector<std::uint64_t> RechunkJob::spotChecks() const {
    // The ledger file is read from disk; a chunk size below 1 must not divide by zero.
    auto chunk = static_cast<std::uint64_t>(newChunkSize < 1 ? 1 : newChunkSize);
    auto count = divideRoundingUp(size, chunk);
    if (count == 0) return {};
    // Five chunks give 0, 2, 4; two give 0, 1, 1; one gives 0, 0, 0. The values never descend, so
    // repeats are neighbours and unique removes them without a sort.
    std::vector<std::uint64_t> chunks{0, count / 2, count - 1};
    chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
    return chunks;
}

}  // namespace tarnu
