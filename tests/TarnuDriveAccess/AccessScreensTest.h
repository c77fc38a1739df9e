#pragma once

// The drive access screens over a real team model and a real drive list of
// one team, whose access backend is the in-memory preview on a manual clock:
// the team's members come from a scripted team service, the drives from a
// fixed list.

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "Tarnu/DriveAccess/PreviewAccessBackend.h"
#include "Tarnu/DriveAccess/Views/DriveAccessHost.h"
#include "Tarnu/Teams/Clipboard.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Teams/WorkspaceDrives.h"
#include "TarnuDesign/DesignTest.h"
#include "TarnuDriveAccess/RecordingAccessService.h"
#include "support/IdleMounter.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"
#include "support/UnaskedTeamService.h"

namespace tarnu::test {

using Role = TeamWorkspace::Role;

class MembersService final : public UnaskedTeamService {
  public:
    std::vector<TeamWorkspace> workspaces() override {
        std::lock_guard guard(lock);
        return teams;
    }
    std::vector<TeamMember> members(const TeamWorkspace& of) override {
        std::lock_guard guard(lock);
        return people[of.id];
    }
    std::vector<TeamInvite> invites(const TeamWorkspace&) override { return {}; }
    std::vector<TeamApproval> approvals(const TeamWorkspace&) override { return {}; }

    std::mutex lock;
    std::vector<TeamWorkspace> teams;
    std::map<std::string, std::vector<TeamMember>> people;
};

inline TeamMember member(const std::string& id, Role role, std::optional<std::string> name = std::nullopt) {
    TeamMember made;
    made.id = id;
    made.email = id + "@example.com";
    made.role = role;
    made.name = std::move(name);
    return made;
}

inline DrivePerson onDrive(const std::string& id, DriveRole role) { return {id, id + "@example.com", role}; }

inline DriveAccessState restrictedTo(std::vector<DrivePerson> people) {
    DriveAccessState state;
    state.people = std::move(people);
    state.isRestricted = true;
    return state;
}

// The ids of the editor's lines, in the order shown.
template <class Editor>
std::vector<std::string> shownIds(const Editor& editor) {
    std::vector<std::string> ids;
    for (const auto* line : editor.lines()) ids.push_back(line->objectName().mid(7).toStdString());
    return ids;
}

// The preview backend, counting what the screens ask for, failing removals
// while told to, and holding the size, removals and the new key until
// released.
class ScreenBackend final : public DriveAccessBackend {
  public:
    explicit ScreenBackend(std::shared_ptr<PreviewAccessBackend> preview) : preview(std::move(preview)) {}

    std::map<UUID, DriveAccessState> access(const TeamWorkspace& team, std::stop_token stop) override {
        ++reads;
        return preview->access(team, stop);
    }
    std::optional<std::int64_t> copySize(const DriveInfo& drive, const TeamWorkspace& team,
                                         std::stop_token stop) override {
        ++sizeAsks;
        wait(holdSize);
        return preview->copySize(drive, team, stop);
    }
    DriveInfo createDrive(const std::string& name, const std::vector<DrivePerson>& people, const TeamWorkspace& team,
                          std::stop_token stop) override {
        return preview->createDrive(name, people, team, stop);
    }
    DriveInfo fork(const DriveInfo& source, const std::string& name, const ForkAccess& access,
                   const TeamWorkspace& team, std::stop_token stop) override {
        return preview->fork(source, name, access, team, stop);
    }
    void addPeople(const std::vector<DrivePerson>& people, const DriveInfo& drive, const TeamWorkspace& team,
                   std::stop_token stop) override {
        preview->addPeople(people, drive, team, stop);
    }
    void setRole(DriveRole role, const DrivePerson& person, const DriveInfo& drive, const TeamWorkspace& team,
                 std::stop_token stop) override {
        preview->setRole(role, person, drive, team, stop);
    }
    void removePerson(const DrivePerson& person, const DriveInfo& drive, const TeamWorkspace& team,
                      std::stop_token stop) override {
        wait(holdRemovals);
        if (failRemovals) throw std::runtime_error("The service refused the change.");
        preview->removePerson(person, drive, team, stop);
    }
    bool makeNewKey(const DriveInfo& drive, const TeamWorkspace& team, std::stop_token stop) override {
        ++newKeys;
        wait(holdNewKey);
        return preview->makeNewKey(drive, team, stop);
    }
    void restrict(const DriveInfo& drive, const std::vector<DrivePerson>& people, const TeamWorkspace& team,
                  Progress progress, std::stop_token stop) override {
        ++restricts;
        preview->restrict(drive, people, team, std::move(progress), stop);
    }

    // Lets every held call go on.
    void release() {
        std::lock_guard guard(lock);
        holdSize = holdNewKey = holdRemovals = false;
        released.notify_all();
    }

