/*
 * Drives TeamsModel through team actions such as creating, inviting, removing and leaving, against
 * a scripted service, and checks which calls follow, in what order, and what state and error text
 * remain. The service logs each request as a short string, so a test notes the log's length, runs
 * an action and compares the part that was added. The fixture lists teams a and b before a test
 * body starts, and its helpers run the main thread until the model's completion has answered. The
 * log, the team list and the gate share one mutex, because service calls overlap: some tests hold
 * a list request open while another action runs to its end.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCrypto/Vault.h"
#include "TarnuTeams/DriveFakes.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"
#include "support/UnaskedTeamService.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

// The defaults make an admin's team at key version 1. Tests pass the owner role to be refused by
// leave(), and a higher version to tell the model that the key has moved on.
TeamWorkspace team(std::string id, std::int64_t keyVersion = 1, TeamWorkspace::Role role = TeamWorkspace::Role::admin) {
    TeamWorkspace made;
    made.id = id;
    made.name = "Team " + id;
    made.role = role;
    made.keyVersion = keyVersion;
    return made;
}

TeamMember member(std::string id) {
    TeamMember made;
    made.id = id;
    made.email = id + "@example.com";
    return made;
}

// A team service that answers each action by the test's script and records
// what it was asked, in order.
class ActionService final : public UnaskedTeamService {
  public:
    // Gives a copy taken under the lock, so a test can search it while further calls are still
    // being logged.
    std::vector<std::string> calls() {
        std::lock_guard guard(lock);
        return asked;
    }
    // Logs first and throws second, so a refused call still shows in the log. `failing` is matched
    // as a prefix: "create" refuses "create Other", and "invite" refuses both "invite [...] link
    // a" and "invites a".
    void note(std::string call) {
        std::lock_guard guard(lock);
        asked.push_back(std::move(call));
        if (failing && asked.back().starts_with(*failing)) throw TeamError::notFound("Zed");
    }

    std::vector<TeamWorkspace> workspaces() override {
        note("workspaces");
        // The gate is copied under the lock but waited on without it. Waiting with the lock held
        // would stop every other call in note(), and no action could finish while the list is held
        // back.
        std::shared_future<void> gate;
        {
            std::lock_guard guard(lock);
            gate = workspacesGate;
        }
        // A default-made future is not valid, so without a gate the list answers at once. Once the
        // promise is fulfilled the wait returns immediately each time, so tests can leave the gate
        // in place.
        if (gate.valid()) gate.wait();
        // The teams are read only after the wait, so the answer includes changes made while the
        // gate was closed.
        std::lock_guard guard(lock);
        return teams;
    }
    // Puts one dummy key under the version the caller's TeamWorkspace names, so a reopened team
    // carries a new version only if the model passes a freshly listed team. The parameter hides
    // the log member of the same name, which is reached through note().
    Workspace open(const TeamWorkspace& asked) override {
        note("open " + asked.id);
        std::map<std::int64_t, Bytes> keys{{asked.keyVersion, Bytes(32, 1)}};
        Workspace workspace = Workspace::shared(asked.id, nullptr, keys);
        workspace.keyVersion = asked.keyVersion;
        return workspace;
    }
    // The id is "new" whatever the name. The team joins the list only after note() has passed, so
    // a refused create leaves the list as it was.
    TeamWorkspace create(const std::string& name) override {
        note("create " + name);
        auto made = team("new");
        std::lock_guard guard(lock);
        teams.push_back(made);
        return made;
    }
    void rename(const TeamWorkspace& of, const std::string& name) override { note("rename " + of.id + " " + name); }
    void deleteTeam(const TeamWorkspace& of) override { note("delete " + of.id); }
    // `membersFail` makes this one request fail after it is logged, so a test can break the reload
    // behind an action while the action itself succeeds.
    std::vector<TeamMember> members(const TeamWorkspace& of) override {
        note("members " + of.id);
        if (membersFail) throw TeamError::serviceTrouble(of.name);
        return {member("m")};
    }
    std::vector<TeamInvite> invites(const TeamWorkspace& of) override {
        note("invites " + of.id);
        return {};
    }
    std::vector<TeamApproval> approvals(const TeamWorkspace& of) override {
        note("approvals " + of.id);
        return {};
    }
    // The brackets in the log entry make a space or line break left at either end of the address
    // visible to the comparison. Only the link kind fills in `link`.
    SentInvite invite(const std::string& email, TeamWorkspace::Role, const TeamWorkspace& to,
                      InviteKind kind) override {
        note("invite [" + email + "] " + (kind == InviteKind::link ? "link " : "email ") + to.id);
        SentInvite sent;
        sent.invite.email = email;
        sent.invite.kind = kind;
        if (kind == InviteKind::link) sent.link = "https://tarnu.app/join/i1#key";
        return sent;
    }
    TeamInvite resend(const TeamInvite& invite, const TeamWorkspace&) override {
        note("resend");
        return invite;
    }
    void revoke(const TeamInvite&, const TeamWorkspace&) override { note("revoke"); }
    EmailCodeStep codeStep(const TeamApproval&, const TeamWorkspace&) override {
        note("codeStep");
        return EmailCodeStep{};
    }
    TeamMember approveWithCode(const TeamApproval&, const std::string& code, const TeamWorkspace&) override {
        note("approve code " + code);
        return member("j");
    }
    void decline(const TeamApproval&, const TeamWorkspace&) override { note("decline"); }
    void setRole(TeamWorkspace::Role, const TeamMember& who, const TeamWorkspace&) override {
        note("setRole " + who.id);
    }
    // Stands in for a key rotation: the listed team goes from version 1 to 2. Nothing is returned,
    // so the new version shows only in a later workspaces() answer.
    void remove(const TeamMember& who, const TeamWorkspace& from) override {
        note("remove " + who.id);
        std::lock_guard guard(lock);
        for (auto& each : teams)
            if (each.id == from.id) ++each.keyVersion;
    }
    // The role is read from the team passed in, not from the list, so a test gets the refusal by
    // passing an owner's copy of a team that is listed as admin. The throw comes before the erase,
    // so a refused leave keeps the team listed.
    void leave(const TeamWorkspace& of) override {
        note("leave " + of.id);
        if (of.role == TeamWorkspace::Role::owner) throw TeamError::ownerRole();
        std::lock_guard guard(lock);
        std::erase_if(teams, [&](const TeamWorkspace& each) { return each.id == of.id; });
    }
    void offerOwnership(const TeamMember&, const TeamWorkspace&) override { note("offer"); }
    void acceptOwnership(const TeamWorkspace&) override { note("accept"); }
    void cancelOwnership(const TeamWorkspace&) override { note("cancel"); }

    std::mutex lock;
    std::vector<TeamWorkspace> teams;         // guarded by lock
    std::vector<std::string> asked;           // guarded by lock
    std::shared_future<void> workspacesGate;  // guarded by lock; a list waits for it
    // Prefix of the log entries that note() refuses. It stays set until a test changes it, so
    // later matching calls fail too.
    std::optional<std::string> failing;
    // Atomic because members() reads it without taking the lock.
    std::atomic<bool> membersFail = false;
};

// Keeps each write with its secret flag, in order, so a test can check both the content and that
// nothing else was written.
class RecordingClipboard final : public Clipboard {
  public:
    void setText(const std::string& text, bool secret) override { given.emplace_back(text, secret); }
    std::vector<std::pair<std::string, bool>> given;
};

// The order of the members matters: the mounter is built from the folder's path, so the folder
// comes first, and the model comes last so that it is destroyed before the folder, mounter,
// service and clipboard.
class TeamsActionsTest : public ::testing::Test {
  protected:
    TeamsActionsTest() : mounter(folder.path() / "source") {
        for (const char* made : {"shared", "own", "container", "source"}) fs::create_directories(folder.path() / made);
        // Must be set before the refresh below, which is what brings a and b into the model.
        service->teams = {team("a"), team("b")};
        TeamsModel::Places places;
        places.defaults = folder.path() / "shared";
        places.ownDefaults = folder.path() / "own";
        places.keychain = keychain();
        places.clipboard = clipboard;
        model = std::make_unique<TeamsModel>(mounter, service, std::move(places));
        refresh();
    }
    // Each call makes a new keychain object over the same container folder the model was given, so
    // items written by either side are visible to the other.
    SharedKeychain keychain() const {
        return SharedKeychain(folder.path() / "container", std::string(SharedKeychain::fileKeysService), nullptr);
    }
    bool has(const std::string& account) const { return keychain().read(account).data.has_value(); }
    void refresh() {
        // The completion captures this local by reference, so the function has to wait for it
        // before it returns.
        bool done = false;
        model->refresh([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
    // Runs an action to its end and gives what its completion got.
    template <typename T, typename Start>
    std::optional<T> run(Start start) {
        // The outer optional tells whether the completion ran, the inner one is its answer. A
        // refused action sets the outer to an empty inner value, which ends the wait and returns
        // nullopt; a completion that never comes also returns nullopt but fails the expectation
        // below.
        std::optional<std::optional<T>> got;
        start([&](std::optional<T> result) { got = std::move(result); });
        EXPECT_TRUE(runUntil([&] { return got.has_value(); }));
        drain();
        return got ? *got : std::nullopt;
    }
    std::vector<std::string> callsAfter(std::size_t first) {
        auto all = service->calls();
        // The minimum keeps the start inside the log: with five entries, 3 gives the last two and
        // 9 gives an empty list.
        return {all.begin() + std::ptrdiff_t(std::min(first, all.size())), all.end()};
    }

    TemporaryFolder folder;
    RecordingMounter mounter;
    std::shared_ptr<ActionService> service = std::make_shared<ActionService>();
    std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
    std::unique_ptr<TeamsModel> model;
};

TEST_F(TeamsActionsTest, CreatingSelectsTheNewTeamOnceTheListHasIt) {
    // Records the selection at each signal, so the exact comparison below also proves that it was
    // signalled once, with no passing empty value.
    std::vector<std::optional<std::string>> selections;
    QObject::connect(model.get(), &TeamsModel::selectedWorkspaceChanged,
                     [&] { selections.push_back(model->selectedWorkspace()); });
    auto made = run<TeamWorkspace>([&](auto done) { model->create("New", done); });
    ASSERT_TRUE(made);
    EXPECT_EQ(made->id, "new");
    EXPECT_EQ(model->selectedWorkspace(), "new");
    EXPECT_EQ(model->workspaces().size(), 3u);
    EXPECT_EQ(selections, (std::vector<std::optional<std::string>>{"new"}));

    // The refused create must leave the earlier selection alone. The name in the expected message
    // is the one note() puts into its error.
    service->failing = "create";
    EXPECT_FALSE(run<TeamWorkspace>([&](auto done) { model->create("Other", done); }));
    EXPECT_EQ(model->selectedWorkspace(), "new");
    EXPECT_EQ(model->lastError(), "There's no team called Zed.");
}

// Spaces and tabs go, a line break stays; the link and only the link reaches
// the clipboard, marked secret, and nothing does when the invite fails.
TEST_F(TeamsActionsTest, InvitesTrimTheAddressAndALinkGoesToTheClipboardAsASecret) {
    const auto a = team("a");
    auto link = run<std::string>([&](auto done) { model->inviteByLink(" \tjo@example.com\t ", {}, a, done); });
    EXPECT_EQ(link, "https://tarnu.app/join/i1#key");
    EXPECT_EQ(clipboard->given, (std::vector<std::pair<std::string, bool>>{{"https://tarnu.app/join/i1#key", true}}));
    auto invite = run<TeamInvite>([&](auto done) { model->inviteByEmail("jo@example.com\n ", {}, a, done); });
    ASSERT_TRUE(invite);
    // The input ends in a line break and then a space. Only the space goes, since trimming stops
    // at the first character that is neither a space nor a tab.
    EXPECT_EQ(invite->email, "jo@example.com\n");
    auto calls = service->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "invite [jo@example.com] link a"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "invite [jo@example.com\n] email a"), calls.end());
    EXPECT_EQ(clipboard->given.size(), 1u);

    service->failing = "invite";
    EXPECT_FALSE(run<std::string>([&](auto done) { model->inviteByLink("x@example.com", {}, a, done); }));
    EXPECT_EQ(clipboard->given.size(), 1u);
}

// Each action's follow-up, in order; a reload failing inside it does not
// outlive the action, and a code step changes nothing.
TEST_F(TeamsActionsTest, EachActionReloadsWhatItChanged) {
    const auto a = team("a");
    const TeamApproval approval{};
    const TeamInvite invite{};
    struct Case {
        const char* name;
        std::function<void(TeamsModel::ActionDone)> start;
        std::vector<std::string> calls;
    };
    // What a reload of a team's people asks for, in this order. The cases compare whole sequences,
    // so an extra, absent or reordered call fails them.
    const std::vector<std::string> people = {"members a", "invites a", "approvals a"};
    // Joins two call lists: then({"revoke"}, people) gives "revoke", "members a", "invites a",
    // "approvals a". `first` is a copy, so `people` can be reused by every case.
    auto then = [](std::vector<std::string> first, std::vector<std::string> more) {
        first.insert(first.end(), more.begin(), more.end());
        return first;
    };
    const std::vector<Case> cases = {
        {"rename", [&](auto done) { model->rename(a, "A2", done); }, {"rename a A2", "workspaces"}},
        {"resend", [&](auto done) { model->resend(invite, a, done); }, then({"resend"}, people)},
        {"revoke", [&](auto done) { model->revoke(invite, a, done); }, then({"revoke"}, people)},
        {"approve", [&](auto done) { model->approveWithCode(approval, "123456", a, done); },
         then(then({"approve code 123456"}, people), {"workspaces"})},
        // The decline ends the invitation, so the joiner cannot wait anew.
        {"decline", [&](auto done) { model->decline(approval, a, done); }, then({"decline", "revoke"}, people)},
        {"role", [&](auto done) { model->setRole({}, member("m"), a, done); }, then({"setRole m"}, people)},
        {"offer", [&](auto done) { model->offerOwnership(member("m"), a, done); }, {"offer", "workspaces"}},
        {"accept", [&](auto done) { model->acceptOwnership(a, done); }, {"accept", "workspaces"}},
        {"cancel", [&](auto done) { model->cancelOwnership(a, done); }, {"cancel", "workspaces"}},
    };
    for (const auto& c : cases) {
        // Counted anew for each case, so the calls of the fixture's refresh and of earlier cases
        // stay out of the comparison.
        const auto before = service->calls().size();
        EXPECT_EQ(run<bool>(c.start), true) << c.name;
        EXPECT_EQ(callsAfter(before), c.calls) << c.name;
    }

    // The reload's failure is reported while it runs, then cleared.
    service->membersFail = true;
    std::vector<std::optional<std::string>> errors;
    QObject::connect(model.get(), &TeamsModel::lastErrorChanged, [&] { errors.push_back(model->lastError()); });
    // The answer is still true because "decline" and "revoke" went through and only "members a"
    // threw. The recorded changes show that an error came and went, which the final empty value
    // alone could not.
    EXPECT_EQ(run<bool>([&](auto done) { model->decline(approval, a, done); }), true);
    EXPECT_FALSE(model->lastError());
    EXPECT_FALSE(errors.empty());
    service->membersFail = false;

    const auto before = service->calls().size();
    auto step = run<EmailCodeStep>([&](auto done) { model->codeStep(approval, a, done); });
    EXPECT_TRUE(step);
    EXPECT_EQ(callsAfter(before), (std::vector<std::string>{"codeStep"}));
}

// A removal rotates the key: a team this computer opened is opened again,
// one it never opened is not.
TEST_F(TeamsActionsTest, RemovingAMemberReopensOnlyAnOpenedTeam) {
    model->open("a");
    // Waits until the version is recorded and no opening is under way, so the calls of this first
    // open are not counted among those of the removal.
    ASSERT_TRUE(runUntil([&] { return model->openedVersion().count("a") && model->opening().empty(); }));
    auto before = service->calls().size();
    EXPECT_EQ(run<bool>([&](auto done) { model->remove(member("m"), team("a"), done); }), true);
    ASSERT_TRUE(runUntil([&] { return model->opening().empty(); }));
    drain();
    auto calls = callsAfter(before);
    EXPECT_EQ(calls.front(), "remove m");
    EXPECT_EQ(calls.back(), "open a");
    // The team passed to remove() still says version 1. The service raised it to 2, so this value
    // can only come from a list fetched after the removal, and the key is stored under that
    // version too.
    EXPECT_EQ(model->openedVersion().at("a"), 2);
    EXPECT_TRUE(has("workspace-a-v2"));

    // Team b is listed and its version rises as well, but it was never opened here, so no call may
    // begin with "open".
    before = service->calls().size();
    EXPECT_EQ(run<bool>([&](auto done) { model->remove(member("m"), team("b"), done); }), true);
    drain();
    for (const auto& call : callsAfter(before)) EXPECT_FALSE(call.starts_with("open")) << call;
}

// Leaving forgets the team's items (also those this computer no longer
// remembers it wrote), lists and selection; an owner's refusal forgets nothing.
TEST_F(TeamsActionsTest, LeavingForgetsTheTeamAndAnOwnersRefusalNothing) {
    Bytes key(32, 9);
    // The test writes these itself, so the model has no record of them: a higher version than the
    // listed one, a suffixed item and one with a longer id in the middle. Forgetting has to find
    // them in the keychain.
    const std::vector<std::string> ofA = {"workspace-a-v1", "workspace-a-v7", "workspace-a-v7-r0",
                                          "workspace-a-d-0e984725-c51c-4bf4-9960-e1c80e27aba0-v2"};
    for (const auto& account : ofA) keychain().write(key, account);
    // Begins with "workspace-a-" like the items above but belongs to a team whose id is "a-b".
    // Removing by that prefix alone would delete another team's key.
    keychain().write(key, "workspace-a-b-v1");
    keychain().write(key, "workspace-b-v1");
    model->setSelectedWorkspace("a");
    // Drives and people are asked for before leaving, so that the later checks for absent entries
    // under a are about something the model had reason to hold.
    model->drives(team("a"));
    bool peopleLoaded = false;
    model->loadPeople(team("a"), [&] { peopleLoaded = true; });
    ASSERT_TRUE(runUntil([&] { return peopleLoaded; }));
    std::vector<std::string> forgotten;
    model->onForget = [&](const std::string& id) { forgotten.push_back(id); };

    // The same team seen as its owner, which the service refuses. This attempt runs first, while
    // everything is still there to be lost.
    auto owner = team("a", 1, TeamWorkspace::Role::owner);
    EXPECT_FALSE(run<bool>([&](auto done) { model->leave(owner, done); }));
    EXPECT_EQ(model->lastError(), "A team has one owner. To leave, make an admin the owner first.");
    EXPECT_TRUE(forgotten.empty());
    for (const auto& account : ofA) EXPECT_TRUE(has(account)) << account;
    EXPECT_EQ(model->selectedWorkspace(), "a");

    EXPECT_EQ(run<bool>([&](auto done) { model->leave(team("a"), done); }), true);
    EXPECT_EQ(forgotten, (std::vector<std::string>{"a"}));
    for (const auto& account : ofA) EXPECT_FALSE(has(account)) << account;
    EXPECT_TRUE(has("workspace-a-b-v1"));
    EXPECT_TRUE(has("workspace-b-v1"));
    EXPECT_FALSE(model->selectedWorkspace());
    EXPECT_FALSE(model->members().count("a"));
    EXPECT_FALSE(model->teamDrives().count("a"));
    EXPECT_FALSE(model->lastError());
}

// A refresh under way when an action is refused ends after it: the refusal
// stays on screen, since the refresh only clears what was there before it.
TEST_F(TeamsActionsTest, ARefusalMetDuringARefreshOutlivesIt) {
    std::promise<void> listed;
    {
        std::lock_guard guard(service->lock);
        service->workspacesGate = listed.get_future().share();
    }
    bool refreshed = false;
    // This refresh starts before the refusal and stays held in workspaces() by the gate. leave()
    // does not pass the gate, so it can be refused meanwhile.
    model->refresh([&] { refreshed = true; });
    auto owner = team("a", 1, TeamWorkspace::Role::owner);
    EXPECT_FALSE(run<bool>([&](auto done) { model->leave(owner, done); }));
    EXPECT_EQ(model->lastError(), "A team has one owner. To leave, make an admin the owner first.");
    // Only now can the list answer, so the refresh succeeds after the refusal was reported and
    // would wipe it if success always cleared the error.
    listed.set_value();
    ASSERT_TRUE(runUntil([&] { return refreshed; }));
    EXPECT_EQ(model->lastError(), "A team has one owner. To leave, make an admin the owner first.");
    // The next refresh, begun after it, clears it as before.
    refresh();
    EXPECT_FALSE(model->lastError());
}

// An action still reloading when another is refused ends after it: its
// success leaves the refusal on screen (an invite's trust check outlasted a
// refused leave this way); the next action that succeeds clears it.
TEST_F(TeamsActionsTest, AnActionStillReloadingWhenAnotherIsRefusedLeavesTheRefusal) {
    std::promise<void> listed;
    {
        std::lock_guard guard(service->lock);
        service->workspacesGate = listed.get_future().share();
    }
    // As in run(), the outer optional says that the completion came. run() itself cannot be used
    // here, because it would wait for an answer that the closed gate holds back.
    std::optional<std::optional<bool>> renamed;
    model->rename(team("a"), "Northwind", [&](std::optional<bool> answer) { renamed = answer; });
    // Renamed, and its reload waits on the list.
    ASSERT_TRUE(runUntil([&] {
        // The last entry being "workspaces" is not enough, as the fixture's own refresh already
        // left one. The rename entry shows that the list now waiting is the rename's reload.
        const auto calls = service->calls();
        return !calls.empty() && calls.back() == "workspaces" &&
               std::find(calls.begin(), calls.end(), "rename a Northwind") != calls.end();
    }));
    auto owner = team("a", 1, TeamWorkspace::Role::owner);
    EXPECT_FALSE(run<bool>([&](auto done) { model->leave(owner, done); }));
    const std::string refusal = "A team has one owner. To leave, make an admin the owner first.";
    EXPECT_EQ(model->lastError(), refusal);
    listed.set_value();
    ASSERT_TRUE(runUntil([&] { return renamed.has_value(); }));
    EXPECT_EQ(*renamed, std::optional<bool>(true));
    EXPECT_EQ(model->lastError(), refusal);
    // Begun after the refusal, so its success may clear the error. The gate is already open and
    // its reload does not wait.
    EXPECT_EQ(run<bool>([&](auto done) { model->rename(team("a"), "Northwind 2", done); }), true);
    EXPECT_FALSE(model->lastError());
}

// The versions forgotten follow the team's key version and what was opened;
// another team's selection stays.
TEST_F(TeamsActionsTest, ForgettingRemovesEveryVersionUpToTheHigher) {
    Bytes key(32, 9);
    for (int v = 1; v <= 6; ++v) keychain().write(key, workspaceKeyAccount("b", v));
    model->setSelectedWorkspace("a");
    // The team passed says version 3 and b was never opened in this test, yet the items for
    // versions 4 to 6 must go along with 1 to 3.
    model->forget(team("b", 3));
    for (int v = 1; v <= 6; ++v) EXPECT_FALSE(has(workspaceKeyAccount("b", v))) << v;
    EXPECT_EQ(model->selectedWorkspace(), "a");
}

}  // namespace
}  // namespace tarnu::test
