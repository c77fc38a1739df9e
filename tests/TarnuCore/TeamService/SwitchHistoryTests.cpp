// Moving onto the history a team's owner kept: the anchors moved by their
// tables, the left history's changes listed to redo, the banners forgotten,
// and a key store that refuses the moved anchor stopping the switch before
// anything records it.

#include <gtest/gtest.h>

#include <functional>

#include "TarnuCore/Teams/ForkError.h"
#include "TeamContextFixture.h"

namespace tarnu::test {
namespace {

// Each person takes a different byte, so the four sign with keys of their own and an entry by one
// of them cannot pass for another's.
const LogPersonKeys admin2 = logPerson("admin-2", 0x62), newcomer = logPerson("newcomer", 0x66),
                    other = logPerson("other", 0x67), late = logPerson("late", 0x68);

// ---- The anchors' tables --------------------------------------------------------

// Three shared entries (key version 2 made at 3), then the kept side makes
// version 3 at 4 and 5.
struct KeptHistory {
    // The builder writes entry 1 itself, so these four calls become entries 2 to 5. A version is
    // only pending at 2 and 4 and enters the state's keys at 3 and 5. Both tests of
    // movedTeamAnchor count on these positions, so another call in between would shift their
    // expected numbers.
    KeptHistory() {
        log.keyPending(owner, 2, {"owner"}, 0x21);
        log.key(owner, 2, 0x21);
        log.keyPending(owner, 3, {"owner"}, 0x33);
        log.key(owner, 3, 0x33);
    }
    // Replaying through the check gives the test states derived from verified entries, one per
    // entry, which is what the size of 5 below confirms.
    TeamLog replayed() const { return TeamLog::check(log.objects(), log.workspaceId()); }
    TeamLogBuilder log{owner};
};

// Runs one anchor through movedTeamAnchor with different split points. The last entry both
// histories share is the base: the one before the split, or entry 1 when the split is at 1. Each
// version's basis becomes the lower of its old value and the base, and sealable the lower of its
// old value and the newest version made by the base.
TEST(MovedTeamAnchor, BasisAndSealableFollowWhatBothHistoriesAgreeOn) {
    const KeptHistory kept;
    const TeamLog k = kept.replayed();
    ASSERT_EQ(k.states().size(), 5u);
    struct Case {
        const char* name;
        std::int64_t forkSeq;
        std::optional<AnchorBasis> basis;
        std::optional<std::int64_t> sealable;
        AnchorBasis movedBasis;
        std::optional<std::int64_t> movedSealable;
    };
    // Version 3 rests on entry 4, the one value here that a split at 4 has to lower: its base is
    // 3, so 4 becomes 3 while 1 and 3 stay. A split at 5 has base 4 and leaves all three as they
    // are.
    const AnchorBasis old{{"1", 1}, {"2", 3}, {"3", 4}};
    // Worked for sealable 3: a split at 4 gives the lower of 3 and 2, so 2; starting from 1 gives
    // 1, since a move does not raise it. Having no value is kept apart from a low one and stays
    // empty, whereas an absent basis is filled with the base for each version.
    const std::vector<Case> cases{
        // Base at 3 holds 1 and 2; 3 came after the split: cap, and never sealable.
        {"split at 4", 4, old, 3, {{"1", 1}, {"2", 3}, {"3", 3}}, 2},
        {"no sealable stays none", 4, old, std::nullopt, {{"1", 1}, {"2", 3}, {"3", 3}}, std::nullopt},
        {"sealable only goes down", 4, old, 1, {{"1", 1}, {"2", 3}, {"3", 3}}, 1},
        {"no earlier basis takes the cap", 4, std::nullopt, 3, {{"1", 3}, {"2", 3}, {"3", 3}}, 2},
        // Fork seq 1 uses the state at 1 (only version 1 there).
        {"split at 1", 1, old, 3, {{"1", 1}, {"2", 1}, {"3", 1}}, 1},
        // Fork seq 5 uses the state at 4, where 3 is still pending.
        {"split at 5", 5, old, 3, {{"1", 1}, {"2", 3}, {"3", 4}}, 2},
    };
    for (const auto& c : cases) {
        // This head has the kept log's seq, 5, but another hash, so a move that compared or copied
        // the seq alone would fail the head check below.
        AnchorTeam anchor(*k.hash(1), AnchorHead(LogHead{5, Bytes(32, 0xaa)}), true);
        anchor.basis = c.basis;
        anchor.sealable = c.sealable;
        anchor.trustService = true;
        const auto moved = TarnuTeamService::movedTeamAnchor(anchor, k, c.forkSeq);
        EXPECT_EQ(moved.basis, c.movedBasis) << c.name;
        EXPECT_EQ(moved.sealable, c.movedSealable) << c.name;
        // The head goes to the kept log's last entry wherever the split lies, while genesis and
        // the two flags are carried over from the old anchor.
        EXPECT_EQ(moved.head, AnchorHead(*k.head())) << c.name;
        EXPECT_EQ(moved.genesis, anchor.genesis) << c.name;
        EXPECT_TRUE(moved.checked && moved.trustService) << c.name;
    }
}

// The made key and the code check are each compared with the kept log by value: the key's bytes
// for its version, the check's hash at its seq. Each one that differs is cleared, not adjusted.
TEST(MovedTeamAnchor, MadeKeyAndCodeCheckStayOnlyWhereTheKeptHistoryHoldsThem) {
    const KeptHistory kept;
    const TeamLog k = kept.replayed();
    // Taken from the last state because version 3 enters the keys at entry 5; the state at 4 does
    // not hold it yet.
    const Bytes v3 = *k.states().back().k.find(3);
    AnchorTeam anchor(*k.hash(1), AnchorHead(LogHead{5, Bytes(32, 0xaa)}), false);

    anchor.made = AnchorMade{3, v3};
    anchor.check = AnchorCheck{2, *k.hash(2), 10};
    // The split is at 4 and version 3 was made after it, yet the made key stays: what counts is
    // that the kept log holds the same bytes for that version, not when it got them. The check at
    // 2 stays because the hash of entry 2 matches.
    auto moved = TarnuTeamService::movedTeamAnchor(anchor, k, 4);
    EXPECT_EQ(moved.made, anchor.made);
    EXPECT_EQ(moved.check, anchor.check);

    anchor.made = AnchorMade{3, Bytes(32, 0x01)};  // re-keyed on the kept side
    anchor.check = AnchorCheck{4, Bytes(32, 0x02), 10};
    moved = TarnuTeamService::movedTeamAnchor(anchor, k, 4);
    EXPECT_FALSE(moved.made);
    EXPECT_FALSE(moved.check);
}

// movedDriveAnchor returns nothing when the anchor should be left alone, so an empty result means
// "no move", not an error. The cases are a head still in the log, a head that is gone, another
// genesis, and a log with no entries.
TEST(MovedDriveAnchor, OnlyADriveOfTheSameGenesisWhoseHeadIsGoneMoves) {
    TeamLogBuilder t{owner};
    t.add(owner, late, TeamRole::member);
    DriveLogBuilder d{t};
    d.genesis(owner, {{"owner", DriveRole::editor}});
    d.add(owner, "late", DriveRole::viewer);
    const TeamLog team = TeamLog::check(t.objects(), t.workspaceId());
    const DriveLog replayed = DriveLog::check(d.objects(), team, DriveLogBuilder::defaultAccess);
    ASSERT_EQ(replayed.states().size(), 2u);
    const Bytes genesis = *replayed.hash(1);

    // The anchored head is the log's own last entry, so there is nothing to move and sealable 1
    // would be lost for no reason.
    AnchorDrive held(genesis, AnchorHead(*replayed.head()));
    held.sealable = 1;
    EXPECT_FALSE(TarnuTeamService::movedDriveAnchor(held, replayed));

    // Same seq as the log's second entry but another hash: the log is long enough, yet the entry
    // this computer anchored is not in it.
    AnchorDrive gone(genesis, AnchorHead(LogHead{2, Bytes(32, 0x0b)}));
    gone.sealable = 1;
    gone.made = AnchorMade{1, Bytes(32, 1)};
    gone.check = AnchorCheck{2, Bytes(32, 0x0b), 5};
    const auto moved = TarnuTeamService::movedDriveAnchor(gone, replayed);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->genesis, genesis);
    EXPECT_EQ(moved->head, AnchorHead(*replayed.head()));
    // A moved drive has its basis reset to 1 for each version in the last state, unlike a team's,
    // which is lowered to the split. The check for emptiness keeps the comparison from passing on
    // two empty maps.
    AnchorBasis ones;
    for (const auto& [version, hash] : replayed.states().back().d) ones[std::to_string(version)] = 1;
    EXPECT_FALSE(ones.empty());
    EXPECT_EQ(moved->basis, ones);
    // All three values were set above, so this shows that a drive move drops them outright, even
    // though version 1 is also in the log it moves onto.
    EXPECT_FALSE(moved->sealable || moved->made || moved->check);

