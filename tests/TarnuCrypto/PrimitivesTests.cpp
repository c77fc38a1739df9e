/*
 * Checks the hash-based key derivation, AES-GCM, Ed25519 and random bytes, first against published
 * vectors and then against each other. AESGCM::encrypt, pinned by a known vector, serves as the
 * reference for the piecewise sealer, the separate tag check and the tag maker. The sealed form is
 * nonce, ciphertext and tag in one buffer. Input that fails to authenticate gives false or an
 * empty optional, while wrong use by the calling code throws logic_error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/FreshBuffers.h"
#include "TarnuCrypto/Primitives.h"
#include "TarnuCrypto/SecureRandom.h"

namespace tarnu {
namespace {

// Dereferences the optional unchecked, so pass only literals known to be valid hex.
Bytes hex(std::string_view text) { return *fromHex(text); }

TEST(Primitives, KnownAnswers) {
    // RFC 5869 cases 1 and 3.
    Bytes ikm(22, 0x0b);
    // An output of 42 bytes takes two 32-byte HMAC blocks, the second cut to 10 bytes, so both the
    // chaining and the cut are exercised.
    EXPECT_EQ(hexLower(hkdfSHA256(ikm, hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    EXPECT_EQ(hexLower(hkdfExtract(hex("000102030405060708090a0b0c"), ikm)),
              "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
    EXPECT_EQ(hexLower(hkdfSHA256(ikm, {}, {}, 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    // The input here is the pseudorandom key that case 3's extract step yields, so expanding it
    // must give the same output as the one-call form above.
    EXPECT_EQ(hexLower(hkdfExpand(hex("19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04"), {}, 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");

    // RFC 7914's PBKDF2-HMAC-SHA256 vector, first 32 bytes.
    EXPECT_EQ(hexLower(pbkdf2SHA256(asBytes("passwd"), asBytes("salt"), 1).bytes()),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");

    // GCM test case 14 (256-bit zero key, zero nonce, one zero block).
    SymmetricKey zero(Bytes(32));
    std::array<std::uint8_t, 12> nonce{};
    Bytes ciphertext(16);
    std::array<std::uint8_t, 16> tag;
    // encrypt() writes into storage the caller has already sized: as many ciphertext bytes as
    // plaintext, and the tag apart.
    AESGCM::encrypt(zero, nonce, Bytes(16), {}, ciphertext, tag);
    EXPECT_EQ(hexLower(ciphertext), "cea7403d4d606b6e074ec5d3baf39d18");
    EXPECT_EQ(hexLower(tag), "d0d1c8a799996bf0265b98b5d48ab919");

    // RFC 8032 test 1.
    auto key = Ed25519PrivateKey::fromRaw(hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
    ASSERT_TRUE(key);
    EXPECT_EQ(hexLower(key->publicKey()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    EXPECT_EQ(hexLower(key->sign({})),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
              "0595bbe24655141438e7a100b");
}

TEST(Primitives, SealedFormAndRefusals) {
    auto key = SymmetricKey::generate();
    auto sealed = AESGCM::seal(key, asBytes("data"), asBytes("ad"));
    EXPECT_EQ(sealed.size(), 4u + AESGCM::overhead);
    EXPECT_EQ(AESGCM::open(key, sealed, asBytes("ad")), toBytes("data"));
    EXPECT_FALSE(AESGCM::open(key, sealed, asBytes("ae")));
    // A 12-byte nonce and a 16-byte tag make 28 bytes, so 27 cannot hold even an empty message.
    EXPECT_FALSE(AESGCM::open(key, ByteView(sealed).first(27), asBytes("ad")));
    EXPECT_FALSE(AESGCM::open(SymmetricKey::generate(), sealed, asBytes("ad")));
    // A key of the wrong size and a zero iteration count are mistakes in the calling code, hence
    // an exception and not an empty result.
    EXPECT_THROW(SymmetricKey(Bytes(31)), std::logic_error);
    EXPECT_THROW(pbkdf2SHA256(asBytes("x"), {}, 0), std::logic_error);
}

TEST(Primitives, SealingInPiecesGivesTheSealedForm) {
    // Sizes around the sealer's internal buffer, split in uneven pieces (an
    // empty one included); the result must be what encrypt() gives for the
    // joined plaintext under the nonce the sealer chose.
    auto key = SymmetricKey::generate();
    for (std::size_t size : {0, 1, 16383, 16384, 16385, 50000}) {
        Bytes plaintext(size);
        for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7 + 3);
        for (std::size_t cut : {std::size_t(0), size / 3, size}) {
            // The size given up front is only the first piece's, and is 0 in the first round, so
            // the sealer must grow its output beyond that hint without harming what it has already
            // written.
            AESGCM::Sealer sealer(key, asBytes("ad"), cut);
            sealer.add(ByteView(plaintext).first(cut));
            sealer.add({});
            sealer.add(ByteView(plaintext).subspan(cut));
            auto sealed = sealer.finish();
            ASSERT_EQ(sealed.size(), size + AESGCM::overhead);
            Bytes ciphertext(size);
            std::array<std::uint8_t, AESGCM::tagSize> tag;
            AESGCM::encrypt(key, ByteView(sealed).first<AESGCM::nonceSize>(), plaintext, asBytes("ad"), ciphertext,
                            tag);
            EXPECT_TRUE(std::equal(ciphertext.begin(), ciphertext.end(), sealed.begin() + AESGCM::nonceSize))
                << size << " cut " << cut;
            EXPECT_TRUE(std::equal(tag.begin(), tag.end(), sealed.end() - AESGCM::tagSize)) << size << " cut " << cut;
            // finish() ends the message; its tag is already computed, so a later add() has to
            // throw.
            EXPECT_THROW(sealer.add(asBytes("x")), std::logic_error);
        }
        EXPECT_EQ(AESGCM::open(key, AESGCM::seal(key, plaintext, asBytes("ad")), asBytes("ad")), plaintext) << size;
    }
}

// What the fresh-buffer hook was handed, in order.
std::vector<std::pair<const void*, std::size_t>>& handed() {
    // The hook lambda captures nothing, so it records through this static. The list outlives a
    // test run, which is why the test clears it first.
    static std::vector<std::pair<const void*, std::size_t>> seen;
    return seen;
}

TEST(Primitives, SealedAndOpenedBuffersReachTheHookAsTheyAreReturned) {
    // The hook must see the very storage the caller gets back, reserved for
    // the whole message: a hint given to a buffer that is later reallocated
    // or copied is lost.
    handed().clear();
    const auto previous =
        setFreshBufferHook([](void* data, std::size_t size) noexcept { handed().emplace_back(data, size); });
    auto key = SymmetricKey::generate();
    Bytes plaintext(300000, 0x41);
    auto sealed = AESGCM::seal(key, plaintext, asBytes("ad"));
    // One sealed message means one hand-over; a second entry would show that another buffer was
    // taken on the way.
    ASSERT_EQ(handed().size(), 1u);
    EXPECT_EQ(handed()[0].first, sealed.data());
    // The hook is given the reserved room, which may exceed the final size, so this is a lower
    // bound.
    EXPECT_GE(handed()[0].second, sealed.size());

    // The full size is announced here, so pieces of 1000 and 299000 bytes must fit the first
    // reservation and the hook runs just once more.
    AESGCM::Sealer sealer(key, asBytes("ad"), plaintext.size());
    sealer.add(ByteView(plaintext).first(1000));
    sealer.add(ByteView(plaintext).subspan(1000));
    auto pieces = sealer.finish();
    ASSERT_EQ(handed().size(), 2u);
    EXPECT_EQ(handed()[1].first, pieces.data());
    EXPECT_GE(handed()[1].second, pieces.size());

    auto opened = AESGCM::open(key, sealed, asBytes("ad"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plaintext);
    ASSERT_EQ(handed().size(), 3u);
    EXPECT_EQ(handed()[2].first, opened->data());
    EXPECT_GE(handed()[2].second, plaintext.size());

    // Without a hook nothing is handed anywhere.
    setFreshBufferHook(nullptr);
    // This makes two more buffers, one sealed and one opened, yet the count must stay at 3.
    AESGCM::open(key, AESGCM::seal(key, plaintext, {}), {});
    EXPECT_EQ(handed().size(), 3u);
    // The hook setting outlasts the test, so the one found at the start is put back.
    setFreshBufferHook(previous);
}

TEST(Primitives, CheckingTheTagApartAndDecryptingInStretchesIsOpening) {
    // Associated data and ciphertext of lengths around whole blocks (and
    // none), the ciphertext checked in uneven pieces and decrypted in
    // block-aligned stretches out of order: the check must agree with
    // GCM's own tag, refuse any changed bit of ciphertext, associated data
    // or tag, and the stretches must join into the plaintext.
    auto key = SymmetricKey::generate();
    std::array<std::uint8_t, AESGCM::nonceSize> nonce;
    SecureRandom::fill(nonce);
    for (std::size_t associated : {0, 1, 15, 16, 17, 41}) {
        for (std::size_t size : {0, 1, 15, 16, 17, 4096, 100003}) {
            SCOPED_TRACE(testing::Message() << "associated " << associated << " size " << size);
            Bytes ad(associated), plaintext(size), ciphertext(size);
            SecureRandom::fill(ad);
            SecureRandom::fill(plaintext);
            std::array<std::uint8_t, AESGCM::tagSize> tag;
            AESGCM::encrypt(key, nonce, plaintext, ad, ciphertext, tag);

            auto check = [&](ByteView text, ByteView data, std::span<const std::uint8_t, AESGCM::tagSize> expected) {
                AESGCM::TagCheck tagCheck(key, nonce, data);
                std::size_t at = 0;
                // Piece sizes run 1, 8, 29, 92 and so on, cut to what is left: 17 bytes go in as
                // 1, 8 and 8. Most ends fall inside a 16-byte block, so the check has to carry
                // partial blocks from one add() to the next.
                for (std::size_t piece = 1; at < text.size(); piece = piece * 3 + 5) {
                    const auto take = std::min(piece, text.size() - at);
                    tagCheck.add(text.subspan(at, take));
                    at += take;
                }
                // An empty piece must change nothing; for an empty ciphertext it is the only
                // add().
                tagCheck.add({});
                return tagCheck.matches(expected);
            };
            EXPECT_TRUE(check(ciphertext, ad, tag));
            auto badTag = tag;
            badTag[15] ^= 1;
            EXPECT_FALSE(check(ciphertext, ad, badTag));
            if (size > 0) {
                auto changed = ciphertext;
                changed[size / 2] ^= 0x80;
                EXPECT_FALSE(check(changed, ad, tag));
                // GCM's tag covers the lengths as well, so dropping the last byte must be noticed
                // like a changed one.
                EXPECT_FALSE(check(ByteView(ciphertext).first(size - 1), ad, tag));
            }
            if (associated > 0) {
                auto changed = ad;
                changed[0] ^= 1;
                EXPECT_FALSE(check(ciphertext, changed, tag));
            } else {
                // With no associated data there is no bit to flip, so a byte is added instead.
                EXPECT_FALSE(check(ciphertext, asBytes("x"), tag));
            }

            Bytes joined(size);
            // decryptAt() must start on a 16-byte block boundary, so a stretch is a whole number
            // of blocks, 1552 bytes.
            const std::size_t stretch = 16 * 97;
            // Goes from the last stretch back to the first: 4096 bytes are decrypted from 3104
            // (992 bytes), then 1552, then 0. An empty message still gets one call of length 0.
            for (std::size_t start = (size / stretch) * stretch;; start -= stretch) {
                const auto length = std::min(stretch, size - start);
                AESGCM::decryptAt(key, nonce, start, ByteView(ciphertext).subspan(start, length),
                                  std::span(joined).subspan(start, length));
                // The exit sits before the decrement because start is unsigned and would wrap
                // around below zero.
                if (start == 0) break;
            }
            EXPECT_EQ(joined, plaintext);
        }
    }
    Bytes out(4);
    // Offset 8 lies inside a block, so it must be refused.
    EXPECT_THROW(AESGCM::decryptAt(key, nonce, 8, Bytes(4), out), std::logic_error);
}

// One maker's tags, nonce after nonce, are GCM's tags of empty messages
// with that associated data, each as if the key had been set up anew.
TEST(Primitives, ATagMakerGivesGCMsTagOfAnEmptyMessageForEachNonce) {
    auto key = SymmetricKey::generate();
    // The maker is shared by all rounds, so state left over from one tag would spoil the next.
    AESGCM::TagMaker maker(key);
    for (std::size_t size : {0, 1, 16, 17, 16384, 100003}) {
        for (std::uint8_t last : {0, 1}) {
            std::array<std::uint8_t, AESGCM::nonceSize> nonce{};
            nonce[11] = last;
            Bytes data(size);
            SecureRandom::fill(data);
            std::array<std::uint8_t, AESGCM::tagSize> made, expected;
            maker.tag(nonce, data, made);
            // With an empty plaintext the tag depends on key, nonce and associated data alone,
            // which is what the maker computes.
            AESGCM::encrypt(key, nonce, {}, data, {}, expected);
            EXPECT_EQ(made, expected) << size << " " << int(last);
        }
    }
}

TEST(Primitives, Ed25519VerificationNeverThrows) {
    auto key = Ed25519PrivateKey::generate();
    auto signature = key.sign(asBytes("m"));
    EXPECT_TRUE(ed25519Verify(key.publicKey(), signature, asBytes("m")));
    EXPECT_FALSE(ed25519Verify(key.publicKey(), signature, asBytes("n")));
    EXPECT_FALSE(ed25519Verify(ByteView(key.publicKey()).first(31), signature, asBytes("m")));
    EXPECT_FALSE(ed25519Verify(key.publicKey(), ByteView(signature).first(63), asBytes("m")));
    // These 32 bytes have the right length for a key, so this refusal is not a length check.
    EXPECT_FALSE(ed25519Verify(Bytes(32, 0xFF), signature, asBytes("m")));
    // The raw form is enough to rebuild the private key, seen here by its equal public key.
    EXPECT_EQ(Ed25519PrivateKey::fromRaw(key.rawRepresentation())->publicKey(), key.publicKey());
    EXPECT_FALSE(Ed25519PrivateKey::fromRaw(Bytes(33)));
}

TEST(SecureRandom, Bytes) {
    EXPECT_TRUE(SecureRandom::bytes(0).empty());
    EXPECT_EQ(SecureRandom::bytes(100).size(), 100u);
    // Two honest draws of 32 bytes match with a chance of 1 in 2^256, so equality means a broken
    // source.
    EXPECT_NE(SecureRandom::bytes(32), SecureRandom::bytes(32));
}

}  // namespace
}  // namespace tarnu
