// The vault in the person's own object store: it keeps a copy (the
// account's, without a service account), so that a second computer with the
// same store keys opens the same drive, a recovery key brings back a lost
// passphrase, and no computer ever makes a second vault over a store that
// holds one.

#include <gtest/gtest.h>

#include "Tarnu/App/VaultKeeper.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCrypto/Manifest.h"
#include "support/InMemoryObjectStore.h"
#include "support/ServiceFixture.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

// Few rounds keep the tests quick; the rounds do not change what is tested.
constexpr std::uint32_t testRounds = 1000;
const std::string copyKey(StoreVaultCopy::key);

template <class F>
std::optional<VaultError::Case> vaultErrorOf(F&& call) {
    try {
        call();
    } catch (const VaultError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// One computer: its own container, the shared store.
struct Computer {
    Computer(const fs::path& root, std::shared_ptr<ObjectStore> store, std::shared_ptr<TarnuAPI> api)
        : container(root),
          keeper({root, root / "volume", root / "own", [store] { return store; }}, std::move(api), testRounds) {}

    std::string vaultText() const {
        std::error_code error;
        auto bytes = readFile(container / "vault.json", error);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }
    void lock() const {
        SharedKeychain keychain(container);
        keychain.remove(keychain.query(personalKeyAccount));
    }

    fs::path container;
    VaultKeeper keeper;
};

class VaultKeeperStore : public ::testing::Test {
  protected:
    std::optional<StoreVaultCopy> storedCopy() const {
        auto bytes = memory->contents(copyKey);
        if (!bytes) return std::nullopt;
        return StoreVaultCopy::decode(*bytes);
    }

    TemporaryFolder folder;
    std::shared_ptr<InMemoryObjectStore> memory = std::make_shared<InMemoryObjectStore>();
    // The service nobody here signs in to.
    ServiceFixture service;
    std::shared_ptr<TarnuAPI> client = service.makeClient(true);
    Computer first{folder.path() / "first", memory, client};
    Computer second{folder.path() / "second", memory, client};
};

TEST_F(VaultKeeperStore, ASecondComputerOpensTheFirstOnesVaultAndNeverMakesItsOwn) {
    auto created = first.keeper.createVault("first passphrase", std::nullopt);
    EXPECT_FALSE(created.storeCopyOwed);
    const Vault vault = Vault::fromRecoveryKey(created.recoveryKey);

    // The copy is the sealed file that vault.json holds, and nothing else.
    auto copy = storedCopy();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->keyID, vault.keyID());
    EXPECT_EQ(nlohmann::json(copy->file).dump(), first.vaultText());
    const auto bytes = *memory->contents(copyKey);
    const std::string text(bytes.begin(), bytes.end());
    for (const std::string& secret :
         {created.recoveryKey, std::string("first passphrase"), hexLower(vault.masterKey().bytes())})
        EXPECT_EQ(text.find(secret), std::string::npos);

    // The second computer is refused a vault of its own, and the wrong
    // passphrase writes nothing there.
    EXPECT_EQ(vaultErrorOf([&] { second.keeper.createVault("second passphrase", std::nullopt); }),
              VaultError::Case::storeHasVault);
    EXPECT_EQ(vaultErrorOf([&] { second.keeper.unlockWithStoreCopy("second passphrase"); }),
              VaultError::Case::mismatch);
    EXPECT_EQ(second.keeper.readVaultState(), VaultState::none);
    EXPECT_EQ(*memory->contents(copyKey), bytes);

    second.keeper.unlockWithStoreCopy("first passphrase");
    EXPECT_EQ(second.keeper.readVaultState(), VaultState::unlocked);
    EXPECT_EQ(second.keeper.storedVaultKeyID(), vault.keyID());
    EXPECT_FALSE(second.keeper.isVaultCreatedHere(vault));
    second.lock();
    EXPECT_NO_THROW(second.keeper.unlock("first passphrase"));
}

TEST_F(VaultKeeperStore, ACopyChangedInAnyByteIsDamagedAndOnlyTheRecoveryKeyOpensIt) {
    auto created = first.keeper.createVault("first passphrase", std::nullopt);
    const Bytes good = *memory->contents(copyKey);
    for (std::size_t at = 0; at < good.size(); ++at) {
        Bytes bad = good;
        bad[at] ^= 0x01;
        ASSERT_THROW(StoreVaultCopy::decode(bad), DamagedVaultCopy) << "byte " << at;
    }
    Bytes bad = good;
    // Inside the wrapped key: without the digest this would read as a wrong passphrase.
    const std::string text(good.begin(), good.end());
    bad[text.find("wrappedMasterKey") + 25] ^= 0x01;
    memory->putObject(copyKey, bad);
    EXPECT_EQ(second.keeper.storeVault()->kind, StoreVaultRead::Kind::damaged);
    EXPECT_EQ(vaultErrorOf([&] { second.keeper.unlockWithStoreCopy("first passphrase"); }),
              VaultError::Case::damagedStoreCopy);
    EXPECT_EQ(vaultErrorOf([&] { second.keeper.createVault("second passphrase", std::nullopt); }),
              VaultError::Case::damagedStoreCopy);
    EXPECT_EQ(second.keeper.readVaultState(), VaultState::none);
    EXPECT_EQ(*memory->contents(copyKey), bad);

    // The recovery key repairs the copy with a new passphrase.
    second.keeper.restoreVault(created.recoveryKey, "new passphrase");
    auto copy = storedCopy();
    ASSERT_TRUE(copy);
    EXPECT_NO_THROW(Vault::open(copy->file, "new passphrase"));
}

TEST_F(VaultKeeperStore, TheRecoveryKeyResealsTheStoreCopyFirstAndOnlyForItsOwnDrive) {
    auto created = first.keeper.createVault("first passphrase", std::nullopt);
    const Vault vault = Vault::fromRecoveryKey(created.recoveryKey);
    memory->putObject("manifest.enc", Manifest{}.seal(vault));
    const Bytes before = *memory->contents(copyKey);

    const std::string stranger = Vault::generate().recoveryKey();
    struct Case {
        std::string name;
        std::string recoveryKey;
        VaultError::Case error;
    };
    const Case refusals[] = {
        {"not a key", "TARNU-nonsense", VaultError::Case::badRecoveryKey},
        {"another vault's key", stranger, VaultError::Case::wrongVault},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vaultErrorOf([&] { second.keeper.restoreVault(c.recoveryKey, "new passphrase"); }), c.error);
        EXPECT_EQ(*memory->contents(copyKey), before);
        EXPECT_EQ(second.keeper.readVaultState(), VaultState::none);
    }
    // With the copy gone, the store's catalogue still tells another vault's key.
    memory->deleteObject(copyKey);
    EXPECT_EQ(vaultErrorOf([&] { second.keeper.restoreVault(stranger, "new passphrase"); }),
              VaultError::Case::wrongVault);
    EXPECT_FALSE(memory->contents(copyKey));
    memory->putObject(copyKey, before);

    // A store that fails the write leaves this computer as it was.
    auto faulty = std::make_shared<FaultyObjectStore>(memory);
    Computer third(folder.path() / "third", faulty, client);
    faulty->beforeCall = [&](int, const std::string& operation) {
        if (operation == "conditionalPut") throw R2Error::http(500, "InternalError", "PUT");
    };
    EXPECT_ANY_THROW(third.keeper.restoreVault(created.recoveryKey, "new passphrase"));
    EXPECT_EQ(third.keeper.readVaultState(), VaultState::none);
    faulty->beforeCall = nullptr;

    second.keeper.restoreVault(created.recoveryKey, "new passphrase");
    EXPECT_EQ(second.keeper.storedVaultKeyID(), vault.keyID());
    auto copy = storedCopy();
    ASSERT_TRUE(copy);
    EXPECT_EQ(nlohmann::json(copy->file).dump(), second.vaultText());
    EXPECT_EQ(vaultErrorOf([&] {
                  Computer(folder.path() / "fourth", memory, client).keeper.unlockWithStoreCopy("first passphrase");
              }),
              VaultError::Case::mismatch);
    Computer fourth(folder.path() / "fourth", memory, client);
    fourth.keeper.unlockWithStoreCopy("new passphrase");
    EXPECT_EQ(fourth.keeper.storedVaultKeyID(), vault.keyID());
    // The first computer keeps its key and its own file.
    EXPECT_EQ(first.keeper.storedVaultKeyID(), vault.keyID());
    EXPECT_NO_THROW(first.keeper.openLocalVault("first passphrase"));

    // A passphrase change there goes to the store too, and says so: the
    // store's copy is the account's here.
    EXPECT_TRUE(first.keeper.changePassphrase("first passphrase", "third passphrase").uploaded);
    EXPECT_NO_THROW(Vault::open(storedCopy()->file, "third passphrase"));
}

