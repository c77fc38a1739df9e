#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// Where the keyframes of an MP4 or QuickTime file lie, so that read-ahead can
// fetch whole keyframes first and a seeking player finds its bytes early.
//
// The index covers the first video track only. It is a plain value; every
// function here is pure apart from the caller's read function, and any thread
// may use it.
//
// Memory stays bounded whatever the file claims: the movie box is never read
// whole; its sample tables are streamed through a small window cache, so a
// hostile upload can make an open cost at most `windowBytes * windowCount`
// plus the keyframe list, which is itself capped at `maxKeyframes`.
struct MediaIndex {
    // Half-open byte range [lower, upper).
    struct Range {
        std::uint64_t lower = 0;
        std::uint64_t upper = 0;
        bool operator==(const Range&) const = default;
    };

    class ParseError : public std::exception {
      public:
        enum class Case { malformed, noMovieBox, noVideoTrack };

        static ParseError malformed(std::string detail) { return ParseError(Case::malformed, std::move(detail)); }
        static ParseError noMovieBox() { return ParseError(Case::noMovieBox, "no movie box"); }
        static ParseError noVideoTrack() { return ParseError(Case::noVideoTrack, "no video track"); }

        Case kind() const noexcept { return kind_; }
        // For `malformed`, exactly the text saying what is wrong.
        const char* what() const noexcept override { return message_.c_str(); }

      private:
        ParseError(Case kind, std::string message) : kind_(kind), message_(std::move(message)) {}
        Case kind_;
        std::string message_;
    };

    // Blocking read of `count` bytes at `offset`. May return fewer bytes only
    // at the end of the file; whatever it throws passes through the parser.
    using ReadFunction = std::function<Bytes(std::uint64_t offset, std::size_t count)>;

    // The largest movie box accepted; a longer one is refused as malformed.
    static constexpr std::uint64_t maxMovieBox = 536870912;
    // Granularity and number of the windows a movie box is read through.
    static constexpr std::size_t windowBytes = 1 << 20;
    static constexpr std::size_t windowCount = 6;
    // No real video comes near this (ten hours of 60 fps all-key frames is
    // about 2.2 million); it keeps a hostile sync table from costing gigabytes.
    static constexpr std::size_t maxKeyframes = 1 << 22;

    std::vector<Range> keyframes;
    std::optional<Range> moovRange;

    bool operator==(const MediaIndex&) const = default;

    // Walks the top-level boxes of a file of `size` bytes through `read` and
    // indexes its movie box. Nothing when the video track has no sync-sample
    // or no sample-size table. Throws ParseError or what `read` throws.
    static std::optional<MediaIndex> parse(std::uint64_t size, const ReadFunction& read);

    // The same from the content of a movie box already in memory (the bytes
    // after its header); `moovRange` stays empty.
    static std::optional<MediaIndex> parseMoov(ByteView moov);

    // Whether the first `headBytes` of a file are needed to find its movie box,
    // judged from `head`, the first bytes of the file. False only when a media
    // data box met before any movie box ends at or after `headBytes`.
    static bool headNeeded(ByteView head, std::uint64_t headBytes);
    // Whether the top-level boxes of `head`, the first bytes of a file, reach
    // a movie box before any media data box. False too when the head ends
    // before either is met: then the movie box may lie anywhere.
    static bool movieBoxFirst(ByteView head);
    // Where the box after the first media data box of `head` (the first
    // bytes of a file) starts, when a media data box comes before any movie
    // box and its size is given: a camera file's movie box lies there or
    // later. Nothing when the head does not tell.
    static std::optional<std::uint64_t> afterMediaData(ByteView head);

    // Position in `keyframes` of the last keyframe starting at or before `atOrBefore`.
    std::optional<std::size_t> keyframe(std::uint64_t atOrBefore) const;
};

}  // namespace tarnu
