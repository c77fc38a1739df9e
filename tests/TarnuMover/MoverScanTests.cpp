/*
 * Runs a Mover over temporary homes and checks which files a walk lists, which of them it offers
 * as candidates, and when a later scan walks again. A scan test lays out its files first, builds a
 * mover from the fixture's environment, then calls walked(), which scans with true and waits until
 * scanning() is false. The results are read back from the mover, from the fixture's log lines and
 * from the cache in the container. Scans with false leave the choice to the mover, so those tests
 * advance the fixture's clock between calls. The closing test needs no mover and checks the path
 * rules on their own.
 */
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/TestApplication.h"
#include "tests/TarnuMover/MoverTest.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

// Widgets for the drop panel's tests in the same run, on the offscreen platform.
[[maybe_unused]] ::testing::Environment* const application =
    addTestApplication<QApplication>("TarnuMoverTests", /*offscreen=*/true);

constexpr std::uint64_t big = Mover::bigFileBytes;

class MoverScan : public MoverTest {};

TEST_F(MoverScan, TheWalkOffersOnlyBigFilesOutsideTheSkippedPlaces) {
    // One file to lay out: `size` is its length, `allocated` the bytes really reserved on disk,
    // and `offered` whether the walk should make it a candidate.
    struct Row {
        const char* path;
        std::uint64_t size;
        std::uint64_t allocated;
        bool offered;
    };
    const Row rows[] = {
        {"Movies/exact.mov", big, big, true},
        {"Movies/under.mov", big - 1, big - 1, false},
        // Allocation is counted in whole blocks, so "half" is a hair over.
        {"Movies/half.mov", big, big / 2, true},
        {"Movies/less.mov", big, big / 2 - 1'000'000, false},
        {"Movies/sparse.mov", big, 0, false},
        {"Library/big.mov", big, big / 2, false},
        {".hidden/big.mov", big, big / 2, false},
        {"code/node_modules/big.mov", big, big / 2, false},
        {"Pictures/Trip.photoslibrary/big.mov", big, big / 2, false},
        {"Apps/Thing.APP/big.mov", big, big / 2, false},
        {"repo/big.mov", big, big / 2, false},
        // The drive's mount point is skipped, but not a folder whose name
        // merely begins with it.
        {"Tarnu/big.mov", big, big / 2, false},
        {"Tarnu Videos/big.mov", big, big / 2, true},
        // A file named like a skipped folder is still a file.
        {"Movies/build", big, big / 2, true},
    };
    // Reserving blocks without writing them depends on the file system, so a refusal skips the
    // test instead of failing it.
    for (const auto& row : rows)
        if (!makeFile(home / row.path, row.size, row.allocated)) GTEST_SKIP() << "no fallocate here";
    // This folder is what makes "repo" a repository; without it repo/big.mov would qualify by size
    // and allocation.
    fs::create_directories(home / "repo" / ".git");
    // A link followed here would lead the walk through the whole machine. The link itself is
    // expected in the list, but nothing below it.
    fs::create_symlink("/", home / "root");
    // Another file system inside the home is not entered.
    std::optional<ScopedTmpfs> other;
    // Mounting needs privileges, so it is tried only as root. Otherwise "other" never exists and
    // the check on it below has nothing to find.
    if (::geteuid() == 0) {
        other.emplace(home / "other", "size=300m");
        if (other->mounted) {
            ASSERT_TRUE(makeFile(home / "other" / "big.mov", big, big));
        }
    }

    Mover mover(nullptr, nullptr, environment());
    ASSERT_TRUE(walked(mover));
    // Let go only after the walk, so that the mount was in place while the walk passed it.
    other.reset();

    std::vector<std::string> expected;
    for (const auto& row : rows)
        if (row.offered) expected.push_back((home / row.path).string());
    auto offered = paths(mover.candidates());
    // The offered files all have the same size, so their order among themselves is not what is
    // tested; both lists are put in path order before comparing.
    std::sort(offered.begin(), offered.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(offered, expected);

    // Every file met is listed, small and sparse ones too; nothing behind a
    // link, a hidden or skipped folder, or on the other file system.
    std::vector<std::string> listed;
    for (const auto& file : mover.localFiles()) listed.push_back(file.url.string());
    EXPECT_TRUE(std::count(listed.begin(), listed.end(), (home / "Movies/sparse.mov").string()));
    EXPECT_TRUE(std::count(listed.begin(), listed.end(), (home / "root").string()));
    // The closing slash matters: "root" is itself listed, and "Tarnu Videos/big.mov" would match a
    // bare "Tarnu" prefix.
    for (const auto& path : listed) {
        EXPECT_FALSE(path.starts_with((home / "root").string() + "/")) << path;
        EXPECT_FALSE(path.starts_with((home / "Library").string())) << path;
        EXPECT_FALSE(path.starts_with((home / "repo").string() + "/")) << path;
        EXPECT_FALSE(path.starts_with((home / "other").string() + "/")) << path;
        EXPECT_FALSE(path.starts_with((home / "Tarnu").string() + "/")) << path;
    }
    EXPECT_TRUE(mover.localFilesAt().has_value());
    EXPECT_TRUE(mover.scannedAt().has_value());
}

TEST_F(MoverScan, FortyOneBigFilesKeepTheFortyLargestAndTheCacheShowsThemNextTime) {
    // Sizes run from big to big + 40 with equal allocation, so size alone ranks them: clip40 comes
    // first and clip0 is the one dropped.
    for (int i = 0; i < 41; ++i)
        if (!makeFile(home / "Movies" / ("clip" + std::to_string(i) + ".mov"), big + static_cast<std::uint64_t>(i),
                      big / 2))
            GTEST_SKIP() << "no fallocate here";
    {
        Mover mover(nullptr, nullptr, environment());
        ASSERT_TRUE(walked(mover));
        ASSERT_EQ(mover.candidates().size(), 40u);
        EXPECT_EQ(mover.candidates().front().url, home / "Movies" / "clip40.mov");
        EXPECT_EQ(mover.candidates().back().url, home / "Movies" / "clip1.mov");
        ASSERT_FALSE(logged.empty());
        // The 42 items are the 41 clips and one folder. The second number counts big files before
        // the cut to forty, hence 41 and not 40.
        EXPECT_TRUE(logged.back().starts_with("move scan: 42 items in ")) << logged.back();
        EXPECT_TRUE(logged.back().ends_with(" s, 41 big files can move")) << logged.back();
    }
    // The cache is compact JSON with file URLs, and a file changed since is
    // left out when it is read back.
    const auto document = nlohmann::json::parse(std::ifstream(container / "move-scan.json"));
    ASSERT_EQ(document.at("files").size(), 40u);
    EXPECT_TRUE(document["files"][0]["url"].get<std::string>().starts_with("file:///"));
    // Still a big file, but its size no longer matches the cached big + 40, so 39 of the 40
    // entries remain and clip39 leads.
    fs::resize_file(home / "Movies" / "clip40.mov", big + 1000);
    Mover fresh(nullptr, nullptr, environment());
    fresh.scan(false);
    // The new walk is still running here, so the candidates checked next come from the cache.
    EXPECT_TRUE(fresh.scanning());
    ASSERT_EQ(fresh.candidates().size(), 39u);
    EXPECT_EQ(fresh.candidates().front().url, home / "Movies" / "clip39.mov");
    ASSERT_TRUE(runUntil([&] { return !fresh.scanning(); }, std::chrono::seconds(60)));
}

TEST_F(MoverScan, UnwatchedScansWalkAgainOnlyAfterSixHundredSeconds) {
    auto unwatched = environment();
    // The home, "a" and "a/b" need more than one watch, so the mover ends up not watching.
    unwatched.maxWatches = 1;
    fs::create_directories(home / "a" / "b");
    Mover mover(nullptr, nullptr, unwatched);
    ASSERT_TRUE(walked(mover));
    EXPECT_FALSE(mover.watching());
    const auto logCount = std::count_if(logged.begin(), logged.end(),
                                        [](const std::string& line) { return line.find("watches") != line.npos; });
    EXPECT_EQ(logCount, 1);
    const auto first = mover.localFilesAt();

    // 599 s is still within the limit; the 2 s added below make 601 s and pass it.
    clock->advance(std::chrono::seconds(599));
    mover.scan(false);
    EXPECT_FALSE(mover.scanning());
    clock->advance(std::chrono::seconds(2));
    mover.scan(false);
    EXPECT_TRUE(mover.scanning());
    ASSERT_TRUE(runUntil([&] { return !mover.scanning(); }));
    // The clock has moved 601 s since `first` was taken, so a new walk's result must carry another
    // time.
    EXPECT_NE(mover.localFilesAt(), first);
    // Refused watches are told once, not on every walk.
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string& line) { return line.find("watches") != line.npos; }),
              1);
}

