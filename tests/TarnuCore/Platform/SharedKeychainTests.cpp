#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "TarnuCore/Platform/SharedKeychain.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using test::TemporaryFolder;

mode_t permissions(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class SharedKeychainTest : public ::testing::Test {
  protected:
    TemporaryFolder container;
    SharedKeychain keychain{container.path()};
    fs::path folder = container.path() / "keychain" / "com.mekorva.Tarnu.file-keys";
};

TEST_F(SharedKeychainTest, MissingReplacedAndRemovedItems) {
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

    EXPECT_EQ(keychain.remove(keychain.query("tarnu-session")), KeychainStatusCode::success);
    EXPECT_EQ(keychain.read("tarnu-session").status, KeychainStatusCode::itemNotFound);
    // Only the item files were ever made: no temporary file is left behind.
    EXPECT_TRUE(fs::is_empty(folder));
}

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

TEST_F(SharedKeychainTest, ServicesKeepSeparateItems) {
    SharedKeychain identity(container.path(), std::string(SharedKeychain::identityService));
    ASSERT_EQ(keychain.write(toBytes("file key"), "same"), KeychainStatusCode::success);
    EXPECT_EQ(identity.read("same").status, KeychainStatusCode::itemNotFound);
    ASSERT_EQ(identity.write(toBytes("identity"), "same"), KeychainStatusCode::success);
    EXPECT_EQ(keychain.read("same").data, toBytes("file key"));
    // A query carries its service, so deleting through it reaches the right folder.
    EXPECT_EQ(keychain.remove(identity.query("same")), KeychainStatusCode::success);
    EXPECT_EQ(keychain.read("same").data, toBytes("file key"));

    SharedKeychain escaping(container.path(), "..");
    EXPECT_EQ(escaping.write(toBytes("x"), "a"), KeychainStatusCode::param);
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

TEST_F(SharedKeychainTest, ReaderNeverSeesAReplacedItemMissing) {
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

TEST(SharedKeychainDescribe, NumberAndMessage) {
    EXPECT_EQ(SharedKeychain::describe(0), "0 (No error.)");
    EXPECT_EQ(SharedKeychain::describe(-25300), "-25300 (The specified item could not be found in the keychain.)");
    EXPECT_EQ(SharedKeychain::describe(-25299), "-25299 (The specified item already exists in the keychain.)");
    EXPECT_EQ(SharedKeychain::describe(-12345), "-12345 (?)");
    EXPECT_EQ(SharedKeychain::describe(7), "7 (?)");
}

}  // namespace
}  // namespace tarnu
