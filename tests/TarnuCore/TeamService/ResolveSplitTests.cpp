// Keeping one side of a split history: the owner's ask written at once, an
// admin's ask waiting in the thread, approving by a short id, the refusals
// that send nothing, and the refresh step that only writes what is due.

#include <gtest/gtest.h>

#include <atomic>

#include "TarnuCore/Teams/ForkError.h"
#include "TeamContextFixture.h"

namespace tarnu::test {
namespace {

const LogPersonKeys admin2 = logPerson("admin-2", 0x62), admin3 = logPerson("admin-3", 0x63),
                    newcomer = logPerson("newcomer", 0x66), other = logPerson("other", 0x67);

class ResolveSplitTest : public TeamContextTest {
  public:
    // The next entry on `on`, written and signed by `writer`.
    LogObject by(const LogPersonKeys& writer, TeamOp::Payload op, const TeamLog& on) {
        return teams()->nextTeamEntry(TeamOp{std::move(op)}, on, writer.userId).signedWith(writer.signing);
    }
    static TeamOp::Add add(const LogPersonKeys& person, TeamRole role) { return {person.person(), role, std::nullopt}; }

    // Three entries everyone shares, then this computer's fourth; admin-2
    // is heard at another fourth entry. `creator` owns the team and the user
    // is `myRole` in it.
    void split(const LogPersonKeys* creator, TeamRole myRole) {
        makeTeam(creator);
        serveKeys(1, {wrap(1, teamKey)});
        const LogPersonKeys& writer = creator ? *creator : keys;
        if (creator) append(by(writer, add(keys, myRole), log()));
        append(by(writer, add(admin2, TeamRole::admin), log()));
        if (!creator) append(by(writer, add(admin3, TeamRole::admin), log()));
        const TeamLog common = log();
        ASSERT_EQ(common.entries().size(), 3u);
        append(by(writer, add(newcomer, TeamRole::member), common));
        const LogObject theirs = by(writer, add(other, TeamRole::member), common);
        TeamLog otherSide = common;
        otherSide.append(theirs);
        theirHead = *otherSide.head();
        theirEntry = theirs;
        std::lock_guard lock(mutex);
        headsReply = {headRow(admin2, theirHead)};
    }
    LogHead myHead() { return *log().head(); }

    // The resolve thread's comment routes: what is posted is listed back.
    void serveComments() {
        const std::string path = "/v1/workspaces/" + team.id + "/comments";
        fake.service.on("POST", path, [this](const FakeRequest& request) {
            const auto body = nlohmann::json::parse(request.body);
            std::lock_guard lock(mutex);
            rows.push_back({{"id", body["id"]},
                            {"drive", body["drive"]},
                            {"item", body["item"]},
                            {"author", me},
                            {"createdAt", 100 + rows.size()},
                            {"updatedAt", 100},
                            {"deleted", false}});
            posted.push_back(body);
            return FakeResponse{200, nlohmann::json{{"comment", rows.back()}}.dump()};
        });
        fake.service.on("GET", path, [this](const FakeRequest&) {
            std::lock_guard lock(mutex);
            ++threadReads;
            return FakeResponse{200, nlohmann::json{{"comments", rows}}.dump()};
        });
    }
    std::size_t postedCount() {
        std::lock_guard lock(mutex);
        return posted.size();
    }
    std::size_t logSize() {
        std::lock_guard lock(fake.model.mutex);
        return fake.model.teamLogs[team.id].size();
    }

