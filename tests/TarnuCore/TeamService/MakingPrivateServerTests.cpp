// Making a team drive private for chosen people, and making a new drive that
// is private from the start: who ends up on the drive in which role, who can
// open what afterwards, and the refusals that store nothing.

#include <filesystem>

#include "PrivateDrivesFixture.h"
#include "TarnuCore/RestrictedDrives/DriveAccessService.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using People = DriveAccessService::People;
using Phase = ReencryptionProgress::Phase;

class MakingPrivate : public PrivateDrivesTest {
  protected:
    fs::path keptFile(const Person& p, const DriveInfo& drive) {
        return p.state / "drive-keys" / (teamId + "." + drive.id.lowercased());
    }
    std::optional<DriveInfo> listed(const std::string& name) {
        for (const auto& drive : a.teams->open(team).list().drives)
            if (drive.name == name) return drive;
        return std::nullopt;
    }
};

TEST_F(MakingPrivate, OnlyTheChosenPeopleOpenTheDriveAndATeamViewerStaysAViewer) {
    const DriveInfo drive = driveWithFile("Plans", "a.txt", "alpha");
    std::vector<Phase> phases;
    // C is a viewer of the team: asked as editor, they are a viewer of the
    // drive. A is put on it as editor without being asked for.
    const DriveAccess access =
        a.teams->restrict(drive, People{{"user-3", DriveRole::editor}, {"user-2", DriveRole::editor}}, team,
                          [&](const ReencryptionProgress& p) { phases.push_back(p.phase); });

    EXPECT_EQ(access.accessId, drive.id);
    EXPECT_EQ(access.role, DriveRole::editor);
    EXPECT_FALSE(access.restricting);
    ASSERT_TRUE(access.people);
    std::vector<std::pair<std::string, DriveRole>> people;
    for (const auto& person : *access.people) people.emplace_back(person.id, person.role);
    EXPECT_EQ(people,
              (std::vector<std::pair<std::string, DriveRole>>{
                  {"user-1", DriveRole::editor}, {"user-2", DriveRole::editor}, {"user-3", DriveRole::viewer}}));
    ASSERT_GE(phases.size(), 3u);
    EXPECT_EQ(phases.front(), Phase::preparing);
    EXPECT_EQ(phases.back(), Phase::done);
    EXPECT_TRUE(std::is_sorted(phases.begin(), phases.end()));

    EXPECT_EQ(driveOps(drive.id), std::vector<std::string>{"genesis"});
    EXPECT_EQ(driveKeyVersions(drive.id, "user-2"), std::set<std::int64_t>{1});
    EXPECT_EQ(driveKeyVersions(drive.id, "user-3"), std::set<std::int64_t>{1});
    EXPECT_TRUE(driveKeyVersions(drive.id, "user-4").empty());
    EXPECT_FALSE(fs::exists(keptFile(a, drive)));
    EXPECT_TRUE(a.teams->open(team).current(drive).isFullyRestricted());

    EXPECT_EQ(read(b, drive, "a.txt"), "alpha");
    EXPECT_EQ(read(c, drive, "a.txt"), "alpha");
    EXPECT_ANY_THROW(read(d, drive, "a.txt"));
    EXPECT_ANY_THROW(write(c, drive, "c.txt", "from a viewer"));
    write(b, drive, "b.txt", "beta");
    EXPECT_EQ(read(a, drive, "b.txt"), "beta");
}

