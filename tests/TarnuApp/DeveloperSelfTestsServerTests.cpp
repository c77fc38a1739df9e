// The vault restore self-test on a computer whose drive holds an encrypted
// file in the test store: both refusals, the recovery-file check, and the
// vault file and stored key put back byte for byte.
#include <gtest/gtest.h>

#include "Tarnu/App/DeveloperSelfTests.h"
#include "Tarnu/App/DeveloperUtilities.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "support/S3TestServer.h"
#include "support/ServiceFixture.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

using nlohmann::json;
using test::S3TestServer;
namespace fs = std::filesystem;

// Runs the vault restore self-test against a computer that already has a vault, and checks both
// the report lines and what is left on disk. SetUp uploads one sealed file to the test store,
// describes it in the drive's config.json with a presigned link, saves the owner's vault, and then
// takes a snapshot of vault.json and the stored key. Each test calls restoreSelfTestReport on
// those same places and ends by comparing the current bytes with the snapshot through
// expectPutBack. The snapshot has to come after the vault is saved, since it is the state the
// self-test must return to.
class RestoreSelfTest : public ::testing::Test, public test::ServiceFixture {
  protected:
    void SetUp() override {
        auto objects = std::make_shared<R2Client>(S3TestServer::get().presignCredentials());
        const std::string key = S3TestServer::uniquePrefix() + "v/" + fileId.lowercased();
        // With 1000 bytes and chunks of 262144, the whole file is one chunk, so sealing index 0
        // alone gives the complete object.
        auto cipher = owner.cipher(fileId, size, chunkSize);
        objects->putObject(key, cipher.seal(Bytes(size, 0x5a), 0));
        fs::create_directories(places.sourceDir);
        json config = {{"files",
                        {{{"name", "clip.mov"},
                          {"size", size},
                          {"url", objects->presignedGET(key, 600)},
                          {"encryption", {{"fileId", fileId.lowercased()}, {"chunkSize", chunkSize}}}}}}};
        writeFileAtomically(places.sourceDir / "config.json", asBytes(config.dump()), 0644);

        // This computer's vault: the owner's, sealed in vault.json, its key stored.
        VaultKeeper(places, nullptr, 1000).saveVault(owner, owner.seal("owner's pass", 1000));
        vaultBefore = contents(vaultFile());
        keyBefore = keychain.read(personalKeyAccount).data;
        // Without a stored key here, expectPutBack would compare two empty optionals and pass
        // without proving anything.
        ASSERT_TRUE(keyBefore);
    }

    fs::path vaultFile() const { return *places.container / "vault.json"; }
    static std::optional<Bytes> contents(const fs::path& file) {
        std::error_code error;
        return readFile(file, error);
    }
    void expectPutBack() {
        EXPECT_EQ(contents(vaultFile()), vaultBefore);
        EXPECT_EQ(keychain.read(personalKeyAccount).data, keyBefore);
    }
    // Each call overwrites the same recovery.txt, so a test can hold only one recovery text at a
    // time.
    fs::path recoveryFile(const std::string& text) const {
        auto file = folder.path() / "recovery.txt";
        writeFileAtomically(file, asBytes(text), 0600);
        return file;
    }

    static constexpr std::uint64_t size = 1000;
    static constexpr std::int64_t chunkSize = 262144;
    test::TemporaryFolder folder;
    // Members are built in the order they are declared: the places need the folder's path, and the
    // keychain below needs the places' container. Reordering them would read unbuilt members.
    VaultKeeper::Places places{folder.path() / "container", folder.path() / "volume", folder.path() / "own"};
    SharedKeychain keychain{places.container};
    UUID fileId = UUID::random();
    Vault owner = Vault::generate();
    std::optional<Bytes> vaultBefore, keyBefore;
};

TEST_F(RestoreSelfTest, RefusesBothUnsafeStepsAndPutsTheVaultBack) {
    const std::string fingerprint = dataFingerprintOrDash(keyBefore);
    const auto lines =
        restoreSelfTestReport(places, 1000, false, "Selftest-2026", recoveryFile("saved: " + owner.recoveryKey()));
    // The same fingerprint, taken before the run, appears in all four lines, so a step that
    // replaced the stored key would show up even if the key were put back at the end.
    const std::vector<std::string> expected{
        "selftest: backed up vault.json true key " + fingerprint,
        "create over a drive with files: refused (" + std::string(VaultError(VaultError::Case::driveInUse).what()) +
            "); stored key now " + fingerprint,
        "other vault's key: refused (" + std::string(VaultError(VaultError::Case::wrongVault).what()) +
            "); stored key now " + fingerprint,
        "selftest: restored previous key " + fingerprint,
    };
    // The recovery file holds a label before the key: as a whole it does not parse.
    EXPECT_EQ(lines, expected);
    expectPutBack();
    EXPECT_FALSE(fs::exists(*places.ownDefaults)) << "a refused creation marked a vault as made here";
}

TEST_F(RestoreSelfTest, TellsWhetherARecoveryFileOpensTheDrive) {
    // The first text is the owner's key with a newline after it, which must still be read. The
    // second is a well-formed key of another vault, so it gives "no" where unparsable text adds no
    // line.
    const std::pair<std::string, std::string> cases[] = {
        {owner.recoveryKey() + "\n", "recovery file opens drive: yes"},
        {Vault::generate().recoveryKey(), "recovery file opens drive: no"},
    };
    for (const auto& [text, line] : cases) {
        const auto lines = restoreSelfTestReport(places, 1000, false, "Selftest-2026", recoveryFile(text));
        // The recovery line makes five lines instead of four and stands at index 3, after the two
        // refusals. The assertion stops the test before that index could run past a shorter
        // report.
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[3], line);
        expectPutBack();
    }
    // A missing file adds no line.
    EXPECT_EQ(restoreSelfTestReport(places, 1000, false, "Selftest-2026", folder.path() / "none.txt").size(), 4u);
}

TEST_F(RestoreSelfTest, RunsNothingWhileSignedIn) {
    signIn();
    const VaultKeeper signedIn(places, makeClient(true), 1000);
    // The report is handed this value below, so a sign-in that failed would quietly test the
    // signed-out path instead.
    ASSERT_TRUE(signedIn.isSignedIn());
    const auto lines = restoreSelfTestReport(places, 1000, signedIn.isSignedIn(), "Selftest-2026", std::nullopt);
    EXPECT_EQ(lines, std::vector<std::string>{std::string(restoreSelfTestRefusal)});
    expectPutBack();
    EXPECT_FALSE(signedIn.accountVault()) << "the self-test reached the account";
}

}  // namespace
}  // namespace tarnu
