/*
 * Wraps OpenSSL's AES-256-GCM, HKDF, PBKDF2 and Ed25519 for the rest of the library. Failed setup
 * and broken preconditions throw, while a wrong tag or signature is returned as false or nothing.
 * GCM comes in several forms: one-shot calls, Sealer and Opener for text in pieces, and a split
 * form in which TagCheck authenticates ciphertext without decrypting it and decryptAt decrypts any
 * block-aligned stretch without authenticating it. The piecewise types hold a context that
 * finishing consumes, so each object serves one message; TagMaker instead keeps its context for
 * many tags.
 */
#include "TarnuCrypto/Primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <climits>
#include <stdexcept>
#include <string>

#include "TarnuCrypto/FreshBuffers.h"
#include "TarnuCrypto/SecureRandom.h"
#include "TarnuCrypto/TarnuCryptoError.h"

namespace tarnu {

void AESGCM::ContextRelease::operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }

namespace {

[[noreturn]] void platformFailure(const char* what) { throw std::runtime_error(std::string(what) + " failed"); }

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, AESGCM::ContextRelease>;

// The owner is formed before the null test, so the context is released on every path, also when a
// later step throws.
CipherContext newCipherContext() {
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) platformFailure("AES-GCM setup");
    return context;
}

// A cipher fetched once. OpenSSL 3 looks up the cipher that
// EVP_aes_256_gcm() and its kind name in its providers at every
// initialisation, under a lock that every thread takes (about a microsecond,
// more when threads meet there, paid by every stretch a chunk is decrypted
// in); a fetched one is immutable and may be shared by every thread.
const EVP_CIPHER* fetchedCipher(const char* name) {
    // Throwing inside the initialiser of a caller's static leaves that static unset, so the next
    // call tries the fetch again. A successful fetch is kept for the life of the process.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (!cipher) platformFailure(name);
    return cipher;
}

const EVP_CIPHER* blockCipher() {
    static const EVP_CIPHER* const cipher = fetchedCipher("AES-256-ECB");
    return cipher;
}

const EVP_CIPHER* gcmCipher() {
    static const EVP_CIPHER* const cipher = fetchedCipher("AES-256-GCM");
    return cipher;
}

const EVP_CIPHER* counterCipher() {
    static const EVP_CIPHER* const cipher = fetchedCipher("AES-256-CTR");
    return cipher;
}

// OpenSSL's HKDF, fetched once; the fetched object is immutable and may be
// shared by every thread.
EVP_KDF* hkdfAlgorithm() {
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    // The test stands outside the static's initialiser, so a failed fetch stays remembered as null
    // and later calls throw too.
    if (!kdf) platformFailure("HKDF setup");
    return kdf;
}

// One derivation serves all three modes, with the mode deciding which parameters are passed.
// OSSL_PARAM entries hold pointers, not copies, so mode, digest and the input views must stay
// alive until EVP_KDF_derive returns. A length above 255 * 32 = 8160 bytes exceeds what HKDF with
// SHA-256 can give and ends in the exception.
Bytes runHKDF(int mode, ByteView key, ByteView salt, ByteView info, std::size_t length) {
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(EVP_KDF_CTX_new(hkdfAlgorithm()),
                                                                      &EVP_KDF_CTX_free);
    if (!context) platformFailure("HKDF");
    // OpenSSL wants non-null pointers even for empty octet strings.
    static std::uint8_t empty = 0;
    // The cast is needed because the parameter constructors take non-const pointers; the
    // derivation only reads these inputs.
    auto pointer = [](ByteView bytes) { return bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data()); };
    char digest[] = "SHA256";
    // Six slots are exactly enough for mode, digest, key, salt, info and the end marker. Another
    // parameter needs a larger array.
    OSSL_PARAM params[6];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, pointer(key), key.size());
    // An absent salt means the same as an empty one: HKDF then extracts with a block of zeros as
    // its salt.
    if (!salt.empty()) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, pointer(salt), salt.size());
    if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, pointer(info), info.size());
    params[n] = OSSL_PARAM_construct_end();
    Bytes out(length);
    if (EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1) platformFailure("HKDF");
    return out;
}

}  // namespace

// MARK: SymmetricKey

