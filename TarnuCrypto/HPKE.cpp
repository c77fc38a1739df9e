/*
 * Implements the base mode of HPKE (RFC 9180) with X25519, HKDF-SHA256 and AES-GCM on top of
 * libcrypto. Setup runs a Diffie-Hellman exchange, turns its output into a KEM shared secret, and
 * expands that with the caller's info into an AEAD key and a base nonce held by a sender or
 * recipient context. Each context then numbers its messages, so the recipient must open them in
 * the order they were sealed, with the same associated data. Intermediate secrets sit in wrappers
 * that wipe them on every way out, exceptions included. Input that does not open fails as
 * badWrappedKey, while libcrypto faults surface as std::runtime_error.
 */
#include "TarnuCrypto/HPKE.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "TarnuCrypto/Primitives.h"
#include "TarnuCrypto/TarnuCryptoError.h"

namespace tarnu {

namespace {

// A refused key or a ciphertext that does not open is an answer, not a
// platform fault: leave no stale libcrypto errors behind.
[[noreturn]] void failBadWrappedKey() {
    ERR_clear_error();
    throw TarnuCryptoError::badWrappedKey();
}
[[noreturn]] void failBadPublicKey() { throw TarnuCryptoError::badPublicKey(); }
[[noreturn]] void failPlatform(const char* what) { throw std::runtime_error(what); }

struct PKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PKeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Bytes that hold a secret for the length of one function.
struct SecretBytes {
    Bytes bytes;
    // Taken by value and moved in, so a caller passing a temporary leaves no second copy of the
    // secret behind.
    explicit SecretBytes(Bytes value) : bytes(std::move(value)) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    // OPENSSL_cleanse is not optimised away, as a plain memset before a free may be.
    ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

void wipeAndClear(Bytes& bytes) {
    // Wiping comes first because clear() only sets the size to zero and leaves the old bytes in
    // the allocation.
    wipe(bytes);
    bytes.clear();
}

constexpr std::string_view versionLabel = "HPKE-v1";
constexpr std::uint8_t modeBase = 0x00;
constexpr std::size_t hashLength = 32;

// Big-endian, as RFC 9180 encodes its integers: 0x0102 is appended as 01 02.
void appendUInt16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// The two suite identifiers of RFC 9180: the KEM's alone, and the whole
// suite's for the key schedule.
Bytes kemSuiteId(const HPKESuite& suite) {
    Bytes id = toBytes("KEM");
    appendUInt16(id, suite.kemId());
    return id;
}

Bytes hpkeSuiteId(const HPKESuite& suite) {
    Bytes id = toBytes("HPKE");
    appendUInt16(id, suite.kemId());
    appendUInt16(id, suite.kdfId());
    appendUInt16(id, suite.aeadId());
    return id;
}

Bytes labeledExtract(ByteView suiteId, ByteView salt, std::string_view label, ByteView ikm) {
    Bytes labeled;
    append(labeled, versionLabel);
    append(labeled, suiteId);
    append(labeled, label);
    append(labeled, ikm);
    // The labelled input may contain the Diffie-Hellman output, so the buffer is moved into a
    // wrapper that wipes it.
    SecretBytes secretInput(std::move(labeled));
    return hkdfExtract(salt, secretInput.bytes);
}

Bytes labeledExpand(ByteView suiteId, ByteView prk, std::string_view label, ByteView info, std::size_t length) {
    Bytes labeled;
    // The output length is part of the input, so asking for 16 bytes does not give the first half
    // of a 32-byte answer. It is encoded in two bytes, so length must stay within 65535.
    appendUInt16(labeled, static_cast<std::uint16_t>(length));
    append(labeled, versionLabel);
    append(labeled, suiteId);
    append(labeled, label);
    append(labeled, info);
    return hkdfExpand(prk, labeled, length);
}

Bytes publicKeyOf(EVP_PKEY* key) {
    Bytes out(x25519KeySize);
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != x25519KeySize)
        failPlatform("X25519 public key failed");
    return out;
}

// X25519 with the peer's raw public key. A low-order peer key gives the
// all-zero secret, which would make the wrap readable by anyone; it is
// refused whichever side meets it.
Bytes diffieHellman(EVP_PKEY* own, ByteView peerPublicKey) {
    PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
    // Failures caused by the peer's key are reported as badWrappedKey; failures to set up our own
    // side are platform errors.
    if (!peer) failBadWrappedKey();
    std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new(own, nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) failPlatform("X25519 failed");
    // libcrypto itself refuses the all-zero result here.
    if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) failBadWrappedKey();
    Bytes shared(x25519KeySize);
    std::size_t length = shared.size();
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != x25519KeySize) failBadWrappedKey();
    static const std::uint8_t zeros[x25519KeySize] = {};
    // Checks the result itself as well, so the refusal does not rest on libcrypto's behaviour
    // alone. The comparison takes the same time wherever the first non-zero byte lies.
    if (CRYPTO_memcmp(shared.data(), zeros, x25519KeySize) == 0) failBadWrappedKey();
    return shared;
}