    LogHead theirHead;
    std::optional<LogObject> theirEntry;       // admin-2's fourth entry
    std::vector<nlohmann::json> rows, posted;  // guarded by mutex
    int threadReads = 0;                       // guarded by mutex
};

TEST_F(ResolveSplitTest, OwnersAskIsWrittenAtOnceWithoutAMessageAndAnchored) {
    split(nullptr, TeamRole::owner);
    serveComments();
    const LogHead keep = myHead();

    const auto outcome = teams()->resolve(team, keep, "ours");
    ASSERT_EQ(outcome.kind, ResolveOutcome::Kind::appended);
    EXPECT_EQ(outcome.head.seq, 5);
    EXPECT_EQ(postedCount(), 0u);
    const TeamLog written = log();
    ASSERT_FALSE(written.failure());
    ASSERT_EQ(written.entries().size(), 5u);
    EXPECT_EQ(*written.head(), outcome.head);
    const auto* resolve = std::get_if<TeamOp::Resolve>(&written.entries().back().content.op.payload);
    ASSERT_TRUE(resolve);
    EXPECT_EQ(resolve->losing, theirHead);
    EXPECT_EQ(resolve->reason, "ours");
    EXPECT_EQ(teams()->anchorGate(false)->anchoredTeam(team.id), outcome.head);
}

TEST_F(ResolveSplitTest, AdminsAskWaitsInTheThreadOnceAndKeepsItsFirstReason) {
    split(&owner, TeamRole::admin);
    serveComments();
    const LogHead keep = myHead();

    const auto first = teams()->resolve(team, keep, "ours first");
    ASSERT_EQ(first.kind, ResolveOutcome::Kind::waiting);
    EXPECT_EQ(first.request.approvals, std::vector<std::string>{me});
    EXPECT_EQ(first.request.needed, 2);
    EXPECT_FALSE(first.request.complete);
    EXPECT_TRUE(first.request.iApproved);
    EXPECT_EQ(first.request.draft.reason, "ours first");
    EXPECT_EQ(first.request.draft.kept(), keep);
    ASSERT_EQ(postedCount(), 1u);
    {
        std::lock_guard lock(mutex);
        const auto mentions = posted[0]["mentions"].get<std::vector<std::string>>();
        EXPECT_EQ(mentions, (std::vector<std::string>{"owner", "admin-2"}));
    }

    now += 60;
    const auto again = teams()->resolve(team, keep, "another reason");
    ASSERT_EQ(again.kind, ResolveOutcome::Kind::waiting);
    EXPECT_EQ(again.request.draft, first.request.draft);
    EXPECT_EQ(postedCount(), 1u);
    EXPECT_EQ(logSize(), 4u);
}

TEST_F(ResolveSplitTest, ReasonKeepsItsFirst1024CharactersAsPeopleCountThem) {
    split(&owner, TeamRole::admin);
    serveComments();
    // "e" with a combining acute accent: one character of three bytes.
    std::string reason;
    for (int i = 0; i < 1500; ++i) reason += "e\xcc\x81";
    const auto outcome = teams()->resolve(team, myHead(), reason);
    ASSERT_EQ(outcome.kind, ResolveOutcome::Kind::waiting);
    EXPECT_EQ(outcome.request.draft.reason, reason.substr(0, 1024 * 3));
}

struct Refusal {
    const char* name;
    bool ownedByOther;
    TeamRole role;
    bool heard;
    bool otherHead;
    ForkError expected;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class ResolveRefusal : public ResolveSplitTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ResolveRefusal, SendsNothing) {
    const Refusal& c = GetParam();
    split(c.ownedByOther ? &owner : nullptr, c.role);
    serveComments();
    if (!c.heard) {
        std::lock_guard lock(mutex);
        headsReply.clear();
    }
    const LogHead keep = c.otherHead ? LogHead{4, Bytes(32, 0xee)} : myHead();
    try {
        teams()->resolve(team, keep, "ours");
        ADD_FAILURE() << "resolved";
    } catch (const ForkError& error) {
        EXPECT_EQ(error, c.expected);
    }
    EXPECT_THROW(teams()->approveResolve(team, "ab"), ForkError);
    EXPECT_EQ(postedCount(), 0u);
    EXPECT_EQ(logSize(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveRefusal,
    ::testing::Values(Refusal{"noSplit", true, TeamRole::admin, false, false, ForkError::noFork("Field notes")},
                      Refusal{"unknownHead", true, TeamRole::admin, true, true, ForkError::notAHistory("Field notes")},
                      Refusal{"plainMember", true, TeamRole::member, true, false,
                              ForkError::notEligible("Field notes")}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// Forwards to the fixture's key store; refuses to write while `failing`.
class RefusingKeychain final : public AnchorKeychain {
  public:
    explicit RefusingKeychain(std::shared_ptr<AnchorKeychain> inner) : inner(std::move(inner)) {}
    std::optional<Bytes> read(const std::string& account) override { return inner->read(account); }
    void write(ByteView data, const std::string& account) override {
        if (failing) throw AnchorKeychainError::unavailable(KeychainStatusCode::interactionNotAllowed);
        inner->write(data, account);
    }
    void remove(const std::string& account) noexcept override { inner->remove(account); }
    std::vector<Bytes> readAll(const std::string& account) override { return inner->readAll(account); }
    void writeLocal(ByteView data, const std::string& account) override {
        if (failing) throw AnchorKeychainError::unavailable(KeychainStatusCode::interactionNotAllowed);
        inner->writeLocal(data, account);
    }
    std::shared_ptr<AnchorKeychain> inner;
    std::atomic<bool> failing = false;
};

// This computer anchored its own fourth entry; the service then serves
// admin-2's, and the owner keeps the served history: the resolve goes on it
// and this computer switches over from the seq where the two part.
class ResolveServedTest : public ResolveSplitTest {
  public:
    // The service over the refusing key store; the fixture's own only
    // drafts the entries.
    std::shared_ptr<TarnuTeamService> teams() {
        if (!service)
            service = std::make_shared<TarnuTeamService>(
                api, store, vault, SyncDevice{"6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", "Here", std::nullopt},
                stateDirectory, refusing, false, [] { return false; }, [](const std::string&) { return false; },
                [this] { return Date(std::chrono::seconds(now)); });
        return service;
    }

    void SetUp() override {
        split(nullptr, TeamRole::owner);
        serveComments();
        mine = myHead();
        ASSERT_TRUE(teams()->teamLog(team));
        ASSERT_EQ(teams()->anchorGate(false)->anchoredTeam(team.id), mine);
        std::lock_guard lock(fake.model.mutex);
        auto& served = fake.model.teamLogs[team.id];
        served.resize(3);
        served.push_back(*theirEntry);
    }
    // The resolve entry is on the service, keeping admin-2's history and
    // leaving this computer's.
    void expectWritten(const ResolveOutcome& outcome) {
        ASSERT_EQ(outcome.kind, ResolveOutcome::Kind::appended);
        EXPECT_EQ(outcome.head.seq, 5);
        const TeamLog written = log();
        ASSERT_FALSE(written.failure());
        ASSERT_EQ(written.entries().size(), 5u);
        EXPECT_EQ(*written.hash(4), theirHead.hash);
        const auto* resolve = std::get_if<TeamOp::Resolve>(&written.entries().back().content.op.payload);
        ASSERT_TRUE(resolve);
        EXPECT_EQ(resolve->losing, mine);
    }
    void expectSwitched(const ResolveOutcome& outcome) {
        EXPECT_EQ(teams()->anchorGate(false)->anchoredTeam(team.id), outcome.head);
        const auto record = teams()->forkStore().record();
        ASSERT_EQ(record.switched.count(team.id), 1u);
        EXPECT_EQ(record.switched.at(team.id).forkSeq, 4);
        const auto redo = teams()->redoList(team);
        ASSERT_EQ(redo.size(), 1u);
        EXPECT_EQ(redo[0].seq, 4);
        EXPECT_TRUE(redo[0].mine);
    }

    std::shared_ptr<RefusingKeychain> refusing = std::make_shared<RefusingKeychain>(keychain);
    std::shared_ptr<TarnuTeamService> service;
    LogHead mine;
};

TEST_F(ResolveServedTest, KeepingTheServedHistorySwitchesFromWhereTheyPart) {
    const auto outcome = teams()->resolve(team, theirHead, "theirs");
    expectWritten(outcome);
    expectSwitched(outcome);
}

// The key store refuses the moved anchor: the resolve is written all the
// same and reported so, this computer stays where it was, and the switch is
// still there to take.
TEST_F(ResolveServedTest, RefusedSwitchStillReportsTheWrittenResolve) {
    refusing->failing = true;
    ResolveOutcome outcome;
    ASSERT_NO_THROW(outcome = teams()->resolve(team, theirHead, "theirs"));
    expectWritten(outcome);
    EXPECT_EQ(teams()->anchorGate(false)->anchoredTeam(team.id), mine);
    EXPECT_TRUE(teams()->forkStore().record().switched.empty());

    // Once another admin is heard on the kept history, the switch is taken.
    {
        std::lock_guard lock(mutex);
        headsReply = {headRow(admin2, outcome.head)};
    }
    refusing->failing = false;
    teams()->switchHistory(team);
    expectSwitched(outcome);
}

TEST_F(ResolveSplitTest, ServiceHoldingAnotherEntryIsServiceHasOther) {
    split(nullptr, TeamRole::owner);
    fake.service.on("POST", "/v1/workspaces/" + team.id + "/log", FakeResponse{409, R"({"error":"log_moved"})"});
    try {
        teams()->resolve(team, myHead(), "ours");
        ADD_FAILURE() << "resolved";
    } catch (const ForkError& error) {
        EXPECT_EQ(error, ForkError::serviceHasOther("Field notes"));
    }
    EXPECT_EQ(logSize(), 4u);
}

TEST_F(ResolveSplitTest, ApprovingNamesOneRequestByAPrefixOfItsIdInAnyCase) {
    split(&owner, TeamRole::admin);
    serveComments();
    // Two requests of this person whose ids begin alike.
    const auto first = teams()->resolve(team, myHead(), "r0").request;
    const std::string firstId = first.id();
    std::optional<ResolveRequest> second;
    for (int i = 1; i < 200 && !second; ++i) {
        const auto draft = ResolveDraft::make(team.id, myHead(), now, me, theirHead, "r" + std::to_string(i));
        ResolveRequest request{draft, {}, std::nullopt, false, false, false};
        if (request.id()[0] == firstId[0]) second = request;
    }
    ASSERT_TRUE(second);
    const ResolveMessage message(ResolveMessage::Kind::draft, second->draft, second->draft.approve(me, keys.signing));
    teams()->postResolveMessage(message, team, log(), theirHead.seq, {}, std::nullopt);
    ASSERT_EQ(postedCount(), 2u);

    for (const std::string& id : {std::string(), firstId.substr(0, 1), std::string("zz")}) {
        try {
            teams()->approveResolve(team, id);
            ADD_FAILURE() << "approved " << id;
        } catch (const ForkError& error) {
            EXPECT_EQ(error, ForkError::noSuchRequest("Field notes")) << id;
        }
    }
    // Eight upper-case digits find it; this person's own request is already
    // approved by them and comes back as it is, nothing posted.
    std::string upper = firstId.substr(0, 8);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const auto found = teams()->approveResolve(team, upper);
    EXPECT_EQ(found.draft, first.draft);
    EXPECT_TRUE(found.iApproved);
    EXPECT_EQ(postedCount(), 2u);

    // A request on a head neither history ends at any more is stale.
    const auto old = ResolveDraft::make(team.id, *log().prefix(3).head(), now, me, theirHead, "old");
    teams()->postResolveMessage(ResolveMessage(ResolveMessage::Kind::draft, old, old.approve(me, keys.signing)), team,
                                log(), theirHead.seq, {}, std::nullopt);
    try {
        teams()->approveResolve(team, old.id());
        ADD_FAILURE() << "approved a stale request";
    } catch (const ForkError& error) {
        EXPECT_EQ(error, ForkError::staleRequest("Field notes"));
    }
    EXPECT_EQ(postedCount(), 3u);
}

TEST_F(ResolveSplitTest, RefreshStepReadsNoThreadWithoutASplitAndWritesOnlyWhatIsComplete) {
    split(&owner, TeamRole::admin);
    serveComments();
    {
        std::lock_guard lock(mutex);
        headsReply.clear();
    }
    EXPECT_FALSE(teams()->autoResolve(team));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(threadReads, 0);
        headsReply = {headRow(admin2, theirHead)};
    }
    // This person's own request, approved by them alone: not yet complete.
    ASSERT_EQ(teams()->resolve(team, myHead(), "ours").kind, ResolveOutcome::Kind::waiting);
    EXPECT_FALSE(teams()->autoResolve(team));
    EXPECT_EQ(logSize(), 4u);
}

}  // namespace
}  // namespace tarnu::test
