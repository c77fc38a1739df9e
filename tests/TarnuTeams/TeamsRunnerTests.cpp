/*
 * Runs TeamsModel's role change and link invite against fake services and checks what the caller
 * is answered and which message stays behind. A scripted service throws a chosen error from
 * setRole, the model turns it into an empty result and a sentence in lastError, and a fake trust
 * backend counts how often the records state is asked for. The fixture builds a new model on
 * request, while the service and the backend are shared by all models of one test. Counters
 * therefore run on from model to model and are compared as differences where a test runs several.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuTeams/DriveFakes.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"
#include "support/UnaskedTeamService.h"
#include "support/UnaskedTrustBackend.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

// Each role change fails with the test's error, or succeeds without one.
class ScriptedService final : public UnaskedTeamService {
  public:
    std::vector<TeamMember> members(const TeamWorkspace&) override { return {}; }
    std::vector<TeamInvite> invites(const TeamWorkspace&) override { return {}; }
    std::vector<TeamApproval> approvals(const TeamWorkspace&) override { return {}; }
    // Copies the failure under the lock and calls the copy after releasing it, so a throwing
    // failure does not run with the lock held. The call is counted first, so a refused role change
    // counts as well.
    void setRole(TeamWorkspace::Role, const TeamMember&, const TeamWorkspace&) override {
        ++calls;
        std::function<void()> fail;
        {
            std::lock_guard guard(lock);
            fail = failure;
        }
        if (fail) fail();
    }
    std::mutex lock;
    std::function<void()> failure;  // guarded by lock
    std::atomic<int> calls{0};
};

// Only the records state is asked; it answers what the test set, counting.
class RecordsOnly final : public UnaskedTrustBackend {
  public:
    // Counts the question before reading the answer. Both fields are atomic, so a test can set one
    // and read the other without a lock.
    RecordsState recordsState(std::stop_token) override {
        ++asked;
        return answer.load();
    }
    TeamTrustState state(const TeamWorkspace&, std::stop_token) override { return {}; }
    std::atomic<RecordsState> answer{RecordsState::ok};
    std::atomic<int> asked{0};

    std::int64_t sendWaiting(const TeamWorkspace&, std::stop_token) override { return 0; }
};

class TeamsRunnerTest : public ::testing::Test {
  protected:
    TeamsRunnerTest() : mounter(folder.path() / "source") {
        for (const char* made : {"shared", "container", "source"}) fs::create_directories(folder.path() / made);
    }
    // Builds a model on the fixture's folder with the counting trust backend in place. A null
    // service is allowed and stands for a model with no service at all.
    std::unique_ptr<TeamsModel> make(std::shared_ptr<TeamService> with) {
        TeamsModel::Places places;
        places.defaults = folder.path() / "shared";
        places.keychain =
            SharedKeychain(folder.path() / "container", std::string(SharedKeychain::fileKeysService), nullptr);
        auto made = std::make_unique<TeamsModel>(mounter, std::move(with), std::move(places));
        made->setTrustOverride(trust);
        return made;
    }
    // Runs a role change to its end: what the runner answered, and the
    // records state and flag as they were at that moment.
    struct Answer {
        std::optional<bool> result;
        RecordsState records;
        bool tried;
    };
    // Starts the role change, waits for its completion and then drains what is still queued, so
    // that nothing of this run leaks into the next. It uses EXPECT because googletest's ASSERT
    // macros need a function returning void. If the completion does not come, the test is already
    // marked as failed and an Answer with no result is returned.
    Answer run(TeamsModel& model) {
        std::optional<Answer> got;
        // The state is taken inside the completion. Read after the drain, it could not tell a
        // reload that came before the answer from one that came after.
        model.setRole(TeamWorkspace::Role::viewer, TeamMember{}, team, [&](std::optional<bool> r) {
            got = Answer{r, model.records(), model.triedTeamsAction()};
        });
        EXPECT_TRUE(runUntil([&] { return got.has_value(); }));
        drain();
        return got.value_or(Answer{});
    }
    // Takes the same lock under which setRole copies the function. An empty function makes the
    // following role changes succeed.
    void failWith(std::function<void()> fail) {
        std::lock_guard guard(service->lock);
        service->failure = std::move(fail);
    }

    // Declared before the mounter, whose path is built from it: members are initialised in the
    // order of their declaration.
    TemporaryFolder folder;
    RecordingMounter mounter;
    TeamWorkspace team{.id = "t", .name = "Northwind", .role = TeamWorkspace::Role::owner};
    std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
    std::shared_ptr<RecordsOnly> trust = std::make_shared<RecordsOnly>();
};

TEST_F(TeamsRunnerTest, EveryFailureBecomesNoResultAndItsSentence) {
    const std::string earlier = "An earlier failure.";
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::optional<TeamsModel::Me> me;
        // Compared as an optional, so "no message" and an empty message would be different
        // outcomes.
        std::optional<std::string> lastError;  // afterwards; "earlier" kept when cancelled
        bool tried;
    };
    const std::string longWrong =
        "This invite was sent to another email, not me@example.com. Open it on a computer signed in with that email.";
    const std::string shortWrong =
        "This invite was sent to another email. Open it on a computer signed in with that email.";
    // One refusal serves three cases, which differ in what the model knows of its own user: with
    // an address the sentence names it, and with no user or an empty address the shorter sentence
    // is used.
    auto wrongEmail = [] { throw TarnuAPI::ServiceError::refused(403, "wrong_email", "Wrong address"); };
    const std::vector<Case> cases = {
        {"cancelled", [] { throw TarnuAPI::ServiceError::unreachable("cancelled"); }, std::nullopt, earlier, false},
        {"wrong e-mail, me known", wrongEmail, TeamsModel::Me{"u", "me@example.com"}, longWrong, false},
        {"wrong e-mail, no me", wrongEmail, std::nullopt, shortWrong, false},
        {"wrong e-mail, empty e-mail", wrongEmail, TeamsModel::Me{"u", ""}, shortWrong, false},
        {"records missing", [] { throw TeamError::recordsMissing(); }, std::nullopt, TeamError::recordsMissing().what(),
         true},
        {"keys on another computer", [] { throw TeamError::keysOnAnotherMac(); }, std::nullopt,
         TeamError::keysOnAnotherMac().what(), true},
        {"other team error", [] { throw TeamError::notFound("Zed"); }, std::nullopt, "There's no team called Zed.",
         false},
        {"another refusal", [] { throw TarnuAPI::ServiceError::refused(500, "boom", "Service trouble"); }, std::nullopt,
         TarnuAPI::ServiceError::refused(500, "boom", "Service trouble").what(), false},
    };
    // A new model for each case, because the tried flag stays set once a failure has set it and
    // would spoil the cases after it.
    for (const auto& c : cases) {
        auto model = make(service);
        model->setMe(c.me);
        model->setLastError(earlier);
        // A new model holds ok, so finding missing at the moment of the answer proves that a
        // reload took place.
        trust->answer = RecordsState::missing;
        const int before = trust->asked;
        failWith(c.fail);
        const Answer got = run(*model);
        // Tests that the optional is empty. An optional holding false would count as true here and
        // fail the check.
        EXPECT_FALSE(got.result) << c.name;
        EXPECT_EQ(model->lastError(), c.lastError) << c.name;
        EXPECT_EQ(got.tried, c.tried) << c.name;
        // The records were reloaded before the action answered.
        EXPECT_EQ(got.records, c.tried ? RecordsState::missing : RecordsState::ok) << c.name;
        EXPECT_EQ(trust->asked - before, c.tried ? 1 : 0) << c.name;
    }

    // The flag stays set, and each such failure reloads the records again.
    auto model = make(service);
    failWith([] { throw TeamError::keysOnAnotherMac(); });
    run(*model);
    // Taken after the first failing run, so the difference of 1 belongs to the second run alone,
    // made with the flag already set.
    const int before = trust->asked;
    EXPECT_TRUE(run(*model).tried);
    EXPECT_EQ(trust->asked - before, 1);
}

TEST_F(TeamsRunnerTest, NoServiceRunsNothingAndSuccessClearsAnOldMessage) {
    auto none = make(nullptr);
    const Answer without = run(*none);
    EXPECT_FALSE(without.result);
    EXPECT_EQ(none->lastError(), TeamsModel::noServiceText);
    EXPECT_EQ(service->calls, 0);

    auto model = make(service);
    model->setLastError("Left by another action.");
    int changes = 0;
    // Connected after the old message was set, so that change is not counted. The single change
    // expected below is the clearing of the message.
    QObject::connect(model.get(), &TeamsModel::lastErrorChanged, [&] { ++changes; });
    EXPECT_EQ(run(*model).result, true);
    EXPECT_FALSE(model->lastError());
    EXPECT_EQ(changes, 1);

    // Records not set up are reloaded before the action answers.
    trust->answer = RecordsState::notSetUp;
    bool loaded = false;
    // Puts notSetUp into the model first. The backend then changes to ok, so the ok seen in the
    // answer can come only from a reload made during the role change.
    model->loadRecords([&] { loaded = true; });
    ASSERT_TRUE(runUntil([&] { return loaded; }));
    ASSERT_EQ(model->records(), RecordsState::notSetUp);
    trust->answer = RecordsState::ok;
    const Answer got = run(*model);
    EXPECT_EQ(got.result, true);
    EXPECT_EQ(got.records, RecordsState::ok);
}

// A link invite whose reply has no link fails as a bad link and copies nothing.
TEST_F(TeamsRunnerTest, ALinkInviteWithoutItsLinkIsABadLink) {
    class NoLink final : public UnaskedTeamService {
      public:
        SentInvite invite(const std::string&, TeamWorkspace::Role, const TeamWorkspace&, InviteKind) override {
            return {};
        }
    };
    auto model = make(std::make_shared<NoLink>());
    // The outer optional tells whether the completion ran, the inner one whether it brought a
    // link. The test needs the first set and the second empty.
    std::optional<std::optional<std::string>> got;
    model->inviteByLink("jo@example.com", TeamWorkspace::Role::member, team, [&](auto link) { got = link; });
    ASSERT_TRUE(runUntil([&] { return got.has_value(); }));
    EXPECT_FALSE(*got);
    EXPECT_EQ(model->lastError(), std::string(TeamError::badLink().what()));
}

}  // namespace
}  // namespace tarnu::test
