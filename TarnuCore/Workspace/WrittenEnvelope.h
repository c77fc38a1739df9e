#pragma once

// The signed envelope of an opened activity batch read straight from the
// exact text every writer's sealing gives, {"body":"…","sig":"…","v":1} with
// only base64 between the quotes. For any text it accepts it gives what the
// envelope's general reading gives; any other text it leaves to that reading.
// Reading a busy team's batches, the general JSON parse of each batch's whole
// body as one string cost as much as decoding the batch itself.

#include <optional>

#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/Signatures.h"

namespace tarnu {

std::optional<SignedEnvelope> writtenEnvelope(ByteView opened);

}  // namespace tarnu
