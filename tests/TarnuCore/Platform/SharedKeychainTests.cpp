#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <set>
#include <thread>

#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/SecretServiceKeychain.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "support/SecretServiceSession.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using test::SecretServiceSession;
using test::TemporaryFolder;

mode_t permissions(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Runs `program` with `arguments` and the environment of this process with
// DBUS_SESSION_BUS_ADDRESS set to `bus`; gives its process id.
pid_t spawnPeer(const std::vector<std::string>& arguments, const std::string& bus) {
    auto environment = test::environmentWith("DBUS_SESSION_BUS_ADDRESS", bus);
    std::vector<char*> envp, argv{const_cast<char*>(TARNU_KEYCHAIN_PEER)};
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, TARNU_KEYCHAIN_PEER, nullptr, nullptr, argv.data(), envp.data()) != 0)
        throw std::runtime_error("cannot start the keychain peer");
    return pid;
}

int exitStatusOf(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

enum class Store { files, secretService };

std::string storeName(const ::testing::TestParamInfo<Store>& info) {
    return info.param == Store::files ? "Files" : "SecretService";
}

// The behaviour every store shares, run on the file store and on a real Secret
// Service of the test's own.
class KeychainStoreTest : public ::testing::TestWithParam<Store> {
  protected:
    KeychainStoreTest()
        : session(GetParam() == Store::secretService ? std::make_unique<SecretServiceSession>() : nullptr),
          keychain(store()) {}

    // A store of the container kept where the test's parameter says.
    SharedKeychain store(std::string service = std::string(SharedKeychain::fileKeysService)) const {
        return SharedKeychain(container.path(), std::move(service), session ? session->keychain() : nullptr);
    }
    // Keeps items in files whatever the parameter, like an earlier version.
    SharedKeychain fileStore() const {
        return SharedKeychain(container.path(), std::string(SharedKeychain::fileKeysService), nullptr);
    }
    // The session bus of another program of this user: the test's Secret
    // Service, or for the file store a bus where none is offered.
    std::string peerBus() {
        if (session) return session->address();
        if (!emptyBus) emptyBus = std::make_unique<test::PrivateBus>();
        return emptyBus->address();
    }

    TemporaryFolder container;
    std::unique_ptr<SecretServiceSession> session;
    std::unique_ptr<test::PrivateBus> emptyBus;
    SharedKeychain keychain;
    fs::path folder = container.path() / "keychain" / "com.mekorva.Tarnu.file-keys";
};

INSTANTIATE_TEST_SUITE_P(Stores, KeychainStoreTest, ::testing::Values(Store::files, Store::secretService), storeName);

TEST_P(KeychainStoreTest, MissingReplacedAndRemovedItems) {
    auto missing = keychain.read("tarnu-session");
    EXPECT_FALSE(missing.data);
    EXPECT_EQ(missing.status, KeychainStatusCode::itemNotFound);
    EXPECT_EQ(keychain.remove(keychain.query("tarnu-session")), KeychainStatusCode::itemNotFound);

    EXPECT_EQ(keychain.write(toBytes("first"), "tarnu-session"), KeychainStatusCode::success);
    EXPECT_EQ(keychain.read("tarnu-session").data, toBytes("first"));
    EXPECT_EQ(keychain.write(toBytes("second, longer"), "tarnu-session"), KeychainStatusCode::success);
    auto replaced = keychain.read("tarnu-session");
    EXPECT_EQ(replaced.status, KeychainStatusCode::success);
    EXPECT_EQ(replaced.data, toBytes("second, longer"));
    EXPECT_EQ(keychain.write({}, "tarnu-session"), KeychainStatusCode::success);
    EXPECT_EQ(keychain.read("tarnu-session").data, Bytes{});
    Bytes binary = {0, 0xff, 0x80, 0, 0x7f};
    EXPECT_EQ(keychain.write(binary, ""), KeychainStatusCode::success);
    EXPECT_EQ(keychain.read("").data, binary);

    EXPECT_EQ(keychain.remove(keychain.query("tarnu-session")), KeychainStatusCode::success);
    EXPECT_EQ(keychain.read("tarnu-session").status, KeychainStatusCode::itemNotFound);
    EXPECT_EQ(keychain.remove(keychain.query("")), KeychainStatusCode::success);
    // Only the item files were ever made (no temporary file is left behind),
    // and none at all beside a Secret Service.
    EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
}

TEST_P(KeychainStoreTest, ServicesKeepSeparateItems) {
    auto identity = store(std::string(SharedKeychain::identityService));
    ASSERT_EQ(keychain.write(toBytes("file key"), "same"), KeychainStatusCode::success);
    EXPECT_EQ(identity.read("same").status, KeychainStatusCode::itemNotFound);
    ASSERT_EQ(identity.write(toBytes("identity"), "same"), KeychainStatusCode::success);
    EXPECT_EQ(keychain.read("same").data, toBytes("file key"));
    // A query carries its service, so deleting through it reaches the right item.
    EXPECT_EQ(keychain.remove(identity.query("same")), KeychainStatusCode::success);
    EXPECT_EQ(identity.read("same").status, KeychainStatusCode::itemNotFound);
    EXPECT_EQ(keychain.read("same").data, toBytes("file key"));
}

TEST_P(KeychainStoreTest, ReaderNeverSeesAReplacedItemMissing) {
    ASSERT_EQ(keychain.write(toBytes("0"), "nrrko-kqbjwi"), KeychainStatusCode::success);
    std::atomic<bool> done = false;
    std::atomic<int> misses = 0;
    std::thread reader([&] {
        while (!done) {
            auto result = keychain.read("nrrko-kqbjwi");
            if (result.status != KeychainStatusCode::success || !result.data || result.data->empty()) ++misses;
        }
    });
    for (int i = 1; i <= 200; ++i) ASSERT_EQ(keychain.write(toBytes(std::to_string(i)), "nrrko-kqbjwi"), 0);
    done = true;
    reader.join();
    EXPECT_EQ(misses, 0);
    EXPECT_EQ(keychain.read("nrrko-kqbjwi").data, toBytes("200"));
}

// Another program of the user (the file-system program beside the
// application) finds the store through its own session and replaces the item
// while this one replaces it too and a third reads it: every replace succeeds,
// no read finds the item missing, and one of the last values stays.
TEST_P(KeychainStoreTest, ProcessesReplaceAndReadTheSameItem) {
    ASSERT_EQ(keychain.write(toBytes("start"), "tarnu-session"), KeychainStatusCode::success);
    auto writer = spawnPeer({container.path().string(), "tarnu-session", "write", "100"}, peerBus());
    auto reader = spawnPeer({container.path().string(), "tarnu-session", "read", "300"}, peerBus());
    for (int i = 1; i <= 100; ++i)
        ASSERT_EQ(keychain.write(toBytes("here-" + std::to_string(i)), "tarnu-session"), KeychainStatusCode::success);
    EXPECT_EQ(exitStatusOf(writer), 0);
    EXPECT_EQ(exitStatusOf(reader), 0);
    auto last = keychain.read("tarnu-session").data;
    ASSERT_TRUE(last);
    EXPECT_TRUE(last == toBytes("peer-100") || last == toBytes("here-100")) << toString(*last);
}

// Plain items and copies are listed once per account, other services' and
// temporary files never; a service that holds nothing lists nothing.
TEST_P(KeychainStoreTest, AccountsListEachOfTheServiceOnce) {
    auto listed = [](const SharedKeychain& store) {
        auto result = store.accounts();
        EXPECT_EQ(result.status, KeychainStatusCode::success);
        return std::set<std::string>(result.accounts.begin(), result.accounts.end());
    };
    EXPECT_TRUE(listed(keychain).empty());
    ASSERT_EQ(keychain.write(toBytes("1"), "workspace-t-v1"), KeychainStatusCode::success);
    ASSERT_EQ(keychain.write(toBytes("2"), "a/b c"), KeychainStatusCode::success);
    ASSERT_EQ(keychain.writeCopy(toBytes("3"), "record", KeychainCopy::local), KeychainStatusCode::success);
    ASSERT_EQ(keychain.writeCopy(toBytes("4"), "record", KeychainCopy::synchronised), KeychainStatusCode::success);
    ASSERT_EQ(store(std::string(SharedKeychain::identityService)).write(toBytes("5"), "elsewhere"),
              KeychainStatusCode::success);
    if (!session) writeFileAtomically(folder / ".tmp-abc", toBytes("partial"), 0600);
    EXPECT_EQ(listed(keychain), (std::set<std::string>{"workspace-t-v1", "a/b c", "record"}));
    ASSERT_EQ(keychain.removeCopies("record"), KeychainStatusCode::success);
    EXPECT_EQ(listed(keychain), (std::set<std::string>{"workspace-t-v1", "a/b c"}));
}

TEST_P(KeychainStoreTest, ItemsInFilesAreFoundAndMoveIntoTheSecretService) {
    auto files = fileStore();
    const std::vector<std::pair<std::string, std::string>> items = {
        {"nrrko-kqbjwi", "master key"}, {"r2-credentials", "{}"}, {"", "empty account"}, {"a/b", "slash"}};
    for (const auto& [account, value] : items) ASSERT_EQ(files.write(toBytes(value), account), 0) << account;
    // What the file store leaves around (a temporary file of a write cut
    // short) is not an item.
    writeFileAtomically(folder / ".tmp-abc", toBytes("partial"), 0600);

    for (const auto& [account, value] : items) {
        auto item = keychain.read(account);
        EXPECT_EQ(item.status, KeychainStatusCode::success) << account;
        EXPECT_EQ(item.data, toBytes(value)) << account;
    }
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
    if (GetParam() == Store::files) {
        EXPECT_EQ(left.size(), items.size() + 1);
    } else {
        EXPECT_EQ(left, std::set<std::string>{".tmp-abc"});
        // Another program of the user finds the moved items in the service.
        SharedKeychain peer(std::nullopt, std::string(SharedKeychain::fileKeysService), session->keychain());
        EXPECT_EQ(peer.read("nrrko-kqbjwi").data, toBytes("master key"));
    }
}

// The Secret Service only: what it keeps when a file and an item disagree, and
// what a locked collection answers.
class SecretServiceKeychainTest : public ::testing::Test {
  protected:
    SharedKeychain store() const {
        return SharedKeychain(container.path(), std::string(SharedKeychain::fileKeysService), session.keychain());
    }
    void writeFile(const std::string& account, const std::string& value, std::chrono::seconds age) const {
        SharedKeychain files(container.path(), std::string(SharedKeychain::fileKeysService), nullptr);
        ASSERT_EQ(files.write(toBytes(value), account), KeychainStatusCode::success);
        auto when = std::chrono::system_clock::now() - age;
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(when);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder / SharedKeychain::encodeAccount(account)).c_str(), times, 0), 0);
    }

    SecretServiceSession session;
    TemporaryFolder container;
    fs::path folder = container.path() / "keychain" / "com.mekorva.Tarnu.file-keys";
};