SymmetricKey::SymmetricKey(ByteView bytes) {
    require(bytes.size() == size, "a symmetric key is 32 bytes");
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

SymmetricKey SymmetricKey::generate() {
    std::array<std::uint8_t, size> fresh;
    SecureRandom::fill(fresh);
    SymmetricKey key(fresh);
    // The key holds its own copy by now, so the stack copy is wiped here and the key's copy in the
    // destructor.
    wipe(fresh);
    return key;
}

SymmetricKey::~SymmetricKey() { wipe(bytes_); }

bool SymmetricKey::operator==(const SymmetricKey& other) const {
    // Compares all bytes whatever they hold, so the time taken does not tell how far two keys
    // agree.
    return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), size) == 0;
}

void wipe(std::span<std::uint8_t> secret) {
    // OPENSSL_cleanse is used because a plain memset on memory about to be released may be removed
    // by the optimiser.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

// MARK: AES-256-GCM

namespace AESGCM {

namespace {

// A context that has taken the key, the nonce and the associated data, set
// to seal or to open.
CipherContext startCipher(const SymmetricKey& key, std::span<const std::uint8_t, nonceSize> nonce,
                          ByteView associatedData, bool sealing) {
    // The update call takes its length as int, so this check is what makes the cast below exact.
    require(associatedData.size() <= INT_MAX, "AES-GCM input fits an int");
    auto context = newCipherContext();
    int length = 0;
    // No nonce length is set: OpenSSL's default for GCM is the 12 bytes used here.
    if (EVP_CipherInit_ex(context.get(), gcmCipher(), nullptr, key.bytes().data(), nonce.data(), sealing ? 1 : 0) != 1)
        platformFailure("AES-GCM");
    // A null output pointer tells OpenSSL that these bytes are associated data. They have to go in
    // before any text.
    if (!associatedData.empty() && EVP_CipherUpdate(context.get(), nullptr, &length, associatedData.data(),
                                                    static_cast<int>(associatedData.size())) != 1)
        platformFailure("AES-GCM");
    return context;
}

CipherContext startEncryption(const SymmetricKey& key, std::span<const std::uint8_t, nonceSize> nonce,
                              ByteView associatedData) {
    return startCipher(key, nonce, associatedData, true);
}

void finishEncryption(EVP_CIPHER_CTX* context, std::span<std::uint8_t, tagSize> tagOut) {
    // GCM writes nothing at the end; the buffer is only there for the call.
    std::uint8_t none[16];
    int length = 0;
    if (EVP_EncryptFinal_ex(context, none, &length) != 1) platformFailure("AES-GCM");
    // The tag exists only after the final call, so these two steps cannot change places.
    if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize), tagOut.data()) != 1)
        platformFailure("AES-GCM");
}

}  // namespace

// The caller chooses the nonce and must not use it twice with the same key: a repeat exposes the
// XOR of the two plaintexts and lets tags be forged. The output holds ciphertext only; nonce and
// tag are kept apart from it.
void encrypt(const SymmetricKey& key, std::span<const std::uint8_t, nonceSize> nonce, ByteView plaintext,
             ByteView associatedData, std::span<std::uint8_t> ciphertextOut, std::span<std::uint8_t, tagSize> tagOut) {
    require(ciphertextOut.size() == plaintext.size(), "the ciphertext buffer matches the plaintext");
    require(plaintext.size() <= INT_MAX, "AES-GCM input fits an int");
    auto context = startEncryption(key, nonce, associatedData);
    int length = 0;
    if (!plaintext.empty() && EVP_EncryptUpdate(context.get(), ciphertextOut.data(), &length, plaintext.data(),
                                                static_cast<int>(plaintext.size())) != 1)
        platformFailure("AES-GCM");
    finishEncryption(context.get(), tagOut);
}

// Each slice is filled with plaintext by the callback and then encrypted over itself, so the
// buffer needs no second copy. A text of 10 bytes with slice 4 gives pieces of 4, 4 and 2. The
// slice need not be a multiple of 16, since the context carries a partial block over. An empty
// text never calls fill but still gets a tag. If fill throws, the slices before it are already
// ciphertext and no tag is written.
void encryptInPlace(const SymmetricKey& key, std::span<const std::uint8_t, nonceSize> nonce, ByteView associatedData,
                    std::span<std::uint8_t> text, std::size_t slice,
                    const std::function<void(std::span<std::uint8_t>)>& fill, std::span<std::uint8_t, tagSize> tagOut) {
    require(slice > 0 && slice <= INT_MAX, "AES-GCM slices fit an int");
    auto context = startEncryption(key, nonce, associatedData);
    int length = 0;
    for (std::size_t at = 0; at < text.size(); at += slice) {
        auto piece = text.subspan(at, std::min(slice, text.size() - at));
        fill(piece);
        if (EVP_EncryptUpdate(context.get(), piece.data(), &length, piece.data(), static_cast<int>(piece.size())) != 1)
            platformFailure("AES-GCM");
    }
    finishEncryption(context.get(), tagOut);
}

