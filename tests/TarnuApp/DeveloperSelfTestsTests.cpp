/*
 * Checks the self-test on a computer that has no vault, and the two helpers that choose its
 * passphrase and its recovery file. Each test works in a temporary folder of its own, so a stored
 * key or setting cannot carry over from one to the other.
 */
#include <gtest/gtest.h>

#include "Tarnu/App/DeveloperSelfTests.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;

TEST(RestoreSelfTest, LeavesAComputerWithoutAVaultWithoutOne) {
    test::TemporaryFolder folder;
    // The volume folder is never given a config.json, so there is no encrypted file that could
    // make either step refuse.
    const VaultKeeper::Places places{folder.path() / "container", folder.path() / "volume", std::nullopt};
    fs::create_directories(*places.container);
    const auto lines = restoreSelfTestReport(places, 1000, false, "Selftest-2026", std::nullopt);
    // An empty drive lets both steps through; what they wrote goes again.
    const std::vector<std::string> expected{
        "selftest: backed up vault.json false key -",
        "create over a drive with files: ACCEPTED (bad)",
        "other vault's key: ACCEPTED (bad)",
        "selftest: restored previous key -",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_FALSE(fs::exists(*places.container / "vault.json"));
    EXPECT_FALSE(SharedKeychain(places.container).read(personalKeyAccount).data);
}

TEST(RestoreSelfTest, ItsPassphraseIsASettingAndItsFileFollowsTheFlag) {
    test::TemporaryFolder folder;
    EXPECT_EQ(selfTestPassphrase(std::nullopt).size(), 13u);
    // This must run before the setting is written: a folder without the setting falls back to the
    // same default as no folder at all.
    EXPECT_EQ(selfTestPassphrase(folder.path()), selfTestPassphrase(std::nullopt));
    SharedDefaults(folder.path()).setString(selfTestPassphraseKey, "another phrase");
    EXPECT_EQ(selfTestPassphrase(folder.path()), "another phrase");

    // When the flag is given twice, the first value wins: key.txt, not b. As the last argument,
    // with no value after it, the flag counts as absent.
    EXPECT_EQ(restoreSelfTestFile({"tarnu", "--selftest-restore", "key.txt", "--selftest-restore", "b"}),
              fs::path("key.txt"));
    EXPECT_EQ(restoreSelfTestFile({"tarnu", "--selftest-restore"}), std::nullopt);
}

}  // namespace
}  // namespace tarnu
