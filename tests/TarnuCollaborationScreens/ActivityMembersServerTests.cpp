// Two members' computers as separate processes over the team and
// collaboration fakes and the S3 test server. A mounts the team's main drive
// with the built tarnu-fs and copies three files into one folder of it and
// one more beside them, which the upload engine's live sync records; A's activity
// pane, filtered to "You", shows A's lines. B's pane, after Refresh, shows
// "<A> added 3 files to …", and a click on the one-file line opens that
// file's comments. B turns the team's notifications off, which a new
// notifications pane still shows, and picks a digest, which reaches the fake.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <algorithm>
#include <ctime>
#include <fstream>
#include <thread>

#include "Tarnu/Collaboration/CollabModel.h"
#include "Tarnu/Collaboration/Screens/ActivityPane.h"
#include "Tarnu/Collaboration/Screens/NotificationsPane.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DesignMenu.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Service/TarnuService.h"
#include "TarnuCore/TeamService/MemberComputers.h"
#include "TarnuDesign/DesignTest.h"
#include "support/CollaborationFake.h"
#include "support/IdleMounter.h"
#include "support/MainThread.h"
#include "support/TestMounts.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A computer's models over its real team service, shown as the settings
// window would show them.
struct Desk {
    // Builds the models in the order they depend on each other: folders, team model, signed-in
    // person, list of teams, and then the collaboration model on top of the team model. It throws
    // if the list does not arrive within 30 seconds, and Step's catch passes that on as "error".
    explicit Desk(MemberComputer& c, const std::string& email, const TeamWorkspace& team)
        : files(std::getenv(memberVars::files)), mounter(files / "source") {
        for (const char* made : {"shared", "own", "source"}) fs::create_directories(files / made);
        TeamsModel::Places places;
        places.defaults = files / "shared";
        places.ownDefaults = files / "own";
        places.keychain =
            SharedKeychain(std::getenv("TARNU_CONTAINER"), std::string(SharedKeychain::fileKeysService), nullptr);
        places.arguments = {"tarnu"};
        teams = std::make_unique<TeamsModel>(mounter, c.teams, std::move(places));
        // Set before the refresh and before a pane exists, because the person filter works out
        // which entry reads "You" from this id and address.
        teams->setMe(TeamsModel::Me{c.api->session()->user.id, email});
        bool listed = false;
        teams->refresh([&] { listed = true; });
        if (!runUntil([&] { return listed; }, 30s)) throw std::runtime_error("the teams were not listed");
        CollabModel::Options options;
        options.commentsURL = files / "comments.json";
        collab = std::make_unique<CollabModel>(*teams, options);
        // Keeps the drive and file ids as one string, lowercased and joined by a space, so the
        // parent process can compare it with the "drive" and "clicked" values it is told
        // separately.
        collab->onOpenComments = [this](const DriveFile& file) {
            opened = file.drive.id.lowercased() + " " + file.fileId.lowercased();
        };
        // Takes the model's own listed copy of the team, matched by id. If the team is not in the
        // list, `ws` stays default-constructed.
        for (const auto& each : teams->workspaces())
            if (each.id == team.id) ws = each;
    }
    // The size matters beyond layout: "watch" reports the size of the grabbed image, and the
    // parent expects 640x600.
    std::unique_ptr<ActivityPane> pane() {
        auto made = std::make_unique<ActivityPane>(*collab, ws);
        made->resize(640, 600);
        made->setAttribute(Qt::WA_DontShowOnScreen);
        made->show();  // loads
        return made;
    }
    // Loads once more and waits for it, so no load of the panes is still on a
    // worker when the computer ends.
    void finish() {
        // `done` is a local the callback writes to, so the wait has to come before the return. The
        // second wait has a condition that is never true and so runs the event loop for a full
        // second, which lets work queued behind that load finish too.
        bool done = false;
        collab->loadActivity(ws, 0, [&] { done = true; });
        runUntil([&] { return done; }, 30s);
        runUntil([] { return false; }, 1s);
    }
    // Each text is followed by "|", as in "Ada added notes.txt|". The parent searches this string
    // for the expected wordings, and the failure messages print it to show what the pane held.
    static std::string texts(const ActivityPane& pane) {
        std::string out;
        for (const auto& line : pane.shownLines()) out += line.text + "|";
        return out;
    }