// Plaintext is written to the output before the tag has been checked, so the buffer means nothing
// until this returns true. After setup, a failing OpenSSL call is reported as false in the same
// way as a wrong tag.
bool decrypt(const SymmetricKey& key, std::span<const std::uint8_t, nonceSize> nonce, ByteView ciphertext,
             ByteView associatedData, std::span<const std::uint8_t, tagSize> tag,
             std::span<std::uint8_t> plaintextOut) {
    require(plaintextOut.size() == ciphertext.size(), "the plaintext buffer matches the ciphertext");
    require(ciphertext.size() <= INT_MAX && associatedData.size() <= INT_MAX, "AES-GCM input fits an int");
    auto context = newCipherContext();
    int length = 0;
    if (EVP_DecryptInit_ex(context.get(), gcmCipher(), nullptr, key.bytes().data(), nonce.data()) != 1)
        platformFailure("AES-GCM");
    bool ok = true;
    if (!associatedData.empty())
        ok = EVP_DecryptUpdate(context.get(), nullptr, &length, associatedData.data(),
                               static_cast<int>(associatedData.size())) == 1;
    if (ok && !ciphertext.empty())
        ok = EVP_DecryptUpdate(context.get(), plaintextOut.data(), &length, ciphertext.data(),
                               static_cast<int>(ciphertext.size())) == 1;
    // The expected tag must be in place before the final call, which compares against it.
    if (ok)
        ok = EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize),
                                 const_cast<std::uint8_t*>(tag.data())) == 1;
    // The final call is the tag check; OpenSSL compares tags in constant time.
    if (ok) ok = EVP_DecryptFinal_ex(context.get(), plaintextOut.data() + ciphertext.size(), &length) == 1;
    if (!ok) {
        // Clears whatever was decrypted, so unauthenticated plaintext does not stay with the
        // caller.
        wipe(plaintextOut);
        ERR_clear_error();  // a failed check is an answer; leave no stale errors behind
    }
    return ok;
}

// The result is laid out as nonce, ciphertext, tag, the order in which open takes it apart. The
// nonce is drawn fresh for each sealer. expectedSize only reserves memory: a longer text makes the
// vector grow, and a wrong guess does not change the output.
Sealer::Sealer(const SymmetricKey& key, ByteView associatedData, std::size_t expectedSize) {
    std::array<std::uint8_t, nonceSize> nonce;
    SecureRandom::fill(nonce);
    context_ = startEncryption(key, nonce, associatedData);
    // The output grows piece by piece from a small buffer instead of being
    // zeroed first and then overwritten: sealed catalogues run to tens of
    // megabytes, and the zeroing pass cost about a third of the encryption.
    out_.reserve(expectedSize + overhead);
    adviseFreshBuffer(out_.data(), out_.capacity());
    out_.insert(out_.end(), nonce.begin(), nonce.end());
}

void Sealer::add(ByteView piece) {
    require(context_ != nullptr, "a finished sealer takes no more pieces");
    // The stack buffer bounds each step: a piece of 40000 bytes goes through as 16384, 16384 and
    // 7232. GCM returns as many bytes as it is given, so any other length counts as a failure.
    std::array<std::uint8_t, 16384> buffer;
    for (std::size_t at = 0; at < piece.size();) {
        auto size = std::min(buffer.size(), piece.size() - at);
        int length = 0;
        if (EVP_EncryptUpdate(context_.get(), buffer.data(), &length, piece.data() + at, static_cast<int>(size)) != 1 ||
            static_cast<std::size_t>(length) != size)
            platformFailure("AES-GCM");
        out_.insert(out_.end(), buffer.begin(), buffer.begin() + length);
        at += size;
    }
}

Bytes Sealer::finish() {
    require(context_ != nullptr, "a sealer finishes once");
    std::array<std::uint8_t, tagSize> tag;
    finishEncryption(context_.get(), tag);
    // Dropping the context is what marks the sealer as finished; a later add or finish then fails
    // its precondition.
    context_.reset();
    out_.insert(out_.end(), tag.begin(), tag.end());
    return std::move(out_);
}

