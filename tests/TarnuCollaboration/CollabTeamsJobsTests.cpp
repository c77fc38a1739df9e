#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <latch>
#include <mutex>

#include "Tarnu/Collaboration/CollabModel.h"
#include "Tarnu/MainThread/BackgroundJobs.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCollaboration/CollabFakes.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/StopScope.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "support/ChildProcess.h"
#include "support/FaultStub.h"
#include "support/IdleMounter.h"
#include "support/MainThread.h"
#include "support/ServiceFixture.h"
#include "support/TemporaryFolder.h"
#include "support/TestApplication.h"
#include "support/TestMounts.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long going may take: far above a prompt stop on a loaded sanitizer
// build, far below the service client's 60-second request timeout.
constexpr auto promptly = 5s;

// A request to a loopback server that holds every answer back for ten minutes.
struct SilentService {
    SilentService() { stub.script("/v1/silent", FaultStub::Answer{.delayBeforeHeaders = 10min}); }
    std::size_t asked() const { return stub.requests().size(); }
    FaultStub stub;
    TarnuAPI api{stub.url(""), std::make_shared<MemorySessionStore>(), false};
};

// What a blocked call saw: that it began, and how it ended. With a label,
// its stop is also written to standard error (for a parent process).
struct Seen {
    std::atomic<bool> began = false;
    std::atomic<bool> stopped = false;
    const char* label = nullptr;
    void stop() {
        stopped = true;
        if (label) std::cerr << label << " saw the stop" << std::endl;
    }
};

// Blocks on `stop` as a request does on its peer, and ends as a stopped one.
[[noreturn]] void waitForTheStop(std::stop_token stop, Seen& seen) {
    seen.began = true;
    std::mutex lock;
    std::condition_variable_any never;
    std::unique_lock guard(lock);
    never.wait(guard, stop, [] { return false; });
    seen.stop();
    throw CancellationError();
}

TEST(CollabTeamsJobs, StoppingAsksEveryJobJoinsItAndRunsNothingLater) {
    Seen token, scope;
    std::atomic<bool> late = false;
    auto jobs = std::make_unique<BackgroundJobs>();
    // One job waits on its token, the other on the scope a store call reads.
    jobs->start([&](std::stop_token stop) { waitForTheStop(stop, token); });
    jobs->start([&](std::stop_token) { waitForTheStop(StopScope::current(), scope); });
    ASSERT_TRUE(runUntil([&] { return token.began && scope.began; }));

    const auto before = Clock::now();
    jobs->stop();
    EXPECT_LT(Clock::now() - before, promptly);
    // Joined: both have ended by the time stop returns.
    EXPECT_TRUE(token.stopped);
    EXPECT_TRUE(scope.stopped);
    EXPECT_FALSE(jobs->start([&](std::stop_token) { late = true; }));
    jobs.reset();
    EXPECT_FALSE(late);
}

