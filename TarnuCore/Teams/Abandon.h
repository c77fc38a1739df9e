#pragma once

// The signed statement that a team's upgrade to signed history is to be
// thrown away and written again. Every approver signs the record without its
// approvals, so approvals can be gathered in any order; the proposer signs the
// whole record last. Other computers verify it against the genesis they
// anchored before they give that history up.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCore/Teams/TeamLogEntry.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/JCS.h"
#include "TarnuCrypto/LogObject.h"
#include "TarnuCrypto/Primitives.h"

namespace tarnu {

struct Abandon {
    // Someone entitled to approve: the owner or an admin, with their raw
    // 32-byte Ed25519 public key.
    struct Signer {
        std::string userId;
        Bytes ed25519;
        bool operator==(const Signer&) const = default;
    };

    std::string team;  // 32 lower-case hexadecimal characters
    Bytes genesis;     // 32 bytes: the hash of the abandoned upgrade's genesis entry
    std::string reason;
    std::int64_t at = 0;                 // seconds since 1970
    std::string by;                      // the proposer
    std::vector<LogApproval> approvals;  // ascending by `by` in UTF-16 code units

    JSONValue json() const;
    // The strict reader: every refusal is LogError schema.
    static Abandon fromJSON(const JSONValue& json);
    // The canonical record with "approvals" set to the empty array: what every
    // approval signs.
    Bytes unsignedBytes() const;
    // Checks nothing about the record or the signer; only `verify` decides
    // whether an approval counts. Throws what the platform's signing throws.
    LogApproval approval(const std::string& by, const Ed25519PrivateKey& key) const;
    // The whole record, approvals included, signed for the log-entry purpose.
    LogObject signedWith(const Ed25519PrivateKey& key) const;

    // The record the object carries, when it names this team and genesis, its
    // proposer approved it and signed it, every approval is by the owner or an
    // admin and verifies, and the owner or a majority of at least two admins
    // approved. Throws exactly one LogError: encoding, schema, team, genesis,
    // badApproval, badSignature or threshold, in that order of checking.
    // Without an owner signer the owner's approval cannot count.
    static Abandon verify(const LogObject& object, std::string_view workspaceId, ByteView genesis,
                          const std::optional<Signer>& owner, std::span<const Signer> admins);

    bool operator==(const Abandon&) const = default;
};

}  // namespace tarnu
