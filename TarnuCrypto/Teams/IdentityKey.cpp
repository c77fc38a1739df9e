/*
 * Keeps an X25519 and an Ed25519 private key together: generates the pair, computes a short
 * fingerprint of the public halves, and stores both in a vault as a versioned JSON record. Opening
 * decrypts, checks the version and rebuilds each key, generating a signing key for a record that
 * has none. Malformed records end in corruptVault.
 */
#include "TarnuCrypto/Teams/IdentityKey.h"

#include <nlohmann/json.hpp>

#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/TarnuCryptoError.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

namespace {

constexpr int recordVersion = 1;

// A secret held in a plain buffer for the length of one function.
struct Wiped {
    Bytes bytes;
    std::string text;
    // Also runs when an exception leaves the function, so a throw while sealing or parsing still
    // clears the buffers.
    ~Wiped() {
        wipe(bytes);
        wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
    }
};

// An absent field, a non-string and bad base64 all give nothing, which `open` reports as
// corruptVault.
std::optional<Bytes> keyField(const nlohmann::json& record, const char* name) {
    auto it = record.find(name);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return base64Decode(it->get_ref<const std::string&>());
}

}  // namespace

IdentityKey IdentityKey::generate() { return IdentityKey(X25519PrivateKey::generate(), Ed25519PrivateKey::generate()); }

std::string IdentityKey::fingerprint() const {
    Bytes signing = signingPublicKey();
    return fingerprint(publicKey(), ByteView(signing));
}

// Shows the first 8 digest bytes as four groups of four digits: 0x1A 0x2B 0x3C 0x4D starts "1A2B
// 3C4D". Leaving out the signing key changes the hash, so compare only fingerprints made from the
// same keys.
std::string IdentityKey::fingerprint(ByteView publicKey, std::optional<ByteView> signingKey) {
    Bytes input(publicKey.begin(), publicKey.end());
    if (signingKey) append(input, *signingKey);
    SHA256Digest digest = sha256(input);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i > 0 && i % 2 == 0) out.push_back(' ');
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 0x0f]);
    }
    return out;
}

Bytes IdentityKey::seal(const Vault& vault) const {
    Wiped privateRaw{privateKey.rawRepresentation(), {}};
    Wiped signingRaw{signingKey.rawRepresentation(), {}};
    nlohmann::json record = {{"v", recordVersion},
                             {"privateKey", base64Encode(privateRaw.bytes)},
                             {"signingKey", base64Encode(signingRaw.bytes)}};
    Wiped plain{{}, record.dump()};
    // The JSON object holds copies of the keys' base64 too; clear them.
    for (auto& [_, value] : record.items())
        if (value.is_string()) {
            auto& text = value.get_ref<std::string&>();
            wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
        }
    return vault.sealMetadata(asBytes(plain.text), purpose);
}

IdentityKey IdentityKey::open(ByteView sealed, const Vault& vault) {
    Wiped plain{vault.openMetadata(sealed, purpose), {}};
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and fails the next test.
    nlohmann::json record = nlohmann::json::parse(plain.bytes.begin(), plain.bytes.end(), nullptr, false);
    if (!record.is_object()) throw TarnuCryptoError::corruptVault();
    auto version = record.find("v");
    if (version == record.end() || !version->is_number_integer() || *version != recordVersion)
        throw TarnuCryptoError::corruptVault();

    auto privateRaw = keyField(record, "privateKey");
    std::optional<X25519PrivateKey> privateKey;
    if (privateRaw) privateKey = X25519PrivateKey::fromRaw(*privateRaw);
    // Comes before the throw below, so the bytes of a rejected key are cleared too.
    if (privateRaw) wipe(*privateRaw);
    if (!privateKey) throw TarnuCryptoError::corruptVault();

    // Records from before signing keys have none; null counts as absent.
    if (!record.contains("signingKey") || record["signingKey"].is_null()) {
        IdentityKey identity(std::move(*privateKey), Ed25519PrivateKey::generate());
        // The new signing key exists only in memory. Unless the identity is sealed again, the next
        // `open` generates a different one.
        identity.gainedSigningKey = true;
        return identity;
    }
    // A signing key that is present but unreadable is an error and is not replaced by a new one.
    auto signingRaw = keyField(record, "signingKey");
    std::optional<Ed25519PrivateKey> signingKey;
    if (signingRaw) signingKey = Ed25519PrivateKey::fromRaw(*signingRaw);
    if (signingRaw) wipe(*signingRaw);
    if (!signingKey) throw TarnuCryptoError::corruptVault();
    return IdentityKey(std::move(*privateKey), std::move(*signingKey));
}

}  // namespace tarnu