// ExtractAndExpand of the DHKEM: the KEM's shared secret from the DH output
// and the encapsulated and recipient keys.
Bytes kemSharedSecret(const HPKESuite& suite, ByteView dh, ByteView encapsulated, ByteView recipientPublic) {
    Bytes suiteId = kemSuiteId(suite);
    // Both public keys enter the derivation, encapsulated key first, so the shared secret depends
    // on this exact pair and not just on the DH output. Sender and recipient must use the same
    // order.
    Bytes kemContext(encapsulated.begin(), encapsulated.end());
    append(kemContext, recipientPublic);
    SecretBytes prk(labeledExtract(suiteId, {}, "eae_prk", dh));
    return labeledExpand(suiteId, prk.bytes, "shared_secret", kemContext, hashLength);
}

struct Schedule {
    Bytes key;
    Bytes baseNonce;
};

// Base mode has no pre-shared key, so the psk_id hash and the final extract both take empty input.
// The context is the mode byte and two 32-byte hashes, 65 bytes in all. Key and nonce come from
// one secret and are kept apart by their labels; a different info changes both.
Schedule keySchedule(const HPKESuite& suite, ByteView sharedSecret, ByteView info) {
    Bytes suiteId = hpkeSuiteId(suite);
    Bytes pskIdHash = labeledExtract(suiteId, {}, "psk_id_hash", {});
    Bytes infoHash = labeledExtract(suiteId, {}, "info_hash", info);
    Bytes context{modeBase};
    append(context, pskIdHash);
    append(context, infoHash);
    SecretBytes secret(labeledExtract(suiteId, sharedSecret, "secret", {}));
    return {labeledExpand(suiteId, secret.bytes, "key", context, suite.aeadKeyLength),
            labeledExpand(suiteId, secret.bytes, "base_nonce", context, hpkeNonceSize)};
}

// Called only for its exception: an unsupported key length is refused before any key work starts.
void checkSuite(const HPKESuite& suite) { (void)suite.aeadId(); }

const EVP_CIPHER* aesGCM(const HPKESuite& suite) {
    // Any length other than 16 selects AES-256, which relies on checkSuite() having let only 16
    // and 32 through.
    return suite.aeadKeyLength == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
}

}  // namespace

std::uint16_t HPKESuite::aeadId() const {
    switch (aeadKeyLength) {
        case 16:
            return 0x0001;
        case 32:
            return 0x0002;
        default:
            throw std::invalid_argument("HPKE AEAD key length must be 16 or 32 bytes");
    }
}

HPKEContext::HPKEContext(HPKESuite suite, Bytes key, Bytes baseNonce)
    : suite_(suite), key_(std::move(key)), baseNonce_(std::move(baseNonce)) {}

HPKEContext::HPKEContext(HPKEContext&& other) noexcept
    : suite_(other.suite_),
      key_(std::exchange(other.key_, {})),
      baseNonce_(std::exchange(other.baseNonce_, {})),
      sequence_(other.sequence_) {}

HPKEContext& HPKEContext::operator=(HPKEContext&& other) noexcept {
    // Without this guard a self-move would wipe the context's own key.
    if (this != &other) {
        wipeAndClear(key_);
        wipeAndClear(baseNonce_);
        suite_ = other.suite_;
        key_ = std::exchange(other.key_, {});
        baseNonce_ = std::exchange(other.baseNonce_, {});
        sequence_ = other.sequence_;
    }
    return *this;
}

HPKEContext::~HPKEContext() {
    wipeAndClear(key_);
    wipeAndClear(baseNonce_);
}

