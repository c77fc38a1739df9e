/*
 * Exercises drives that only some team members can open: making them, changing their people,
 * forking them and failing halfway. FaultyDemo is the service with counted openings and one logged
 * store per team, where a test can arm a failure or run code before a call. RestrictedDemo seeds a
 * team around it and supplies drives with encrypted files. Tests act through the service, then
 * read the stored team and reopen the workspace to see what was left. The last two use the plain
 * service, because they depend on when it is destroyed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Demo/PreviewTeamService.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCore/Workspace/DriveKeys.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/Manifest.h"
#include "support/InMemoryObjectStore.h"
#include "support/TemporaryFolder.h"
#include "tests/TarnuCore/ObjectStore/UploadTestData.h"
#include "tests/TarnuDemo/DemoTeams.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using Role = TeamWorkspace::Role;
using Phase = ReencryptionProgress::Phase;
using People = DriveAccessService::People;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A type of its own, so that EXPECT_THROW can tell the planned failure from a real error of the
// service or the store.
struct Injected : std::runtime_error {
    Injected() : std::runtime_error("injected") {}
};

// The demo service with every workspace it opens going through one logged,
// faultable store per team, and openings that can be made to fail.
class FaultyDemo : public OpenPreviewTeamService {
  public:
    using OpenPreviewTeamService::OpenPreviewTeamService;

    // Atomic because some tests run service calls on a second thread. It only grows, so a test
    // arms a failure relative to its present value: `opens + 2` means the second opening from now.
    std::atomic<int> opens{0};
    int failOpen = 0;  // the opening that fails, counted from 1
    // The first store call ("operation key") it matches fails.
    std::function<bool(const std::string&)> failCall;
    // Runs before every store call, on the calling thread.
    std::function<void(const std::string&)> onCall;

    // Counts the opening before doing anything else, so a failed one is counted too. The first
    // workspace of a team has its store wrapped, and later ones get that same wrapper in place of
    // their own store; the call log and the hooks thus cover all openings of the team.
    Workspace open(const TeamWorkspace& ws) override {
        if (++opens == failOpen) throw Injected();
        Workspace workspace = OpenPreviewTeamService::open(ws);
        std::lock_guard lock(mutex);
        auto& faulty = stores[ws.id];
        if (!faulty) {
            faulty = std::make_shared<FaultyObjectStore>(workspace.store);
            // The hook holds a plain pointer to its own store, since a shared one would keep the
            // store alive for ever. It also holds `this`, so a workspace opened here must not call
            // its store after the service is destroyed. Call numbers start at 1, the log at 0.
            faulty->beforeCall = [this, store = faulty.get()](int call, const std::string&) {
                const std::string made = store->calls()[std::size_t(call - 1)];
                if (onCall) onCall(made);
                if (failCall && failCall(made)) {
                    // Cleared before throwing, so just one call fails and whatever runs after the
                    // failure reaches the real store.
                    failCall = nullptr;
                    throw Injected();
                }
            };
        }
        workspace.store = faulty;
        return workspace;
    }
    void heal() {
        failOpen = 0;
        failCall = nullptr;
        onCall = nullptr;
    }

  private:
    // Guards `stores` while openings run on several threads. The hooks run without it, so they may
    // open workspaces themselves.
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<FaultyObjectStore>> stores;
};

class RestrictedDemo : public ::testing::Test {
  protected:
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    FaultyDemo service{demoMe, PreviewTeamService::Options{.clock = clock}};
    // The demo user must stay first in this list, because as() changes the role of members[0].
    // Being the owner lets the tests manage drives without further setup.
    TeamWorkspace team = service.seed(
        "Acme", Role::owner, demoMe.email,
        {meAs(Role::owner), person("ada", Role::admin), person("max", Role::member), person("vic", Role::viewer)});
    std::vector<ReencryptionProgress> reports;
    DriveAccessService::Progress record = [this](const ReencryptionProgress& each) { reports.push_back(each); };
    DriveAccessService::Progress quiet = [](const ReencryptionProgress&) {};

    // Changes the demo user's role in the stored team, both on the workspace and in the member
    // list, so the two agree. The fixture's `team` keeps saying owner; use the returned value to
    // act in the new role.
    TeamWorkspace as(Role role) {
        auto stored = service.team(team, false);
        stored.ws.role = role;
        stored.members[0].role = role;
        service.storeTeam(stored);
        return stored.ws;
    }
    // A team drive holding files under the team's key.
    DriveInfo driveWithFiles(const std::string& name, int files) {
        const Workspace workspace = service.open(team);
        const DriveInfo drive = workspace.create(name, clock->date());
        const DriveKeys keys{drive, workspace};
        SyncManifest manifest;
        for (int i = 0; i < files; ++i) {
            SyncItem item;
            item.id = UUID::random();
            item.name = "file-" + std::to_string(i);
            item.contentId = UUID::random();
            // File i has 1000 + i bytes, so totals reveal which files were counted: three files
            // make 1000 + 1001 + 1002 = 3003. Each fits into a single chunk of 4096.
            item.size = 1000 + std::uint64_t(i);
            item.chunkSize = 4096;
            item.keyScope = KeyScope::team;
            item.device = "device-1";
            const ChunkCipher cipher(keys.vault(item.contentKey())->fileKey(*item.contentId), *item.contentId,
                                     ChunkLayout(item.size, 4096));
            workspace.store->putObject(workspace.objectKey(*item.contentId),
                                       encrypt(cipher, pattern(item.size, std::uint64_t(i))));
            manifest.items.emplace(item.id, item);
        }
        // The catalogue is sealed with the drive's key and lists what was uploaded above. files()
        // counts its entries, not the stored objects.
        workspace.store->putObject(workspace.manifestKey(drive.id), Manifest::seal(manifest.encode(), *keys.sealing()));
        return drive;
    }
    // Returns the entry as it stands after restrict(); the one from driveWithFiles() still
    // describes an open drive.
    DriveInfo privateDrive(const std::string& name, int files, const People& people = {}) {
        const DriveInfo drive = driveWithFiles(name, files);
        service.restrict(drive, people, team, quiet);
        return service.open(team).current(drive);
    }
    std::vector<std::string> liveNames() {
        std::vector<std::string> names;
        for (const auto& drive : service.open(team).list().drives)
            if (!drive.deleted) names.push_back(drive.name);
        return names;
    }
    // Unlike liveNames(), this also finds deleted drives, so an empty result means the list has no
    // entry of that name at all.
    std::optional<DriveInfo> listed(const std::string& name) {
        for (const auto& drive : service.open(team).list().drives)
            if (drive.name == name) return drive;
        return std::nullopt;
    }
    // The group holding the drive, by access id.
    std::optional<UUID> groupOf(const UUID& drive) {
        for (const auto& [access, group] : service.team(team, false).groups)
            if (group.drives.contains(drive)) return access;
        return std::nullopt;
    }
    std::size_t files(const DriveInfo& drive) {
        auto manifest = service.open(team).manifest(drive);
        return manifest ? manifest->items.size() : 0;
    }
};

// Runs the operation and returns the reason it was refused. Other exceptions pass through and fail
// the test. If nothing is thrown the failure is recorded first, and noPeople is returned only
// because a value is needed, so it means nothing then.
template <typename F>
DriveAccessError::Case refusal(F&& operation) {
    try {
        operation();
    } catch (const DriveAccessError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "not refused";
    return DriveAccessError::Case::noPeople;
}

TEST_F(RestrictedDemo, MakingADrivePrivateMovesEveryFileUnderTheGroupsKey) {
    const DriveInfo drive = driveWithFiles("Plans", 3);
    const DriveAccess access = service.restrict(drive, {{"u-ada", DriveRole::viewer}}, team, record);

    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().phase, Phase::preparing);
    EXPECT_EQ(reports.back().phase, Phase::done);
    EXPECT_EQ(reports.back().files, 3);
    EXPECT_EQ(reports.back().filesDone, 3);
    EXPECT_EQ(reports.back().bytes, 1000u + 1001u + 1002u);

    // The group takes the drive's own id as its access id. The demo user was not in the list
    // passed in, yet ends up as editor, because the maker is added to the group.
    EXPECT_EQ(access.accessId, drive.id);
    EXPECT_EQ(access.role, DriveRole::editor);
    EXPECT_EQ(access.keyVersion, 1);
    EXPECT_FALSE(access.restricting);
    EXPECT_FALSE(service.driveAccess(team).at(drive.id).restricting);

    // Every file is now under the group's key, and the team's key alone opens
    // neither the catalogue nor any file.
    const Workspace workspace = service.open(team);
    const DriveInfo current = workspace.current(drive);
    EXPECT_TRUE(current.isFullyRestricted());
    const auto manifest = workspace.manifest(current);
    ASSERT_TRUE(manifest);
    ASSERT_EQ(manifest->items.size(), 3u);
    const auto stored = service.team(team, false);
    // Copies just the team's keys, without any group's. A workspace from service.open() would also
    // hold the group's keys here and could read the drive, which would prove nothing.
    std::map<std::int64_t, Bytes> teamKeys;
    for (const auto& [version, key] : stored.keys)
        teamKeys.emplace(version, Bytes(key.bytes().begin(), key.bytes().end()));
    const Workspace teamOnly = Workspace::shared(team.id, stored.store, teamKeys);
    EXPECT_ANY_THROW(teamOnly.manifest(current));
    for (const auto& [id, item] : manifest->items) {
        EXPECT_NE(item.keyScope, KeyScope::team) << item.name;
        EXPECT_FALSE(stored.store->headObject(workspace.objectKey(*item.contentId))) << "left in the team's space";
    }
}

TEST_F(RestrictedDemo, AnInterruptedRestrictResumesAndFinishes) {
    const DriveInfo drive = driveWithFiles("Plans", 2);
    // The re-encryption's first upload fails, after the group was stored.
    service.failCall = [](const std::string& call) {
        return call.starts_with("put ") && call.find("/v/") != std::string::npos;
    };
    // The group is stored before any file is re-encrypted. After a failure in between, the drive
    // has its group and is marked as restricting, and that is what the second call picks up.
    EXPECT_THROW(service.restrict(drive, {}, team, quiet), Injected);
    ASSERT_TRUE(groupOf(drive.id));
    EXPECT_TRUE(service.driveAccess(team).at(drive.id).restricting);

    service.heal();
    // The people passed now are ignored: the group made first stands.
    const DriveAccess access = service.restrict(drive, {{"u-max", DriveRole::editor}}, team, record);
    EXPECT_FALSE(access.restricting);
    EXPECT_EQ(access.people->size(), 1u);
    EXPECT_EQ(reports.back().phase, Phase::done);
    EXPECT_FALSE(service.driveAccess(team).at(drive.id).restricting);
    EXPECT_TRUE(service.open(team).current(drive).isFullyRestricted());
}

TEST_F(RestrictedDemo, RolesAndPeople) {
    // A team viewer asked for as editor is a viewer, at creation, when added
    // and when their role is set; the maker is always an editor.
    const DriveInfo drive =
        service.createRestrictedDrive("Finance", {{"u-vic", DriveRole::editor}, {demoMe.id, DriveRole::viewer}}, team);
    auto access = service.driveAccess(team).at(drive.id);
    EXPECT_EQ(access.role, DriveRole::editor);
    EXPECT_THAT(*access.people, ElementsAre(DrivePerson{demoMe.id, demoMe.email, DriveRole::editor},
                                            DrivePerson{"u-vic", "vic@example.com", DriveRole::viewer}));
    // Adding people leaves the key version at 1, unlike removing them. Vic is already on the drive
    // and asked for as editor again, but stays a viewer.
    access = service.addPeople({{"u-vic", DriveRole::editor}, {"u-ada", DriveRole::editor}}, drive, team);
    EXPECT_EQ(access.keyVersion, 1);
    EXPECT_EQ(service.setDriveRole(DriveRole::editor, "u-vic", drive, team).people->back(),
              (DrivePerson{"u-vic", "vic@example.com", DriveRole::viewer}));

    // People are ordered by e-mail; someone no longer in the team shows
    // their id and sorts by it.
    service.addPeople({{"u-max", DriveRole::viewer}}, drive, team);
    auto stored = service.team(team, false);
    std::erase_if(stored.members, [](const TeamMember& m) { return m.id == "u-max"; });
    service.storeTeam(stored);
    std::vector<std::string> emails;
    const auto listedPeople = service.driveAccess(team).at(drive.id).people.value();
    for (const auto& each : listedPeople) emails.push_back(each.email);
    EXPECT_THAT(emails, ElementsAre("ada@example.com", "me@example.com", "u-max", "vic@example.com"));

    // Making the only editor... a viewer is allowed; strangers are refused.
    EXPECT_EQ(service.setDriveRole(DriveRole::viewer, "u-ada", drive, team).people->front().role, DriveRole::viewer);
    EXPECT_EQ(refusal([&] { service.setDriveRole(DriveRole::viewer, "u-nobody", drive, team); }),
              DriveAccessError::Case::notOnDrive);
    EXPECT_EQ(refusal([&] {
                  service.addPeople({{"u-nobody", DriveRole::viewer}}, drive, team);
              }),
              DriveAccessError::Case::notInTeam);
}

TEST_F(RestrictedDemo, RemovingPeopleChangesTheKey) {
    const DriveInfo drive = service.createRestrictedDrive("Board", {{"u-max", DriveRole::editor}}, team);
    // A member takes themself off: allowed, none answered, a new key version.
    const TeamWorkspace member = as(Role::member);
    // A plain member may take only themself off. Doing so adds a second key and keeps the first in
    // the group, hence two keys and version 2 below.
    EXPECT_EQ(refusal([&] { service.removePerson("u-max", drive, member); }), DriveAccessError::Case::notManager);
    EXPECT_EQ(service.removePerson(demoMe.id, drive, member), std::nullopt);
    const auto group = service.team(team, false).groups.at(*groupOf(drive.id));
    EXPECT_EQ(group.keys.size(), 2u);
    EXPECT_FALSE(group.people.contains(demoMe.id));

    as(Role::owner);
    auto access = service.driveAccess(team).at(drive.id);
    EXPECT_EQ(access.keyVersion, 2);
    EXPECT_EQ(access.role, std::nullopt);
    EXPECT_TRUE(access.people);  // an owner sees who is on it
    // The demo user, no longer on it, holds none of its keys.
    EXPECT_FALSE(service.open(team).driveVaults.contains(*groupOf(drive.id)));
    // Max is the only one left, and a group must keep at least one person. Being the team's owner
    // does not help with the next two calls either: restricting needs someone who is on the drive.
    EXPECT_EQ(refusal([&] { service.removePerson("u-max", drive, team); }), DriveAccessError::Case::lastPerson);
    EXPECT_EQ(refusal([&] { service.finishRestricting(drive, team, quiet); }), DriveAccessError::Case::notOnDrive);
    EXPECT_EQ(refusal([&] { service.restrict(drive, {}, team, quiet); }), DriveAccessError::Case::notOnDrive);
}

TEST_F(RestrictedDemo, RefusalsOfTheChecks) {
    EXPECT_EQ(refusal([&] { service.restrict(DriveInfo::main("Tarnu"), {}, team, quiet); }),
              DriveAccessError::Case::mainDrive);
    // A stranger: the new drive stays as an ordinary drive.
    EXPECT_EQ(refusal([&] {
                  service.createRestrictedDrive("Odd", {{"u-nobody", DriveRole::viewer}}, team);
              }),
              DriveAccessError::Case::notInTeam);
    // The drive is created before its people are checked, so the refusal leaves an open drive
    // behind but no group. It is used again below.
    ASSERT_TRUE(listed("Odd"));
    EXPECT_FALSE(listed("Odd")->isRestricted());
    EXPECT_TRUE(service.team(team, false).groups.empty());

    const DriveInfo drive = service.createRestrictedDrive("Plans", {}, team);
    service.addPeople({{"u-max", DriveRole::editor}}, drive, team);
    const TeamWorkspace member = as(Role::member);
    EXPECT_EQ(refusal([&] { service.restrict(listed("Odd").value(), {}, member, quiet); }),
              DriveAccessError::Case::notManager);
    // Refused even with nobody to add and although the demo user is on the drive: the team role is
    // checked first.
    EXPECT_EQ(refusal([&] { service.addPeople({}, drive, member); }), DriveAccessError::Case::notManager);
    EXPECT_EQ(refusal([&] { service.setDriveRole(DriveRole::viewer, "u-max", drive, member); }),
              DriveAccessError::Case::notManager);
    // The drive is already fully private, so finishing again has nothing to refuse, even for a
    // plain member.
    EXPECT_NO_THROW(service.finishRestricting(drive, member, quiet));
    // A member sees no people of a drive they are not on.
    service.forget(drive, member);
    EXPECT_EQ(service.driveAccess(member).at(drive.id).people, std::nullopt);
    service.forget(DriveInfo::main("Tarnu"), member);  // in no group: nothing changes
}

TEST_F(RestrictedDemo, OpeningAsAViewerIsReadOnly) {
    const TeamWorkspace viewer = as(Role::viewer);
    const Workspace workspace = service.open(viewer);
    try {
        workspace.create("Mine", clock->date());
        ADD_FAILURE() << "a viewer wrote";
    } catch (const TeamError& error) {
        EXPECT_EQ(error, TeamError::readOnly(team.name));
    }
    EXPECT_EQ(workspace.list().drives.size(), 1u);
}

TEST_F(RestrictedDemo, CopySizes) {
    const DriveInfo open = driveWithFiles("Open", 2);
    const DriveInfo closed = privateDrive("Closed", 1);
    const DriveInfo empty = service.open(team).create("Empty", clock->date());
    // This team was never seeded. The two cases that use it expect an answer all the same, so they
    // must be decided before the service looks the team up.
    const TeamWorkspace unknown{.id = "gone", .name = "Gone"};
    struct Case {
        DriveInfo drive;
        ForkAccess access;
        TeamWorkspace in;
        std::optional<std::uint64_t> size;
    };
    // No size means that nothing has to be copied under another key, which differs from a copy of
    // 0 bytes. Two files in "Open" give 1000 + 1001 = 2001, the single one in "Closed" gives 1000.
    for (const auto& [drive, access, in, size] : std::vector<Case>{
             {closed, {ForkAccess::SameAsSource{}}, unknown, std::nullopt},  // no team look-up
             {open, {ForkAccess::Everyone{}}, unknown, std::nullopt},
             {closed, {ForkAccess::Everyone{}}, team, 1000},
             {open, {ForkAccess::Only{}}, team, 2001},
             {empty, {ForkAccess::Only{}}, team, 0},
         })
        EXPECT_EQ(service.copySize(drive, access, in), size) << drive.name;
}

TEST_F(RestrictedDemo, ForkingKeepsOrCopiesAccess) {
    const DriveInfo source = privateDrive("Plans", 2, {{"u-ada", DriveRole::viewer}});

    // Same as the source: the registry puts the fork into the source's group
    // while `fork` waits for the workspace; a deadlock fails here, not hangs.
    auto same = std::async(std::launch::async, [&] {
        return service.fork(source, "Plans copy", {ForkAccess::SameAsSource{}}, team, quiet);
    });
    ASSERT_EQ(same.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "fork and registerFork deadlocked";
    const DriveInfo forked = same.get();
    EXPECT_EQ(groupOf(forked.id), groupOf(source.id));
    EXPECT_EQ(files(forked), 2u);

    // Everyone: an open copy, no group.
    const DriveInfo everyone = service.fork(source, "Open copy", {ForkAccess::Everyone{}}, team, record);
    EXPECT_FALSE(everyone.isRestricted());
    EXPECT_FALSE(groupOf(everyone.id));
    EXPECT_EQ(files(everyone), 2u);
    EXPECT_EQ(reports.back().phase, Phase::done);

    // Only some people: a private copy under a group of its own.
    const DriveInfo only =
        service.fork(source, "Private copy", {ForkAccess::Only{{{"u-max", DriveRole::editor}}}}, team, quiet);
    EXPECT_TRUE(only.isFullyRestricted());
    // The fork's group is new and named after the fork, not after the source. The demo user is in
    // it as editor without being listed in the call.
    EXPECT_EQ(groupOf(only.id), only.id);
    EXPECT_EQ(files(only), 2u);
    EXPECT_THAT(service.team(team, false).groups.at(only.id).people,
                UnorderedElementsAre(std::pair(demoMe.id, DriveRole::editor),
                                     std::pair(std::string("u-max"), DriveRole::editor)));

    // A viewer of the source can't keep its access, and nothing is added.
    auto stored = service.team(team, false);
    // Lowers the demo user's role in the group directly in the stored team. The refusal must come
    // before anything is created, which the list of names shows.
    stored.groups.at(*groupOf(source.id)).people[demoMe.id] = DriveRole::viewer;
    service.storeTeam(stored);
    const auto before = liveNames();
    EXPECT_EQ(refusal([&] { service.fork(source, "Again", {ForkAccess::SameAsSource{}}, team, quiet); }),
              DriveAccessError::Case::notOnDrive);
    EXPECT_EQ(liveNames(), before);
}

// Each fork case failing at each step leaves what its earlier steps made.
TEST_F(RestrictedDemo, AFailedForkLeavesWhatItsEarlierStepsMade) {
    const DriveInfo open = driveWithFiles("Open", 1);
    const DriveInfo closed = privateDrive("Closed", 1);
    const auto contentWrite = [](const std::string& call) {
        return (call.starts_with("put ") || call.starts_with("create ")) && call.find("/v/") != std::string::npos;
    };
    // Opening a workspace inside the hook raises `opens` as well. Cases that count openings
    // therefore read the counter when they are armed.
    const auto listWrite = [this](const std::string& call) {
        return call == "conditionalPut " + service.open(team).listKey();
    };
    // What the drive list shows after the failure: no entry, an open drive, or one marked as
    // restricted.
    enum class Stays { nothing, ordinary, privateDrive };
    struct Case {
        std::string name;
        DriveInfo source;
        ForkAccess access;
        std::function<void()> arm;
        Stays stays;
        std::optional<std::size_t> files;  // of what stays
    };
    const ForkAccess everyone{ForkAccess::Everyone{}};
    const ForkAccess only{ForkAccess::Only{{{"u-ada", DriveRole::editor}}}};
    // Fails the next store call once the copy has reported it is done.
    const auto afterCopy = [this] {
        // Shared ownership, because both lambdas outlive this call: the progress callback sets the
        // flag and the store hook reads it. `record` is replaced here, so fork() has to be given
        // it after arming.
        auto done = std::make_shared<bool>(false);
        record = [done](const ReencryptionProgress& each) {
            if (each.phase == Phase::done) *done = true;
        };
        service.failCall = [done](const std::string&) { return *done; };
    };
    int index = 0;
    // A copies a private drive for everyone, B forks an open drive and then restricts it, C makes
    // an empty private target and then copies into it. That is why a failure in B leaves one file
    // while C has none until its copy is done. The offsets count openings inside fork(), so adding
    // or removing one there shifts these cases.
    for (auto& [name, source, access, arm, stays, count] : std::vector<Case>{
             {"A open", closed, everyone, [&] { service.failOpen = service.opens + 1; }, Stays::nothing, {}},
             {"A target", closed, everyone, [&] { service.failCall = listWrite; }, Stays::nothing, {}},
             {"A copy", closed, everyone, [&] { service.failCall = contentWrite; }, Stays::ordinary, 0},
             {"A current", closed, everyone, afterCopy, Stays::ordinary, 1},
             {"B fork", open, only, [&] { service.failCall = listWrite; }, Stays::nothing, {}},
             {"B restrict", open, only, [&] { service.failOpen = service.opens + 2; }, Stays::ordinary, 1},
             {"B open again", open, only, [&] { service.failOpen = service.opens + 4; }, Stays::privateDrive, 1},
             {"C target", closed, only, [&] { service.failCall = listWrite; }, Stays::nothing, {}},
             {"C restrict", closed, only, [&] { service.failOpen = service.opens + 2; }, Stays::ordinary, 0},
             {"C open again", closed, only, [&] { service.failOpen = service.opens + 4; }, Stays::privateDrive, 0},
             {"C copy", closed, only,
              [&] {
                  // Restricting the target may write content too, so failing the first such write
                  // could hit the wrong step. With 30 openings so far, the hook waits until the
                  // 34th. `from` is captured by value because it is gone when the hook runs.
                  const int from = service.opens + 4;
                  service.failCall = [&, from, contentWrite](const std::string& call) {
                      return service.opens >= from && contentWrite(call);
                  };
              },
              Stays::privateDrive, 0},
             {"C reencrypt", closed, only, afterCopy, Stays::privateDrive, 1},
         }) {
        SCOPED_TRACE(name);
        const std::string forkName = "Fork " + std::to_string(index++);
        const auto groupsBefore = service.team(team, false).groups.size();
        // Drops the callback of the case before. It has to come ahead of arm(), which may install
        // its own.
        record = [](const ReencryptionProgress&) {};
        arm();
        EXPECT_THROW(service.fork(source, forkName, access, team, record), Injected);
        service.heal();

        const auto made = listed(forkName);
        ASSERT_EQ(made.has_value(), stays != Stays::nothing);
        if (!made) {
            EXPECT_EQ(service.team(team, false).groups.size(), groupsBefore);
            continue;
        }
        EXPECT_EQ(made->isRestricted(), stays == Stays::privateDrive);
        // In the two cases named "restrict" the group is already stored although the drive is
        // still listed as open, so the group is checked there as well.
        if (stays == Stays::privateDrive || name.ends_with("restrict")) EXPECT_EQ(groupOf(made->id), made->id);
        if (count) EXPECT_EQ(files(*made), *count);
    }
}

TEST_F(RestrictedDemo, RestrictAndAddPeopleAtOnceLoseNeitherWrite) {
    const DriveInfo board = service.createRestrictedDrive("Board", {}, team);
    const DriveInfo plans = driveWithFiles("Plans", 1);
    // While restrict waits on its re-encryption, another caller changes the
    // same team; the state mutex must be free, and both writes must stay.
    std::future<DriveAccess> added;
    service.onCall = [&](const std::string& call) {
        // The hook runs before each store call, so this starts the second caller just once, at the
        // first content call of restrict(). The wait below then holds restrict() in the middle of
        // its work until addPeople() is done.
        if (added.valid() || call.find("/v/") == std::string::npos) return;
        added = std::async(std::launch::async, [&] {
            return service.addPeople({{"u-ada", DriveRole::viewer}}, board, team);
        });
        ASSERT_EQ(added.wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "addPeople waited on restrict";
    };
    service.restrict(plans, {{"u-max", DriveRole::editor}}, team, quiet);
    service.heal();
    // Without a content call the hook would never have started the second caller, and the checks
    // below would prove nothing.
    ASSERT_TRUE(added.valid());
    EXPECT_EQ(added.get().people->size(), 2u);

    const auto groups = service.team(team, false).groups;
    EXPECT_TRUE(groups.at(board.id).people.contains("u-ada"));
    EXPECT_TRUE(groups.at(plans.id).people.contains("u-max"));
}

TEST(PreviewRegistry, RefusesOnceItsServiceIsGone) {
    auto service = std::make_unique<PreviewTeamService>(demoMe);
    const auto team = service->seed("Acme", Role::owner, demoMe.email, {meAs(Role::owner)});
    const DriveInfo made = service->createRestrictedDrive("Plans", {}, team);
    const Workspace workspace = service->open(team);
    const DriveInfo source = workspace.current(made);
    service.reset();
    // Forking a private drive has to register the fork with the service. The workspace outlives
    // the service and can still list drives, but this must end in an error and leave no entry
    // named "Later".
    EXPECT_THROW(workspace.fork(source, "Later", std::chrono::system_clock::now()), TeamError);
    for (const auto& drive : workspace.list().drives) EXPECT_NE(drive.name, "Later");
}

TEST(PreviewStaging, IsPrivateWhileTheServiceLivesAndGoneAfterwards) {
    TemporaryFolder runtime;
    const char* before = std::getenv("XDG_RUNTIME_DIR");
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    {
        PreviewTeamService service(demoMe);
        const auto team = service.seed("Acme", Role::owner, demoMe.email, {meAs(Role::owner)});
        service.createRestrictedDrive("Plans", {}, team);
        std::vector<fs::path> made(fs::directory_iterator(runtime.path()), fs::directory_iterator());
        ASSERT_EQ(made.size(), 1u);
        EXPECT_TRUE(made[0].filename().string().starts_with("tarnu-preview-"));
        struct stat info {};
        ASSERT_EQ(::stat(made[0].c_str(), &info), 0);
        // The mask also covers the setuid, setgid and sticky bits, so the folder must have exactly
        // 0700: open to its owner and nobody else.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
    // The service was destroyed at the end of the block above and must have removed its folder by
    // then. The variable is put back afterwards, or unset if it had not been set, so later tests
    // see the same environment.
    EXPECT_TRUE(fs::is_empty(runtime.path()));
    if (saved)
        ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace tarnu::test
