#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "TarnuCrypto/Bytes.h"

// Hybrid public-key encryption (RFC 9180), base mode only, with
// DHKEM(X25519, HKDF-SHA256) and HKDF-SHA256. The platform's libcrypto has no
// HPKE of its own, so the KEM and the key schedule are built here on its
// X25519, HKDF and AES-GCM.
//
// Failures: a recipient key that is not 32 bytes is `badPublicKey`; a
// malformed encapsulated key, a low-order peer key (all-zero shared secret)
// and a ciphertext that does not open are `badWrappedKey`; a failure of
// libcrypto itself is std::runtime_error.

namespace tarnu {

// The AEAD is chosen by its key length: 16 bytes is AES-128-GCM (aead_id 1),
// 32 bytes AES-256-GCM (aead_id 2). The KEM and KDF are fixed.
struct HPKESuite {
    std::size_t aeadKeyLength = 32;

    std::uint16_t kemId() const { return 0x0020; }
    std::uint16_t kdfId() const { return 0x0001; }
    std::uint16_t aeadId() const;

    bool operator==(const HPKESuite&) const = default;
};

// The suite every key wrap of the system uses.
inline constexpr HPKESuite hpkeX25519SHA256AES256GCM{32};

inline constexpr std::size_t x25519KeySize = 32;
inline constexpr std::size_t hpkeNonceSize = 12;
inline constexpr std::size_t hpkeTagSize = 16;

// An X25519 private key. Every 32-byte string is a valid raw private key
// (the scalar is clamped on use).
class X25519PrivateKey {
  public:
    static constexpr std::size_t rawSize = x25519KeySize;

    // Fresh from libcrypto's random source.
    static X25519PrivateKey generate();
    // Nothing for any length but 32.
    static std::optional<X25519PrivateKey> fromRaw(ByteView raw);

    // The 32 raw bytes. A secret: the caller wipes or seals it.
    Bytes rawRepresentation() const;
    // The 32-byte raw public key.
    const Bytes& publicKey() const { return publicKey_; }

  private:
    friend struct HPKESetup;
    // libcrypto holds the key (and wipes it when the last copy is dropped),
    // so that no agreement has to recompute the public key.
    explicit X25519PrivateKey(EVP_PKEY* key);
    std::shared_ptr<EVP_PKEY> key_;
    Bytes publicKey_;
};

// The state shared by both ends once the key schedule has run: the AEAD key,
// the base nonce and the sequence number. Move-only; secrets are wiped when
// dropped.
class HPKEContext {
  public:
    HPKEContext(const HPKEContext&) = delete;
    HPKEContext& operator=(const HPKEContext&) = delete;
    HPKEContext(HPKEContext&& other) noexcept;
    HPKEContext& operator=(HPKEContext&& other) noexcept;
    ~HPKEContext();

    std::uint64_t sequenceNumber() const { return sequence_; }

  protected:
    HPKEContext(HPKESuite suite, Bytes key, Bytes baseNonce);
    Bytes nextNonce() const;
    void advance();

    HPKESuite suite_;
    Bytes key_;
    Bytes baseNonce_;
    std::uint64_t sequence_ = 0;
};

class HPKESenderContext : public HPKEContext {
  public:
    // The sender's ephemeral public key, sent beside the ciphertexts.
    const Bytes& encapsulatedKey() const { return encapsulatedKey_; }

    // Seals at the current sequence number and advances it; the result is
    // ciphertext followed by the 16-byte tag.
    Bytes seal(ByteView plaintext, ByteView aad = {});

  private:
    friend struct HPKESetup;
    HPKESenderContext(HPKESuite suite, Bytes key, Bytes baseNonce, Bytes encapsulatedKey);
    Bytes encapsulatedKey_;
};

class HPKERecipientContext : public HPKEContext {
  public:
    // Opens at the current sequence number; the number advances only when the
    // ciphertext opens. Fails with `badWrappedKey`.
    Bytes open(ByteView ciphertext, ByteView aad = {});

  private:
    friend struct HPKESetup;
    HPKERecipientContext(HPKESuite suite, Bytes key, Bytes baseNonce);
};

namespace HPKE {

// Base-mode sender to a raw X25519 public key, with a fresh ephemeral key.
HPKESenderContext setupBaseSender(ByteView recipientPublicKey, ByteView info,
                                  HPKESuite suite = hpkeX25519SHA256AES256GCM);

// Base-mode recipient from the sender's encapsulated key and the recipient's
// raw X25519 private key.
HPKERecipientContext setupBaseRecipient(ByteView encapsulatedKey, const X25519PrivateKey& recipientKey, ByteView info,
                                        HPKESuite suite = hpkeX25519SHA256AES256GCM);

// For known-answer tests only: the ephemeral key is derived from `ikmE` as
// DeriveKeyPair does, so the output is reproducible. Never use in production:
// a repeated ephemeral key lets anyone who sees two wraps link them.
HPKESenderContext setupBaseSenderForTesting(ByteView recipientPublicKey, ByteView info, HPKESuite suite, ByteView ikmE);

// DeriveKeyPair of DHKEM(X25519, HKDF-SHA256).
X25519PrivateKey deriveKeyPair(ByteView ikm);

}  // namespace HPKE

}  // namespace tarnu
