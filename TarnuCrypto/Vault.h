#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/Primitives.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// A master key wrapped under a passphrase, as the service keeps it for the
// account. JSON keys are the field names; all five are required on reading.
struct VaultFile {
    // The ceiling on a stored iteration count: a file asking for more (or for
    // none) is refused as corrupt instead of hanging the unlock.
    static constexpr std::uint32_t maxIterations = 10'000'000;

    std::int64_t version = 1;
    std::string kdf;
    std::uint32_t iterations = 0;
    std::string salt;              // standard base64 of the PBKDF2 salt
    std::string wrappedMasterKey;  // standard base64 of nonce, sealed key, tag

    bool operator==(const VaultFile&) const = default;
};

// Throws nlohmann::json's own errors for a missing key, a wrong type or an
// iteration count outside 32 bits.
void to_json(nlohmann::json& json, const VaultFile& file);
void from_json(const nlohmann::json& json, VaultFile& file);

// The root of every key of a personal drive, and the holder of each team key
// version: file keys, metadata keys and the key id all derive from the one
// 256-bit master key. Immutable; safe to share between threads.
class Vault {
  public:
    static constexpr std::uint32_t pbkdf2Iterations = 600000;

    explicit Vault(SymmetricKey masterKey) : masterKey_(std::move(masterKey)) {}
    static Vault generate();

    const SymmetricKey& masterKey() const { return masterKey_; }

    SymmetricKey fileKey(const UUID& fileId) const;
    // Requires chunkSize >= 1.
    ChunkCipher cipher(const UUID& fileId, std::uint64_t plaintextSize, std::int64_t chunkSize) const;
    // 32 lower-case hexadecimal digits; names the personal workspace.
    std::string keyID() const;

    // Small objects sealed under a purpose label, bound to an optional context
    // (the purpose and the context elements joined by "|" are authenticated;
    // only the purpose enters the key). Opening fails with authenticationFailed
    // and the all-ones chunk number, whatever was wrong.
    Bytes sealMetadata(ByteView plaintext, std::string_view purpose,
                       const std::vector<std::string>& context = {}) const;
    Bytes openMetadata(ByteView sealed, std::string_view purpose, const std::vector<std::string>& context = {}) const;
    // sealMetadata over a plaintext handed over in pieces (see AESGCM::Sealer).
    AESGCM::Sealer metadataSealer(std::string_view purpose, const std::vector<std::string>& context = {},
                                  std::size_t expectedSize = 0) const;

    // Wraps the master key under a passphrase, taken byte for byte as typed.
    // Requires 1 to VaultFile::maxIterations iterations.
    VaultFile seal(std::string_view passphrase, std::uint32_t iterations = pbkdf2Iterations) const;
    // Fails with corruptVault for a file it cannot read and wrongPassphrase for
    // one it can read but not open.
    static Vault open(const VaultFile& file, std::string_view passphrase);

    // "TARNU-" and 55 characters in groups of four: the master key and a
    // 2-byte checksum, for paper.
    std::string recoveryKey() const;
    // Forgiving about case, dashes and white space, strict about everything
    // else; fails with badRecoveryKey.
    static Vault fromRecoveryKey(std::string_view text);

  private:
    SymmetricKey masterKey_;
};

// The authenticated data of sealed metadata: purpose, then each context
// element, joined with "|".
Bytes metadataAssociatedData(std::string_view purpose, const std::vector<std::string>& context);

}  // namespace tarnu