TEST_F(SecretServiceKeychainTest, MovingKeepsTheNewerOfFileAndItem) {
    // An item changed after its file was written (a move cut short before the
    // file went) keeps its value; a file written after the item (while this
    // computer had no Secret Service) replaces it.
    const auto& service = *session.keychain();
    ASSERT_EQ(service.write(SharedKeychain::fileKeysService, "moved-before", toBytes("item")), 0);
    ASSERT_EQ(service.write(SharedKeychain::fileKeysService, "written-later", toBytes("item")), 0);
    writeFile("moved-before", "file", std::chrono::hours(1));
    writeFile("written-later", "file", -std::chrono::hours(1));

    auto keychain = store();
    EXPECT_EQ(keychain.read("moved-before").data, toBytes("item"));
    EXPECT_EQ(keychain.read("written-later").data, toBytes("file"));
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(SecretServiceKeychainTest, LockedCollectionAnswersInteractionNotAllowed) {
    auto keychain = store();
    ASSERT_EQ(keychain.write(toBytes("key"), "nrrko-kqbjwi"), KeychainStatusCode::success);
    session.lockDefaultCollection();

    // No prompt can be shown here, as when the person declines it: the item
    // is neither reported missing nor looked for in files.
    auto read = keychain.read("nrrko-kqbjwi");
    EXPECT_EQ(read.status, KeychainStatusCode::interactionNotAllowed);
    EXPECT_FALSE(read.data);
    EXPECT_EQ(keychain.write(toBytes("other"), "tarnu-session"), KeychainStatusCode::interactionNotAllowed);
    EXPECT_FALSE(fs::exists(container.path() / "keychain"));

    // Items still in files (of a container not used before) wait for the
    // collection rather than being lost.
    TemporaryFolder earlier;
    SharedKeychain files(earlier.path(), std::string(SharedKeychain::fileKeysService), nullptr);
    ASSERT_EQ(files.write(toBytes("{}"), "r2-credentials"), KeychainStatusCode::success);
    SharedKeychain moving(earlier.path(), std::string(SharedKeychain::fileKeysService), session.keychain());
    EXPECT_EQ(moving.read("r2-credentials").status, KeychainStatusCode::interactionNotAllowed);
    EXPECT_EQ(files.read("r2-credentials").data, toBytes("{}"));
}

TEST_F(SecretServiceKeychainTest, AccountsTheBusCannotCarryAreRefused) {
    auto keychain = store();
    for (const std::string& account : {std::string("nul\0x", 5), std::string("\xff\xfe")}) {
        EXPECT_EQ(keychain.write(toBytes("x"), account), KeychainStatusCode::param);
        EXPECT_EQ(keychain.read(account).status, KeychainStatusCode::itemNotFound);
        EXPECT_EQ(keychain.remove(keychain.query(account)), KeychainStatusCode::itemNotFound);
    }
}

// The file store's own layout.
class SharedKeychainTest : public ::testing::Test {
  protected:
    TemporaryFolder container;
    SharedKeychain keychain{container.path(), std::string(SharedKeychain::fileKeysService), nullptr};
    fs::path folder = container.path() / "keychain" / "com.mekorva.Tarnu.file-keys";
};

TEST_F(SharedKeychainTest, EveryAccountStaysOneFileInsideItsFolder) {
    const std::vector<std::string> accounts = {
        "nrrko-kqbjwi",
        "../x",
        "a/b",
        ".",
        "..",
        "",
        "%",
        "%2E",
        "/etc/passwd",
        "a\nb",
        std::string("nul\0x", 5),
        "workspace-6F1C2B8E-0D0A-4B6C-9E55-1D2C3B4A5F60-d-0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9-v12-r7",
        "Kollegen-Schlüssel 🔑",
        "UPPER",
        "upper"};
    for (std::size_t i = 0; i < accounts.size(); ++i)
        ASSERT_EQ(keychain.write(toBytes("value " + std::to_string(i)), accounts[i]), KeychainStatusCode::success)
            << accounts[i];
    // Distinct accounts never share a file.
    for (std::size_t i = 0; i < accounts.size(); ++i)
        EXPECT_EQ(keychain.read(accounts[i]).data, toBytes("value " + std::to_string(i))) << accounts[i];

    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        ++files;
        auto name = entry.path().filename().string();
        EXPECT_TRUE(entry.is_regular_file()) << name;
        EXPECT_NE(name.front(), '.') << name;
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_EQ(permissions(entry.path()), 0600) << name;
    }
    EXPECT_EQ(files, accounts.size());
    // Nothing was written beside the service folder or the keychain folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(container.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(container.path() / "keychain"), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(container.path() / "x"));
    EXPECT_FALSE(fs::exists(folder / "a"));
}

