/*
 * Seals a small file under one vault, stores it in the S3 test server and lets a VaultKeeper
 * decide which vaults fit the drive that lists it. SetUp has to finish first, because the keeper's
 * answers depend on the uploaded chunks and on the config.json that links to them. One test
 * follows the matching recovery key through to the account's copy, which must open again with the
 * passphrase. The other checks that a refused restore leaves neither local state nor an account
 * copy behind.
 */
#include <gtest/gtest.h>

#include "Tarnu/App/VaultKeeper.h"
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

// A drive whose first encrypted file lies in the test store, read through a
// presigned link as config.json lists it; the account's copy of the vault
// goes through the fake service.
class VaultServer : public ::testing::Test, public test::ServiceFixture {
  protected:
    void SetUp() override {
        signIn();
        objects = std::make_shared<R2Client>(S3TestServer::get().presignCredentials());
        key = S3TestServer::uniquePrefix() + "v/" + fileId.lowercased();
        // Two chunks: the test must read the first one only.
        auto cipher = owner.cipher(fileId, size, chunkSize);
        Bytes stored;
        // With size 300000 and chunkSize 262144 the plaintext lengths are 262144 and 37856. The
        // chunk index goes into seal() too, so the chunks are sealed and appended in index order.
        for (std::uint64_t chunk = 0; chunk < cipher.layout().chunkCount(); ++chunk) {
            auto sealed = cipher.seal(Bytes(cipher.layout().plaintextLength(chunk), 0x5a), chunk);
            stored.insert(stored.end(), sealed.begin(), sealed.end());
        }
        objects->putObject(key, stored);
        fs::create_directories(folder.path() / "volume");
        json config = {{"files",
                        {{{"name", "clip.mov"},
                          {"size", size},
                          {"url", objects->presignedGET(key, 600)},
                          {"encryption", {{"fileId", fileId.lowercased()}, {"chunkSize", chunkSize}}}}}}};
        writeFileAtomically(folder.path() / "volume" / "config.json", asBytes(config.dump()), 0644);
    }

    static constexpr std::uint64_t size = 300000;
    static constexpr std::int64_t chunkSize = 262144;
    test::TemporaryFolder folder;
    UUID fileId = UUID::random();
    Vault owner = Vault::generate();
    std::shared_ptr<R2Client> objects;
    std::string key;
    // Declared after folder because its initialiser calls folder.path(); members are built in
    // declaration order.
    VaultKeeper keeper{{folder.path(), folder.path() / "volume", std::nullopt}, makeClient(true), 1000};
};

TEST_F(VaultServer, TheDrivesOwnRecoveryKeyRestoresAndItsCopyReadsBack) {
    EXPECT_EQ(keeper.vaultOpensDrive(owner), true);
    EXPECT_EQ(keeper.vaultOpensDrive(Vault::generate()), false);

    auto saved = keeper.restoreVault(owner.recoveryKey(), "pass");
    EXPECT_FALSE(saved.uploadError);
    EXPECT_EQ(keeper.storedVaultKeyID(), owner.keyID());
    auto copy = keeper.accountVault();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->keyID, owner.keyID());
    // Version 1 shows that the restore made the account's first copy.
    EXPECT_EQ(copy->version, 1);
    EXPECT_EQ(Vault::open(copy->file, "pass").keyID(), owner.keyID());
}

TEST_F(VaultServer, AnotherVaultsRecoveryKeyIsRefusedByTheDrive) {
    auto stranger = Vault::generate();
    try {
        keeper.restoreVault(stranger.recoveryKey(), "pass");
        ADD_FAILURE() << "restored a vault that cannot open the drive";
    } catch (const VaultError& error) {
        EXPECT_EQ(error.kind(), VaultError::Case::wrongVault);
    }
    // The refusal must come before anything is saved, so both the local state and the account are
    // checked.
    EXPECT_EQ(keeper.readVaultState(), VaultState::none);
    EXPECT_FALSE(keeper.accountVault());
    // A new vault is refused too: the drive holds encrypted files.
    try {
        keeper.createVault("pass", std::nullopt);
        ADD_FAILURE() << "created a vault over encrypted files";
    } catch (const VaultError& error) {
        EXPECT_EQ(error.kind(), VaultError::Case::driveInUse);
    }
}

}  // namespace
}  // namespace tarnu
