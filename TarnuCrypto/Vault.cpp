/*
 * Derives file keys, metadata keys and a key id from one master key, and moves that key in and out
 * of two portable forms. seal and open wrap it under a passphrase through PBKDF2 and AES-GCM in a
 * VaultFile, which the JSON functions read and write. recoveryKey and fromRecoveryKey spell it as
 * checksummed base32 text instead. Derived keys are recomputed on demand, so changing a label or
 * the HKDF inputs makes existing data unreadable.
 */
#include "TarnuCrypto/Vault.h"

#include <array>

#include "TarnuCrypto/Base32.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/SecureRandom.h"
#include "TarnuCrypto/TarnuCryptoError.h"

namespace tarnu {

namespace {

// seal writes this name and open compares it exactly, so changing it would make existing vault
// files count as corrupt.
constexpr std::string_view kdfName = "PBKDF2-HMAC-SHA256";
constexpr std::string_view recoveryPrefix = "TARNU";
// The 32 key bytes and two checksum bytes.
constexpr std::size_t recoveryBytes = 34;

// Each purpose gets a key of its own, so data sealed under one purpose does not open under
// another.
SymmetricKey metadataKey(const SymmetricKey& master, std::string_view purpose) {
    return hkdfSHA256Key(master.bytes(), {}, asBytes(purpose));
}

}  // namespace

// MARK: VaultFile JSON

void to_json(nlohmann::json& json, const VaultFile& file) {
    json = nlohmann::json{{"version", file.version},
                          {"kdf", file.kdf},
                          {"iterations", file.iterations},
                          {"salt", file.salt},
                          {"wrappedMasterKey", file.wrappedMasterKey}};
}

void from_json(const nlohmann::json& json, VaultFile& file) {
    // nlohmann converts between number kinds silently; a fraction or an
    // iteration count beyond 32 bits must fail instead of being truncated.
    const auto& version = json.at("version");
    if (!version.is_number_integer())
        throw nlohmann::json::type_error::create(302, "version must be an integer", &json);
    const auto& iterations = json.at("iterations");
    if (!iterations.is_number_integer())
        throw nlohmann::json::type_error::create(302, "iterations must be an integer", &json);
    // Parsed text holds non-negative integers as unsigned, so -1 is refused here. Zero passes and
    // is left for Vault::open to refuse.
    if (!iterations.is_number_unsigned() || iterations.get<std::uint64_t>() > UINT32_MAX)
        throw nlohmann::json::out_of_range::create(406, "iterations is out of range", &json);
    // The fields are gathered in a local value, so an exception from a later field leaves the
    // caller's file unchanged.
    VaultFile out;
    out.version = version.get<std::int64_t>();
    out.kdf = json.at("kdf").get<std::string>();
    out.iterations = static_cast<std::uint32_t>(iterations.get<std::uint64_t>());
    out.salt = json.at("salt").get<std::string>();
    out.wrappedMasterKey = json.at("wrappedMasterKey").get<std::string>();
    file = std::move(out);
}

// MARK: Vault

Bytes metadataAssociatedData(std::string_view purpose, const std::vector<std::string>& context) {
    Bytes out;
    append(out, purpose);
    // Purpose "p" with context "a", "b" gives "p|a|b"; an empty context gives just "p". The order
    // of elements matters when opening.
    for (const auto& element : context) {
        append(out, "|");
        append(out, element);
    }
    return out;
}

Vault Vault::generate() { return Vault(SymmetricKey::generate()); }

// The file id serves as the HKDF salt, so each file has its own key and the key can be derived
// again from the id.
SymmetricKey Vault::fileKey(const UUID& fileId) const {
    return hkdfSHA256Key(masterKey_.bytes(), fileId.bytes, asBytes(labels::fileKey));
}

ChunkCipher Vault::cipher(const UUID& fileId, std::uint64_t plaintextSize, std::int64_t chunkSize) const {
    return ChunkCipher(fileKey(fileId), fileId, ChunkLayout(plaintextSize, chunkSize));
}

std::string Vault::keyID() const { return hexLower(hkdfSHA256(masterKey_.bytes(), {}, asBytes(labels::vaultID), 16)); }

Bytes Vault::sealMetadata(ByteView plaintext, std::string_view purpose, const std::vector<std::string>& context) const {
    return AESGCM::seal(metadataKey(masterKey_, purpose), plaintext, metadataAssociatedData(purpose, context));
}

// Uses the same key and associated data as sealMetadata, so openMetadata needs the same purpose
// and context for either.
AESGCM::Sealer Vault::metadataSealer(std::string_view purpose, const std::vector<std::string>& context,
                                     std::size_t expectedSize) const {
    return AESGCM::Sealer(metadataKey(masterKey_, purpose), metadataAssociatedData(purpose, context), expectedSize);
}

Bytes Vault::openMetadata(ByteView sealed, std::string_view purpose, const std::vector<std::string>& context) const {
    auto opened = AESGCM::open(metadataKey(masterKey_, purpose), sealed, metadataAssociatedData(purpose, context));
    if (!opened) throw TarnuCryptoError::authenticationFailed();
    return std::move(*opened);
}

VaultFile Vault::seal(std::string_view passphrase, std::uint32_t iterations) const {
    // These are the bounds open enforces, so a file that it would refuse for its count is never
    // written.
    require(iterations >= 1 && iterations <= VaultFile::maxIterations, "a vault file's iteration count is bounded");
    // A fresh salt gives a different wrapping key each time, even for the same passphrase. Salt
    // and count travel in the file because open needs both to repeat the derivation.
    auto salt = SecureRandom::bytes(16);
    auto wrapKey = pbkdf2SHA256(asBytes(passphrase), salt, iterations);
    auto wrapped = AESGCM::seal(wrapKey, masterKey_.bytes(), asBytes(labels::vault));
    return VaultFile{1, std::string(kdfName), iterations, base64Encode(salt), base64Encode(wrapped)};
}

Vault Vault::open(const VaultFile& file, std::string_view passphrase) {
    // The cheap checks run before PBKDF2, so an unreadable file fails without the cost of the
    // iterations.
    if (file.version != 1 || file.kdf != kdfName) throw TarnuCryptoError::corruptVault();
    // A stored file is outside input: an iteration count of zero would fail in
    // PBKDF2 and a huge one would hang the unlock.
    if (file.iterations < 1 || file.iterations > VaultFile::maxIterations) throw TarnuCryptoError::corruptVault();
    auto salt = base64Decode(file.salt);
    auto wrapped = base64Decode(file.wrappedMasterKey);
    if (!salt || !wrapped) throw TarnuCryptoError::corruptVault();
    auto wrapKey = pbkdf2SHA256(asBytes(passphrase), *salt, file.iterations);
    auto master = AESGCM::open(wrapKey, *wrapped, asBytes(labels::vault));
    // AES-GCM cannot tell a wrong key from altered data, so a damaged wrapped key that is still
    // valid base64 is reported as a wrong passphrase too.
    if (!master) throw TarnuCryptoError::wrongPassphrase();
    if (master->size() != SymmetricKey::size) {
        wipe(*master);
        throw TarnuCryptoError::corruptVault();
    }
    Vault vault{SymmetricKey(*master)};
    wipe(*master);
    return vault;
}

// The 34 bytes are 272 bits, which base32 spells in 55 characters: thirteen groups of four and a
// last one of three.
std::string Vault::recoveryKey() const {
    std::array<std::uint8_t, recoveryBytes> payload;
    auto key = masterKey_.bytes();
    std::copy(key.begin(), key.end(), payload.begin());
    auto digest = sha256(key);
    payload[32] = digest[0];
    payload[33] = digest[1];

    std::string body = base32Encode(payload);
    wipe(payload);

    std::string out(recoveryPrefix);
    for (std::size_t i = 0; i < body.size(); i += 4) {
        out.push_back('-');
        // append stops at the end of the body, so the last group, starting at 52, takes the three
        // characters that remain.
        out.append(body, i, 4);
    }
    wipe({reinterpret_cast<std::uint8_t*>(body.data()), body.size()});
    return out;
}

Vault Vault::fromRecoveryKey(std::string_view text) {
    std::string body;
    for (char c : text) {
        if (c == '-' || c == ' ' || c == '\n' || c == '\t') continue;
        body.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    std::string_view rest = body;
    // The prefix is optional. Since the base32 alphabet lacks 'U', an encoded key cannot itself
    // begin with these letters and lose them here.
    if (rest.starts_with(recoveryPrefix)) rest.remove_prefix(recoveryPrefix.size());
    if (rest.empty()) throw TarnuCryptoError::badRecoveryKey();

    // The alphabet has no 'I', 'L', 'O' or 'U': a mistyped character fails here
    // or at the checksum below.
    auto decoded = base32Decode(rest);
    if (!decoded) {
        wipe({reinterpret_cast<std::uint8_t*>(body.data()), body.size()});
        throw TarnuCryptoError::badRecoveryKey();
    }
    Bytes payload = std::move(*decoded);
    // rest points into body, so the wipe has to wait until decoding is done.
    wipe({reinterpret_cast<std::uint8_t*>(body.data()), body.size()});
    // The length is settled before slicing, as a shorter payload has no 32 key bytes and two
    // checksum bytes to compare.
    bool ok = payload.size() == recoveryBytes;
    if (ok) {
        auto digest = sha256(ByteView(payload).first(32));
        // The two bytes catch copying mistakes: a random error slips through about once in 65536
        // times.
        ok = constantTimeEqual(ByteView(payload).subspan(32), ByteView(digest).first(2));
    }
    if (!ok) {
        wipe(payload);
        throw TarnuCryptoError::badRecoveryKey();
    }
    Vault vault{SymmetricKey(ByteView(payload).first(32))};
    wipe(payload);
    return vault;
}

}  // namespace tarnu
