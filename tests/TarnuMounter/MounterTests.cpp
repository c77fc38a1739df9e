/*
 * Drives a SystemMounter through connects, ejects, detaches, crashes and remounts against a fake
 * mount system, and checks each result from outside. The fixture hands the mounter one shared fake
 * and a temporary folder that holds its home, container, source, helper root and bookmarks, so
 * nothing outside that folder needs to change. A test scripts the fake first (helper status,
 * table, outcomes, refusals), then starts an operation or calls reconcileMounts(), and runs the
 * main loop until the callback or a state change arrives. It then compares the recorded calls, the
 * state texts, the mount log, mounts.json, the bookmarks and the toasts. The fake and the toast
 * recorder lock their data because the mounter's work runs beside the test, so tests also take the
 * fake's mutex where such work may be under way.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QObject>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "Tarnu/Mounter/SystemMounter.h"
#include "Tarnu/Mounting/FinderSidebar.h"
#include "Tarnu/Mounting/MountLog.h"
#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that can't be read gives an empty string, the same as an empty file. Checks that a text
// is absent therefore also hold when the file was never written.
std::string readAll(const fs::path& file) {
    std::error_code error;
    auto bytes = readFile(file, error);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The system as the mounter sees it: a mount table the fake's own mounts and
// unmounts change, a helper and scripted outcomes of the volume program.
class FakeMountSystem final : public MountSystem {
  public:
    // One scripted run of the volume program. Whether a volume appears is separate from the exit
    // status, so a case such as {0, "", false} can play a program that ends well without mounting.
    struct Outcome {
        std::int32_t status = 0;
        std::string output;
        bool mounts = true;
    };

    // Returns a copy made under the lock, so the caller can walk it while a mount or unmount
    // changes the table.
    std::vector<MountTable::Entry> mounts() override {
        std::lock_guard lock(mutex);
        return table;
    }
    HelperStatus helperStatus() override {
        std::lock_guard lock(mutex);
        return helper_;
    }
    ToolResult mountMain(const fs::path& source, const fs::path& mountPoint) override {
        return mount(source, mountPoint);
    }
    ToolResult mountDrive(const fs::path& source, const fs::path& mountPoint) override {
        return mount(source, mountPoint);
    }
    // Both kinds of mount end here and draw from the same queue of outcomes, in the order in which
    // the mounts get past the gate.
    ToolResult mount(const fs::path& source, const fs::path& mountPoint) {
        // The future is copied under the lock but waited for after the lock is released. Waiting
        // with the mutex held would block takeCalls(), mounts() and every other locked member for
        // as long as a test keeps the gate shut.
        std::shared_future<void> wait;
        {
            std::lock_guard lock(mutex);
            calls.push_back("mount " + mountPoint.string());
            wait = gate;
        }
        if (wait.valid()) wait.wait();
        std::lock_guard lock(mutex);
        // An empty queue means success, so a test scripts just the runs up to the last one it
        // cares about. With {fail} queued, the first mount fails and the second one prints
        // "mounted" and adds its entry.
        Outcome outcome = outcomes.empty() ? Outcome{0, "mounted\n", true} : outcomes.front();
        if (!outcomes.empty()) outcomes.pop_front();
        if (outcome.mounts) table.push_back({source.string(), mountPoint});
        return {outcome.status, outcome.output};
    }
    // The call is recorded before the refusal is looked at, so refused attempts show up in the
    // calls too. A lazy unmount passes over the refusal, which lets a test tell an eject that
    // fails from a detach that goes through.
    ToolResult unmount(const fs::path& mountPoint, bool lazy) override {
        std::lock_guard lock(mutex);
        calls.push_back(std::string(lazy ? "unmount -z " : "unmount ") + mountPoint.string());
        if (unmountRefusal && !lazy) return {1, *unmountRefusal};
        // The stale mark goes with the entry. If it stayed, a new mount at the same folder would
        // be reported stale at its first check.
        stale.erase(mountPoint.string());
        std::erase_if(table, [&](const auto& entry) { return entry.mountPoint == mountPoint; });
        return {0, ""};
    }
    // Returns the refusal text, or nothing when the request succeeds. A request without a name is
    // recorded without one: the main drive's is "helper prepare", that of the drive Work "helper
    // prepare Work".
    std::optional<std::string> helper(const MountHelperRequest& request) override {
        std::lock_guard lock(mutex);
        bool prepare = request.operation == MountHelperRequest::Operation::prepare;
        calls.push_back(std::string(prepare ? "helper prepare" : "helper remove") +
                        (request.name ? " " + *request.name : ""));
        return prepare ? prepareRefusal : removeRefusal;
    }
    // The result comes from the stale set, which a test fills directly for one drive or through
    // the killed set for several at once. These checks are counted in probes but not added to the
    // calls, so reconciling healthy mounts leaves the calls empty.
    bool isStaleEndpoint(const fs::path& mountPoint) override {
        std::lock_guard lock(mutex);
        // Volume programs killed together are seen together: a check that
        // has begun sees none of them, the next one all.
        if (!table.empty() && table.front().mountPoint == mountPoint) stale.merge(killed);
        ++probes[mountPoint.string()];
        return stale.count(mountPoint.string()) > 0;
    }
    // Records the length and returns at once, so tests can check waits of 30 seconds without
    // spending them.
    void pause(std::chrono::milliseconds duration, std::stop_token) override {
        std::lock_guard lock(mutex);
        calls.push_back(fmt::format("pause {}ms", duration.count()));
    }

    void setHelper(HelperStatus status) {
        std::lock_guard lock(mutex);
        helper_ = status;
    }
    // Hands out the calls and empties the list, so two uses in a row split the calls into before
    // and after. It takes the mutex itself and must not be called by code that already holds it.
    std::vector<std::string> takeCalls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

    // Public, because tests change the fields below as a group under one lock. A check or mount on
    // another thread then sees either none of such a change or the whole of it.
    std::mutex mutex;
    std::vector<MountTable::Entry> table;
    std::deque<Outcome> outcomes;
    std::vector<std::string> calls;
    std::optional<std::string> prepareRefusal;
    std::optional<std::string> removeRefusal;
    std::optional<std::string> unmountRefusal;
    std::set<std::string> stale;
    // Volume programs killed, stale from the next check on.
    std::set<std::string> killed;
    // Stale checks of each mount point so far.
    std::map<std::string, int> probes;
    // While set and not yet ready, each mount stops after recording its call. Once the promise is
    // fulfilled the future stays ready, so later mounts pass without waiting.
    std::shared_future<void> gate;

  private:
    HelperStatus helper_ = HelperStatus::notRegistered;
};

// The toasts as the desktop would get them, "title / detail".
class RecordedToasts final : public DesktopNotifications {
  public:
    // Joins summary and body into one string, so that a test compares a whole toast, or a list of
    // them, with a single check.
    void post(DesktopNotification notification) override {
        std::lock_guard lock(mutex_);
        posted_.push_back(notification.summary + " / " + notification.body);
    }
    // Empties the list as it returns it; a test calls it to drop toasts of its setup before the
    // step it checks.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(posted_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> posted_;
};

class MounterTest : public ::testing::Test {
  protected:
    // The environment members take their paths from the folder member, which works because folder
    // is declared before them and members are initialized in the order of declaration.
    MounterTest()
        : home_("HOME", (folder.path() / "home").string()),
          container_("TARNU_CONTAINER", (folder.path() / "container").string()) {
        fs::create_directories(folder.path() / "home" / "Documents");
        fs::create_directories(root);
        bookmarks = folder.path() / "bookmarks";
        // The person's own favourite, which ours come after.
        std::string documents = FinderSidebar::fileURI(folder.path() / "home" / "Documents");
        std::ofstream(bookmarks) << documents << "\n";
        MounterSettings settings;
        settings.system = system;
        settings.helperRoot = root;
        settings.sourceDir = folder.path() / "volume";
        settings.home = folder.path() / "home";
        settings.bookmarks = bookmarks;
        // The clock reads the field at each call, so the mounter's time stands still until a test
        // changes the field.
        settings.now = [this] { return now; };
        settings.toast = toast;
        mounter = std::make_unique<SystemMounter>(&owner, settings);
    }
    // The mounter goes first, and the main loop is drained while the owner, the fake and the
    // temporary folder still exist. Work that was already queued would otherwise run after the
    // members it uses were destroyed.
    ~MounterTest() override {
        mounter.reset();
        test::drain();
    }

    // The callback is expected also when the mounter is locked, busy or fails to mount, so a
    // return from here says that the attempt has ended and not that a drive is mounted. The
    // assertion ends this helper alone: the test goes on, marked as failed.
    void connect() {
        bool finished = false;
        mounter->connect([&] { finished = true; });
        ASSERT_TRUE(test::runUntil([&] { return finished; }));
    }
    void ejectMain() {
        bool finished = false;
        mounter->ejectMain([&] { finished = true; });
        ASSERT_TRUE(test::runUntil([&] { return finished; }));
    }
    void eject(const UUID& drive) {
        bool finished = false;
        mounter->eject(drive, [&] { finished = true; });
        ASSERT_TRUE(test::runUntil([&] { return finished; }));
    }
    // Returns nothing for success and the failure text otherwise.
    std::optional<std::string> connectDrive(const MountedDrive& drive) {
        // The outer optional says whether the callback has come, the inner one carries its result.
        // A success arrives as an empty inner value, which a single optional could not tell from
        // no answer yet.
        std::optional<std::optional<std::string>> answer;
        mounter->connectDrive(drive, [&](std::optional<std::string> failure) { answer = failure; });
        // An EXPECT, since the fatal ASSERT macros can't be used in a function that returns a
        // value. If no answer comes, the text "no answer" is returned, so that silence is never
        // taken for success.
        EXPECT_TRUE(test::runUntil([&] { return answer.has_value(); }));
        return answer.value_or("no answer");
    }
    // Changes what the system reports and nothing else; for the mounter to act on it, a test calls
    // reconcileMounts() or starts an operation afterwards.
    void setTable(std::vector<MountTable::Entry> entries) {
        std::lock_guard lock(system->mutex);
        system->table = std::move(entries);
    }
    // The main drive is known by its source, the volume folder itself, wherever it is mounted.
    MountTable::Entry mainEntry(const fs::path& mountPoint) const {
        return {(folder.path() / "volume").string(), mountPoint};
    }
    // Any other drive has a source folder below volume/Drives named by its id in lower case. The
    // id, not the name of the mount point, ties an entry to its drive.
    MountTable::Entry driveEntry(const UUID& drive, const fs::path& mountPoint) const {
        return {(folder.path() / "volume" / "Drives" / drive.lowercased()).string(), mountPoint};
    }
    fs::path home() const { return folder.path() / "home"; }
    std::string mountLog() const { return readAll(folder.path() / "container" / "Drive" / "mount.log"); }
    // Keeps the order of mounts.json. A missing or unreadable file gives an empty list, the same
    // as a file that lists no drives.
    std::vector<std::string> mountedPaths() const {
        std::vector<std::string> paths;
        if (auto mounts = DriveMounts::read(folder.path() / "container" / "Drive" / "mounts.json"))
            for (const auto& mount : mounts->drives) paths.push_back(mount.path);
        return paths;
    }

    // The order of these members matters: the folder comes before the members that build paths
    // from it, the recorded toasts before the toast that posts to them, and the owner before the
    // mounter that holds a pointer to it.
    test::TemporaryFolder folder;
    test::ScopedEnvironment home_;
    test::ScopedEnvironment container_;
    fs::path root = folder.path() / "media" / "tarnu";
    fs::path bookmarks;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1'700'000'000s);
    std::shared_ptr<FakeMountSystem> system = std::make_shared<FakeMountSystem>();
    std::shared_ptr<RecordedToasts> toasts = std::make_shared<RecordedToasts>();
    std::shared_ptr<NotchToast> toast = std::make_shared<NotchToast>(toasts, [](const fs::path&) {});
    QObject owner;
    std::unique_ptr<SystemMounter> mounter;
};

// Table-driven: each case scripts the helper and the volume program, then connects once. At the
// helper's root the main drive gets up to four tries with 2000 ms between them; in the home folder
// these cases show a single try.
TEST_F(MounterTest, ConnectTriesTheHelperRootThenTheHomeFolder) {
    using Outcome = FakeMountSystem::Outcome;
    const Outcome fail{1, "fuse: failed\n", false};
    // The calls must match completely and in order, so an extra retry or a missing "helper remove"
    // fails the case.
    struct Case {
        std::string name;
        HelperStatus helper;
        std::optional<std::string> refusal;
        std::deque<Outcome> outcomes;
        std::vector<std::string> calls;
        std::string output;
        std::optional<std::string> mountedAt;  // relative to the test folder
        std::string status;
    };
    // Paths relative to the test folder: R is the mount point below the helper's root, H the one
    // in the home folder.
    const std::string R = "media/tarnu/Tarnu", H = "home/Tarnu";
    auto at = [&](const std::string& relative) { return (folder.path() / relative).string(); };
    // In "helper root fails four times" the queue holds four failures. They use up the first mount
    // and the three retries, the unused folder is given back with "helper remove", and the fifth
    // mount, at H, finds the queue empty and succeeds. The exit status quoted in the output is 7,
    // that of the last failure, not the 1 of those before it.
    const Case cases[] = {
        {"helper, first try",
         HelperStatus::enabled,
         {},
         {},
         {"helper prepare", "mount " + at(R)},
         "mounted\n",
         R,
         "Mounted at " + at(R)},
        {"helper, second try",
         HelperStatus::enabled,
         {},
         {fail},
         {"helper prepare", "mount " + at(R), "pause 2000ms", "mount " + at(R)},
         "fuse: failed\nretry 1: mounted\n",
         R,
         "Mounted at " + at(R)},
        {"helper root fails four times",
         HelperStatus::enabled,
         {},
         {fail, fail, fail, {7, "fuse: last\n", false}},
         {"helper prepare", "mount " + at(R), "pause 2000ms", "mount " + at(R), "pause 2000ms", "mount " + at(R),
          "pause 2000ms", "mount " + at(R), "helper remove", "mount " + at(H)},
         "fuse: failed\nretry 1: fuse: failed\nretry 2: fuse: failed\nretry 3: fuse: last\nmount at " + at(R) +
             " failed (exit 7); trying ~/Tarnu\nmounted\n",
         H,
         "Mounted at ~/Tarnu"},
        {"helper refuses",
         HelperStatus::enabled,
         "not for you",
         {},
         {"helper prepare", "mount " + at(H)},
         "helper: not for you\nmounted\n",
         H,
         "Mounted at ~/Tarnu"},
        {"no helper", HelperStatus::notRegistered, {}, {}, {"mount " + at(H)}, "mounted\n", H, "Mounted at ~/Tarnu"},
        {"exit 0 without a volume",
         HelperStatus::notRegistered,
         {},
         {{0, "", false}},
         {"mount " + at(H)},
         "the mount program ended without mounting it and said nothing\n",
         {},
         "Couldn't mount the drive: the mount program ended without mounting it and said nothing"},
        {"exit 7 in silence",
         HelperStatus::notRegistered,
         {},
         {{7, "", false}},
         {"mount " + at(H)},
         "the mount program ended with status 7 and said nothing\n",
         {},
         "Couldn't mount the drive: the mount program ended with status 7 and said nothing"},
        {"a refusal in words",
         HelperStatus::notRegistered,
         {},
         {fail},
         {"mount " + at(H)},
         "fuse: failed\n",
         {},
         "Couldn't mount the drive: fuse: failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(system->mutex);
            system->table.clear();
            system->outcomes = c.outcomes;
            system->prepareRefusal = c.refusal;
        }
        system->setHelper(c.helper);
        // With the table cleared, this makes the mounter forget the mount of the previous case;
        // otherwise the next connect would find its drive mounted already. Calls made on the way
        // are thrown away.
        mounter->reconcileMounts();
        system->takeCalls();
        connect();
        EXPECT_EQ(system->takeCalls(), c.calls);
        EXPECT_EQ(mounter->state().lastOutput(), c.output);
        EXPECT_EQ(mounter->state().status(), c.status);
        EXPECT_FALSE(mounter->state().isBusy());
        std::optional<fs::path> expected;
        if (c.mountedAt) expected = folder.path() / *c.mountedAt;
        EXPECT_EQ(mounter->state().mountedAt(), expected);
        // The log names the full path even where the status shortens it to ~/Tarnu, and a failed
        // connect is logged as "mounted at nothing".
        std::string entry = "mounted at " + (expected ? expected->string() : "nothing");
        EXPECT_NE(mountLog().find(entry), std::string::npos);
    }
}

TEST_F(MounterTest, ALockedMounterSaysSoAndTouchesNothing) {
    using Reason = MounterState::LockReason;
    // Both pairs are deduced with a const char* second member, which gives the list one element
    // type to loop over.
    for (const auto& [reason, status] : {std::pair{Reason::signIn, "Sign in to connect"},
                                         std::pair{Reason::vault, "Unlock this computer to connect"}}) {
        mounter->state().setLocked(true, reason);
        connect();
        EXPECT_EQ(mounter->state().status(), status);
        EXPECT_TRUE(system->takeCalls().empty());
        // Not even the source folder is created, so the lock is checked before anything is
        // prepared on disk. The log stays empty for the same reason.
        EXPECT_FALSE(fs::exists(folder.path() / "volume"));
        EXPECT_EQ(mountLog(), "");
    }
}

TEST_F(MounterTest, ASecondConnectWhileTheFirstWaitsDoesNothing) {
    // Holds the first mount inside the fake until it is fulfilled. Should an assertion end the
    // test early, destroying the promise makes the future ready as well, and the waiting mount is
    // let go.
    std::promise<void> release;
    system->gate = release.get_future().share();
    bool first = false;
    mounter->connect([&] { first = true; });
    // The recorded call shows that the first connect has reached the volume program; a second
    // connect made earlier would not be sure to meet a busy mounter.
    ASSERT_TRUE(test::runUntil([&] { return !system->calls.empty(); }));
    // Returns although the first connect is still held, so the second one's callback comes without
    // waiting for the first.
    connect();
    EXPECT_FALSE(first);
    EXPECT_EQ(system->calls.size(), 1u);
    release.set_value();
    ASSERT_TRUE(test::runUntil([&] { return first; }));
    EXPECT_EQ(system->takeCalls(), (std::vector<std::string>{"mount " + (home() / "Tarnu").string()}));
}

// Follows one drive through a connect, an eject that is refused and an eject that succeeds, and
// checks the three places where it is visible: the state, mounts.json and the bookmarks.
TEST_F(MounterTest, TheDriveAppearsInMountsAndTheSidebarAndLeavesOnEject) {
    system->setHelper(HelperStatus::enabled);
    connect();
    const auto mountPoint = root / "Tarnu";
    EXPECT_NE(readAll(bookmarks).find(FinderSidebar::fileURI(mountPoint)), std::string::npos);
    EXPECT_EQ(mountedPaths(), std::vector<std::string>{mountPoint.string()});
    system->takeCalls();

    // Refused while files are open: the volume stays and the tool's text is kept.
    system->unmountRefusal = "fusermount3: failed to unmount: Device or resource busy\n";
    ejectMain();
    EXPECT_EQ(mounter->state().mountedAt(), mountPoint);
    EXPECT_EQ(mounter->state().lastOutput(), *system->unmountRefusal);
    EXPECT_FALSE(mounter->state().isBusy());
    // A refused unmount ends the eject: it is not followed by a lazy unmount, and the helper is
    // not asked to remove a folder that is still in use.
    EXPECT_EQ(system->takeCalls(), (std::vector<std::string>{"unmount " + mountPoint.string()}));

    system->unmountRefusal.reset();
    // The volume is gone by the time the helper refuses, so the drive counts as ejected and the
    // refusal is merely kept as output.
    system->removeRefusal = "busy folder";
    ejectMain();
    EXPECT_FALSE(mounter->isMounted());
    EXPECT_EQ(mounter->state().status(), "Not mounted");
    EXPECT_EQ(mounter->state().lastOutput(), "helper: busy folder\n");
    EXPECT_EQ(system->takeCalls(), (std::vector<std::string>{"unmount " + mountPoint.string(), "helper remove"}));
    EXPECT_EQ(readAll(bookmarks).find(FinderSidebar::fileURI(mountPoint)), std::string::npos);
    EXPECT_TRUE(mountedPaths().empty());

    // Our own eject is no vanished volume: nothing is mounted again.
    test::drain();
    EXPECT_TRUE(system->takeCalls().empty());
}

TEST_F(MounterTest, OtherDrivesEjectWithTheHelperOrByRemovingTheirEmptyFolder) {
    const UUID photos = *UUID::parse("0E984725-C51C-4BF4-9960-E1C80E27ABA0");
    const UUID music = *UUID::parse("1E984725-C51C-4BF4-9960-E1C80E27ABA0");
    // This folder really exists on disk, unlike the one for Photos, because the mounter is
    // expected to remove it itself.
    const fs::path musicFolder = home() / "Tarnu Drives" / "Music";
    fs::create_directories(musicFolder);
    {
        std::lock_guard lock(system->mutex);
        auto drives = folder.path() / "volume" / "Drives";
        // Volumes of the same user mounted from another source folder are not ours.
        system->table = {{"/elsewhere/tarnu-volume", "/elsewhere/Tarnu"},
                         {"/elsewhere/tarnu-volume/Drives/" + photos.lowercased(), "/elsewhere/Photos"},
                         {(drives / photos.lowercased()).string(), root / "Photos"},
                         {(drives / music.lowercased()).string(), musicFolder}};
    }
    mounter->reconcileMounts();
    EXPECT_EQ(mounter->mountURL(photos), root / "Photos");
    EXPECT_EQ(mounter->mountURL(music), musicFolder);
    // The table does hold a main volume, but from /elsewhere; the source path decides, not the
    // look of the entry.
    EXPECT_FALSE(mounter->isMounted(DriveScope::main.id));
    EXPECT_FALSE(mounter->mountURL(*UUID::parse("2E984725-C51C-4BF4-9960-E1C80E27ABA0")));

    // Photos lies below the helper's root and its folder is removed through the helper, although
    // the helper's status here is notRegistered. Where the drive is mounted decides the way of
    // removal, not the helper's present status.
    eject(photos);
    eject(music);
    EXPECT_TRUE(mounter->state().driveMounts().empty());
    EXPECT_TRUE(mounter->state().busyDrives().empty());
    // The calls were not emptied after reconcileMounts(), so this also shows that taking over
    // existing mounts unmounts and mounts nothing.
    EXPECT_EQ(system->takeCalls(),
              (std::vector<std::string>{"unmount " + (root / "Photos").string(), "helper remove Photos",
                                        "unmount " + musicFolder.string()}));
    // The fake's unmount changes just its table, so the folder was removed by the mounter.
    EXPECT_FALSE(fs::exists(musicFolder));
}

// A drive taken away says why and that it no longer opens; the reason is
// told once, and an ordinary eject after it is told as before.
TEST_F(MounterTest, ADriveEjectedForLostAccessSaysWhy) {
    const UUID plans = *UUID::parse("0E984725-C51C-4BF4-9960-E1C80E27ABA0");
    const UUID music = *UUID::parse("1E984725-C51C-4BF4-9960-E1C80E27ABA0");
    // No drive.json is written here, so the name in the toasts comes from the last part of the
    // mount point.
    setTable({driveEntry(plans, root / "Plans (Brand)"), driveEntry(music, root / "Music")});
    mounter->reconcileMounts();
    toasts->take();

    bool finished = false;
    mounter->ejectForLostAccess(plans, "It was made private without you, so you can no longer open it",
                                [&] { finished = true; });
    ASSERT_TRUE(test::runUntil([&] { return finished; }));
    EXPECT_EQ(toasts->take(), std::vector<std::string>{"Plans (Brand) disconnected / It was made private without "
                                                       "you, so you can no longer open it"});
    // The eject took Plans out of the table. Putting it back lets the same drive be ejected a
    // second time, which shows that the reason given the first time was not kept for it.
    setTable({driveEntry(plans, root / "Plans (Brand)"), driveEntry(music, root / "Music")});
    mounter->reconcileMounts();
    // Drops the toast that announces Plans as connected again.
    toasts->take();
    eject(plans);
    EXPECT_EQ(toasts->take(),
              std::vector<std::string>{"Plans (Brand) disconnected / Your files are safe in the cloud"});
}

// An entry that simply disappears is told apart from a volume program that died: the latter leaves
// its entry in the table with a stale endpoint. The former is taken as the person's own wish, so
// nothing is mounted again and nothing is logged as gone.
TEST_F(MounterTest, AnUnmountFromOutsideIsAnEject) {
    connect();
    system->takeCalls();
    const auto mountPoint = home() / "Tarnu";
    {
        std::lock_guard lock(system->mutex);
        system->table.clear();  // fusermount3 -u by the user
    }
    mounter->reconcileMounts();
    test::drain();
    EXPECT_EQ(mounter->state().status(), "Not mounted");
    EXPECT_TRUE(system->takeCalls().empty());
    EXPECT_EQ(mountLog().find("went away"), std::string::npos);
    // The bookmark is removed even though the mounter did not do the unmount.
    EXPECT_EQ(readAll(bookmarks).find(FinderSidebar::fileURI(mountPoint)), std::string::npos);
}

// A stale endpoint keeps its entry in the table, so the dead mount is first detached lazily, and
// after a wait of 3000 ms the drive is mounted at the same place.
TEST_F(MounterTest, AStaleEndpointIsClearedAndTheDriveMountedAgain) {
    connect();
    system->takeCalls();
    const auto mountPoint = home() / "Tarnu";
    {
        std::lock_guard lock(system->mutex);
        system->stale.insert(mountPoint.string());  // kill -9 of tarnu-fs
    }
    mounter->reconcileMounts();
    // remounting() is also false before the work has begun. Asking for two recorded calls as well
    // keeps this wait from ending before the stale mount was found.
    ASSERT_TRUE(test::runUntil([&] { return system->calls.size() >= 2 && !mounter->state().remounting(); }));
    EXPECT_EQ(system->takeCalls(), (std::vector<std::string>{"unmount -z " + mountPoint.string(), "pause 3000ms",
                                                             "mount " + mountPoint.string()}));
    EXPECT_EQ(mounter->state().mountedAt(), mountPoint);
    EXPECT_NE(mountLog().find("cleared the stale mount at ~/Tarnu"), std::string::npos);
    EXPECT_NE(mountLog().find("Tarnu went away without an eject"), std::string::npos);
}

TEST_F(MounterTest, ADriveUnmountedRightAfterItsRemountStaysAway) {
    connect();
    system->takeCalls();
    const auto mountPoint = home() / "Tarnu";
    // The person unmounts it from outside as soon as its connect ends, before
    // the remount has gone on.
    bool unmounted = false;
    mounter->state().onChange = [&](MounterField field) {
        // Picks the moment when the remount's connect has just ended: the busy flag changed, it is
        // now false, and the drive is mounted. The first connect can't trigger it, since it ended
        // before the handler was set, and the flag makes the handler act once.
        if (field != MounterField::isBusy || mounter->state().isBusy() || !mounter->isMounted() || unmounted) return;
        unmounted = true;
        // Queued, so that the table changes after this handler has returned to the event loop.
        // Reconciling right here would enter the mounter again from within its own change notice.
        QMetaObject::invokeMethod(
            &owner,
            [&] {
                setTable({});
                mounter->reconcileMounts();
            },
            Qt::QueuedConnection);
    };
    {
        std::lock_guard lock(system->mutex);
        system->stale.insert(mountPoint.string());  // kill -9 of tarnu-fs
    }
    mounter->reconcileMounts();
    ASSERT_TRUE(test::runUntil([&] { return unmounted && !mounter->state().remounting(); }));
    test::drain();
    // The handler refers to local variables of this test, while the mounter lives until the
    // fixture is destroyed. It is taken off before those variables go.
    mounter->state().onChange = nullptr;
    // There is one mount and no second: the drive missing after its remount is read as an unmount
    // from outside, not as a failed attempt to be repeated.
    EXPECT_EQ(system->takeCalls(), (std::vector<std::string>{"unmount -z " + mountPoint.string(), "pause 3000ms",
                                                             "mount " + mountPoint.string()}));
    EXPECT_FALSE(mounter->isMounted());
    EXPECT_FALSE(mounter->state().isBusy());
    EXPECT_EQ(mounter->state().status(), "Not mounted");
}

// The check comes before the mount program is run, so the calls stay empty. The link's target is a
// real, empty folder; following the link would have made it look like a good mount point.
TEST_F(MounterTest, ALinkAtTheHomeMountPointIsNeitherFollowedNorRemoved) {
    const auto elsewhere = folder.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, home() / "Tarnu");
    connect();
    EXPECT_FALSE(mounter->isMounted());
    EXPECT_TRUE(system->takeCalls().empty());
    EXPECT_EQ(mounter->state().status(),
              "Couldn't mount the drive: ~/Tarnu is not a folder (a link or a file stands there); not mounting there");
    EXPECT_NE(mounter->state().lastOutput().find("~/Tarnu is not a folder"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(home() / "Tarnu"));
}

TEST_F(MounterTest, AFolderThatHoldsFilesIsNeverMountedOver) {
    const UUID work = *UUID::parse("2E984725-C51C-4BF4-9960-E1C80E27ABA0");
    const UUID music = *UUID::parse("3E984725-C51C-4BF4-9960-E1C80E27ABA0");
    fs::create_directories(home() / "Tarnu");
    std::ofstream(home() / "Tarnu" / "notes.txt") << "mine";
    // An empty subfolder is enough to count as content, so the drive Music is refused although its
    // folder holds no file.
    fs::create_directories(home() / "Tarnu Drives" / "Music" / "album");
    connect();
    EXPECT_FALSE(mounter->isMounted());
    EXPECT_TRUE(system->takeCalls().empty());
    EXPECT_EQ(mounter->state().lastOutput(),
              "~/Tarnu already holds files, so your drive is not mounted over them (that would hide them). Move them "
              "out of ~/Tarnu and start Tarnu again\n");
    EXPECT_EQ(readAll(home() / "Tarnu" / "notes.txt"), "mine");

    // Other drives are unaffected, and one whose folder holds files is refused alike.
    EXPECT_EQ(connectDrive({.id = work, .name = "Work"}), std::nullopt);
    // The same refusal as for the main drive, but returned as the answer, with the drive's name
    // and the advice to connect again instead of starting again.
    EXPECT_EQ(connectDrive({.id = music, .name = "Music"}),
              "~/Tarnu Drives/Music already holds files, so the drive Music is not mounted over them (that would hide "
              "them). Move them out of ~/Tarnu Drives/Music and connect it again.");
    EXPECT_EQ(system->takeCalls(), std::vector<std::string>{"mount " + (home() / "Tarnu Drives" / "Work").string()});
    EXPECT_TRUE(fs::exists(home() / "Tarnu Drives" / "Music" / "album"));

    // The drive's own volume at the folder is its mount, not files in the way.
    setTable({mainEntry(home() / "Tarnu")});
    connect();
    EXPECT_EQ(mounter->state().mountedAt(), home() / "Tarnu");
    EXPECT_TRUE(system->takeCalls().empty());
}

// What a launch that finds a copy running says: where that copy's drive is.
TEST_F(MounterTest, TheMainDrivesPathIsReadWithoutAMounter) {
    MounterSettings settings;
    settings.system = system;
    settings.helperRoot = root;
    settings.sourceDir = folder.path() / "volume";
    settings.home = home();
    EXPECT_EQ(SystemMounter::mainDrivePath(settings), home() / "Tarnu");
    system->setHelper(HelperStatus::enabled);
    EXPECT_EQ(SystemMounter::mainDrivePath(settings), root / "Tarnu");
    // Mounted: where it is, whatever the helper; another source's volume is not it.
    setTable({{"/elsewhere/tarnu-volume", "/elsewhere/Tarnu"}, mainEntry(home() / "Tarnu")});
    EXPECT_EQ(SystemMounter::mainDrivePath(settings), home() / "Tarnu");
    EXPECT_TRUE(system->takeCalls().empty());
}

// An eject respects a busy volume, a detach does not. The refusal stays set all the way through,
// and the detaches succeed because a lazy unmount is not refused.
TEST_F(MounterTest, ADriveProgramsKeepBusyIsDetachedAtOnce) {
    const UUID photos = *UUID::parse("0E984725-C51C-4BF4-9960-E1C80E27ABA0");
    const fs::path photosAt = home() / "Tarnu Drives" / "Photos";
    connect();
    {
        std::lock_guard lock(system->mutex);
        system->table.push_back(driveEntry(photos, photosAt));
        system->unmountRefusal = "fusermount3: failed to unmount: Device or resource busy\n";
    }
    // Makes the mounter take in the Photos entry, which was put into the table without a connect.
    mounter->reconcileMounts();
    system->takeCalls();
    ejectMain();
    ASSERT_TRUE(mounter->isMounted());
    for (const UUID& drive : {DriveScope::main.id, photos}) {
        bool finished = false;
        mounter->detach(drive, [&] { finished = true; });
        ASSERT_TRUE(test::runUntil([&] { return finished; }));
    }
    EXPECT_FALSE(mounter->isMounted());
    EXPECT_FALSE(mounter->isMounted(photos));
    EXPECT_FALSE(mounter->state().isBusy());
    const auto mainAt = (home() / "Tarnu").string();
    // Each detach is a single lazy unmount, with no ordinary attempt before it. The plain unmount
    // at the front belongs to the eject that failed.
    EXPECT_EQ(system->takeCalls(), (std::vector<std::string>{"unmount " + mainAt, "unmount -z " + mainAt,
                                                             "unmount -z " + photosAt.string()}));
    // Detached on purpose: nothing is mounted again.
    test::drain();
    EXPECT_TRUE(system->takeCalls().empty());
}

// A name may have 64 characters but not 65, may not be empty, may not start with a dot or a space,
// and may hold neither a slash nor a colon. A name outside the rule has no path below the helper's
// root. The path is given even while the helper is not registered.
TEST_F(MounterTest, MountPointsOfOtherDrivesFollowTheNameRule) {
    EXPECT_EQ(mounter->volumePath("Photos"), root / "Photos");
    EXPECT_EQ(mounter->volumePath(std::string(64, 'a')), root / std::string(64, 'a'));
    for (const std::string& bad : std::vector<std::string>{"", ".hidden", "a/b", "a:b", " lead", std::string(65, 'a')})
        EXPECT_FALSE(mounter->volumePath(bad)) << bad;
    EXPECT_EQ(mounter->mountPoint(), home() / "Tarnu");
    system->setHelper(HelperStatus::enabled);
    mounter->reconcileMounts();
    EXPECT_EQ(mounter->mountPoint(), root / "Tarnu");
}

TEST_F(MounterTest, ChangesAreAnnouncedOnceAndTheStateFoundAtLaunchIsNot) {
    const UUID a = *UUID::parse("0a984725-c51c-4bf4-9960-e1c80e27aba0");
    const UUID b = *UUID::parse("0B984725-C51C-4BF4-9960-E1C80E27ABA0");
    const auto main = mainEntry(home() / "Tarnu");
    setTable({main, driveEntry(b, root / "B"), driveEntry(a, root / "A")});
    mounter->reconcileMounts();
    EXPECT_TRUE(toasts->take().empty());
    EXPECT_TRUE(mounter->state().announcedOnce());
    // The table lists the main drive, B and A, and the file is expected with the main drive first,
    // then A, then B, so it does not just copy the order of the table.
    EXPECT_EQ(mountedPaths(),
              (std::vector<std::string>{(home() / "Tarnu").string(), (root / "A").string(), (root / "B").string()}));

    // Each step starts from the table the previous one left, so the steps can't be reordered. The
    // target to open is compared just where a step names one.
    struct Step {
        std::string name;
        std::vector<MountTable::Entry> table;
        std::vector<std::string> toasts;
        std::optional<fs::path> opens;
    };
    // Toasts follow the ids of the drives: one that moves to another folder is no news. The last
    // step goes from {B} to {A, main, B}, which is two new drives and not three, and the toast
    // opens the main drive although A stands first in the table.
    const Step steps[] = {
        {"everything ejected", {}, {"3 drives disconnected / Your files are safe in the cloud"}},
        {"nothing changed", {}, {}},
        {"the main drive is back", {main}, {"Drive connected / Tarnu is ready in the file manager"}, home() / "Tarnu"},
        {"one drive more",
         {main, driveEntry(a, root / "Work")},
         {"Work connected / Work is ready in the file manager"},
         root / "Work"},
        {"a drive moved", {main, driveEntry(a, home() / "Tarnu Drives" / "Work")}, {}},
        {"one in and one out: only the connection is news",
         {main, driveEntry(b, root / "B")},
         {"B connected / B is ready in the file manager"},
         root / "B"},
        {"the main drive ejected",
         {driveEntry(b, root / "B")},
         {"Drive disconnected / Your files are safe in the cloud"}},
        {"several at once, the main drive first",
         {driveEntry(a, root / "A"), main, driveEntry(b, root / "B")},
         {"2 drives connected / Ready in the file manager"},
         home() / "Tarnu"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        setTable(step.table);
        mounter->reconcileMounts();
        // Reconciled twice on purpose: a change announced again the second time would show up as
        // one toast too many.
        mounter->reconcileMounts();
        EXPECT_EQ(toasts->take(), step.toasts);
        if (step.opens) {
            EXPECT_EQ(toast->message()->open, step.opens);
        }
    }
    test::drain();
    EXPECT_EQ(mountLog().find("went away"), std::string::npos);
}

// After a crash of several volume programs every drive gets one try per round, and just those
// still missing are tried in the next. The rounds come after 3000, 10000 and 30000 ms, and the
// third is the last.
TEST_F(MounterTest, DrivesThatVanishAreMountedAgainAfterGrowingWaits) {
    using Outcome = FakeMountSystem::Outcome;
    const UUID photos = *UUID::parse("0E984725-C51C-4BF4-9960-E1C80E27ABA0");
    const fs::path main = home() / "Tarnu", photosAt = home() / "Tarnu Drives" / "Photos";
    // Looks up the count with the operator that inserts, so a mount point that was never checked
    // gives 0.
    auto probes = [&] {
        std::lock_guard lock(system->mutex);
        return system->probes[photosAt.string()];
    };
    // Kills both volume programs, with the given outcomes queued for the mounts that follow. The
    // remount itself starts at the next reconcileMounts().
    auto vanish = [&](std::deque<FakeMountSystem::Outcome> outcomes) {
        test::drain();
        // A check begun before the drives were back lists only some of them;
        // the kill waits for one that looks at them all.
        const int before = probes();
        mounter->reconcileMounts();
        ASSERT_TRUE(test::runUntil([&] { return probes() > before; }));
        system->takeCalls();
        toasts->take();
        // Taken after takeCalls(), which locks the same mutex and would deadlock if called below.
        // Outcomes and kills are set under one lock, so no remount can begin before its outcomes
        // are in place.
        std::lock_guard lock(system->mutex);
        system->outcomes = std::move(outcomes);
        system->killed = {main.string(), photosAt.string()};
    };
    // Until the remount has written its outcome and ended.
    auto remounted = [&](const std::string& outcome) {
        mounter->reconcileMounts();
        return test::runUntil(
            [&] { return mountLog().find(outcome) != std::string::npos && !mounter->state().remounting(); });
    };
    // Both dead mounts are detached before the first pause, so no drive is mounted again while the
    // other still hangs.
    const std::vector<std::string> detached = {"unmount -z " + main.string(), "unmount -z " + photosAt.string()};

    // Collects every status that is set, because the one of interest is soon replaced and could
    // not be read from the state afterwards.
    std::vector<std::string> statuses;
    mounter->state().onChange = [&](MounterField field) {
        if (field == MounterField::status) statuses.push_back(mounter->state().status());
    };
    connect();
    ASSERT_EQ(connectDrive({.id = photos, .name = "Photos"}), std::nullopt);

    // Both come back at the first attempt, one after the other.
    vanish({});
    ASSERT_TRUE(remounted("remounted after the drive extension restarted"));
    auto calls = detached;
    calls.insert(calls.end(), {"pause 3000ms", "mount " + main.string(), "mount " + photosAt.string()});
    EXPECT_EQ(system->takeCalls(), calls);
    EXPECT_EQ(toasts->take(), (std::vector<std::string>{"2 drives disconnected / Reconnecting…",
                                                        "Drive connected / Tarnu is ready in the file manager",
                                                        "Photos connected / Photos is ready in the file manager"}));
    EXPECT_NE(mountLog().find("Tarnu, Photos went away without an eject (drive extension restarted?); mounting again"),
              std::string::npos);

    // Photos comes back at once; the main drive is tried twice more, then given up.
    const Outcome fail{1, "fuse: failed\n", false};
    // The second outcome is a default one, which exits 0 in silence and mounts. In the first round
    // the main drive takes the first failure and Photos the default outcome; the two failures left
    // are the main drive's in the rounds after 10000 and 30000 ms.
    vanish({fail, {}, fail, fail});
    ASSERT_TRUE(remounted("couldn't mount 1 drive(s) again after the drive extension restarted"));
    calls = detached;
    calls.insert(calls.end(), {"pause 3000ms", "mount " + main.string(), "mount " + photosAt.string(), "pause 10000ms",
                               "mount " + main.string(), "pause 30000ms", "mount " + main.string()});
    EXPECT_EQ(system->takeCalls(), calls);
    EXPECT_EQ(toasts->take(), (std::vector<std::string>{"2 drives disconnected / Reconnecting…",
                                                        "Photos connected / Photos is ready in the file manager",
                                                        "Couldn't reconnect / Open Tarnu to try again"}));
    // The next reconciliation says "Not mounted" again.
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Disconnected — open Tarnu to reconnect"), statuses.end());
    EXPECT_FALSE(mounter->isMounted());
    EXPECT_TRUE(mounter->isMounted(photos));
    // The handler writes to a local vector that ends with this test, before the mounter does.
    mounter->state().onChange = nullptr;
}

// Checks that a drive lost in the middle of a remount is not forgotten: the loss is logged at
// once, and the drive is mounted after the running remount has got on.
TEST_F(MounterTest, ADriveThatVanishesWhileARemountRunsIsMountedAgainAfterIt) {
    const UUID photos = *UUID::parse("0E984725-C51C-4BF4-9960-E1C80E27ABA0");
    const fs::path main = home() / "Tarnu", photosAt = home() / "Tarnu Drives" / "Photos";
    connect();
    ASSERT_EQ(connectDrive({.id = photos, .name = "Photos"}), std::nullopt);
    test::drain();
    std::promise<void> release;
    {
        std::lock_guard lock(system->mutex);
        // Drops the mounts of the two connects above. Otherwise called() would find them and the
        // waits and checks below would succeed before any remount.
        system->calls.clear();
        // Mounts from here on stop at the gate, which holds the main drive's remount in the middle
        // while Photos is killed.
        system->gate = release.get_future().share();
        system->killed = {main.string()};
    }
    // The main drive is found gone first; its remount waits in its mount.
    mounter->reconcileMounts();
    auto called = [&](const std::string& call) {
        std::lock_guard lock(system->mutex);
        return std::find(system->calls.begin(), system->calls.end(), call) != system->calls.end();
    };
    ASSERT_TRUE(test::runUntil([&] { return called("mount " + main.string()); }));
    {
        std::lock_guard lock(system->mutex);
        // The main drive's dead entry has been detached and its new one is added after the gate
        // opens, so Photos is now first in the table. Its own check therefore turns the kill into
        // a stale endpoint.
        system->killed = {photosAt.string()};
    }
    mounter->reconcileMounts();
    ASSERT_TRUE(test::runUntil([&] { return mountLog().find("Photos went away") != std::string::npos; }));
    // Lets the held mount go on; the later one for Photos finds the gate open.
    release.set_value();
    ASSERT_TRUE(test::runUntil(
        [&] { return mounter->isMounted() && mounter->isMounted(photos) && !mounter->state().remounting(); }));
    EXPECT_TRUE(called("mount " + photosAt.string()));
}

// The dead mount is cleared even while locked, since a hanging folder helps nobody, but no mount
// follows. The toast is the ordinary one and does not promise to reconnect.
TEST_F(MounterTest, ADriveThatVanishesWhileSignInIsNeededStaysAway) {
    connect();
    toasts->take();
    system->takeCalls();
    mounter->state().setLocked(true);
    {
        std::lock_guard lock(system->mutex);
        system->stale.insert((home() / "Tarnu").string());
    }
    mounter->reconcileMounts();
    ASSERT_TRUE(test::runUntil([&] { return !mounter->isMounted(); }));
    test::drain();
    EXPECT_EQ(system->takeCalls(), std::vector<std::string>{"unmount -z " + (home() / "Tarnu").string()});
    EXPECT_EQ(toasts->take(), std::vector<std::string>{"Drive disconnected / Your files are safe in the cloud"});
    EXPECT_EQ(mountLog().find("went away"), std::string::npos);
    EXPECT_FALSE(mounter->state().remounting());
}

// Other drives get three tries at the helper's root, one fewer than the main drive. A volume that
// the system still holds is not retried in place but goes on with a higher generation in the home
// folder.
TEST_F(MounterTest, ADriveConnectsUnderTheHelperRootElseInTheHomeFolder) {
    using Outcome = FakeMountSystem::Outcome;
    const Outcome fail{1, "fuse: failed\n", false};
    // This text sets the case apart from an ordinary failure: the same exit status with the text
    // of fail leads to pauses and retries instead.
    const Outcome held{1, "fuse: Final mount step: the volume already exists\n", false};
    const UUID work = *UUID::parse("2E984725-C51C-4BF4-9960-E1C80E27ABA0");
    // Generation is the number expected in drive.json afterwards; cases that leave it out expect
    // the stored 3.
    struct Case {
        std::string name;
        HelperStatus helper;
        std::optional<std::string> refusal;
        std::deque<Outcome> outcomes;
        std::vector<std::string> calls;  // mount points relative to the test folder
        std::string output;
        std::optional<std::string> mountedAt;
        std::optional<std::int64_t> generation;
    };
    const std::string R = "media/tarnu/Work", H = "home/Tarnu Drives/Work";
    // In the last case the stored generation 3 is held at R. Generation 4 is tried at H and held,
    // generation 5 at "H 2" and held, and generation 6 at "H 3" finds the queue empty and mounts.
    // The folder number thus runs two behind after the first, and 6 is the number recorded.
    const Case cases[] = {
        {"helper, first try", HelperStatus::enabled, {}, {}, {"helper prepare Work", "mount " + R}, "mounted\n", R},
        {"helper root fails three times",
         HelperStatus::enabled,
         {},
         {fail, fail, fail},
         {"helper prepare Work", "mount " + R, "pause 2000ms", "mount " + R, "pause 2000ms", "mount " + R,
          "helper remove Work", "mount " + H},
         "fuse: failed\nretry 1: fuse: failed\nretry 2: fuse: failed\nmounted\n",
         H},
        {"helper refuses",
         HelperStatus::enabled,
         "not for you",
         {},
         {"helper prepare Work", "mount " + H},
         "helper: not for you\nmounted\n",
         H},
        {"no helper", HelperStatus::notRegistered, {}, {}, {"mount " + H}, "mounted\n", H},
        {"nothing works", HelperStatus::notRegistered, {}, {fail}, {"mount " + H}, "fuse: failed\n", {}},
        {"the previous volume is still held: new generations in numbered folders",
         HelperStatus::enabled,
         {},
         {held, held, held},
         {"helper prepare Work", "mount " + R, "helper remove Work", "mount " + H, "mount " + H + " 2",
          "mount " + H + " 3"},
         held.output +
             "the system still holds this drive's previous volume (drive extension restarted); trying as "
             "generation 4 at ~/Tarnu Drives/Work\n" +
             held.output +
             "the system still holds this drive's previous volume (drive extension restarted); trying as generation 5 "
             "at ~/Tarnu Drives/Work 2\n" +
             held.output +
             "the system still holds this drive's previous volume (drive extension restarted); trying as generation 6 "
             "at ~/Tarnu Drives/Work 3\nmounted\n",
         H + " 3",
         6},
    };
    const fs::path source = folder.path() / "volume" / "Drives" / work.lowercased();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setTable({});
        {
            std::lock_guard lock(system->mutex);
            system->outcomes = c.outcomes;
            system->prepareRefusal = c.refusal;
        }
        system->setHelper(c.helper);
        // A stored generation is inherited by a record without one.
        ASSERT_TRUE(MountedDrive({.id = work, .name = "Old", .mountGeneration = 3}).write(source / "drive.json"));
        mounter->reconcileMounts();
        system->takeCalls();
        // Removed so that the log checked below holds the text of this case alone.
        fs::remove(folder.path() / "container" / "Drive" / "mount.log");

        auto answer = connectDrive({.id = work, .name = "Work", .readOnly = true});
        std::vector<std::string> calls;
        // Calls that start with "mount " get the test folder put in front of what follows those
        // six characters; helper calls and pauses carry no path and stay as they are.
        for (const auto& call : c.calls)
            calls.push_back(call.starts_with("mount ") ? "mount " + (folder.path() / call.substr(6)).string() : call);
        EXPECT_EQ(system->takeCalls(), calls);
        std::optional<fs::path> expected;
        if (c.mountedAt) expected = folder.path() / *c.mountedAt;
        EXPECT_EQ(mounter->mountURL(work), expected);
        EXPECT_EQ(answer,
                  expected ? std::nullopt
                           : std::optional<std::string>("Work didn't connect. Settings → Advanced has the details."));
        EXPECT_TRUE(mounter->state().busyDrives().empty());
        // Compares everything after the first space, as the text before it is not part of the
        // check. With no space at all, npos + 1 wraps to 0 and the whole log is compared.
        EXPECT_EQ(mountLog().substr(mountLog().find(' ') + 1), "mount Work (" + work.lowercased() + ")\n" + c.output +
                                                                   "mounted at " +
                                                                   (expected ? expected->string() : "nothing") + "\n");
        // The stored record said "Old" and was not read-only; the request's name and flag replace
        // both, while the generation it didn't give is kept.
        auto record = MountedDrive::read(source / "drive.json");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->name, "Work");
        EXPECT_TRUE(record->isReadOnly());
        EXPECT_EQ(record->mountGeneration, c.generation.value_or(3));
        // A home mount point that was not used is not left behind.
        if (!expected) {
            EXPECT_FALSE(fs::exists(home() / "Tarnu Drives" / "Work"));
        }
    }
}

TEST_F(MounterTest, ANameTheHelperRefusesMountsUnderASafeNameInTheHomeFolder) {
    using Outcome = FakeMountSystem::Outcome;
    const Outcome held{1, "fuse: Final mount step: the volume already exists\n", false};
    const UUID work = *UUID::parse("2E984725-C51C-4BF4-9960-E1C80E27ABA0");
    // 400 bytes in 200 characters of two bytes each, so that a cut at an odd byte count would
    // split a character.
    const std::string accented = [] {
        std::string text;
        for (int i = 0; i < 200; ++i) text += "\xC3\xA9";
        return text;
    }();
    struct Case {
        std::string name;
        std::string folder;  // in ~/Tarnu Drives, or "helper" for the helper's root
        std::deque<Outcome> outcomes;
    };
    // The limit works out as 253 bytes plus the two of " 6", which makes 255. The accented name is
    // cut to 252 bytes instead, since byte 253 would be the first half of a character.
    const Case cases[] = {
        {" Projects: 2026 ", " Projects: 2026 ", {}},
        {"Q1/Q2 plans", "Q1-Q2 plans", {}},
        {"a/../b", "a-..-b", {}},
        {"/", "-", {}},
        {std::string(65, 'n'), std::string(65, 'n'), {}},
        // Cut so that "<name> 6" still fits in a folder name, never inside a character.
        {std::string(300, 'n'), std::string(253, 'n'), {}},
        {accented, accented.substr(0, 252), {}},
        {"Work", "helper", {}},
        // The numbered folders of new generations grow from the safe name.
        {"a/b", "a-b 2", {held, held}},
    };
    // The helper is enabled throughout, so a drive that ends up in the home folder does so because
    // of its name.
    system->setHelper(HelperStatus::enabled);
    for (const auto& c : cases) {
        // Shortened because some names run to hundreds of bytes; a shorter name is used whole.
        SCOPED_TRACE(c.name.substr(0, 20));
        setTable({});
        {
            std::lock_guard lock(system->mutex);
            system->outcomes = c.outcomes;
        }
        mounter->reconcileMounts();
        system->takeCalls();
        fs::remove(folder.path() / "container" / "Drive" / "mount.log");

        const fs::path expected = c.folder == "helper" ? root / c.name : home() / "Tarnu Drives" / c.folder;
        EXPECT_EQ(connectDrive({.id = work, .name = c.name}), std::nullopt);
        EXPECT_EQ(mounter->mountURL(work), expected);
        auto calls = system->takeCalls();
        ASSERT_FALSE(calls.empty());
        // The last call is the mount that succeeded. For "a/b" the queue holds two refusals, so
        // the third mount is the one that counts, at "a-b 2".
        EXPECT_EQ(calls.back(), "mount " + expected.string());
        // The helper is asked only for a name by its own rule, and unchanged.
        EXPECT_EQ(calls.front() == "helper prepare " + c.name, c.folder == "helper") << calls.front();
        // The log and the record keep the name as it was given; the safe form is used for the
        // folder alone.
        EXPECT_TRUE(mountLog().find("mount " + c.name + " (" + work.lowercased() + ")\n") != std::string::npos);
        auto record = MountedDrive::read(folder.path() / "volume" / "Drives" / work.lowercased() / "drive.json");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->name, c.name);
    }
    // Nothing was made outside the folders of mount points.
    for (const auto& entry : fs::directory_iterator(home() / "Tarnu Drives"))
        EXPECT_EQ(entry.path().parent_path(), home() / "Tarnu Drives");
    EXPECT_FALSE(fs::exists(home() / "b"));
}

// Goes through the reasons a connect ends before or without a mount, from the name to the lock to
// a connect already running. The fake is shared by all of them, so each part undoes what would
// disturb the next.
TEST_F(MounterTest, AConnectThatCannotStartSaysWhy) {
    const UUID work = *UUID::parse("2E984725-C51C-4BF4-9960-E1C80E27ABA0");
    const fs::path drives = folder.path() / "volume" / "Drives";

    // Names come from other people: one that no folder may have touches nothing.
    for (const auto& name :
         std::vector<std::string>{"../x", "..", ".", ".hidden", "", std::string("a\0b", 3), "\xC3"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(connectDrive({.id = work, .name = name}), "that name can't be a folder in ~/Tarnu Drives");
        // The same name is refused with the helper enabled too, and the message then names the
        // helper's root instead of the home folder.
        system->setHelper(HelperStatus::enabled);
        EXPECT_EQ(connectDrive({.id = work, .name = name}), "that name can't be a folder in " + root.string());
        system->setHelper(HelperStatus::notRegistered);
    }
    EXPECT_TRUE(system->takeCalls().empty());
    EXPECT_FALSE(fs::exists(drives));
    EXPECT_FALSE(fs::exists(home() / "Tarnu Drives"));
    EXPECT_FALSE(fs::exists(folder.path() / "x"));
    // A refusal over the name still gets its entry in the log, ending like any other failed
    // connect.
    EXPECT_NE(mountLog().find("mount ../x (" + work.lowercased() +
                              ")\nthat name can't be a folder in ~/Tarnu "
                              "Drives\nmounted at nothing"),
              std::string::npos);

    // A file where the drive's source folder goes.
    fs::create_directories(drives);
    // A plain file in this place makes it impossible to create the folder for the drive's record.
    std::ofstream(drives / work.lowercased()) << "in the way";
    auto answer = connectDrive({.id = work, .name = "Work"});
    ASSERT_TRUE(answer);
    // Only the start is compared, because the rest is the reason why the preparation failed.
    EXPECT_TRUE(answer->starts_with("Couldn't prepare the drive: ")) << *answer;
    EXPECT_TRUE(mounter->state().busyDrives().empty());
    // The connects further down need this path for the source folder.
    fs::remove(drives / work.lowercased());

    // Already mounted: nothing is written or asked.
    setTable({driveEntry(work, root / "Work")});
    EXPECT_EQ(connectDrive({.id = work, .name = "Work"}), std::nullopt);
    // The table alone names the drive here; as its source folder was not created, the connect
    // returned before preparing anything.
    EXPECT_FALSE(fs::exists(drives / work.lowercased()));
    setTable({});

    // Called without a reason, which gives the wording for signing in. Unlike the status of the
    // main drive, these answers name the drive that was asked for.
    mounter->state().setLocked(true);
    EXPECT_EQ(connectDrive({.id = work, .name = "Work"}), "Sign in to Tarnu to connect Work.");
    mounter->state().setLocked(true, MounterState::LockReason::vault);
    EXPECT_EQ(connectDrive({.id = work, .name = "Work"}), "Unlock this computer to connect Work.");
    mounter->state().setLocked(false);

    // A second connect while the first waits for the volume program.
    std::promise<void> release;
    system->gate = release.get_future().share();
    std::optional<std::optional<std::string>> first;
    mounter->connectDrive({.id = work, .name = "Work"}, [&](std::optional<std::string> failure) { first = failure; });
    // Each poll empties the calls, so the first mount is used up here. The empty list checked
    // further down then shows that the second connect added no call of its own.
    ASSERT_TRUE(test::runUntil([&] { return !system->takeCalls().empty(); }));
    EXPECT_EQ(connectDrive({.id = work, .name = "Work"}), "Already connecting.");
    // The refused second connect leaves the drive marked busy, as the first one is still running.
    EXPECT_EQ(mounter->state().busyDrives(), std::set<UUID>{work});
    release.set_value();
    ASSERT_TRUE(test::runUntil([&] { return first.has_value(); }));
    EXPECT_EQ(*first, std::nullopt);
    EXPECT_TRUE(system->takeCalls().empty());

    // The main drive connects as the main drive.
    EXPECT_EQ(connectDrive({.id = DriveScope::main.id, .name = "Tarnu"}), std::nullopt);
    EXPECT_EQ(mounter->state().mountedAt(), home() / "Tarnu");
}

}  // namespace
}  // namespace tarnu