    const AnchorDrive foreign(Bytes(32, 0x0c), AnchorHead(LogHead{2, Bytes(32, 0x0b)}));
    EXPECT_FALSE(TarnuTeamService::movedDriveAnchor(foreign, replayed));
    EXPECT_FALSE(TarnuTeamService::movedDriveAnchor(gone, DriveLog(team, DriveLogBuilder::defaultAccess)));
}

// ---- The switch ---------------------------------------------------------------------

// Forwards to the fixture's key store; refuses to write while `failing`, and
// a record that `refuses` names.
class RefusingKeychain final : public AnchorKeychain {
  public:
    explicit RefusingKeychain(std::shared_ptr<AnchorKeychain> inner) : inner(std::move(inner)) {}
    std::optional<Bytes> read(const std::string& account) override { return inner->read(account); }
    // Throws before the inner store is reached, so a refused write leaves the earlier record in
    // place. The function is tested for being set first, because calling an empty std::function
    // throws std::bad_function_call instead of the key store's error.
    void write(ByteView data, const std::string& account) override {
        if (failing || (refuses && refuses(data)))
            throw AnchorKeychainError::unavailable(KeychainStatusCode::interactionNotAllowed);
        inner->write(data, account);
    }
    void remove(const std::string& account) noexcept override { inner->remove(account); }
    std::vector<Bytes> readAll(const std::string& account) override { return inner->readAll(account); }
    // Follows `failing` alone: a test that sets `refuses` still lets local writes through.
    void writeLocal(ByteView data, const std::string& account) override {
        if (failing) throw AnchorKeychainError::unavailable(KeychainStatusCode::interactionNotAllowed);
        inner->writeLocal(data, account);
    }
    std::shared_ptr<AnchorKeychain> inner;
    std::atomic<bool> failing = false;
    std::function<bool(ByteView)> refuses;
};

// The owner's team with the user and admin-2 as admins (3 entries). This
// computer's history adds the newcomer (by the user) and "late" (by the
// owner); the history the owner kept adds "other" and resolves this one
// away from 4.
class SwitchHistoryTest : public TeamContextTest {
  public:
    // The log passed as `on` decides where the entry goes. Giving the three shared entries once
    // for each history yields two different entries at seq 4, and that is the split.
    LogObject by(const LogPersonKeys& writer, TeamOp::Payload op, const TeamLog& on) {
        return teams()->nextTeamEntry(TeamOp{std::move(op)}, on, writer.userId).signedWith(writer.signing);
    }
    static TeamOp::Add add(const LogPersonKeys& person, TeamRole role) { return {person.person(), role, std::nullopt}; }

