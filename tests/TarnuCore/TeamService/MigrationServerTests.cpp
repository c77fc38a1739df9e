// Upgrading a team made before signed history, each person on a team service
// of their own over the team fake: planning and writing, the status each
// computer shows, the owner's confirmation, the refusals a member's computer
// meets, and abandoning and redoing a bad upgrade.

#include <gtest/gtest.h>

#include "MigrationFixture.h"
#include "TarnuCore/Collaboration/CommentKeys.h"
#include "TarnuCore/Collaboration/TeamSigner.h"
#include "TarnuCore/TeamService/ForkStore.h"
#include "TarnuCrypto/DriveKey.h"

namespace tarnu {
namespace {

using namespace test;

const std::string redone = "Acme's upgrade was redone by its owner or admins. Switch to the new history?";
const std::string trouble =
    "Tarnu's service isn't answering correctly for Acme. Your files are safe; nothing was changed.";
std::string refused(const std::string& reason) {
    return "Acme's signed history doesn't match what this computer has (" + reason +
           "). Nothing was changed; ask an admin to redo the upgrade.";
}
std::string logRefusal(const std::string& code) { return "That change doesn't fit the history (" + code + ")."; }

Bytes genesisHash(const std::vector<LogObject>& log) {
    return TeamLog::check(log, LegacyTeamTest::team).entries().front().hash();
}

class MigrationTest : public LegacyTeamTest {
  public:
    std::optional<Bytes> anchoredGenesis(const std::string& id) {
        auto anchor = people.at(id).teams->anchorGate(false)->team(team);
        return anchor ? std::optional<Bytes>(anchor->genesis) : std::nullopt;
    }
    std::optional<std::string> line(const std::string& id) {
        return people.at(id).teams->migrationStatus(people.at(id).workspace(team)).line("Acme");
    }
    // The team keys a person's context holds, by version.
    std::map<std::int64_t, Bytes> heldKeys(const std::string& id) {
        auto context = people.at(id).teams->context(people.at(id).workspace(team));
        std::map<std::int64_t, Bytes> held;
        for (auto v : context.workspace.keyVersions()) {
            const auto vault = context.workspace.vaultForKeyVersion(v);
            held.emplace(v, Bytes(vault->masterKey().bytes().begin(), vault->masterKey().bytes().end()));
        }
        return held;
    }
    void load(std::initializer_list<const char*> ids) {
        for (const char* id : ids) ASSERT_TRUE(people.at(id).teams->teamLog(people.at(id).workspace(team))) << id;
    }
};

// An admin plans and writes; every computer's status line; the owner
// confirms through four moved logs (five end in service trouble); a code
// compared at the seq of an older status no longer counts.
TEST_F(MigrationTest, AdminWritesEachComputerShowsItAndTheOwnerConfirms) {
    // A's own list entry is stale (another computer's keys); the service
    // asks for a new key.
    writeList([&](MemberList& list) {
        list.put(MemberList::Entry::make(adminA, "admin-a@example.com", identityWith(7), Date{}));
    });
    {
        std::lock_guard lock(fake.mutex);
        fake.teams.at(team).rotationNeeded = true;
    }
    auto& a = (*this)[adminA];
    const MigrationPlan plan = a.teams->migrationPlan(a.workspace(team), {});
    EXPECT_EQ(list().entry(adminA)->signingKeyData(), a.identity().signingPublicKey()) << "rewritten by planning alone";
    EXPECT_TRUE(log().empty());

    std::vector<std::pair<std::string, TeamWorkspace::Role>> people;
    for (const auto& person : plan.people) people.emplace_back(person.userId, person.role);
    EXPECT_EQ(people,
              (std::vector<std::pair<std::string, TeamWorkspace::Role>>{{ownerId, TeamWorkspace::Role::owner},
                                                                        {adminA, TeamWorkspace::Role::admin},
                                                                        {adminB, TeamWorkspace::Role::admin},
                                                                        {member1, TeamWorkspace::Role::member}}));
    EXPECT_EQ(plan.people[1].fingerprint, a.identity().fingerprint());
    EXPECT_EQ(plan.leftOut, std::vector<std::string>{"member-2@example.com"});
    EXPECT_EQ(plan.versions, (std::vector<std::int64_t>{1, 2}));
    EXPECT_TRUE(plan.rotates);
    EXPECT_FALSE(plan.writerIsOwner);

    MigrationPlan renamed = plan;
    renamed.team.name = "Acme Ltd";
    EXPECT_EQ(sentenceOf([&] { a.teams->migrate(a.workspace(team), renamed, {}); }),
              refused("the team changed since its members were shown"));
    EXPECT_TRUE(log().empty());

    const MigrationStatus written = a.teams->migrate(a.workspace(team), plan, {});
    // Genesis, the adds of B and the first member, then the new key.
    EXPECT_EQ(log().size(), 5u);
    EXPECT_TRUE(written.migrated);
    EXPECT_FALSE(written.confirmed);
    EXPECT_EQ(heldKeys(adminA).size(), 3u);

    EXPECT_EQ(line(adminA), "Waiting for owner@example.com to confirm Acme's upgrade.");
    EXPECT_EQ(line(ownerId), "Confirm Acme's upgrade: check its members and their roles.");
    EXPECT_EQ(
        line(adminB),
        "Waiting for owner@example.com to confirm Acme's upgrade. Until then, check its history code with an admin.");
    EXPECT_EQ(line(member1), line(adminB));
    // Left out, and the list is sealed under the key they never got.
    EXPECT_EQ(sentenceOf([&] { line(member2); }),
              "You don't have the key for Acme yet. Ask an admin to invite you again.");
    const MigrationStatus before = (*this)[adminB].teams->migrationStatus((*this)[adminB].workspace(team));
    ASSERT_TRUE(before.seq);
    EXPECT_EQ(*before.seq, 3);

    auto& owner = (*this)[ownerId];
    {
        std::lock_guard lock(fake.mutex);
        fake.movedAnswers = 5;
    }
    EXPECT_EQ(sentenceOf([&] { owner.teams->confirmMigration(owner.workspace(team), false); }), trouble);
    EXPECT_EQ(log().size(), 5u);
    {
        std::lock_guard lock(fake.mutex);
        fake.movedAnswers = 4;
    }
    const MigrationStatus confirmed = owner.teams->confirmMigration(owner.workspace(team), false);
    EXPECT_TRUE(confirmed.confirmed);
    EXPECT_TRUE(confirmed.checked);
    EXPECT_EQ(confirmed.seq, 6);
    EXPECT_EQ(line(ownerId), std::nullopt);
    // Confirmed by the owner and no different from the list: nothing left to compare.
    EXPECT_EQ(line(adminB), std::nullopt);

    auto& b = (*this)[adminB];
    EXPECT_EQ(sentenceOf([&] { b.teams->checkedMigration(b.workspace(team), *before.seq); }), trouble);
    b.teams->checkedMigration(b.workspace(team), 6);
    auto anchor = b.teams->anchorGate(false)->team(team);
    ASSERT_TRUE(anchor);
    EXPECT_TRUE(anchor->checked);
}

// Upgrades a member's computer refuses, each with its sentence, anchoring
// nothing: the block is written by hand as a faulty or hostile writer would.
TEST_F(MigrationTest, AMembersComputerRefusesAFaultyUpgrade) {
    const auto personOf = [&](const std::string& id, const IdentityKey& identity) {
        return LogPerson{id, id.substr(2) + "@example.com", identity.publicKey(), identity.signingPublicKey()};
    };
    const auto hashOf = [&](std::int64_t v) {
        const auto hash = TeamKeyGrant::keyHash(keys.at(v));
        return KeyVersionHash{v, Bytes(hash.begin(), hash.end())};
    };
    struct Case {
        std::string name;
        std::function<void(LogPerson& owner, std::optional<LogPerson>& writer, std::vector<KeyVersionHash>& k,
                           LogPerson& bInBlock, std::string& by, std::optional<IdentityKey>& signer)>
            change;
        std::string sentence;
    };
    const IdentityKey stranger = identityWith(9);
    const Bytes v2Hash = hashOf(2).hash;
    const std::vector<Case> cases{
        {"a held version left out", [&](auto&, auto&, auto& k, auto&, auto&, auto&) { k = {hashOf(1)}; },
         "This computer has a key version the upgrade of Acme didn't include (version 2, hash " + base64Encode(v2Hash) +
             "). Send this to an admin so they can redo it."},
        {"a fake owner",
         [&](auto& owner, auto&, auto&, auto&, auto&, auto& signer) {
             owner = personOf(ownerId, stranger);
             signer = stranger;
         },
         refused("its owner isn't the owner in the team's list")},
        {"a writer who is a member",
         [&](auto&, auto& writer, auto&, auto&, auto& by, auto& signer) {
             by = member1;
             writer = personOf(member1, (*this)[member1].identity());
             signer = (*this)[member1].identity();
         },
         refused("it wasn't written by an owner or admin in the team's list")},
        {"this computer left out", [&](auto&, auto&, auto&, auto& b, auto&, auto&) { b = personOf(adminB, stranger); },
         refused("your own entry isn't your key")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogPerson owner = personOf(ownerId, (*this)[ownerId].identity());
        std::optional<LogPerson> writer;
        std::vector<KeyVersionHash> k{hashOf(1), hashOf(2)};
        LogPerson b = personOf(adminB, (*this)[adminB].identity());
        std::string by = ownerId;
        std::optional<IdentityKey> signer;
        c.change(owner, writer, k, b, by, signer);
        const IdentityKey key = signer.value_or((*this)[ownerId].identity());

        TeamLog written(team);
        written.append(TarnuTeamService::signEntry(
            TeamLogEntry{std::nullopt, 1, std::nullopt, 1'700'000'000, by,
                         TeamOp{TeamOp::Genesis{Bytes(32, 1), owner, k, "Acme", std::string(team), writer}}},
            key));
        const auto head = *written.head();
        written.append(TarnuTeamService::signEntry(TeamLogEntry{std::string(team), 2, head.hash, 1'700'000'001, by,
                                                                TeamOp{TeamOp::Add{b, TeamRole::admin, std::nullopt}}},
                                                   key));
        {
            std::lock_guard lock(fake.mutex);
            auto& t = fake.teams.at(team);
            t.log.clear();
            for (const auto& entry : written.entries()) t.log.push_back(LogObject::fromBytes(entry.bytes, entry.sig));
        }
        auto& computer = (*this)[adminB];
        EXPECT_EQ(sentenceOf([&] { computer.teams->teamLog(computer.workspace(team)); }), c.sentence);
        EXPECT_EQ(anchoredGenesis(adminB), std::nullopt);
    }
}

// A proposes, B approves on B's computer, A redoes; a redo stopped after
// posting finishes on A's computer started again; the others load the
// redone upgrade, switch, and keep their keys and fork store.
TEST_F(MigrationTest, AdminsAbandonAndRedoAndTheOthersSwitch) {
    auto& a = (*this)[adminA];
    auto& b = (*this)[adminB];
    a.teams->migrate(a.workspace(team), std::nullopt, {});
    const Bytes first = genesisHash(log());
    load({ownerId, adminB, member1});
    const auto keysBefore = heldKeys(member1);
    const auto forksBefore = (*this)[member1].teams->forkStore().record();

    const Abandon proposal = a.teams->proposeAbandon(a.workspace(team), "wrong list");
    EXPECT_EQ(proposal.genesis, first);
    EXPECT_EQ(sentenceOf([&] { a.teams->redoMigration(a.workspace(team), proposal, {}, {}); }),
              logRefusal("threshold"));
    EXPECT_EQ(posted(), std::nullopt) << "A's approval alone posts nothing";

    const LogApproval approval = b.teams->approveAbandon(proposal, b.workspace(team));
    {
        std::lock_guard lock(fake.mutex);
        fake.teams.at(team).failAppendsAt = 0;
    }
    EXPECT_NE(sentenceOf([&] { a.teams->redoMigration(a.workspace(team), proposal, {approval}, {}); }), "no error");
    ASSERT_TRUE(posted());
    EXPECT_TRUE(log().empty()) << "the service dropped the abandoned upgrade";
    EXPECT_EQ(anchoredGenesis(adminA), first) << "the old anchor is kept until a new genesis is in";
    {
        std::lock_guard lock(fake.mutex);
        fake.teams.at(team).failAppendsAt.reset();
    }

    // A's computer started again: its saved record still anchors the old upgrade.
    auto again = std::make_shared<TarnuTeamService>(a.api, std::make_shared<ServiceObjectStore>(a.api), testVault(),
                                                    SyncDevice{"device-" + a.id, "Computer", std::nullopt},
                                                    folder.path() / a.id, a.keychain, false, nullptr, nullptr, nullptr);
    const MigrationStatus status = again->redoMigration(a.workspace(team), std::nullopt, {}, {});
    EXPECT_TRUE(status.migrated);
    ASSERT_EQ(log().size(), 3u);
    const Bytes second = genesisHash(log());
    EXPECT_NE(second, first);
    EXPECT_EQ(again->anchorGate(false)->team(team)->genesis, second);

    for (const char* id : {ownerId, adminB, member1}) {
        SCOPED_TRACE(id);
        auto& person = (*this)[id];
        EXPECT_EQ(sentenceOf([&] { person.teams->teamLog(person.workspace(team)); }), redone);
        person.teams->switchToRedoneMigration(person.workspace(team));
        EXPECT_EQ(anchoredGenesis(id), second);
        auto view = person.teams->teamLog(person.workspace(team));
        ASSERT_TRUE(view);
        EXPECT_FALSE(view->conflict);
        EXPECT_EQ(sentenceOf([&] { person.teams->switchToRedoneMigration(person.workspace(team)); }), trouble)
            << "the record no longer names what this computer anchored";
    }
    EXPECT_EQ(heldKeys(member1), keysBefore);
    EXPECT_EQ((*this)[member1].teams->forkStore().record(), forksBefore);
}

// Approvals are refused before signing for a record of another team, of
// another upgrade or proposed by a plain member; a member who files their own
// key under the owner's id in the old list cannot make an abandon that any
// computer takes.
TEST_F(MigrationTest, AnAbandonNobodyMaySignIsRefusedEverywhere) {
    auto& a = (*this)[adminA];
    auto& b = (*this)[adminB];
    auto& m1 = (*this)[member1];
    a.teams->migrate(a.workspace(team), std::nullopt, {});
    load({ownerId, adminB, member1});
    const Bytes first = genesisHash(log());

    const Abandon proposal = a.teams->proposeAbandon(a.workspace(team), "wrong list");
    Abandon otherTeam = proposal;
    otherTeam.team = "fedcba9876543210fedcba9876543210";
    Abandon otherGenesis = proposal;
    otherGenesis.genesis = Bytes(32, 7);
    const Abandon byMember = m1.teams->proposeAbandon(m1.workspace(team), "mine");
    for (const Abandon* record : std::vector<const Abandon*>{&otherTeam, &otherGenesis, &byMember})
        EXPECT_EQ(sentenceOf([&] { b.teams->approveAbandon(*record, b.workspace(team)); }), logRefusal("badApproval"));

    // The forgery: the owner's entry with the member's signing key, and a
    // record "by the owner" the member signed.
    const IdentityKey forger = m1.identity();
    writeList([&](MemberList& list) {
        list.put(MemberList::Entry::make(ownerId, "owner@example.com", (*this)[ownerId].identity().publicKey(),
                                         ByteView(forger.signingPublicKey()), Date{}));
    });
    Abandon forged{team, first, "forged", 1'700'000'000, ownerId, {}};
    forged.approvals = {forged.approval(ownerId, forger.signingKey)};
    m1.api->postAbandon(team, forged.signedWith(forger.signingKey));
    ASSERT_TRUE(log().empty());

    for (const char* id : {ownerId, adminA, adminB}) {
        SCOPED_TRACE(id);
        auto& person = (*this)[id];
        EXPECT_NE(sentenceOf([&] { person.teams->teamLog(person.workspace(team)); }), redone);
        EXPECT_EQ(sentenceOf([&] { person.teams->switchToRedoneMigration(person.workspace(team)); }), trouble);
        EXPECT_EQ(anchoredGenesis(id), first);
    }
}

// The service asks for a new key with the upgrade: it ends as written, with
// the team's comments moved under that key, which the second member, left
// out, never got.
TEST_F(MigrationTest, AnUpgradeThatMakesANewKeyMovesTheCommentsUnderIt) {
    {
        std::lock_guard lock(fake.mutex);
        fake.teams.at(team).rotationNeeded = true;
    }
    const Workspace before = legacyWorkspace();
    Comment comment;
    comment.id = CommentKeys::newId();
    comment.driveId = UUID::random();
    comment.itemId = UUID::random();
    comment.author = ownerId;
    comment.created = Date(std::chrono::seconds(1'700'000'000));
    comment.text = "before the upgrade";
    const TeamSigner signer{
        ownerId, (*this)[ownerId].identity(), SyncDevice{"device-x", "Computer", std::nullopt}, std::nullopt, {}};
    const std::string key = CommentKeys::key(team, comment.driveId, comment.itemId, comment.id);
    bucket->putObject(key, before.sealComment(comment, signer));
    fake.service.on("GET", std::string("/v1/workspaces/") + team + "/comments/keys",
                    FakeResponse{200, nlohmann::json{{"keys", nlohmann::json::array({key})}}.dump()});
    auto opens = [&](const Workspace& w) {
        const auto stored = bucket->getObject(key, std::nullopt);
        const auto opened =
            w.openComment(stored.data, comment.id, comment.author, comment.driveId, comment.itemId, std::nullopt);
        return opened && opened->comment.text == comment.text;
    };
    ASSERT_TRUE(opens(before));

    auto& a = (*this)[adminA];
    const MigrationPlan plan = a.teams->migrationPlan(a.workspace(team), {});
    ASSERT_TRUE(plan.rotates);
    const MigrationStatus written = a.teams->migrate(a.workspace(team), plan, {});
    EXPECT_TRUE(written.migrated);
    const auto held = heldKeys(adminA);
    ASSERT_EQ(held.size(), 3u);
    EXPECT_FALSE(opens(before));
    EXPECT_TRUE(opens(Workspace::shared(team, bucket, held)));
}

// The owner's write cut after two adds: the member not yet added waits,
// another admin's upgrade is refused, and the owner's second write appends
// the rest, which the members then accept.
TEST_F(MigrationTest, ACutWriteIsCompletedByTheSameWriter) {
    auto& owner = (*this)[ownerId];
    {
        std::lock_guard lock(fake.mutex);
        fake.teams.at(team).failAppendsAt = 3;
    }
    EXPECT_NE(sentenceOf([&] { owner.teams->migrate(owner.workspace(team), std::nullopt, {}); }), "no error");
    EXPECT_EQ(log().size(), 3u);
    {
        std::lock_guard lock(fake.mutex);
        fake.teams.at(team).failAppendsAt.reset();
    }
    EXPECT_EQ(line(member1), "Acme's member list isn't signed yet. An admin can upgrade it.");
    auto& b = (*this)[adminB];
    EXPECT_EQ(sentenceOf([&] { b.teams->migrate(b.workspace(team), std::nullopt, {}); }),
              refused("it already has signed history"));

    const MigrationPlan plan = owner.teams->migrationPlan(owner.workspace(team), {});
    EXPECT_TRUE(plan.writerIsOwner);
    const MigrationStatus status = owner.teams->migrate(owner.workspace(team), plan, {});
    EXPECT_TRUE(status.confirmed);
    // Genesis, the adds of A, B and the first member, the confirmation.
    EXPECT_EQ(log().size(), 5u);
    EXPECT_EQ(sentenceOf([&] { owner.teams->migrate(owner.workspace(team), std::nullopt, {}); }),
              refused("it already has signed history"));
    for (const char* id : {adminA, adminB, member1}) {
        SCOPED_TRACE(id);
        const auto shown = (*this)[id].teams->migrationStatus((*this)[id].workspace(team));
        EXPECT_TRUE(shown.migrated);
        EXPECT_TRUE(shown.confirmed);
        EXPECT_TRUE(shown.checked) << "written by the owner with no differences: nothing to compare";
    }
}

}  // namespace
}  // namespace tarnu
