#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuTeams/DriveFakes.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"
#include "support/UnaskedTeamService.h"
#include "support/UnaskedTrustBackend.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

// A trust backend whose answers are held until the test lets each one go:
// the n-th state or records read answers the n-th scripted value once
// released, so a test decides in which order the answers arrive.
class HeldTrust final : public UnaskedTrustBackend {
  public:
    TeamTrustState state(const TeamWorkspace&, std::stop_token) override {
        std::unique_lock guard(lock_);
        const std::size_t n = statesAsked_++;
        changed_.notify_all();
        changed_.wait(guard, [&] { return statesFreed_.count(n) > 0; });
        return states.at(n);
    }
    RecordsState recordsState(std::stop_token) override {
        std::unique_lock guard(lock_);
        const std::size_t n = recordsAsked_++;
        changed_.notify_all();
        changed_.wait(guard, [&] { return recordsFreed_.count(n) > 0; });
        return records.at(n);
    }
    std::int64_t sendWaiting(const TeamWorkspace&, std::stop_token) override { return 0; }

    // Blocks until the first `count` reads have started on their workers.
    void awaitAsked(std::size_t statesCount, std::size_t recordsCount) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return statesAsked_ >= statesCount && recordsAsked_ >= recordsCount; });
    }
    void freeState(std::size_t n) { free(statesFreed_, n); }
    void freeRecords(std::size_t n) { free(recordsFreed_, n); }

    std::vector<TeamTrustState> states;  // set before the first read
    std::vector<RecordsState> records;   // set before the first read

  private:
    void free(std::set<std::size_t>& freed, std::size_t n) {
        std::lock_guard guard(lock_);
        freed.insert(n);
        changed_.notify_all();
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t statesAsked_ = 0, recordsAsked_ = 0;
    std::set<std::size_t> statesFreed_, recordsFreed_;
};

TeamTrustState waitingWith(std::int64_t queued) {
    TeamTrustState state;
    state.waiting = TeamError::waitingForCheck("Team");  // no sending follows a waiting answer
    state.queued = queued;
    return state;
}

class TeamsTrustOrderTest : public ::testing::Test {
  protected:
    TeamsTrustOrderTest() : mounter(folder.path() / "source") {
        for (const char* made : {"shared", "own", "container", "source"}) fs::create_directories(folder.path() / made);
        TeamsModel::Places places;
        places.defaults = folder.path() / "shared";
        places.ownDefaults = folder.path() / "own";
        places.keychain =
            SharedKeychain(folder.path() / "container", std::string(SharedKeychain::fileKeysService), nullptr);
        model = std::make_unique<TeamsModel>(mounter, std::make_shared<UnaskedTeamService>(), std::move(places));
        model->setTrustOverride(trust);
    }

    TemporaryFolder folder;
    RecordingMounter mounter;
    std::shared_ptr<HeldTrust> trust = std::make_shared<HeldTrust>();
    std::unique_ptr<TeamsModel> model;
};

// Two checks of one team overlap; whichever answer lands last, the state
// shown is the one the later check read. Both completions still run.
TEST_F(TeamsTrustOrderTest, TheLaterCheckWinsWhateverOrderTheAnswersLand) {
    for (const bool olderLandsLast : {true, false}) {
        SCOPED_TRACE(olderLandsLast ? "older answer lands last" : "answers land in order");
        auto held = std::make_shared<HeldTrust>();
        held->states = {waitingWith(1), waitingWith(2)};
        model->setTrustOverride(held);
        TeamWorkspace team;
        team.id = olderLandsLast ? "late" : "ordered";
        int done = 0;
        model->checkTrust(team, [&] { ++done; });
        held->awaitAsked(1, 0);
        model->checkTrust(team, [&] { ++done; });
        held->awaitAsked(2, 0);
        held->freeState(olderLandsLast ? 1 : 0);
        ASSERT_TRUE(runUntil([&] { return done == 1; }));
        held->freeState(olderLandsLast ? 0 : 1);
        ASSERT_TRUE(runUntil([&] { return done == 2; }));
        drain();
        EXPECT_EQ(model->trust().at(team.id).queued, 2);
    }
}

// Overlapping records reads: the later read's answer stands.
TEST_F(TeamsTrustOrderTest, TheLaterRecordsReadWins) {
    trust->records = {RecordsState::missing, RecordsState::ok};
    int done = 0;
    model->loadRecords([&] { ++done; });
    trust->awaitAsked(0, 1);
    model->loadRecords([&] { ++done; });
    trust->awaitAsked(0, 2);
    trust->freeRecords(1);
    ASSERT_TRUE(runUntil([&] { return done == 1; }));
    EXPECT_EQ(model->records(), RecordsState::ok);
    trust->freeRecords(0);
    ASSERT_TRUE(runUntil([&] { return done == 2; }));
    drain();
    EXPECT_EQ(model->records(), RecordsState::ok);
}

}  // namespace
}  // namespace tarnu::test
