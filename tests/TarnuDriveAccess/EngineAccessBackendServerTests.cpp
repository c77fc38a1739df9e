// The engine backend over the production team service, on the team fake and
// the S3 test server: making a drive private reports its progress from a
// worker, and the screens see it on the main thread through the model's
// poster, one hand-over waiting at a time.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Tarnu/DriveAccess/EngineAccessBackend.h"
#include "Tarnu/DriveAccess/LatestOnly.h"
#include "Tarnu/MainThread/MainQueue.h"
#include "TarnuCore/TeamService/PrivateDrivesFixture.h"
#include "support/MainThread.h"

namespace tarnu {
// Readable failures.
static void PrintTo(const RestrictProgress& progress, std::ostream* out) {
    *out << progress.done << " of " << progress.total << (progress.running ? ", running" : "")
         << (progress.error ? ", failed: " + *progress.error : "");
}
}  // namespace tarnu

namespace tarnu::test {
namespace {

class EngineAccessBackendServer : public PrivateDrivesTest {
  protected:
    EngineAccessBackendServer() {
        static int argc = 1;
        static char name[] = "TarnuDriveAccessServerTests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) application = std::make_unique<QCoreApplication>(argc, argv);
    }

    std::unique_ptr<QCoreApplication> application;
};

// What one making-private reported on its worker and what the main thread
// was handed, in order.
struct Relayed {
    std::vector<RestrictProgress> reported;
    std::vector<RestrictProgress> shown;
    bool offMain = false;
};

TEST_F(EngineAccessBackendServer, ARestrictsProgressReachesTheMainThreadInOrderToItsEnd) {
    auto backend = std::make_shared<EngineAccessBackend>(a.teams, [] { return std::optional<std::string>("user-1"); });
    QObject model;
    MainQueue queue(&model);

    // With `busy` the main thread runs nothing of its queue until the worker
    // is done, as while it draws a long frame.
    auto run = [&](const DriveInfo& drive, bool busy) {
        Relayed result;
        std::mutex lock;
        std::atomic<bool> offMain{false};
        auto relay = LatestOnly<RestrictProgress>::make(queue.poster(), [&](const RestrictProgress& progress) {
            if (QThread::currentThread() != model.thread()) offMain = true;
            result.shown.push_back(progress);
        });
        std::atomic<bool> finished{false};
        std::exception_ptr failure;
        std::thread worker([&] {
            try {
                backend->restrict(drive, {{"user-2", "bo@example.com", DriveRole::editor}}, team,
                                  [&](const RestrictProgress& progress) {
                                      {
                                          std::lock_guard guard(lock);
                                          result.reported.push_back(progress);
                                      }
                                      relay->report(progress);
                                  },
                                  {});
            } catch (...) {
                failure = std::current_exception();
            }
            finished = true;
        });
        if (busy) worker.join();
        const bool ended = runUntil([&] { return finished.load(); });
        if (worker.joinable()) worker.join();
        EXPECT_TRUE(ended);
        if (failure) std::rethrow_exception(failure);
        drain();
        result.offMain = offMain;
        return result;
    };
    auto checkEnd = [](const Relayed& run) {
        ASSERT_GE(run.reported.size(), 2u);
        ASSERT_FALSE(run.shown.empty());
        EXPECT_FALSE(run.offMain);
        // To its end: the whole drive copied, no longer running; every
        // report before it was running.
        EXPECT_EQ(run.shown.back(), run.reported.back());
        EXPECT_FALSE(run.shown.back().running);
        EXPECT_GT(run.shown.back().total, 0);
        EXPECT_EQ(run.shown.back().done, run.shown.back().total);
        EXPECT_FALSE(run.shown.back().error);
        for (std::size_t i = 0; i + 1 < run.reported.size(); ++i) EXPECT_TRUE(run.reported[i].running);
    };

    const DriveInfo plans = driveWithFile("Plans", "a.txt", std::string(3000, 'a'));
    write(a, plans, "b.txt", std::string(5000, 'b'));
    write(a, plans, "c.txt", std::string(7000, 'c'));
    const DriveInfo notes = driveWithFile("Notes", "n.txt", std::string(4000, 'n'));
    write(a, notes, "m.txt", std::string(6000, 'm'));
    compared(a);

    {
        SCOPED_TRACE("main thread free");
        const Relayed free = run(plans, false);
        checkEnd(free);
        // Each hand-over is one of the reports, in the order they were made.
        auto next = free.reported.begin();
        for (const auto& each : free.shown) {
            next = std::find(next, free.reported.end(), each);
            ASSERT_NE(next, free.reported.end()) << "out of order: " << each.done << " of " << each.total;
            ++next;
        }
        for (std::size_t i = 1; i < free.shown.size(); ++i) EXPECT_LE(free.shown[i - 1].done, free.shown[i].done);
    }
    {
        // Every report waited behind the first: only the newest is handed
        // over, and it is the last.
        SCOPED_TRACE("main thread busy");
        const Relayed busy = run(notes, true);
        checkEnd(busy);
        EXPECT_EQ(busy.shown.size(), 1u);
    }

    // The service finished both drives: listed private, nothing left to do.
    const auto states = backend->access(team, {});
    for (const auto& drive : {plans, notes}) {
        ASSERT_TRUE(states.contains(drive.id));
        EXPECT_TRUE(states.at(drive.id).isRestricted);
        EXPECT_FALSE(states.at(drive.id).restricting);
    }
    EXPECT_EQ(read(b, plans, "c.txt"), std::string(7000, 'c'));
    EXPECT_ANY_THROW(read(d, notes, "m.txt"));
}

}  // namespace
}  // namespace tarnu::test