    // Order matters: the shared log is copied after entry 3 and before either side adds its
    // fourth. This computer's side goes to the fake through append, while the kept side is built
    // in memory and stays unserved until serveKept, so a test can first anchor on its own history.
    void SetUp() override {
        makeTeam(&owner);
        serveKeys(1, {wrap(1, teamKey)});
        append(by(owner, add(keys, TeamRole::admin), log()));
        append(by(owner, add(admin2, TeamRole::admin), log()));
        const TeamLog common = log();
        append(by(keys, add(newcomer, TeamRole::member), common));
        append(by(owner, add(late, TeamRole::member), log()));
        // Runs before `mine` is copied, so entries added by a derived fixture count as part of the
        // left history. SetUp runs after construction, so the call reaches the override and its
        // members are ready.
        extendMine();
        mine = log();

        TeamLog kept = common;
        kept.append(by(owner, add(other, TeamRole::member), common));
        // Makes entry 5 of the kept log. It builds on that log's fourth entry and names this
        // computer's fourth, the first one that differs, not its last one, so it covers whatever
        // extendMine put after it.
        const auto draft = ResolveDraft::make(team.id, *kept.head(), kept.states().back().at + 1, "owner",
                                              LogHead{4, *mine.hash(4)}, "the owner's");
        const LogApproval approval = draft.approve("owner", owner.signing);
        kept.append(draft.signedWith(std::span(&approval, 1), owner.signing));
        // Stops here if the resolve entry was not accepted; otherwise the tests would serve a
        // history that does not verify and fail far from the cause.
        ASSERT_FALSE(kept.failure());
        keptObjects.clear();
        for (const auto& entry : kept.entries()) keptObjects.push_back(LogObject::fromBytes(entry.bytes, entry.sig));
        keptLog = kept;
    }

