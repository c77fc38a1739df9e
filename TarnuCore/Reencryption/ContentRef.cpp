/*
 * Reduces a catalogue to one reference per content id, puts the references in a fixed order and
 * computes the stored size of each. Collecting goes through a map, so duplicates are settled there
 * and the ordering step sees each id once.
 */
#include "TarnuCore/Reencryption/ContentRef.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "TarnuCrypto/ChunkCipher.h"

namespace tarnu {

namespace {

void insert(std::map<UUID, ContentRef>& refs, ContentRef ref) {
    auto [held, inserted] = refs.try_emplace(ref.id, ref);
    // Only a strictly greater key replaces the held record, size and chunk size along with it.
    if (!inserted && held->second.key < ref.key) held->second = std::move(ref);
}

}  // namespace

std::map<UUID, ContentRef> ContentRef::all(const SyncManifest& manifest) {
    std::map<UUID, ContentRef> refs;
    for (const auto& [_, item] : manifest.items) {
        if (item.folder) continue;
        if (item.contentId) insert(refs, {*item.contentId, item.contentKey(), item.size, item.chunkSize});
        for (const auto& version : item.history)
            insert(refs, {version.contentId, version.contentKey(), version.size, version.chunkSize});
    }
    return refs;
}

std::vector<ContentRef> ContentRef::walkingOrder(const std::map<UUID, ContentRef>& refs) {
    std::vector<std::pair<std::string, ContentRef>> keyed;
    keyed.reserve(refs.size());
    // The text is built once per reference, not at each comparison, and the order does not rest on
    // how UUID itself compares.
    for (const auto& [id, ref] : refs) keyed.emplace_back(id.uppercased(), ref);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ContentRef> ordered;
    ordered.reserve(keyed.size());
    for (auto& [_, ref] : keyed) ordered.push_back(std::move(ref));
    return ordered;
}

std::optional<std::uint64_t> ContentRef::storedSize() const {
    if (chunkSize < 1) return std::nullopt;
    if (size == 0) return 0;
    // Rounds up without a sum that could overflow: size 10 in chunks of 4 gives 9 / 4 + 1 = 3.
    // Size 0 has to be gone by now, as 0 - 1 would wrap.
    const std::uint64_t chunks = (size - 1) / static_cast<std::uint64_t>(chunkSize) + 1;
    constexpr std::uint64_t overhead = ChunkLayout::overhead;
    // Tested by division, so the products below cannot wrap.
    if (chunks > std::numeric_limits<std::uint64_t>::max() / overhead) return std::nullopt;
    if (size > std::numeric_limits<std::uint64_t>::max() - chunks * overhead) return std::nullopt;
    return size + chunks * overhead;
}

}  // namespace tarnu