    // The order of these members counts. `mounter` is initialised from `files`, `teams` is built
    // on `mounter` and `collab` on `teams`, so destruction in reverse takes down each one before
    // what it was built on.
    fs::path files;
    IdleMounter mounter;
    std::unique_ptr<TeamsModel> teams;
    std::unique_ptr<CollabModel> collab;
    TeamWorkspace ws;
    std::optional<std::string> opened;
};

// "add" (A) copies the files into its mount and reads its own lines through the person
// filter; "watch" (B) checks the codes, shows the pane, refreshes, clicks
// the one-file line, turns notifications off and picks a digest.
TEST(ActivityMember, Step) {
    // This test is the body of the child processes. In an ordinary run there is no step to take,
    // so it skips; the parent test starts it again with a step and reads what it says.
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as one member's computer of the activity members test";
    MemberComputer& c = *computer;
    // Steps such as "create" and "setup" are handled here and return true, so only this test's own
    // steps go on into the block.
    if (!setUpStep(c)) {
        try {
            const TeamWorkspace team = c.workspace();
            if (c.step == "add") {
                Desk desk(c, c.api->session()->user.email.value_or(""), team);
                const fs::path container = std::getenv("TARNU_CONTAINER"), point = desk.files / "mnt";
                fs::create_directories(point);
                // The upload engine syncs the mounted drive as the application's does.
                UploadEngine::Environment environment;
                environment.container = container;
                // The loop further down calls tick() itself, so the engine does not need its
                // clocks.
                environment.clocks = false;
                environment.deviceName = "Computer";
                auto store = std::make_shared<ServiceObjectStore>(c.api);
                environment.serviceStore = [store] { return store; };
                std::optional<UUID> mounted;
                // Captures `mounted` and `point` by reference. While `mounted` is empty the
                // comparison is false and the engine hears of no mount; once the drive's id is
                // stored, the same function answers with the mount point.
                environment.mountOf = [&](const UUID& drive) -> std::optional<fs::path> {
                    if (mounted == drive) return point;
                    return std::nullopt;
                };
                environment.syncSleep = [](std::chrono::milliseconds wait, std::stop_token) {
                    std::this_thread::sleep_for(wait);
                    return true;
                };
                auto engine = std::make_shared<UploadEngine>(std::move(environment));
                // The callback lives in `desk`, which outlives the engine. A shared pointer here
                // would keep the engine alive after Cleanup resets its own, so it holds a weak one
                // and does nothing once the engine is gone.
                desk.teams->onOpen = [weak = std::weak_ptr<UploadEngine>(engine)](const Workspace& workspace) {
                    if (auto target = weak.lock()) target->teamOpened(workspace);
                };
                // Unmounted and drained on every way out, so no mount outlives the step.
                struct Cleanup {
                    fs::path point;
                    std::shared_ptr<UploadEngine>& engine;
                    // The order is deliberate: workers get up to 30 seconds to finish while the
                    // mount is still there, then the drive is unmounted, then the engine goes, and
                    // last the events already posted are delivered. `cleanup` is declared after
                    // what the engine's callbacks refer to, so it runs before those locals are
                    // destroyed, also when a step throws.
                    ~Cleanup() {
                        runUntil([&] { return !engine->busyWorkers(); }, 30s);
                        unmountAndWait({point});
                        engine.reset();
                        QCoreApplication::processEvents();
                    }
                } cleanup{point, engine};

                const MountedDrive drive = desk.teams->drives(desk.ws).mountedDrive(DriveInfo::main("Tarnu"));
                // Connected as the mounter records it; the team opens for a connected drive.
                drive.write(desk.mounter.state().driveSource(drive.id) / "drive.json");
                // The whole map is read, changed and written back, so mounts already recorded for
                // other drives are kept.
                auto mounts = desk.mounter.state().driveMounts();
                mounts[drive.id] = point;
                desk.mounter.state().setDriveMounts(mounts);
                desk.teams->tick();
                // Both conditions are needed: the team has an opened version, and no opening is
                // still under way.
                if (!runUntil(
                        [&] { return desk.teams->openedVersion().count(team.id) && desk.teams->opening().empty(); },
                        30s))
                    throw std::runtime_error("not opened: " + desk.teams->lastError().value_or(""));
                const auto drives = desk.teams->drives(desk.ws).drives();
                const auto info = std::find_if(drives.begin(), drives.end(),
                                               [&](const DriveInfo& d) { return d.id == DriveInfo::mainId; });
                // `info`, `workspaceId` and `driveId` are all dereferenced in the call to
                // refreshTeamDrives below, so a drive without them ends the step here with a
                // readable error.
                if (info == drives.end() || !drive.workspaceId || !drive.driveId)
                    throw std::runtime_error("no main drive");
                // Set before refreshTeamDrives, so that an engine asking for the mount during that
                // call already gets the path.
                mounted = drive.id;
                engine->refreshTeamDrives({}, {{drive.id, {*drive.workspaceId, *drive.driveId}}}, {{drive.id, *info}},
                                          {});
                // This computer's own key: without it the engine leaves the files pending.
                SharedKeychain(container).write(Bytes(32, 23), personalKeyAccount);
                // The session and the service's address have to be in the container before
                // tarnu-fs starts, since it is a separate process that is handed the container and
                // not these objects.
                TarnuService::KeychainSession(container).save(*c.api->session());
                SharedDefaults(container).setString(TarnuService::baseURLKey, std::getenv(memberVars::service));
                if (startVolumeProgram(TARNU_FS_PROGRAM, container, desk.mounter.state().driveSource(drive.id),
                                       point) != 0)
                    throw std::runtime_error("tarnu-fs did not mount");
                // Copied in as a person would, with ordinary file calls.
                fs::create_directories(point / "Shots");
                fs::create_directories(point / "Docs");
                // Three files in one folder should become a single grouped line, "added 3 files to
                // …", while notes.txt in Docs gets a line of its own. Each stream is a temporary,
                // closed at the end of its statement, so a file is complete before the next one is
                // begun.
                for (const char* name : {"one.txt", "two.txt", "three.txt"})
                    std::ofstream(point / "Shots" / name) << name;
                std::ofstream(point / "Docs" / "notes.txt") << "notes";

                // Synced until the service's feed holds the four additions.
                const auto added = [&] {
                    // Before the first load there is no feed for the team, which counts as 0. The
                    // ".txt" test keeps additions of other things, such as the two folders, out of
                    // the four being waited for.
                    const auto feed = desk.collab->feeds().find(team.id);
                    if (feed == desk.collab->feeds().end()) return 0;
                    return int(std::count_if(feed->second.begin(), feed->second.end(), [](const ActivityEntry& e) {
                        return e.event.kind == ActivityEvent::Kind::add && e.event.name.ends_with(".txt");
                    }));
                };
                bool loading = false;
                if (!runUntil(
                        [&] {
                            // A new round starts only when no worker is busy and no upload is
                            // under way, so rounds do not pile up while the loop polls.
                            if (!engine->busyWorkers() && engine->uploadsUnderWay() == 0) engine->tick();
                            // One load at a time: the flag is raised before the call and lowered
                            // by its callback, and the polls in between skip this part.
                            if (!loading) {
                                loading = true;
                                desk.collab->loadActivity(desk.ws, 0, [&] { loading = false; });
                            }
                            return added() >= 4;
                        },
                        60s))
                    throw std::runtime_error("the sync recorded " + std::to_string(added()) + " additions: " +
                                             (engine->failures().empty() ? engine->lastError.value_or("no error")
                                                                         : engine->failures().front().message));
                // The loop can end while a load is still running, and that load's callback writes
                // to the local `loading`. Waiting here lets it finish while the variable still
                // exists.
                runUntil([&] { return !loading; }, 30s);

                auto pane = desk.pane();
                if (!runUntil([&] { return pane->shownLines().size() >= 2; }, 30s))
                    throw std::runtime_error("no lines: " + Desk::texts(*pane));
                const auto& people = pane->personValues();
                // The picker's items and personValues() share their indexes. Index 0 is the entry
                // for everyone and has no value, and indexOf gives -1 when nothing matches, so
                // anything below 1 is refused before the value is dereferenced.
                const int you = pane->personPicker()->items().indexOf("You");
                if (you < 1) throw std::runtime_error("no You in the person filter");
                emit pane->personPicker()->chosen(you);
                c.say("you", *people[std::size_t(you)]);
                // Gathers the authors of the lines left by the filter. With exactly one author
                // "mine" is that id; with none or several it is empty, and the parent's comparison
                // with "me" fails.
                std::set<std::string> by;
                for (const auto& line : pane->shownLines()) by.insert(line.by);
                c.say("mine", by.size() == 1 ? *by.begin() : "");
                c.say("me", c.api->session()->user.id);
                desk.finish();
            } else if (c.step == "watch") {
                // B joined by e-mail: codes compared with A before reading.
                const auto status = c.teams->trustStatus(team);
                // The status is read before either code is marked as checked, because its `seq` is
                // what the history check is given.
                c.teams->checkedTeamCode(team);
                c.teams->checkedHistoryCode(team, std::nullopt, status.seq);
                Desk desk(c, c.api->session()->user.email.value_or(""), team);
                auto pane = desk.pane();
                if (!runUntil(
                        [&] { return desk.collab->feedRead().count(team.id) > 0 && !desk.teams->members().empty(); },
                        30s))
                    throw std::runtime_error("no load");
                pane->refreshButton()->click();
                if (!runUntil([&] { return pane->shownLines().size() >= 2; }, 30s))
                    throw std::runtime_error("no lines: " + Desk::texts(*pane));
                QApplication::processEvents();
                c.say("lines", Desk::texts(*pane));
                // The one-file line, clicked where it is drawn.
                auto* model = pane->listModel();
                // Skips day headings and lines without an item id, which stand for several files
                // or for no file, and clicks the first line that names one. The break keeps it to
                // one click, so `opened` can be matched with "clicked".
                for (int row = 0; row < model->rowCount(); ++row) {
                    if (model->item(row).heading || !model->line(model->item(row)).itemId) continue;
                    QListView* list = pane->list();
                    const QPoint at = list->visualRect(model->index(row)).center();
                    // A click is a press and a release at the same point, sent straight to the
                    // viewport because the list is not on a real screen. The release names the
                    // left button but lists none as held, as Qt does once the button is up.
                    QMouseEvent press(QEvent::MouseButtonPress, at, list->viewport()->mapToGlobal(at), Qt::LeftButton,
                                      Qt::LeftButton, Qt::NoModifier);
                    QApplication::sendEvent(list->viewport(), &press);
                    QMouseEvent release(QEvent::MouseButtonRelease, at, list->viewport()->mapToGlobal(at),
                                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
                    QApplication::sendEvent(list->viewport(), &release);
                    c.say("clicked", model->line(model->item(row)).itemId->lowercased());
                    break;
                }
                // sendEvent returns after the event has been handled, so no wait is needed. If the
                // click opened nothing, this says an empty string and the parent's comparison
                // fails.
                c.say("opened", desk.opened.value_or(""));
                c.say("drive", TeamRules::driveScopeID(team.id, DriveInfo::mainId).lowercased());
                const QImage drawn = grabAlone(pane.get());
                if (const char* out = std::getenv("TARNU_RENDER_OUT"))
                    drawn.save(QString(out) + "/activity-member-b.png");
                c.say("drawn", std::to_string(drawn.width()) + "x" + std::to_string(drawn.height()));

                {
                    // The block destroys this pane before the next one is made, so the "off" read
                    // afterwards has to come from what the model kept and not from this switch.
                    NotificationsPane notices(*desk.collab);
                    if (notices.switches().empty()) throw std::runtime_error("no switch");
                    notices.switches()[0]->click();
                    notices.setAttribute(Qt::WA_DontShowOnScreen);
                    notices.show();  // reads the digest
                    if (!runUntil([&] { return notices.digestPicker() != nullptr; }, 30s))
                        throw std::runtime_error("no digest");
                    bool saved = false;
                    // Sets the digest through the model and waits for its callback, so the choice
                    // has been handled before this process ends and the parent looks it up.
                    desk.collab->setDigest(EmailDigest::all, [&] { saved = true; });
                    if (!runUntil([&] { return saved; }, 30s)) throw std::runtime_error("digest not saved");
                }
                NotificationsPane again(*desk.collab);
                c.say("switch", again.switches()[0]->isChecked() ? "on" : "off");
                desk.finish();
            }
        } catch (const std::exception& error) {
            c.say("error", error.what());
        }
    }
    // Outside the branches, so the set-up steps and a step that said "error" also end with it.
    MemberComputer::done();
}

class ActivityMembers : public MemberComputersTest {
  public:
    // Describes one process for an account. The container and files folders are named after the
    // account, so a later step finds what an earlier one left: "add" runs on the computer that
    // "create" set up. The first account gets no session pointer, the other one gets `other`.
    Step on(const std::string& account, const std::string& what, const std::string& team) {
        const bool a = account == me;
        Step s{"ActivityMember.Step", folder.path() / account, a ? ada : bee, what, team, a ? nullptr : &other};
        s.files = folder.path() / (account + "-files");
        fs::create_directories(*s.files);
        return s;
    }

    // Two different, fixed device ids, so an account is the same computer in each of its steps.
    const std::string ada = "1e2d3c4b-5a69-4f8e-9d7c-6b5a4f3e2d1c", bee = "2a3b4c5d-6e7f-4a1b-8c9d-0e1f2a3b4c5d";
    nlohmann::json other = addAccount("user-2", "b@example.com");
    CollaborationFake collaboration{fake, credentials};
};

// The steps build on each other: A creates the team, B sets up, B is added as a member, A adds the
// files, and only then does B look. Both computers are judged by the values they say.
TEST_F(ActivityMembers, AddedFilesReachTheOtherMembersPaneAndItsSettingsStay) {
    if (auto why = whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
    const std::string team = run(on(me, "create", "Studio"))["team"];
    ASSERT_FALSE(team.empty());
    run(on("user-2", "setup", ""));
    addMember(team, "user-2", "b@example.com");

    const Said added = run(on(me, "add", team));
    // gtest evaluates the streamed message only when the assertion fails. That matters, because
    // at("error") would throw when the key is absent.
    ASSERT_EQ(added.count("error"), 0u) << added.at("error");
    EXPECT_EQ(added.at("you"), added.at("me"));
    EXPECT_EQ(added.at("mine"), added.at("me"));  // only A's lines under "You"

    const Said watched = run(on("user-2", "watch", team));
    ASSERT_EQ(watched.count("error"), 0u) << watched.at("error");
    EXPECT_NE(watched.at("lines").find("Ada added 3 files to "), std::string::npos) << watched.at("lines");
    EXPECT_NE(watched.at("lines").find("Ada added notes.txt"), std::string::npos) << watched.at("lines");
    // Joins the two ids just as Desk's onOpenComments does, so this holds only if the click opened
    // the clicked file in the team's main drive.
    EXPECT_EQ(watched.at("opened"), watched.at("drive") + " " + watched.at("clicked"));
    EXPECT_EQ(watched.at("drawn"), "640x600");
    EXPECT_EQ(watched.at("switch"), "off");
    // Against the real service the fake has nothing to show, so the saved digest is read back
    // through B's own API. Otherwise it is read from the fake's field, under the fake's mutex.
    if (live) {
        EXPECT_EQ(apiOf("user-2")->notificationSettings(), EmailDigest::all);
        return;
    }
    std::lock_guard lock(collaboration.mutex);
    EXPECT_EQ(collaboration.emailDigest["user-2"], "all");
}

}  // namespace
}  // namespace tarnu::test
