/*
 * Checks how workspace keys are named, written, read back and deleted as keychain items. The tests
 * of names need no keychain; the others run on a SharedKeychain inside the fixture's own container
 * and look items up by their literal account names. The account name carries the workspace, the
 * version and, where there is one, the drive access or read-only number, so writing, reading and
 * forgetting must agree on its spelling. Deletion is tested both with known highest versions and
 * by going through whatever items are listed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "tests/Tarnu/Store/StoreFixture.h"

namespace tarnu {
namespace {

using test::uuid;

const UUID access = uuid("0E984725-C51C-4BF4-9960-E1C80E27ABA0");
const UUID fileId = uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF");

// The account follows from the entry's scope, version and access together with the workspace. An
// absent scope, "team" and "drive" share the workspace's item; "restricted" needs the access UUID
// and yields no account without it.
TEST(KeyItemAccounts, EntryChoosesItsKeyItem) {
    struct Case {
        std::optional<std::string> workspace;
        std::optional<std::string> scope;
        std::optional<std::int64_t> version;
        std::optional<UUID> access;
        std::optional<std::string> account;
    };
    // A version that is absent or 0 counts as 1, so {"team", 0} gives v1. The UUID is lower case
    // inside the name. Without a workspace the one fixed account is used whatever the scope,
    // version or access.
    for (auto& c : std::initializer_list<Case>{
             {"ws1", std::nullopt, std::nullopt, std::nullopt, "workspace-ws1-v1"},
             {"ws1", "team", 0, std::nullopt, "workspace-ws1-v1"},
             {"ws1", "drive", 3, std::nullopt, "workspace-ws1-v3"},
             {"ws1", "restricted", 2, std::nullopt, std::nullopt},
             {"ws1", "restricted", 2, access, "workspace-ws1-d-0e984725-c51c-4bf4-9960-e1c80e27aba0-v2"},
             {"ws1", "restricted", std::nullopt, access, "workspace-ws1-d-0e984725-c51c-4bf4-9960-e1c80e27aba0-v1"},
             {std::nullopt, "restricted", 4, access, "nrrko-kqbjwi"},
             {std::nullopt, "team", 2, std::nullopt, "nrrko-kqbjwi"},
         }) {
        auto entry = DriveEntry::newFile(fileId, "x", std::nullopt, {});
        entry.keyScope = c.scope;
        entry.keyVersion = c.version;
        entry.keyAccess = c.access;
        EXPECT_EQ(keyAccount(entry, c.workspace), c.account) << c.scope.value_or("-");
    }
    EXPECT_EQ(readOnlyKeyAccount("ws1", 2, 7), "workspace-ws1-v2-r7");
    // A negative version is raised to 1 as well.
    EXPECT_EQ(restrictedKeyAccount("ws1", access, -1), "workspace-ws1-d-0e984725-c51c-4bf4-9960-e1c80e27aba0-v1");
}

class KeyItemsTest : public test::StoreTest {
  protected:
    // The base class builds its folder before this member, so container() can be used here. The
    // keychain gets the path directly because SetUp, which sets the environment variable, runs
    // only after construction.
    SharedKeychain keychain{container()};

    bool has(const std::string& account) const { return keychain.read(account).data.has_value(); }
    // Key i is 32 bytes of value i, so a shorter list is a prefix of a longer one: keys(8) equals
    // the first eight of keys(10).
    static std::vector<Bytes> keys(int count) {
        std::vector<Bytes> list;
        for (int i = 0; i < count; ++i) list.push_back(Bytes(32, static_cast<std::uint8_t>(i)));
        return list;
    }
};

// A list read again at every poll hands over the same keys: the items it
// already holds are left as they are, and a changed key is written.
TEST_F(KeyItemsTest, AnItemHoldingTheSameKeyIsNotWrittenAgain) {
    // Takes the modification time and inode of everything under the container. A replaced file
    // shows by its inode, a file written in place by its time, and an added or removed one by the
    // set of paths.
    auto files = [&] {
        std::map<std::string, std::pair<std::filesystem::file_time_type, ino_t>> seen;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(container())) {
            struct stat info {};
            ::stat(entry.path().c_str(), &info);
            seen[entry.path().string()] = {entry.last_write_time(), info.st_ino};
        }
        return seen;
    };
    writeKeyItem(keys(2)[1], "workspace-ws1-v1", keychain);
    storeReadOnlyKeys(keys(2), "ws1", 1, keychain);
    const auto before = files();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a rewrite would move the times
    writeKeyItem(keys(2)[1], "workspace-ws1-v1", keychain);
    storeReadOnlyKeys(keys(2), "ws1", 1, keychain);
    EXPECT_EQ(files(), before);

    // This key is all twos where the stored one is all ones, so the item must be written this
    // time.
    writeKeyItem(keys(3)[2], "workspace-ws1-v1", keychain);
    EXPECT_EQ(keychain.read("workspace-ws1-v1").data, keys(3)[2]);
    EXPECT_NE(files(), before);
}

TEST_F(KeyItemsTest, ReadOnlyKeysLeaveNoStaleNumbers) {
    // Ten keys go in but only r0 to r7 are kept: eight is the limit, and the surplus is dropped
    // from the end.
    storeReadOnlyKeys(keys(10), "ws1", 2, keychain);
    EXPECT_EQ(readOnlyKeys("ws1", 2, keychain), keys(8));
    EXPECT_FALSE(has("workspace-ws1-v2-r8"));

    // A shorter list must also delete r3 to r7. Reading runs upwards until a number is missing, so
    // leftovers would be returned as if they still belonged to the list.
    storeReadOnlyKeys(keys(3), "ws1", 2, keychain);
    EXPECT_EQ(readOnlyKeys("ws1", 2, keychain), keys(3));
    for (int i = 3; i < 8; ++i) EXPECT_FALSE(has("workspace-ws1-v2-r" + std::to_string(i)));

    storeReadOnlyKeys({}, "ws1", 2, keychain);
    EXPECT_TRUE(readOnlyKeys("ws1", 2, keychain).empty());

    // Version 0 is version 1; reading stops at the first gap.
    storeReadOnlyKeys(keys(3), "ws1", 0, keychain);
    EXPECT_TRUE(has("workspace-ws1-v1-r2"));
    // r0 and r2 are still there, but with r1 gone only r0 is read.
    keychain.remove(keychain.query("workspace-ws1-v1-r1"));
    EXPECT_EQ(readOnlyKeys("ws1", 1, keychain), keys(1));
}

TEST_F(KeyItemsTest, ForgettingAWorkspaceDeletesAllItsItems) {
    Bytes key(32, 7);
    for (auto account : {"workspace-ws1-v1", "workspace-ws1-v2", "workspace-ws1-v2-r0",
                         "workspace-ws1-d-0e984725-c51c-4bf4-9960-e1c80e27aba0-v1",
                         "workspace-ws1-d-0e984725-c51c-4bf4-9960-e1c80e27aba0-v3", "workspace-ws2-v1"})
        keychain.write(key, account);

    // A highest version of 0 still covers version 1, and nothing above it.
    forgetWorkspaceKeys("ws1", 0, {}, keychain);
    EXPECT_FALSE(has("workspace-ws1-v1"));
    EXPECT_TRUE(has("workspace-ws1-v2"));

    // Deletion counts up to the given highest versions: 2 for the workspace with its read-only
    // items, 3 for the drive access. The drive's v1 and v3 both go although v2 was never written,
    // so a gap must not end the deletion as it ends reading.
    forgetWorkspaceKeys("ws1", 2, {{access, 3}}, keychain);
    for (auto account :
         {"workspace-ws1-v2", "workspace-ws1-v2-r0", "workspace-ws1-d-0e984725-c51c-4bf4-9960-e1c80e27aba0-v1",
          "workspace-ws1-d-0e984725-c51c-4bf4-9960-e1c80e27aba0-v3"})
        EXPECT_FALSE(has(account)) << account;
    EXPECT_TRUE(has("workspace-ws2-v1"));
}

// A team's items follow the grammar of their names whole: another team
// whose id begins with this one's keeps its items.
TEST(KeyItemAccounts, ItemsOfAWorkspaceMatchTheWholeName) {
    const std::string drive = "workspace-ws1-d-0e984725-c51c-4bf4-9960-e1c80e27aba0-v3";
    // A match needs the workspace id, then either -v and digits with an optional -r and digits, or
    // -d-, a lower-case UUID, -v and digits, with nothing before or after. A plain prefix test
    // would also take in ws10.
    for (auto& [account, ofWs1] : std::initializer_list<std::pair<std::string, bool>>{
             {"workspace-ws1-v1", true},
             {"workspace-ws1-v12-r7", true},
             {drive, true},
             {"workspace-ws1-v", false},
             {"workspace-ws1-v1-r", false},
             {"workspace-ws1-v1-x", false},
             {"workspace-ws1-vx", false},
             {"workspace-ws1-d-0E984725-C51C-4BF4-9960-E1C80E27ABA0-v3", false},
             {"workspace-ws1-d-0e984725-c51c-4bf4-9960-e1c80e27aba0", false},
             {"workspace-ws1-d-zz-v1", false},
             {"workspace-ws1-1-v1", false},
             {"workspace-ws10-v1", false},
             {"workspace-ws1-v1-v2", false},
             {"nrrko-kqbjwi", false},
             {"xworkspace-ws1-v1", false},
         })
        EXPECT_EQ(isWorkspaceKeyAccount(account, "ws1"), ofWs1) << account;
    // "ws1-v1" is a team of its own whose items are not ws1's.
    EXPECT_TRUE(isWorkspaceKeyAccount("workspace-ws1-v1-v2", "ws1-v1"));
}

// After a restart the opened versions and drives are gone: every listed item
// of the team goes all the same, and only those.
TEST_F(KeyItemsTest, ForgettingEveryListedItemOfAWorkspace) {
    Bytes key(32, 7);
    // The versions leave gaps and no highest version is passed in, so these items can be found
    // only by going through what the keychain lists.
    const std::vector<std::string> ws1 = {"workspace-ws1-v1", "workspace-ws1-v9", "workspace-ws1-v9-r3",
                                          "workspace-ws1-d-0e984725-c51c-4bf4-9960-e1c80e27aba0-v14"};
    // The first name begins with "workspace-ws1-" too, yet its "x" fits neither form and it must
    // stay.
    const std::vector<std::string> others = {"workspace-ws1-x-v1", "workspace-ws10-v1", "nrrko-kqbjwi"};
    for (const auto& account : ws1) keychain.write(key, account);
    for (const auto& account : others) keychain.write(key, account);
    forgetAllWorkspaceKeys("ws1", keychain);
    for (const auto& account : ws1) EXPECT_FALSE(has(account)) << account;
    for (const auto& account : others) EXPECT_TRUE(has(account)) << account;
}

TEST_F(KeyItemsTest, EntryKeyDataComesFromItsItem) {
    Bytes teamKey(32, 1), restrictedKey(32, 2);
    keychain.write(teamKey, "workspace-ws1-v3");
    keychain.write(restrictedKey, "workspace-ws1-d-0e984725-c51c-4bf4-9960-e1c80e27aba0-v1");
    auto entry = DriveEntry::newFile(fileId, "x", std::nullopt, {});
    entry.keyVersion = 3;
    EXPECT_EQ(keyData(entry, "ws1", keychain), teamKey);
    // The same entry under ws2 points to workspace-ws2-v3, which was never written, so there is no
    // key.
    EXPECT_FALSE(keyData(entry, "ws2", keychain));
    // Turning the entry restricted without an access gives no account, and the lookup must not
    // fall back to the team key. Once the access is set, the missing version counts as 1 and finds
    // the restricted item.
    entry.keyScope = "restricted";
    entry.keyVersion = std::nullopt;
    EXPECT_FALSE(keyData(entry, "ws1", keychain));
    entry.keyAccess = access;
    EXPECT_EQ(keyData(entry, "ws1", keychain), restrictedKey);
}

}  // namespace
}  // namespace tarnu