TEST_F(MakingPrivate, RefusalsStoreNothing) {
    struct Row {
        std::string name;
        std::function<DriveInfo()> drive;
        Person* who;
        People people;
        std::optional<DriveAccessError> expected;  // none: LogMoved
        bool keptKey = false;                      // a key stays kept for the next run
    };
    const DriveInfo plans = driveWithFile("Plans", "a.txt", "alpha");
    auto mainDrive = [&] {
        for (const auto& listed : a.teams->open(team).list().drives)
            if (listed.isMain()) return listed;
        throw std::runtime_error("no main drive");
    };
    auto plansDrive = [&] { return plans; };
    auto takenAtTheService = [&] {
        // A log the service holds that nothing here lists: only the service
        // can tell the drive is taken.
        const DriveInfo drive = a.teams->open(team).create("Taken", std::chrono::system_clock::now());
        std::lock_guard lock(fake.mutex);
        fake.teams.at(teamId).driveLogs[drive.id.lowercased()].push_back(fake.teams.at(teamId).log.front());
        return drive;
    };
    auto moved = [&] {
        std::lock_guard lock(fake.mutex);
        fake.movedAnswers = 1;
        return plans;
    };
    const std::vector<Row> rows{
        {"the main drive", mainDrive, &a, {}, DriveAccessError::mainDrive()},
        {"a person outside the team",
         plansDrive,
         &a,
         {{"user-9", DriveRole::viewer}},
         DriveAccessError::notInTeam("user-9")},
        {"a plain member", plansDrive, &d, {}, DriveAccessError::notManager()},
        {"a drive the service holds a log of",
         takenAtTheService,
         &a,
         {},
         DriveAccessError::alreadyRestricted("Taken"),
         true},
        {"a log that moved on", moved, &a, {}, std::nullopt, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const DriveInfo drive = row.drive();
        const std::size_t before = fake.service.requests().size();
        const std::size_t logs = [&] {
            std::lock_guard lock(fake.mutex);
            return fake.teams.at(teamId).driveLogs[drive.id.lowercased()].size();
        }();
        if (row.expected) {
            EXPECT_EQ(driveErrorOf([&] { row.who->teams->restrict(drive, row.people, team, nullptr); }), row.expected);
        } else {
            EXPECT_THROW(row.who->teams->restrict(drive, row.people, team, nullptr), LogMoved);
        }
        // Refused before anything was asked of the service.
        if (row.expected == DriveAccessError::mainDrive()) {
            EXPECT_EQ(fake.service.requests().size(), before);
        }
        {
            std::lock_guard lock(fake.mutex);
            EXPECT_EQ(fake.teams.at(teamId).driveLogs[drive.id.lowercased()].size(), logs);
            EXPECT_TRUE(fake.teams.at(teamId).driveKeys[drive.id.lowercased()].empty());
        }
        EXPECT_EQ(fs::exists(keptFile(*row.who, drive)), row.keptKey);
        EXPECT_FALSE(a.teams->open(team).current(drive).isRestricted());
    }
}

TEST_F(MakingPrivate, ANewPrivateDriveIsPrivateOrNotThereAtAll) {
    const DriveInfo made = a.teams->createRestrictedDrive("Secret", People{{"user-2", DriveRole::viewer}}, team);
    EXPECT_EQ(made.name, "Secret");
    EXPECT_TRUE(made.isFullyRestricted());
    EXPECT_EQ(driveKeyVersions(made.id, "user-2"), std::set<std::int64_t>{1});
    write(a, made, "s.txt", "secret");
    EXPECT_EQ(read(b, made, "s.txt"), "secret");
    EXPECT_ANY_THROW(read(d, made, "s.txt"));

    // Refused before anything was stored, and refused by the service after
    // the key was kept: either way no drive open to the whole team is left.
    EXPECT_EQ(driveErrorOf([&] {
                  a.teams->createRestrictedDrive("Hidden", People{{"user-9", DriveRole::editor}}, team);
              }),
              DriveAccessError::notInTeam("user-9"));
    EXPECT_FALSE(listed("Hidden"));
    {
        std::lock_guard lock(fake.mutex);
        fake.movedAnswers = 1;
    }
    EXPECT_THROW(a.teams->createRestrictedDrive("Hidden", People{}, team), LogMoved);
    EXPECT_FALSE(listed("Hidden"));
    EXPECT_FALSE(fs::exists(a.state / "drive-keys") && !fs::is_empty(a.state / "drive-keys"));
    EXPECT_TRUE(listed("Secret"));
}

// The team already has a private drive that an admin is not on; the admin
// makes another drive private, and it ends private: the drive they cannot
// open is left out of the sweep of the team's originals.
TEST_F(MakingPrivate, AnAdminNotOnTheTeamsOtherPrivateDriveStillMakesADrivePrivate) {
    Person e = person("user-5", fake.addAccount("user-5", "ed@example.com", std::time(nullptr)));
    addPerson("user-5", "ed@example.com", TeamRole::admin);
    const DriveInfo secret = a.teams->createRestrictedDrive("Secret", People{{"user-2", DriveRole::editor}}, team);
    write(a, secret, "s.txt", "secret");
    const DriveInfo plans = driveWithFile("Plans", "a.txt", "alpha");

    compared(e);
    std::vector<Phase> phases;
    const DriveAccess access = e.teams->restrict(plans, People{{"user-4", DriveRole::editor}}, workspace(e),
                                                 [&](const ReencryptionProgress& p) { phases.push_back(p.phase); });
    EXPECT_FALSE(access.restricting);
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.back(), Phase::done);
    EXPECT_TRUE(e.teams->open(workspace(e)).current(plans).isFullyRestricted());
    EXPECT_EQ(read(d, plans, "a.txt"), "alpha");
    EXPECT_ANY_THROW(read(b, plans, "a.txt"));
    EXPECT_EQ(read(b, secret, "s.txt"), "secret");
    EXPECT_ANY_THROW(read(e, secret, "s.txt"));
}

TEST_F(MakingPrivate, ActivityKeysOfAllDaysInOrderAndOneRequestWithoutDays) {
    const std::string days = "/v1/workspaces/" + teamId + "/activity";
    EXPECT_TRUE(a.teams->activityBatchKeys(teamId).empty());
    EXPECT_EQ(fake.service.requests("GET", days).size(), 1u);

    fake.service.on("GET", days, [](const FakeRequest& request) {
        auto day = request.query.find("day");
        if (day == request.query.end()) return FakeResponse{200, R"({"days":["2026-12-01","2026-12-02"]})"};
        const nlohmann::json batches{
            {"batches", nlohmann::json::array({{{"key", "k1-" + day->second}, {"userId", "user-1"}},
                                               {{"key", "k2-" + day->second}, {"userId", "user-2"}}})}};
        return FakeResponse{200, batches.dump()};
    });
    EXPECT_EQ(a.teams->activityBatchKeys(teamId),
              (std::vector<std::string>{"k1-2026-12-01", "k2-2026-12-01", "k1-2026-12-02", "k2-2026-12-02"}));
}

}  // namespace
}  // namespace tarnu::test
