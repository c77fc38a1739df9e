#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>

#include "FileSystemExtension/ByteSource.h"

namespace tarnu {

// A byte source that streams a stored file through the read engine and can
// warm its head and index data for playback (the object-backed source).
// Warming asks a fresh source of each candidate for this and passes over
// sources without it.
class PlaybackWarming {
  public:
    // What the read engine's warming answered (ObjectReader::Warmed).
    struct Warmed {
        bool skipped = true;
        std::uint64_t fetchedBytes = 0;
        bool indexed = false;
    };
    virtual ~PlaybackWarming() = default;
    // The read engine's warming, through the object reader of the source's
    // current key candidate.
    virtual Warmed warmForPlayback(std::uint64_t headBytes, std::int64_t pieceBytes, double quietSeconds,
                                   std::stop_token stop) = 0;
};

// The read engine's warming of `source`: a PlaybackWarming source answers
// itself, an object-backed source (CoreSource) through the reader of its
// current key candidate; nothing for any other source. Exceptions of the
// warming pass on.
std::optional<PlaybackWarming::Warmed> warmForPlayback(ByteSource& source, std::uint64_t headBytes,
                                                       std::int64_t pieceBytes, double quietSeconds,
                                                       std::stop_token stop);

}  // namespace tarnu
