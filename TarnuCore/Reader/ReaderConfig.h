#pragma once

// The tuning of one object reader. The reader copies it when it is built and
// never changes it. Counts are chunks of the object, sizes bytes, times
// seconds. Every default below is what the file-system extension runs with;
// each comment says why it is what it is.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace tarnu {

struct ReaderConfig {
    // Six transfers keep a fast line full without one file starving the
    // others of the HTTP engine's per-host connections.
    int maxConcurrentFetches = 6;
    // Longest run of consecutive chunks one demand fetch carries; also caps a
    // read-ahead run, keyframe fetches and the open prefetch.
    int maxCoalescedChunks = 1;
    // Smallest and largest read-ahead window of a stream; a largest of 0
    // switches read-ahead off.
    int readAheadMinChunks = 1;
    int readAheadMaxChunks = 0;
    // Chunks counted as the file's head (prefetched at open, index chunks).
    int headChunks = 1;
    // Last chunks prefetched at open for media files, where the movie box
    // usually lies.
    int tailIndexChunks = 0;
    // Lower-case file-name extensions that make a file media.
    std::set<std::string> mediaExtensions = defaultMediaExtensions();
    // Slots playback and read-ahead may never take, so a demand read always
    // finds one free.
    int demandReservedSlots = 1;
    int maxStreams = 4;
    int streamSlackChunks = 1;
    // Line time one read-ahead fetch should carry: long enough to amortise a
    // request, short enough not to hold back a seek.
    double readAheadTargetSeconds = 0.5;
    int keyframesAfterSeek = 8;
    int keyframesBeforeSeek = 4;
    int keyframesAtReadAheadPriority = 3;
    // Seeks within the scrub window that mean the user drags a slider; 0
    // switches the test off.
    int scrubSeeks = 3;
    double scrubWindowSeconds = 3.0;
    double scrubHoldSeconds = 1.5;
    // A stream that has read this much is playing, never scrubbing.
    std::uint64_t scrubPlayingBytes = 2097152;
    double playingRecentSeconds = 2.0;
    std::uint64_t playheadGroupBytes = 33554432;
    std::uint64_t playheadTakeoverBytes = 1048576;
    // A stream that plays slower than the line fetches at least this much
    // per request (whole chunks), and reads ahead as far as it plays while
    // three such requests cross the line: with chunks smaller than this a
    // request of one chunk is mostly its own latency, and the lead would
    // shrink with the chunk.
    std::uint64_t pacedRequestBytes = 4194304;
    // A media stream this young is a player that has only just started or
    // sought, with next to nothing buffered: its read-ahead goes in the
    // interactive lane and every other player's waits meanwhile, living on
    // what it has buffered. Long enough for the new one to buffer about as
    // much as one run takes on a shared line, short enough that the others
    // do not run dry meanwhile.
    double playerStartSeconds = 0.3;
    // A media stream younger than this that is not paced is a player filling
    // its buffer, reading as fast as the line gives: its read-ahead goes in
    // runs that grow from one chunk up to a paced request, one run on the
    // line at a time, so the chunk it needs next never waits for a large run
    // to be handed over whole. Older and still as fast as the line, it is a
    // copy and reads ahead as any file does, unless another stream of the
    // file has read on within playingRecentSeconds (a second player).
    double playerRampSeconds = 2.0;
    int jumpPrerollKeyframes = 3;
    std::uint64_t jumpPrerollMaxBytes = 33554432;
    // Background fill copies media files up to this size whole.
    std::uint64_t fillMaxBytes = 2147483648;
    double fillDelaySeconds = 3.0;
    double fillQuietSeconds = 1.5;
    int fillRunChunks = 4;
    // A demand fetch that waited this long behind others is admitted as
    // interactive, so a read never starves behind a busy playhead. Nothing
    // means no aging.
    std::optional<double> demandAgingSeconds = 0.4;
    // Extra playback slots on a line fast enough to use them.
    int playbackProbeSlots = 0;
    double playbackProbeMinBytesPerSecond = 4000000;
    // Line time the keyframe fan-out after a seek may spend; 0 or less lifts
    // the limit.
    double keyframePrefetchSeconds = 1.5;
    // Whether wait-time and stream notes go to the events sink.
    bool logStreams = false;

    // Every tuning value given; the remaining fields keep their defaults.
    ReaderConfig(int maxConcurrentFetches, int maxCoalescedChunks, int readAheadMinChunks, int readAheadMaxChunks,
                 int headChunks, int tailIndexChunks, std::set<std::string> mediaExtensions, int demandReservedSlots,
                 int maxStreams, int streamSlackChunks, double readAheadTargetSeconds, int keyframesAfterSeek,
                 int keyframesBeforeSeek, int keyframesAtReadAheadPriority, int scrubSeeks, double scrubWindowSeconds,
                 double scrubHoldSeconds, std::uint64_t scrubPlayingBytes, int playbackProbeSlots,
                 double playbackProbeMinBytesPerSecond, double keyframePrefetchSeconds);

    // The chunk counts derived from byte sizes for chunks of `chunkSize`
    // bytes, each rounded up so that it covers its size; everything else
    // takes its default. A chunk size of 0 is a precondition failure
    // (std::invalid_argument); counts beyond the range of int are clamped.
    static ReaderConfig fromBytes(std::uint64_t chunkSize, std::uint64_t maxCoalescedBytes,
                                  std::uint64_t readAheadMaxBytes, std::uint64_t headBytes,
                                  std::uint64_t tailIndexBytes, std::uint64_t streamSlackBytes);

    static std::set<std::string> defaultMediaExtensions() { return {"mp4", "m4v", "mov", "m4a", "3gp"}; }

    bool operator==(const ReaderConfig&) const = default;

  private:
    ReaderConfig() = default;
};

}  // namespace tarnu
