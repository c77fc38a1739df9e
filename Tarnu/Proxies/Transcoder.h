#pragma once

// The media side of editing proxies, over FFmpeg's libraries, in a header
// that carries none of their types. The probe says whether a clip needs a
// proxy; `ProxyMaker` writes one: a QuickTime movie of at most 1920 x 1080
// (1080 x 1920 for a taller clip) at 8 Mb/s, H.264 High for an 8-bit clip
// and HEVC Main 10 for a deep one (above 8 bits, or HLG or PQ), key frames
// at most half a second apart, with the first audio track copied as stored,
// the timecode, the rotation, the colour tags (all three or none) and the
// file's metadata kept.
//
// A clip is someone else's file: it is read only through the descriptor
// given (never by name), with the QuickTime/MP4 demuxer alone and the "file"
// protocol alone, so a ".mov" that is really a playlist or a concat list
// opens no other file or URL; the probe size and stream count are bounded.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>

namespace tarnu {

namespace ClipProbe {

enum class Need {
    // Larger than the proxy frame, and its data rate is not low.
    needed,
    // Not a clip (no video track, not QuickTime/MP4), fits the frame, or a
    // low data rate.
    notNeeded,
    // Reading the file failed (EIO, ENOTCONN, a timed-out store behind the
    // volume): nothing is known about the clip.
    unreadable,
};

// Reads the clip's header from `fd` (left open; its offset moves). Never throws.
Need probe(int fd);

}  // namespace ClipProbe

class ProxyMaker {
  public:
    // What went wrong, as the sentence the proxy pass logs.
    class Failure : public std::runtime_error {
      public:
        using std::runtime_error::runtime_error;
    };

    // The fraction done, 0 to 1, after each encoded frame.
    using Progress = std::function<void(double)>;

    // Writes the proxy of the clip read from `source` (left open) to
    // `destination`, replacing what is there; nothing, with the destination
    // untouched, when the clip needs none. The proxy's size (0 when it could
    // not be read). Throws Failure, or CancellationError when `stop` is
    // requested (checked per packet); either way no destination is left.
    static std::optional<std::uint64_t> make(int source, const std::filesystem::path& destination, std::stop_token stop,
                                             const Progress& progress = {});
};

}  // namespace tarnu
