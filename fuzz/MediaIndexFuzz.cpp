// Feeds arbitrary bytes to every entry point of the media index: as a whole
// file read through a function, as the content of a movie box, and as the
// head of a file. Parse errors are expected; crashes, sanitizer reports and
// large allocations (-rss_limit_mb / -malloc_limit_mb) are not.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "TarnuCore/Reader/MediaIndex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarnu::ByteView bytes(data, size);
    auto read = [&](std::uint64_t offset, std::size_t count) {
        tarnu::Bytes out;
        if (offset < size) {
            std::size_t n = std::size_t(std::min<std::uint64_t>(count, size - offset));
            out.assign(data + offset, data + offset + n);
        }
        return out;
    };
    try {
        auto index = tarnu::MediaIndex::parse(size, read);
        if (index) index->keyframe(size / 2);
    } catch (const tarnu::MediaIndex::ParseError&) {
    }
    try {
        tarnu::MediaIndex::parseMoov(bytes);
    } catch (const tarnu::MediaIndex::ParseError&) {
    }
    tarnu::MediaIndex::headNeeded(bytes, size / 2);
    return 0;
}
