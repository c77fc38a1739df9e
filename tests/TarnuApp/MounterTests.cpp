/*
 * Drives SystemMounter against a fake system and checks the commands it issues, the state it shows
 * and the files it writes. The fixture points HOME and TARNU_CONTAINER into a temporary folder and
 * passes a FakeMountSystem through the settings. Tests script that fake, start a connect, an eject
 * or a reconcile, wait for the completion callback and then compare the recorded calls. Mount
 * calls run away from the test's thread, so the fake guards its data with a mutex. Changes made to
 * the fake's table from outside reach the mounter through reconcileMounts().
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QObject>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>

#include "AppTest.h"
#include "Tarnu/App/Mounter.h"
#include "Tarnu/Mounting/FinderSidebar.h"
#include "Tarnu/Mounting/MountLog.h"
#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "support/TestMounts.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be read gives an empty string, so a log that was never written compares equal
// to "".
std::string readAll(const fs::path& file) {
    std::error_code error;
    auto bytes = readFile(file, error);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The system as the mounter sees it: a mount table the fake's own mounts and
// unmounts change, a helper and scripted outcomes of the volume program.
class FakeMountSystem final : public MountSystem {
  public:
    // The exit status and the appearance of a volume are separate, so a program that exits with 0
    // without mounting anything can be scripted as well.
    struct Outcome {
        std::int32_t status = 0;
        std::string output;
        bool mounts = true;
    };

    // Hands out a copy taken under the lock, so the caller can walk it while another thread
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
        std::shared_future<void> wait;
        {
            std::lock_guard lock(mutex);
            // Recorded before the wait, so a test can tell that the mount has begun while it is
            // still held up.
            calls.push_back("mount " + mountPoint.string());
            wait = gate;
        }
        // Waits on a copy of the gate with the mutex released. Waiting under the lock would block
        // every other method of the fake until the gate opens.
        if (wait.valid()) wait.wait();
        std::lock_guard lock(mutex);
        // Scripted outcomes are used up from the front, one for each mount. Once the queue is
        // empty, mounts succeed: three scripted failures followed by a fourth leave the fifth
        // mount to work.
        Outcome outcome = outcomes.empty() ? Outcome{0, "mounted\n", true} : outcomes.front();
        if (!outcomes.empty()) outcomes.pop_front();
        if (outcome.mounts) table.push_back({source.string(), mountPoint});
        return {outcome.status, outcome.output};
    }
    ToolResult unmount(const fs::path& mountPoint, bool lazy) override {
        std::lock_guard lock(mutex);
        calls.push_back(std::string(lazy ? "unmount -z " : "unmount ") + mountPoint.string());
        // A refusal applies to the plain unmount only and leaves the table unchanged, as with a
        // busy volume. A lazy unmount goes through regardless.
        if (unmountRefusal && !lazy) return {1, *unmountRefusal};
        // Removes the stale mark along with the entry, so a later mount at the same path starts
        // out healthy.
        stale.erase(mountPoint.string());
        std::erase_if(table, [&](const auto& entry) { return entry.mountPoint == mountPoint; });
        return {0, ""};
    }
    std::optional<std::string> helper(const MountHelperRequest& request) override {
        std::lock_guard lock(mutex);
        bool prepare = request.operation == MountHelperRequest::Operation::prepare;
        // The name is added only if the request carries one, giving "helper remove Photos" for a
        // named drive and plain "helper remove" for the main one.
        calls.push_back(std::string(prepare ? "helper prepare" : "helper remove") +
                        (request.name ? " " + *request.name : ""));
        // The returned text is the reason for a refusal; no value means that the helper did the
        // work.
        return prepare ? prepareRefusal : removeRefusal;
    }
    bool isStaleEndpoint(const fs::path& mountPoint) override {
        std::lock_guard lock(mutex);
        return stale.count(mountPoint.string()) > 0;
    }
    // Notes the pause without sleeping, so the retries, with their pauses of 2000 ms, take no real
    // time.
    void pause(std::chrono::milliseconds duration, std::stop_token) override {
        std::lock_guard lock(mutex);
        calls.push_back(fmt::format("pause {}ms", duration.count()));
    }

    void setHelper(HelperStatus status) {
        std::lock_guard lock(mutex);
        helper_ = status;
    }
    // Empties the record as it returns it, so each comparison covers just the calls since the
    // previous one.
    std::vector<std::string> takeCalls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

    // Taken by each method above while it touches the fields. It is not recursive, so a test that
    // holds it must let go before calling one of them, as with setHelper() after a locked block.
    std::mutex mutex;
    std::vector<MountTable::Entry> table;
    std::deque<Outcome> outcomes;
    std::vector<std::string> calls;
    // Unlike the outcomes, a refusal is not used up: it applies to each call until the test resets
    // it.
    std::optional<std::string> prepareRefusal;
    std::optional<std::string> removeRefusal;
    std::optional<std::string> unmountRefusal;
    // Mount points that are still in the table but whose file system no longer answers.
    std::set<std::string> stale;
    // Left unset it is not valid and mounts do not wait. Setting it holds them until the promise
    // is fulfilled.
    std::shared_future<void> gate;

  private:
    HelperStatus helper_ = HelperStatus::notRegistered;
};

class MounterTest : public ::testing::Test {
  protected:
    // The environment is redirected before the body runs, and the mounter is built last, when the
    // folders, the bookmark list and the settings it depends on are ready.
    MounterTest()
        : home_("HOME", (folder.path() / "home").string()),
          container_("TARNU_CONTAINER", (folder.path() / "container").string()) {
        fs::create_directories(folder.path() / "home" / "Documents");
        fs::create_directories(root);
        bookmarks = folder.path() / "bookmarks";
        // A list without favourites gets none, as a fresh one would.
        std::string documents = FinderSidebar::fileURI(folder.path() / "home" / "Documents");
        std::ofstream(bookmarks) << documents << "\n";
        MounterSettings settings;
        settings.system = system;
        settings.helperRoot = root;
        settings.sourceDir = folder.path() / "volume";
        settings.home = folder.path() / "home";
        settings.bookmarks = bookmarks;
        // Reads the fixture's field at each call, so the time stands still unless a test changes
        // it.
        settings.now = [this] { return now; };
        mounter = std::make_unique<SystemMounter>(&owner, settings);
    }
    ~MounterTest() override {
        // Destroys the mounter while the fake, the folder and the environment still exist, then
        // lets events that are already queued run out before those go too.
        mounter.reset();
        test::drain();
    }

    // Waits for the completion callback, which also has to come when the request is refused or
    // fails. A failed ASSERT leaves only this helper, not the test that called it.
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
    fs::path home() const { return folder.path() / "home"; }
    std::string mountLog() const { return readAll(folder.path() / "container" / "Drive" / "mount.log"); }
    // Reads the published list rather than the mounter's state. An unreadable file and an empty
    // list both give no paths.
    std::vector<std::string> mountedPaths() const {
        std::vector<std::string> paths;
        if (auto mounts = DriveMounts::read(folder.path() / "container" / "Drive" / "mounts.json"))
            for (const auto& mount : mounts->drives) paths.push_back(mount.path);
        return paths;
    }

    test::TemporaryFolder folder;
    test::ScopedEnvironment home_;
    test::ScopedEnvironment container_;
    // Built from the folder, which therefore has to be declared before it.
    fs::path root = folder.path() / "media" / "tarnu";
    fs::path bookmarks;
    // A fixed instant, which keeps the tests independent of the real clock.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1'700'000'000s);
    std::shared_ptr<FakeMountSystem> system = std::make_shared<FakeMountSystem>();
    QObject owner;
    std::unique_ptr<SystemMounter> mounter;
};

TEST_F(MounterTest, ConnectTriesTheHelperRootThenTheHomeFolder) {
    using Outcome = FakeMountSystem::Outcome;
    const Outcome fail{1, "fuse: failed\n", false};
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
    // The same volume name below the helper's root and below the home folder, the second being the
    // fallback.
    const std::string R = "media/tarnu/Tarnu", H = "home/Tarnu";
    auto at = [&](const std::string& relative) { return (folder.path() / relative).string(); };
    // At the helper's root there are up to four tries, with a pause before each repeat. If all
    // fail, the helper removes its folder and the home folder is tried, as it is right away when
    // the helper refuses or is not registered. In the third row the exit code shown is 7, from the
    // last try, and each repeat's output follows "retry N: ". In the last row the mount table
    // decides: exit 0 without an entry still counts as a failure.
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
         "",
         {},
         "Mount failed (exit 0)"},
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
        // The rows share one mounter, so it first has to notice that the previous row's volume has
        // left the table.
        mounter->reconcileMounts();
        // Discards whatever the clean-up caused, so the comparison below starts with the connect.
        system->takeCalls();
        connect();
        EXPECT_EQ(system->takeCalls(), c.calls);
        EXPECT_EQ(mounter->state().lastOutput(), c.output);
        EXPECT_EQ(mounter->state().status(), c.status);
        EXPECT_FALSE(mounter->state().isBusy());
        std::optional<fs::path> expected;
        if (c.mountedAt) expected = folder.path() / *c.mountedAt;
        EXPECT_EQ(mounter->state().mountedAt(), expected);
        // The log records the result in either case, with "nothing" when no volume appeared.
        std::string entry = "mounted at " + (expected ? expected->string() : "nothing");
        EXPECT_NE(mountLog().find(entry), std::string::npos);
    }
}

TEST_F(MounterTest, ALockedMounterSaysSoAndTouchesNothing) {
    mounter->state().setLocked(true);
    // The helper waits for the callback, so this also shows that a locked connect finishes instead
    // of staying pending.
    connect();
    EXPECT_EQ(mounter->state().status(), "Sign in to connect");
    EXPECT_TRUE(system->takeCalls().empty());
    // The lock is respected before any preparation: neither the source folder nor a log entry
    // exists afterwards.
    EXPECT_FALSE(fs::exists(folder.path() / "volume"));
    EXPECT_EQ(mountLog(), "");
}

TEST_F(MounterTest, ASecondConnectWhileTheFirstWaitsDoesNothing) {
    std::promise<void> release;
    // Shared, because the fake copies the future for each mount call.
    system->gate = release.get_future().share();
    bool first = false;
    mounter->connect([&] { first = true; });
    // Once the call is recorded, the first connect is known to be inside the mount and held at the
    // gate.
    ASSERT_TRUE(test::runUntil([&] { return !system->calls.empty(); }));
    // Completes while the first one is still waiting. The second request is neither queued nor
    // tied to the end of the first.
    connect();
    EXPECT_FALSE(first);
    EXPECT_EQ(system->calls.size(), 1u);
    release.set_value();
    ASSERT_TRUE(test::runUntil([&] { return first; }));
    // A single mount in total: the second connect is not made up for after the release either.
    EXPECT_EQ(system->takeCalls(), (std::vector<std::string>{"mount " + (home() / "Tarnu").string()}));
}

TEST_F(MounterTest, TheDriveAppearsInMountsAndTheSidebarAndLeavesOnEject) {
    system->setHelper(HelperStatus::enabled);
    connect();
    const auto mountPoint = root / "Tarnu";
    // The sidebar entry is a line in the bookmarks file, recognised by the URI of the mount point.
    EXPECT_NE(readAll(bookmarks).find(FinderSidebar::fileURI(mountPoint)), std::string::npos);
    EXPECT_EQ(mountedPaths(), std::vector<std::string>{mountPoint.string()});
    system->takeCalls();

    // Refused while files are open: the volume stays and the tool's text is kept.
    system->unmountRefusal = "fusermount3: failed to unmount: Device or resource busy\n";
    // The eject reports completion although it failed, and the busy state is cleared, so it can be
    // tried again.
    ejectMain();
    EXPECT_EQ(mounter->state().mountedAt(), mountPoint);
    EXPECT_EQ(mounter->state().lastOutput(), *system->unmountRefusal);
    EXPECT_FALSE(mounter->state().isBusy());
    // No "helper remove" after a refused unmount, since the volume is still in the folder.
    EXPECT_EQ(system->takeCalls(), (std::vector<std::string>{"unmount " + mountPoint.string()}));

    system->unmountRefusal.reset();
    // Now the unmount succeeds and only removing the folder fails. That still counts as ejected;
    // the helper's text appears in the output after "helper: ".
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
    // The volumes were not mounted by this mounter; it takes them over from the table.
    mounter->reconcileMounts();
    EXPECT_EQ(mounter->mountURL(photos), root / "Photos");
    EXPECT_EQ(mounter->mountURL(music), musicFolder);
    // The table does hold a volume named Tarnu, but its source lies elsewhere, so it does not
    // count as the main drive.
    EXPECT_FALSE(mounter->isMounted(DriveScope::main.id));
    EXPECT_FALSE(mounter->mountURL(*UUID::parse("2E984725-C51C-4BF4-9960-E1C80E27ABA0")));

    // Photos lies below the helper's root, so the helper removes its folder by name. Music lies in
    // the home folder, where the mounter deletes the empty folder itself without a helper call.
    eject(photos);
    eject(music);
    EXPECT_TRUE(mounter->state().driveMounts().empty());
    EXPECT_TRUE(mounter->state().busyDrives().empty());
    EXPECT_EQ(system->takeCalls(),
              (std::vector<std::string>{"unmount " + (root / "Photos").string(), "helper remove Photos",
                                        "unmount " + musicFolder.string()}));
    EXPECT_FALSE(fs::exists(musicFolder));
}

TEST_F(MounterTest, AnUnmountFromOutsideIsAnEject) {
    connect();
    system->takeCalls();
    const auto mountPoint = home() / "Tarnu";
    {
        std::lock_guard lock(system->mutex);
        // The entry disappears completely. That is the difference from a crash, where the entry
        // stays behind and the endpoint is stale.
        system->table.clear();  // fusermount3 -u by the user
    }
    mounter->reconcileMounts();
    test::drain();
    EXPECT_EQ(mounter->state().status(), "Not mounted");
    EXPECT_TRUE(system->takeCalls().empty());
    // An unmount by the user is not logged as a loss, and the sidebar entry goes just as with an
    // eject.
    EXPECT_EQ(mountLog().find("went away"), std::string::npos);
    EXPECT_EQ(readAll(bookmarks).find(FinderSidebar::fileURI(mountPoint)), std::string::npos);
}

TEST_F(MounterTest, AStaleEndpointIsClearedAndTheDriveMountedAgain) {
    connect();
    system->takeCalls();
    const auto mountPoint = home() / "Tarnu";
    {
        std::lock_guard lock(system->mutex);
        // Only the stale mark is set. The table entry stays, as it does when the file system's
        // process dies without unmounting.
        system->stale.insert(mountPoint.string());  // kill -9 of tarnu-fs
    }
    mounter->reconcileMounts();
    // Both conditions are needed: the calls are recorded before the remount has finished, so the
    // count alone could be reached too early.
    ASSERT_TRUE(test::runUntil([&] { return system->calls.size() >= 2 && !mounter->state().remounting(); }));
    // The dead mount is detached lazily first, and then the drive is mounted again at the same
    // path.
    EXPECT_EQ(system->takeCalls(),
              (std::vector<std::string>{"unmount -z " + mountPoint.string(), "mount " + mountPoint.string()}));
    EXPECT_EQ(mounter->state().mountedAt(), mountPoint);
    EXPECT_NE(mountLog().find("cleared the stale mount at ~/Tarnu"), std::string::npos);
    EXPECT_NE(mountLog().find("Tarnu went away without an eject"), std::string::npos);
}

TEST_F(MounterTest, ALinkAtTheHomeMountPointIsNeitherFollowedNorRemoved) {
    const auto elsewhere = folder.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // The link leads to a real folder, so a check that follows links would accept it as a mount
    // point.
    fs::create_directory_symlink(elsewhere, home() / "Tarnu");
    connect();
    EXPECT_FALSE(mounter->isMounted());
    // The mount program is not even started, so the exit code -1 in the status comes from the
    // mounter itself.
    EXPECT_TRUE(system->takeCalls().empty());
    EXPECT_EQ(mounter->state().status(), "Mount failed (exit -1)");
    EXPECT_NE(mounter->state().lastOutput().find("~/Tarnu is not a folder"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(home() / "Tarnu"));
}

TEST_F(MounterTest, MountPointsOfOtherDrivesFollowTheNameRule) {
    EXPECT_EQ(mounter->volumePath("Photos"), root / "Photos");
    // 64 characters is the longest name accepted; 65 is among the refused ones below.
    EXPECT_EQ(mounter->volumePath(std::string(64, 'a')), root / std::string(64, 'a'));
    // Also refused are an empty name, a leading dot or space, a slash and a colon. The result is
    // then empty instead of a path.
    for (const std::string& bad : std::vector<std::string>{"", ".hidden", "a/b", "a:b", " lead", std::string(65, 'a')})
        EXPECT_FALSE(mounter->volumePath(bad)) << bad;
    // The main mount point depends on the helper: the home folder while it is not registered, its
    // root once a reconcile has seen it enabled. The paths of other drives above use the root even
    // without the helper.
    EXPECT_EQ(mounter->mountPoint(), home() / "Tarnu");
    system->setHelper(HelperStatus::enabled);
    mounter->reconcileMounts();
    EXPECT_EQ(mounter->mountPoint(), root / "Tarnu");
}

}  // namespace
}  // namespace tarnu