// A clock that, while `jumping`, moves half a minute on every look, so a
// walk runs out of its budget at its first check.
class JumpingClock final : public Clock {
  public:
    // The base is the fixture's own clock, so advancing that one moves this one too.
    explicit JumpingClock(std::shared_ptr<TestClock> base) : base_(std::move(base)) {}
    Instant now() const override { return base_->now() + offset(); }
    Date date() const override { return base_->date() + offset(); }
    // The deadline is in this clock's time and has to be turned back into the base's. With an
    // offset of 60 s, a deadline of base + 100 s becomes base + 40 s.
    void sleepUntil(Instant deadline, std::stop_token stop) override {
        base_->sleepUntil(deadline - offset(), std::move(stop));
    }
    std::atomic<bool> jumping = false;

  private:
    // Adds before it returns: the first look while jumping gives 30 s, the second 60 s. Once
    // jumping ends the sum stays, so time never steps back.
    std::chrono::seconds offset() const {
        if (jumping) seconds_ += 30;
        return std::chrono::seconds(seconds_.load());
    }
    std::shared_ptr<TestClock> base_;
    mutable std::atomic<long> seconds_ = 0;
};

TEST_F(MoverScan, AWalkCutShortIsWalkedAgainLikeAnUnwatchedOne) {
    // Must be more files than the walk takes before it first checks its budget, or it would finish
    // and the test would show nothing.
    constexpr std::size_t count = 2'100;
    fs::create_directories(home / "many");
    for (std::size_t i = 0; i < count; ++i) std::ofstream(home / "many" / std::to_string(i)).put('x');
    auto jumping = std::make_shared<JumpingClock>(clock);
    auto env = environment();
    env.clock = jumping;
    Mover mover(nullptr, nullptr, env);
    jumping->jumping = true;
    ASSERT_TRUE(walked(mover));
    // Turned off before the next scans, which would otherwise be cut short as well.
    jumping->jumping = false;
    ASSERT_LT(mover.localFiles().size(), count);
    ASSERT_TRUE(mover.watching());

    // Watched, yet incomplete: the next look within 600 s does not walk, a
    // later one does and finds the rest.
    mover.scan(false);
    EXPECT_FALSE(mover.scanning());
    clock->advance(std::chrono::seconds(601));
    mover.scan(false);
    EXPECT_TRUE(mover.scanning());
    ASSERT_TRUE(runUntil([&] { return !mover.scanning(); }));
    // Exactly the files: the folder "many" is not listed itself.
    EXPECT_EQ(mover.localFiles().size(), count);
    // The same wait that caused a walk above causes none now, since the list is complete and
    // watched.
    clock->advance(std::chrono::seconds(601));
    mover.scan(false);
    EXPECT_FALSE(mover.scanning()) << "a whole walk that is watched is current";
}

