#pragma once

// Thin wrappers over OpenSSL for the few primitives every key family of the
// library is built from: a wiped 256-bit key, AES-256-GCM, HKDF-SHA256,
// PBKDF2-HMAC-SHA256 and Ed25519. Failures of the platform itself (out of
// memory, a broken provider) throw std::runtime_error; authentication
// failures are answers (false or nothing), never exceptions, so that each
// caller reports them in its own single sentence.

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// A 256-bit symmetric key, wiped from memory when dropped. Copies are allowed
// because keys are handed to ciphers and vaults that outlive their makers;
// there is no implicit conversion from or to plain bytes.
class SymmetricKey {
  public:
    static constexpr std::size_t size = 32;

    // Requires exactly 32 bytes (precondition).
    explicit SymmetricKey(ByteView bytes);
    static SymmetricKey generate();

    SymmetricKey(const SymmetricKey&) = default;
    SymmetricKey& operator=(const SymmetricKey&) = default;
    ~SymmetricKey();

    std::span<const std::uint8_t, size> bytes() const { return bytes_; }

    // Compared in constant time.
    bool operator==(const SymmetricKey& other) const;

  private:
    std::array<std::uint8_t, size> bytes_{};
};

// Overwrites a buffer that held a secret.
void wipe(std::span<std::uint8_t> secret);

// AES-256-GCM with 12-byte nonces and 16-byte tags.
namespace AESGCM {

inline constexpr std::size_t nonceSize = 12;
inline constexpr std::size_t tagSize = 16;
inline constexpr std::size_t overhead = nonceSize + tagSize;

// Encrypts plaintext into ciphertextOut (same length, may not overlap the
// plaintext) and writes the tag.
void encrypt(const SymmetricKey& key, std::span<const std::uint8_t, nonceSize> nonce, ByteView plaintext,
             ByteView associatedData, std::span<std::uint8_t> ciphertextOut, std::span<std::uint8_t, tagSize> tagOut);

// Encrypts `text` in place, slice by slice: before each slice (consecutive,
// in order, at most `slice` bytes) is encrypted, `fill` writes that slice's
// plaintext into it. For callers that produce the plaintext as they seal, so
// that each slice is still in cache when it is encrypted. Requires slice > 0.
void encryptInPlace(const SymmetricKey& key, std::span<const std::uint8_t, nonceSize> nonce, ByteView associatedData,
                    std::span<std::uint8_t> text, std::size_t slice,
                    const std::function<void(std::span<std::uint8_t>)>& fill, std::span<std::uint8_t, tagSize> tagOut);

// Decrypts and verifies; false when the tag does not hold, in which case
// plaintextOut (same length as the ciphertext) is wiped.
bool decrypt(const SymmetricKey& key, std::span<const std::uint8_t, nonceSize> nonce, ByteView ciphertext,
             ByteView associatedData, std::span<const std::uint8_t, tagSize> tag, std::span<std::uint8_t> plaintextOut);

// The combined form every sealed object uses: fresh random nonce, ciphertext,
// tag, no header.
Bytes seal(const SymmetricKey& key, ByteView plaintext, ByteView associatedData);

struct ContextRelease {
    void operator()(EVP_CIPHER_CTX* context) const;
};

// seal() over a plaintext handed over in pieces: finish() gives the bytes
// seal() gives for the pieces joined, so a large document can be sealed as it
// is written, without a second whole copy of it. The output is reserved at
// once and handed to the fresh-buffer hook (FreshBuffers.h).
class Sealer {
  public:
    // expectedSize is the plaintext size the output is reserved for; more
    // only costs a reallocation.
    Sealer(const SymmetricKey& key, ByteView associatedData, std::size_t expectedSize = 0);
    void add(ByteView piece);
    // Nonce, ciphertext and tag. The sealer takes no pieces afterwards.
    Bytes finish();

  private:
    std::unique_ptr<EVP_CIPHER_CTX, ContextRelease> context_;
    Bytes out_;
};
// decrypt() over a ciphertext handed over in pieces, for bytes that arrive
// over time: each piece is decrypted into the caller's buffer as it comes,
// and only the tag check at the end says whether any of it may be used.
// Nothing decrypted may be trusted, shown or kept before finish() answers
// true.
class Opener {
  public:
    Opener(const SymmetricKey& key, std::span<const std::uint8_t, nonceSize> nonce, ByteView associatedData);
    // Decrypts the next piece of the ciphertext into `out` (the same length).
    void add(ByteView piece, std::span<std::uint8_t> out);
    // Checks the tag over everything added; false when it does not hold. The
    // opener takes no pieces afterwards; the caller wipes what it decrypted
    // when the check fails.
    bool finish(std::span<const std::uint8_t, tagSize> tag);

