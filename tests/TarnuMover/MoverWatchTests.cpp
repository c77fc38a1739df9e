#include <sys/inotify.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "tests/TarnuMover/MoverTest.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MoverWatch : public MoverTest {
  protected:
    bool listed(const Mover& mover, const fs::path& path) const {
        return std::any_of(mover.localFiles().begin(), mover.localFiles().end(),
                           [&](const Mover::Candidate& file) { return file.url == path; });
    }
    bool offered(const Mover& mover, const fs::path& path) const {
        return std::any_of(mover.candidates().begin(), mover.candidates().end(),
                           [&](const Mover::Candidate& file) { return file.url == path; });
    }
};

TEST_F(MoverWatch, RealEventsKeepTheListsCurrent) {
    fs::create_directories(home / "Documents");
    Mover mover(nullptr, nullptr, environment());
    ASSERT_TRUE(walked(mover));
    ASSERT_TRUE(mover.watching());

    // A folder of files made after the walk: the folder is watched, then walked.
    fs::create_directories(home / "Documents" / "Trip" / "Day 1");
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        std::ofstream(home / "Documents" / "Trip" / "Day 1" / name) << name;
    EXPECT_TRUE(runUntil([&] { return listed(mover, home / "Documents/Trip/Day 1/c.txt"); }));
    // Files made inside the new folder later still arrive.
    std::ofstream(home / "Documents" / "Trip" / "Day 1" / "d.txt") << "d";
    EXPECT_TRUE(runUntil([&] { return listed(mover, home / "Documents/Trip/Day 1/d.txt"); }));

    fs::remove(home / "Documents" / "Trip" / "Day 1" / "a.txt");
    EXPECT_TRUE(runUntil([&] { return !listed(mover, home / "Documents/Trip/Day 1/a.txt"); }));
    fs::rename(home / "Documents" / "Trip" / "Day 1" / "b.txt", home / "Documents" / "Trip" / "Day 1" / "renamed.txt");
    EXPECT_TRUE(runUntil([&] {
        return listed(mover, home / "Documents/Trip/Day 1/renamed.txt") &&
               !listed(mover, home / "Documents/Trip/Day 1/b.txt");
    }));

    // A file grown past the limit becomes a candidate.
    const auto grown = home / "Documents" / "grown.mov";
    ASSERT_TRUE(makeFile(grown, 10, 0));
    EXPECT_TRUE(runUntil([&] { return listed(mover, grown); }));
    EXPECT_FALSE(offered(mover, grown));
    if (!makeFile(grown, Mover::bigFileBytes, Mover::bigFileBytes / 2)) GTEST_SKIP() << "no fallocate here";
    EXPECT_TRUE(runUntil([&] { return offered(mover, grown); }));

    // A package appearing is one document: neither walked nor watched.
    fs::create_directories(home / "Documents" / "New.photoslibrary" / "deep");
    std::ofstream(home / "Documents" / "New.photoslibrary" / "inner.txt") << "inner";
    std::ofstream(home / "Documents" / "beside.txt") << "beside";
    EXPECT_TRUE(runUntil([&] { return listed(mover, home / "Documents/beside.txt"); }));
    EXPECT_FALSE(listed(mover, home / "Documents/New.photoslibrary/inner.txt"));

    // A repository appearing takes its folder's files out and skips it.
    fs::create_directories(home / "Documents" / "Trip" / ".git");
    EXPECT_TRUE(runUntil([&] { return !listed(mover, home / "Documents/Trip/Day 1/c.txt"); }));
    std::ofstream(home / "Documents" / "Trip" / "Day 1" / "e.txt") << "e";
    std::ofstream(home / "Documents" / "after.txt") << "after";
    EXPECT_TRUE(runUntil([&] { return listed(mover, home / "Documents/after.txt"); }));
    EXPECT_FALSE(listed(mover, home / "Documents/Trip/Day 1/e.txt"));

    // Deleting a folder removes everything under it, the candidate included.
    fs::remove_all(home / "Documents");
    EXPECT_TRUE(runUntil([&] { return !listed(mover, grown) && !offered(mover, grown); }));
    EXPECT_TRUE(std::none_of(mover.localFiles().begin(), mover.localFiles().end(), [&](const Mover::Candidate& file) {
        return file.url.string().starts_with((home / "Documents").string());
    }));
}

TEST_F(MoverWatch, WatchesRefusedForANewFolderFallBackToTimedWalks) {
    auto env = environment();
    env.maxWatches = 3;
    fs::create_directories(home / "a");
    Mover mover(nullptr, nullptr, env);
    ASSERT_TRUE(walked(mover));
    ASSERT_TRUE(mover.watching());

    // Three new folders need three more watches than the cap leaves.
    fs::create_directories(home / "b" / "c" / "d");
    std::ofstream(home / "b" / "c" / "d" / "f.txt") << "f";
    ASSERT_TRUE(runUntil([&] { return listed(mover, home / "b/c/d/f.txt"); }));
    EXPECT_FALSE(mover.watching());
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string& line) { return line.find("watches") != line.npos; }),
              1);
    // What the unwatched folders gain is found by the next timed walk.
    std::ofstream(home / "b" / "c" / "d" / "g.txt") << "g";
    clock->advance(601s);
    mover.scan(false);
    EXPECT_TRUE(mover.scanning());
    EXPECT_TRUE(runUntil([&] { return !mover.scanning() && listed(mover, home / "b/c/d/g.txt"); }));
}

TEST_F(MoverWatch, AnOverflowForcesAWalk) {
    Mover mover(nullptr, nullptr, environment());
    ASSERT_TRUE(walked(mover));
    ASSERT_TRUE(mover.watching());
    const auto walks = logged.size();
    // The kernel's word that events were lost: only a walk (which logs) helps.
    inotify_event overflow{};
    overflow.wd = -1;
    overflow.mask = IN_Q_OVERFLOW;
    std::byte record[sizeof overflow];
    std::memcpy(record, &overflow, sizeof overflow);
    mover.handleEventBytes(record);
    EXPECT_TRUE(runUntil([&] { return logged.size() > walks && !mover.scanning(); }));
    EXPECT_TRUE(logged.back().starts_with("move scan: ")) << logged.back();
}

}  // namespace
}  // namespace tarnu::test