    std::shared_ptr<PreviewAccessBackend> preview;
    std::atomic<int> reads{0}, sizeAsks{0}, newKeys{0}, restricts{0};
    std::atomic<bool> failRemovals{false};
    std::mutex lock;
    std::condition_variable released;
    bool holdSize = false;      // guarded by lock
    bool holdNewKey = false;    // guarded by lock
    bool holdRemovals = false;  // guarded by lock

  private:
    void wait(bool& held) {
        std::unique_lock guard(lock);
        released.wait(guard, [&] { return !held; });
    }
};

class AccessScreensTest : public DesignTest, public DriveAccessHost {
  protected:
    AccessScreensTest() : mounter(folder.path() / "source") {
        for (const char* made : {"shared", "source", "container", "here"})
            std::filesystem::create_directories(folder.path() / made);
    }
    void TearDown() override {
        screens->release();
        drives.reset();
        drain();
        model.reset();
        DesignTest::TearDown();
    }
    TeamsModel& teamModel() override { return *model; }

    // The team as `me` sees it with my team role, its members loaded, and
    // the drive list with the preview backend.
    void open(Role myRole, std::vector<TeamMember> members, std::optional<std::string> me = "me") {
        team.role = myRole;
        {
            std::lock_guard guard(service->lock);
            service->teams = {team};
            service->people[team.id] = members;
        }
        TeamsModel::Places places;
        places.defaults = folder.path() / "shared";
        places.keychain =
            SharedKeychain(folder.path() / "container", std::string(SharedKeychain::fileKeysService), nullptr);
        places.clipboard = std::make_shared<NoClipboard>();
        model = std::make_unique<TeamsModel>(mounter, service, std::move(places));
        if (me) model->setMe(TeamsModel::Me{*me, *me + "@example.com"});
        bool done = false;
        model->refresh([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
        done = false;
        model->loadPeople(team, [&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));

        drives = std::make_unique<WorkspaceDrives>(mounter, SharedDefaults(folder.path() / "here"), team,
                                                   WorkspaceDrives::Opener{});
        drives->setMyID([me] { return me; });
        drives->setAccessBackend(screens);
        drives->setList(DriveList({DriveInfo::main("Tarnu"), plans}));
        load();
    }
    // Reads the access states from the backend again.
    void load() {
        bool done = false;
        drives->loadAccess([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
    // The drive's state in the backend; a private drive (or one being made
    // private) has its access id in the signed list too.
    void setState(std::optional<DriveAccessState> state) {
        plans.access = state && state->isRestricted ? std::optional(accessId) : std::nullopt;
        drives->setList(DriveList({DriveInfo::main("Tarnu"), plans}));
        backend->setState(plans.id, std::move(state));
        load();
    }

    template <class W = QAbstractButton>
    static W* find(QWidget* in, const QString& name) {
        return in->findChild<W*>(name);
    }
    // Clicks the named button, which must be there and enabled.
    static void press(QWidget* in, const QString& name) {
        auto* button = find(in, name);
        ASSERT_TRUE(button) << name.toStdString();
        ASSERT_TRUE(button->isEnabled()) << name.toStdString();
        button->click();
        drain();
    }

    TemporaryFolder folder;
    IdleMounter mounter;
    std::shared_ptr<MembersService> service = std::make_shared<MembersService>();
    std::unique_ptr<TeamsModel> model;
    std::shared_ptr<TestClock> accessClock = std::make_shared<TestClock>();
    std::shared_ptr<PreviewAccessBackend> backend = std::make_shared<PreviewAccessBackend>(accessClock);
    std::shared_ptr<ScreenBackend> screens = std::make_shared<ScreenBackend>(backend);
    TeamWorkspace team{.id = "t1", .name = "Northwind", .role = Role::owner};
    const UUID accessId = *UUID::parse("00000000-0000-4000-8000-00000000aaaa");
    DriveInfo plans = numberedDrive(3, "Plans");
    std::unique_ptr<WorkspaceDrives> drives;
};

// A key pressed on the widget, as the window system hands it over.
inline void keyPress(QWidget* target, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

// Where a test writes its pictures for a person to look at.
inline void saveRender(std::unique_ptr<QWidget> view, const QString& name, Appearance appearance) {
    if (const char* out = std::getenv("TARNU_RENDER_OUT"))
        renderImage(std::move(view), appearance == Appearance::dark ? ColorScheme::dark : ColorScheme::light)
            .save(QString::fromUtf8(out) + "/" + name + (appearance == Appearance::dark ? "-dark" : "-light") + ".png");
}

// What the widget draws by itself in that appearance.
inline QImage drawn(QWidget* widget, Appearance appearance) {
    setAppearance(widget, appearance);
    showOffscreen(widget);
    drain();
    return grabAlone(widget);
}

}  // namespace tarnu::test