Opener::Opener(const SymmetricKey& key, std::span<const std::uint8_t, nonceSize> nonce, ByteView associatedData)
    : context_(startCipher(key, nonce, associatedData, false)) {}

// Hands out plaintext before anything has been authenticated. The caller must hold it back until
// finish returns true, and discard it otherwise, because finish has no access to these buffers and
// cannot wipe them.
void Opener::add(ByteView piece, std::span<std::uint8_t> out) {
    require(context_ != nullptr, "a finished opener takes no more pieces");
    require(out.size() == piece.size(), "the plaintext buffer matches the piece");
    // OpenSSL counts in int: large pieces go through in slices.
    constexpr std::size_t slice = 1 << 30;
    for (std::size_t at = 0; at < piece.size(); at += slice) {
        auto size = std::min(slice, piece.size() - at);
        int length = 0;
        if (EVP_DecryptUpdate(context_.get(), out.data() + at, &length, piece.data() + at, static_cast<int>(size)) !=
                1 ||
            static_cast<std::size_t>(length) != size)
            platformFailure("AES-GCM");
    }
}

bool Opener::finish(std::span<const std::uint8_t, tagSize> tag) {
    require(context_ != nullptr, "an opener finishes once");
    // Moving the context out spends the opener whatever the answer is, and frees the context on
    // return.
    auto context = std::move(context_);
    std::uint8_t none[16];
    int length = 0;
    bool ok = EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize),
                                  const_cast<std::uint8_t*>(tag.data())) == 1 &&
              EVP_DecryptFinal_ex(context.get(), none, &length) == 1;
    if (!ok) ERR_clear_error();
    return ok;
}

namespace {

using Block = std::array<std::uint8_t, 16>;

std::uint64_t loadBigEndian(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | bytes[i];
    return value;
}

void storeBigEndian(std::uint64_t value, std::uint8_t* bytes) {
    for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<std::uint8_t>(value);
}

// x * y in GCM's field GF(2^128), bit by bit as the GCM standard writes it
// (its bit 0 is the high bit of byte 0). Without branches or lookups on the
// operands, since y is the secret hash key.
Block fieldProduct(const Block& x, const Block& y) {
    // z gathers the sum while v runs through y times successive powers of x, one per bit of the
    // first operand. Bits are taken from the top: i = 0 is the high bit of byte 0 and i = 64 the
    // high bit of byte 8. The block 80 00 ... 00 is therefore the field's one: only the first
    // round adds v, and the product is y.
    const std::uint64_t xHigh = loadBigEndian(x.data()), xLow = loadBigEndian(x.data() + 8);
    std::uint64_t vHigh = loadBigEndian(y.data()), vLow = loadBigEndian(y.data() + 8);
    std::uint64_t zHigh = 0, zLow = 0;
    for (int i = 0; i < 128; ++i) {
        const std::uint64_t bit = i < 64 ? xHigh >> (63 - i) & 1 : xLow >> (127 - i) & 1;
        // Zero minus the bit gives a mask of all ones or all zeros, which takes the place of a
        // branch.
        const std::uint64_t take = 0 - bit;
        zHigh ^= vHigh & take;
        zLow ^= vLow & take;
        // Remembers the bit about to be shifted out. In this reversed bit order it stands for
        // x^128, which is replaced by 1 + x + x^2 + x^7, the 0xE1 in the top byte.
        const std::uint64_t reduce = 0 - (vLow & 1);
        // vLow goes first because it needs the lowest bit of vHigh before vHigh is shifted.
        vLow = vLow >> 1 | vHigh << 63;
        vHigh = vHigh >> 1 ^ (0xE100000000000000ull & reduce);
    }
    Block z;
    storeBigEndian(zHigh, z.data());
    storeBigEndian(zLow, z.data() + 8);
    return z;
}

// The last block GHASH takes: the bit lengths of the associated data and of
// the ciphertext.
Block lengthsBlock(std::uint64_t associatedBytes, std::uint64_t ciphertextBytes) {
    Block block;
    storeBigEndian(associatedBytes * 8, block.data());
    storeBigEndian(ciphertextBytes * 8, block.data() + 8);
    return block;
}

}  // namespace

