// A person's records carried between computers of one account: each computer
// a team service of its own (key store, state folder, device) over the same
// account store, vault and service.

#include <gtest/gtest.h>

#include "TarnuCore/Teams/ForkError.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TeamServiceTestSupport.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace test;

const SyncDevice first{"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0", "First", std::nullopt};
const SyncDevice second{"9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d", "Second", std::nullopt};
const SyncDevice third{"3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f", "Third", std::nullopt};

// The ForkError `call` throws; a test failure when it throws none.
template <class F>
std::optional<ForkError::Case> forkErrorOf(F&& call) {
    try {
        call();
    } catch (const ForkError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no fork error";
    return std::nullopt;
}

class RecordsTransfer : public TeamServiceTest {
  public:
    struct Computer {
        std::shared_ptr<RecordingKeychain> keychain = std::make_shared<RecordingKeychain>();
        std::unique_ptr<TemporaryFolder> folder = std::make_unique<TemporaryFolder>();
        std::shared_ptr<TarnuTeamService> teams;
    };

    // A computer of the person with nothing of its own yet.
    Computer computer(const SyncDevice& device) {
        Computer c;
        c.teams = relaunch(c, device);
        return c;
    }
    // The same computer as the next launch finds it.
    std::shared_ptr<TarnuTeamService> relaunch(const Computer& c, const SyncDevice& device) {
        return std::make_shared<TarnuTeamService>(api, store, vault, device, c.folder->path() / "Reencrypt", c.keychain,
                                                  false, nullptr, nullptr,
                                                  [this] { return Date(std::chrono::seconds(now)); });
    }
    // The account store loses its copy of the record, so another computer
    // has no records to load.
    void dropStoreCopy() { store->deleteObject(TarnuTeamService::identityObjectKey); }

    TeamWorkspace workspace(const std::string& id) {
        for (const auto& row : api->teams())
            if (row.id == id) return row.workspace();
        throw std::runtime_error("no team " + id);
    }

    // Two teams the person is in; the first computer anchors both at their
    // heads, then the service serves the second only up to its first two
    // changes.
    void setTheScene(Computer& on) {
        kept.add(owner, meWith(0x11), TeamRole::member);
        cut.add(cutOwner, meWith(0x11), TeamRole::member);
        cut.invite(cutOwner, "i1", TeamRole::member, LogInviteKind::email, 4'000'000'000);
        serve(kept);
        serve(cut);
        publish(identityWith(0x11));
        putKeychain(recordWith(0x11));
        on.keychain = keychain;
        on.teams = relaunch(on, first);
        auto gate = on.teams->anchorGate(false);
        for (const auto* team : {&kept, &cut})
            gate->verifiedTeam(on.teams->readTeamLog(team->workspaceId()).log, Anchoring::read);
        std::vector<LogObject> shorter(cut.objects().begin(), cut.objects().begin() + 2);
        std::lock_guard lock(fake.model.mutex);
        fake.model.teamLogs[cut.workspaceId()] = shorter;
    }

    TeamLogBuilder kept{owner};
    const LogPersonKeys cutOwner = logPerson("owner-2", 0x52);
    TeamLogBuilder cut{cutOwner};
};

TEST_F(RecordsTransfer, ASecondComputerRestoresTheKeysWithItsOwnDeviceAndOnlyHeadsTheServiceHolds) {
    Computer one = computer(first);
    setTheScene(one);
    const Bytes file = one.teams->exportRecords();
    const IdentityRecord exported = one.teams->anchorRecord();
    ASSERT_EQ(exported.anchor.teams.count(cut.workspaceId()), 1u);
    // The file is not the store copy's form: neither passes for the other.
    EXPECT_THROW(IdentityRecord::open(file, *vault, IdentityRecord::storePurpose), std::exception);

    dropStoreCopy();
    Computer two = computer(second);
    EXPECT_EQ(two.teams->recordsState(), RecordsState::missing);
    two.teams->restoreRecords(file);

    EXPECT_EQ(two.teams->recordsState(), RecordsState::ok);
    const IdentityRecord restored = two.teams->anchorRecord();
    EXPECT_TRUE(restored.sameKeys(identityWith(0x11)));
    EXPECT_EQ(restored.deviceId, anchorDeviceId(second));
    EXPECT_NE(restored.deviceId, exported.deviceId);
    ASSERT_EQ(restored.anchor.teams.count(kept.workspaceId()), 1u);
    EXPECT_EQ(restored.anchor.teams.at(kept.workspaceId()), exported.anchor.teams.at(kept.workspaceId()));
    EXPECT_EQ(restored.anchor.teams.count(cut.workspaceId()), 0u) << "the service no longer holds that head";
    EXPECT_GT(restored.anchor.counter, exported.anchor.counter);
    EXPECT_TRUE(two.teams->identityKey(false).signingPublicKey() == identityWith(0x11).signingPublicKey());

    // Kept across launches, and back in the account store.
    auto again = relaunch(two, second);
    EXPECT_EQ(again->recordsState(), RecordsState::ok);
    EXPECT_EQ(again->anchorRecord().anchor.teams, restored.anchor.teams);
    ASSERT_TRUE(storeCopy());
    EXPECT_TRUE(storeCopy()->sameKeys(identityWith(0x11)));

    // A computer with records takes none, and never starts over.
    EXPECT_EQ(forkErrorOf([&] { two.teams->restoreRecords(file); }), ForkError::Case::recordsPresent);
    EXPECT_EQ(forkErrorOf([&] { one.teams->startOverWithNewKeys(); }), ForkError::Case::recordsPresent);
    EXPECT_TRUE(one.teams->anchorRecord().sameKeys(identityWith(0x11)));
}

TEST_F(RecordsTransfer, FilesThatAreNotThisAccountsCurrentRecordsRestoreNothing) {
    Computer one = computer(first);
    setTheScene(one);
    const Bytes file = one.teams->exportRecords();
    const IdentityRecord record = one.teams->anchorRecord();
    dropStoreCopy();

    Bytes changed = file;
    changed[changed.size() / 2] ^= 0x01;
    const Vault otherVault(SymmetricKey(Bytes(32, 0x32)));
    Bytes huge(4 * 1024 * 1024 + 1, 0x5a);
    struct Case {
        const char* name;
        Bytes file;
        ForkError::Case refusal;
        bool rekeyed = false;  // a team's history replaced the file's keys since
    };
    const std::vector<Case> cases = {
        {"another account's", record.seal(otherVault, labels::recordsTransfer), ForkError::Case::badRecords},
        {"one byte changed", changed, ForkError::Case::badRecords},
        {"the store copy's form", record.seal(*vault, IdentityRecord::storePurpose), ForkError::Case::badRecords},
        {"far too large", huge, ForkError::Case::badRecords},
        {"empty", {}, ForkError::Case::badRecords},
        {"superseded keys", file, ForkError::Case::recordsSuperseded, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rekeyed) {
            kept.identity(meWith(0x11), meWith(0x11).rekeyed(0x21));
            std::lock_guard lock(fake.model.mutex);
            fake.model.teamLogs[kept.workspaceId()] = kept.objects();
        }
        Computer other = computer(second);
        EXPECT_EQ(forkErrorOf([&] { other.teams->restoreRecords(c.file); }), c.refusal);
        EXPECT_EQ(other.keychain->writes + other.keychain->localWrites, 0) << "nothing is written";
        EXPECT_FALSE(other.teams->loadedGate());
        EXPECT_NE(other.teams->recordsState(), RecordsState::ok);
        EXPECT_FALSE(storeCopy());
    }
}

TEST_F(RecordsTransfer, StartingOverPublishesNewKeysWithNoAnchorsAndTheTeamAsksToRejoin) {
    Computer one = computer(first);
    setTheScene(one);
    dropStoreCopy();

    Computer three = computer(third);
    EXPECT_EQ(three.teams->recordsState(), RecordsState::missing);
    three.teams->startOverWithNewKeys();

    EXPECT_EQ(three.teams->recordsState(), RecordsState::ok);
    const IdentityRecord record = three.teams->anchorRecord();
    EXPECT_FALSE(record.sameKeys(identityWith(0x11)));
    EXPECT_TRUE(record.anchor.teams.empty());
    EXPECT_FALSE(record.anchor.legacy);
    EXPECT_EQ(record.deviceId, anchorDeviceId(third));
    EXPECT_FALSE(fs::exists(three.teams->firstTimeMarker(me)));

    nlohmann::json published;
    {
        std::lock_guard lock(fake.model.mutex);
        ASSERT_TRUE(fake.model.identity);
        published = *fake.model.identity;
    }
    for (const char* key : {"publicKey", "signingKey"}) {
        const std::string text = published.at(key).get<std::string>();
        EXPECT_EQ(text.size(), 44u) << key;
        EXPECT_EQ(base64Decode(text).value_or(Bytes{}).size(), 32u) << key;
    }
    EXPECT_EQ(*base64Decode(published["publicKey"].get<std::string>()), record.identity.publicKey());
    EXPECT_EQ(*base64Decode(published["signingKey"].get<std::string>()), record.identity.signingPublicKey());
    ASSERT_TRUE(storeCopy());
    EXPECT_TRUE(storeCopy()->sameKeys(record.identity));

    // The verified history still lists the old keys.
    EXPECT_TRUE(three.teams->forkStatus(workspace(kept.workspaceId())).rejoin);
    EXPECT_TRUE(relaunch(three, third)->anchorRecord().sameKeys(record.identity));
}

// What a computer without records of its own finds in the account store.
TEST_F(RecordsTransfer, AStoreCopyThatStillOpensMeansTheRecordsWereRolledBack) {
    Computer one = computer(first);
    setTheScene(one);
    ASSERT_TRUE(storeCopy());
    const Bytes stored = store->getObject(TarnuTeamService::identityObjectKey, std::nullopt).data;
    const Vault otherVault(SymmetricKey(Bytes(32, 0x32)));
    struct Case {
        const char* name;
        std::function<void()> scene;
        RecordsState state;
    };
    const std::vector<Case> cases = {
        {"none", [&] { dropStoreCopy(); }, RecordsState::missing},
        {"another vault's",
         [&] {
             store->putObject(TarnuTeamService::identityObjectKey,
                              one.teams->anchorRecord().seal(otherVault, IdentityRecord::storePurpose));
         },
         RecordsState::missing},
        // It opens, but a team's history has replaced its keys since.
        {"superseded",
         [&] {
             store->putObject(TarnuTeamService::identityObjectKey, stored);
             kept.identity(meWith(0x11), meWith(0x11).rekeyed(0x21));
             std::lock_guard lock(fake.model.mutex);
             fake.model.teamLogs[kept.workspaceId()] = kept.objects();
         },
         RecordsState::rolledBack},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.scene();
        EXPECT_EQ(computer(second).teams->recordsState(), c.state);
    }
}

// A key store that refuses every write, as a locked or full one does.
class RefusingKeychain final : public MemoryAnchorKeychain {
  public:
    void write(ByteView, const std::string&) override { throw std::runtime_error("the key store refused the item"); }
};

// Records this computer is to go on from count only once its key store holds
// them: a refused write fails the restore and the start over alike.
TEST_F(RecordsTransfer, AKeyStoreThatRefusesTheRecordsFailsRestoreAndStartOver) {
    Computer one = computer(first);
    setTheScene(one);
    const Bytes file = one.teams->exportRecords();
    dropStoreCopy();
    for (const bool restore : {true, false}) {
        SCOPED_TRACE(restore ? "restore" : "start over");
        TemporaryFolder folder;
        auto keychain = std::make_shared<RefusingKeychain>();
        auto other =
            std::make_shared<TarnuTeamService>(api, store, vault, second, folder.path() / "Reencrypt", keychain, false,
                                               nullptr, nullptr, [this] { return Date(std::chrono::seconds(now)); });
        EXPECT_THROW(restore ? other->restoreRecords(file) : other->startOverWithNewKeys(), std::runtime_error);
        EXPECT_FALSE(other->loadedGate());
        EXPECT_FALSE(keychain->read(anchorAccount(me)));
        // A start over has put its new record in the account store already.
        if (restore) {
            EXPECT_EQ(other->recordsState(), RecordsState::missing);
        }
        dropStoreCopy();
    }
}

TEST_F(RecordsTransfer, ExportNeedsRecordsInOrderHere) {
    Computer one = computer(first);
    setTheScene(one);
    dropStoreCopy();
    Computer two = computer(second);
    EXPECT_EQ(teamErrorOf([&] { two.teams->exportRecords(); }), TeamError::Case::recordsMissing);
}

}  // namespace
}  // namespace tarnu