    // More of this computer's history after its fifth entry.
    virtual void extendMine() {}

    // The service serves the kept history; with `confirmed` the owner's
    // computer is heard at its head.
    void serveKept(bool confirmed) {
        {
            std::lock_guard lock(fake.model.mutex);
            fake.model.teamLogs[team.id] = keptObjects;
        }
        // The first lock ends with its block, so this function does not hold both mutexes at once.
        std::lock_guard lock(mutex);
        // Cleared in both cases: unconfirmed means that no head at all is announced, not that the
        // owner is heard somewhere else.
        headsReply.clear();
        if (confirmed) headsReply.push_back(headRow(owner, *keptLog->head()));
    }

    TeamLog mine{""};
    std::optional<TeamLog> keptLog;
    std::vector<LogObject> keptObjects;
};

TEST_F(SwitchHistoryTest, ConfirmedSwitchMovesTheAnchorListsTheLeftChangesAndForgetsTheBanners) {
    auto service = teams();
    ASSERT_TRUE(service->teamLog(team));  // anchored at this computer's 5
    // The keys join a team id and a banner name. Two belong to this team and one to another team
    // under the same name, so forgetting by name alone would wrongly drop the third.
    service->forkStore().update([&](ForkStore::Record& record) {
        record.banners[team.id + "|historiesDiffer"] = {1, "a"};
        record.banners[team.id + "|switchOffered"] = {1, "b"};
        record.banners["team-e|historiesDiffer"] = {1, "c"};
    });
    serveKept(true);

    const auto redo = service->switchHistory(team);
    // The list runs from the split at 4 to the left head at 5 and includes the owner's own change,
    // marked as not mine, since that one is left behind too.
    ASSERT_EQ(redo.size(), 2u);
    EXPECT_EQ(redo[0].seq, 4);
    EXPECT_EQ(redo[0].by, me);
    EXPECT_TRUE(redo[0].mine);
    EXPECT_EQ(redo[1].seq, 5);
    EXPECT_EQ(redo[1].by, "owner");
    EXPECT_FALSE(redo[1].mine);

    EXPECT_EQ(service->anchorGate(false)->anchoredTeam(team.id), keptLog->head());
    const auto record = service->forkStore().record();
    EXPECT_EQ(record.banners, (std::map<std::string, ForkStore::Shown>{{"team-e|historiesDiffer", {1, "c"}}}));
    // Both heads are at seq 5, so their hashes alone tell where the computer came from and where
    // it went; 4 is the split.
    EXPECT_EQ(record.switched.at(team.id),
              (ForkStore::Switched{AnchorHead(*mine.head()), AnchorHead(*keptLog->head()), 4, now}));
    EXPECT_EQ(service->forkStore().localLog(team.id), keptObjects);
    EXPECT_EQ(service->redoList(team), redo);
    // The saved record carries the moved anchor.
    const auto saved = keychainRecords();
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.back().anchor.teams.at(team.id).head, AnchorHead(*keptLog->head()));

