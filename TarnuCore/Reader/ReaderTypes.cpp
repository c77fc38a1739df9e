/*
 * Supplies the shared read types' non-trivial behaviour: handing a cached chunk to a receiver
 * piece by piece, naming cache classes in text and JSON, and locating a chunk in its stored
 * object. Both JSON directions rest on the same text names.
 */
#include "TarnuCore/Reader/ReaderTypes.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tarnu {

// A miss returns before begin(), so the receiver hears nothing. A stored chunk of 10 bytes may go
// out as 4, 4 and 2; an empty one gets begin(0) alone and counts as a hit.
bool ChunkCache::read(const ObjectID& object, std::uint64_t chunk, ChunkReceiver& receiver) {
    auto stored = get(object, chunk);
    if (!stored) return false;
    const std::uint64_t size = stored->size();
    receiver.begin(size);
    for (std::uint64_t offset = 0; offset < size;) {
        auto piece = receiver.space(offset);
        // An empty piece would loop forever, and an oversized one would read past the stored
        // bytes.
        if (piece.empty() || piece.size() > size - offset)
            throw std::logic_error("a receiver's space lies within the chunk");
        std::memcpy(piece.data(), stored->data() + offset, piece.size());
        receiver.took(piece);
        offset += piece.size();
    }
    return true;
}

std::string_view rawValue(CacheClass cacheClass) {
    switch (cacheClass) {
        case CacheClass::normal:
            return "normal";
        case CacheClass::index:
            return "index";
        case CacheClass::pinned:
            return "pinned";
    }
    return "normal";
}

std::optional<CacheClass> cacheClassFromRaw(std::string_view text) {
    // Searching through rawValue() keeps both directions in step, but a new class must also join
    // allCacheClasses to be found.
    for (auto cacheClass : allCacheClasses)
        if (rawValue(cacheClass) == text) return cacheClass;
    return std::nullopt;
}

ByteRange ObjectDescriptor::storedRange(std::uint64_t chunk) const {
    if (cipher) return layout.ciphertextRange(chunk);
    // Checked before the subtraction below, which would wrap for a start past the end. With chunks
    // of 4 and 10 plain bytes, chunk 2 gives [8, 10).
    if (chunk >= layout.chunkCount()) throw std::logic_error("chunk index past the end of the object");
    auto size = static_cast<std::uint64_t>(layout.chunkSize());
    std::uint64_t start = chunk * size;
    return {start, start + std::min(size, layout.plaintextSize() - start)};
}

void to_json(nlohmann::json& json, CacheClass cacheClass) { json = std::string(rawValue(cacheClass)); }

void from_json(const nlohmann::json& json, CacheClass& cacheClass) {
    auto parsed = cacheClassFromRaw(json.get<std::string>());
    // Thrown before the assignment, so unknown text leaves the caller's value untouched.
    if (!parsed) throw nlohmann::json::other_error::create(501, "unknown cache class", &json);
    cacheClass = *parsed;
}

}  // namespace tarnu
