#include <QAction>
#include <QApplication>
#include <QLineEdit>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DesignMenu.h"
#include "Tarnu/Teams/Screens/InviteRow.h"
#include "Tarnu/Teams/Screens/MemberRow.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "TarnuCore/TeamService/MemberComputers.h"
#include "TeamScreensTest.h"
#include "support/LogCapture.h"

namespace tarnu::test {
namespace {

// An admin's round as a person does it: the real team service of "user-1"
// over the team fake and the S3 test server, the team model over it, and
// the real rows and menus. Bo joins the team the user made; the user changes
// Bo's role twice in quick succession, has a third change refused by the
// service, and invites two more people.
class AdminFlowServer : public MemberComputersTest, public TeamScreensHost {
  protected:
    AdminFlowServer() : mounter(place.path() / "source") {
        for (const char* made : {"shared", "container", "source"})
            std::filesystem::create_directories(place.path() / made);
        ViewClock::setShared(&clock);
    }
    ~AdminFlowServer() override {
        rows.reset();
        drain();
        model.reset();
        ViewClock::setShared(nullptr);
    }
    std::shared_ptr<TarnuTeamService> serviceOf(const nlohmann::json& account, const std::string& name) {
        auto sessions = std::make_shared<MemorySessionStore>();
        sessions->put(account.get<TarnuAPI::Session>());
        auto api = std::make_shared<TarnuAPI>(fake.baseURL(), sessions, false);
        return std::make_shared<TarnuTeamService>(
            api, std::make_shared<ServiceObjectStore>(api), testVault(),
            SyncDevice{name == "ada" ? "6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e" : "7c2f3d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f",
                       name, std::nullopt},
            place.path() / (name + "-state"), std::make_shared<MemoryAnchorKeychain>(), false, nullptr, nullptr,
            nullptr);
    }
    const std::optional<Account>& account() const override { return signedIn; }
    SettingsPane settingsPane() const override { return SettingsPane::team; }
    void setSettingsPane(SettingsPane) override {}
    TeamsModel& teamModel() override { return *model; }
    void openWindow(const std::string&) override {}
    Clipboard& clipboard() override { return *clip; }
    MemberRow* rowOf(const std::string& id) {
        for (auto* row : rows->rows())
            if (row->member().id == id) return row;
        return nullptr;
    }

    TemporaryFolder place;
    RecordingMounter mounter;
    ManualViewClock clock;
    std::shared_ptr<RecordingClipboard> clip = std::make_shared<RecordingClipboard>();
    std::unique_ptr<TeamsModel> model;
    std::unique_ptr<MemberRows> rows;
    std::optional<Account> signedIn;
};

TEST_F(AdminFlowServer, RoleChangesAndInvitesThroughTheRealService) {
    LogCapture logged;
    auto ada = serviceOf(session, "ada");
    ada->identityKey(true);
    const TeamWorkspace made = ada->create("Northwind");
    auto bo = serviceOf(fake.addAccount("user-2", "bo@example.com", std::time(nullptr)), "bo");
    bo->identityKey(true);
    addMember(made.id, "user-2", "bo@example.com");

    TeamsModel::Places places;
    places.defaults = place.path() / "shared";
    places.keychain = SharedKeychain(place.path() / "container", std::string(SharedKeychain::fileKeysService), nullptr);
    places.clipboard = clip;
    model = std::make_unique<TeamsModel>(mounter, ada, std::move(places));
    model->setMe(TeamsModel::Me{me, "ada@example.com"});
    bool done = false;
    model->refresh([&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }, std::chrono::seconds(30)));
    ASSERT_EQ(model->workspaces().size(), 1u);
    const TeamWorkspace ws = model->workspaces()[0];
    done = false;
    model->loadPeople(ws, [&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }, std::chrono::seconds(30)));
    ASSERT_FALSE(model->lastError()) << *model->lastError();

    rows = std::make_unique<MemberRows>(*this, MemberRow::Pick{}, MemberRow::Pick{});
    auto reload = [&] { rows->reload(model->selectedTeam().value_or(ws), model->members().at(ws.id), me); };
    rows->reload(ws, model->members().at(ws.id), me);
    QObject::connect(model.get(), &TeamsModel::membersChanged, rows.get(), reload);
    rows->show();
    ASSERT_TRUE(rowOf("user-2"));
    ASSERT_TRUE(rowOf("user-2")->picker());