    // The team reads as one history again.
    const auto view = service->teamLog(team);
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->conflict);

    // Clearing drops the list but keeps the record of the switch. The second call finds no list
    // and must leave the other team's banner alone.
    service->clearRedoList(team);
    EXPECT_TRUE(service->redoList(team).empty());
    EXPECT_EQ(service->forkStore().record().switched.count(team.id), 1u);
    service->clearRedoList(team);  // nothing left: the rest stays
    EXPECT_EQ(service->forkStore().record().banners.size(), 1u);
}

TEST_F(SwitchHistoryTest, UnconfirmedOrMissingOfferIsNoOffer) {
    auto service = teams();
    EXPECT_THROW(
        {
            try {
                service->switchHistory(team);  // no split at all
            } catch (const ForkError& error) {
                EXPECT_EQ(error, ForkError::noOffer("Field notes"));
                // Passed on so that EXPECT_THROW still sees it; the inner catch is there to
                // compare the error's content, which the macro cannot do.
                throw;
            }
        },
        ForkError);
    // The kept history does resolve this one away, but no computer of the owner is heard at its
    // head, and that alone is enough for no offer.
    serveKept(false);
    try {
        service->switchHistory(team);
        ADD_FAILURE() << "switched";
    } catch (const ForkError& error) {
        EXPECT_EQ(error, ForkError::noOffer("Field notes"));
    }
    EXPECT_EQ(service->anchorGate(false)->anchoredTeam(team.id), mine.head());
    EXPECT_TRUE(service->forkStore().record().switched.empty());
}

TEST_F(SwitchHistoryTest, RefusedSaveOfTheMovedAnchorRecordsNoSwitchAndSwitchingAgainWorks) {
    auto refusing = std::make_shared<RefusingKeychain>(keychain);
    auto service = std::make_shared<TarnuTeamService>(
        api, store, vault, SyncDevice{"6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", "Here", std::nullopt}, stateDirectory,
        refusing, false, [] { return false; }, [](const std::string&) { return false; },
        [this] { return Date(std::chrono::seconds(now)); });
    // Has to come while the key store still accepts writes: it anchors this computer at its own
    // head, the value the failed switch must leave in place.
    ASSERT_TRUE(service->teamLog(team));
    serveKept(true);

    refusing->failing = true;
    EXPECT_THROW(service->switchHistory(team), AnchorKeychainError);
    EXPECT_EQ(service->anchorGate(false)->anchoredTeam(team.id), mine.head());
    // Both are empty because the anchor is saved before the switch is recorded. The other order
    // would leave a list to redo for a move that did not happen.
    const auto record = service->forkStore().record();
    EXPECT_TRUE(record.switched.empty());
    EXPECT_TRUE(record.redo.empty());

    refusing->failing = false;
    EXPECT_EQ(service->switchHistory(team).size(), 2u);
    EXPECT_EQ(service->anchorGate(false)->anchoredTeam(team.id), keptLog->head());
    EXPECT_EQ(service->forkStore().record().switched.count(team.id), 1u);
}

// This computer's history also made key version 2, which the kept one never
// vouches for.
class SwitchKeepsLosingKeysTest : public SwitchHistoryTest {
  public:
    // Adds entries 6 and 7, the pending key and the key itself, which carry the same 16 bytes. The
    // recipients are the five members of this history, two of whom the kept one does not have.
    void extendMine() override {
        const auto hash = TeamKeyGrant::keyHash(secondKey);
        append(
            by(owner,
               KeyPendingOp{
                   2, Bytes(hash.begin(), hash.end()), {"admin-2", "late", "newcomer", "owner", me}, Bytes(16, 0x42)},
               log()));
        append(by(owner, TeamOp::Key{2, Bytes(16, 0x42)}, log()));
        serveKeys(2, {wrap(1, teamKey), wrap(2, secondKey)});
    }
    SymmetricKey secondKey{Bytes(32, 0x45)};
};

