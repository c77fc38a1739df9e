// A team's round as its people live it, with real drives: the team model over
// the production team service, which the team fake serves with the S3 test
// server behind it, and the system mounter connecting the team's drives with
// the built tarnu-fs. The desktop's opener is a recorder first on PATH, so
// "Open Drive" is seen opening the mounted folder and nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QPainter>
#include <cstdlib>
#include <fstream>

#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Mounter/SystemMounter.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Teams/Screens/InviteRow.h"
#include "Tarnu/Teams/Screens/TeamSetup.h"
#include "Tarnu/Teams/Screens/TeamSheets.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "TarnuCore/TeamService/MemberComputers.h"
#include "TeamScreensTest.h"
#include "support/TestMounts.h"
#include "tests/TarnuMounter/RealMounterSettings.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* adaDevice = "6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e";
constexpr const char* boDevice = "7c2f3d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

// Puts a folder first on PATH for the test and gives the old PATH back, so
// the programs found after it (fusermount3) are still found.
class PathFirst {
  public:
    explicit PathFirst(const fs::path& folder) {
        if (const char* was = std::getenv("PATH")) old_ = was;
        ::setenv("PATH", (folder.string() + ":" + old_.value_or("/usr/bin:/bin")).c_str(), 1);
    }
    ~PathFirst() {
        if (old_)
            ::setenv("PATH", old_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    PathFirst(const PathFirst&) = delete;
    PathFirst& operator=(const PathFirst&) = delete;

  private:
    std::optional<std::string> old_;
};

// Whether `point` is a mount of its own (its device differs from its parent's).
bool isMountPoint(const fs::path& point) {
    struct stat at = {};
    struct stat parent = {};
    return ::stat(point.c_str(), &at) == 0 && ::stat(point.parent_path().c_str(), &parent) == 0 &&
           at.st_dev != parent.st_dev;
}

class TeamRoundMount : public MemberComputersTest, public TeamScreensHost {
  protected:
    // One person's computer: a home, shared defaults and a key store of its
    // own, its own system mounter, and the team model over its service.
    struct Desk {
        fs::path root;
        std::unique_ptr<SystemMounter> mounter;
        std::optional<SharedKeychain> keychain;
        std::shared_ptr<TarnuTeamService> service;
        std::unique_ptr<TeamsModel> model;
        fs::path drivesAt() const { return root / "home" / "Tarnu Drives"; }
    };

    TeamRoundMount() {
        for (const char* made : {"bin", "container"}) fs::create_directories(folder.path() / made);
        const fs::path opener = folder.path() / "bin" / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                              << (folder.path() / "opened.txt").string() << "'\n";
        fs::permissions(opener, fs::perms::owner_all);
        path.emplace(folder.path() / "bin");
        container.emplace("TARNU_CONTAINER", (folder.path() / "container").string());
        ViewClock::setShared(&clock);
    }
    ~TeamRoundMount() override {
        drain();
        std::vector<fs::path> points;
        for (Desk* desk : {&ada, &bo}) {
            desk->model.reset();
            if (!desk->root.empty() && fs::exists(desk->drivesAt()))
                for (const auto& entry : fs::directory_iterator(desk->drivesAt())) points.push_back(entry.path());
        }
        drain();
        unmountAndWait(points);
        for (Desk* desk : {&ada, &bo}) desk->mounter.reset();
        drain();
        ViewClock::setShared(nullptr);
    }
    void SetUp() override {
        if (auto why = whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
    }

    std::shared_ptr<TarnuTeamService> serviceOf(const nlohmann::json& account, const std::string& name,
                                                const std::string& device) {
        auto sessions = std::make_shared<MemorySessionStore>();
        sessions->put(account.get<TarnuAPI::Session>());
        auto api = std::make_shared<TarnuAPI>(fake.baseURL(), sessions, false);
        auto made = std::make_shared<TarnuTeamService>(
            api, std::make_shared<ServiceObjectStore>(api), testVault(), SyncDevice{device, name, std::nullopt},
            folder.path() / (name + "-state"), std::make_shared<MemoryAnchorKeychain>(), false, nullptr, nullptr,
            nullptr);
        made->identityKey(true);
        return made;
    }
    // Sets up `desk` for the person and lists their teams; the screens act on it.
    void sitAt(Desk& desk, const std::string& name, std::shared_ptr<TarnuTeamService> service, const std::string& id,
               const std::string& email) {
        desk.root = folder.path() / name;
        for (const char* made : {"home", "shared", "keys"}) fs::create_directories(desk.root / made);
        desk.mounter = std::make_unique<SystemMounter>(
            &owner, realMounterSettings(TARNU_FS_PROGRAM, desk.root, desk.root / "home"));
        desk.keychain.emplace(desk.root / "keys", std::string(SharedKeychain::fileKeysService), nullptr);
        desk.service = service;
        TeamsModel::Places places;
        places.defaults = desk.root / "shared";
        places.keychain = *desk.keychain;
        places.clipboard = clip;
        desk.model = std::make_unique<TeamsModel>(*desk.mounter, std::move(service), std::move(places));
        desk.model->setMe(TeamsModel::Me{id, email});
        at = &desk;
        bool done = false;
        desk.model->refresh([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }, slowMachine));
    }
    // The team's main drive, mounted for real.
    DriveInfo mountMain(Desk& desk, const TeamWorkspace& ws, const std::string& id) {
        auto& drives = desk.model->drives(ws);
        drives.setMyID([id] { return std::optional<std::string>(id); });
        bool done = false;
        drives.refresh([&] { done = true; });
        EXPECT_TRUE(runUntil([&] { return done; }, slowMachine));
        const DriveInfo main = drives.drives().front();
        done = false;
        drives.mount(main, [&] { done = true; });
        EXPECT_TRUE(runUntil([&] { return done; }, slowMachine));
        EXPECT_TRUE(drives.isMounted(main))
            << drives.lastError().value_or("") << " / " << desk.mounter->state().lastOutput();
        return main;
    }
    std::vector<std::string> openedFolders() const {
        std::ifstream file(folder.path() / "opened.txt");
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }
    static bool hasKey(const Desk& desk, const std::string& team, std::int64_t version) {
        return desk.keychain->read(workspaceKeyAccount(team, version)).data.has_value();
    }
    // The sheet as it ends, in both appearances: its error drawn in the
    // danger colour (red well above green and blue) inside the frame.
    void expectDrawnError(TeamActionSheet& sheet, const char* name) {
        for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
            setAppearance(&sheet, toAppearance(scheme));
            showOffscreen(&sheet);
            QApplication::processEvents();
            // Over its window's canvas, as the dialog shows it.
            QImage image(grabAlone(&sheet).size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(Palette::canvas.resolve(toAppearance(scheme)).rgb());
            QPainter(&image).drawImage(0, 0, grabAlone(&sheet));
            QWidget* error = sheet.frame()->error();
            const QRect area(error->mapTo(&sheet, QPoint(0, 0)), error->size());
            int reddest = 0;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    reddest = std::max(reddest, c.red() - std::max(c.green(), c.blue()));
                }
            EXPECT_GT(reddest, 60) << name;
            if (const char* out = std::getenv("TARNU_RENDER_OUT"))
                image.save(QString::fromUtf8(out) + "/" + name + (scheme == ColorScheme::dark ? "-dark" : "-light") +
                           ".png");
        }
    }

    const std::optional<Account>& account() const override { return signedIn; }
    SettingsPane settingsPane() const override { return pane; }
    void setSettingsPane(SettingsPane value) override { pane = value; }
    TeamsModel& teamModel() override { return *at->model; }
    void openWindow(const std::string& id) override { opened.push_back(id); }
    Clipboard& clipboard() override { return *clip; }

    // Both computers on a roomy tmpfs, so what they see does not follow how
    // full the machine's disk is (the cache and staging keep a share free).
    ScopedTmpfs roomy{folder.path(), "size=64g"};
    std::optional<PathFirst> path;
    std::optional<ScopedEnvironment> container;
    QObject owner;
    ManualViewClock clock;
    std::shared_ptr<RecordingClipboard> clip = std::make_shared<RecordingClipboard>();
    Desk ada, bo;
    Desk* at = &ada;
    std::optional<Account> signedIn;
    SettingsPane pane = SettingsPane::workspace;
    std::vector<std::string> opened;
};

// The owner's first minutes: the new-team sheet makes the team and the
// set-up window comes up in front for it; one person is invited from the
// page, Continue counts them, and Open Drive mounts the team's main drive and
// hands its folder to the desktop's opener. Leaving as the owner is refused
// with the service's sentence, the drive mounted again and nothing
// forgotten. A member removed is gone after the reload, and this computer
// opens the team again under the key the removal made.
TEST_F(TeamRoundMount, CreateInviteOpenDriveThenARefusedLeaveAndARemovalUnderANewKey) {
    sitAt(ada, "ada", serviceOf(session, "ada", adaDevice), me, "ada@example.com");
    int closed = 0;
    NewTeamSheet sheet(*this, [&] { ++closed; });
    sheet.field()->setText("Northwind");
    emit sheet.field()->textEdited("Northwind");
    sheet.actionButton()->click();
    ASSERT_TRUE(runUntil([&] { return !opened.empty(); }, slowMachine)) << ada.model->lastError().value_or("");
    EXPECT_EQ(opened, std::vector<std::string>{"team-setup"});
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(pane, SettingsPane::team);

    TeamSetupWindow window(*this);
    ASSERT_TRUE(window.team());
    const TeamWorkspace ws = *window.team();
    EXPECT_EQ(ws.name, "Northwind");
    ada.model->drives(ws).setMyID([id = me] { return std::optional<std::string>(id); });
    window.show();
    QApplication::processEvents();
    EXPECT_TRUE(window.isActiveWindow());
    ASSERT_EQ(window.step(), TeamSetupStep::invite);
    auto* invite = dynamic_cast<TeamInviteStep*>(window.page());
    ASSERT_TRUE(invite);
    invite->inviteRow()->field()->setText("cy@example.com");
    emit invite->inviteRow()->field()->textEdited("cy@example.com");
    invite->inviteRow()->send(InviteKind::email);
    ASSERT_TRUE(runUntil([&] { return invite->rowDetails().size() == 1; }, slowMachine));

    window.primaryButton()->click();
    auto* ready = dynamic_cast<TeamReadyStep*>(window.page());
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->subtitle(), "1 person is invited.");
    bool drive = false;
    window.onOpened = [&] { drive = true; };
    window.primaryButton()->click();
    EXPECT_FALSE(window.isVisible());
    ASSERT_TRUE(runUntil([&] { return drive; }, slowMachine)) << ada.mounter->state().lastOutput();
    WorkspaceDrives& drives = ada.model->drives(ws);
    const DriveInfo main = drives.drives().front();
    const fs::path point = ada.drivesAt() / "Tarnu (Northwind)";
    EXPECT_EQ(drives.mountURL(main), point) << ada.mounter->state().lastOutput();
    EXPECT_TRUE(isMountPoint(point));
    ASSERT_TRUE(runUntil([&] { return !openedFolders().empty(); }, slowMachine));
    EXPECT_EQ(openedFolders(), std::vector<std::string>{point.string()});
    ASSERT_TRUE(runUntil([&] { return ada.model->openedVersion().count(ws.id) > 0; }, slowMachine));
    EXPECT_TRUE(hasKey(ada, ws.id, 1));