    // Viewer, then at once Admin: the list ends on Admin.
    rowOf("user-2")->picker()->menu()->actions()[0]->trigger();
    rowOf("user-2")->picker()->menu()->actions()[2]->trigger();
    ASSERT_TRUE(runUntil([&] { return !RoleChanges::of(*model).running(ws.id, "user-2"); }, std::chrono::seconds(30)));
    drain();
    EXPECT_FALSE(model->lastError()) << *model->lastError();
    EXPECT_EQ(rowOf("user-2")->member().role, TeamWorkspace::Role::admin);
    EXPECT_EQ(rowOf("user-2")->picker()->current(), 2);

    // The service turns the next change away (it answers 503): the picker
    // stays on Admin and the runner's sentence is the model's `lastError`.
    {
        std::lock_guard lock(fake.mutex);
        fake.teams.at(ws.id).failAppendsAt = 0;
    }
    rowOf("user-2")->picker()->menu()->actions()[0]->trigger();
    ASSERT_TRUE(runUntil([&] { return !RoleChanges::of(*model).running(ws.id, "user-2"); }, std::chrono::seconds(30)));
    drain();
    ASSERT_TRUE(model->lastError());
    EXPECT_EQ(*model->lastError(), "Tarnu's service answered 503.");
    EXPECT_EQ(rowOf("user-2")->member().role, TeamWorkspace::Role::admin);
    EXPECT_EQ(rowOf("user-2")->picker()->current(), 2);
    {
        std::lock_guard lock(fake.mutex);
        fake.teams.at(ws.id).failAppendsAt.reset();
    }
    model->setLastError(std::nullopt);

    // The admin compared the history code with the owner, as the trust
    // screens ask before anyone new is let in.
    auto view = ada->teamLog(ws);
    ada->checkedHistoryCode(ws, std::nullopt, view->log.head()->seq);

    // A link invite leaves only the link on the clipboard, marked secret; an
    // e-mail invite says it was sent.
    InviteRow invite(*this, ws);
    invite.field()->setText("cy@example.com");
    invite.sendButton()->click();
    ASSERT_TRUE(runUntil([&] { return !invite.working(); }, std::chrono::seconds(30)));
    EXPECT_EQ(invite.message(), "Link copied. Send it to cy@example.com privately.") << invite.message().toStdString();
    ASSERT_EQ(clip->given.size(), 1u);
    EXPECT_TRUE(clip->given[0].second);
    // The whole link, with the fragment that carries the invite's key.
    EXPECT_NE(clip->given[0].first.find("/i/"), std::string::npos) << clip->given[0].first;
    EXPECT_NE(clip->given[0].first.find('#'), std::string::npos) << clip->given[0].first;
    invite.field()->setText("dee@example.com");
    invite.otherButton()->click();
    ASSERT_TRUE(runUntil([&] { return !invite.working(); }, std::chrono::seconds(30)));
    EXPECT_EQ(invite.message(), "Invite sent to dee@example.com. When they accept, they'll read you a six-digit code.")
        << invite.message().toStdString();
    EXPECT_EQ(clip->given.size(), 1u);

    // The link, and the key in its fragment, reach no log line.
    const std::string link = clip->given[0].first;
    const std::string key = link.substr(link.find('#') + 1);
    for (const auto& line : logged.lines()) {
        EXPECT_EQ(line.find(link), std::string::npos) << line;
        EXPECT_EQ(line.find(key), std::string::npos) << line;
    }
}

// The desktop as the notices use it, answering at once on the caller's thread.
class NoticeList final : public DesktopNotifications {
  public:
    void post(DesktopNotification) override {}
    void postKeyed(KeyedNotification notification) override {
        std::lock_guard guard(lock);
        summaries.push_back(notification.summary);
    }
    void withdraw(std::string) override {}
    void setKeyedClickHandler(std::function<void(const KeyedNotification::UserInfo&)>) override {}
    std::vector<std::string> said() {
        std::lock_guard guard(lock);
        return summaries;
    }

    std::mutex lock;
    std::vector<std::string> summaries;  // guarded by lock
};