TEST(CollabTeamsJobs, AServiceRequestMadeWithoutATokenEndsWithTheJobsStop) {
    SilentService silent;
    std::atomic<bool> cancelled = false;
    auto jobs = std::make_unique<BackgroundJobs>();
    jobs->start([&](std::stop_token) {
        try {
            silent.api.anonymousRaw("GET", "/v1/silent");
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    ASSERT_TRUE(runUntil([&] { return silent.asked() == 1; }));

    const auto before = Clock::now();
    jobs.reset();
    EXPECT_LT(Clock::now() - before, promptly);
    EXPECT_TRUE(cancelled);
}

// The team service's calls take no token: a listing of teams asks the
// silent service as the production one would.
class SilentTeams final : public UnaskedTeamService {
  public:
    explicit SilentTeams(SilentService& silent) : silent_(silent) {}
    std::vector<TeamWorkspace> workspaces() override {
        try {
            silent_.api.anonymousRaw("GET", "/v1/silent");
        } catch (const CancellationError&) {
            seen.stop();
            throw;
        }
        return {};
    }
    Seen seen;

  private:
    SilentService& silent_;
};

// The notifications wait until their call is stopped.
class StoppableNotifications final : public NotificationService {
  public:
    NotificationPage notifications(const std::optional<Date>&, std::stop_token stop) override {
        waitForTheStop(stop, seen);
    }
    void markRead(const std::optional<std::vector<std::string>>&, std::stop_token) override {}
    EmailDigest emailDigest(std::stop_token) override { return EmailDigest::mentions; }
    void setEmailDigest(EmailDigest, std::stop_token) override {}
    Seen seen;
};

class CollabTeamsModelJobs : public ::testing::Test {
  protected:
    CollabTeamsModelJobs() : container("TARNU_CONTAINER", (folder.path() / "container").string()) {
        for (const char* made : {"shared", "own", "container", "source"}) fs::create_directories(folder.path() / made);
    }

    std::unique_ptr<TeamsModel> makeTeams(std::shared_ptr<TeamService> service) {
        TeamsModel::Places places;
        places.defaults = folder.path() / "shared";
        places.ownDefaults = folder.path() / "own";
        places.keychain =
            SharedKeychain(folder.path() / "container", std::string(SharedKeychain::fileKeysService), nullptr);
        places.arguments = {"tarnu"};
        places.desktop = std::make_shared<RecordingDesktop>();
        return std::make_unique<TeamsModel>(mounter, std::move(service), std::move(places));
    }
    std::unique_ptr<CollabModel> makeCollab(TeamsModel& teams) {
        CollabModel::Options options;
        options.commentsURL = std::nullopt;
        auto made = std::make_unique<CollabModel>(teams, options);
        auto unused = std::make_shared<ScriptedCollab>();
        made->setOverride(CollabService{unused, unused, notifications});
        return made;
    }

    TemporaryFolder folder;
    ScopedEnvironment container;
    IdleMounter mounter{folder.path() / "source"};
    std::shared_ptr<StoppableNotifications> notifications = std::make_shared<StoppableNotifications>();
};

// Each model is destroyed while its job is blocked: the collaboration model's
// in a call handed its token, the team model's in a real request without one.
TEST_F(CollabTeamsModelJobs, DestroyedWhileAJobIsBlockedReturnsPromptlyAndPostsNothing) {
    SilentService silent;
    auto teamService = std::make_shared<SilentTeams>(silent);
    auto teams = makeTeams(teamService);
    auto collab = makeCollab(*teams);
    bool collabDone = false, teamsDone = false;
    collab->refreshNotifications([&] { collabDone = true; });
    teams->refresh([&] { teamsDone = true; });
    ASSERT_TRUE(runUntil([&] { return notifications->seen.began && silent.asked() == 1; }));

    auto before = Clock::now();
    collab.reset();
    EXPECT_LT(Clock::now() - before, promptly);
    EXPECT_TRUE(notifications->seen.stopped);

    before = Clock::now();
    teams.reset();
    EXPECT_LT(Clock::now() - before, promptly);
    EXPECT_TRUE(teamService->seen.stopped);

    drain();
    EXPECT_FALSE(collabDone);
    EXPECT_FALSE(teamsDone);
}

// Run in a child of its own by the test below: it ends with both models'
// jobs blocked, as a person quits Tarnu mid-call, and the process then ends
// as the program does.
TEST_F(CollabTeamsModelJobs, DISABLED_QuitWithBlockedJobs) {
    SilentService silent;
    auto teamService = std::make_shared<SilentTeams>(silent);
    teamService->seen.label = "teams";
    notifications->seen.label = "notifications";
    auto teams = makeTeams(teamService);
    auto collab = makeCollab(*teams);
    collab->refreshNotifications();
    teams->refresh();
    ASSERT_TRUE(runUntil([&] { return notifications->seen.began && silent.asked() == 1; }));
    std::cerr << "both blocked" << std::endl;
}

TEST(CollabTeamsJobs, TheProcessEndsWhileItsModelsJobsAreBlocked) {
    Child child(fs::read_symlink("/proc/self/exe"),
                {"--gtest_filter=CollabTeamsModelJobs.DISABLED_QuitWithBlockedJobs", "--gtest_also_run_disabled_tests"},
                {});
    ASSERT_TRUE(child.waitFor("both blocked")) << child.output();
    // Generous: the child's whole exit under the sanitizer, far below the
    // request's own timeout.
    EXPECT_EQ(child.exitStatus(20s), std::optional<int>(0)) << child.output();
    // Each job ended with its model, before the process did.
    EXPECT_NE(child.output().find("notifications saw the stop"), std::string::npos) << child.output();
    EXPECT_NE(child.output().find("teams saw the stop"), std::string::npos) << child.output();
}

}  // namespace
}  // namespace tarnu::test