TEST_F(VaultKeeperStore, OfTwoComputersCreatingAtOnceOneWinsAndTheOtherKeepsNothing) {
    // The second computer's write comes right after the first computer's
    // whole creation: it read an empty store, and its condition now fails.
    auto faulty = std::make_shared<FaultyObjectStore>(memory);
    Computer racer(folder.path() / "racer", faulty, client);
    std::optional<VaultKeeper::Saved> winner;
    faulty->beforeCall = [&](int, const std::string& operation) {
        if (operation == "conditionalPut" && !winner)
            winner = first.keeper.createVault("first passphrase", std::nullopt);
    };
    EXPECT_EQ(vaultErrorOf([&] { racer.keeper.createVault("racer passphrase", std::nullopt); }),
              VaultError::Case::storeHasVault);
    ASSERT_TRUE(winner);
    EXPECT_EQ(racer.keeper.readVaultState(), VaultState::none);
    EXPECT_EQ(storedCopy()->keyID, Vault::fromRecoveryKey(winner->recoveryKey).keyID());
    racer.keeper.unlockWithStoreCopy("first passphrase");
    EXPECT_EQ(racer.keeper.storedVaultKeyID(), storedCopy()->keyID);
}

TEST_F(VaultKeeperStore, AStoreThatCannotBeReadGetsNoVaultAndOneThatTakesNoCopyGetsItLater) {
    auto faulty = std::make_shared<FaultyObjectStore>(memory);
    Computer offline(folder.path() / "offline", faulty, client);
    // Wrong keys and a store that is away read alike: it may hold a drive,
    // so no vault is made at all.
    for (int status : {403, 503}) {
        SCOPED_TRACE(status);
        faulty->beforeCall = [status](int, const std::string&) { throw R2Error::http(status, "Refused", "GET"); };
        EXPECT_EQ(vaultErrorOf([&] { offline.keeper.createVault("offline passphrase", std::nullopt); }),
                  VaultError::Case::storeUnreadable);
        EXPECT_EQ(offline.keeper.readVaultState(), VaultState::none);
        EXPECT_FALSE(memory->contents(copyKey));
    }

    // Read, but the copy's write fails: the vault is made and the copy owed.
    faulty->beforeCall = [](int, const std::string& operation) {
        if (operation == "conditionalPut") throw R2Error::http(503, "SlowDown", "PUT");
    };
    auto created = offline.keeper.createVault("offline passphrase", std::nullopt);
    EXPECT_TRUE(created.storeCopyOwed);
    faulty->beforeCall = [](int, const std::string&) { throw R2Error::http(503, "SlowDown", "GET"); };
    EXPECT_EQ(offline.keeper.readVaultState(), VaultState::unlocked);
    auto local = offline.keeper.localVault();
    ASSERT_TRUE(local);
    EXPECT_EQ(offline.keeper.retryStoreCopy(local->first, local->second), VaultKeeper::Upload::failed);

    faulty->beforeCall = nullptr;
    EXPECT_EQ(offline.keeper.retryStoreCopy(local->first, local->second), VaultKeeper::Upload::uploaded);
    EXPECT_EQ(storedCopy()->keyID, local->first.keyID());
    // Another computer's copy stays.
    memory->putObject(copyKey, StoreVaultCopy{"other", local->second}.encode());
    EXPECT_EQ(offline.keeper.retryStoreCopy(local->first, local->second), VaultKeeper::Upload::notNeeded);
    EXPECT_EQ(storedCopy()->keyID, "other");

    // A store that already holds a drive without a copy is not given a new vault.
    memory->deleteObject(copyKey);
    memory->putObject("manifest.enc", Manifest{}.seal(Vault::generate()));
    EXPECT_EQ(vaultErrorOf([&] { second.keeper.createVault("second passphrase", std::nullopt); }),
              VaultError::Case::driveInUse);
    EXPECT_FALSE(memory->contents(copyKey));
}

