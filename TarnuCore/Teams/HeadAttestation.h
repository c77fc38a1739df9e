#pragma once

// A computer's signed statement that it verified a team's log up to a head at
// a time. Members' computers exchange them to notice a service that shows
// different members different histories, so a received one is used only
// after `verify` held it to the team being read and to its author's key.

#include <cstdint>
#include <string>
#include <string_view>

#include "TarnuCore/Teams/LogHead.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/JCS.h"
#include "TarnuCrypto/LogObject.h"
#include "TarnuCrypto/Primitives.h"

namespace tarnu {

struct HeadAttestation {
    std::string team;     // the team's workspace id
    LogHead head;         // seq at least 1, 32-byte hash
    std::int64_t at = 0;  // whole seconds since 1970
    std::string device;   // the attesting computer's device id, a lower-case UUID

    // One flat object: "team", "seq", "hash", "at", "device"; no version member.
    JSONValue json() const;
    // Signed for the attestation purpose. Throws only what the platform's
    // signing throws.
    LogObject signedWith(const Ed25519PrivateKey& key) const;
    // The strict reader; throws LogError schema and nothing else.
    static HeadAttestation fromJSON(const JSONValue& json);
    // A received attestation, checked in this order: strict base64 and
    // canonical JSON (else encoding), its shape (schema), its team equal to
    // `workspaceId` (team), the signature under `signingKey` for the
    // attestation purpose (badSignature). Throws no other code.
    static HeadAttestation verify(const LogObject& object, std::string_view workspaceId, ByteView signingKey);

    bool operator==(const HeadAttestation&) const = default;
};

}  // namespace tarnu
