#pragma once

// The team people screens over a real team model whose team service answers
// by the test's script: its member and invite lists, the invites it makes
// (or refuses), and the role changes it takes, recorded in order.

#include <QCoreApplication>
#include <chrono>
#include <mutex>
#include <thread>

#include "Tarnu/Teams/Clipboard.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuDesign/DesignTest.h"
#include "TarnuTeams/DriveFakes.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"
#include "support/UnaskedTeamService.h"

namespace tarnu::test {

// How long a flow over the real service, the team fake and the S3 test server
// may take for one step: a fresh CI machine runs every suite at once under the
// sanitizers, and a step that is merely slow there must not fail.
constexpr auto slowMachine = std::chrono::seconds(120);

class PeopleService final : public UnaskedTeamService {
  public:
    std::vector<TeamWorkspace> workspaces() override {
        std::lock_guard guard(lock);
        return teams;
    }
    std::vector<TeamMember> members(const TeamWorkspace& of) override {
        std::lock_guard guard(lock);
        return people[of.id];
    }
    std::vector<TeamInvite> invites(const TeamWorkspace& of) override {
        std::lock_guard guard(lock);
        return invited[of.id];
    }
    std::vector<TeamApproval> approvals(const TeamWorkspace&) override { return {}; }
    SentInvite invite(const std::string& email, TeamWorkspace::Role role, const TeamWorkspace& to,
                      InviteKind kind) override {
        std::lock_guard guard(lock);
        asked.push_back((kind == InviteKind::link ? "link " : "email ") + email);
        if (refuseInvites) throw TeamError::notFound(to.name);
        SentInvite sent;
        sent.invite.email = email;
        sent.invite.role = role;
        sent.invite.kind = kind;
        if (kind == InviteKind::link) sent.link = "https://tarnu.app/i/AAAAAAAAAAAAAAAAAAAAAA#secret-key";
        return sent;
    }
    // The first change of a run waits a little, so a second one sent beside
    // it would land first.
    void setRole(TeamWorkspace::Role role, const TeamMember& who, const TeamWorkspace& in) override {
        bool first;
        {
            std::lock_guard guard(lock);
            first = roleCalls++ == 0;
        }
        if (first) std::this_thread::sleep_for(std::chrono::milliseconds(150));
        std::lock_guard guard(lock);
        if (refuseRoles) throw TeamError::notFound(in.name);
        roleChanges.push_back(TeamRules::roleName(role));
        for (auto& each : people[in.id])
            if (each.id == who.id) each.role = role;
    }
    void cancelOwnership(const TeamWorkspace&) override {
        std::lock_guard guard(lock);
        asked.push_back("cancel");
    }

    std::mutex lock;
    std::vector<TeamWorkspace> teams;
    std::map<std::string, std::vector<TeamMember>> people;
    std::map<std::string, std::vector<TeamInvite>> invited;
    std::vector<std::string> asked;
    std::vector<std::string> roleChanges;
    int roleCalls = 0;
    bool refuseInvites = false;
    bool refuseRoles = false;
};

class RecordingClipboard final : public Clipboard {
  public:
    void setText(const std::string& text, bool secret) override { given.emplace_back(text, secret); }
    std::vector<std::pair<std::string, bool>> given;
};

inline TeamWorkspace sampleTeam(TeamWorkspace::Role myRole, std::string name = "Northwind") {
    TeamWorkspace made;
    made.id = "t1";
    made.name = std::move(name);
    made.role = myRole;
    return made;
}

inline TeamMember person(std::string id, TeamWorkspace::Role role, std::optional<std::string> name = std::nullopt) {
    TeamMember made;
    made.id = id;
    made.email = id + "@example.com";
    made.role = role;
    made.name = std::move(name);
    // 4 March 2025, noon UTC.
    made.joinedAt = Date(std::chrono::seconds(1741089600));
    made.keyFingerprint = "A1B2 C3D4 E5F6 0718";
    return made;
}

class TeamScreensTest : public DesignTest, public TeamScreensHost {
  protected:
    TeamScreensTest() : mounter(folder.path() / "source") {
        for (const char* made : {"shared", "source", "container"})
            std::filesystem::create_directories(folder.path() / made);
    }
    void makeModel(std::shared_ptr<TeamService> teamService) {
        TeamsModel::Places places;
        places.defaults = folder.path() / "shared";
        places.keychain =
            SharedKeychain(folder.path() / "container", std::string(SharedKeychain::fileKeysService), nullptr);
        places.clipboard = clip;
        places.desktop = desktop;
        model = std::make_unique<TeamsModel>(mounter, std::move(teamService), std::move(places));
    }
    void SetUp() override {
        DesignTest::SetUp();
        makeModel(service);
    }
    void TearDown() override {
        drain();
        DesignTest::TearDown();
    }
    // Lists the team and loads its people into the model.
    void load(const TeamWorkspace& ws) {
        {
            std::lock_guard guard(service->lock);
            service->teams = {ws};
        }
        bool done = false;
        model->refresh([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
        done = false;
        model->loadPeople(ws, [&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }

    const std::optional<Account>& account() const override { return signedIn; }
    SettingsPane settingsPane() const override { return pane; }
    void setSettingsPane(SettingsPane value) override { pane = value; }
    TeamsModel& teamModel() override { return *model; }
    void openWindow(const std::string& id) override { opened.push_back(id); }
    Clipboard& clipboard() override { return *clip; }

    TemporaryFolder folder;
    RecordingMounter mounter;
    std::shared_ptr<PeopleService> service = std::make_shared<PeopleService>();
    std::shared_ptr<RecordingClipboard> clip = std::make_shared<RecordingClipboard>();
    // The desktop's notices, where a test wants to see them.
    std::shared_ptr<DesktopNotifications> desktop;
    std::unique_ptr<TeamsModel> model;
    std::optional<Account> signedIn;
    SettingsPane pane = SettingsPane::general;
    std::vector<std::string> opened;
};

}  // namespace tarnu::test
