/*
 * Turns a join token and this computer's identity into the request to send and the pairing key to
 * keep.
 */
#include "TarnuCore/Scopes/ScopeAgent.h"

#include "TarnuCore/Scopes/ScopeError.h"
#include "TarnuCrypto/ScopeJoin.h"
#include "TarnuCrypto/Teams/IdentityKey.h"

namespace tarnu::ScopeAgent {

std::pair<JoinRequest, SymmetricKey> joinRequest(std::string_view token, const IdentityKey& identity) {
    auto join = ScopeJoin::fromToken(token);
    if (!join) throw ScopeError::badJoin();
    JoinRequest request{join->scopeId(), identity.publicKey(), identity.signingPublicKey(), {}};
    auto proof = join->proof(request.publicKey, request.signingKey);
    request.proof.assign(proof.begin(), proof.end());
    // std::move only casts, so publicKey is still filled when pairKey reads it; the pair's
    // constructor empties the request afterwards.
    return {std::move(request), join->pairKey(request.publicKey)};
}

}  // namespace tarnu::ScopeAgent