TEST_F(VaultKeeperStore, AKeeperWithoutAServiceClientKeepsNoCopyAnywhere) {
    // The developer self-test's isolated keeper restores and refuses vaults
    // of its own: none of them may reach the store other computers open.
    const fs::path root = folder.path() / "isolated";
    const VaultKeeper isolated({root, root / "volume", std::nullopt, [this] { return memory; }}, nullptr, testRounds);
    auto created = isolated.createVault("isolated passphrase", std::nullopt);
    isolated.restoreVault(created.recoveryKey, "another passphrase");
    EXPECT_FALSE(memory->contents(copyKey));
    EXPECT_FALSE(isolated.storeVault());
}

// Signed in, files kept with store keys of one's own still go to that store,
// so it keeps the vault that seals them beside the account's copy: another
// computer on that store never makes a second one, and a vault the account
// refuses leaves no copy behind.
TEST_F(VaultKeeperStore, SignedInTheStoreOfOnesOwnKeysKeepsTheDrivesVaultBesideTheAccount) {
    service.signIn();
    Computer signedIn(folder.path() / "signed-in", memory, client);
    const auto created = signedIn.keeper.createVault("passphrase one", std::nullopt);
    EXPECT_TRUE(created.uploaded);
    EXPECT_FALSE(created.storeCopyOwed);
    const Vault vault = Vault::fromRecoveryKey(created.recoveryKey);
    ASSERT_TRUE(storedCopy());
    EXPECT_EQ(storedCopy()->keyID, vault.keyID());
    signedIn.keeper.changePassphrase("passphrase one", "passphrase two");
    EXPECT_EQ(nlohmann::json(storedCopy()->file).dump(), signedIn.vaultText());
    {
        std::lock_guard guard(service.model.mutex);
        ASSERT_TRUE(service.model.vaultBlob);
        EXPECT_EQ(nlohmann::json::parse(*service.model.vaultBlob).get<AccountVaultBlob>().file, storedCopy()->file);
    }

    const auto bytes = *memory->contents(copyKey);
    EXPECT_EQ(vaultErrorOf([&] { second.keeper.createVault("another passphrase", std::nullopt); }),
              VaultError::Case::storeHasVault);
    EXPECT_EQ(*memory->contents(copyKey), bytes);
    second.keeper.unlockWithStoreCopy("passphrase two");
    EXPECT_EQ(second.keeper.storedVaultKeyID(), vault.keyID());

    // An empty store of its own, and an account that holds a vault already.
    auto empty = std::make_shared<InMemoryObjectStore>();
    Computer third(folder.path() / "third", empty, client);
    EXPECT_EQ(vaultErrorOf([&] { third.keeper.createVault("a third passphrase", std::nullopt); }),
              VaultError::Case::accountHasVault);
    EXPECT_FALSE(empty->contents(copyKey));
    EXPECT_EQ(third.keeper.readVaultState(), VaultState::none);
}

}  // namespace
}  // namespace tarnu::test
