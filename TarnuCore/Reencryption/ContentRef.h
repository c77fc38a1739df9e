#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// One stored content object of a drive: the id that names it and salts its
// file key, the key that seals it now, and the geometry it was sealed with.
// Every pass that moves content under other keys works on these, never on
// catalogue items, so a content kept by two items is moved once.
struct ContentRef {
    UUID id;
    ContentKey key;
    std::uint64_t size = 0;
    std::int64_t chunkSize = 0;

    bool operator==(const ContentRef&) const = default;

    // One reference per content id of the catalogue: current contents and
    // kept versions of every file, deleted ones included, folders and
    // re-chunked contents left out. A content named twice keeps the record
    // with the greater key; between equal keys the first one met.
    static std::map<UUID, ContentRef> all(const SyncManifest& manifest);

    // The order every pass walks references in: by the upper-case text of
    // the id, so two computers resuming the same pass agree on what is next.
    static std::vector<ContentRef> walkingOrder(const std::map<UUID, ContentRef>& refs);

    // The size of the stored object, or nothing when the catalogue's numbers
    // cannot describe one (a chunk size below 1, or a size whose chunks'
    // overhead passes 2^64 - 1). Those numbers come from another computer's
    // catalogue, so they are checked here rather than trusted.
    std::optional<std::uint64_t> storedSize() const;
};

}  // namespace tarnu
