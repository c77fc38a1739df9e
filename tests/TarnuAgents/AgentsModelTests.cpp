#include "AgentsTest.h"
#include "TarnuCore/Drive/DriveClientError.h"
#include "TarnuCore/Scopes/FolderScope.h"
#include "TarnuCore/Scopes/ScopeError.h"

namespace tarnu::test {
namespace {

using namespace std::chrono_literals;
using Stage = AgentsModel::Stage;
using Round = AgentsModel::Round;

class AgentsModelTest : public AgentsTest {};

TEST_F(AgentsModelTest, PassesComeThirtySecondsApartThreeWhileATokenShowsAndNeverTwoAtOnce) {
    AgentsModel model(services());
    ticked(model);
    EXPECT_EQ(model.lastRound(), agentsNow);

    struct Case {
        std::chrono::seconds after;  // since the last pass began
        bool withToken;
        bool starts;
    };
    const Case cases[] = {{29s, false, false}, {30s, false, true}, {2s, true, false}, {3s, true, true}};
    for (const auto& c : cases) {
        const Date last = model.lastRound();
        clock = last + c.after;
        model.setMade(c.withToken ? std::optional(AgentsModel::Made{UUID::random(), "x", "TARNU-JOIN-x"})
                                  : std::nullopt);
        ticked(model);
        EXPECT_EQ(model.lastRound(), c.starts ? last + c.after : last) << c.after.count() << "s " << c.withToken;
    }

    // A pass held at the service: later ticks start nothing, however long it takes.
    model.setMade(std::nullopt);
    give(model);
    service->hold();
    advance(60s);
    bool ended = false;
    model.tickThen([&] { ended = true; });
    ASSERT_TRUE(service->waitHeld());
    ASSERT_TRUE(runUntil([&] { return model.running(); }));
    const Date started = model.lastRound();
    advance(120s);
    ticked(model);
    EXPECT_EQ(model.lastRound(), started);
    service->release();
    ASSERT_TRUE(runUntil([&] { return ended; }));
    EXPECT_FALSE(model.running());

    // Signed out: nothing starts and the pass stays due.
    signedIn = false;
    advance(60s);
    ticked(model);
    EXPECT_EQ(model.lastRound(), started);
    signedIn = true;
    ticked(model);
    EXPECT_EQ(model.lastRound(), clock.load());
}

TEST_F(AgentsModelTest, EachStageGetsItsCallsInAPass) {
    AgentsModel model(services());
    const auto made = give(model);
    EXPECT_EQ(model.row(made.id)->stage(clock.load()), Stage::waiting);

    // Waiting with nobody joined: a pairing check and another read of the list.
    auto scopeReads = [&] {
        int reads = 0;
        for (const auto& call : store->calls()) reads += call.find("scopes.enc") != std::string::npos;
        return reads;
    };
    int before = scopeReads();
    advance(30s);
    ticked(model);
    EXPECT_EQ(service->memory.count("scope"), 1);
    EXPECT_EQ(scopeReads() - before, 3);  // the pass's, the check's and the second
    EXPECT_TRUE(model.rounds().empty());

    // The computer joins: the pass records it and the refresh shows it joined.
    const Bytes key = join(made);
    advance(30s);
    ticked(model);
    EXPECT_EQ(model.row(made.id)->stage(clock.load()), Stage::joined);
    EXPECT_TRUE(model.rounds().empty());

    // Joined, awaiting the key check: the pairing check only, which asks
    // the service nothing and reads no list again.
    before = scopeReads();
    const int asked = service->memory.count("scope");
    advance(30s);
    ticked(model);
    EXPECT_EQ(service->memory.count("scope"), asked);
    EXPECT_EQ(service->memory.count("putKey"), 0);
    EXPECT_EQ(scopeReads() - before, 2);

    // Let in while the key grant fails: finishing; the next pass grants and
    // runs the round at once.
    service->refuse("putKey");
    finish([&](auto done) { model.letIn(made.id, key, done); });
    EXPECT_EQ(*model.lastError(), "service refused putKey");
    refreshed(model);
    EXPECT_EQ(model.row(made.id)->stage(clock.load()), Stage::finishing);
    advance(30s);
    ticked(model);
    EXPECT_EQ(model.row(made.id)->stage(clock.load()), Stage::live);
    EXPECT_EQ(model.rounds().at(made.id), Round::done(clock.load(), 0));
    EXPECT_EQ(model.row(made.id)->round, Round::done(clock.load(), 0));

    // Live: a round on every pass, no pairing check.
    const int pairings = service->memory.count("scope");
    advance(30s);
    ticked(model);
    EXPECT_EQ(service->memory.count("scope"), pairings);
}

TEST_F(AgentsModelTest, RoundsRecordDoneOnceKeepFailuresThroughUnchangedRoundsAndLogEachFailureOnce) {
    AgentsModel model(services());
    const auto made = live(model);
    EXPECT_TRUE(model.rounds().empty());  // the let-in's own round records nothing

    auto pass = [&] {
        advance(30s);
        ticked(model);
        return model.rounds().at(made.id);
    };
    // The first round of the run records done though it changed nothing.
    const Date first = clock.load() + 30s;
    EXPECT_EQ(pass(), Round::done(first, 0));
    EXPECT_EQ(pass(), Round::done(first, 0));

    failStoreKeys(FolderScope::bridgeKey(made.id));
    const Round failed = pass();
    EXPECT_EQ(failed.kind, Round::Kind::failed);
    EXPECT_EQ(failed.message, "The store could not be reached.");
    const Round again = pass();
    EXPECT_EQ(again, Round::failed(clock.load(), "The store could not be reached."));
    EXPECT_GT(again.at, failed.at);
    EXPECT_EQ(logged(), std::vector<std::string>{"agents: site: The store could not be reached."});

    // Nothing changed since the last good round: the failure stays.
    failStoreKeys("");
    EXPECT_EQ(pass(), again);
    EXPECT_EQ(model.row(made.id)->round, again);

    // The agent's change comes in: done with its count, and one line.
    const ScopeRecord record = stored(made.id);
    Workspace scoped =
        ScopeBridge::scopeWorkspace(FolderScope::make(made.id, ScopeAccess::write, record.keys, 0), base);
    ScopeBridge::scopedClient(scoped, SyncDevice{"agent", "Agent"}).makeFolder("from-agent");
    const Round brought = pass();
    EXPECT_EQ(brought, Round::done(clock.load(), 1));
    EXPECT_EQ(logged().back(), "agents: 1 change(s) from site brought into the drive");
    EXPECT_TRUE(owner.client(drive, SyncDevice{"owner", "Owner"}).snapshot().resolve("Projects/Site/from-agent"));
}

TEST_F(AgentsModelTest, RefreshListsRowsInOrderWithTheirPlaces) {
    const Date t = agentsNow - 3600s;
    auto revokedNew = record("revoked new", t + 50s);
    revokedNew.revoked = t + 60s;
    auto expiredOld = record("expired old", t + 5s);
    expiredOld.expires = t + 10s;
    auto waitingOld = record("waiting old", t + 1s);
    auto joinedNew = record("joined new", t + 40s);
    joinedNew.agent = agentNamed("box", t + 41s);
    joinedNew.confirmed = false;
    auto gone = record("gone", t + 20s);
    gone.folderId = UUID::random();
    auto sameTimeA = record("same a", t + 30s), sameTimeB = record("same b", t + 30s);
    writeRecords({revokedNew, expiredOld, waitingOld, joinedNew, gone, sameTimeA, sameTimeB});

    // A second drive whose catalogue does not open is left out quietly.
    const DriveInfo broken = owner.create("Broken", agentsNow);
    base->putObject(owner.manifestKey(broken.id), toBytes("not a catalogue"));

    AgentsModel model(services());
    model.setLastError("old");
    refreshed(model);
    ASSERT_TRUE(model.rows());
    std::vector<std::string> labels;
    for (const auto& row : *model.rows()) labels.push_back(row.record.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"joined new", "same a", "same b", "gone", "waiting old", "revoked new",
                                                "expired old"}));
    EXPECT_FALSE(model.lastError());
    EXPECT_EQ(model.row(waitingOld.id)->path, "Reports");
    EXPECT_EQ(model.row(waitingOld.id)->driveName, drive.name);
    EXPECT_FALSE(model.row(gone.id)->path);
    EXPECT_FALSE(model.row(gone.id)->driveName);
    EXPECT_EQ(model.row(revokedNew.id)->stage(clock.load()), Stage::revoked);
    EXPECT_EQ(model.row(expiredOld.id)->stage(clock.load()), Stage::expired);

