/*
 * Follows a DriveSetup from its settings to readable files: how it sizes readers, limits the line,
 * chooses where links come from, builds remote sources and seeds the cache after an upload.
 * Seeding seals chunks of a local copy and stores them under the entry's cache name; a source made
 * for the same entry looks there first, so a seeded file can be read with no store to reach. The
 * tests check the two halves apart and then together. What is kept follows from the chunk size,
 * the kind of file and the cache's limits.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>

#include "FileSystemExtension/CoreSource.h"
#include "FileSystemExtension/DriveSetup.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "TarnuCore/Reader/LineLimit.h"
#include "TarnuCrypto/Vault.h"
#include "support/ClosedPort.h"
#include "tests/FileSystemExtension/DriveSetupFixture.h"

namespace tarnu::test {
namespace {

class DriveSetupTest : public DriveSetupFixture {
  protected:
    static Bytes patterned(std::uint64_t size) {
        Bytes content(size);
        // The first term alone repeats every 256 bytes, which would make all whole chunks
        // identical and hide a chunk stored under the wrong index. The second term makes them
        // differ.
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7 + i / 4093);
        return content;
    }
    // The content as a local copy, open for reading.
    UniqueFd localCopy(const Bytes& content) const {
        // Each call rewrites the same file, so a descriptor from an earlier call sees the new
        // content. Use one copy at a time.
        auto path = folder.path() / "copy";
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        // The stream above was a temporary and is closed by now, so the descriptor sees all the
        // bytes.
        return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }
    // The class of each chunk of the entry's object in the cache folder, by index.
    std::map<std::uint64_t, std::string> cachedChunks(const DriveEntry& entry) const {
        std::map<std::uint64_t, std::string> chunks;
        std::error_code error;
        auto objectFolder = cache->directory() / DiskChunkCache::folderName(ObjectID(entry.cacheName()));
        // A missing folder sets the error and gives an empty map, which is how an object with
        // nothing cached shows up.
        for (std::filesystem::directory_iterator file(objectFolder, error), end; !error && file != end;
             file.increment(error)) {
            auto name = file->path().filename().string();
            auto dot = name.find('.');
            // The name holds both parts: "2.index" becomes chunk 2 of class "index".
            if (dot != std::string::npos) chunks[std::stoull(name.substr(0, dot))] = name.substr(dot + 1);
        }
        return chunks;
    }
    // A read that would wait for the network fails here (the store is
    // unreachable); one that hangs is cut off rather than holding the suite.
    static ReadResult readWithin(ByteSource& source, std::uint64_t offset, std::int64_t length) {
        // Shared with the callback, so an answer that comes after the timeout still has a promise
        // to go to.
        auto box = std::make_shared<std::promise<ReadResult>>();
        auto answer = box->get_future();
        source.read(offset, length, [box](ReadResult result) { box->set_value(std::move(result)); });
        if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return VolumeError{ETIMEDOUT};
        return answer.get();
    }
};

TEST_F(DriveSetupTest, CatalogueReadersTurnByteBudgetsIntoChunks) {
    struct Case {
        std::int64_t chunkSize;
        int coalesced, readAhead, head, tail, slack;
    };
    // Both rows spend the same bytes: 16 MiB in one fetch, 64 MiB of read-ahead, 4 MiB each at the
    // head and the tail, 8 MiB of slack. With 4 MiB chunks the fetch is 4 chunks, with 1 MiB
    // chunks it is 16.
    for (const auto& c : std::vector<Case>{{4 * MiB, 4, 16, 1, 1, 2}, {MiB, 16, 64, 4, 4, 8}}) {
        auto config = DriveSetup::catalogueReaderConfig(c.chunkSize, nullptr);
        EXPECT_EQ(config.maxCoalescedChunks, c.coalesced) << c.chunkSize;
        EXPECT_EQ(config.readAheadMaxChunks, c.readAhead) << c.chunkSize;
        EXPECT_EQ(config.headChunks, c.head) << c.chunkSize;
        EXPECT_EQ(config.tailIndexChunks, c.tail) << c.chunkSize;
        EXPECT_EQ(config.streamSlackChunks, c.slack) << c.chunkSize;
    }
    // Takes no chunk size, so its limits are fixed counts of chunks and not byte budgets.
    auto configured = DriveSetup::configuredFileReaderConfig();
    EXPECT_EQ(configured.maxCoalescedChunks, 4);
    EXPECT_EQ(configured.readAheadMaxChunks, 8);
    EXPECT_EQ(configured.tailIndexChunks, 4);
    EXPECT_EQ(configured.playbackProbeSlots, 0);
}

TEST_F(DriveSetupTest, DeveloperDefaultsTuneReadersAndTheLine) {
    SharedDefaults defaults(container);
    auto plain = DriveSetup::catalogueReaderConfig(MiB, &defaults);
    // Defaults with nothing set must tune nothing, the same as passing none.
    EXPECT_EQ(plain, DriveSetup::catalogueReaderConfig(MiB, nullptr));
    EXPECT_FALSE(DriveSetup::lineRate(&defaults));

    // Probe slots and the read-ahead target count only as numbers; the log
    // switch and the line limit also take text.
    defaults.setString("debugPlaybackProbeSlots", "3");
    defaults.setString("debugLogStreams", "YES");
    defaults.setDouble("debugReadAheadTargetSeconds", 1.25);
    auto tuned = DriveSetup::catalogueReaderConfig(MiB, &defaults);
    EXPECT_EQ(tuned.playbackProbeSlots, plain.playbackProbeSlots);
    EXPECT_TRUE(tuned.logStreams);
    EXPECT_EQ(tuned.readAheadTargetSeconds, 1.25);
    defaults.setInteger("debugPlaybackProbeSlots", 2);
    EXPECT_EQ(DriveSetup::catalogueReaderConfig(MiB, &defaults).playbackProbeSlots, 2);

    struct Case {
        nlohmann::json value;
        std::optional<double> rate;
    };
    // A kB is 1000 bytes here, so 500 gives 500,000 bytes a second. Zero, a negative number and
    // text that is no number all mean no limit, never a rate of zero that would stop the line.
    for (const auto& c : std::vector<Case>{
             {500, 500'000.0}, {"750", 750'000.0}, {0, std::nullopt}, {-5, std::nullopt}, {"fast", std::nullopt}}) {
        defaults.setValue("debugLineLimitKBps", c.value);
        EXPECT_EQ(DriveSetup::lineRate(&defaults), c.rate) << c.value;
    }
}

TEST_F(DriveSetupTest, LineLimitFollowsTheDefaultWithoutReloading) {
    SharedDefaults defaults(container);
    defaults.setInteger("debugLineLimitKBps", 500);
    auto made = setup();
    // Making the set-up applies the limit and logs it.
    EXPECT_EQ(logLines(), std::vector<std::string>{"debug: line limited to 500 kB/s (debugLineLimitKBps)"});
    // A paced fetch books line time only while a rate is set.
    LineLimit::shared().pace(500'000, ContinuousClock::now());
    EXPECT_TRUE(LineLimit::shared().bookedUntil());
    // Nothing is made anew after this change: the next paced fetch finds the limit gone and drops
    // the booked time.
    defaults.setInteger("debugLineLimitKBps", 0);
    LineLimit::shared().pace(500'000, ContinuousClock::now());
    EXPECT_FALSE(LineLimit::shared().bookedUntil());
}

TEST_F(DriveSetupTest, LinksComeFromCredentialsThenTheSessionThenTheStoredLink) {
    auto expired = uploaded("a.bin", 10, MiB);
    expired.url = "https://store.example/v/a?sig=old";
    expired.urlExpires = std::chrono::system_clock::now() - std::chrono::hours(1);
    auto withoutLink = uploaded("b.bin", 10, MiB);
    auto badLink = uploaded("c.bin", 10, MiB);
    badLink.url = "not a link";

    auto made = setup();
    // With nothing to sign a new link, even an expired one is still the answer; a text that is no
    // link counts as none.
    EXPECT_EQ(made->linkSource(expired), DriveSetup::LinkSource::storedLink);
    EXPECT_EQ(made->linkSource(withoutLink), DriveSetup::LinkSource::none);
    EXPECT_EQ(made->linkSource(badLink), DriveSetup::LinkSource::none);

    signIn();
    EXPECT_EQ(setup()->linkSource(withoutLink), DriveSetup::LinkSource::signer);
    // The session is cleared before the credentials are stored, so the signer below can only be
    // there because of the credentials. Each state gets a fresh set-up.
    TarnuService::KeychainSession(container).save(std::nullopt);
    storeCredentials();
    auto withCredentials = setup();
    // The signer wins over a link the entry already carries.
    EXPECT_EQ(withCredentials->linkSource(expired), DriveSetup::LinkSource::signer);
    EXPECT_EQ(withCredentials->linkSource(withoutLink), DriveSetup::LinkSource::signer);
}

TEST_F(DriveSetupTest, RemoteSourceNeedsALinkAKeyAndAChunkSize) {
    auto entry = uploaded("a.bin", 10 * MiB, MiB);
    entry.url = "https://store.example/v/a";
    auto made = setup();
    EXPECT_FALSE(made->makeRemote(entry)) << "no key";

    storeMasterKey();
    // The same set-up that just failed now succeeds, so the key is looked up for each source and
    // not once at the start.
    auto source = made->makeRemote(entry);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->size(), 10 * MiB);
    auto core = std::dynamic_pointer_cast<CoreSource>(source);
    ASSERT_TRUE(core);
    // The reader looks in the cache under the entry's cache name, the one seeding stores under.
    // Were they to differ, seeded chunks would never be found.
    EXPECT_EQ(core->readers().current().candidate->descriptor().id, ObjectID(entry.cacheName()));

    auto broken = entry;
    broken.chunkSize = 0;
    EXPECT_FALSE(made->makeRemote(broken));
    auto unreachable = entry;
    unreachable.url.reset();
    EXPECT_FALSE(made->makeRemote(unreachable));
}

TEST_F(DriveSetupTest, SeedingKeepsTheHeadAndIndexChunks) {
    struct Case {
        std::uint64_t size;
        std::int64_t chunkSize;
        std::vector<std::uint64_t> chunks;
    };
    // 10 MiB in chunks of 4 MiB makes three chunks, of which the first and the last are kept. In 3
    // MiB of 1 MiB chunks the head and the tail of four overlap, and each chunk is still listed
    // once. With twenty chunks they are 0 to 3 and 16 to 19.
    for (const auto& c : std::vector<Case>{{10 * MiB, 4 * MiB, {0, 2}},
                                           {3 * MiB, MiB, {0, 1, 2}},
                                           {100 * MiB, 4 * MiB, {0, 24}},
                                           {20 * MiB, MiB, {0, 1, 2, 3, 16, 17, 18, 19}}}) {
        ChunkLayout layout(c.size, c.chunkSize);
        EXPECT_EQ(
            DriveSetup::seededChunks(layout.chunkCount(), DriveSetup::catalogueReaderConfig(c.chunkSize, nullptr)),
            c.chunks)
            << c.size;
    }
}

TEST_F(DriveSetupTest, SeedingSealsMediaChunksUnderTheEntrysIdentity) {
    storeMasterKey();
    auto made = setup();
    Bytes content(10 * MiB);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
    auto copy = folder.path() / "copy";
    std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());

    UniqueFd opened(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(opened);

    // The extension is in capitals and must still count as media. Its 10 MiB make two full chunks
    // and one of 2 MiB.
    auto video = uploaded("Clip.MOV", content.size(), 4 * MiB);
    made->seedCache(video, opened.get());
    EXPECT_EQ(logLines(),
              std::vector<std::string>{"drive: kept chunks [0, 2] of Clip.MOV locally for a fast first open"});
    ChunkLayout layout(video.size, video.chunkSize);
    // Built from the master key and the content id alone, as a reader would do it. If seeding used
    // another id or layout, opening the chunks would fail.
    ChunkCipher cipher(Vault(master).fileKey(*video.contentId), *video.contentId, layout);
    for (std::uint64_t chunk : {0, 1, 2}) {
        auto sealed = cache->get(ObjectID(video.cacheName()), chunk);
        ASSERT_TRUE(sealed) << chunk;
        auto start = content.begin() + static_cast<std::ptrdiff_t>(chunk * 4 * MiB);
        // The last chunk is shorter, so its length comes from the layout and not from the chunk
        // size.
        EXPECT_EQ(cipher.open(*sealed, chunk), Bytes(start, start + layout.plaintextLength(chunk)));
    }
    EXPECT_EQ(cachedChunks(video), (std::map<std::uint64_t, std::string>{{0, "index"}, {1, "normal"}, {2, "index"}}))
        << "the head and index chunks are kept as an index, the rest as a recent file";

    // Neither call adds to the log: the line about a fast first open is for media, and an empty
    // file has no chunks to keep.
    made->seedCache(uploaded("report.pdf", content.size(), 4 * MiB), opened.get());
    made->seedCache(uploaded("empty.mp4", 0, 4 * MiB), opened.get());
    EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(DriveSetupTest, SeededFilesReadWithoutTheStore) {
    storeMasterKey();
    ClosedPort store;
    ASSERT_NE(store.port(), 0);
    auto made = setup();
    struct Case {
        std::string name;
        std::uint64_t size;
        std::int64_t chunkSize;
    };
    // The sizes cover a last chunk of 5 bytes, a last chunk half full, a file smaller than one
    // chunk, and one that ends exactly at a chunk's end.
    for (const auto& c : std::vector<Case>{{"notes.txt", 3 * MiB + 5, MiB},
                                           {"Clip.mov", 10 * MiB, 4 * MiB},
                                           {"tiny.bin", 7, MiB},
                                           {"whole.bin", 2 * MiB, MiB}}) {
        SCOPED_TRACE(c.name);
        auto content = patterned(c.size);
        auto entry = uploaded(c.name, c.size, c.chunkSize);
        entry.url = store.endpoint() + "/v/" + entry.contentId->lowercased();
        // The descriptor lives only until this statement ends, so seeding has to finish its
        // reading before it returns.
        made->seedCache(entry, localCopy(content).get());
        auto source = made->makeRemote(entry);
        ASSERT_TRUE(source);
        // In the kernel's pieces, several of them across chunk ends.
        constexpr std::int64_t piece = 384 * 1024 + 7;
        Bytes back;
        // Pieces are 393,223 bytes, so the third runs from 786,446 to 1,179,669 and crosses the
        // first 1 MiB boundary. The last one asks past the end and must come back short, or the
        // content would not match.
        for (std::uint64_t offset = 0; offset < c.size; offset += piece) {
            auto read = readWithin(*source, offset, piece);
            ASSERT_TRUE(read) << "at " << offset << ": errno " << read.error();
            back.insert(back.end(), read->begin(), read->end());
        }
        EXPECT_EQ(back, content);
    }
}

TEST_F(DriveSetupTest, SeedingStaysWithinTheRecentFilesLimitAndOffReleasedBytes) {
    storeMasterKey();
    // Room for two sealed chunks of 1 MiB in the quarter of the class of
    // recent files that one upload may take.
    cache->close();
    // A quarter of the first limit is 2 MiB and 100 bytes: enough for two sealed chunks, not for a
    // third.
    cache = std::make_shared<DiskChunkCache>(folder.path() / "small", CacheLimits{4 * (2 * MiB + 100), 64 * MiB});
    auto made = setup();
    struct Case {
        std::string name;
        std::uint64_t size;
        // The chunks expected in each class. Only the normal ones count against the quarter, which
        // is why the 20 MiB clip keeps eight index chunks and two more.
        std::vector<std::uint64_t> index, normal;
        // Bytes the copy gave back to the disk: they read as zeros.
        std::optional<DriveSetup::Released> released;
        // A sparse copy: only these chunks hold data, the rest are holes.
        std::vector<std::uint64_t> holding;
    };
    // The released range lies in chunk 1, whose first ten bytes are still there. The chunk is
    // skipped all the same, as sealing it would store zeros as content, and chunk 2 takes its
    // place. Holes are passed over in the same way and use up none of the allowance.
    for (const auto& c : std::vector<Case>{
             {"notes.txt", 4 * MiB, {}, {0, 1}},
             {"Clip.mov", 20 * MiB, {0, 1, 2, 3, 16, 17, 18, 19}, {4, 5}},
             {"streamed.bin", 4 * MiB, {}, {0, 2}, DriveSetup::Released{MiB + 10, 2 * MiB}},
             {"sparse.bin", 8 * MiB, {}, {5, 7}, std::nullopt, {5, 7}},
         }) {
        SCOPED_TRACE(c.name);
        auto entry = uploaded(c.name, c.size, MiB);
        // A sparse case starts from an empty file, which is then stretched without writing, so
        // that everything but the few bytes written below is a hole. The descriptor opened here
        // sees those changes too.
        auto copy = localCopy(patterned(c.holding.empty() ? c.size : 0));
        if (!c.holding.empty()) {
            auto path = folder.path() / "copy";
            std::filesystem::resize_file(path, c.size);
            UniqueFd writable(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
            for (auto chunk : c.holding)
                ASSERT_EQ(::pwrite(writable.get(), "data", 4, static_cast<off_t>(chunk * MiB + 100)), 4);
        }
        made->seedCache(entry, copy.get(), c.released);
        std::map<std::uint64_t, std::string> kept;
        for (auto chunk : c.index) kept[chunk] = "index";
        for (auto chunk : c.normal) kept[chunk] = "normal";
        EXPECT_EQ(cachedChunks(entry), kept);
        // Cleared so that one case's chunks can't crowd out those of the next.
        cache->remove(ObjectID(entry.cacheName()));
    }
}

TEST_F(DriveSetupTest, ProbeFindsALinkForTheFirstUploadedEntry) {
    auto made = setup();
    EXPECT_FALSE(made->probeURL()) << "no catalogue";

    // Has to come before the saves below: DriveScope::current() follows the served drive, and the
    // probe must find the catalogue there.
    ServedDrive::set(MountedDrive{UUID::random(), "Team", "ws1"});
    // Placed first and not uploaded, so the probe has to pass over it.
    auto pending = uploaded("a.bin", 10, MiB);
    pending.state = DriveEntry::State::pending;
    auto stored = uploaded("b.bin", 10, MiB);
    stored.url = "https://store.example/b";
    stored.urlExpires = std::chrono::system_clock::now() + std::chrono::minutes(5);
    DriveCatalog{{pending, stored}}.save(DriveScope::current());
    EXPECT_EQ(made->probeURL(), stored.url) << "signed out and no credentials: the stored link";

    // Five minutes left was enough above; thirty seconds is not, as the link could run out while
    // in use.
    stored.urlExpires = std::chrono::system_clock::now() + std::chrono::seconds(30);
    DriveCatalog{{pending, stored}}.save(DriveScope::current());
    EXPECT_FALSE(made->probeURL()) << "a link about to expire is not used";

    storeCredentials();
    // A new set-up picks up the credentials and signs a link of its own, so the stored one, about
    // to expire, no longer matters.
    auto url = setup()->probeURL();
    ASSERT_TRUE(url);
    // The path carries the workspace of the served drive and the content id in lower case; the
    // link is good for 900 seconds, a quarter of an hour.
    EXPECT_NE(url->find("/workspaces/ws1/v/" + stored.contentId->lowercased() + "?"), std::string::npos) << *url;
    EXPECT_NE(url->find("X-Amz-Expires=900"), std::string::npos) << *url;
}

}  // namespace
}  // namespace tarnu::test