TEST(MoverRules, UniqueNamesDestinationsAndFolderTexts) {
    TemporaryFolder folder;
    const auto dir = folder.path();
    std::ofstream(dir / "clip.mov").put('x');
    std::ofstream(dir / "clip 2.mov").put('x');
    std::ofstream(dir / "notes").put('x');
    std::ofstream(dir / "archive.tar.gz").put('x');
    // Numbering starts at 2 and takes the first free name, so with "clip 2.mov" present the answer
    // is 3. The number goes before the last extension only, and a free name comes back unchanged.
    EXPECT_EQ(Mover::uniqueURL(dir / "clip.mov"), dir / "clip 3.mov");
    EXPECT_EQ(Mover::uniqueURL(dir / "notes"), dir / "notes 2");
    EXPECT_EQ(Mover::uniqueURL(dir / "archive.tar.gz"), dir / "archive.tar 2.gz");
    EXPECT_EQ(Mover::uniqueURL(dir / "free.mov"), dir / "free.mov");

    struct Place {
        const char* file;
        const char* home;
        const char* inDrive;
    };
    // A file under the home keeps its path relative to it, with or without a closing slash on the
    // home; one from elsewhere keeps just its name.
    for (const auto& row :
         {Place{"/home/bob/Movies/Trip/a.mov", "/home/bob", "Movies/Trip/a.mov"},
          Place{"/home/bob/Movies/Trip/a.mov", "/home/bob/", "Movies/Trip/a.mov"},
          // Only whole components: /home/bo is not bob's home.
          Place{"/home/bob/Movies/a.mov", "/home/bo", "a.mov"}, Place{"/srv/media/a.mov", "/home/bob", "a.mov"}})
        EXPECT_EQ(Mover::destinationPath(row.file, row.home), row.inDrive) << row.file << " " << row.home;

    // folderPath() is given no home, so the variable is set to make the "~" results independent of
    // who runs the test.
    ScopedEnvironment home("HOME", "/home/bob");
    EXPECT_EQ((Mover::Candidate{"/home/bob/Movies/a.mov", 1, {}}).folderPath(), "~/Movies");
    EXPECT_EQ((Mover::Candidate{"/home/bob/a.mov", 1, {}}).folderPath(), "~/");
    EXPECT_EQ((Mover::Candidate{"/home/bobby/a.mov", 1, {}}).folderPath(), "/home/bobby");
    EXPECT_EQ((Mover::Candidate{"/media/Disk/a.mov", 1, {}}).folderPath(), "/media/Disk");
    // A folder counts as within itself, but a sibling whose name merely starts the same does not.
    EXPECT_TRUE(Mover::isWithin("/home/bob/Tarnu", "/home/bob/Tarnu"));
    EXPECT_FALSE(Mover::isWithin("/home/bob/Tarnu Videos/a", "/home/bob/Tarnu"));
}

}  // namespace
}  // namespace tarnu::test