TEST_F(SwitchKeepsLosingKeysTest, KeyOnlyTheLeftHistoryVouchesForIsKept) {
    auto service = teams();
    ASSERT_EQ(mine.states().back().k.size(), 2u);
    ASSERT_TRUE(service->teamLog(team));
    serveKept(true);
    // Entries 4 to 7 are left behind: two added members and the two steps of key version 2.
    EXPECT_EQ(service->switchHistory(team).size(), 4u);
    const auto kept = service->forkStore().losingKeys(team.id);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].first, 2);
    EXPECT_TRUE(kept[0].second == secondKey);
    // Offered for reading beside the kept history's own keys.
    const Bytes one(teamKey.bytes().begin(), teamKey.bytes().end());
    // Version 1 is passed in as already held and does not come back; version 2 does, as raw bytes.
    EXPECT_EQ(service->losingKeys(team.id, {{1, one}}),
              (std::vector<std::pair<std::int64_t, Bytes>>{{2, Bytes(32, 0x45)}}));
}

// The team's restricted drives as this computer anchored them on its own
// history: one the kept history's drive log moved past, one whose log still
// holds the anchored head, and one anchored under another genesis.
class SwitchDriveAnchorsTest : public TeamContextTest {
  public:
    static Bytes genesisOf(const DriveLogBuilder& drive, const TeamLogBuilder& on, const std::string& access) {
        const auto hash =
            DriveLog::check(drive.objects(), TeamLog::check(on.objects(), on.workspaceId()), access).hash(1);
        // Throws because gtest's ASSERT macros cannot be used in a function that returns a value.
        if (!hash) throw std::runtime_error("the drive log does not verify");
        return *hash;
    }
    static DriveRole editor() { return DriveRole::editor; }
    // The test's own service when it set one.
    std::shared_ptr<TarnuTeamService> teams() { return service ? service : TeamContextTest::teams(); }

    // The team served on the kept history, its drives anchored on this
    // computer's.
    void arrange() {
        common.add(owner, keys, TeamRole::admin);
        common.add(owner, admin2, TeamRole::admin);
        DriveLogBuilder movingMine{common, moving}, heldDrive{common, held}, foreignDrive{common, foreign};
        movingKept.emplace(common, moving);
        // The two builders of the moving drive get the same first entry and so share a genesis,
        // which a move requires. They part at entry 2, where admin-2 becomes a viewer on one side
        // and an editor on the other.
        for (auto* drive : {&movingMine, &*movingKept, &heldDrive, &foreignDrive})
            drive->genesis(owner, {{"owner", editor()}, {me, editor()}});
        movingMine.add(owner, "admin-2", DriveRole::viewer);
        movingKept->add(owner, "admin-2", DriveRole::editor);
        auto mineLog = common.branch(3);
        mineLog.add(owner, newcomer, TeamRole::member);
        kept.emplace(common.branch(3));
        kept->add(owner, other, TeamRole::member);
        kept->resolve(owner, {4, *TeamLog::check(mineLog.objects(), mineLog.workspaceId()).hash(4)}, {&owner});

        team = {common.workspaceId(), "Design"};
        serve(mineLog);
        // The reply is built from headsReply at each request, so the owner's head set at the end
        // of arrange is served without registering the route again.
        fake.service.on("GET", "/v1/workspaces/" + team.id + "/heads", [this](const FakeRequest&) {
            std::lock_guard lock(mutex);
            return FakeResponse{200, nlohmann::json{{"heads", headsReply}}.dump()};
        });
        ASSERT_TRUE(teams()->teamLog(team));
        const auto gate = teams()->anchorGate(false);
        // A copy, so the drives added below take effect when putTeam stores it. The same copy
        // later serves expectMoved as the state before the switch.
        anchor = *gate->team(team.id);
        anchor.drives[moving] = AnchorDrive(genesisOf(movingMine, common, moving), AnchorHead(movingMine.head()));
        anchor.drives[moving].sealable = 1;
        anchor.drives[held] = AnchorDrive(genesisOf(heldDrive, common, held), AnchorHead(heldDrive.head()));
        anchor.drives[held].sealable = 1;
        // The genesis is made up and matches no served log, though the drive itself is served with
        // a valid one: the switch must leave this anchor alone rather than adopt the served log.
        anchor.drives[foreign] = AnchorDrive(Bytes(32, 0x0c), AnchorHead(LogHead{1, Bytes(32, 0x0d)}));
        gate->putTeam(team.id, anchor);
        serveDrive(team.id, moving, *movingKept);
        serveDrive(team.id, held, heldDrive);
        serveDrive(team.id, foreign, foreignDrive);
        {
            std::lock_guard lock(fake.model.mutex);
            fake.model.teamLogs[team.id] = kept->objects();
        }
        {
            std::lock_guard lock(mutex);
            headsReply = {headRow(owner, kept->head())};
        }
    }
    void expectMoved() {
        const auto gate = teams()->anchorGate(false);
        const auto drives = gate->team(team.id)->drives;
        EXPECT_EQ(drives.at(moving).head, AnchorHead(movingKept->head()));
        EXPECT_EQ(drives.at(moving).basis, (AnchorBasis{{"1", 1}}));
        EXPECT_FALSE(drives.at(moving).sealable);
        EXPECT_EQ(drives.at(moving).genesis, anchor.drives[moving].genesis);
        // Compared whole, so a move that kept the head but dropped sealable 1 would be caught as
        // well.
        EXPECT_EQ(drives.at(held), anchor.drives[held]);
        EXPECT_EQ(drives.at(foreign), anchor.drives[foreign]);
        EXPECT_EQ(gate->team(team.id)->head, AnchorHead(kept->head()));
    }

