/*
 * Drives a RechunkWorker against a ServedStore that records the ranges asked for and can be told
 * what to answer. The fixture seals a patterned plaintext in the old layout, stores it and builds
 * workers whose paths and object keys follow from the job, so several workers of one job share a
 * staged file. A run goes download, checkStaged, upload, readBack, outcome, and the later steps
 * rely on the staged copy left by the first. The tests change something in the store, on disk or
 * in the job, and tell a counted Failure from a temporary BadResponse.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Tarnu/Proxies/RechunkWorker.h"
#include "TarnuCore/Drive/RechunkRules.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuProxies/ServedStore.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using test::ServedStore;

constexpr std::int64_t MiB = 1'048'576;

Bytes pattern(std::uint64_t size, std::uint8_t seed = 7) {
    Bytes bytes(static_cast<std::size_t>(size));
    // Unsigned arithmetic wraps, so a given seed yields the same bytes on every call.
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits repeat quickly: multiplier and increment are
        // both odd, so the lowest bit just flips at each step.
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

// Builds the old object without the worker's help: plaintext chunk k starts at k * chunkSize, is
// sealed with index k and appended, so the stored chunks lie back to back. An empty plaintext
// gives an empty object.
Bytes sealed(const Vault& vault, const UUID& contentId, ByteView plain, std::int64_t chunkSize) {
    const ChunkCipher cipher = vault.cipher(contentId, plain.size(), chunkSize);
    Bytes out;
    for (std::uint64_t k = 0; k < cipher.layout().chunkCount(); ++k) {
        const auto length = cipher.layout().plaintextLength(k);
        auto chunk = cipher.seal(plain.subspan(static_cast<std::size_t>(k * chunkSize), length), k);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

// The new object's plaintext, opened chunk by chunk under the new layout.
Bytes openedWith(const Vault& vault, ByteView stored, const RechunkJob& job) {
    // Content ID, size and chunk size must all be the new copy's; with the old ID or chunk size
    // the chunks would not open.
    const ChunkCipher cipher = vault.cipher(job.newContentId, job.size, job.newChunkSize);
    Bytes plain;
    for (std::uint64_t k = 0; k < cipher.layout().chunkCount(); ++k) {
        const auto range = cipher.layout().ciphertextRange(k);
        auto chunk = cipher.open(
            stored.subspan(static_cast<std::size_t>(range.lower), static_cast<std::size_t>(range.count())), k);
        plain.insert(plain.end(), chunk.begin(), chunk.end());
    }
    return plain;
}

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Takes a half-open range and writes HTTP's inclusive one: rangeOf(0, 10) is "bytes=0-9". The
// range must not be empty, since upper 0 would wrap around.
std::string rangeOf(std::uint64_t lower, std::uint64_t upper) {
    return "bytes=" + std::to_string(lower) + "-" + std::to_string(upper - 1);
}

class RechunkWorkerTest : public ::testing::Test {
  protected:
    // A job for a file of `size` bytes stored in `chunkSize` chunks under
    // `vault`, with the old object in the store.
    RechunkJob store(std::uint64_t size, std::int64_t chunkSize, const Vault& sealer) {
        // Replaced on each call, so comparisons with `plain` hold for the job stored last.
        plain = pattern(size);
        RechunkFile file;
        file.fileId = UUID::random();
        file.path = "Videos/a.mov";
        file.size = size;
        file.chunkSize = chunkSize;
        file.contentId = UUID::random();
        file.state = RechunkFile::State::uploaded;
        file.version = 3;
        auto job = RechunkJob::make(UUID::random(), file, UUID::random(), MiB, std::chrono::system_clock::now());
        // Sealed under `sealer`, which need not be the vault the worker is later given.
        served->putObject(oldKey(job), sealed(sealer, job.oldContentId, plain, chunkSize));
        return job;
    }
    // Keyed by content ID, so the old and the new object lie side by side in the store.
    std::string oldKey(const RechunkJob& job) const { return "v/" + job.oldContentId.lowercased(); }
    std::string newKey(const RechunkJob& job) const { return "v/" + job.newContentId.lowercased(); }

    // The staged path depends on the file ID and the state path on the new content ID alone. A
    // second worker for the same job therefore finds what the first one left, which the resume
    // tests build on.
    RechunkWorker worker(const RechunkJob& job, std::vector<Vault> oldVaults = {}) {
        // Without candidates of its own a test gets the vault that sealed the old copy.
        if (oldVaults.empty()) oldVaults.push_back(vault);
        RechunkWorker::Input input{.job = job,
                                   .staged = folder.path() / job.fileId.lowercased(),
                                   .stateURL = folder.path() / (job.newContentId.lowercased() + ".json"),
                                   .oldObjectKey = oldKey(job),
                                   .newObjectKey = newKey(job),
                                   .oldVaults = std::move(oldVaults),
                                   .newVault = vault,
                                   .store = served,
                                   .pacer = nullptr};
        return RechunkWorker(std::move(input));
    }
    fs::path staged(const RechunkJob& job) const { return folder.path() / job.fileId.lowercased(); }
    Bytes opened(ByteView stored, const RechunkJob& job) const { return openedWith(vault, stored, job); }

    // Download, check, upload, read back: what a whole run does.
    RechunkWorker::Outcome runAll(RechunkWorker& w, std::vector<std::string>* digests = nullptr) {
        // Starts after the segments that already have a digest, so this also carries on a
        // half-finished job.
        w.download(static_cast<std::int64_t>(w.job().digests.size()),
                   [&](const std::string& digest) {
                       if (digests) digests->push_back(digest);
                   },
                   {});
        w.checkStaged();
        w.upload({});
        return w.outcome(w.readBack({}));
    }

    test::TemporaryFolder folder;
    std::shared_ptr<ServedStore> served = std::make_shared<ServedStore>();
    Vault vault{SymmetricKey::generate()};
    Bytes plain;
};

// Segments are whole old chunks of at most 16 MiB, one GET each; the staged
// copy is the plaintext and the new object opens in 1 MiB chunks.
TEST_F(RechunkWorkerTest, segmentEdges) {
    // Ranges are stored bytes, and each sealed chunk is 28 bytes longer than its plaintext. A full
    // segment of four 4 MiB chunks thus ends at 4 * (4 MiB + 28). One byte over 16 MiB makes a
    // fifth chunk of 1 + 28 = 29 bytes with a GET to itself.
    struct Case {
        const char* name;
        std::uint64_t size;
        std::int64_t chunkSize;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> segments;  // stored ranges
    };
    // One such chunk already exceeds the 16 MiB limit. Chunks are not split, so it makes a segment
    // alone, and the 5 bytes left over follow as 33 stored bytes.
    const std::uint64_t big = 17 * MiB;
    const std::vector<Case> cases = {
        {"an exact multiple", 32 * MiB, 4 * MiB, {{0, 4 * (4 * MiB + 28)}, {4 * (4 * MiB + 28), 8 * (4 * MiB + 28)}}},
        {"one byte more",
         16 * MiB + 1,
         4 * MiB,
         {{0, 4 * (4 * MiB + 28)}, {4 * (4 * MiB + 28), 4 * (4 * MiB + 28) + 29}}},
        {"old chunks above 16 MiB",
         big + 5,
         static_cast<std::int64_t>(big),
         {{0, big + 28}, {big + 28, big + 28 + 33}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store outlives each case; without this the ranges of the case before would come
        // first.
        served->clearRecords();
        auto job = store(c.size, c.chunkSize, vault);
        auto w = worker(job);
        std::vector<std::string> digests;
        auto outcome = runAll(w, &digests);

        std::vector<std::string> expected;
        for (const auto& [lower, upper] : c.segments) expected.push_back(rangeOf(lower, upper));
        auto ranges = served->ranges();
        // The read-back asks for ranges too, after the download's. Only the leading ones are
        // compared, and min() keeps a run with too few requests from being padded with empty
        // strings.
        ranges.resize(std::min(ranges.size(), expected.size()));
        EXPECT_EQ(ranges, expected);
        ASSERT_EQ(digests.size(), c.segments.size());
        // The callback and the job must tell the same story: a restart trusts the digests in the
        // job.
        EXPECT_EQ(digests, w.job().digests);
        EXPECT_EQ(readFile(staged(job)), plain);
        const ChunkLayout layout(c.size, MiB);
        EXPECT_EQ(served->headObject(newKey(job)), layout.ciphertextSize());
        // Opening every chunk proves the whole new object, where the read-back looks at samples
        // only.
        EXPECT_EQ(opened(*served->contents(newKey(job)), job), plain);
        EXPECT_EQ(outcome.checked, static_cast<int>(job.spotChecks().size()));
        EXPECT_EQ(outcome.url, served->downloadURL(newKey(job), 0));
    }
}

// With no chunks there is no range to ask for, yet the staged file must still be created, because
// checkStaged fails on a missing one. The new object is stored too, with 0 bytes.
TEST_F(RechunkWorkerTest, emptyFileSendsNoRangeAndChecksNothing) {
    auto job = store(0, 4 * MiB, vault);
    auto w = worker(job);
    auto outcome = runAll(w);
    EXPECT_TRUE(fs::exists(staged(job)));
    EXPECT_EQ(fs::file_size(staged(job)), 0u);
    EXPECT_TRUE(served->ranges().empty());
    EXPECT_EQ(outcome.checked, 0);
    EXPECT_EQ(served->headObject(newKey(job)), 0u);
}

// A resumed download cuts what the digests do not cover and starts at the
// first segment without one; with every digest recorded it asks nothing.
TEST_F(RechunkWorkerTest, resumingCutsUnprovedBytesAndSkipsRecordedSegments) {
    // Segment 0 is four full chunks; segment 1 is one chunk of 10 bytes, stored as 38.
    auto job = store(16 * MiB + 10, 4 * MiB, vault);
    // Digests cover a segment's plaintext, not its stored bytes.
    job.digests = {RechunkRules::digest(ByteView(plain).first(16 * MiB))};
    {
        std::ofstream out(staged(job), std::ios::binary);
        out.write(reinterpret_cast<const char*>(plain.data()), 16 * MiB);
        out << "garbage past the recorded segment";
    }
    auto w = worker(job);
    // Segment 0 counts as done, so the file is cut back to 16 MiB before segment 1 is appended.
    // Were the garbage left in place, the new bytes would land behind it.
    w.download(1, [](const std::string&) {}, {});
    EXPECT_EQ(served->ranges(), (std::vector<std::string>{rangeOf(4 * (4 * MiB + 28), 4 * (4 * MiB + 28) + 38)}));
    EXPECT_EQ(readFile(staged(job)), plain);

    served->clearRecords();
    // The first worker's job now carries both digests, which is all the second one needs to know
    // that nothing is left.
    auto again = worker(w.job());
    again.download(2, [](const std::string&) { FAIL() << "no segment is left"; }, {});
    again.checkStaged();
    EXPECT_TRUE(served->ranges().empty());
    // Not even a download link is made when no segment is missing.
    EXPECT_EQ(served->links(), 0);
    EXPECT_EQ(fs::file_size(staged(job)), job.size);
}

// The old copy may be sealed under any of several candidate vaults. The first chunk settles which
// one, and from then on a chunk that doesn't open is damage and not a wrong key. With a single
// candidate there is nothing to choose, so the message names the chunk straight away.
TEST_F(RechunkWorkerTest, keysAndAlteredChunks) {
    const Vault other{SymmetricKey::generate()};
    struct Case {
        const char* name;
        std::vector<Vault> candidates;
        bool alterSecondChunk;
        std::optional<std::string> failure;
    };
    const std::vector<Case> cases = {
        {"the second of two vaults settles", {other, vault}, false, std::nullopt},
        {"a single wrong vault", {other}, false, "chunk 0 of the old copy didn't authenticate"},
        {"no vault opens it", {other, Vault{SymmetricKey::generate()}}, false, "no key opens the old copy"},
        {"an altered chunk after the settled first",
         {other, vault},
         true,
         "chunk 1 of the old copy didn't authenticate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Three old chunks, of MiB + 1, MiB + 1 and MiB - 2 bytes, which share one segment.
        auto job = store(3 * MiB, MiB + 1, vault);
        if (c.alterSecondChunk) {
            auto bytes = *served->contents(oldKey(job));
            // The first stored chunk takes MiB + 1 + 28 bytes, so this flips a bit 40 bytes into
            // the second.
            bytes[MiB + 1 + 28 + 40] ^= 1;
            served->putObject(oldKey(job), bytes);
        }
        auto w = worker(job, c.candidates);
        if (!c.failure) {
            w.download(0, [](const std::string&) {}, {});
            EXPECT_EQ(readFile(staged(job)), plain);
            continue;
        }
        try {
            w.download(0, [](const std::string&) {}, {});
            ADD_FAILURE() << "no failure";
        } catch (const RechunkWorker::Failure& failure) {
            EXPECT_EQ(failure.what(), *c.failure);
        }
        // Nothing unproved reaches the staged copy.
        EXPECT_EQ(fs::file_size(staged(job)), 0u);
    }
}

// 200 is taken only for a range from byte 0; any other unusable answer is
// temporary (not a Failure), so the job is not counted against.
TEST_F(RechunkWorkerTest, httpAnswersOfTheDownload) {
    // Two segments: 16 MiB in four chunks, then a last chunk of 100 bytes.
    auto job = store(16 * MiB + 100, 4 * MiB, vault);
    // One answer for each segment's GET, both with the whole object. Segment 0 can be cut from its
    // front; segment 1 starts further in, where a 200 means the range was ignored.
    served->force({.status = 200, .whole = true});
    served->force({.status = 200, .whole = true});
    auto w = worker(job);
    EXPECT_THROW(w.download(0, [](const std::string&) {}, {}), RechunkWorker::BadResponse);
    // The first segment came through the whole-object 200; the second's was refused.
    EXPECT_EQ(w.job().digests.size(), 1u);
    EXPECT_EQ(fs::file_size(staged(job)), 16 * MiB);

    for (int status : {503, 403}) {
        served->force({.status = status, .body = "<Error>...</Error>"});
        // Each retry continues from the job as the last good segment left it, and a refused answer
        // must not lengthen the staged file.
        auto again = worker(w.job());
        EXPECT_THROW(again.download(1, [](const std::string&) {}, {}), RechunkWorker::BadResponse) << status;
        EXPECT_EQ(fs::file_size(staged(job)), 16 * MiB);
    }
    // The right status with 5 bytes where the last segment has 100 + 28 is refused as well.
    served->force({.status = 206, .body = "short"});
    auto shortBody = worker(w.job());
    EXPECT_THROW(shortBody.download(1, [](const std::string&) {}, {}), RechunkWorker::BadResponse);
}

TEST_F(RechunkWorkerTest, readBackAnswers) {
    // The new copy gets four chunks, three full ones and a last one of 5 bytes.
    auto job = store(3 * MiB + 5, 4 * MiB, vault);
    auto w = worker(job);
    w.download(0, [](const std::string&) {}, {});
    w.checkStaged();
    w.upload({});
    // An error page or an expired link is temporary and counts nothing.
    for (int status : {503, 403}) {
        served->force({.status = status, .body = "<Error><Code>AccessDenied</Code></Error>"});
        EXPECT_THROW(w.readBack({}), RechunkWorker::BadResponse) << status;
    }
    // Drops the ranges of the two refused tries, so that the list below holds one clean read-back.
    served->clearRecords();
    EXPECT_EQ(w.readBack({}), 3);
    const ChunkLayout layout(job.size, MiB);
    // Of chunks 0 to 3 the first, the third and the last are read; chunk 1 is left out.
    EXPECT_EQ(served->ranges(),
              (std::vector<std::string>{rangeOf(layout.ciphertextRange(0).lower, layout.ciphertextRange(0).upper),
                                        rangeOf(layout.ciphertextRange(2).lower, layout.ciphertextRange(2).upper),
                                        rangeOf(layout.ciphertextRange(3).lower, layout.ciphertextRange(3).upper)}));

    // A stored chunk that does not open, and staged bytes that differ.
    auto bytes = *served->contents(newKey(job));
    // Byte 10 lies in the first stored chunk, which is among those read back.
    bytes[10] ^= 1;
    served->putObject(newKey(job), bytes);
    try {
        w.readBack({});
        ADD_FAILURE();
    } catch (const RechunkWorker::Failure& failure) {
        EXPECT_STREQ(failure.what(), "chunk 0 of the new copy doesn't open");
    }
    // The same XOR again restores the byte, so the next failure can only come from the staged
    // file.
    bytes[10] ^= 1;
    served->putObject(newKey(job), bytes);
    {
        // Opening for both reading and writing keeps the content; writing alone would empty the
        // file.
        std::fstream out(staged(job), std::ios::in | std::ios::out | std::ios::binary);
        // The last plaintext byte belongs to chunk 3. The stored chunk still opens, so the failure
        // is a difference and not a chunk that doesn't open.
        out.seekp(static_cast<std::streamoff>(job.size - 1));
        out.put(static_cast<char>(plain.back() ^ 1));
    }
    try {
        w.readBack({});
        ADD_FAILURE();
    } catch (const RechunkWorker::Failure& failure) {
        EXPECT_STREQ(failure.what(), "chunk 3 of the new copy differs");
    }
    // An object that is gone counts as a Failure, unlike the 503 and 403 above.
    served->deleteObject(newKey(job));
    EXPECT_THROW(w.readBack({}), RechunkWorker::Failure);
}

TEST_F(RechunkWorkerTest, stagedCopyThatDoesNotMatch) {
    auto job = store(MiB, MiB * 2, vault);
    auto w = worker(job);
    w.download(0, [](const std::string&) {}, {});
    {
        std::fstream out(staged(job), std::ios::in | std::ios::out | std::ios::binary);
        // Overwrites the first byte and leaves the length alone, so only the digest can give it
        // away.
        out.put(static_cast<char>(plain[0] ^ 1));
    }
    EXPECT_THROW(w.checkStaged(), RechunkWorker::Failure);
    // A pause while it reads is a pause, not a mismatch.
    std::stop_source stopped;
    stopped.request_stop();
    // The staged file is still wrong here, so this also shows that the stop is noticed before a
    // mismatch is reported.
    EXPECT_THROW(w.checkStaged(stopped.get_token()), CancellationError);
    fs::remove(staged(job));
    try {
        w.checkStaged();
        ADD_FAILURE();
    } catch (const RechunkWorker::Failure& failure) {
        EXPECT_STREQ(failure.what(), "staged copy unreadable");
    }
}

// An old chunk bigger than memory can hold gives the file up (counted)
// before any request, instead of a temporary error on every try.
TEST_F(RechunkWorkerTest, anOldChunkNoMemoryHoldsIsRefused) {
    auto job = store(10, MiB, vault);
    // Changed after store(), which really stores 10 bytes. With chunks of 2^63 - 1 bytes, segment
    // 0 is a single chunk no buffer can take.
    job.size = std::uint64_t{1} << 63;
    job.oldChunkSize = static_cast<std::int64_t>((std::uint64_t{1} << 63) - 1);
    auto w = worker(job);
    try {
        w.download(0, [](const std::string&) {}, {});
        ADD_FAILURE();
    } catch (const RechunkWorker::Failure& failure) {
        EXPECT_STREQ(failure.what(), "segment 0 is too big to hold in memory");
    }
    EXPECT_TRUE(served->ranges().empty());
}

// Parts are whole new chunks. One byte below 256 MiB a part has 8 chunks of 1 MiB, and from 256
// MiB on it has 32. A chunk of 64 MiB still gives 1, as a part can't hold less than one chunk.
TEST(RechunkWorkerRules, partsAndSizes) {
    EXPECT_EQ(RechunkWorker::chunksPerPart(268'435'455, MiB), 8);
    EXPECT_EQ(RechunkWorker::chunksPerPart(268'435'456, MiB), 32);
    EXPECT_EQ(RechunkWorker::chunksPerPart(10, 64 * MiB), 1);

    RechunkJob job;
    job.size = 10;
    job.oldChunkSize = 4 * MiB;
    job.newChunkSize = MiB;
    // A chunk size larger than the file is fine: the 10 bytes make one short chunk.
    EXPECT_NO_THROW(RechunkWorker::checkSizes(job));
    struct Case {
        std::uint64_t size;
        std::int64_t oldChunk;
        std::int64_t newChunk;
        const char* failure;
    };
    // Chunk sizes below 1 are refused for the old and the new copy alike. In the last case the
    // size itself fits 64 bits with 100 to spare, but 28 more bytes for each chunk pass that limit
    // after four chunks.
    for (const auto& c : std::vector<Case>{
             {10, 0, MiB, "the listed chunk size 0 is below 1 byte"},
             {10, 4 * MiB, -1, "the listed chunk size -1 is below 1 byte"},
             {UINT64_MAX - 100, 4 * MiB, MiB, "the listed size 18446744073709551515 is too big for a stored copy"},
         }) {
        job.size = c.size;
        job.oldChunkSize = c.oldChunk;
        job.newChunkSize = c.newChunk;
        try {
            RechunkWorker::checkSizes(job);
            ADD_FAILURE() << c.failure;
        } catch (const RechunkWorker::Failure& failure) {
            EXPECT_STREQ(failure.what(), c.failure);
        }
    }
}

}  // namespace
}  // namespace tarnu