// Feeds the ciphertext to GCM as further associated data, so it is hashed without being decrypted.
// GHASH pads the real associated data with zeros to a full block before the ciphertext begins, and
// that padding is done here by hand: 20 bytes leave a partial block of 4 and get 12 zeros. From
// then on the hash runs as for the real message, except for its closing block of lengths, which
// matches() corrects.
TagCheck::TagCheck(const SymmetricKey& key, std::span<const std::uint8_t, nonceSize> nonce, ByteView associatedData)
    : context_(startEncryption(key, nonce, associatedData)), associatedLength_(associatedData.size()) {
    static constexpr std::uint8_t zeros[16] = {};
    int length = 0;
    if (const std::size_t partial = associatedData.size() % 16; partial != 0) {
        if (EVP_EncryptUpdate(context_.get(), nullptr, &length, zeros, static_cast<int>(16 - partial)) != 1)
            platformFailure("AES-GCM");
    }
    // Encrypting a zero block with plain AES gives GCM's hash key, which OpenSSL's GCM interface
    // does not hand out and the correction in matches() needs.
    auto block = newCipherContext();
    if (EVP_EncryptInit_ex(block.get(), blockCipher(), nullptr, key.bytes().data(), nullptr) != 1 ||
        EVP_EncryptUpdate(block.get(), hashKey_.data(), &length, zeros, 16) != 1 || length != 16)
        platformFailure("AES");
}

TagCheck::~TagCheck() { wipe(hashKey_); }

// Pieces must arrive in message order but may have any size. The null output pointer keeps OpenSSL
// hashing instead of encrypting.
void TagCheck::add(ByteView piece) {
    require(context_ != nullptr, "a finished tag check takes no more pieces");
    constexpr std::size_t slice = 1 << 30;
    for (std::size_t at = 0; at < piece.size(); at += slice) {
        const auto size = std::min(slice, piece.size() - at);
        int length = 0;
        if (EVP_EncryptUpdate(context_.get(), nullptr, &length, piece.data() + at, static_cast<int>(size)) != 1)
            platformFailure("AES-GCM");
    }
    // The total is needed at the end for the true lengths block.
    ciphertextLength_ += piece.size();
}

bool TagCheck::matches(std::span<const std::uint8_t, tagSize> tag) {
    require(context_ != nullptr, "a tag check answers once");
    auto context = std::move(context_);
    Block computed;
    finishEncryption(context.get(), computed);
    // What OpenSSL hashed last were the lengths of an empty message whose
    // associated data is everything above; the real message ends with its
    // own lengths. Both sums multiply their last block by the hash key once.
    const std::uint64_t padded = (associatedLength_ + 15) / 16 * 16;
    const Block hashedAs = lengthsBlock(padded + ciphertextLength_, 0);
    const Block actual = lengthsBlock(associatedLength_, ciphertextLength_);
    Block difference;
    for (std::size_t i = 0; i < 16; ++i) difference[i] = hashedAs[i] ^ actual[i];
    // Multiplication distributes over XOR, so the difference of the two length blocks times the
    // hash key is exactly the difference of the two tags. The encrypted counter block added to the
    // hash is the same in both, as it depends only on key and nonce.
    const Block correction = fieldProduct(difference, hashKey_);
    for (std::size_t i = 0; i < 16; ++i) computed[i] ^= correction[i];
    const bool ok = CRYPTO_memcmp(computed.data(), tag.data(), tagSize) == 0;
    // The computed value is the right tag for this ciphertext even when the given one was wrong,
    // so it does not stay in memory.
    wipe(computed);
    return ok;
}

// Sets only the key, so its expansion is done once for all the tags made with this object.
TagMaker::TagMaker(const SymmetricKey& key) : context_(newCipherContext()) {
    if (EVP_EncryptInit_ex(context_.get(), gcmCipher(), nullptr, key.bytes().data(), nullptr) != 1)
        platformFailure("AES-GCM");
}