    TeamLogBuilder common{owner};
    std::optional<TeamLogBuilder> kept;
    std::optional<DriveLogBuilder> movingKept;
    AnchorTeam anchor;
    std::shared_ptr<TarnuTeamService> service;

    const std::string moving = "0b4a8f6e-2a1c-4f3e-9d7b-5c6e1a2b3c4d", held = "3f2a9c4e-8b1d-4f6a-9e2c-5d7b8a1c0e4f",
                      foreign = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
};

TEST_F(SwitchDriveAnchorsTest, OnlyADriveWhoseAnchoredHeadIsGoneMovesOntoTheKeptDriveLog) {
    arrange();
    ASSERT_EQ(teams()->switchHistory(team).size(), 1u);
    expectMoved();
}

// The key store takes the team's move but refuses any record in which the
// drive moved: the switch leaves everything where it was, and a second
// switch, once the key store takes it, moves the team and the drive.
TEST_F(SwitchDriveAnchorsTest, RefusedSaveOfAMovedDriveAnchorMovesNothing) {
    auto refusing = std::make_shared<RefusingKeychain>(keychain);
    // Set before arrange, since teams() returns this service once it exists; otherwise the anchors
    // would be written by the fixture's own service, past the refusing key store.
    service = std::make_shared<TarnuTeamService>(
        api, store, vault, SyncDevice{"6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", "Here", std::nullopt}, stateDirectory,
        refusing, false, [] { return false; }, [](const std::string&) { return false; },
        [this] { return Date(std::chrono::seconds(now)); });
    arrange();
    const AnchorTeam before = *teams()->anchorGate(false)->team(team.id);
    // Opens the record about to be written and refuses it when the moving drive is already at the
    // kept log's head. Set after arrange, and a record in which the team alone has moved still
    // passes, so the failure can come after the team's part.
    refusing->refuses = [&](ByteView data) {
        const auto record = IdentityRecord::open(data, *vault, IdentityRecord::keychainPurpose);
        const auto found = record.anchor.teams.find(team.id);
        if (found == record.anchor.teams.end()) return false;
        const auto drive = found->second.drives.find(moving);
        return drive != found->second.drives.end() && drive->second.head == AnchorHead(movingKept->head());
    };

    EXPECT_THROW(teams()->switchHistory(team), AnchorKeychainError);
    EXPECT_EQ(*teams()->anchorGate(false)->team(team.id), before);
    // The last stored record must hold the old anchor too, not just the one in memory; otherwise a
    // restart would find the team moved and its drive not.
    const auto saved = keychainRecords();
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.back().anchor.teams.at(team.id), before);
    const auto record = teams()->forkStore().record();
    EXPECT_TRUE(record.switched.empty());
    EXPECT_TRUE(record.redo.empty());

    refusing->refuses = nullptr;
    ASSERT_EQ(teams()->switchHistory(team).size(), 1u);
    expectMoved();
    EXPECT_EQ(teams()->forkStore().record().switched.count(team.id), 1u);
}

}  // namespace
}  // namespace tarnu::test
