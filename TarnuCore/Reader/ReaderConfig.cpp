/*
 * Turns tuning given as byte sizes into counts of whole chunks, and builds a configuration from
 * explicit values. Byte sizes go through one rounding helper, and only after the chunk size is
 * known to be non-zero, since the helper divides by it. The long constructor stores its arguments
 * unchecked.
 */
#include "TarnuCore/Reader/ReaderConfig.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace tarnu {

namespace {

// ⌈bytes ÷ chunkSize⌉ without overflow, clamped to int.
int chunksCovering(std::uint64_t bytes, std::uint64_t chunkSize) {
    // Dividing first avoids the wrap that adding chunkSize - 1 to a huge byte count could cause.
    // 10 bytes in chunks of 4 give 2 + 1 = 3; 8 bytes give 2 + 0 = 2.
    std::uint64_t chunks = bytes / chunkSize + (bytes % chunkSize != 0 ? 1 : 0);
    // Clamped while still 64 bits wide, as a cast first could turn a large count negative.
    return static_cast<int>(std::min<std::uint64_t>(chunks, std::numeric_limits<int>::max()));
}

}  // namespace

// Neighbouring parameters of one type are told apart by position alone, so swapped arguments still
// compile. In the initialisers the name in parentheses is the parameter, not the field.
ReaderConfig::ReaderConfig(int maxConcurrentFetches, int maxCoalescedChunks, int readAheadMinChunks,
                           int readAheadMaxChunks, int headChunks, int tailIndexChunks,
                           std::set<std::string> mediaExtensions, int demandReservedSlots, int maxStreams,
                           int streamSlackChunks, double readAheadTargetSeconds, int keyframesAfterSeek,
                           int keyframesBeforeSeek, int keyframesAtReadAheadPriority, int scrubSeeks,
                           double scrubWindowSeconds, double scrubHoldSeconds, std::uint64_t scrubPlayingBytes,
                           int playbackProbeSlots, double playbackProbeMinBytesPerSecond,
                           double keyframePrefetchSeconds)
    : maxConcurrentFetches(maxConcurrentFetches),
      maxCoalescedChunks(maxCoalescedChunks),
      readAheadMinChunks(readAheadMinChunks),
      readAheadMaxChunks(readAheadMaxChunks),
      headChunks(headChunks),
      tailIndexChunks(tailIndexChunks),
      mediaExtensions(std::move(mediaExtensions)),
      demandReservedSlots(demandReservedSlots),
      maxStreams(maxStreams),
      streamSlackChunks(streamSlackChunks),
      readAheadTargetSeconds(readAheadTargetSeconds),
      keyframesAfterSeek(keyframesAfterSeek),
      keyframesBeforeSeek(keyframesBeforeSeek),
      keyframesAtReadAheadPriority(keyframesAtReadAheadPriority),
      scrubSeeks(scrubSeeks),
      scrubWindowSeconds(scrubWindowSeconds),
      scrubHoldSeconds(scrubHoldSeconds),
      scrubPlayingBytes(scrubPlayingBytes),
      playbackProbeSlots(playbackProbeSlots),
      playbackProbeMinBytesPerSecond(playbackProbeMinBytesPerSecond),
      keyframePrefetchSeconds(keyframePrefetchSeconds) {}

ReaderConfig ReaderConfig::fromBytes(std::uint64_t chunkSize, std::uint64_t maxCoalescedBytes,
                                     std::uint64_t readAheadMaxBytes, std::uint64_t headBytes,
                                     std::uint64_t tailIndexBytes, std::uint64_t streamSlackBytes) {
    if (chunkSize == 0) throw std::invalid_argument("reader configuration needs a positive chunk size");
    ReaderConfig config;
    // The floor of 1 keeps a run at one chunk or more even for 0 bytes; the head and the slack get
    // the same floor.
    config.maxCoalescedChunks = std::max(1, chunksCovering(maxCoalescedBytes, chunkSize));
    // No floor here: 0 bytes must stay 0 chunks, which switches read-ahead off.
    config.readAheadMaxChunks = chunksCovering(readAheadMaxBytes, chunkSize);
    config.headChunks = std::max(1, chunksCovering(headBytes, chunkSize));
    config.tailIndexChunks = chunksCovering(tailIndexBytes, chunkSize);
    config.streamSlackChunks = std::max(1, chunksCovering(streamSlackBytes, chunkSize));
    return config;
}

}  // namespace tarnu