    ASSERT_EQ(model.folders().size(), 1u);
    EXPECT_EQ(model.folders()[0].drive.id, drive.id);
    EXPECT_EQ(model.folders()[0].paths, (std::vector<std::string>{"Projects", "Projects/item 9", "Projects/item 10",
                                                                  "Projects/Site", "Reports"}));

    // The list unreadable: the error, the rows kept.
    failStoreKeys("scopes.enc");
    refreshed(model);
    EXPECT_EQ(model.lastError(), "The store could not be reached.");
    EXPECT_EQ(model.rows()->size(), 7u);
    failStoreKeys("");

    // Signed out: no rows, no message.
    signedIn = false;
    refreshed(model);
    EXPECT_FALSE(model.rows());
    EXPECT_EQ(model.lastError(), "The store could not be reached.");
}

// A workspace always lists its main drive; with its catalogue unreadable no
// drive can be given from, and every record still has its row.
TEST_F(AgentsModelTest, WithoutAReadableDriveEveryRecordStillHasARow) {
    writeRecords({record("a", agentsNow)});
    failStoreKeys(owner.manifestKey(drive.id));
    AgentsModel model(services());
    refreshed(model);
    ASSERT_TRUE(model.rows());
    ASSERT_EQ(model.rows()->size(), 1u);
    EXPECT_FALSE((*model.rows())[0].path);
    EXPECT_FALSE((*model.rows())[0].driveName);
    EXPECT_TRUE(model.folders().empty());
    EXPECT_FALSE(model.lastError());
}