    // The owner cannot leave: the drive came off and is back, the team kept.
    {
        LeaveTeamSheet leave(*this, ws, [&] { ++closed; });
        leave.actionButton()->click();
        ASSERT_TRUE(runUntil([&] { return !leave.working(); }, slowMachine));
        ASSERT_TRUE(leave.frame()->error());
        EXPECT_EQ(leave.frame()->error()->text(), "A team has one owner. To leave, make an admin the owner first.");
        expectDrawnError(leave, "round-owner-leave");
    }
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(drives.isMounted(main));
    EXPECT_TRUE(isMountPoint(point));
    EXPECT_EQ(ada.model->workspaces().size(), 1u);
    EXPECT_TRUE(hasKey(ada, ws.id, 1));
    EXPECT_EQ(pane, SettingsPane::team);

    // Bo, a member, is removed: the rows reload without him and the team is
    // opened again under the second key, the drive still mounted.
    serviceOf(fake.addAccount("user-2", "bo@example.com", std::time(nullptr)), "bo", boDevice);
    addMember(ws.id, "user-2", "bo@example.com");
    bool loaded = false;
    ada.model->loadPeople(ws, [&] { loaded = true; });
    ASSERT_TRUE(runUntil([&] { return loaded; }, slowMachine));
    TeamMember boRow;
    for (const auto& m : ada.model->members().at(ws.id))
        if (m.id == "user-2") boRow = m;
    ASSERT_EQ(boRow.id, "user-2");
    RemoveMemberSheet remove(*this, ws, boRow, [&] { ++closed; });
    remove.actionButton()->click();
    ASSERT_TRUE(runUntil([&] { return closed == 2; }, slowMachine)) << ada.model->lastError().value_or("");
    const auto& left = ada.model->members().at(ws.id);
    EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const TeamMember& m) { return m.id == "user-2"; }));
    ASSERT_TRUE(runUntil(
        [&] {
            auto version = ada.model->openedVersion().find(ws.id);
            return version != ada.model->openedVersion().end() && version->second == 2 && ada.model->opening().empty();
        },
        slowMachine))
        << ada.model->lastError().value_or("");
    EXPECT_TRUE(hasKey(ada, ws.id, 2));
    EXPECT_FALSE(ada.model->lastError()) << *ada.model->lastError();
    EXPECT_TRUE(isMountPoint(point));
}