Bytes HPKEContext::nextNonce() const {
    if (baseNonce_.size() != hpkeNonceSize) throw std::logic_error("HPKE context was moved from");
    Bytes nonce = baseNonce_;
    // XORs the sequence number, big-endian, into the last eight bytes of the base nonce. Sequence
    // 0 uses the base nonce unchanged; sequence 258 (0x0102) XORs 0x02 into the last byte and 0x01
    // into the one before it.
    for (int i = 0; i < 8; ++i) nonce[hpkeNonceSize - 1 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
    return nonce;
}

void HPKEContext::advance() {
    // RFC 9180 allows 2^96 - 1 messages; a 64-bit counter ends earlier, and
    // must never wrap around onto a used nonce.
    if (sequence_ == UINT64_MAX) throw std::runtime_error("HPKE message limit reached");
    ++sequence_;
}

HPKESenderContext::HPKESenderContext(HPKESuite suite, Bytes key, Bytes baseNonce, Bytes encapsulatedKey)
    : HPKEContext(suite, std::move(key), std::move(baseNonce)), encapsulatedKey_(std::move(encapsulatedKey)) {}

HPKERecipientContext::HPKERecipientContext(HPKESuite suite, Bytes key, Bytes baseNonce)
    : HPKEContext(suite, std::move(key), std::move(baseNonce)) {}

Bytes HPKESenderContext::seal(ByteView plaintext, ByteView aad) {
    // Checked before encrypting, so that advance() cannot throw once the ciphertext exists.
    if (sequence_ == UINT64_MAX) throw std::runtime_error("HPKE message limit reached");
    // libcrypto takes these lengths as int.
    if (plaintext.size() > INT_MAX || aad.size() > INT_MAX) throw std::invalid_argument("HPKE input too long");
    Bytes nonce = nextNonce();
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // The ciphertext is as long as the plaintext and the tag follows it: 5 plaintext bytes give
    // 21, with the tag at offset 5.
    Bytes out(plaintext.size() + hpkeTagSize);
    int length = 0;
    static const std::uint8_t none = 0;
    // An empty view may hold a null pointer; this substitutes a valid address, passed with length
    // zero.
    auto data = [](ByteView view) { return view.empty() ? &none : view.data(); };
    bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), aesGCM(suite_), nullptr, key_.data(), nonce.data()) == 1 &&
        (aad.empty() ||
         EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1) &&
        EVP_EncryptUpdate(ctx.get(), out.data(), &length, data(plaintext), static_cast<int>(plaintext.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), out.data() + length, &length) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, hpkeTagSize, out.data() + plaintext.size()) == 1;
    if (!ok) failPlatform("AES-GCM sealing failed");
    // Reached only on success, so a failed seal uses up no number and the two sides stay in step.
    advance();
    return out;
}

Bytes HPKERecipientContext::open(ByteView ciphertext, ByteView aad) {
    // A ciphertext of exactly the tag's length is valid and opens to an empty message; anything
    // shorter has no room for a tag.
    if (ciphertext.size() < hpkeTagSize || ciphertext.size() > INT_MAX || aad.size() > INT_MAX) failBadWrappedKey();
    if (sequence_ == UINT64_MAX) throw std::runtime_error("HPKE message limit reached");
    Bytes nonce = nextNonce();
    std::size_t bodyLength = ciphertext.size() - hpkeTagSize;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) failPlatform("AES-GCM opening failed");
    Bytes out(bodyLength);
    int length = 0;
    static std::uint8_t scratch = 0;
    // Copied because the control call below takes a non-const pointer.
    Bytes tag(ciphertext.end() - hpkeTagSize, ciphertext.end());
    bool ok = EVP_DecryptInit_ex(ctx.get(), aesGCM(suite_), nullptr, key_.data(), nonce.data()) == 1 &&
              (aad.empty() ||
               EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1) &&
              EVP_DecryptUpdate(ctx.get(), bodyLength ? out.data() : &scratch, &length,
                                bodyLength ? ciphertext.data() : &scratch, static_cast<int>(bodyLength)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, hpkeTagSize, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), bodyLength ? out.data() + length : &scratch, &length) == 1;
    // GCM produces plaintext before the tag is checked, so on failure out may hold unauthenticated
    // bytes and is wiped. The sequence stays put, so the expected message can still be opened
    // after a bad one.
    if (!ok) {
        wipeAndClear(out);
        failBadWrappedKey();
    }
    advance();
    return out;
}

