/*
 * Exercises one VaultKeeper against a temporary container, a drive folder and a fake account
 * service. What the keeper writes is read back directly: vault.json, the key item in the keychain
 * under the container, and the blob and version in the service's model. The tests prepare a state,
 * call the keeper, then check both the result and what was left on disk and in the account, since
 * a refusal must leave both untouched. The keeper here is given no object store, so the account's
 * copy is the one remote copy in play. The last group adds a stub server that hands out a sealed
 * chunk, to check whether a key really opens the drive.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "Tarnu/App/VaultKeeper.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCrypto/Base64.h"
#include "support/FaultStub.h"
#include "support/ServiceFixture.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Few rounds keep the tests quick; the rounds do not change what is tested.
constexpr std::uint32_t testRounds = 1000;

// Turns a thrown VaultError into a value that can be compared. An empty result means the call went
// through, so comparing with a case also fails when nothing was thrown. Other exception types pass
// through and fail the test, which keeps a decoder or service error from being taken for a
// refusal.
template <class F>
std::optional<VaultError::Case> vaultErrorOf(F&& call) {
    try {
        call();
    } catch (const VaultError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// The helpers build their own keychain and defaults over the keeper's folders, so they see its
// stored items without going through its checks.
class VaultKeeperTest : public ::testing::Test {
  protected:
    fs::path container() const { return folder.path(); }
    fs::path sourceDir() const { return folder.path() / "volume"; }
    SharedKeychain keychain() const { return SharedKeychain(container()); }
    // Locking is just the loss of the key item. vault.json stays, so the state becomes locked and
    // not none, and a passphrase can open it again.
    void lock() const { keychain().remove(keychain().query(personalKeyAccount)); }
    // Gives the raw bytes whatever their length, unlike storedVaultKeyID, which yields nothing for
    // a key of the wrong size.
    std::optional<Bytes> storedKey() const { return keychain().read(personalKeyAccount).data; }
    // An unreadable or absent file gives an empty string, which json::parse rejects, so a test
    // that parses the result cannot pass without a file.
    std::string vaultText() const {
        std::error_code error;
        auto bytes = readFile(container() / "vault.json", error);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }
    void writeConfig(const json& config) const {
        fs::create_directories(sourceDir());
        writeFileAtomically(sourceDir() / "config.json", asBytes(config.dump()), 0644);
    }
    // The account's copy as another computer wrote it.
    void putAccountCopy(const Vault& vault, const VaultFile& file, std::int64_t version) {
        // Writes straight into the model, without a request, so no version check applies and a
        // test can pick any version. The blob is JSON text inside a string, naming the vault's key
        // ID beside the sealed file.
        std::lock_guard guard(service.model.mutex);
        service.model.vaultBlob = json(AccountVaultBlob{file, vault.keyID()}).dump();
        service.model.vaultVersion = version;
    }
    // Empty when the account has no copy. Tests that dereference the result directly rely on a
    // copy having been put or uploaded before.
    std::optional<AccountVaultBlob> accountBlob() {
        std::lock_guard guard(service.model.mutex);
        if (!service.model.vaultBlob) return std::nullopt;
        return json::parse(*service.model.vaultBlob).get<AccountVaultBlob>();
    }
    std::int64_t accountVersion() {
        std::lock_guard guard(service.model.mutex);
        return service.model.vaultVersion;
    }

    // Declaration order matters: the keeper's initializer calls container(), which reads folder,
    // and makeClient on service, so both must be constructed before it and outlive it.
    TemporaryFolder folder;
    ServiceFixture service;
    VaultKeeper keeper{{container(), sourceDir(), container() / "own"}, service.makeClient(true), testRounds};
};

TEST_F(VaultKeeperTest, CreateLockAndUnlockWithThePassphraseAndTheRecoveryKey) {
    EXPECT_EQ(keeper.readVaultState(), VaultState::none);
    auto created = keeper.createVault("correct horse", std::nullopt);
    EXPECT_EQ(keeper.readVaultState(), VaultState::unlocked);
    // Signed out: nothing is owed to the service yet.
    EXPECT_FALSE(created.pendingBase);
    // The recovery key alone leads back to the same vault, which gives the test an independent key
    // ID to compare with the stored one.
    auto vault = Vault::fromRecoveryKey(created.recoveryKey);
    EXPECT_EQ(keeper.storedVaultKeyID(), vault.keyID());
    EXPECT_TRUE(keeper.isVaultCreatedHere(vault));
    // vault.json holds the sealed key only: neither the key nor the recovery key in the clear.
    auto file = json::parse(vaultText()).get<VaultFile>();
    EXPECT_EQ(file.iterations, testRounds);
    // The defaults are searched along with vault.json, because the keeper also records there that
    // the vault was created here.
    const std::string text = vaultText() + SharedDefaults(container() / "own").snapshot().dump();
    EXPECT_EQ(text.find(created.recoveryKey), std::string::npos);
    // The key is looked for in base64, the form in which raw bytes could turn up in JSON text.
    EXPECT_EQ(text.find(base64Encode(vault.masterKey().bytes())), std::string::npos);

    lock();
    EXPECT_EQ(keeper.readVaultState(), VaultState::locked);
    EXPECT_EQ(keeper.storedVaultKeyID(), std::nullopt);
    EXPECT_EQ(vaultErrorOf([&] { keeper.unlock("wrong horse"); }), VaultError::Case::mismatch);
    EXPECT_EQ(keeper.readVaultState(), VaultState::locked);
    keeper.unlock("correct horse");
    EXPECT_EQ(keeper.readVaultState(), VaultState::unlocked);
    EXPECT_EQ(keeper.storedVaultKeyID(), vault.keyID());

    // The recovery key rebuilds the same vault under a new passphrase.
    lock();
    keeper.restoreVault(created.recoveryKey, "battery staple");
    EXPECT_EQ(keeper.storedVaultKeyID(), vault.keyID());
    EXPECT_EQ(keeper.openLocalVault("battery staple").keyID(), vault.keyID());
    EXPECT_EQ(vaultErrorOf([&] { keeper.openLocalVault("correct horse"); }), VaultError::Case::mismatch);
    // Restoring is no creation here.
    SharedDefaults(container() / "own").remove("vaultCreatedHere");
    // Creation had already set the flag in this test, so it is removed first. This second restore
    // then shows that restoring does not set it again.
    keeper.restoreVault(created.recoveryKey, "battery staple");
    EXPECT_FALSE(keeper.isVaultCreatedHere(vault));

    EXPECT_EQ(vaultErrorOf([&] { keeper.restoreVault("TARNU-NOT-A-KEY", "x"); }), VaultError::Case::badRecoveryKey);
}

// The state rests on two facts: whether vault.json exists and whether the key item is 32 bytes
// long. No file gives none, a file with a whole key gives unlocked, and a file with a missing or
// short key gives locked.
TEST_F(VaultKeeperTest, StateComesFromTheFileAndAWholeKey) {
    // A key without vault.json is no vault.
    keychain().write(Bytes(32, 7), personalKeyAccount);
    EXPECT_EQ(keeper.readVaultState(), VaultState::none);
    // A damaged vault.json still reads as unlocked while the key is there.
    writeFileAtomically(container() / "vault.json", asBytes("{not json"), 0600);
    // The contents of vault.json play no part in the state. Damage shows up later, when an unlock
    // has to decode the file.
    EXPECT_EQ(keeper.readVaultState(), VaultState::unlocked);
    // A key that is not 32 bytes needs an unlock and is kept for recovery.
    keychain().write(Bytes(31, 7), personalKeyAccount);
    EXPECT_EQ(keeper.readVaultState(), VaultState::locked);
    EXPECT_EQ(keeper.storedVaultKeyID(), std::nullopt);
    // Reading the state must not delete or rewrite the odd key, so the 31 bytes are still there
    // after both reads above.
    EXPECT_EQ(storedKey(), Bytes(31, 7));
    EXPECT_EQ(keeper.localVault(), std::nullopt);
}

// Fixes the order inside saveVault: the file goes first, then the key. If the key cannot be kept,
// the sealed file is already in place and its passphrase can still open it. The other order could
// leave a key without a file, which reads as no vault.
TEST_F(VaultKeeperTest, AKeyThatCannotBeSavedLeavesTheNewFileLocked) {
    auto vault = Vault::generate();
    const auto file = vault.seal("p", testRounds);
    // The key store's folder is taken by a file: no item can be written.
    fs::create_directories(container() / "keychain");
    writeFileAtomically(container() / "keychain" / std::string(SharedKeychain::fileKeysService), asBytes("x"), 0600);
    // Caught by hand because the message contains the status carried by the error itself, which a
    // plain throw check could not compare.
    try {
        keeper.saveVault(vault, file);
        ADD_FAILURE() << "saved without a key store";
    } catch (const VaultError& error) {
        EXPECT_EQ(error.kind(), VaultError::Case::keychain);
        EXPECT_EQ(std::string(error.what()),
                  "Couldn't save to the Keychain (" + SharedKeychain::describe(error.status()) + ").");
    }
    EXPECT_EQ(json::parse(vaultText()).get<VaultFile>(), file);
    EXPECT_EQ(keeper.readVaultState(), VaultState::locked);
}

TEST_F(VaultKeeperTest, ADamagedVaultFileFailsWithTheDecoderNotAMismatch) {
    keeper.createVault("pass", std::nullopt);
    // With the key still stored, a damaged file would read as unlocked, and the state check in the
    // loop would fail.
    lock();
    // Three kinds of damage: text that is not JSON, JSON with nothing but a version, and an object
    // with the named fields but a negative iteration count. Each must surface as a JSON error, so
    // that the person is not told the passphrase is wrong.
    for (std::string damaged : {"{not json", R"({"version":1})", R"({"version":1,"kdf":"x","iterations":-1,"salt":"",
"wrappedMasterKey":""})"}) {
        writeFileAtomically(container() / "vault.json", asBytes(damaged), 0600);
        EXPECT_THROW(keeper.unlock("pass"), json::exception) << damaged;
        EXPECT_EQ(keeper.readVaultState(), VaultState::locked);
    }
    fs::remove(container() / "vault.json");
    // An absent file is a third outcome, a system error, distinct from both a damaged file and a
    // wrong passphrase.
    EXPECT_THROW(keeper.unlock("pass"), std::system_error);
    // Without a container nothing can be kept.
    VaultKeeper homeless({std::nullopt, sourceDir(), std::nullopt}, nullptr, testRounds);
    EXPECT_EQ(vaultErrorOf([&] { homeless.createVault("pass", std::nullopt); }), VaultError::Case::noContainer);
    EXPECT_EQ(homeless.readVaultState(), VaultState::none);
}

TEST_F(VaultKeeperTest, SignedInCreationWritesTheAccountCopyThatReadsBack) {
    service.signIn();
    auto created = keeper.createVault("pass", std::nullopt);
    EXPECT_FALSE(created.uploadError);
    auto vault = Vault::fromRecoveryKey(created.recoveryKey);
    auto copy = keeper.accountVault();
    ASSERT_TRUE(copy);
    // The first copy in an empty account gets version 1, and each accepted write adds one, so the
    // passphrase change below brings it to 2.
    EXPECT_EQ(copy->version, 1);
    EXPECT_EQ(copy->keyID, vault.keyID());
    EXPECT_EQ(copy->file, json::parse(vaultText()).get<VaultFile>());
    EXPECT_EQ(Vault::open(copy->file, "pass").keyID(), vault.keyID());

    // A passphrase change follows on the account's copy of the same vault.
    keeper.changePassphrase("pass", "new pass");
    EXPECT_EQ(accountVersion(), 2);
    EXPECT_EQ(Vault::open(accountBlob()->file, "new pass").keyID(), vault.keyID());
    EXPECT_EQ(vaultErrorOf([&] { keeper.changePassphrase("pass", "x"); }), VaultError::Case::mismatch);

    // ...but not on another vault's.
    auto other = Vault::generate();
    // The account now names another vault at version 5. The passphrase change must stay local:
    // overwriting this copy would take away the other vault's sealed key.
    putAccountCopy(other, other.seal("theirs", testRounds), 5);
    keeper.changePassphrase("new pass", "newer pass");
    EXPECT_EQ(accountVersion(), 5);
    EXPECT_EQ(accountBlob()->keyID, other.keyID());
    EXPECT_EQ(keeper.openLocalVault("newer pass").keyID(), vault.keyID());
}

// Agreement covers exactly the copy that was shown. No agreement, or a copy that differs only in
// who updated it, is refused before anything is written here, and the account stays at version 7.
// Passing the copy as read replaces it and gives version 8.
TEST_F(VaultKeeperTest, AnExistingAccountCopyIsReplacedOnlyWhenAgreedTo) {
    service.signIn();
    auto theirs = Vault::generate();
    putAccountCopy(theirs, theirs.seal("theirs", testRounds), 7);
    auto shown = keeper.accountVault();
    ASSERT_TRUE(shown);
    auto otherUpdater = *shown;
    otherUpdater.updatedBy = "Another computer";

    for (const auto& replacing : {std::optional<AccountVault>(), std::optional<AccountVault>(otherUpdater)}) {
        EXPECT_EQ(vaultErrorOf([&] { keeper.createVault("pass", replacing); }), VaultError::Case::accountHasVault);
        EXPECT_EQ(keeper.readVaultState(), VaultState::none);
        EXPECT_EQ(accountVersion(), 7);
    }
    auto created = keeper.createVault("pass", shown);
    EXPECT_EQ(accountVersion(), 8);
    EXPECT_EQ(accountBlob()->keyID, Vault::fromRecoveryKey(created.recoveryKey).keyID());

    // An account without a copy takes the new vault whatever was shown.
    {
        std::lock_guard guard(service.model.mutex);
        service.model.vaultBlob.reset();
        service.model.vaultVersion = 0;
    }
    // Without its file the earlier vault no longer counts, even though its key item is still in
    // the keychain, so the next creation starts from none.
    fs::remove(container() / "vault.json");
    keeper.createVault("pass", shown);
    EXPECT_EQ(accountVersion(), 1);
}

TEST_F(VaultKeeperTest, AFailedAccountCopyKeepsTheVaultHereAndIsRetried) {
    service.signIn();
    // The handler reads this flag at each request, so the test can bring the service back without
    // installing another handler.
    std::atomic<bool> failing{true};
    // Replaces the fixture's own answer to the upload. It accepts any write without looking at the
    // version sent, so refusing a stale base is left to the next test.
    service.service.on("PUT", "/v1/vault", [&](const FakeRequest& request) {
        if (failing) return reply(503, R"({"error":"unavailable","message":"Try later."})");
        std::lock_guard guard(service.model.mutex);
        service.model.vaultBlob = json::parse(request.body).at("blob").get<std::string>();
        return reply(200, json{{"version", ++service.model.vaultVersion}}.dump());
    });
    auto created = keeper.createVault("pass", std::nullopt);
    ASSERT_TRUE(created.uploadError);
    // The version to retry against: 0, because the account held no copy when the vault was made. A
    // signed-out creation leaves this empty instead.
    EXPECT_EQ(created.pendingBase, 0);
    EXPECT_FALSE(created.recoveryKey.empty());
    EXPECT_EQ(keeper.readVaultState(), VaultState::unlocked);
    auto local = keeper.localVault();
    ASSERT_TRUE(local);
    // A retry reports failure as a value and does not throw, so it can be repeated. The vault and
    // its sealed file come from this computer, and no passphrase is needed.
    EXPECT_EQ(keeper.retryUpload(local->first, local->second, 0), VaultKeeper::Upload::failed);

    // The service is back: the retry makes the missing copy.
    failing = false;
    EXPECT_EQ(keeper.retryUpload(local->first, local->second, 0), VaultKeeper::Upload::uploaded);
    ASSERT_TRUE(accountBlob());
    EXPECT_EQ(accountBlob()->keyID, local->first.keyID());
    EXPECT_EQ(accountBlob()->file, local->second);
}

TEST_F(VaultKeeperTest, ARetryNeverOverwritesACopyThatChangedMeanwhile) {
    service.signIn();
    // This vault is never saved here. retryUpload works on the vault and file it is handed, not on
    // what the container holds.
    auto mine = Vault::generate();
    auto mineFile = mine.seal("mine", testRounds);
    auto theirs = Vault::generate();
    putAccountCopy(theirs, theirs.seal("theirs", testRounds), 3);
    // Nothing agreed (backfill): a copy that exists stays.
    EXPECT_EQ(keeper.retryUpload(mine, mineFile, std::nullopt), VaultKeeper::Upload::notNeeded);
    // Agreed to replace version 2, but it is at 3 now.
    EXPECT_EQ(keeper.retryUpload(mine, mineFile, 2), VaultKeeper::Upload::notNeeded);
    EXPECT_EQ(accountBlob()->keyID, theirs.keyID());
    // Still the agreed version: replaced.
    EXPECT_EQ(keeper.retryUpload(mine, mineFile, 3), VaultKeeper::Upload::uploaded);
    EXPECT_EQ(accountBlob()->keyID, mine.keyID());
    EXPECT_EQ(accountVersion(), 4);
}

TEST_F(VaultKeeperTest, AfterTheSessionEndedUnlockGoesThroughTheAccountCopy) {
    auto vault = Vault::generate();
    keeper.saveVault(vault, vault.seal("old", testRounds));
    lock();
    // The flag sits in the container's defaults, not in the "own" ones. While it is set, unlock
    // goes to the account's copy, so "old" is refused below although it would open the local file.
    SharedDefaults(container()).setBool("vaultNeedsAccountUnlock", true);

    // Signed out: nothing to unlock with.
    try {
        keeper.unlock("old");
        ADD_FAILURE() << "unlocked while signed out";
    } catch (const VaultError& error) {
        EXPECT_EQ(error.kind(), VaultError::Case::signInFirst);
        EXPECT_STREQ(error.what(),
                     "This computer was signed out. Sign in to Tarnu (Settings → Account), then unlock with your "
                     "current passphrase.");
    }
    EXPECT_EQ(keeper.readVaultState(), VaultState::locked);
    EXPECT_TRUE(keeper.needsAccountUnlock());

    service.signIn();
    // Signed in but with no copy in the account, the service's own error reaches the caller
    // unchanged, and not as a VaultError.
    auto error = serviceErrorOf([&] { keeper.unlock("old"); });
    EXPECT_EQ(error.status(), 404);
    EXPECT_EQ(error.code(), "no_vault");
    EXPECT_STREQ(error.what(), "Your account has no vault yet.");

    // The passphrase was changed on another computer.
    auto changed = vault.seal("new", testRounds);
    putAccountCopy(vault, changed, 4);
    // vault.json is still sealed with "old" at this point, so a mismatch proves that the account's
    // copy was the one tried. The flag must survive the failure, or the next attempt would fall
    // back to the old file.
    EXPECT_EQ(vaultErrorOf([&] { keeper.unlock("old"); }), VaultError::Case::mismatch);
    EXPECT_TRUE(keeper.needsAccountUnlock());
    // Success does three things: it stores the key, puts the account's file in place of vault.json
    // and clears the flag. Later unlocks can then use the local file with the new passphrase.
    keeper.unlock("new");
    EXPECT_EQ(keeper.readVaultState(), VaultState::unlocked);
    EXPECT_FALSE(keeper.needsAccountUnlock());
    EXPECT_EQ(json::parse(vaultText()).get<VaultFile>(), changed);

    // A copy whose key is not the vault it names is corrupt; so is a blob that does not decode.
    lock();
    auto other = Vault::generate();
    {
        std::lock_guard guard(service.model.mutex);
        // The passphrase "p" does open this file, but the key inside belongs to another vault than
        // the one named. Only comparing the two key IDs can tell.
        service.model.vaultBlob = json(AccountVaultBlob{other.seal("p", testRounds), vault.keyID()}).dump();
    }
    EXPECT_EQ(vaultErrorOf([&] { keeper.unlockWithAccountVault("p"); }), VaultError::Case::corruptAccountVault);
    {
        std::lock_guard guard(service.model.mutex);
        service.model.vaultBlob = "{\"file\":1}";
    }
    EXPECT_EQ(vaultErrorOf([&] { keeper.unlockWithAccountVault("p"); }), VaultError::Case::corruptAccountVault);
    EXPECT_EQ(keeper.readVaultState(), VaultState::locked);
    // Neither corrupt copy may replace the local file, which still opens with the passphrase
    // "new".
    EXPECT_EQ(json::parse(vaultText()).get<VaultFile>(), changed);
}

TEST_F(VaultKeeperTest, RestoringRefusesAnotherVaultAndWritesNothing) {
    service.signIn();
    auto account = Vault::generate();
    putAccountCopy(account, account.seal("p", testRounds), 2);
    // A well-formed key, so it gets past the format check and is refused only because its vault is
    // not the one the account names.
    auto stranger = Vault::generate();
    try {
        keeper.restoreVault(stranger.recoveryKey(), "p");
        ADD_FAILURE() << "restored another vault";
    } catch (const VaultError& error) {
        EXPECT_STREQ(error.what(), "That's a valid recovery key, but not for this drive. Nothing was changed.");
    }
    EXPECT_EQ(keeper.readVaultState(), VaultState::none);
    EXPECT_EQ(accountVersion(), 2);
    // The account's own key restores (no encrypted file listed: the drive test passes) and writes the copy.
    keeper.restoreVault(account.recoveryKey(), "q");
    EXPECT_EQ(keeper.storedVaultKeyID(), account.keyID());
    // One restore is one write, from version 2 to 3. The copy is the same vault sealed anew, so it
    // opens with "q".
    EXPECT_EQ(accountVersion(), 3);
    EXPECT_EQ(Vault::open(accountBlob()->file, "q").keyID(), account.keyID());
}

// A recovery key alone, where the service keeps the account's copy of this
// very vault: that copy is taken as it is, so this computer opens with the
// passphrase the other computers use, and the service is left as it is.
// With no copy anywhere, nothing is written: a new passphrase is then asked.
TEST_F(VaultKeeperTest, ARecoveryKeyAloneTakesTheAccountsCopyWithItsPassphrase) {
    service.signIn();
    auto account = Vault::generate();
    // No copy to adopt is an ordinary answer, false, and not an error. A key for another vault,
    // below, throws instead.
    EXPECT_FALSE(keeper.adoptStoreVault(account.recoveryKey()));
    EXPECT_EQ(keeper.readVaultState(), VaultState::none);

    const auto file = account.seal("the others' passphrase", testRounds);
    putAccountCopy(account, file, 5);
    EXPECT_EQ(vaultErrorOf([&] { keeper.adoptStoreVault(Vault::generate().recoveryKey()); }),
              VaultError::Case::wrongVault);
    EXPECT_EQ(keeper.readVaultState(), VaultState::none);
    ASSERT_TRUE(keeper.adoptStoreVault(account.recoveryKey()));
    EXPECT_EQ(keeper.storedVaultKeyID(), account.keyID());
    EXPECT_EQ(json::parse(vaultText()).get<VaultFile>(), file);
    EXPECT_EQ(keeper.openLocalVault("the others' passphrase").keyID(), account.keyID());
    // Still version 5: adopting only reads from the account. Sealing again would have changed the
    // passphrase for the other computers.
    EXPECT_EQ(accountVersion(), 5);
    EXPECT_EQ(accountBlob()->file, file);
}

TEST_F(VaultKeeperTest, ANewVaultIsRefusedWhileTheDriveHoldsEncryptedFiles) {
    const auto now = std::chrono::system_clock::now();
    // Each catalogue also lists a folder, so the expected answer depends on the file's state alone
    // and not on the list being empty or not.
    auto catalogWith = [&](DriveEntry::State state) {
        auto entry = DriveEntry::newFile(UUID::random(), "a", std::nullopt, StoreDate(now));
        entry.state = state;
        return DriveCatalog{{entry, DriveEntry::newFolder(UUID::random(), "f", std::nullopt, StoreDate(now))}};
    };
    // An absent catalogue and an empty one are different cases: the first leaves no catalog.json
    // on disk, the second writes one that lists nothing.
    struct Case {
        std::optional<DriveCatalog> catalog;
        std::optional<json> config;
        bool holds;
    };
    const json encrypted = {{"name", "e"}, {"size", 1}, {"encryption", {{"fileId", "x"}, {"chunkSize", 1}}}};
    const json plain = {{"name", "p"}, {"size", 1}};
    // Either source is enough to hold the drive. In the catalogue, uploaded and deleting files
    // count and pending ones do not. In config.json an encrypted entry counts even beside an empty
    // catalogue, and an "encryption" that is just the number 1 gives false, not an error.
    const std::vector<Case> cases = {
        {catalogWith(DriveEntry::State::uploaded), std::nullopt, true},
        {catalogWith(DriveEntry::State::deleting), std::nullopt, true},
        {catalogWith(DriveEntry::State::pending), std::nullopt, false},
        {DriveCatalog{}, json{{"files", {plain, encrypted}}}, true},
        {DriveCatalog{}, json{{"files", {plain}}}, false},
        {std::nullopt, json{{"files", {{"encryption", 1}}}}, false},
        {std::nullopt, json{{"files", {encrypted}}}, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Both places are cleared in each round, otherwise a file left by an earlier case could
        // decide a later one.
        fs::remove_all(container() / "Drive");
        fs::remove_all(sourceDir());
        if (cases[i].catalog) {
            fs::create_directories(container() / "Drive");
            writeFileAtomically(container() / "Drive" / "catalog.json", asBytes(cases[i].catalog->encode()), 0644);
        }
        if (cases[i].config) writeConfig(*cases[i].config);
        EXPECT_EQ(keeper.driveHoldsEncryptedFiles(), cases[i].holds) << "case " << i;
    }
    // Relies on the files left by the last case, whose config lists an encrypted file. A case
    // added after it must also hold files, or this creation would succeed.
    try {
        keeper.createVault("p", std::nullopt);
        ADD_FAILURE() << "created over encrypted files";
    } catch (const VaultError& error) {
        EXPECT_STREQ(error.what(),
                     "Your drive already has files locked with your current vault. A new vault couldn't open them. "
                     "Use your recovery key instead.");
    }
    EXPECT_EQ(keeper.readVaultState(), VaultState::none);
}

// A drive's first encrypted file, served by the fault stub.
class DriveTestTest : public VaultKeeperTest {
  protected:
    // Seals only chunk 0, which is all the drive test reads. Its length follows the layout: 10
    // bytes for a file of 10, and 4194304 for one of 104857600. A size of 0 has no chunk 0 and
    // cannot be served this way.
    std::string serve(const Vault& vault, std::uint64_t size, std::int64_t chunkSize, int status = 206) {
        auto cipher = vault.cipher(fileId, size, chunkSize);
        Bytes plain(cipher.layout().plaintextLength(0), 0x41);
        auto sealed = cipher.seal(plain, 0);
        FaultStub::Answer answer;
        answer.status = status;
        answer.body.assign(sealed.begin(), sealed.end());
        stub.script("/object", answer);
        return stub.url("/object");
    }
    // The size and chunk size must equal those given to serve, since the cipher is built from
    // them. Without a URL the entry has no "url" field at all.
    json encryptedEntry(std::uint64_t size, std::int64_t chunkSize, std::optional<std::string> url) const {
        json entry = {{"name", "movie"},
                      {"size", size},
                      {"encryption", {{"fileId", fileId.lowercased()}, {"chunkSize", chunkSize}}}};
        if (url) entry["url"] = *url;
        return entry;
    }

    // One ID for both the sealed chunk and the config entry. If they differed, even the right
    // vault could not open the chunk.
    UUID fileId = UUID::random();
    FaultStub stub;
};

TEST_F(DriveTestTest, TheFirstEncryptedListedFileWithAnAddressIsTried) {
    auto vault = Vault::generate();
    auto url = serve(vault, 10, 4194304);
    writeConfig({{"files",
                  {{{"name", "plain"}, {"size", 5}, {"url", stub.url("/plain")}},
                   encryptedEntry(10, 4194304, std::nullopt),
                   encryptedEntry(10, 4194304, url),
                   encryptedEntry(10, 4194304, "not an address")}}});
    EXPECT_EQ(keeper.vaultOpensDrive(vault), true);
    // A wrong key gives a definite false, which is not the same as the empty answer for a drive
    // that cannot be tested.
    EXPECT_EQ(keeper.vaultOpensDrive(Vault::generate()), false);
    auto requests = stub.requests();
    // One request for each of the two calls: the plain file and the entry without an address are
    // passed over, and the entry after the tried one is not asked for.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/object");
    // The range covers the sealed chunk, not the plain one. Here sealing adds 28 bytes, so 10
    // bytes become 38, numbered 0 to 37.
    EXPECT_EQ(headerValue(requests[0].headers, "Range"), "bytes=0-37");

    // A restore with a key that does not open the drive changes nothing.
    auto stranger = Vault::generate();
    serve(vault, 10, 4194304);
    EXPECT_EQ(vaultErrorOf([&] { keeper.restoreVault(stranger.recoveryKey(), "p"); }), VaultError::Case::wrongVault);
    EXPECT_EQ(keeper.readVaultState(), VaultState::none);
}

TEST_F(DriveTestTest, AWholeChunkIsAskedForOfABigFile) {
    auto vault = Vault::generate();
    writeConfig({{"files", {encryptedEntry(104857600, 4194304, serve(vault, 104857600, 4194304))}}});
    EXPECT_EQ(keeper.vaultOpensDrive(vault), true);
    ASSERT_EQ(stub.requests().size(), 1u);
    // The file has 25 chunks, but only the first is fetched: 4194304 plus 28 is 4194332 bytes, so
    // the last one is number 4194331.
    EXPECT_EQ(headerValue(stub.requests()[0].headers, "Range"), "bytes=0-4194331");
}

// An empty answer means that the key could be neither confirmed nor ruled out. Returning false
// here would make a restore refuse a recovery key that may be right.
TEST_F(DriveTestTest, AnUntestableDriveGivesNoAnswer) {
    auto vault = Vault::generate();
    const std::vector<json> configs = {
        json{{"cacheLimitMB", 10}},                                                     // no "files"
        json{{"files", {{{"name", "x"}, {"url", "http://127.0.0.1:1/"}}}}},             // no "size"
        json{{"files", {encryptedEntry(10, 4194304, std::nullopt)}}},                   // no address
        json{{"files", {encryptedEntry(0, 4194304, stub.url("/object"))}}},             // no chunk 0
        json{{"files", {{{"name", "p"}, {"size", 3}, {"url", stub.url("/object")}}}}},  // nothing encrypted
    };
    for (const auto& config : configs) {
        writeConfig(config);
        EXPECT_EQ(keeper.vaultOpensDrive(vault), std::nullopt) << config.dump();
    }
    // Some entries do point at the stub, so this shows that they were ruled out from the config
    // alone, before any request.
    EXPECT_TRUE(stub.requests().empty());
    fs::remove(sourceDir() / "config.json");
    EXPECT_EQ(keeper.vaultOpensDrive(vault), std::nullopt);
}

TEST_F(DriveTestTest, AServerThatIgnoresTheRangeIsStoppedAtItsHead) {
    auto vault = Vault::generate();
    writeConfig({{"files", {encryptedEntry(10, 4194304, stub.url("/object"))}}});
    // The whole object, slowly: read to the end it would take minutes.
    FaultStub::Answer whole;
    whole.status = 200;
    // 64 MiB in pieces of 64 KiB makes 1024 pieces, and at 200 ms each the whole body would take
    // about 205 seconds.
    whole.body = FaultStub::pattern(64 << 20);
    whole.pieceSize = 64 << 10;
    whole.delayBetweenPieces = std::chrono::milliseconds(200);
    stub.script("/object", whole);
    // The 200 status shows that the range was not honoured, so the body is no evidence about the
    // key: the answer is empty, not false.
    EXPECT_EQ(keeper.vaultOpensDrive(vault), std::nullopt);
}

}  // namespace
}  // namespace tarnu::test
