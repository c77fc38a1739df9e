/*
 * Exercises ForkStore on a real temporary folder: the plain JSON record, the sealed losing keys
 * and the saved local log, checked through the store's own reads and, where it matters, through
 * file bytes, modes and inodes. Tests write files behind the store's back with put(), then look at
 * what a read returns and at the numbered name under which the next save keeps the unreadable
 * file. The store's vault key is 32 bytes of 0x31, and a test that seals a file itself rebuilds a
 * vault from the same bytes. The last test needs no folder and holds labels and derived ids to
 * fixed values.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/TeamService/ForkStore.h"
#include "TarnuCore/TeamService/ResolveChannel.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/DriveKey.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

// The item id pinned in the last test is derived from this exact value, so changing it means
// computing that id anew.
const std::string team = "0123456789abcdef0123456789abcdef";

struct ForkStoreFixture : ::testing::Test {
    // Members are built in declaration order: the folder path needs the container, and the store
    // needs the path. The container is also destroyed last, after the store that works inside it.
    test::TemporaryFolder container;
    std::filesystem::path folder = container.path() / "Reencrypt" / "trust-u1";
    ForkStore store{folder, Vault(SymmetricKey(Bytes(32, 0x31)))};

    // A missing or unreadable file comes back as empty bytes, so a comparison with expected
    // content fails instead of throwing.
    Bytes bytesOf(const std::string& name) const {
        std::error_code error;
        return readFile(folder / name, error).value_or(Bytes{});
    }
    // The folder gets default permissions here, so a test that checks the folder's mode must let
    // the store create it. A failed ASSERT leaves only this function, and the calling test runs
    // on.
    void put(const std::string& name, const Bytes& bytes) const {
        std::filesystem::create_directories(folder);
        ASSERT_FALSE(writeFileAtomically(folder / name, bytes, 0600));
    }
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so
    // the result can be compared with 0700 or 0600 directly. If stat fails, the zeroed struct
    // yields 0.
    static mode_t modeOf(const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_mode & 07777;
    }
};

SymmetricKey key(std::uint8_t fill) { return SymmetricKey(Bytes(32, fill)); }

TEST_F(ForkStoreFixture, DefaultsWithNoFolderThenPrivateFilesOnTheFirstChange) {
    EXPECT_EQ(store.record(), ForkStore::Record{});
    EXPECT_EQ(store.localLog(team), std::nullopt);
    EXPECT_TRUE(store.losingKeys(team).empty());
    // The record still equals the defaults after this update, so there is nothing to write and not
    // even the folder appears.
    store.update([](ForkStore::Record&) {});
    EXPECT_FALSE(std::filesystem::exists(folder));

    store.update([](ForkStore::Record& r) { r.banners[team] = {100, "fork"}; });
    EXPECT_EQ(modeOf(folder), 0700u);
    // Both levels below the container are new, and the store has to make the upper one private as
    // well.
    EXPECT_EQ(modeOf(folder.parent_path()), 0700u);
    EXPECT_EQ(modeOf(folder / "forks.json"), 0600u);
    ForkStore::Record expected;
    expected.banners[team] = {100, "fork"};
    expected.redo[team] = {{3, "a", "add", "added x", true}};
    expected.switched[team] = {AnchorHead(4, Bytes(32, 1)), AnchorHead(5, Bytes(32, 2)), 3, 200};
    // Replaces the whole record, so banners, redo and switched all have to survive the trip
    // through the file.
    store.update([&](ForkStore::Record& r) { r = expected; });
    EXPECT_EQ(store.record(), expected);

    // An update that changes nothing writes nothing.
    const auto before = std::filesystem::last_write_time(folder / "forks.json");
    // A file replaced by a rename gets another inode number. Comparing it catches a rewrite that
    // happens to land on the same timestamp.
    struct stat first {};
    ::stat((folder / "forks.json").c_str(), &first);
    // The time is already 100, so the record is equal before and after although the callback
    // assigned to it.
    store.update([](ForkStore::Record& r) { r.banners[team].at = 100; });
    struct stat second {};
    ::stat((folder / "forks.json").c_str(), &second);
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(std::filesystem::last_write_time(folder / "forks.json"), before);
}

TEST_F(ForkStoreFixture, ADamagedRecordIsKeptAsideWithItsBytes) {
    const std::string damaged = R"({"banners":{},"redo":{}})";  // no "switched"
    put("forks.json", Bytes(damaged.begin(), damaged.end()));
    // The first name is taken, so the damaged record has to go to number 2 and the older file must
    // keep its bytes.
    put("forks.json.unreadable-1", Bytes{'o', 'l', 'd'});
    EXPECT_EQ(store.record(), ForkStore::Record{});
    // The update starts from the defaults, since the damaged text gives no record; the result
    // therefore holds this one banner and nothing else.
    store.update([](ForkStore::Record& r) { r.banners[team] = {1, "s"}; });
    ForkStore::Record only;
    only.banners[team] = {1, "s"};
    EXPECT_EQ(store.record(), only);
    EXPECT_EQ(bytesOf("forks.json.unreadable-1"), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(bytesOf("forks.json.unreadable-2"), Bytes(damaged.begin(), damaged.end()));
}

TEST_F(ForkStoreFixture, LosingKeysByHashAndAFileOfAnotherVaultKeptAside) {
    // Three pairs but two keys: key(1) comes under versions 1 and 2 and is kept under 1, the first
    // seen.
    store.saveLosingKeys(std::vector<ForkStore::Key>{{1, key(1)}, {1, key(2)}, {2, key(1)}}, team);
    // Saving adds to what is kept: key(1) is already there, and key(2) stays although this call
    // does not name it.
    store.saveLosingKeys(std::vector<ForkStore::Key>{{1, key(1)}}, team);
    const auto kept = store.losingKeys(team);
    ASSERT_EQ(kept.size(), 2u);  // the same key under two versions stays once, under its first
    EXPECT_EQ(kept[0].first, 1);
    EXPECT_TRUE(std::equal(kept[0].second.bytes().begin(), kept[0].second.bytes().end(), Bytes(32, 1).begin()));
    EXPECT_EQ(kept[1].first, 1);
    EXPECT_EQ(modeOf(folder / ("losing-keys-" + team + ".enc")), 0600u);

    // An element whose hash was altered is not returned, and left out on the next save.
    const Vault vault(key(0x31));
    const auto name = "losing-keys-" + team + ".enc";
    // The first element pairs its key with a hash of 32 zero bytes, which is not the hash of that
    // key. The second carries the hash keyHash computes, so only version 3 comes back.
    const std::string altered = R"([{"version":1,"key":")" + base64Encode(Bytes(32, 1)) + R"(","hash":")" +
                                base64Encode(Bytes(32, 0)) + R"("},{"version":3,"key":")" + base64Encode(Bytes(32, 3)) +
                                R"(","hash":")" + base64Encode(TeamKeyGrant::keyHash(key(3))) + R"("}])";
    // Sealed with the store's own key and label, so the file opens and the wrong hash inside is
    // the only fault.
    put(name, vault.sealMetadata(Bytes(altered.begin(), altered.end()), labels::losingKeys));
    ASSERT_EQ(store.losingKeys(team).size(), 1u);
    EXPECT_EQ(store.losingKeys(team)[0].first, 3);

    // Sealed under another vault: the file is kept aside, the new one holds
    // only the keys of this save.
    const auto foreign = Vault(key(0x99)).sealMetadata(Bytes{'[', ']'}, labels::losingKeys);
    put(name, foreign);
    // Reading moves nothing: a file that cannot be opened simply gives no keys, and it is the save
    // below that puts it aside.
    EXPECT_TRUE(store.losingKeys(team).empty());
    store.saveLosingKeys(std::vector<ForkStore::Key>{{7, key(7)}}, team);
    EXPECT_EQ(bytesOf(name + ".unreadable-1"), foreign);
    ASSERT_EQ(store.losingKeys(team).size(), 1u);
    EXPECT_EQ(store.losingKeys(team)[0].first, 7);
}

TEST_F(ForkStoreFixture, LocalLogRoundTripAndIdsAsOneName) {
    std::vector<SignedEntry<TeamLogEntry>> entries(2);
    entries[0].bytes = Bytes{'a'};
    entries[0].sig = Bytes(64, 1);
    entries[1].bytes = Bytes{'b'};
    entries[1].sig = Bytes(64, 2);
    store.saveLocalLog(entries, team);
    // The entries come back in order as base64 texts of their bytes and signatures, the form in
    // which a service lists log objects, and not as parsed entries.
    EXPECT_EQ(store.localLog(team), (std::vector<LogObject>{{base64Encode(Bytes{'a'}), base64Encode(Bytes(64, 1))},
                                                            {base64Encode(Bytes{'b'}), base64Encode(Bytes(64, 2))}}));

    // An id from the service that holds a path stays one name in the folder.
    store.saveLocalLog(entries, "../../escape");
    EXPECT_FALSE(std::filesystem::exists(container.path() / "Reencrypt" / "escape.json"));
    EXPECT_TRUE(store.localLog("../../escape"));
    for (const auto& entry : std::filesystem::directory_iterator(folder)) EXPECT_EQ(entry.path().parent_path(), folder);
    // The slash is written as %2F; left as it is, "log-a/b.json" would name a file in a folder
    // called "log-a".
    EXPECT_EQ(forkStoreFileName("log-", "a/b", ".json"), "log-a%2Fb.json");
}

// The labels are fixed for every program: a sealed vector made outside this
// code (HKDF-SHA256 of the key with the label as info, AES-256-GCM with the
// label as associated data) and the item id of one team.
TEST(ForkStoreLabels, PinnedByIndependentVectors) {
    EXPECT_EQ(labels::losingKeys, "tarnu-losing-keys-v1");
    EXPECT_EQ(labels::resolveThread, "tarnu-resolve-thread-");
    const Vault account(SymmetricKey(Bytes(32, 0x31)));
    EXPECT_EQ(account.openMetadata(*fromHex("0707070707070707070707072492e85cd73312534bdfc7e2f1a3d54d4f6b"),
                                   labels::losingKeys),
              (Bytes{'[', ']'}));

    EXPECT_EQ(ResolveChannel::itemId(team).lowercased(), "2c17fe6f-bf68-405d-b021-d3b8dd56bf64");
    EXPECT_EQ(ResolveChannel::driveId().lowercased(), "e3f0a5d1-7c2b-4e6a-9d10-5ec0f0f0f0f0");
    const auto other = ResolveChannel::itemId("ffffffffffffffffffffffffffffffff");
    EXPECT_NE(other, ResolveChannel::itemId(team));
    // The derived id still has the layout of a version 4 UUID: the high half of byte 6 is 4, and
    // the top two bits of byte 8 are binary 10. A byte 8 of 0xb0, for example, shifted right by 6
    // gives 2.
    EXPECT_EQ(other.bytes[6] >> 4, 4);
    EXPECT_EQ(other.bytes[8] >> 6, 2);
    EXPECT_EQ(ResolveChannel::target(team),
              (CommentTarget{ResolveChannel::driveId(), ResolveChannel::itemId(team), std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace tarnu
