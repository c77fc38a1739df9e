#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// One scope key version as the owner's computer hands it to the joined
// computer: the key wrapped to that computer's X25519 key, and the grant
// code over the key under the pairing key only the two computers hold.
struct ScopeKeyWrap {
    std::int64_t keyVersion = 0;
    Bytes wrapped;
    Bytes grant;

    bool operator==(const ScopeKeyWrap&) const = default;
};

// {"keyVersion": number, "wrapped": base64, "grant": base64}; all three
// required. Reading throws nlohmann::json's errors, also for text that is
// not padded standard base64.
void to_json(nlohmann::json& json, const ScopeKeyWrap& wrap);
void from_json(const nlohmann::json& json, ScopeKeyWrap& wrap);

}  // namespace tarnu