void TagMaker::tag(std::span<const std::uint8_t, nonceSize> nonce, ByteView associatedData,
                   std::span<std::uint8_t, tagSize> out) {
    require(associatedData.size() <= INT_MAX, "AES-GCM input fits an int");
    int length = 0;
    // Null for cipher and key keeps those already set, and the new nonce starts a fresh message.
    // No text follows, so the tag covers the associated data alone. The context is changed by each
    // call, so one object must not be used by two threads at once, and each nonce must be new for
    // the key.
    if (EVP_EncryptInit_ex(context_.get(), nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        (!associatedData.empty() && EVP_EncryptUpdate(context_.get(), nullptr, &length, associatedData.data(),
                                                      static_cast<int>(associatedData.size())) != 1))
        platformFailure("AES-GCM");
    finishEncryption(context_.get(), out);
}

// GCM encrypts in counter mode, so any stretch can be decrypted alone once its starting counter is
// known. No tag is involved: the caller has to authenticate the ciphertext by other means, such as
// TagCheck, before relying on the output.
void decryptAt(const SymmetricKey& key, std::span<const std::uint8_t, nonceSize> nonce, std::uint64_t offset,
               ByteView ciphertext, std::span<std::uint8_t> out) {
    require(out.size() == ciphertext.size(), "the plaintext buffer matches the ciphertext");
    require(offset % 16 == 0, "a stretch to decrypt starts on a block");
    // With a 96-bit nonce GCM counts the message's blocks from 2 in the last
    // 32 bits of the counter block; past 2^32 - 2 blocks it has no counters.
    const std::uint64_t firstBlock = offset / 16;
    const std::uint64_t blocks = (ciphertext.size() + 15) / 16;
    // The last block then has a counter of at most 2^32 - 1. This matters because AES-CTR
    // increments all 16 bytes, and a carry out of the last four would run into the nonce.
    require(firstBlock + blocks <= 0xFFFFFFFFull - 1, "the stretch lies within what GCM can encrypt");
    Block counter{};
    std::copy(nonce.begin(), nonce.end(), counter.begin());
    // Offset 32 is block 2 and starts at counter 4, as counter 1 is reserved for the tag. The loop
    // stores the value high byte first.
    const auto start = static_cast<std::uint32_t>(firstBlock + 2);
    for (int i = 0; i < 4; ++i) counter[12 + i] = static_cast<std::uint8_t>(start >> (24 - 8 * i));
    auto context = newCipherContext();
    if (EVP_DecryptInit_ex(context.get(), counterCipher(), nullptr, key.bytes().data(), counter.data()) != 1)
        platformFailure("AES-CTR");
    constexpr std::size_t slice = 1 << 30;
    for (std::size_t at = 0; at < ciphertext.size(); at += slice) {
        const auto size = std::min(slice, ciphertext.size() - at);
        int length = 0;
        if (EVP_DecryptUpdate(context.get(), out.data() + at, &length, ciphertext.data() + at,
                              static_cast<int>(size)) != 1 ||
            static_cast<std::size_t>(length) != size)
            platformFailure("AES-CTR");
    }
}

Bytes seal(const SymmetricKey& key, ByteView plaintext, ByteView associatedData) {
    // Sealer could take more, but open goes through decrypt, which has this same limit.
    require(plaintext.size() <= INT_MAX, "AES-GCM input fits an int");
    Sealer sealer(key, associatedData, plaintext.size());
    sealer.add(plaintext);
    return sealer.finish();
}

std::optional<Bytes> open(const SymmetricKey& key, ByteView sealed, ByteView associatedData) {
    // Anything shorter cannot hold a nonce and a tag. Exactly overhead bytes is valid and opens to
    // an empty plaintext.
    if (sealed.size() < overhead) return std::nullopt;
    Bytes plaintext;
    plaintext.reserve(sealed.size() - overhead);
    adviseFreshBuffer(plaintext.data(), plaintext.capacity());
    // Stays within the reserved capacity, so the buffer advised above is the one that is filled.
    plaintext.resize(sealed.size() - overhead);
    if (!decrypt(key, sealed.first<nonceSize>(), sealed.subspan(nonceSize, plaintext.size()), associatedData,
                 sealed.last<tagSize>(), plaintext))
        return std::nullopt;
    return plaintext;
}

}  // namespace AESGCM

// MARK: HKDF and PBKDF2

Bytes hkdfSHA256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length) {
    return runHKDF(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, inputKeyMaterial, salt, info, length);
}

SymmetricKey hkdfSHA256Key(ByteView inputKeyMaterial, ByteView salt, ByteView info) {
    Bytes raw = hkdfSHA256(inputKeyMaterial, salt, info, SymmetricKey::size);
    SymmetricKey key(raw);
    wipe(raw);
    return key;
}

