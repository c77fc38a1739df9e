#pragma once

#include <string_view>
#include <utility>

#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/Primitives.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

struct IdentityKey;

// The joining computer's side of a scope, for the agent's tool.
namespace ScopeAgent {

// What the joining computer sends to the service: the scope the token names,
// its two public keys and the proof that it holds the token.
struct JoinRequest {
    UUID scopeId;
    Bytes publicKey;
    Bytes signingKey;
    Bytes proof;
    bool operator==(const JoinRequest&) const = default;
};

// The request and the pairing key the computer keeps to check grants later.
// Throws ScopeError badJoin for a token that does not parse.
std::pair<JoinRequest, SymmetricKey> joinRequest(std::string_view token, const IdentityKey& identity);

}  // namespace ScopeAgent

}  // namespace tarnu