TEST_F(SharedKeychainTest, FoldersArePrivateWhateverTheUmask) {
    auto previous = ::umask(0);
    auto status = keychain.write(toBytes("key"), "nrrko-kqbjwi");
    ::umask(previous);
    ASSERT_EQ(status, KeychainStatusCode::success);
    EXPECT_EQ(permissions(container.path() / "keychain"), 0700);
    EXPECT_EQ(permissions(folder), 0700);
    EXPECT_EQ(permissions(folder / SharedKeychain::encodeAccount("nrrko-kqbjwi")), 0600);
}

TEST_F(SharedKeychainTest, ServiceNamesStayInsideTheKeychainFolder) {
    SharedKeychain escaping(container.path(), "..", nullptr);
    EXPECT_EQ(escaping.write(toBytes("x"), "a"), KeychainStatusCode::param);
    EXPECT_FALSE(fs::exists(container.path() / "a"));
}

TEST_F(SharedKeychainTest, QueryNamesTheSharedGenericPassword) {
    auto query = keychain.query("r2-credentials");
    EXPECT_EQ(query, (KeychainQuery{"genp", "com.mekorva.Tarnu.file-keys", "r2-credentials",
                                    "QN4R7T2W8Z.com.mekorva.Tarnu.shared", true}));
}

