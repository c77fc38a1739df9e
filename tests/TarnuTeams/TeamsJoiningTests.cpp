#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Platform/DesktopNotifications.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCrypto/Teams/InviteKey.h"
#include "TarnuTeams/DriveFakes.h"
#include "support/InMemoryObjectStore.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"
#include "support/UnaskedTeamService.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

const std::string inviteID = "AbCdEfGhIjKlMnOpQrSt_-";
const std::string otherID = "ZyXwVuTsRqPoNmLkJiHg-_";

TeamWorkspace team(std::string id, std::string name, TeamWorkspace::Role role = TeamWorkspace::Role::admin) {
    TeamWorkspace made;
    made.id = std::move(id);
    made.name = std::move(name);
    made.role = role;
    made.keyVersion = 1;
    return made;
}

TeamRules::InviteLink emailed(const std::string& id = inviteID) { return {id, "https://tarnu.app/i/" + id, true}; }

TeamRules::InviteLink keyed(const std::string& fragment) {
    return {inviteID, "https://tarnu.app/i/" + inviteID + "#" + fragment, false};
}

TeamJoin waiting(std::string name) { return TeamJoin{TeamJoin::Waiting{std::move(name), "ann@example.com"}}; }
TeamJoin joined(TeamWorkspace made) { return TeamJoin{TeamJoin::Joined{std::move(made)}}; }

// A team service that answers the join calls by the test's script and
// records what it was asked, in order.
class JoinService final : public UnaskedTeamService {
  public:
    std::vector<std::string> calls() {
        std::lock_guard guard(lock);
        return asked;
    }
    void note(std::string call) {
        std::lock_guard guard(lock);
        asked.push_back(std::move(call));
    }
    std::size_t exactly(const std::string& call) {
        auto all = calls();
        return std::count(all.begin(), all.end(), call);
    }
    std::size_t count(std::string_view prefix) {
        auto all = calls();
        return std::count_if(all.begin(), all.end(), [&](const std::string& c) { return c.starts_with(prefix); });
    }

    std::vector<TeamWorkspace> workspaces() override {
        note("workspaces");
        std::lock_guard guard(lock);
        return teams;
    }
    Workspace open(const TeamWorkspace& asked) override {
        note("open " + asked.id);
        std::map<std::int64_t, Bytes> keys{{asked.keyVersion, Bytes(32, 1)}};
        Workspace workspace = Workspace::shared(asked.id, store, keys);
        workspace.keyVersion = asked.keyVersion;
        return workspace;
    }
    TeamJoin accept(const std::string& link) override {
        note("accept " + link);
        std::lock_guard guard(lock);
        if (refusal) throw *refusal;
        if (!answer) throw TeamError::notFound("Zed");
        if (const auto* made = std::get_if<TeamJoin::Joined>(&answer->outcome)) teams.push_back(made->team);
        return *answer;
    }
    EmailCodeStep emailCode(const std::string& link) override {
        note("emailCode " + link);
        std::lock_guard guard(lock);
        return step;
    }
    std::vector<TeamApproval> approvals(const TeamWorkspace& of) override {
        note("approvals " + of.id);
        std::lock_guard guard(lock);
        return waitingApprovals;
    }
    InviteInfo inviteInfo(const std::string& link) override {
        note("inviteInfo " + link);
        return {"Studio", "", Date()};
    }

    std::vector<TeamMember> members(const TeamWorkspace&) override { return {}; }
    std::vector<TeamInvite> invites(const TeamWorkspace&) override { return {}; }

    std::shared_ptr<InMemoryObjectStore> store = std::make_shared<InMemoryObjectStore>();
    std::mutex lock;
    // Guarded by lock.
    std::vector<TeamWorkspace> teams;
    std::vector<std::string> asked;
    std::optional<TeamJoin> answer;                 // nothing: accepting fails
    std::optional<TarnuAPI::ServiceError> refusal;  // the service refuses accepting
    EmailCodeStep step = EmailCodeStep::waitingForAdmin();
    std::vector<TeamApproval> waitingApprovals;
};