// A member's computer: a file held open on the team's drive stops the leave
// before the service hears of it, with the mounter's sentence and the drive
// still there; closed, the leave goes through: the drive ejected, the team's
// keys forgotten, the pane back on Workspace, and the owner's computer reads
// the signed removal. (The team fake keeps listing a team its log says the
// person left, so the list itself is not read here.)
TEST_F(TeamRoundMount, AHeldFileStopsAMembersLeaveThenTheLeaveEjectsAndForgets) {
    auto owner = serviceOf(session, "ada", adaDevice);
    const TeamWorkspace made = owner->create("Northwind");
    sitAt(bo, "bo", serviceOf(fake.addAccount("user-2", "bo@example.com", std::time(nullptr)), "bo", boDevice),
          "user-2", "bo@example.com");
    addMember(made.id, "user-2", "bo@example.com");
    bool done = false;
    bo.model->refresh([&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }, slowMachine));
    ASSERT_EQ(bo.model->workspaces().size(), 1u);
    const TeamWorkspace ws = bo.model->workspaces()[0];
    ASSERT_EQ(ws.role, TeamWorkspace::Role::member);
    const DriveInfo main = mountMain(bo, ws, "user-2");
    const fs::path point = bo.drivesAt() / "Tarnu (Northwind)";
    ASSERT_TRUE(isMountPoint(point));
    ASSERT_TRUE(runUntil([&] { return bo.model->openedVersion().count(ws.id) > 0; }, slowMachine));
    ASSERT_TRUE(hasKey(bo, ws.id, 1));
    bo.model->setSelectedWorkspace(ws.id);
    pane = SettingsPane::team;
    const std::size_t logBefore = log(made.id).size();

    const int held = ::open((point / "notes.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(held, 0) << std::strerror(errno);
    int closed = 0;
    LeaveTeamSheet sheet(*this, ws, [&] { ++closed; });
    sheet.actionButton()->click();
    ASSERT_TRUE(runUntil([&] { return !sheet.working(); }, slowMachine));
    ASSERT_TRUE(sheet.frame()->error());
    EXPECT_EQ(sheet.frame()->error()->text(),
              "Tarnu (Northwind) couldn't be ejected. Close any files open on it and try again.");
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(log(made.id).size(), logBefore);
    EXPECT_TRUE(bo.model->drives(ws).isMounted(main));
    EXPECT_TRUE(isMountPoint(point));
    EXPECT_EQ(bo.model->workspaces().size(), 1u);
    EXPECT_EQ(pane, SettingsPane::team);
    expectDrawnError(sheet, "round-held-file");
    ::close(held);

    sheet.actionButton()->click();
    ASSERT_TRUE(runUntil([&] { return closed == 1; }, slowMachine)) << bo.model->lastError().value_or("");
    drain();
    EXPECT_FALSE(bo.model->lastError()) << *bo.model->lastError();
    EXPECT_FALSE(isMountPoint(point));
    EXPECT_FALSE(hasKey(bo, ws.id, 1));
    EXPECT_FALSE(bo.model->selectedWorkspace());
    EXPECT_EQ(pane, SettingsPane::workspace);
    const auto left = owner->members(made);
    EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const TeamMember& m) { return m.id == "user-2"; }));
}

}  // namespace
}  // namespace tarnu::test