TEST_F(SharedKeychainTest, WithoutContainerNothingIsAvailable) {
    SharedKeychain none(std::nullopt);
    EXPECT_EQ(none.write(toBytes("x"), "a"), KeychainStatusCode::notAvailable);
    EXPECT_EQ(none.read("a").status, KeychainStatusCode::notAvailable);
    EXPECT_EQ(none.remove(none.query("a")), KeychainStatusCode::notAvailable);
}

TEST_F(SharedKeychainTest, TooLongAccountIsRefused) {
    EXPECT_EQ(keychain.write(toBytes("x"), std::string(300, '/')), KeychainStatusCode::param);
    EXPECT_EQ(keychain.read(std::string(300, '/')).status, KeychainStatusCode::itemNotFound);
}

TEST(SharedKeychainDescribe, NumberAndMessage) {
    EXPECT_EQ(SharedKeychain::describe(0), "0 (No error.)");
    EXPECT_EQ(SharedKeychain::describe(-25300), "-25300 (The specified item could not be found in the keychain.)");
    EXPECT_EQ(SharedKeychain::describe(-25299), "-25299 (The specified item already exists in the keychain.)");
    EXPECT_EQ(SharedKeychain::describe(-12345), "-12345 (?)");
    EXPECT_EQ(SharedKeychain::describe(7), "7 (?)");
}

}  // namespace
}  // namespace tarnu
