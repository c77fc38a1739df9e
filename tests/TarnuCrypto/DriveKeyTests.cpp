/*
 * Checks that keys for drives and folders stay bound to the values they were made for. Wrapping
 * seals a key to the public half of an IdentityKey, and unwrapping has to be given the same
 * identifiers and version; grants are signed or authenticated over a key and verified against
 * those values. The tests make fresh keys, show that matching values work, then mostly change one
 * input at a time. A mismatch makes unwrap throw, while verify answers false. The two fixed drive
 * identifiers are shared by the tests and only read.
 */
#include <gtest/gtest.h>

#include <functional>

#include "TarnuCrypto/DriveKey.h"
#include "TarnuCrypto/TarnuCryptoError.h"
#include "TarnuCrypto/Teams/IdentityKey.h"
#include "tests/TarnuCrypto/CryptoTestHelpers.h"

namespace tarnu {
namespace {

using test::expectError;

// Dereferencing the parse result assumes valid text, so these literals have to remain well-formed
// UUIDs; they must also differ, since driveB serves as the mismatching identifier.
const UUID driveA = *UUID::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
const UUID driveB = *UUID::parse("0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9");

// Equality on repeated calls shows that derive uses no randomness: a holder of the team key can
// recompute the drive key from the identifier and version. Each inequality changes just one of the
// three inputs.
TEST(DriveKey, DerivationDependsOnParentDriveAndVersionOnly) {
    auto team = SymmetricKey::generate();
    auto key = DriveKey::derive(team, driveA, 3);
    EXPECT_EQ(key, DriveKey::derive(team, driveA, 3));
    // The identifier enters as lower-case text, however it was written.
    EXPECT_EQ(key, DriveKey::derive(team, *UUID::parse("6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B"), 3));
    EXPECT_NE(key, DriveKey::derive(team, driveB, 3));
    EXPECT_NE(key, DriveKey::derive(team, driveA, 4));
    EXPECT_NE(key, DriveKey::derive(SymmetricKey::generate(), driveA, 3));
}

// The successful unwraps come first, so the refusals below can be put down to the one input each
// case changes. All of them must give the same error, which tells a caller nothing about which
// value was wrong.
TEST(DriveKey, WrapOpensOnlyForItsPersonPlaceAndVersion) {
    auto alice = IdentityKey::generate(), bob = IdentityKey::generate();
    auto key = DriveKey::generate();
    Bytes first = DriveKey::wrap(key, "ws-Team", driveA, 2, alice.publicKey());
    Bytes second = DriveKey::wrap(key, "ws-Team", driveA, 2, alice.publicKey());
    ASSERT_EQ(first.size(), 80u);
    EXPECT_NE(first, second);  // fresh ephemeral key each time
    EXPECT_EQ(DriveKey::unwrap(first, "ws-Team", driveA, 2, alice), key);
    EXPECT_EQ(DriveKey::unwrap(second, "ws-Team", driveA, 2, alice), key);

    struct Case {
        const char* name;
        std::function<void()> unwrap;
    };
    // The wrap has a fixed length of 80 bytes, so one byte less or one more has to be refused,
    // even when the extra byte is only a trailing zero.
    Bytes shorter(first.begin(), first.end() - 1), longer = first;
    longer.push_back(0);
    const Case cases[] = {
        {"another person", [&] { DriveKey::unwrap(first, "ws-Team", driveA, 2, bob); }},
        {"another workspace", [&] { DriveKey::unwrap(first, "ws-Other", driveA, 2, alice); }},
        {"workspace in another case", [&] { DriveKey::unwrap(first, "ws-team", driveA, 2, alice); }},
        {"another access id", [&] { DriveKey::unwrap(first, "ws-Team", driveB, 2, alice); }},
        {"another version", [&] { DriveKey::unwrap(first, "ws-Team", driveA, 3, alice); }},
        {"79 bytes", [&] { DriveKey::unwrap(shorter, "ws-Team", driveA, 2, alice); }},
        {"81 bytes", [&] { DriveKey::unwrap(longer, "ws-Team", driveA, 2, alice); }},
        // Same binding values, but a folder wrap: the labels keep them apart.
        {"folder wrap", [&] { FolderKey::unwrap(first, driveA, 2, alice); }},
    };
    for (const auto& c : cases) {
        // Names the case in the failure output; expectError reports from its own header, which
        // would not show which row failed.
        SCOPED_TRACE(c.name);
        expectError(c.unwrap, TarnuCryptoError::badWrappedKey());
    }
}

// Two different errors are expected: a key of 31 or 33 bytes fails the length rule as
// badPublicKey, while 32 zero bytes have the right length and fail only later, as badWrappedKey.
TEST(DriveKey, WrapRefusesABadRecipient) {
    auto key = DriveKey::generate();
    // Parentheses matter here: they ask for 31 bytes of value 7, where braces would list two
    // elements.
    expectError([&] { DriveKey::wrap(key, "ws", driveA, 1, Bytes(31, 7)); }, TarnuCryptoError::badPublicKey());
    expectError([&] { FolderKey::wrap(key, driveA, 1, Bytes(33, 7)); }, TarnuCryptoError::badPublicKey());
    // A low-order point would make the wrap readable by anyone.
    expectError([&] { DriveKey::wrap(key, "ws", driveA, 1, Bytes(32, 0)); }, TarnuCryptoError::badWrappedKey());
}

// A folder wrap takes no workspace, so the identifier, the version and the recipient are all that
// a caller can get wrong; each is varied alone.
TEST(FolderKey, WrapOpensOnlyForItsScopeAndVersion) {
    auto agent = IdentityKey::generate();
    auto key = FolderKey::generate();
    Bytes wrapped = FolderKey::wrap(key, driveA, 5, agent.publicKey());
    ASSERT_EQ(wrapped.size(), 80u);
    EXPECT_EQ(FolderKey::unwrap(wrapped, driveA, 5, agent), key);
    expectError([&] { FolderKey::unwrap(wrapped, driveB, 5, agent); }, TarnuCryptoError::badWrappedKey());
    expectError([&] { FolderKey::unwrap(wrapped, driveA, 6, agent); }, TarnuCryptoError::badWrappedKey());
    expectError([&] { FolderKey::unwrap(wrapped, driveA, 5, IdentityKey::generate()); },
                TarnuCryptoError::badWrappedKey());
}

// One key hashed for three kinds of grant must give three values, so a hash taken for one kind
// can't stand in for another. The repeated call shows that the hash is deterministic and can be
// compared later.
TEST(KeyGrants, KeyHashesAreDistinctCommitments) {
    auto key = SymmetricKey::generate();
    auto drive = DriveKeyGrant::keyHash(key), team = TeamKeyGrant::keyHash(key), folder = FolderKeyGrant::keyHash(key);
    EXPECT_NE(drive, team);
    EXPECT_NE(drive, folder);
    EXPECT_NE(team, folder);
    EXPECT_EQ(drive, DriveKeyGrant::keyHash(key));
    EXPECT_NE(drive, DriveKeyGrant::keyHash(SymmetricKey::generate()));
}

TEST(KeyGrants, TeamGrantVerifiesOnlyWhatWasSigned) {
    auto owner = IdentityKey::generate();
    auto key = SymmetricKey::generate();
    Bytes signature = TeamKeyGrant::sign(key, "ws-1", 3, "user-owner", owner);
    ASSERT_EQ(signature.size(), 64u);
    Bytes signer = owner.signingPublicKey();
    EXPECT_TRUE(TeamKeyGrant::verify(signature, key, "ws-1", 3, "user-owner", signer));
    EXPECT_FALSE(TeamKeyGrant::verify(signature, key, "ws-1", 4, "user-owner", signer));
    EXPECT_FALSE(TeamKeyGrant::verify(signature, key, "ws-1", 3, "user-other", signer));
    EXPECT_FALSE(TeamKeyGrant::verify(signature, key, "ws-2", 3, "user-owner", signer));
    EXPECT_FALSE(TeamKeyGrant::verify(signature, SymmetricKey::generate(), "ws-1", 3, "user-owner", signer));
    EXPECT_FALSE(
        TeamKeyGrant::verify(signature, key, "ws-1", 3, "user-owner", IdentityKey::generate().signingPublicKey()));
    // Input of the wrong length is an ordinary false, not an exception: a 31-byte signer here and
    // a 63-byte signature next. An exception would end the test as a failure.
    EXPECT_FALSE(TeamKeyGrant::verify(signature, key, "ws-1", 3, "user-owner", ByteView(signer).first(31)));
    EXPECT_FALSE(TeamKeyGrant::verify(ByteView(signature).first(63), key, "ws-1", 3, "user-owner", signer));
    // A drive grant over the same values is another statement.
    EXPECT_FALSE(DriveKeyGrant::verify(signature, key, "ws-1", driveA, 3, "user-owner", signer));
}

// Runs the same scheme as the team grant with the access identifier added, so swapping driveA for
// driveB must be enough to void a signature.
TEST(KeyGrants, DriveGrantBindsTheAccessIdentifier) {
    auto owner = IdentityKey::generate();
    auto key = SymmetricKey::generate();
    Bytes signature = DriveKeyGrant::sign(key, "ws-1", driveA, 1, "user-owner", owner);
    Bytes signer = owner.signingPublicKey();
    EXPECT_TRUE(DriveKeyGrant::verify(signature, key, "ws-1", driveA, 1, "user-owner", signer));
    EXPECT_FALSE(DriveKeyGrant::verify(signature, key, "ws-1", driveB, 1, "user-owner", signer));
    EXPECT_FALSE(DriveKeyGrant::verify(signature, key, "ws-1", driveA, 2, "user-owner", signer));
    EXPECT_FALSE(DriveKeyGrant::verify(signature, key, "ws-1", driveA, 1, "user-owner", Bytes(31, 1)));
    Bytes altered = signature;
    // Flips a single bit in a copy, leaving the length intact, so the refusal has to come from the
    // signature check itself.
    altered[10] ^= 0x01;
    EXPECT_FALSE(DriveKeyGrant::verify(altered, key, "ws-1", driveA, 1, "user-owner", signer));
}

// Unlike the team and drive grants, this one is symmetric: the same pairing key both makes and
// checks the code, so whoever can verify a folder grant can also produce one.
TEST(KeyGrants, FolderGrantNeedsThePairingKey) {
    auto key = SymmetricKey::generate(), pair = SymmetricKey::generate();
    auto code = FolderKeyGrant::sign(key, driveA, 1, pair);
    EXPECT_TRUE(FolderKeyGrant::verify(code, key, driveA, 1, pair));
    EXPECT_FALSE(FolderKeyGrant::verify(code, key, driveA, 1, SymmetricKey::generate()));
    EXPECT_FALSE(FolderKeyGrant::verify(code, key, driveB, 1, pair));
    EXPECT_FALSE(FolderKeyGrant::verify(code, key, driveA, 2, pair));
    EXPECT_FALSE(FolderKeyGrant::verify(code, SymmetricKey::generate(), driveA, 1, pair));
    auto altered = code;
    altered[31] ^= 0x80;
    EXPECT_FALSE(FolderKeyGrant::verify(altered, key, driveA, 1, pair));
    // The first 31 bytes are all correct, so a comparison that ran only over the supplied length
    // would accept them.
    EXPECT_FALSE(FolderKeyGrant::verify(ByteView(code).first(31), key, driveA, 1, pair));
}

}  // namespace
}  // namespace tarnu