// The desktop as the notices use it, answering at once on the caller's thread.
class RecordedDesktop final : public DesktopNotifications {
  public:
    void post(DesktopNotification) override {}
    void postKeyed(KeyedNotification notification) override { posted.push_back(notification.summary); }
    void withdraw(std::string) override {}
    void setKeyedClickHandler(std::function<void(const KeyedNotification::UserInfo&)>) override {}
    std::vector<std::string> posted;
};

class TeamsJoiningTest : public ::testing::Test {
  protected:
    TeamsJoiningTest() : mounter(folder.path() / "source") {
        for (const char* made : {"shared", "own", "container", "source"}) fs::create_directories(folder.path() / made);
        service->teams = {team("a", "Studio")};
        model = makeModel();
        refresh();
    }
    std::unique_ptr<TeamsModel> makeModel() {
        TeamsModel::Places places;
        places.defaults = folder.path() / "shared";
        places.ownDefaults = folder.path() / "own";
        places.keychain =
            SharedKeychain(folder.path() / "container", std::string(SharedKeychain::fileKeysService), nullptr);
        places.desktop = desktop;
        auto made = std::make_unique<TeamsModel>(mounter, service, std::move(places));
        made->setClock([this] { return now; });
        return made;
    }
    void refresh() {
        bool done = false;
        model->refresh([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
    std::optional<TeamJoin> join(const TeamRules::InviteLink& link) {
        std::optional<std::optional<TeamJoin>> got;
        model->join(link, [&](std::optional<TeamJoin> result) { got = std::move(result); });
        EXPECT_TRUE(runUntil([&] { return got.has_value(); }));
        drain();
        return got ? *got : std::nullopt;
    }
    void check() {
        bool done = false;
        model->checkWaitingJoins([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
        drain();
    }
    void poll() {
        now += std::chrono::seconds(31);
        model->pollIfDue();
        ASSERT_TRUE(model->polling());
        ASSERT_TRUE(runUntil([&] { return !model->polling(); }));
        drain();
    }
    std::string sharedFile() const {
        std::ifstream in(folder.path() / "shared" / "defaults.json");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::vector<std::string> waitingIDs() const {
        std::vector<std::string> ids;
        for (const auto& each : model->waitingJoins()) ids.push_back(each.link.id);
        return ids;
    }

    TemporaryFolder folder;
    RecordingMounter mounter;
    std::shared_ptr<JoinService> service = std::make_shared<JoinService>();
    std::shared_ptr<RecordedDesktop> desktop = std::make_shared<RecordedDesktop>();
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    std::unique_ptr<TeamsModel> model;
};

// A failed accept keeps the pending join; an accepted one clears it, even
// when it waits. The waiting entry is stored once, without the invite key,
// and survives a new model over the same defaults.
TEST_F(TeamsJoiningTest, AWaitingJoinIsStoredOnceWithoutItsKeyAndSurvivesARestart) {
    const std::string fragment = InviteKey::generate().fragment();
    const auto link = keyed(fragment);
    model->setPendingJoin(link);
    EXPECT_FALSE(join(link));
    EXPECT_EQ(model->pendingJoin(), link);
    EXPECT_EQ(model->lastError(), "There's no team called Zed.");
    EXPECT_TRUE(model->waitingJoins().empty());

    service->answer = waiting("Studio");
    auto answer = join(link);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, waiting("Studio"));
    EXPECT_EQ(model->pendingJoin(), std::nullopt);
    EXPECT_EQ(model->lastError(), std::nullopt);
    model->setPendingJoin(link);
    EXPECT_TRUE(join(link));
    EXPECT_EQ(waitingIDs(), std::vector<std::string>{inviteID});

    const auto entry = model->waitingJoins().front();
    EXPECT_EQ(entry.link.url, emailed().url);
    EXPECT_EQ(entry.workspace, "Studio");
    EXPECT_EQ(entry.invitedBy, "ann@example.com");
    EXPECT_EQ(entry.teamsBefore, std::vector<std::string>{"a"});
    const std::string stored = sharedFile();
    EXPECT_NE(stored.find(inviteID), std::string::npos);
    EXPECT_EQ(stored.find('#'), std::string::npos);
    EXPECT_EQ(stored.find(fragment), std::string::npos);

    // This run still accepts with the key; a restarted one has none.
    service->answer = waiting("Studio");
    check();
    EXPECT_EQ(service->calls().back(), "emailCode " + link.url);
    model = makeModel();
    EXPECT_EQ(model->waitingJoins(), std::vector<TeamsModel::WaitingJoin>{entry});
    check();
    EXPECT_EQ(service->exactly("accept " + emailed().url), 1u);
    EXPECT_EQ(service->calls().back(), "emailCode " + emailed().url);
}

// Joining through removes every entry of that invite, refreshes, selects
// the team and loads its drive list.
TEST_F(TeamsJoiningTest, AJoinThatGoesThroughRemovesEveryEntryOfItsInviteAndSelectsTheTeam) {
    const TeamsModel::WaitingJoin one{emailed(), "Studio", "ann@example.com", std::nullopt};
    const TeamsModel::WaitingJoin other{emailed(otherID), "Band", "bo@example.com", std::nullopt};
    model->setWaitingJoins({one, other, one});
    service->answer = joined(team("s", "Studio", TeamWorkspace::Role::member));
    const auto before = service->calls().size();
    auto answer = join(emailed());
    ASSERT_TRUE(answer);
    EXPECT_EQ(waitingIDs(), std::vector<std::string>{otherID});
    EXPECT_EQ(model->selectedWorkspace(), "s");
    ASSERT_EQ(model->workspaces().size(), 2u);
    EXPECT_TRUE(model->teamDrives().count("s"));
    auto calls = service->calls();
    EXPECT_EQ(
        std::vector<std::string>(calls.begin() + std::ptrdiff_t(before), calls.begin() + std::ptrdiff_t(before) + 2),
        (std::vector<std::string>{"accept " + emailed().url, "workspaces"}));
}

// Hiding removes every entry of that invite; a preview list stands in for
// the stored one without touching it; an unreadable stored list reads as
// none. A code stays until the service gives another.
TEST_F(TeamsJoiningTest, HidingPreviewsAndCodesLeaveTheStoredListAsTheyShould) {
    const TeamsModel::WaitingJoin one{emailed(), "Studio", "ann@example.com", std::nullopt};
    const TeamsModel::WaitingJoin other{emailed(otherID), "Band", "bo@example.com", std::nullopt};
    model->setWaitingJoins({one, other, one});
    model->hideWaitingJoin(one);
    EXPECT_EQ(model->waitingJoins(), std::vector<TeamsModel::WaitingJoin>{other});

    const std::string stored = sharedFile();
    model->setPreviewWaiting(std::vector<TeamsModel::WaitingJoin>{one});
    model->setWaitingJoins({one, one});
    EXPECT_EQ(model->waitingJoins().size(), 2u);
    EXPECT_EQ(sharedFile(), stored);
    model->setPreviewWaiting(std::nullopt);
    EXPECT_EQ(model->waitingJoins(), std::vector<TeamsModel::WaitingJoin>{other});

    SharedDefaults(folder.path() / "shared")
        .setValue("waitingJoins", nlohmann::json::array({{{"link", emailed()}, {"workspace", "Studio"}}}));
    EXPECT_TRUE(model->waitingJoins().empty());

    auto load = [&] {
        bool done = false;
        model->loadEmailCode(emailed(), [&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    };
    service->step = EmailCodeStep::showing("654321");
    load();
    service->step = EmailCodeStep::waitingForAdmin();
    load();
    EXPECT_EQ(model->emailCodes(), (std::map<std::string, std::string>{{inviteID, "654321"}}));
    // Not the production service: no fingerprint is made.
    EXPECT_EQ(model->myKeyFingerprint(), std::nullopt);
    EXPECT_EQ(model->lastError(), std::nullopt);
}

// The periodic check: a code while the join waits, then the join once an
// admin approved, with the notice; a same-name team the person already had
// does not end the wait, a new one does; an entry stored before the person's
// teams were kept still matches by name alone.
TEST_F(TeamsJoiningTest, ThePeriodicCheckJoinsOnceApprovedAndOnlyANewTeamOfTheNameCounts) {
    service->answer = waiting("Studio");
    ASSERT_TRUE(join(emailed()));
    service->step = EmailCodeStep::showing("123456");
    check();
    EXPECT_EQ(model->emailCodes().at(inviteID), "123456");
    service->step = EmailCodeStep::waitingForAdmin();
    check();
    EXPECT_EQ(model->emailCodes().at(inviteID), "123456");

    // Accepting fails and the only "Studio" is the one the person had.
    service->answer.reset();
    check();
    EXPECT_EQ(waitingIDs(), std::vector<std::string>{inviteID});
    EXPECT_TRUE(desktop->posted.empty());
    {
        std::lock_guard guard(service->lock);
        service->teams.push_back(team("studio2", "studio"));  // another letter case
    }
    check();
    EXPECT_EQ(waitingIDs(), std::vector<std::string>{inviteID});
    {
        std::lock_guard guard(service->lock);
        service->teams.push_back(team("c", "Studio", TeamWorkspace::Role::member));
    }
    check();
    EXPECT_TRUE(waitingIDs().empty());
    EXPECT_EQ(model->justJoined(), "Studio");
    EXPECT_EQ(desktop->posted, std::vector<std::string>{"You're in Studio"});
    EXPECT_TRUE(model->teamDrives().count("c"));
    EXPECT_EQ(model->selectedWorkspace(), std::nullopt);

    // A list without the person's teams reads, and matches as before.
    SharedDefaults(folder.path() / "shared")
        .setValue("waitingJoins",
                  nlohmann::json::array(
                      {{{"link", emailed(otherID)}, {"workspace", "Studio"}, {"invitedBy", "ann@example.com"}}}));
    ASSERT_EQ(waitingIDs(), std::vector<std::string>{otherID});
    check();
    EXPECT_TRUE(waitingIDs().empty());
    EXPECT_EQ(desktop->posted.size(), 2u);

    // An approval that arrives later joins through accepting.
    service->answer = waiting("Band");
    ASSERT_TRUE(join(emailed(otherID)));
    service->answer = joined(team("b", "Band"));
    check();
    EXPECT_TRUE(waitingIDs().empty());
    EXPECT_EQ(desktop->posted.back(), "You're in Band");
}

// An admin declined (which ends the invitation) or the invitation expired:
// the service no longer knows it, the person is told once and the join
// stops asking. Any other refusal or failure keeps the wait.
TEST_F(TeamsJoiningTest, AJoinWhoseInvitationEndedIsToldOnceAndStopsAsking) {
    struct Case {
        TarnuAPI::ServiceError refusal;
        const char* said;  // nothing: still waiting
    };
    const Case cases[] = {
        {TarnuAPI::ServiceError::refused(404, "not_found", "That invitation isn't open."),
         "An admin of Studio declined your request to join. Ask them for a new invite if that was a mistake."},
        {TarnuAPI::ServiceError::refused(410, "expired", "That invitation has expired."),
         "Your invite to Studio expired before an admin added you. Ask them for a new one."},
        {TarnuAPI::ServiceError::refused(500, "internal", "Something went wrong."), nullptr},
        {TarnuAPI::ServiceError::unreachable("Couldn't connect"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal.what());
        model->setWaitingJoins({});
        model->setLastError(std::nullopt);
        desktop->posted.clear();
        service->refusal.reset();
        service->answer = waiting("Studio");
        ASSERT_TRUE(join(emailed()));
        service->refusal = c.refusal;
        const auto accepts = service->count("accept ");
        check();
        EXPECT_EQ(service->count("accept "), accepts + 1);
        if (!c.said) {
            EXPECT_EQ(waitingIDs(), std::vector<std::string>{inviteID});
            EXPECT_TRUE(desktop->posted.empty());
            continue;
        }
        EXPECT_TRUE(waitingIDs().empty());
        EXPECT_EQ(model->lastError(), c.said);
        EXPECT_EQ(desktop->posted, std::vector<std::string>{"You weren't added to Studio"});
        check();
        EXPECT_EQ(service->count("accept "), accepts + 1) << "asked again";
        EXPECT_EQ(desktop->posted.size(), 1u);
    }
}

// The poll loads the approvals of managed teams only, announces a joiner
// once across polls, removes the team's auto-approve entry and tries the
// waiting joins.
TEST_F(TeamsJoiningTest, ThePollAnnouncesAJoinerOnce) {
    {
        std::lock_guard guard(service->lock);
        service->teams.push_back(team("m", "Club", TeamWorkspace::Role::member));
        service->waitingApprovals = {
            TeamApproval{.id = "u1", .email = "jo@example.com", .role = TeamWorkspace::Role::member, .inviteId = "i1"}};
    }
    refresh();
    SharedDefaults(folder.path() / "shared").setBool("autoApprove.a", true);
    model->setWaitingJoins({{emailed(), "Studio", "ann@example.com", std::vector<std::string>{"a"}}});
    service->answer = waiting("Studio");

    poll();
    EXPECT_EQ(desktop->posted, std::vector<std::string>{"jo@example.com accepted your invite"});
    ASSERT_EQ(model->approvals().at("a").size(), 1u);
    EXPECT_FALSE(model->approvals().count("m"));
    EXPECT_FALSE(SharedDefaults(folder.path() / "shared").getBool("autoApprove.a"));
    EXPECT_EQ(service->count("approvals m"), 0u);
    EXPECT_EQ(service->count("accept "), 1u);

    poll();
    EXPECT_EQ(service->count("approvals a"), 2u);
    EXPECT_EQ(desktop->posted.size(), 1u);

    // An empty answer still gives the team its entry.
    {
        std::lock_guard guard(service->lock);
        service->waitingApprovals.clear();
    }
    poll();
    EXPECT_TRUE(model->approvals().at("a").empty());
}

// A link of another host, plain http, a bad fragment or a mismatched id is
// refused with its sentence before any request; the pending join stays and
// a stored entry of that kind is never sent.
TEST_F(TeamsJoiningTest, ABadLinkSendsNothingAndKeepsThePendingJoin) {
    service->answer = waiting("Studio");
    const std::string good = "https://tarnu.app/i/" + inviteID;
    const std::vector<TeamRules::InviteLink> bad = {
        {inviteID, "https://evil.example/i/" + inviteID, true},
        {inviteID, "http://tarnu.app/i/" + inviteID, true},
        {inviteID, good + "#not-a-key", false},
        {inviteID, "https://tarnu.app.evil.example/i/" + inviteID, true},
        {otherID, good, true},
        {inviteID, "", true},
    };
    const auto pending = emailed();
    for (const auto& link : bad) {
        EXPECT_FALSE(TeamRules::inviteLinkFrom(link.url) && link.id == inviteID) << link.url;
        model->setPendingJoin(pending);
        EXPECT_FALSE(join(link)) << link.url;
        EXPECT_EQ(model->lastError(), TeamError::badLink().what()) << link.url;
        EXPECT_EQ(model->pendingJoin(), pending);
        std::optional<std::exception_ptr> failure;
        model->inviteInfo(link, [&](auto, std::exception_ptr error) { failure = error; });
        ASSERT_TRUE(runUntil([&] { return failure.has_value(); }));
        EXPECT_EQ(TeamsModel::message(*failure), TeamError::badLink().what());
    }
    model->setWaitingJoins({{bad[0], "Studio", "", std::nullopt}, {bad[1], "Studio", "", std::nullopt}});
    check();
    EXPECT_EQ(service->count("accept"), 0u);
    EXPECT_EQ(service->count("inviteInfo"), 0u);
    EXPECT_EQ(service->count("emailCode"), 0u);
    EXPECT_EQ(model->waitingJoins().size(), 2u);
}

}  // namespace
}  // namespace tarnu::test