// A hand-over as two people see it through their own team models, each
// only watching between their own actions: the offer reaches the admin at
// the poll after it was made, told once, and the owner's poll after the
// acceptance writes the owner entry, with no full listing in between.
TEST_F(AdminFlowServer, AnOwnerOfferReachesTheAdminAndItsAcceptanceFinishesAtThePolls) {
    auto ada = serviceOf(session, "ada");
    ada->identityKey(true);
    const TeamWorkspace made = ada->create("Northwind");
    auto bo = serviceOf(fake.addAccount("user-2", "bo@example.com", std::time(nullptr)), "bo");
    bo->identityKey(true);
    addMember(made.id, "user-2", "bo@example.com");
    for (const auto& member : ada->members(made))
        if (member.id == "user-2") ada->setRole(TeamWorkspace::Role::admin, member, made);

    auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1000);
    struct Side {
        std::unique_ptr<TeamsModel> model;
        std::shared_ptr<NoticeList> notices = std::make_shared<NoticeList>();
    };
    auto side = [&](std::shared_ptr<TarnuTeamService> service, const std::string& name, const std::string& id,
                    const std::string& email) {
        Side made;
        for (const char* folder : {"shared", "container", "own"})
            std::filesystem::create_directories(place.path() / name / folder);
        TeamsModel::Places places;
        places.defaults = place.path() / name / "shared";
        places.ownDefaults = place.path() / name / "own";
        places.keychain =
            SharedKeychain(place.path() / name / "container", std::string(SharedKeychain::fileKeysService), nullptr);
        places.desktop = made.notices;
        places.arguments = {"/usr/bin/tarnu"};
        made.model = std::make_unique<TeamsModel>(mounter, std::move(service), std::move(places));
        made.model->setClock([&now] { return now; });
        made.model->setMe(TeamsModel::Me{id, email});
        bool done = false;
        made.model->refresh([&] { done = true; });
        EXPECT_TRUE(runUntil([&] { return done; }, std::chrono::seconds(30)));
        return made;
    };
    Side owner = side(ada, "ada", me, "ada@example.com");
    Side admin = side(bo, "bo", "user-2", "bo@example.com");
    auto poll = [&](Side& each) {
        each.model->tick();
        ASSERT_TRUE(
            runUntil([&] { return !each.model->polling() && !each.model->loading(); }, std::chrono::seconds(30)));
        drain();
    };
    poll(owner);
    poll(admin);
    ASSERT_EQ(admin.model->workspaces().at(0).role, TeamWorkspace::Role::admin);

    TeamMember offered;
    for (const auto& member : ada->members(made))
        if (member.id == "user-2") offered = member;
    std::optional<std::optional<bool>> answered;
    owner.model->offerOwnership(offered, owner.model->workspaces().at(0),
                                [&](std::optional<bool> answer) { answered = answer; });
    ASSERT_TRUE(runUntil([&] { return answered.has_value(); }, std::chrono::seconds(30)));
    ASSERT_EQ(*answered, true) << owner.model->lastError().value_or("");

    for (int twice = 0; twice < 2; ++twice) {
        now += std::chrono::seconds(31);
        poll(admin);
    }
    ASSERT_TRUE(admin.model->workspaces().at(0).handover);
    EXPECT_EQ(admin.model->workspaces().at(0).handover->to, "user-2");
    EXPECT_EQ(admin.notices->said(),
              std::vector<std::string>{"ada@example.com wants to make you the owner of Northwind"});

    answered.reset();
    admin.model->acceptOwnership(admin.model->workspaces().at(0),
                                 [&](std::optional<bool> answer) { answered = answer; });
    ASSERT_TRUE(runUntil([&] { return answered.has_value(); }, std::chrono::seconds(30)));
    ASSERT_EQ(*answered, true) << admin.model->lastError().value_or("");

    now += std::chrono::seconds(31);
    poll(owner);
    // The owner entry is in the signed history, and the owner's list says so.
    const auto view = ada->teamLog(made);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->log.states().back().owner, "user-2");
    EXPECT_EQ(owner.model->workspaces().at(0).role, TeamWorkspace::Role::admin);
    EXPECT_FALSE(owner.model->workspaces().at(0).handover);
}

}  // namespace
}  // namespace tarnu::test