// Builds contexts; the one place that may reach their private constructors.
struct HPKESetup {
    static HPKESenderContext sender(ByteView recipientPublicKey, ByteView info, const HPKESuite& suite,
                                    const X25519PrivateKey& ephemeralKey) {
        checkSuite(suite);
        // Only a wrong length is badPublicKey; a low-order key of the right length fails as
        // badWrappedKey in diffieHellman().
        if (recipientPublicKey.size() != x25519KeySize) failBadPublicKey();
        Bytes encapsulated = ephemeralKey.publicKey();
        SecretBytes dh(diffieHellman(ephemeralKey.key_.get(), recipientPublicKey));
        SecretBytes shared(kemSharedSecret(suite, dh.bytes, encapsulated, recipientPublicKey));
        Schedule schedule = keySchedule(suite, shared.bytes, info);
        return HPKESenderContext(suite, std::move(schedule.key), std::move(schedule.baseNonce),
                                 std::move(encapsulated));
    }

    static HPKERecipientContext recipient(ByteView encapsulatedKey, const X25519PrivateKey& recipientKey, ByteView info,
                                          const HPKESuite& suite) {
        checkSuite(suite);
        if (encapsulatedKey.size() != x25519KeySize) failBadWrappedKey();
        // Own private key with the sender's ephemeral public key gives the same DH output the
        // sender computed from the opposite halves.
        SecretBytes dh(diffieHellman(recipientKey.key_.get(), encapsulatedKey));
        SecretBytes shared(kemSharedSecret(suite, dh.bytes, encapsulatedKey, recipientKey.publicKey()));
        Schedule schedule = keySchedule(suite, shared.bytes, info);
        return HPKERecipientContext(suite, std::move(schedule.key), std::move(schedule.baseNonce));
    }
};

namespace HPKE {

HPKESenderContext setupBaseSender(ByteView recipientPublicKey, ByteView info, HPKESuite suite) {
    // A fresh ephemeral key for each setup gives every context its own key and base nonce, which
    // is what lets the sequence start at 0 each time. The private half is gone once the context is
    // built.
    return HPKESetup::sender(recipientPublicKey, info, suite, X25519PrivateKey::generate());
}

HPKERecipientContext setupBaseRecipient(ByteView encapsulatedKey, const X25519PrivateKey& recipientKey, ByteView info,
                                        HPKESuite suite) {
    return HPKESetup::recipient(encapsulatedKey, recipientKey, info, suite);
}

HPKESenderContext setupBaseSenderForTesting(ByteView recipientPublicKey, ByteView info, HPKESuite suite,
                                            ByteView ikmE) {
    // The same ikmE, recipient and info reproduce the same key and nonces, which suits fixed test
    // vectors; sealing different messages from two such contexts would reuse nonces.
    return HPKESetup::sender(recipientPublicKey, info, suite, deriveKeyPair(ikmE));
}

X25519PrivateKey deriveKeyPair(ByteView ikm) {
    // Only the KEM identifier enters here, so the AES key length of the suite named makes no
    // difference to the derived key.
    Bytes suiteId = kemSuiteId(hpkeX25519SHA256AES256GCM);
    SecretBytes prk(labeledExtract(suiteId, {}, "dkp_prk", ikm));
    SecretBytes raw(labeledExpand(suiteId, prk.bytes, "sk", {}, x25519KeySize));
    // fromRaw() returns nothing only for a wrong length, and the expand above yields exactly a
    // key's length, so the optional is not empty here.
    return *X25519PrivateKey::fromRaw(raw.bytes);
}

}  // namespace HPKE

// Takes ownership of key and computes the public key once, so later calls need not ask libcrypto
// for it.
X25519PrivateKey::X25519PrivateKey(EVP_PKEY* key) : key_(key, &EVP_PKEY_free), publicKey_(publicKeyOf(key)) {}

X25519PrivateKey X25519PrivateKey::generate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    if (!key) failPlatform("X25519 key generation failed");
    return X25519PrivateKey(key);
}

std::optional<X25519PrivateKey> X25519PrivateKey::fromRaw(ByteView raw) {
    // A wrong length is an ordinary answer for the caller to handle; a refusal by libcrypto after
    // that is a platform error.
    if (raw.size() != rawSize) return std::nullopt;
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size());
    if (!key) failPlatform("X25519 key failed");
    return X25519PrivateKey(key);
}

// The result is the private key in an ordinary buffer, so wiping it falls to the caller.
Bytes X25519PrivateKey::rawRepresentation() const {
    Bytes out(rawSize);
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &length) != 1 || length != rawSize)
        failPlatform("X25519 key export failed");
    return out;
}

}  // namespace tarnu