  private:
    std::unique_ptr<EVP_CIPHER_CTX, ContextRelease> context_;
};

// An Opener taken apart, for ciphertext that arrives faster than one thread
// decrypts it. TagCheck computes the message's tag over the ciphertext
// pieces as they come, without decrypting them (GHASH alone runs at about
// three times the speed of GHASH and AES together here), while decryptAt()
// turns any stretch of the ciphertext into plaintext on whichever threads
// have time. Together they give exactly what decrypt() gives, and the same
// rule holds: nothing decrypted may be trusted, shown or kept before
// matches() answers true.
//
// The tag is made by OpenSSL's GCM over the associated data, padded to a
// whole block, followed by the ciphertext, all taken as associated data of
// an empty message. That hashes the same blocks in the same order as the
// real message; only the final block of lengths differs, and since the hash
// is linear in its blocks the difference is one product with the hash key,
// which matches() adds back.
class TagCheck {
  public:
    TagCheck(const SymmetricKey& key, std::span<const std::uint8_t, nonceSize> nonce, ByteView associatedData);
    ~TagCheck();
    TagCheck(const TagCheck&) = delete;
    TagCheck& operator=(const TagCheck&) = delete;

    // The next piece of the ciphertext.
    void add(ByteView ciphertextPiece);
    // Whether `tag` is the tag of everything added. Call once; the check
    // takes no pieces afterwards.
    bool matches(std::span<const std::uint8_t, tagSize> tag);

  private:
    std::unique_ptr<EVP_CIPHER_CTX, ContextRelease> context_;
    std::array<std::uint8_t, 16> hashKey_{};  // AES(key, 0^128); secret
    std::uint64_t associatedLength_;
    std::uint64_t ciphertextLength_ = 0;
};

// Tags of empty messages under one key, each with its own nonce and
// associated data (GMAC): for callers that authenticate many small pieces
// under one key, sparing each the key's set-up. Every nonce must be used
// once only under a key. Not thread-safe.
class TagMaker {
  public:
    explicit TagMaker(const SymmetricKey& key);
    void tag(std::span<const std::uint8_t, nonceSize> nonce, ByteView associatedData,
             std::span<std::uint8_t, tagSize> out);

  private:
    std::unique_ptr<EVP_CIPHER_CTX, ContextRelease> context_;
};

// Decrypts the stretch of a message's ciphertext that begins `offset` bytes
// into it (a multiple of 16) into `out`, of the same length. No tag is
// checked: the caller checks the whole message with a TagCheck. Safe to run
// on several threads at once for disjoint stretches of one message.
void decryptAt(const SymmetricKey& key, std::span<const std::uint8_t, nonceSize> nonce, std::uint64_t offset,
               ByteView ciphertext, std::span<std::uint8_t> out);

// Nothing when the input is shorter than the overhead or does not
// authenticate. The plaintext's buffer reaches the fresh-buffer hook.
std::optional<Bytes> open(const SymmetricKey& key, ByteView sealed, ByteView associatedData);

}  // namespace AESGCM

// HKDF with SHA-256 (RFC 5869). An empty salt is the RFC's "no salt".
Bytes hkdfSHA256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length);
SymmetricKey hkdfSHA256Key(ByteView inputKeyMaterial, ByteView salt, ByteView info);
// The two halves on their own, for constructions (such as HPKE) that label them.
Bytes hkdfExtract(ByteView salt, ByteView inputKeyMaterial);
Bytes hkdfExpand(ByteView pseudoRandomKey, ByteView info, std::size_t length);

// PBKDF2 with HMAC-SHA256, 32 bytes of output. Requires 1 to INT_MAX iterations.
SymmetricKey pbkdf2SHA256(ByteView password, ByteView salt, std::uint32_t iterations);

// An Ed25519 private key (RFC 8032), held by OpenSSL, which wipes it when the
// last copy is dropped. Copies share the same immutable key.
class Ed25519PrivateKey {
  public:
    static constexpr std::size_t rawSize = 32;
    static constexpr std::size_t signatureSize = 64;

    static Ed25519PrivateKey generate();
    // The 32-byte seed; nothing for any other length.
    static std::optional<Ed25519PrivateKey> fromRaw(ByteView seed);

    // The 32-byte seed. A secret: the caller wipes or seals it.
    Bytes rawRepresentation() const;
    // The 32-byte raw public key.
    Bytes publicKey() const;
    // The 64-byte signature of the message.
    Bytes sign(ByteView message) const;

  private:
    explicit Ed25519PrivateKey(EVP_PKEY* key);
    std::shared_ptr<EVP_PKEY> key_;
};

// Whether the signature holds for the message under the raw public key. Never
// throws: a key that is not 32 bytes or a signature that is not 64 is false.
bool ed25519Verify(ByteView publicKey, ByteView signature, ByteView message) noexcept;

}  // namespace tarnu
