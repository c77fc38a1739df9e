// A signed envelope: the sealed bytes as stored, and any plaintext sealed
// here under the envelope's purpose and context. Opening throws
// TarnuCryptoError only; an opened envelope seals and opens unchanged, and
// checking its signature never throws.
#include "TarnuCrypto/Signatures.h"
#include "TarnuCrypto/TarnuCryptoError.h"
#include "fuzz/FuzzSupport.h"

using namespace tarnu;

namespace {

const std::string purpose = "tarnu-fuzz-envelope-v1";
const std::vector<std::string> context = {"workspace", "drive", "item"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Vault& vault = fuzz::fixedVault();
    auto input = fuzz::bytes(data, size);
    try {
        SignedEnvelope::open(input, purpose, context, vault);
    } catch (const TarnuCryptoError&) {
    }
    SignedEnvelope envelope;
    try {
        envelope = SignedEnvelope::open(vault.sealMetadata(input, purpose, context), purpose, context, vault);
    } catch (const TarnuCryptoError& error) {
        fuzz::expect(error.code() == TarnuCryptoError::Code::corruptVault, "an envelope sealed here opens");
        return 0;
    }
    fuzz::expect(SignedEnvelope::open(envelope.seal(purpose, context, vault), purpose, context, vault) == envelope,
                 "an envelope seals as itself");
    envelope.verify(purpose, context, Bytes(32, 0x42));
    envelope.verify(purpose, context, envelope.signature);
    return 0;
}
