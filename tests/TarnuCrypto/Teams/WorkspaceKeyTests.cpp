/*
 * Checks that a workspace key wrapped to a member's public key opens again only with that member's
 * identity and the same workspace id and key version. Refusals to unwrap share a single error,
 * while wrapping to something that isn't a public key has its own.
 */
#include <gtest/gtest.h>

#include "TarnuCrypto/TarnuCryptoError.h"
#include "TarnuCrypto/Teams/IdentityKey.h"
#include "TarnuCrypto/Teams/WorkspaceKey.h"
#include "tests/TarnuCrypto/CryptoTestHelpers.h"

namespace tarnu {
namespace {

using test::expectError;

TEST(WorkspaceKey, WrapOpensOnlyForItsMemberWorkspaceAndVersion) {
    auto member = IdentityKey::generate();
    auto key = WorkspaceKey::generate();
    Bytes wrapped = WorkspaceKey::wrap(key, "ws-42", 2, member.publicKey());
    Bytes again = WorkspaceKey::wrap(key, "ws-42", 2, member.publicKey());
    ASSERT_EQ(wrapped.size(), WorkspaceKey::wrappedSize);
    // Wrapping uses fresh randomness, so equal inputs give different bytes. Wraps can't be
    // compared to find out whether they hold the same key.
    EXPECT_NE(wrapped, again);
    EXPECT_EQ(WorkspaceKey::unwrap(wrapped, "ws-42", 2, member), key);
    EXPECT_EQ(WorkspaceKey::unwrap(again, "ws-42", 2, member), key);

    auto bad = TarnuCryptoError::badWrappedKey();
    expectError([&] { WorkspaceKey::unwrap(wrapped, "ws-42", 3, member); }, bad);
    expectError([&] { WorkspaceKey::unwrap(wrapped, "ws-43", 2, member); }, bad);
    // Run together, "ws-4" and 22 read the same as "ws-42" and 2. The binding must keep the two
    // fields apart or this would open.
    expectError([&] { WorkspaceKey::unwrap(wrapped, "ws-4", 22, member); }, bad);
    expectError([&] { WorkspaceKey::unwrap(wrapped, "ws-42", 2, IdentityKey::generate()); }, bad);
    for (std::size_t size : {0, 79, 81}) {
        Bytes resized = wrapped;
        resized.resize(size);
        expectError([&] { WorkspaceKey::unwrap(resized, "ws-42", 2, member); }, bad);
    }
    // The offsets touch the start, the middle and the end. They are literals and must stay inside
    // wrappedSize if the format changes.
    for (std::size_t at : {0, 40, 79}) {
        Bytes damaged = wrapped;
        damaged[at] ^= 0x04;
        expectError([&] { WorkspaceKey::unwrap(damaged, "ws-42", 2, member); }, bad);
    }
    EXPECT_STREQ(bad.what(),
                 "the workspace key doesn't open with this identity (wrong person, workspace or key version, or "
                 "damaged)");
}

TEST(WorkspaceKey, WrapRefusesWhatIsNotAnX25519Key) {
    auto key = WorkspaceKey::generate();
    expectError([&] { WorkspaceKey::wrap(key, "ws", 1, Bytes(31, 5)); }, TarnuCryptoError::badPublicKey());
    EXPECT_STREQ(TarnuCryptoError::badPublicKey().what(), "not an X25519 public key");
}

}  // namespace
}  // namespace tarnu
