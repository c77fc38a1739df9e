/*
 * Pins down how an entry's key fields are formed, which stored keys are tried for an entry and in
 * what order, and how a reader steps through those candidates. The fixture writes random keys to a
 * keychain in a temporary folder, asks for the candidate vaults of a made-up entry and compares
 * their master keys, order included. The fallback tests then use plain strings and numbers as
 * candidates, since that logic needs no real keys. There an index names the attempt that failed or
 * succeeded, so late reports from concurrent readers can be told from current ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "FileSystemExtension/EntryKeys.h"
#include "FileSystemExtension/KeyFallback.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCrypto/DriveKey.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

const UUID access = *UUID::parse("2B6F0C1E-77A1-4D3B-9C5E-0F1A2B3C4D5E");
const UUID driveId = *UUID::parse("9E8D7C6B-5A49-4837-8261-504F3E2D1C0B");

// Team scope leaves every field empty, whether the version is 1 or 0. Restricted version 1 leaves
// the version out, while drive 3 and folder 2 keep theirs. The access ID is kept for restricted
// scope alone: the folder row passes one in and expects it dropped.
TEST(KeyFields, FromContentKeys) {
    struct Case {
        ContentKey key;
        std::optional<UUID> access;
        EntryKeyFields expected;
    };
    const std::vector<Case> cases = {
        {{KeyScope::team, 1}, std::nullopt, {}},
        {{KeyScope::team, 0}, std::nullopt, {}},
        {{KeyScope::drive, 3}, std::nullopt, {3, "drive", std::nullopt}},
        {{KeyScope::restricted, 1}, access, {std::nullopt, "restricted", access}},
        {{KeyScope::folder, 2}, access, {2, "folder", std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(keyFields(c.key, c.access), c.expected) << rawValue(c.key.scope);
}

// Keys in a private key store; each vault is told apart by the key that
// makes it.
class CandidateVaults : public ::testing::Test {
  protected:
    test::TemporaryFolder folder;
    // Must stay below folder: members are initialised in declaration order, and this one needs the
    // folder's path.
    SharedKeychain keychain{folder.path()};
    const std::string workspace = "ws-1";

    // Returns the generated key so that a test can expect exactly this one. The check is EXPECT
    // because ASSERT macros don't compile in a function that returns a value.
    SymmetricKey store(const std::string& account) {
        auto key = SymmetricKey::generate();
        Bytes bytes(key.bytes().begin(), key.bytes().end());
        EXPECT_EQ(keychain.write(bytes, account), KeychainStatusCode::success);
        return key;
    }
    // Puts a known key under a further account, which is how a test creates duplicates.
    void store(const SymmetricKey& key, const std::string& account) {
        Bytes bytes(key.bytes().begin(), key.bytes().end());
        EXPECT_EQ(keychain.write(bytes, account), KeychainStatusCode::success);
    }
    static DriveEntry entry(std::optional<std::int64_t> version, std::optional<std::string> scope,
                            std::optional<UUID> keyAccess = std::nullopt) {
        DriveEntry e = DriveEntry::newFile(UUID::random(), "a.txt", std::nullopt, {});
        e.keyVersion = version;
        e.keyScope = std::move(scope);
        e.keyAccess = keyAccess;
        return e;
    }
    // Keeps the order of the vaults, so comparing the result also checks which key is tried first.
    static std::vector<SymmetricKey> masters(const std::vector<Vault>& vaults) {
        std::vector<SymmetricKey> keys;
        for (const auto& vault : vaults) keys.push_back(vault.masterKey());
        return keys;
    }
};

TEST_F(CandidateVaults, PersonalDriveHasOnlyTheVaultKey) {
    EXPECT_TRUE(candidateVaults(entry(std::nullopt, std::nullopt), std::nullopt, std::nullopt, keychain).empty());
    auto master = store(std::string(personalKeyAccount));
    // A decoy: with no workspace passed in, this key must not turn up among the candidates.
    store(workspaceKeyAccount(workspace, 1));
    // Without a workspace the scope makes no difference, not even "restricted" with an access ID.
    for (auto scope : {std::optional<std::string>(), std::optional<std::string>("drive"),
                       std::optional<std::string>("restricted")}) {
        EXPECT_EQ(masters(candidateVaults(entry(std::nullopt, scope, access), std::nullopt, driveId, keychain)),
                  std::vector<SymmetricKey>{master});
    }
}

TEST_F(CandidateVaults, TeamKeyFirstThenDistinctReadOnlyKeys) {
    auto team = store(workspaceKeyAccount(workspace, 2));
    // The team key again in read-only slot 0. The expected list is {team, other}, not {team, team,
    // other}, so a repeated key is tried once.
    store(team, readOnlyKeyAccount(workspace, 2, 0));
    auto other = store(readOnlyKeyAccount(workspace, 2, 1));
    // After a gap nothing more is read.
    store(readOnlyKeyAccount(workspace, 2, 3));
    EXPECT_EQ(masters(candidateVaults(entry(2, std::nullopt), workspace, std::nullopt, keychain)),
              (std::vector<SymmetricKey>{team, other}));
    // Version 1 is looked up for an absent or low version.
    auto first = store(workspaceKeyAccount(workspace, 1));
    // The version 2 keys are still stored, so getting only the version 1 key shows that other
    // versions aren't mixed in.
    EXPECT_EQ(masters(candidateVaults(entry(std::nullopt, std::nullopt), workspace, std::nullopt, keychain)),
              std::vector<SymmetricKey>{first});
    EXPECT_EQ(masters(candidateVaults(entry(0, std::nullopt), workspace, std::nullopt, keychain)),
              std::vector<SymmetricKey>{first});
}

TEST_F(CandidateVaults, DriveScopedContentUsesTheDerivedKey) {
    auto team = store(workspaceKeyAccount(workspace, 3));
    auto readOnly = store(readOnlyKeyAccount(workspace, 3, 0));
    // Each stored key is run through the derivation with the drive ID and version 3, and the order
    // stays team first, then read-only.
    EXPECT_EQ(masters(candidateVaults(entry(3, "drive"), workspace, driveId, keychain)),
              (std::vector<SymmetricKey>{DriveKey::derive(team, driveId, 3), DriveKey::derive(readOnly, driveId, 3)}));
    // With no drive ID there is nothing to derive from, and the result is empty rather than the
    // underived team key.
    EXPECT_TRUE(candidateVaults(entry(3, "drive"), workspace, std::nullopt, keychain).empty());
}

TEST_F(CandidateVaults, RestrictedContentUsesOnlyItsAccessKey) {
    store(workspaceKeyAccount(workspace, 1));
    store(readOnlyKeyAccount(workspace, 1, 0));
    // A restricted entry without an access ID gets no candidates, although team and read-only keys
    // of version 1 are there to be found.
    EXPECT_TRUE(candidateVaults(entry(std::nullopt, "restricted"), workspace, driveId, keychain).empty());
    auto restricted = store(restrictedKeyAccount(workspace, access, 1));
    // The entry has no version, yet the key stored as version 1 is found.
    EXPECT_EQ(masters(candidateVaults(entry(std::nullopt, "restricted", access), workspace, driveId, keychain)),
              std::vector<SymmetricKey>{restricted});
}

TEST_F(CandidateVaults, KeysOfAnotherLengthAreSkipped) {
    // A 16-byte value sits where the team key belongs. It is passed over, and the search still
    // goes on to read-only slot 0.
    Bytes shortKey(16, 7);
    ASSERT_EQ(keychain.write(shortKey, workspaceKeyAccount(workspace, 1)), KeychainStatusCode::success);
    auto readOnly = store(readOnlyKeyAccount(workspace, 1, 0));
    EXPECT_EQ(masters(candidateVaults(entry(std::nullopt, std::nullopt), workspace, std::nullopt, keychain)),
              std::vector<SymmetricKey>{readOnly});
}

TEST(KeyFallback, MovesForwardOnlyWhileUnconfirmed) {
    KeyFallback<std::string> fallback({"a", "b"});
    EXPECT_EQ(fallback.current().candidate, "a");
    // A success through a candidate that is no longer current confirms nothing.
    auto next = fallback.advance(0);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->candidate, "b");
    EXPECT_EQ(next->index, 1u);
    fallback.confirm(0);
    EXPECT_FALSE(fallback.isConfirmed());
    // A second failure of the same attempt (a concurrent read) retries the
    // current candidate without moving further.
    next = fallback.advance(0);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->index, 1u);
    // Index 1 is the last of the two candidates, so its failure gives nothing and the position
    // stays at 1.
    EXPECT_FALSE(fallback.advance(1));
    EXPECT_EQ(fallback.index(), 1u);
}

TEST(KeyFallback, ConfirmedChoiceIsKept) {
    KeyFallback<int> fallback({10, 20, 30});
    fallback.confirm(0);
    EXPECT_TRUE(fallback.isConfirmed());
    // Candidates 20 and 30 are still left, but once index 0 is confirmed a later failure no longer
    // moves away from it.
    EXPECT_FALSE(fallback.advance(0));
    EXPECT_EQ(fallback.current().candidate, 10);
    // An empty list is refused at construction, so current() has a candidate to return.
    EXPECT_THROW(KeyFallback<int>(std::vector<int>{}), std::invalid_argument);
}

// Eight threads report the failure of index 0. The first report moves to 1 and the rest must be
// given 1 as well. With three candidates, a wrong second step would show up as index 2.
TEST(KeyFallback, ConcurrentFailuresAdvanceOnce) {
    KeyFallback<int> fallback({1, 2, 3});
    std::vector<std::thread> threads;
    std::vector<std::size_t> retried(8);
    for (std::size_t i = 0; i < retried.size(); ++i) {
        // The vector has its full size before any thread starts and each thread writes its own
        // element, so the results need no lock. The index is captured by value because the loop
        // goes on changing it.
        threads.emplace_back([&, i] { retried[i] = fallback.advance(0)->index; });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(fallback.index(), 1u);
    for (auto index : retried) EXPECT_EQ(index, 1u);
}

}  // namespace
}  // namespace tarnu
