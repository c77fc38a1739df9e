/*
 * Drives TeamsModel's trust actions against a fake trust backend and a fake team service, and
 * checks which requests reach them and in what order. Both fakes write a line for most requests
 * into one shared journal, and a test takes the lines and compares them with the expected list.
 * The journal also injects errors: a line that starts with a chosen text throws a refusal or a
 * cancellation. Actions finish through completions, so the fixture starts one, waits for its
 * answer and drains the queue before the journal is read. Taking the lines empties the journal, so
 * each comparison covers what happened since the last take.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuTeams/DriveFakes.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"
#include "support/UnaskedTeamService.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using Kind = TeamTrust::CheckMode::Kind;

// Builds an admin's team whose name follows from its id, so "a" becomes "Team a". Its key version
// 1 matches the one key with which the quiet service opens a team.
TeamWorkspace team(std::string id) {
    TeamWorkspace made;
    made.id = id;
    made.name = "Team " + id;
    made.role = TeamWorkspace::Role::admin;
    made.keyVersion = 1;
    return made;
}

// The id carries n in its last byte, which is what the recording backend writes to the journal;
// driveID(2) shows up there as 2.
UUID driveID(int n) { return drive(n, "D").id; }

// A drive waiting for its check, with or without a sequence number. Leaving out the number lets a
// test see what is sent in its place.
TeamTrustState::DriveWait waitOn(int n, std::optional<std::int64_t> seq) {
    return {driveID(n), "D", TeamError::waitingForCheck("Team"), std::nullopt, seq};
}

// The one journal of what the trust backend and the team service were asked,
// in order: the order of the reloads is what the tests look at.
struct Journal {
    std::mutex lock;
    std::vector<std::string> lines;  // guarded by lock
    // A call starting with this throws: a refusal, or the cancellation.
    std::optional<std::string> failing;
    std::optional<std::string> cancelling;

    // Writes the line before it throws, so a refused request still shows in the journal. The match
    // is by prefix: with failing set to "history", the line "history a 7" throws and "team a"
    // passes. If both texts match, the cancellation wins. The throw happens after the lock is
    // released.
    void note(std::string line) {
        std::optional<std::string> fail, cancel;
        {
            std::lock_guard guard(lock);
            lines.push_back(line);
            fail = failing;
            cancel = cancelling;
        }
        if (cancel && line.starts_with(*cancel)) throw CancellationError();
        if (fail && line.starts_with(*fail)) throw TeamError::notFound("Zed");
    }
    // Hands over the lines and leaves the journal empty in one step under the lock, so no line is
    // lost or returned twice.
    std::vector<std::string> take() {
        std::lock_guard guard(lock);
        return std::exchange(lines, {});
    }
};

// A team service that lists its teams, has no people and opens a team with
// one key.
class QuietService final : public UnaskedTeamService {
  public:
    explicit QuietService(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
    // The journal line is written before this class's own lock is taken, so the two locks are not
    // held together. The list is copied out under the lock because a test replaces it while an
    // action runs.
    std::vector<TeamWorkspace> workspaces() override {
        journal_->note("workspaces");
        std::lock_guard guard(lock);
        return teams;
    }
    // The workspace gets a single key under version 1, and its own keyVersion is set to the same
    // number so that the two agree.
    Workspace open(const TeamWorkspace& asked) override {
        journal_->note("open " + asked.id);
        Workspace workspace = Workspace::shared(asked.id, nullptr, {{1, Bytes(32, 1)}});
        workspace.keyVersion = 1;
        return workspace;
    }
    std::vector<TeamMember> members(const TeamWorkspace& of) override {
        journal_->note("members " + of.id);
        return {};
    }
    std::vector<TeamInvite> invites(const TeamWorkspace&) override { return {}; }
    std::vector<TeamApproval> approvals(const TeamWorkspace&) override { return {}; }

    std::mutex lock;
    std::vector<TeamWorkspace> teams;  // guarded by lock

  private:
    std::shared_ptr<Journal> journal_;
};

// A trust backend that answers one settable state and records every request
// with its arguments.
class RecordingTrust final : public TeamTrustBackend {
  public:
    explicit RecordingTrust(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
    // Gives the same state for whichever team is asked; just the journal line tells the teams
    // apart. A state set for one test case is therefore what each later reload stores too.
    TeamTrustState state(const TeamWorkspace& team, std::stop_token) override {
        journal_->note("state " + team.id);
        std::lock_guard guard(lock);
        return current;
    }
    void checkTeamCode(const TeamWorkspace& team, std::stop_token) override { note("team", team); }
    void checkHistoryCode(const TeamWorkspace& team, std::int64_t seq, std::stop_token) override {
        note("history", team, std::to_string(seq));
    }
    // Shortens the drive to the last byte of its id, so drive 1 at sequence number 3 in team a
    // gives "drive a 1 3".
    void checkDriveCode(const TeamWorkspace& team, const UUID& drive, std::int64_t seq, std::stop_token) override {
        note("drive", team, std::to_string(drive.bytes[15]) + " " + std::to_string(seq));
    }
    void checkUpgrade(const TeamWorkspace& team, std::int64_t seq, std::stop_token) override {
        note("upgrade", team, std::to_string(seq));
    }
    void setTrustsService(bool on, const TeamWorkspace& team, std::stop_token) override {
        note("trustsService", team, on ? "on" : "off");
    }
    // The plan is marked as rotating, and upgrade below writes that mark out as a word, so a plan
    // can be followed both out of the model and back in.
    UpgradePlan upgradePlan(const TeamWorkspace& team, std::stop_token) override {
        note("upgradePlan", team);
        UpgradePlan plan;
        plan.rotates = true;
        return plan;
    }
    void upgrade(const TeamWorkspace& team, const UpgradePlan& plan, std::stop_token) override {
        note("upgradeTo", team, plan.rotates ? "rotating" : "keeping");
    }
    UpgradeList upgradeList(const TeamWorkspace& team, std::stop_token) override {
        note("upgradeList", team);
        return {{}, {"a difference"}};
    }
    void confirmUpgrade(const TeamWorkspace& team, bool accepting, std::stop_token) override {
        note("confirm", team, accepting ? "accepting" : "strict");
    }
    // Puts the token in brackets so that blanks and emptiness stay visible: "[ tok ]", "[]" for an
    // empty token, "[none]" for no token. An approval is written as its id and signature length, a
    // key hash as its version and first byte. Two approvals and two hashes give "[tok] ann/64
    // bob/64 2=5 3=5". Reading the first byte needs a hash that is not empty.
    void redoUpgrade(const TeamWorkspace& team, const std::optional<std::string>& token,
                     const std::vector<LogApproval>& approvals, const KeyHashes& keyHashes, std::stop_token) override {
        std::string line = "[" + token.value_or("none") + "]";
        for (const auto& approval : approvals) line += " " + approval.by + "/" + std::to_string(approval.sig.size());
        for (const auto& [version, hash] : keyHashes)
            line += " " + std::to_string(version) + "=" + std::to_string(hash.front());
        note("redo", team, line);
    }
    std::string proposeAbandon(const TeamWorkspace& team, const std::string& reason, std::stop_token) override {
        note("propose", team, reason);
        return "token";
    }
    std::string approveAbandon(const std::string& token, const TeamWorkspace& team, std::stop_token) override {
        note("approveAbandon", team, token);
        return "me:c2ln";
    }
    void switchToRedoneUpgrade(const TeamWorkspace& team, std::stop_token) override { note("switchRedone", team); }
    // The returned flag says whether the choice was written at once; a test turns it off to play a
    // choice that still waits for approvals.
    bool resolve(const TeamWorkspace& team, const LogHead& keep, const std::string& reason, std::stop_token) override {
        note("resolve", team, std::to_string(keep.seq) + " " + reason);
        return resolvedAtOnce;
    }
    void approveResolve(const TeamWorkspace& team, const std::string& request, std::stop_token) override {
        note("approveResolve", team, request);
    }
    void switchHistory(const TeamWorkspace& team, std::stop_token) override { note("switchHistory", team); }
    void clearRedoList(const TeamWorkspace& team) override { note("clearRedo", team); }
    // Writes no journal line, so a banner being shown cannot disturb the expected order.
    void bannerShown(const TrustBanner&, const TeamWorkspace&) noexcept override {}
    RecordsState recordsState(std::stop_token) override {
        journal_->note("records");
        return RecordsState::ok;
    }
    Bytes exportRecords(std::stop_token) override {
        journal_->note("export");
        return Bytes{1, 2, 3};
    }
    // Notes the size of the blob alone, so five bytes give "restore 5". The hook runs after the
    // note, so a restore that the journal refuses leaves the team list as it was.
    void restoreRecords(const Bytes& blob, std::stop_token) override {
        journal_->note("restore " + std::to_string(blob.size()));
        if (onRecords) onRecords();
    }
    void startOverWithNewKeys(std::stop_token) override {
        journal_->note("startOver");
        if (onRecords) onRecords();
    }
    std::int64_t sendWaiting(const TeamWorkspace&, std::stop_token) override { return 0; }
    // None of the tests here reads a team's history, so a call would be a mistake and throws
    // instead of returning an empty list.
    std::vector<TeamHistoryEntry> history(const TeamWorkspace&, std::stop_token) override {
        throw std::logic_error("not asked");
    }

    std::mutex lock;
    TeamTrustState current;  // guarded by lock
    std::atomic<bool> resolvedAtOnce = true;
    // Runs inside restoreRecords and startOverWithNewKeys, which lets a test change the service's
    // teams at the moment the records change. Empty means nothing happens.
    std::function<void()> onRecords;

  private:
    // Builds the line as request, team id and details, and leaves out the last space when there
    // are no details: "history a 7", but "team a". Expected lines are compared whole, so a stray
    // space would fail them.
    void note(const std::string& what, const TeamWorkspace& team, const std::string& more = {}) {
        journal_->note(what + " " + team.id + (more.empty() ? "" : " " + more));
    }
    std::shared_ptr<Journal> journal_;
};

// Holds one model that has already loaded teams a and b, with an empty journal. The helpers below
// wait for completions, so a test body reads as a plain sequence of steps.
class TeamsTrustActionsTest : public ::testing::Test {
  protected:
    // The teams and the trust backend are in place before the first refresh, which asks for them.
    // After that refresh has ended and the queue is drained, the start-up lines are thrown away,
    // so the tests see just their own requests.
    TeamsTrustActionsTest() : mounter(folder.path() / "source") {
        for (const char* made : {"shared", "own", "container", "source"}) fs::create_directories(folder.path() / made);
        service->teams = {team("a"), team("b")};
        TeamsModel::Places places;
        places.defaults = folder.path() / "shared";
        places.ownDefaults = folder.path() / "own";
        places.keychain =
            SharedKeychain(folder.path() / "container", std::string(SharedKeychain::fileKeysService), nullptr);
        model = std::make_unique<TeamsModel>(mounter, service, std::move(places));
        model->setTrustOverride(trust);
        bool done = false;
        model->refresh([&] { done = true; });
        EXPECT_TRUE(runUntil([&] { return done; }));
        drain();
        journal->take();
    }
    // Stores the state the check actions read their sequence numbers from.
    void storeState(TeamTrustState state) {
        {
            std::lock_guard guard(trust->lock);
            trust->current = std::move(state);
        }
        // Changing the backend is not enough, because the check actions read the model's stored
        // copy. A trust check of team a brings the new state in, and its journal line is dropped
        // afterwards.
        bool done = false;
        model->checkTrust(a, [&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
        drain();
        journal->take();
    }
    // Runs an action to its end and gives what its completion got.
    template <typename T, typename Start>
    std::optional<T> run(Start start) {
        // Stays empty until the completion runs. When T is itself an optional, an empty answer
        // still sets the outer one, so "answered with nothing" and "did not answer" stay apart.
        std::optional<T> got;
        start([&](T result) { got = std::move(result); });
        EXPECT_TRUE(runUntil([&] { return got.has_value(); }));
        // The completion may come before the last queued work is done; draining here puts the
        // lines of that work into the journal before the test takes them.
        drain();
        return got;
    }
    // For actions that answer yes or no. A completion that did not come also reads as false, but
    // by then run has marked the test as failed.
    bool act(const std::function<void(TeamsModel::Answer)>& start) { return run<bool>(start).value_or(false); }

    TemporaryFolder folder;
    RecordingMounter mounter;
    // Declared before the two fakes, whose initialisers copy this pointer. The model comes after
    // the fakes and is therefore destroyed before them.
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<QuietService> service = std::make_shared<QuietService>(journal);
    std::shared_ptr<RecordingTrust> trust = std::make_shared<RecordingTrust>(journal);
    std::unique_ptr<TeamsModel> model;
    const TeamWorkspace a = team("a");
};

// Each mode marks its codes at the sequence numbers of the state as last
// read (0 where it has none), then reads the trust state again.
TEST_F(TeamsTrustActionsTest, CheckModesSendTheStoredSequenceNumbers) {
    // Team a at sequence number 7, with an upgrade at 4. Drive 1 is listed twice, with 3 and then
    // 9, to show that the first entry is the one used; drive 2 has no number.
    TeamTrustState seven;
    seven.seq = 7;
    seven.migration = TeamTrustState::Migration{};
    seven.migration->seq = 4;
    seven.drives = {waitOn(1, 3), waitOn(2, std::nullopt), waitOn(1, 9)};
    TeamTrustState zero;
    // Here the migration is present but has no number, a different road to 0 than the default
    // state above.
    TeamTrustState noMigrationSeq = seven;
    noMigrationSeq.migration->seq.reset();
    // A team the model holds no state of yet is named for its case (the
    // reload after each check stores one).
    struct Case {
        std::string team;
        std::optional<TeamTrustState> stored;
        TeamTrust::CheckMode mode;
        std::vector<std::string> calls;
    };
    // The team check sends two marks when the state has a sequence number, history before team,
    // and the team mark alone for a default state or none. Drive 5 is not in the list and drive 2
    // has no number, so both are sent as 0.
    const std::vector<Case> cases = {
        {"t0", std::nullopt, TeamTrust::CheckMode::team(), {"team t0"}},
        {"a", zero, TeamTrust::CheckMode::team(), {"team a"}},
        {"a", seven, TeamTrust::CheckMode::team(), {"history a 7", "team a"}},
        {"h0", std::nullopt, TeamTrust::CheckMode::history(), {"history h0 0"}},
        {"a", seven, TeamTrust::CheckMode::history(), {"history a 7"}},
        {"u0", std::nullopt, TeamTrust::CheckMode::upgrade(), {"upgrade u0 0"}},
        {"a", zero, TeamTrust::CheckMode::upgrade(), {"upgrade a 0"}},
        {"a", noMigrationSeq, TeamTrust::CheckMode::upgrade(), {"upgrade a 0"}},
        {"a", seven, TeamTrust::CheckMode::upgrade(), {"upgrade a 4"}},
        {"a", seven, TeamTrust::CheckMode::of(driveID(1)), {"drive a 1 3"}},
        {"a", seven, TeamTrust::CheckMode::of(driveID(2)), {"drive a 2 0"}},
        {"a", seven, TeamTrust::CheckMode::of(driveID(5)), {"drive a 5 0"}},
        {"d0", std::nullopt, TeamTrust::CheckMode::of(driveID(1)), {"drive d0 1 0"}},
    };
    for (const auto& c : cases) {
        const std::string name = c.calls.front();
        // A case without a stored state needs a team the model has not read yet, and the check in
        // the other branch makes sure of it. Otherwise the expected 0 could come from a stored
        // state.
        if (c.stored)
            storeState(*c.stored);
        else
            ASSERT_FALSE(model->trust().count(c.team)) << name;
        model->setLastError(std::string("earlier"));
        EXPECT_TRUE(act([&](auto done) { model->check(c.mode, team(c.team), done); })) << name;
        // Copied because the case is const; the reload of the same team is then expected as the
        // last line, after the marks.
        auto calls = c.calls;
        calls.push_back("state " + c.team);
        EXPECT_EQ(journal->take(), calls) << name;
        EXPECT_FALSE(model->lastError()) << name;
    }

    // A failed history mark fails the check with its sentence, sends no
    // team mark and reloads nothing; a failed team mark after it fails the
    // check too.
    storeState(seven);
    journal->failing = "history";
    EXPECT_FALSE(act([&](auto done) { model->check(TeamTrust::CheckMode::team(), a, done); }));
    EXPECT_EQ(journal->take(), (std::vector<std::string>{"history a 7"}));
    EXPECT_EQ(model->lastError(), "There's no team called Zed.");
    // History passes now, and the team mark is written and then refused. Both lines appear, and no
    // "state a" follows because the check failed.
    journal->failing = "team";
    EXPECT_FALSE(act([&](auto done) { model->check(TeamTrust::CheckMode::team(), a, done); }));
    EXPECT_EQ(journal->take(), (std::vector<std::string>{"history a 7", "team a"}));
    EXPECT_EQ(model->lastError(), "There's no team called Zed.");
}

// Every changing action: one request, then the trust state read again; a
// refusal's sentence and no reload; a cancellation keeps the earlier text;
// no backend gives the no-service sentence.
TEST_F(TeamsTrustActionsTest, ActionsReloadTheTrustStateAndReportFailures) {
    // Set to rotating so that the journal shows "upgradeTo a rotating", which proves that the
    // caller's plan reached the backend.
    UpgradePlan plan;
    plan.rotates = true;
    // Clearing the redo list gives no answer: its case answers true once done.
    struct Case {
        const char* name;
        std::function<void(TeamsModel::Answer)> start;
        std::string call;
        // False for an action whose completion carries no result. Its case reports true even after
        // a failure, which is why the checks below expect the opposite of this flag.
        bool answers = true;
    };
    // The redo token is given with blanks around it and expected back with them, so the model must
    // pass it on unchanged. The first case expects 0 on each run because the backend's default
    // state brings no sequence number.
    const std::vector<Case> cases = {
        {"check", [&](auto done) { model->check(TeamTrust::CheckMode::history(), a, done); }, "history a 0"},
        {"upgrade", [&](auto done) { model->upgrade(a, plan, done); }, "upgradeTo a rotating"},
        {"confirm", [&](auto done) { model->confirmUpgrade(a, true, done); }, "confirm a accepting"},
        {"redo", [&](auto done) { model->redoUpgrade(a, " tok ", "", "", done); }, "redo a [ tok ]"},
        {"switch redone", [&](auto done) { model->switchToRedoneUpgrade(a, done); }, "switchRedone a"},
        {"approve resolve", [&](auto done) { model->approveResolve(a, "req-1", done); }, "approveResolve a req-1"},
        {"switch history", [&](auto done) { model->switchHistory(a, done); }, "switchHistory a"},
        {"clear redo", [&](auto done) { model->clearRedoList(a, [done] { done(true); }); }, "clearRedo a", false},
    };
    for (const auto& c : cases) {
        model->setLastError(std::string("earlier"));
        EXPECT_TRUE(act(c.start)) << c.name;
        EXPECT_EQ(journal->take(), (std::vector<std::string>{c.call, "state a"})) << c.name;
        EXPECT_FALSE(model->lastError()) << c.name;

        // The whole request line is used as the prefix, so the request is refused while a reload,
        // if one came, would still be noted and would break the comparison.
        journal->failing = c.call;
        EXPECT_EQ(act(c.start), !c.answers) << c.name;
        EXPECT_EQ(journal->take(), (std::vector<std::string>{c.call})) << c.name;
        EXPECT_EQ(model->lastError(), "There's no team called Zed.") << c.name;
        journal->failing.reset();

        // The message is set again because the refusal before replaced it. The answer of a
        // cancelled action is not compared, only that nothing was reloaded and the text stayed.
        model->setLastError(std::string("earlier"));
        journal->cancelling = c.call;
        act(c.start);
        EXPECT_EQ(journal->take(), (std::vector<std::string>{c.call})) << c.name;
        EXPECT_EQ(model->lastError(), "earlier") << c.name;
        journal->cancelling.reset();
    }

    model->setTrustOverride(nullptr);
    for (const auto& c : cases) {
        // Cleared for each case, so the no-service sentence found afterwards was written by this
        // very action and not by the case before.
        model->setLastError(std::nullopt);
        EXPECT_EQ(act(c.start), !c.answers) << c.name;
        EXPECT_EQ(model->lastError(), TeamsModel::noServiceText) << c.name;
    }
    EXPECT_TRUE(journal->take().empty());
}

// Questions clear an earlier text before they ask and reload nothing; with
// no backend they answer nothing and leave the text.
TEST_F(TeamsTrustActionsTest, QuestionsAnswerWithoutReloading) {
    model->setLastError(std::string("earlier"));
    // The answer type is itself an optional, so the result has two layers: whether the completion
    // ran and whether it brought a plan. Both are checked before the plan is read.
    auto plan = run<std::optional<UpgradePlan>>([&](auto done) { model->upgradePlan(a, done); });
    ASSERT_TRUE(plan && *plan);
    EXPECT_TRUE((*plan)->rotates);
    EXPECT_FALSE(model->lastError());
    auto list = run<std::optional<TeamTrustBackend::UpgradeList>>([&](auto done) { model->upgradeList(a, done); });
    ASSERT_TRUE(list && *list);
    EXPECT_EQ((*list)->differences, (std::vector<std::string>{"a difference"}));
    auto token = run<std::optional<std::string>>([&](auto done) { model->proposeAbandon(a, "why", done); });
    // Flattens the two layers into one, so a completion that did not run and an empty answer both
    // compare unequal to the token.
    EXPECT_EQ(token.value_or(std::nullopt), "token");
    auto line = run<std::optional<std::string>>([&](auto done) { model->approveAbandon("tok", a, done); });
    EXPECT_EQ(line.value_or(std::nullopt), "me:c2ln");
    auto blob = run<std::optional<Bytes>>([&](auto done) { model->exportRecords(done); });
    EXPECT_EQ(blob.value_or(std::nullopt), (Bytes{1, 2, 3}));
    // Five questions, five lines and no "state a" among them: asking changes nothing, so nothing
    // is read again.
    EXPECT_EQ(journal->take(), (std::vector<std::string>{"upgradePlan a", "upgradeList a", "propose a why",
                                                         "approveAbandon a tok", "export"}));

    journal->failing = "propose";
    token = run<std::optional<std::string>>([&](auto done) { model->proposeAbandon(a, "why", done); });
    EXPECT_FALSE(token.value_or(std::nullopt));
    EXPECT_EQ(model->lastError(), "There's no team called Zed.");

    model->setTrustOverride(nullptr);
    // With a backend the same question cleared this text at the start of the test. It must stay
    // now, which shows that the clearing depends on there being a backend to ask.
    model->setLastError(std::string("earlier"));
    EXPECT_FALSE(
        run<std::optional<UpgradePlan>>([&](auto done) { model->upgradePlan(a, done); }).value_or(std::nullopt));
    EXPECT_FALSE(run<std::optional<Bytes>>([&](auto done) { model->exportRecords(done); }).value_or(std::nullopt));
    EXPECT_EQ(model->lastError(), "earlier");
}

// Pasted approvals and key hashes that do not read give their sentence and
// reach no backend (there may be none); empty texts read as nothing pasted.
TEST_F(TeamsTrustActionsTest, RedoReadsThePastedTextsFirst) {
    // A signature of 64 bytes and a hash of 32 are accepted. The variants one byte shorter, 63 and
    // 31, decode just as well but must be refused for their length.
    const std::string sig = base64Encode(Bytes(64, 7));
    const std::string shortSig = base64Encode(Bytes(63, 7));
    const std::string hash = base64Encode(Bytes(32, 5));
    const std::string keyHashText = "That isn't what Tarnu reports for a missing key version. It looks like 2=\u2026";
    const std::string badApprovals =
        "Those approvals aren't complete. Each one looks like someone's id, a colon, and a long code.";
    struct Case {
        std::string approvals, keyHashes;
        std::string error;
    };
    // The approvals fail for an empty id, an empty code, a short signature and a tab between two
    // entries. The key hashes fail for version 0, a negative version and a short hash. Those rows
    // carry a good approval, so the hash is the sole reason for the refusal.
    const std::vector<Case> refused = {
        {":" + sig, "", badApprovals},
        {"ann:", "", badApprovals},
        {"ann:" + shortSig, "", badApprovals},
        {"ann:" + sig + "\tbob:" + sig, "", badApprovals},
        {"ann:" + sig, "0=" + hash, keyHashText},
        {"ann:" + sig, "-2=" + hash, keyHashText},
        {"ann:" + sig, "2=" + base64Encode(Bytes(31, 5)), keyHashText},
        // Both bad: the approvals' sentence.
        {"ann", "x", badApprovals},
    };
    // Runs the table with and without a backend. If the backend were looked for before the texts
    // were read, the second round would give the no-service sentence instead.
    for (bool withBackend : {true, false}) {
        model->setTrustOverride(withBackend ? std::shared_ptr<TeamTrustBackend>(trust) : nullptr);
        for (const auto& c : refused) {
            model->setLastError(std::nullopt);
            EXPECT_FALSE(act([&](auto done) { model->redoUpgrade(a, "tok", c.approvals, c.keyHashes, done); }))
                << c.approvals << " " << c.keyHashes;
            EXPECT_EQ(model->lastError(), c.error) << c.approvals << " " << c.keyHashes;
        }
    }
    EXPECT_TRUE(journal->take().empty());

    model->setTrustOverride(trust);
    // Shows what may stand between and after entries: a comma with a line break and a blank
    // between the two approvals, and a Unicode line separator at the end.
    const std::string pasted = "ann:" + sig + ",\n bob:" + sig + "\u2028";
    // Version 2 is given twice, first as "+2" with a hash of ones and then as "2" with a hash of
    // fives. The expected "2=5" shows that the plus sign is read as part of the number and that
    // the later entry replaces the earlier one.
    const std::string hashes = "+2=" + base64Encode(Bytes(32, 1)) + " 3=" + hash + "\r\n2=" + hash;
    EXPECT_TRUE(act([&](auto done) { model->redoUpgrade(a, "tok", pasted, hashes, done); }));
    EXPECT_EQ(journal->take(), (std::vector<std::string>{"redo a [tok] ann/64 bob/64 2=5 3=5", "state a"}));
    // An empty token arrives as an empty text, "[]", and not as no token, "[none]". Approvals made
    // of blanks and line breaks count as none.
    EXPECT_TRUE(act([&](auto done) { model->redoUpgrade(a, "", " \n", "", done); }));
    EXPECT_EQ(journal->take(), (std::vector<std::string>{"redo a []", "state a"}));
}

// The people of the team are read again whatever the switch did.
TEST_F(TeamsTrustActionsTest, TrustingTheServiceReloadsThePeopleInEveryCase) {
    // This completion carries no answer, so the run helper does not fit and a plain flag is used.
    // The drain matters here: the reload of the people belongs to the lines returned.
    auto flip = [&] {
        bool done = false;
        model->setTrustsService(true, a, [&] { done = true; });
        EXPECT_TRUE(runUntil([&] { return done; }));
        drain();
        return journal->take();
    };
    // The trust state is read twice, once after the switch and once more after the people were
    // read.
    EXPECT_EQ(flip(), (std::vector<std::string>{"trustsService a on", "state a", "members a", "state a"}));
    EXPECT_FALSE(model->lastError());
    journal->failing = "trustsService";
    // The refusal drops the reload that follows a successful switch, while the people and the
    // trust state after them are still read.
    EXPECT_EQ(flip(), (std::vector<std::string>{"trustsService a on", "members a", "state a"}));
    EXPECT_EQ(model->lastError(), "There's no team called Zed.");
    model->setTrustOverride(nullptr);
    // With no backend there is no trust state to read, so the people are the one thing left to
    // reload.
    EXPECT_EQ(flip(), (std::vector<std::string>{"members a"}));
    EXPECT_EQ(model->lastError(), TeamsModel::noServiceText);
}

// A choice written at once answers true, one waiting for approvals false,
// both after the reload; without a backend: nothing, the earlier text kept.
TEST_F(TeamsTrustActionsTest, ResolvingAnswersWhetherTheChoiceWasWrittenAtOnce) {
    // The journal shows the sequence number and the reason, so this choice appears as "resolve a
    // 12 ours".
    const LogHead keep{.seq = 12, .hash = Bytes(32, 3)};
    auto resolve = [&] { return run<std::optional<bool>>([&](auto done) { model->resolve(a, keep, "ours", done); }); };
    // The completion ran, with nothing.
    const std::optional<std::optional<bool>> noAnswer(std::in_place, std::nullopt);
    model->setLastError(std::string("earlier"));
    EXPECT_EQ(resolve(), std::optional<bool>(true));
    trust->resolvedAtOnce = false;
    EXPECT_EQ(resolve(), std::optional<bool>(false));
    // The same two lines for both calls: a choice that still waits for approvals reloads the trust
    // state just like one written at once.
    EXPECT_EQ(journal->take(),
              (std::vector<std::string>{"resolve a 12 ours", "state a", "resolve a 12 ours", "state a"}));
    EXPECT_FALSE(model->lastError());

    // A refusal must give an empty answer and not false, because false already means that the
    // choice waits for approvals.
    journal->failing = "resolve";
    EXPECT_EQ(resolve(), noAnswer);
    EXPECT_EQ(journal->take(), (std::vector<std::string>{"resolve a 12 ours"}));
    EXPECT_EQ(model->lastError(), "There's no team called Zed.");

    model->setTrustOverride(nullptr);
    model->setLastError(std::string("earlier"));
    EXPECT_EQ(resolve(), noAnswer);
    EXPECT_EQ(model->lastError(), "earlier");
}

// Restored or new records: the records, the teams, then every team's trust
// state in the order of the list as the refresh left it. Without a backend:
// false, and the earlier text stays.
TEST_F(TeamsTrustActionsTest, NewRecordsReloadEveryTeamsTrustInListOrder) {
    // Replaces the list a, b by c, a while the records are being changed. The expected "state c",
    // "state a" can then come only from the refreshed list: b is gone, and c comes first. The
    // service's lock is taken because workspaces reads the list under it.
    trust->onRecords = [&] {
        std::lock_guard guard(service->lock);
        service->teams = {team("c"), team("a")};
    };
    // The records state is asked both before and after the list of teams. The trust states come
    // last, since they need the refreshed list.
    const std::vector<std::string> reloads = {"records", "workspaces", "records", "state c", "state a"};
    // Puts the request that started it all in front of the common reloads, so both actions are
    // held to the same order.
    auto expect = [&](std::string first) {
        auto all = reloads;
        all.insert(all.begin(), std::move(first));
        return all;
    };
    model->setLastError(std::string("earlier"));
    EXPECT_TRUE(act([&](auto done) { model->restoreRecords(Bytes(5, 1), done); }));
    EXPECT_EQ(journal->take(), expect("restore 5"));
    EXPECT_FALSE(model->lastError());
    EXPECT_TRUE(act([&](auto done) { model->startOverWithNewKeys(done); }));
    EXPECT_EQ(journal->take(), expect("startOver"));

    // The prefix refuses "restore 5" before the hook runs, so a single line is left and neither
    // records nor teams are reloaded.
    journal->failing = "restore";
    EXPECT_FALSE(act([&](auto done) { model->restoreRecords(Bytes(5, 1), done); }));
    EXPECT_EQ(journal->take(), (std::vector<std::string>{"restore 5"}));
    EXPECT_EQ(model->lastError(), "There's no team called Zed.");

    model->setTrustOverride(nullptr);
    model->setLastError(std::string("earlier"));
    EXPECT_FALSE(act([&](auto done) { model->restoreRecords(Bytes(5, 1), done); }));
    EXPECT_FALSE(act([&](auto done) { model->startOverWithNewKeys(done); }));
    EXPECT_EQ(model->lastError(), "earlier");
}

// The kept history may bring other keys: a team this computer opened is
// opened again, one it never opened is not.
TEST_F(TeamsTrustActionsTest, SwitchingHistoryReopensOnlyAnOpenedTeam) {
    model->open("a");
    // Opening has no completion here, so the test waits for both signs: a version recorded for the
    // team and no opening in progress. Taking the journal earlier could leave the first "open a"
    // to be mistaken for the reopening.
    ASSERT_TRUE(runUntil([&] { return model->openedVersion().count("a") && model->opening().empty(); }));
    drain();
    journal->take();
    EXPECT_TRUE(act([&](auto done) { model->switchHistory(a, done); }));
    // The switch may answer before the reopening has ended, so the test waits for it separately.
    ASSERT_TRUE(runUntil([&] { return model->opening().empty(); }));
    drain();
    auto calls = journal->take();
    // Stops the test before the iterators below could run past the end. Further lines may follow
    // the first three and are not compared.
    ASSERT_GE(calls.size(), 3u);
    // The trust state is read before the team is opened again, so the reopening follows the switch
    // and its reload.
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
              (std::vector<std::string>{"switchHistory a", "state a", "open a"}));

    // Team b is in the list but was not opened in this test, so switching its history must not
    // bring an open request for any team.
    EXPECT_TRUE(act([&](auto done) { model->switchHistory(team("b"), done); }));
    drain();
    for (const auto& call : journal->take()) EXPECT_FALSE(call.starts_with("open")) << call;
}

}  // namespace
}  // namespace tarnu::test
