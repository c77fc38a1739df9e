// Making a team drive private from its people sheet, as new users would, over
// the engine backend, the team fake and the S3 test server: the owner's row
// counts the bytes to the end, a second member's computer (a process of its
// own) then lists the drive private with the chosen people, and once an admin
// who only views the drive takes that member off, the owner's computer makes
// the drive's new key from its row.

#include <QAction>
#include <QApplication>
#include <regex>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DesignMenu.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/DriveAccess/EngineAccessBackend.h"
#include "Tarnu/DriveAccess/Views/AccessStatusRows.h"
#include "Tarnu/DriveAccess/Views/AccessViewSupport.h"
#include "Tarnu/DriveAccess/Views/DrivePeopleSheet.h"
#include "Tarnu/DriveAccess/Views/PeopleEditor.h"
#include "TarnuCore/TeamService/PrivateDrivesFixture.h"
#include "TarnuDriveAccess/AccessScreensTest.h"

namespace tarnu::test {
namespace {

constexpr const char* driveVar = "TARNU_PRIVACY_DRIVE";

// The drive list of one person's computer over their team service.
std::unique_ptr<WorkspaceDrives> driveList(Mounter& mounter, const std::filesystem::path& defaults,
                                           std::shared_ptr<TarnuTeamService> teams, const std::string& me,
                                           const TeamWorkspace& team) {
    std::filesystem::create_directories(defaults);
    auto drives = std::make_unique<WorkspaceDrives>(mounter, SharedDefaults(defaults), team, WorkspaceDrives::Opener{});
    drives->setMyID([me] { return std::optional<std::string>(me); });
    drives->setAccessBackend(std::make_shared<EngineAccessBackend>(
        teams, [me] { return std::optional<std::string>(me); },
        [teams](const DriveInfo& drive, const TeamWorkspace& of, std::stop_token stop) {
            return teams->finishDriveRotation(drive, of, stop).has_value();
        }));
    drives->setList(teams->open(team).list());
    return drives;
}

bool loaded(WorkspaceDrives& drives) {
    bool done = false;
    drives.loadAccess([&] { done = true; });
    return runUntil([&] { return done; }, std::chrono::seconds(60));
}

std::string peopleText(const std::vector<DrivePerson>& people) {
    std::vector<std::string> each;
    for (const auto& person : people) each.push_back(person.id + ":" + std::string(rawValue(person.role)));
    std::sort(each.begin(), each.end());
    std::string text;
    for (const auto& one : each) text += (text.empty() ? "" : ",") + one;
    return text;
}

// The second member's computer: sets up its identity, or tells how its drive
// list sees the drive.
TEST(DrivePrivacyComputer, Step) {
    auto c = memberComputer();
    if (!c) GTEST_SKIP() << "runs as the second member's computer of DrivePrivacyServer";
    if (setUpStep(*c)) return MemberComputer::done();
    const auto team = c->workspace();
    auto view = c->teams->teamLog(team);
    c->teams->checkedHistoryCode(team, std::nullopt, view->log.head()->seq);
    c->teams->loadedGate()->checkedTeamCode(team.id);
    TemporaryFolder folder;
    IdleMounter mounter(folder.path() / "source");
    const std::string me = "user-6";
    auto drives = driveList(mounter, folder.path() / "defaults", c->teams, me, team);
    ASSERT_TRUE(loaded(*drives));
    const auto id = UUID::parse(std::getenv(driveVar));
    ASSERT_TRUE(id);
    for (const auto& drive : drives->drives())
        if (drive.id == *id) {
            const auto state = drives->accessState(drive);
            MemberComputer::say("restricted", state.isRestricted ? "yes" : "no");
            MemberComputer::say("people", peopleText(state.people.value_or(std::vector<DrivePerson>{})));
            MemberComputer::say("canOpen", drives->canOpen(drive) ? "yes" : "no");
        }
    MemberComputer::done();
}

class DrivePrivacyServer : public PrivateDrivesTest, public DriveAccessHost {
  protected:
    DrivePrivacyServer() : mounter(folder.path() / "mounts") {
        e = person("user-5", fake.addAccount("user-5", "ed@example.com", std::time(nullptr)));
        addPerson("user-5", "ed@example.com", TeamRole::admin);
    }
    void TearDown() override {
        drain();
        model.reset();
    }
    TeamsModel& teamModel() override { return *model; }