// The output is 32 bytes because that is the size of a SHA-256 hash, the fixed length of the
// extract step. Passing it to hkdfExpand gives the same bytes as a single hkdfSHA256 call.
Bytes hkdfExtract(ByteView salt, ByteView inputKeyMaterial) {
    return runHKDF(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, inputKeyMaterial, salt, {}, 32);
}

// Expects a key that is already uniformly random, such as hkdfExtract's result; the expand step
// does not even out a weak input.
Bytes hkdfExpand(ByteView pseudoRandomKey, ByteView info, std::size_t length) {
    return runHKDF(EVP_KDF_HKDF_MODE_EXPAND_ONLY, pseudoRandomKey, {}, info, length);
}

SymmetricKey pbkdf2SHA256(ByteView password, ByteView salt, std::uint32_t iterations) {
    require(iterations >= 1 && iterations <= INT_MAX, "PBKDF2 needs 1 to INT_MAX iterations");
    require(password.size() <= INT_MAX && salt.size() <= INT_MAX, "PBKDF2 input fits an int");
    static const char empty = 0;
    std::array<std::uint8_t, SymmetricKey::size> raw;
    // An empty view may carry a null pointer, so an empty password is given a real address
    // together with length 0.
    if (PKCS5_PBKDF2_HMAC(password.empty() ? &empty : reinterpret_cast<const char*>(password.data()),
                          static_cast<int>(password.size()), salt.empty() ? nullptr : salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(raw.size()), raw.data()) != 1)
        platformFailure("PBKDF2");
    SymmetricKey key(raw);
    wipe(raw);
    return key;
}

// MARK: Ed25519

Ed25519PrivateKey::Ed25519PrivateKey(EVP_PKEY* key) : key_(key, &EVP_PKEY_free) {}

Ed25519PrivateKey Ed25519PrivateKey::generate() {
    std::array<std::uint8_t, rawSize> seed;
    SecureRandom::fill(seed);
    auto key = fromRaw(seed);
    wipe(seed);
    if (!key) platformFailure("Ed25519 key generation");
    return *key;
}

// A wrong length or a refused seed gives nothing instead of an exception. On success the returned
// object takes over the key handle and releases it with EVP_PKEY_free.
std::optional<Ed25519PrivateKey> Ed25519PrivateKey::fromRaw(ByteView seed) {
    if (seed.size() != rawSize) return std::nullopt;
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (!key) {
        ERR_clear_error();
        return std::nullopt;
    }
    return Ed25519PrivateKey(key);
}

// Returns the secret seed that fromRaw accepts. The result is an ordinary buffer, so wiping it is
// up to the caller.
Bytes Ed25519PrivateKey::rawRepresentation() const {
    Bytes out(rawSize);
    std::size_t length = out.size();
    // length goes in as the buffer's capacity and comes back as the bytes written, hence the
    // second test.
    if (EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &length) != 1 || length != rawSize)
        platformFailure("Ed25519 key export");
    return out;
}

Bytes Ed25519PrivateKey::publicKey() const {
    Bytes out(rawSize);
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &length) != 1 || length != rawSize)
        platformFailure("Ed25519 key export");
    return out;
}

Bytes Ed25519PrivateKey::sign(ByteView message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing. For the same reason the
    // message is signed in one call, not fed in by updates.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1)
        platformFailure("Ed25519 signing");
    Bytes signature(signatureSize);
    std::size_t length = signature.size();
    static const std::uint8_t empty = 0;
    if (EVP_DigestSign(context.get(), signature.data(), &length, message.empty() ? &empty : message.data(),
                       message.size()) != 1 ||
        length != signatureSize)
        platformFailure("Ed25519 signing");
    return signature;
}

// False covers a malformed key, a failed allocation and a wrong signature alike, so a caller
// cannot tell them apart.
bool ed25519Verify(ByteView publicKey, ByteView signature, ByteView message) noexcept {
    if (publicKey.size() != Ed25519PrivateKey::rawSize || signature.size() != Ed25519PrivateKey::signatureSize)
        return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    static const std::uint8_t empty = 0;
    // The order of the chain matters: key and context are tested for null before they are used,
    // and a failed setup skips the verification.
    bool valid = key && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                 EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                  message.empty() ? &empty : message.data(), message.size()) == 1;
    if (!valid) ERR_clear_error();  // a failed check is an answer; leave no stale errors behind
    return valid;
}

}  // namespace tarnu
