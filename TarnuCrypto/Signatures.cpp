/*
 * Signs a body together with its purpose and context, and packs body and signature into one
 * vault-sealed JSON record. Sealing signs the plain body first and encrypts afterwards. Opening
 * undoes only the encryption and the encoding, so the caller must still call verify before relying
 * on the author. Purpose and context enter both the signature and the vault layer, and must be the
 * same at each step.
 */
#include "TarnuCrypto/Signatures.h"

#include <nlohmann/json.hpp>

#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/TarnuCryptoError.h"

namespace tarnu {

namespace Signatures {

// Purpose "p", context {"a", "b"} and body "x" give "p|a|b", a line feed and "x". Signing and
// verifying both build the message here, so a change to it invalidates existing signatures.
Bytes signedMessage(ByteView body, std::string_view purpose, const std::vector<std::string>& context) {
    Bytes out = metadataAssociatedData(purpose, context);
    out.push_back('\n');
    append(out, body);
    return out;
}

Bytes sign(ByteView body, std::string_view purpose, const std::vector<std::string>& context,
           const Ed25519PrivateKey& signer) {
    return signer.sign(signedMessage(body, purpose, context));
}

bool verify(ByteView signature, ByteView body, std::string_view purpose, const std::vector<std::string>& context,
            ByteView signingKey) noexcept {
    try {
        return ed25519Verify(signingKey, signature, signedMessage(body, purpose, context));
    } catch (...) {  // only allocation can throw here; an answer, not an error
        return false;
    }
}

}  // namespace Signatures

Bytes SignedEnvelope::seal(ByteView body, std::string_view purpose, const std::vector<std::string>& context,
                           const Ed25519PrivateKey& signer, const Vault& vault) {
    SignedEnvelope envelope{Bytes(body.begin(), body.end()), Signatures::sign(body, purpose, context, signer)};
    return envelope.seal(purpose, context, vault);
}

Bytes SignedEnvelope::seal(std::string_view purpose, const std::vector<std::string>& context,
                           const Vault& vault) const {
    // Base64 because JSON strings hold text, while body and signature are arbitrary bytes.
    nlohmann::json json{{"v", 1}, {"body", base64Encode(body)}, {"sig", base64Encode(signature)}};
    return vault.sealMetadata(asBytes(json.dump()), purpose, context);
}

SignedEnvelope SignedEnvelope::open(ByteView sealed, std::string_view purpose, const std::vector<std::string>& context,
                                    const Vault& vault) {
    // Stays outside the try block, so a failure to decrypt reaches the caller as the vault threw
    // it.
    auto opened = vault.openMetadata(sealed, purpose, context);
    nlohmann::json json;
    std::string body, sig;
    try {
        json = nlohmann::json::parse(opened.begin(), opened.end());
        const auto& version = json.at("v");
        // The type test is needed because get would convert 1.0 or 1.9 to 1.
        if (!version.is_number_integer() || version.get<std::int64_t>() != 1) throw TarnuCryptoError::corruptVault();
        body = json.at("body").get<std::string>();
        sig = json.at("sig").get<std::string>();
    } catch (const nlohmann::json::exception&) {
        throw TarnuCryptoError::corruptVault();
    }
    auto bodyBytes = base64Decode(body), sigBytes = base64Decode(sig);
    if (!bodyBytes || !sigBytes) throw TarnuCryptoError::corruptVault();
    return {std::move(*bodyBytes), std::move(*sigBytes)};
}

bool SignedEnvelope::verify(std::string_view purpose, const std::vector<std::string>& context,
                            ByteView signingKey) const noexcept {
    return Signatures::verify(signature, body, purpose, context, signingKey);
}

}  // namespace tarnu