    // The team model of the one at this computer, with the team's members.
    void signIn(const std::string& me, const std::string& email, TeamWorkspace ws) {
        {
            std::lock_guard guard(service->lock);
            service->teams = {ws};
            auto& members = service->people[ws.id];
            members.clear();
            for (const auto& [id, mail, role] :
                 std::vector<std::tuple<std::string, std::string, Role>>{{"user-1", "ada@example.com", Role::owner},
                                                                         {"user-2", "bo@example.com", Role::member},
                                                                         {"user-3", "cy@example.com", Role::viewer},
                                                                         {"user-4", "di@example.com", Role::member},
                                                                         {"user-5", "ed@example.com", Role::admin},
                                                                         {"user-6", "fi@example.com", Role::member}}) {
                TeamMember m;
                m.id = id;
                m.email = mail;
                m.role = role;
                members.push_back(m);
            }
        }
        model.reset();
        TeamsModel::Places places;
        places.defaults = folder.path() / ("shared-" + me);
        std::filesystem::create_directories(places.defaults);
        places.keychain =
            SharedKeychain(folder.path() / ("keys-" + me), std::string(SharedKeychain::fileKeysService), nullptr);
        places.clipboard = std::make_shared<NoClipboard>();
        model = std::make_unique<TeamsModel>(mounter, service, std::move(places));
        model->setMe(TeamsModel::Me{me, email});
        bool done = false;
        model->refresh([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
        done = false;
        model->loadPeople(ws, [&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
    // The one add-menu item of that address.
    static QAction* addItem(DrivePeopleSheet& sheet, const QString& email) {
        for (auto* action : sheet.editor()->addMenu()->actions())
            if (action->text() == email) return action;
        return nullptr;
    }
    static void press(QWidget* in, const QString& name) {
        auto* button = in->findChild<QAbstractButton*>(name);
        ASSERT_TRUE(button) << name.toStdString();
        ASSERT_TRUE(button->isEnabled()) << name.toStdString();
        button->click();
        drain();
    }

    Person e;
    IdleMounter mounter;
    std::shared_ptr<MembersService> service = std::make_shared<MembersService>();
    std::unique_ptr<TeamsModel> model;
};

TEST_F(DrivePrivacyServer, AnOwnerMakesADrivePrivateAndAnEditorMakesItsNewKey) {
    // The second member's computer sets itself up and joins the team.
    const Computer second = computer("second", "Second computer", "user-6", "fi@example.com");
    run(stepOn("DrivePrivacyComputer.Step", second, "setup", teamId));
    addPerson("user-6", "fi@example.com", TeamRole::member);

    const DriveInfo plans = driveWithFile("Plans", "a.txt", std::string(3000, 'a'));
    write(a, plans, "b.txt", std::string(5000, 'b'));
    compared(a);
    auto owner = driveList(mounter, folder.path() / "owner", a.teams, "user-1", team);
    ASSERT_TRUE(loaded(*owner));
    signIn("user-1", "ada@example.com", team);

    // From the sheet: only me, the second member as an editor and the admin
    // as a viewer.
    int closed = 0;
    auto sheet =
        std::make_unique<DrivePeopleSheet>(*this, DrivePeopleTarget{owner.get(), plans, false}, [&] { ++closed; });
    press(sheet.get(), QStringLiteral("Make private\u2026"));
    ASSERT_EQ(sheet->mode(), DrivePeopleSheet::Mode::choose);
    ASSERT_TRUE(addItem(*sheet, "fi@example.com"));
    addItem(*sheet, "fi@example.com")->trigger();
    drain();
    addItem(*sheet, "ed@example.com")->trigger();
    drain();
    emit sheet->findChild<MenuPicker*>("role-user-5")->chosen(1);
    drain();
    press(sheet.get(), "Continue");
    ASSERT_EQ(sheet->mode(), DrivePeopleSheet::Mode::confirm);
    // The size comes from the service: what the files hold, sealed.
    ASSERT_TRUE(runUntil([&] { return sheet->size().has_value(); }, std::chrono::seconds(30)));
    EXPECT_GE(*sheet->size(), 8000);
    press(sheet.get(), "Make private");
    EXPECT_EQ(closed, 1);
    sheet.reset();

    // Its row counts bytes done of the total until it leaves the list.
    ASSERT_TRUE(owner->accessState(plans).restricting);
    RestrictProgressRow row(*owner, plans, *owner->accessState(plans).restricting);
    std::vector<QString> messages;
    const std::regex counted("Making Plans private: [0-9.]+ of [0-9.]+ (bytes|KB)");
    ASSERT_TRUE(runUntil(
        [&] {
            const auto now = owner->accessState(plans).restricting;
            if (!now) return true;
            row.setProgress(*now);
            if (messages.empty() || messages.back() != row.message()->text()) messages.push_back(row.message()->text());
            EXPECT_FALSE(now->error) << *now->error;
            return false;
        },
        std::chrono::seconds(90)));
    ASSERT_FALSE(messages.empty());
    for (const auto& message : messages)
        EXPECT_TRUE(std::regex_match(message.toStdString(), counted)) << message.toStdString();
    // The drive list read again names the drive's access id.
    owner->setList(a.teams->open(team).list());
    ASSERT_TRUE(loaded(*owner));
    const DriveInfo listedPlans = listed(*owner, plans);
    ASSERT_TRUE(listedPlans.access);
    const auto made = owner->accessState(listedPlans);
    EXPECT_TRUE(made.isRestricted);
    EXPECT_FALSE(made.restricting);
    ASSERT_TRUE(made.accessId);

    // The second member's computer lists it private with the chosen people.
    auto step = stepOn("DrivePrivacyComputer.Step", second, "look", teamId);
    setenv(driveVar, plans.id.lowercased().c_str(), 1);
    const Said seen = run(step);
    unsetenv(driveVar);
    EXPECT_EQ(seen.at("restricted"), "yes");
    EXPECT_EQ(seen.at("people"), "user-1:editor,user-5:viewer,user-6:editor");
    EXPECT_EQ(seen.at("canOpen"), "yes");

    // The admin, only a viewer on it, takes the second member off from the
    // removal panel.
    compared(e);
    auto admin = driveList(mounter, folder.path() / "admin", e.teams, "user-5", workspace(e));
    ASSERT_TRUE(loaded(*admin));
    signIn("user-5", "ed@example.com", workspace(e));
    auto adminSheet = std::make_unique<DrivePeopleSheet>(*this, DrivePeopleTarget{admin.get(), plans, false},
                                                         std::function<void()>{});
    EXPECT_EQ(adminSheet->explanation()->text(), "Only these people can open Plans.");
    press(adminSheet.get(), "remove-user-6");
    press(adminSheet.get(), "Remove");
    ASSERT_TRUE(runUntil([&] { return !adminSheet->working(); }, std::chrono::seconds(30)));
    drain();
    EXPECT_FALSE(admin->lastError()) << *admin->lastError();
    EXPECT_FALSE(adminSheet->removing());
    EXPECT_EQ(peopleText(*admin->accessState(listedPlans).people), "user-1:editor,user-5:viewer");
    adminSheet.reset();
    // A viewer on the drive makes no key.
    EXPECT_FALSE(admin->needsNewKey(listedPlans));

    // The owner's computer, an editor on it, shows the new-key row; its
    // button makes version 2 and the row is no longer due.
    ASSERT_TRUE(loaded(*owner));
    ASSERT_TRUE(owner->needsNewKey(listedPlans));
    NewKeyRow keyRow(*owner, listedPlans);
    keyRow.button()->click();
    EXPECT_FALSE(keyRow.button()->isEnabled());
    ASSERT_TRUE(runUntil([&] { return !keyRow.working(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(owner->lastError()) << *owner->lastError();
    EXPECT_TRUE(driveKeyVersions(*made.accessId, "user-1").contains(2));
    EXPECT_FALSE(driveKeyVersions(*made.accessId, "user-6").contains(2));
    EXPECT_FALSE(owner->needsNewKey(listedPlans));
}

}  // namespace
}  // namespace tarnu::test