TEST_F(AgentsModelTest, GiveLetInAndRevokeReportTheirFailures) {
    AgentsModel model(services());

    signedIn = false;
    finish([&](auto done) { model.give("Reports", drive, ScopeAccess::read, "r", std::nullopt, done); });
    EXPECT_EQ(model.lastError(), "Sign in and unlock your vault first.");
    EXPECT_FALSE(model.made());
    signedIn = true;

    finish([&](auto done) { model.give("Nowhere", drive, ScopeAccess::read, "r", std::nullopt, done); });
    EXPECT_EQ(model.lastError(), DriveClientError::notFound("Nowhere").what());
    EXPECT_FALSE(model.made());

    const auto made = give(model, "Reports", "reports");
    EXPECT_TRUE(made.token.starts_with("TARNU-JOIN-"));
    EXPECT_FALSE(model.lastError());
    join(made);
    advance(30s);
    ticked(model);
    ASSERT_EQ(model.row(made.id)->stage(clock.load()), Stage::joined);

    // Another computer's key than the one on screen is refused.
    const Bytes otherKey = IdentityKey::generate().publicKey();
    finish([&](auto done) { model.letIn(made.id, otherKey, done); });
    EXPECT_EQ(model.lastError(), ScopeError::badJoin().what());
    EXPECT_EQ(stored(made.id).confirmed, false);

    // Signed out, let-in and revoke change nothing.
    signedIn = false;
    finish([&](auto done) { model.letIn(made.id, model.row(made.id)->record.agent->publicKey, done); });
    finish([&](auto done) { model.revoke(made.id, done); });
    EXPECT_EQ(model.lastError(), ScopeError::badJoin().what());
    EXPECT_FALSE(stored(made.id).revoked);
    signedIn = true;

    service->refuse("revoke");
    finish([&](auto done) { model.revoke(made.id, done); });
    EXPECT_EQ(model.lastError(), "service refused revoke");
    EXPECT_TRUE(model.made());

    // Revoking another scope keeps the token; revoking its own clears it.
    const auto other = AgentsModel::Made{made.id, made.label, made.token};
    const auto second = give(model, "Projects/Site", "site");
    model.setMade(other);
    finish([&](auto done) { model.revoke(second.id, done); });
    EXPECT_EQ(model.made(), other);
    finish([&](auto done) { model.revoke(made.id, done); });
    EXPECT_FALSE(model.made());
    EXPECT_FALSE(model.lastError());
    EXPECT_EQ(model.row(made.id)->stage(clock.load()), Stage::revoked);
}

TEST_F(AgentsModelTest, PreviewingKeepsTheDemoValues) {
    AgentsModel model(services());
    model.setPreviewing(true);
    std::vector<AgentsModel::Row> demo{{record("demo", agentsNow), "Demo", "Work", std::nullopt}};
    model.setRows(demo);
    model.setLastError("shown");
    refreshed(model);
    ticked(model);
    EXPECT_EQ(model.rows(), demo);
    EXPECT_EQ(model.lastError(), "shown");
    EXPECT_EQ(model.lastRound(), Date::min());
}

TEST_F(AgentsModelTest, TheVaultKeyAndTheDeviceName) {
    EXPECT_TRUE(AgentsModel::openPersonal(Bytes(32, 7), base));
    EXPECT_FALSE(AgentsModel::openPersonal(Bytes(31, 7), base));
    EXPECT_FALSE(AgentsModel::openPersonal(std::nullopt, base));
    EXPECT_EQ(AgentsModel::deviceFrom(std::nullopt, std::nullopt), (SyncDevice{"computer", "Computer", std::nullopt}));
    EXPECT_EQ(AgentsModel::deviceFrom("d1", "box"), (SyncDevice{"d1", "box", std::nullopt}));
}

}  // namespace
}  // namespace tarnu::test
