#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// The owner's record of what the bridge last showed an agent, kept sealed
// with the owner's vault beside the scope's objects ("f/<scope>/bridge.enc"):
// the catalogues shown under the last generations, so the next round can
// tell the agent's changes from its own, the content shown, and the object
// keys the service was last told to let the agent fetch.
//
// The scope catalogue carries its generation in the top-level member
// "bridge"; the round writes this record before the catalogue, so a round cut
// short between the two leaves a catalogue of generation g and bases {g,
// g + 1}, and the next round still finds the base g.
struct BridgeState {
    static constexpr std::int64_t currentFormat = 1;

    std::int64_t format = currentFormat;
    // Generation to the catalogue JSON shown under it (SyncManifest::encode,
    // without the generation member).
    std::map<std::int64_t, Bytes> bases;
    std::set<UUID> exposed;
    std::set<std::string> allowed;

    // Compact JSON, members sorted: "allowed", "bases" (decimal generation
    // to padded standard base64), "exposed" (upper-case ids), "format".
    Bytes encode() const;
    // All four members are required; members not listed are ignored. Throws
    // std::invalid_argument for anything else.
    static BridgeState decode(ByteView json);
    // The bridge generation a scope catalogue's plain JSON carries: its
    // top-level "bridge" member (the last one when repeated) when that is a
    // whole number in 0 ... 2^31 - 2, which a round can still count up from;
    // else 0, as for a catalogue without one.
    static std::int64_t generationOf(ByteView catalogue);

    // The catalogue shown under `generation` when one is kept and reads;
    // otherwise `current` itself (so nothing counts as the agent's change),
    // or an empty catalogue without one.
    SyncManifest base(std::int64_t generation, const std::optional<SyncManifest>& current) const;
    // The state after showing `projection` as generation + 1: its base and
    // the one of `generation` (when kept), its content ids, and `allowedNow`.
    BridgeState next(std::int64_t generation, const SyncManifest& projection, std::set<std::string> allowedNow) const;

    bool operator==(const BridgeState&) const = default;
};

}  // namespace tarnu
