/*
 * Checks how the process-wide chunk cache is opened, limited and described. SharedChunkCache takes
 * its container folder and its free-space probe as functions, so the fixture decides both and the
 * limits come out the same on any machine. Settings are given first, the first call of cache()
 * opens the cache with them, and later calls return the same one. What happened is read back from
 * the range log.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "FileSystemExtension/SharedChunkCache.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

constexpr std::uint64_t GiB = 1073741824;

std::string contentOf(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A shared cache over a private container whose volume reports 60 GiB free,
// so the automatic limit is the 20 GiB minimum.
class SharedChunkCacheTest : public ::testing::Test {
  protected:
    test::TemporaryFolder folder;
    // Optional so that a test can take the container away and give it back. The function passed to
    // shared reads this member at each call, so a change takes effect without building a new cache
    // object.
    std::optional<std::filesystem::path> container = folder.path() / "container";
    std::shared_ptr<RangeLog> log = std::make_shared<RangeLog>(folder.path() / "ranges.log");
    SharedChunkCache shared{[this] { return container; },
                            [](const std::filesystem::path&) -> CacheBudgetController::FreeSpace {
                                // A fixed figure instead of the real volume's, as the automatic
                                // limit depends on the free space.
                                return [] { return std::optional<std::uint64_t>(60 * GiB); };
                            }};

    std::string logged() const { return contentOf(folder.path() / "ranges.log"); }
};

TEST(FormatBytes, MebibytesBelowAGibibyteThenGibibytes) {
    // 1073741823 is one byte short of a GiB and shows as 1023 MB, so megabytes are cut down and
    // not rounded up to 1024. From 1073741824 on the unit changes and one decimal is shown.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0 MB"},
        {536870912, "512 MB"},
        {1073741823, "1023 MB"},
        {1073741824, "1.0 GB"},
        {268435456000, "250.0 GB"},
        {21474836480, "20.0 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(formatBytes(bytes), text) << bytes;
}

TEST_F(SharedChunkCacheTest, OpensOnceFromTheSettingsAndLogsIt) {
    SharedCacheSettings settings;
    settings.log = log;
    shared.setSettings(settings);
    // Giving settings does not open the cache.
    EXPECT_FALSE(shared.openedCache());

    std::shared_ptr<DiskChunkCache> first, second;
    // Two threads race for the first open; both must get the same object. Each writes its own
    // variable, and those are read after the joins.
    std::thread a([&] { first = shared.cache(); });
    std::thread b([&] { second = shared.cache(); });
    a.join();
    b.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, shared.openedCache());
    EXPECT_EQ(first->directory(), DiskChunkCache::folderIn(*container));
    // 536870912 bytes is the default index limit of 512 MB.
    EXPECT_EQ(first->currentLimits(), (CacheLimits{20 * GiB, 536870912}));
    EXPECT_NE(logged().find("cache: 20.0 GB for recent files (automatic), 512 MB index, 0 MB used\n"),
              std::string::npos)
        << logged();

    // Later settings do not reach the open cache.
    settings.indexLimitMB = 64;
    shared.setSettings(settings);
    EXPECT_EQ(shared.cache()->currentLimits().indexLimit, 536870912u);
}

TEST_F(SharedChunkCacheTest, WithoutAContainerNothingIsKeptAndTheNextCallTriesAgain) {
    // The failed open must leave nothing behind: openedCache stays empty, and the same object
    // opens normally once the container is back.
    container.reset();
    try {
        shared.cache();
        FAIL() << "opened without a container";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
    EXPECT_FALSE(shared.openedCache());
    container = folder.path() / "container";
    EXPECT_TRUE(shared.cache());
}

TEST_F(SharedChunkCacheTest, NegativeIndexLimitIsRefused) {
    SharedCacheSettings settings;
    settings.indexLimitMB = -1;
    EXPECT_THROW(shared.setSettings(settings), std::invalid_argument);
    // The refused settings replace nothing; the default of 512 is still in force.
    EXPECT_EQ(shared.settings().indexLimitMB, 512);
}

TEST_F(SharedChunkCacheTest, WorkingFileRaisesTheBudgetAndSaysSo) {
    SharedCacheSettings settings;
    settings.log = log;
    shared.setSettings(settings);
    // Before the cache exists a note is dropped.
    shared.noteWorkingFile(30 * GiB);
    EXPECT_FALSE(shared.openedCache());
    EXPECT_EQ(logged(), "");

    auto cache = shared.cache();
    shared.noteWorkingFile(GiB);  // within the limit: no change, no line
    EXPECT_EQ(logged().find("budget"), std::string::npos);
    shared.noteWorkingFile(30 * GiB);
    // The 30 GiB file does not fit the 20 GiB limit, so the limit of the cache already open is
    // raised to 32 GiB, visible through the pointer taken before the note.
    EXPECT_EQ(cache->currentLimits().normalLimit, 32 * GiB);
    EXPECT_NE(logged().find("cache: budget 20.0 GB -> 32.0 GB for a 30.0 GB file\n"), std::string::npos) << logged();
}

TEST(DescribeCache, NamesWhereTheLimitComesFrom) {
    test::TemporaryFolder folder;
    DiskChunkCache cache(folder.path() / "cache", CacheLimits{5 * GiB, 536870912});
    // The size in the text comes from the cache and the budget only picks the words in brackets:
    // the default CacheBudget names no size, yet the line still says 5.0 GB.
    const std::vector<std::pair<CacheBudget, std::string>> cases = {
        {CacheBudget(), "5.0 GB for recent files (automatic), 512 MB index, 0 MB used"},
        {CacheBudget(5 * GiB, true), "5.0 GB for recent files (forced by config), 512 MB index, 0 MB used"},
        {CacheBudget(5 * GiB, false), "5.0 GB for recent files (set in config), 512 MB index, 0 MB used"},
    };
    for (const auto& [budget, text] : cases) EXPECT_EQ(describeCache(cache, budget), text);
}

}  // namespace
}  // namespace tarnu
