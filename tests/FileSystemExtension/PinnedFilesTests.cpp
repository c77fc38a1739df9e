/*
 * Runs Pinner passes against an in-memory store of sealed objects and checks which ranges are
 * requested, how the chunks are cached, what is logged and what pinned-applied.json holds. Tests
 * seal files with stored(), list them with catalogue(), name the wanted ids with pin(), then build
 * a Pinner and call pass(). The catalogue and the pin set travel through files under the scope's
 * folder, so a later pin() reaches a Pinner that already exists. The cache pointer is copied when
 * pinner() runs, so a test that swaps the cache has to do so before that call.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "FileSystemExtension/PinnedFiles.h"
#include "Tarnu/Store/PinnedFiles.h"
#include "TarnuCore/Reader/DiskChunkCache.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "support/LogCapture.h"
#include "support/TemporaryFolder.h"
#include "tests/TarnuCore/Reader/ObjectReaderTestSupport.h"

namespace tarnu::test {
namespace {

// The sealed bytes of one stored object, served by range; counts requests.
class StoredObject : public ChunkFetcher {
  public:
    explicit StoredObject(Bytes sealed) : sealed_(std::move(sealed)) {}
    Bytes fetch(ByteRange range, std::stop_token) override {
        std::lock_guard guard(lock_);
        // Recorded before the bounds check, so a refused range shows up in the requests too.
        requests.push_back(range);
        // The upper bound is exclusive: a range ending exactly at the object's size is still
        // served.
        if (range.upper > sealed_.size()) throw std::runtime_error("range past the end");
        return Bytes(sealed_.begin() + range.lower, sealed_.begin() + range.upper);
    }
    // Spoils the stored bytes of one chunk.
    void damage(std::uint64_t at) { sealed_[at] ^= 0xff; }
    std::vector<ByteRange> requests;

  private:
    std::mutex lock_;
    Bytes sealed_;
};

class PinnedFilesTest : public ::testing::Test {
  protected:
    TemporaryFolder folder;
    LogCapture logs;
    DriveScope scope{*UUID::parse("6F1D3C55-1B7A-4C2E-9A41-2D0E5B7C9A10")};
    Vault vault = Vault::generate();
    // The keys offered to the Pinner, in order. The environment's callback reads this member when
    // it is called, so a test can replace the list.
    std::vector<Vault> vaults{vault};
    std::map<UUID, std::shared_ptr<StoredObject>> objects;
    std::shared_ptr<ChunkCache> cache = std::make_shared<MemoryChunkCache>();

    void SetUp() override {
        ::setenv("TARNU_CONTAINER", (folder.path() / "container").c_str(), 1);
        // Comes after the variable is set, so a folder derived from it lies in the temporary
        // folder, and before any test writes its catalogue or pin file there.
        std::filesystem::create_directories(*scope.folder());
    }
    void TearDown() override { ::unsetenv("TARNU_CONTAINER"); }

    // An uploaded entry whose sealed content the fake store holds.
    DriveEntry stored(std::string name, std::uint64_t size, std::int64_t chunkSize) {
        DriveEntry entry;
        entry.fileId = UUID::random();
        entry.contentId = UUID::random();
        entry.name = std::move(name);
        entry.size = size;
        entry.chunkSize = chunkSize;
        entry.state = DriveEntry::State::uploaded;
        ChunkLayout layout(size, chunkSize);
        // Sealed under the fixture's vault and the content id, so a candidate list without this
        // vault cannot open the file.
        ChunkCipher cipher(vault.fileKey(*entry.contentId), *entry.contentId, layout);
        Bytes sealed;
        for (std::uint64_t i = 0; i < layout.chunkCount(); ++i) {
            // Chunk i is filled with the byte i, cut to its own plaintext length. For size 0 there
            // are no chunks, the loop does not run and the stored object is empty.
            Bytes plain(layout.plaintextLength(i), static_cast<std::uint8_t>(i));
            auto chunk = cipher.seal(plain, i);
            // Appended in chunk order, which lets layout.ciphertextRange(i) index straight into
            // the stored bytes.
            sealed.insert(sealed.end(), chunk.begin(), chunk.end());
        }
        objects[entry.fileId] = std::make_shared<StoredObject>(std::move(sealed));
        return entry;
    }

    std::shared_ptr<Pinner> pinner() {
        Pinner::Environment environment;
        environment.scope = scope;
        environment.cache = cache;
        std::filesystem::create_directories(folder.path() / "source");
        environment.log = std::make_shared<RangeLog>(folder.path() / "source" / "ranges.log");
        environment.candidateVaults = [this](const DriveEntry&) { return vaults; };
        environment.makeFetcher = [this](const DriveEntry& entry) -> std::shared_ptr<ChunkFetcher> {
            // Throws for an entry that stored() did not create, as objects is filled only there.
            return objects.at(entry.fileId);
        };
        return std::make_shared<Pinner>(std::move(environment));
    }

    // A failed assertion here leaves only this helper; the test goes on, marked as failed.
    void pin(std::set<UUID> ids) { ASSERT_TRUE(PinnedFiles{std::move(ids)}.write(scope)); }
    void catalogue(const std::vector<DriveEntry>& entries) { DriveCatalog{entries}.save(scope); }

    // Counts the log lines containing the text, so two matches within one line count once.
    int count(std::string_view text) const {
        auto lines = logs.lines();
        return static_cast<int>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }
    // Gives an empty string when the file does not exist, which differs from the "[]" of an empty
    // set.
    std::string appliedText() const {
        std::ifstream in(*scope.url("pinned-applied.json"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(PinnedFilesTest, FetchesOnlyMissingChunksInRunsOfAtMost16MiB) {
    constexpr std::int64_t MiB = 1'048'576;
    auto movie = stored("movie.mp4", 10 * 4 * MiB, 4 * MiB);
    auto small = stored("small.bin", 40 * MiB, MiB);
    catalogue({movie, small});
    pin({movie.fileId, small.fileId});
    // Chunks 0-2 and 7 of the movie are cached already (as normal chunks).
    ObjectID object(movie.cacheName());
    ChunkLayout layout(movie.size, movie.chunkSize);
    // The cache takes sealed bytes, so they are read from the fake store itself; this read is
    // recorded like any other and is cleared before the pass.
    auto whole = objects[movie.fileId]->fetch({0, layout.ciphertextSize()}, {});
    objects[movie.fileId]->requests.clear();
    for (std::uint64_t i : {0, 1, 2, 7}) {
        auto range = layout.ciphertextRange(i);
        cache->put(object, i, ByteView(whole.data() + range.lower, range.count()), CacheClass::normal);
    }

    auto keeper = pinner();
    keeper->pass();
    auto& requests = objects[movie.fileId]->requests;
    // Chunk 7 is cached and splits the missing ones into 3-6 and 8-9. The first run is 4 chunks of
    // 4 MiB, exactly the 16 MiB limit.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], (ByteRange{layout.ciphertextRange(3).lower, layout.ciphertextRange(6).upper}));
    EXPECT_EQ(requests[1], (ByteRange{layout.ciphertextRange(8).lower, layout.ciphertextRange(9).upper}));
    auto* memory = static_cast<MemoryChunkCache*>(cache.get());
    // Includes 0, 1, 2 and 7, which went in as normal chunks: the pass reclassifies them without
    // requesting them.
    for (std::uint64_t i = 0; i < 10; ++i) EXPECT_EQ(memory->classOf(object, i), CacheClass::pinned) << i;
    EXPECT_EQ(count("pin: movie.mp4 kept on this computer (6 chunks downloaded, 10 total)"), 1);

    ChunkLayout smallLayout(small.size, small.chunkSize);
    std::vector<std::uint64_t> runs;
    // All 40 chunks have the same sealed length, so dividing by that of the first gives chunks per
    // request: 16, 16 and the remaining 8.
    for (auto& range : objects[small.fileId]->requests)
        runs.push_back(range.count() / smallLayout.ciphertextRange(0).count());
    EXPECT_EQ(runs, (std::vector<std::uint64_t>{16, 16, 8}));

    // A second pass fetches nothing and reports nothing again.
    keeper->pass();
    EXPECT_EQ(requests.size(), 2u);
    EXPECT_EQ(count("pin: movie.mp4 kept on this computer"), 1);
}

TEST_F(PinnedFilesTest, PinnedChunksSurviveEvictionUntilUnpinned) {
    auto cacheFolder = folder.path() / "cache";
    auto disk = std::make_shared<DiskChunkCache>(cacheFolder, CacheLimits{64 * 1024, 64 * 1024});
    // Has to precede pinner(), which copies the pointer. The typed disk pointer stays for the
    // test's own lookups.
    cache = disk;
    auto file = stored("kept.bin", 10 * 4096, 4096);
    catalogue({file});
    pin({file.fileId});
    auto keeper = pinner();
    keeper->pass();
    ObjectID object(file.cacheName());
    auto allThere = [&] {
        for (std::uint64_t i = 0; i < 10; ++i)
            if (!disk->contains(object, i)) return false;
        return true;
    };
    auto pressure = [&](int round) {
        // One round writes 64 fillers of 8 KiB, 512 KiB in all, far above the 64 KiB limits. The
        // round number in the object id makes the second round new chunks instead of rewrites of
        // the first.
        Bytes filler(8 * 1024, 0x5a);
        for (std::uint64_t i = 0; i < 64; ++i)
            disk->put(ObjectID("filler-" + std::to_string(round)), i, filler, CacheClass::normal);
    };
    ASSERT_TRUE(allThere());
    pressure(1);
    EXPECT_TRUE(allThere()) << "pinned chunks are outside the normal limit";
    EXPECT_EQ(appliedText(), "[\"" + file.fileId.uppercased() + "\"]");

    pin({});
    keeper->pass();
    EXPECT_EQ(count("pin: kept.bin no longer kept on this computer"), 1);
    EXPECT_TRUE(keeper->applied().empty());
    EXPECT_EQ(appliedText(), "[]");
    pressure(2);
    // Needs just one of the ten chunks to be evicted, not all of them.
    EXPECT_FALSE(allThere()) << "released chunks age out like any other";
}

TEST_F(PinnedFilesTest, KeyCandidatesAndDamagedChunks) {
    auto team = stored("team.bin", 4 * 4096, 4096);
    auto damaged = stored("damaged.bin", 4 * 4096, 4096);
    catalogue({team, damaged});
    pin({team.fileId, damaged.fileId});
    ChunkLayout layout(damaged.size, damaged.chunkSize);
    // Flips a byte inside sealed chunk 2. The damage is an XOR, so the same call further down
    // restores the original byte.
    objects[damaged.fileId]->damage(layout.ciphertextRange(2).lower + 20);
    // The first candidate is a wrong key; the right one opens the first chunk.
    vaults = {Vault::generate(), vault};
    auto keeper = pinner();
    keeper->pass();
    EXPECT_EQ(count("pin: team.bin kept on this computer (4 chunks downloaded, 4 total)"), 1);
    // The message names the whole requested run 0-3, although only chunk 2 fails to open.
    EXPECT_EQ(count("pin: damaged.bin chunks 0-3 failed: "), 1);
    EXPECT_EQ(count("; will retry"), 1);
    EXPECT_FALSE(keeper->applied().contains(damaged.fileId));
    ObjectID object(damaged.cacheName());
    EXPECT_TRUE(cache->contains(object, 1)) << "chunks stored before the damaged one stay";
    EXPECT_FALSE(cache->contains(object, 2));

    // The next pass starts at the first chunk still missing.
    objects[damaged.fileId]->damage(layout.ciphertextRange(2).lower + 20);
    // Forgets the first pass, so the single request checked below belongs to the retry.
    objects[damaged.fileId]->requests.clear();
    keeper->pass();
    ASSERT_EQ(objects[damaged.fileId]->requests.size(), 1u);
    EXPECT_EQ(objects[damaged.fileId]->requests[0].lower, layout.ciphertextRange(2).lower);
    // Chunks 0 and 1 were kept from the failed pass, so only 2 and 3 count as downloaded.
    EXPECT_EQ(count("pin: damaged.bin kept on this computer (2 chunks downloaded, 4 total)"), 1);
}

TEST_F(PinnedFilesTest, EmptyFilesAndFilesTheCatalogueDoesNotHold) {
    auto empty = stored("empty.txt", 0, 4096);
    auto gone = UUID::random();
    catalogue({empty});
    // Written before the Pinner is built: applied() already reports this id before the first pass.
    ASSERT_TRUE(StoreFiles::writeWhole(*scope.url("pinned-applied.json"), "[\"" + gone.uppercased() + "\"]"));
    pin({empty.fileId, gone});
    auto keeper = pinner();
    EXPECT_TRUE(keeper->applied().contains(gone));
    keeper->pass();
    keeper->pass();
    // The second pass must not repeat the line, even though an empty file leaves no chunk in the
    // cache to show that it was handled.
    EXPECT_EQ(count("pin: empty.txt kept on this computer (0 chunks downloaded, 0 total)"), 1);
    EXPECT_TRUE(objects[empty.fileId]->requests.empty());
    pin({empty.fileId});
    keeper->pass();
    EXPECT_FALSE(keeper->applied().contains(gone)) << "dropped without a line";
    EXPECT_EQ(count("no longer kept"), 0);
}

}  // namespace
}  // namespace tarnu::test
