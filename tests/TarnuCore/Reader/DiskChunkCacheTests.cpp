/*
 * Drives a DiskChunkCache on a real folder and checks both what it answers and which files it
 * leaves behind. The cache keeps a folder per object with files named by chunk number and class,
 * and a .tmp folder for files on their way in or out, so the tests compare names, sizes and times
 * on disk with the cache's own totals. Tests that close a cache and open another on the same
 * folder check what survives in the files alone. Those that alter files by hand do it between or
 * behind the cache's calls, so the order of their steps matters.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "TarnuCore/Reader/DiskChunkCache.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// Declared outside the unnamed namespace that follows: in there it would be a different type, and
// a friend declaration for tarnu::DiskChunkCacheProbe would not cover it. It returns the cache's
// own mutex by reference, so a test that locks it holds up the cache's file moves.
struct DiskChunkCacheProbe {
    static std::mutex& movesLock(DiskChunkCache& cache) { return cache.movesLock_; }
};

namespace {

namespace fs = std::filesystem;

const ObjectID A("object-a"), B("object-b");

// The parentheses pick the count-and-fill constructor; braces would be taken as a list of two byte
// values, as in the five-byte record further down.
Bytes bytes(std::size_t n, std::uint8_t fill = 1) { return Bytes(n, fill); }

// The stream is a temporary, so the text is flushed and the file closed when the statement ends,
// before a caller can open a cache on it. The parent folder must exist already, since a failed
// open goes unreported here.
void writeFile(const fs::path& path, std::string_view text = "x") { std::ofstream(path) << text; }

// Recency after a reopening comes from the modification time, so tests set it here instead of
// sleeping between writes. The ASSERT leaves only this helper, not the test that called it.
void setModified(const fs::path& path, std::time_t seconds) {
    // The first entry is the access time, left as it is, and the second the modification time, in
    // whole seconds.
    timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A set, because directory order is unspecified. Subfolders count as names too, so a stray folder
// shows up in a comparison; a missing folder throws.
std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> out;
    for (auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
    return out;
}

// The random folder name keeps tests that run at the same time apart. The cache sits one level
// below root so that a test can put other folders beside it and still have them removed at the
// end; dir is built from root, so root must be declared first.
struct DiskChunkCacheTest : testing::Test {
    fs::path root = fs::temp_directory_path() / ("tarnu-cache-" + UUID::random().lowercased());
    fs::path dir = root / "TarnuChunks";

    ~DiskChunkCacheTest() override { fs::remove_all(root); }

    // Limits are in bytes, normal first and index second; pinned chunks have none. Calls in one
    // test share the same folder, so a second call reopens what the first left. Inside a test this
    // name hides the POSIX function, which has to be written ::open.
    std::unique_ptr<DiskChunkCache> open(CacheLimits limits = {100, 100},
                                         std::shared_ptr<CacheBudgetController> budget = nullptr) {
        return std::make_unique<DiskChunkCache>(dir, limits, std::move(budget));
    }
    // The name carries the class as its extension, such as "0.normal", so a chunk that changes
    // class also changes path.
    fs::path chunkFile(const ObjectID& object, std::string_view name) {
        return dir / DiskChunkCache::folderName(object) / name;
    }
};

TEST_F(DiskChunkCacheTest, PutGetAndClassLimitsOnPut) {
    auto cache = open({4, 4});
    // Exactly the limit still fits: 4 bytes in a class of 4.
    cache->put(A, 0, bytes(4, 9), CacheClass::normal);
    EXPECT_EQ(cache->get(A, 0), bytes(4, 9));
    EXPECT_TRUE(fs::exists(chunkFile(A, "0.normal")));
    EXPECT_EQ(DiskChunkCache::folderName(A).size(), 64u);

    // Too large for its class: nothing stored, and the earlier copy goes.
    cache->put(A, 0, bytes(5), CacheClass::normal);
    EXPECT_FALSE(cache->contains(A, 0));
    EXPECT_FALSE(fs::exists(chunkFile(A, "0.normal")));

    // 1000 bytes are kept although the other two classes allow 4 each. Usage reads normal, index,
    // pinned.
    cache->put(A, 1, bytes(1000), CacheClass::pinned);
    cache->put(A, 2, {}, CacheClass::index);
    EXPECT_EQ(cache->usage(), (CacheUsage{0, 0, 1000}));
    // An empty chunk adds nothing to the usage yet is a hit: the answer is an empty value, while
    // an absent chunk gives no value.
    EXPECT_EQ(cache->get(A, 2), Bytes{});
    EXPECT_EQ(cache->get(B, 0), std::nullopt);
}

// Every size around page and staging edges comes back byte for byte, with
// nothing left staged.
TEST_F(DiskChunkCacheTest, ChunksOfEverySizeAroundWriteBoundariesReadBackExactly) {
    // The sizes add up to about 8 MiB, well under the limit, so no chunk is evicted while the test
    // runs.
    auto cache = open({64 << 20, 64 << 20});
    const std::size_t sizes[] = {
        1, 4095, 4096, 4097, (1 << 20) - 1, 1 << 20, (1 << 20) + 1, (1 << 20) + 4096 + 17, (4 << 20) + 28};
    // The fixed seed repeats the same data in every run, and varied bytes reveal a block written
    // to the wrong place, which a constant fill would hide.
    std::mt19937 random(3);
    std::uint64_t chunk = 0;
    for (std::size_t size : sizes) {
        Bytes data(size);
        for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
        cache->put(A, chunk, data, CacheClass::normal);
        EXPECT_EQ(cache->get(A, chunk), data) << size;
        // The file is the chunk and nothing else, with no header or padding up to a page.
        EXPECT_EQ(fs::file_size(chunkFile(A, std::to_string(chunk) + ".normal")), size);
        chunk += 1;
    }
    EXPECT_TRUE(fs::is_empty(dir / ".tmp"));
}

// A chunk is written through the page cache, so that reading it back soon
// (a file read a second time) comes from memory, not from the device.
TEST_F(DiskChunkCacheTest, AWrittenChunkStaysInThePageCache) {
    auto cache = open({64 << 20, 64 << 20});
    // The shift binds before the bit-or, so this is 4 MiB plus 28 bytes; with 4096-byte pages that
    // makes 1025 pages, the last holding only 28 bytes.
    const Bytes data(4 << 20 | 28, 7);
    cache->put(A, 0, data, CacheClass::normal);
    const fs::path file = chunkFile(A, "0.normal");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Mapping the file reads none of it, and mincore only reports which pages are in memory. The
    // check must therefore come before the get() at the end, which would itself bring the file in.
    void* mapped = ::mmap(nullptr, data.size(), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounded up, because mincore writes one byte for each page, a partly filled last page
    // included.
    std::vector<unsigned char> resident((data.size() + page - 1) / page);
    ASSERT_EQ(::mincore(mapped, data.size(), resident.data()), 0);
    ::munmap(mapped, data.size());
    // Only the lowest bit of each entry is defined, so the others are masked off.
    EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char flag) { return (flag & 1) != 0; }),
              static_cast<std::ptrdiff_t>(resident.size()));
    EXPECT_EQ(cache->get(A, 0), data);
}

TEST_F(DiskChunkCacheTest, AClosedCacheWritesNothingAndAnswersAsEmpty) {
    auto cache = open();
    cache->put(A, 0, bytes(4), CacheClass::normal);
    cache->close();
    // Closing twice is allowed and changes nothing.
    cache->close();
    EXPECT_TRUE(cache->isClosed());
    EXPECT_EQ(cache->get(A, 0), std::nullopt);
    EXPECT_FALSE(cache->contains(A, 0));

    // Its owner removed the folder; a fetch that outlived its reader ends now.
    fs::remove_all(dir);
    cache->put(B, 1, bytes(4), CacheClass::normal);
    // Reclassifying and removing must also return quietly with the folder gone; an exception from
    // one of them would fail the test.
    cache->reclassify(A, std::vector<std::uint64_t>{0}, CacheClass::pinned);
    cache->remove(A);
    cache->remove(A, 0);
    EXPECT_FALSE(fs::exists(dir)) << "nothing is made again";
}

TEST_F(DiskChunkCacheTest, PutUnderAnotherClassMovesTheChunk) {
    auto cache = open();
    cache->put(A, 7, bytes(10), CacheClass::normal);
    // The two classes have different file names, so the new file does not overwrite the old one.
    // The old one has to be deleted and its 10 bytes taken off, leaving 12 and not 22.
    cache->put(A, 7, bytes(12), CacheClass::index);
    EXPECT_EQ(names(dir / DiskChunkCache::folderName(A)), std::set<std::string>{"7.index"});
    EXPECT_EQ(cache->usage(), (CacheUsage{0, 12, 0}));
}

TEST_F(DiskChunkCacheTest, EvictsTheLeastRecentlyUsedOfTheClassOnly) {
    auto cache = open({30, 30});
    for (std::uint64_t i = 0; i < 3; ++i) cache->put(A, i, bytes(10), CacheClass::normal);
    cache->put(B, 0, bytes(30), CacheClass::index);
    cache->put(B, 1, bytes(500), CacheClass::pinned);
    EXPECT_TRUE(cache->get(A, 0));       // a use
    EXPECT_TRUE(cache->contains(A, 1));  // not a use
    // The order of use is now 1, 2, 0. Ten more bytes make 40 against a limit of 30, so chunk 1
    // goes and 2, 0, 3 remain.
    cache->put(A, 3, bytes(10), CacheClass::normal);
    EXPECT_FALSE(cache->contains(A, 1));
    // 30 + 15 is 45: dropping chunk 2 leaves 35, still too much, so chunk 0 goes as well and 25
    // bytes stay. One put may evict several chunks.
    cache->put(A, 4, bytes(15), CacheClass::normal);
    EXPECT_FALSE(cache->contains(A, 2));
    EXPECT_FALSE(cache->contains(A, 0));
    EXPECT_TRUE(cache->contains(A, 3));
    EXPECT_TRUE(cache->contains(A, 4));
    EXPECT_EQ(cache->usage(), (CacheUsage{25, 30, 500}));
    // Evicted files are gone from the disk, none left waiting to be deleted.
    EXPECT_EQ(names(dir / DiskChunkCache::folderName(A)), (std::set<std::string>{"3.normal", "4.normal"}));
    EXPECT_TRUE(fs::is_empty(dir / ".tmp"));

    // Lowering the limit evicts at once, without waiting for the next put, and leaves the index
    // limit and the other classes alone.
    cache->setNormalLimit(0);
    EXPECT_EQ(cache->usage(), (CacheUsage{0, 30, 500}));
    EXPECT_EQ(cache->currentLimits(), (CacheLimits{0, 30}));
    EXPECT_FALSE(fs::exists(dir / DiskChunkCache::folderName(A) / "3.normal"));
    EXPECT_TRUE(fs::is_empty(dir / ".tmp"));
}

TEST_F(DiskChunkCacheTest, FilesDeletedBehindItsBackAreDropped) {
    auto cache = open();
    cache->put(A, 0, bytes(10), CacheClass::normal);
    cache->put(A, 1, bytes(10), CacheClass::normal);
    fs::remove(chunkFile(A, "0.normal"));
    fs::remove(chunkFile(A, "1.normal"));
    // Both kinds of lookup have to notice a lost file, get() for chunk 0 and contains() for chunk
    // 1, and the 20 bytes must leave the totals.
    EXPECT_EQ(cache->get(A, 0), std::nullopt);
    EXPECT_FALSE(cache->contains(A, 1));
    EXPECT_EQ(cache->usage(), CacheUsage{});
}

// Takes a chunk in pieces of `pieceSize` into a buffer of its own, noting
// every call; refuses chunks of `refusedSize`.
struct PieceReceiver : ChunkReceiver {
    std::size_t pieceSize = 1;
    // While unset it equals no size, so nothing is refused.
    std::optional<std::uint64_t> refusedSize;
    std::vector<std::uint64_t> begins;
    std::vector<std::uint64_t> offsets;
    Bytes data;

    // The size is noted before the refusal, so a refused chunk still shows in begins. Offsets are
    // cleared, so they describe the latest accepted chunk only.
    void begin(std::uint64_t size) override {
        begins.push_back(size);
        if (size == refusedSize) throw std::runtime_error("refused");
        data.assign(size, 0);
        offsets.clear();
    }
    // The last piece is cut to what is left: 1000 bytes in pieces of 7 end with 6 bytes at offset
    // 994.
    std::span<std::uint8_t> space(std::uint64_t offset) override {
        offsets.push_back(offset);
        return std::span(data).subspan(offset, std::min<std::uint64_t>(pieceSize, data.size() - offset));
    }
    // Relies on a space() call having come first. The piece must start where that call pointed,
    // which shows the bytes were read straight into the receiver's buffer.
    void took(std::span<std::uint8_t> piece) override { EXPECT_EQ(piece.data(), data.data() + offsets.back()); }
};

TEST_F(DiskChunkCacheTest, ReadHandsTheFileOverInTheReceiversPiecesInOrder) {
    auto cache = open({1 << 20, 1 << 20});
    Bytes data(1000);
    std::mt19937 random(5);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    cache->put(A, 0, data, CacheClass::normal);
    cache->put(A, 1, {}, CacheClass::index);
    // One byte at a time, an uneven division, one byte left over, an exact fit, and more room than
    // the chunk needs.
    for (std::size_t pieceSize :
         {std::size_t{1}, std::size_t{7}, std::size_t{999}, std::size_t{1000}, std::size_t{4096}}) {
        SCOPED_TRACE(pieceSize);
        PieceReceiver receiver;
        receiver.pieceSize = pieceSize;
        ASSERT_TRUE(cache->read(A, 0, receiver));
        EXPECT_EQ(receiver.begins, std::vector<std::uint64_t>{1000});
        EXPECT_EQ(receiver.data, data);
        std::vector<std::uint64_t> offsets;
        // Pieces of 999 give offsets 0 and 999, while 1000 and 4096 give only 0: no further space
        // is asked for once the chunk is complete.
        for (std::uint64_t at = 0; at < 1000; at += pieceSize) offsets.push_back(at);
        EXPECT_EQ(receiver.offsets, offsets);
    }
    // An empty chunk is still announced, with size 0, but no space is asked for.
    PieceReceiver empty;
    EXPECT_TRUE(cache->read(A, 1, empty));
    EXPECT_EQ(empty.begins, std::vector<std::uint64_t>{0});
    EXPECT_TRUE(empty.offsets.empty());
}

// A read answers as get() does: a use, a miss for what is not there (the
// entry of a vanished file dropped), nothing once closed; a chunk the
// receiver refuses stays for the caller to judge.
TEST_F(DiskChunkCacheTest, ReadMissesAsGetDoesAndLeavesARefusedChunkInPlace) {
    auto cache = open({20, 20});
    cache->put(A, 0, bytes(10, 1), CacheClass::normal);
    cache->put(A, 1, bytes(10, 2), CacheClass::normal);
    PieceReceiver receiver;
    receiver.pieceSize = 3;
    EXPECT_TRUE(cache->read(A, 0, receiver));  // now 1 is the least recently used
    cache->put(A, 2, bytes(10, 3), CacheClass::normal);
    EXPECT_TRUE(cache->contains(A, 0));
    EXPECT_FALSE(cache->contains(A, 1));

    PieceReceiver absent;
    EXPECT_FALSE(cache->read(B, 0, absent));
    // On a miss the receiver is not touched, so a caller can go on to fill it from elsewhere.
    EXPECT_TRUE(absent.begins.empty());

    PieceReceiver refusing;
    refusing.refusedSize = 10;
    // The receiver's exception passes through read() to the caller, and the get() after it finds
    // the entry and file intact.
    EXPECT_THROW(cache->read(A, 2, refusing), std::runtime_error);
    EXPECT_EQ(cache->get(A, 2), bytes(10, 3));

    fs::remove(chunkFile(A, "2.normal"));
    PieceReceiver vanished;
    EXPECT_FALSE(cache->read(A, 2, vanished));
    // Chunk 1 was evicted and chunk 2 has just been dropped, so only the 10 bytes of chunk 0
    // count.
    EXPECT_EQ(cache->usage(), (CacheUsage{10, 0, 0}));

    cache->close();
    PieceReceiver closed;
    EXPECT_FALSE(cache->read(A, 0, closed));
    EXPECT_TRUE(closed.begins.empty());
}

TEST_F(DiskChunkCacheTest, Reclassify) {
    auto cache = open({20, 100});
    cache->put(A, 0, bytes(10), CacheClass::pinned);
    cache->put(A, 1, bytes(10), CacheClass::normal);
    cache->put(A, 2, bytes(30), CacheClass::pinned);
    std::vector<std::uint64_t> same{1, 9};
    cache->reclassify(A, same, CacheClass::normal);  // already normal, and not cached
    EXPECT_EQ(cache->usage(), (CacheUsage{10, 0, 40}));

    // Chunk 0 keeps its older recency in its new class, so it goes first.
    std::vector<std::uint64_t> chunks{0, 2};
    cache->reclassify(A, chunks, CacheClass::normal);
    EXPECT_FALSE(cache->contains(A, 2));  // larger than the normal limit: deleted
    EXPECT_FALSE(fs::exists(chunkFile(A, "2.pinned")));
    EXPECT_TRUE(fs::exists(chunkFile(A, "0.normal")));
    // Chunk 0 joined chunk 1 and fills the limit of 20; the 30 bytes of chunk 2 are gone from
    // pinned without being added to normal.
    EXPECT_EQ(cache->usage(), (CacheUsage{20, 0, 0}));
    cache->put(A, 3, bytes(10), CacheClass::normal);
    EXPECT_FALSE(cache->contains(A, 0));
    EXPECT_TRUE(cache->contains(A, 1));
}

// A record comes back with the range asked for, goes with its chunk to
// another class and after a reopening (held in memory once read), and is
// gone once the chunk is put again without one; a chunk without a record is
// a miss that leaves the copy in place, one shorter than the range is
// dropped.
TEST_F(DiskChunkCacheTest, ASegmentRecordStaysWithItsChunkFile) {
    auto cache = open({1000, 1000});
    Bytes data(100);
    // Each byte equals its position, so a slice read from the wrong offset cannot match.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    const Bytes record{1, 2, 3, 4, 5};
    cache->putRecorded(A, 0, data, CacheClass::normal, record);
    std::uint8_t probe[1];
    // A size of 0 asks only for the attribute's length and copies nothing. Only a file system
    // without attributes skips the test; another failure lets it run on and fail.
    if (::getxattr(chunkFile(A, "0.normal").c_str(), DiskChunkCache::recordAttribute, probe, 0) < 0 && errno == ENOTSUP)
        GTEST_SKIP() << "this file system keeps no extended attributes";
    // The output must be as long as the range. No value stands for both a miss and a missing
    // record, so the checks that tell them apart call readSegments directly.
    auto readBack = [&](DiskChunkCache& from, std::uint64_t chunk, HalfOpenRange<std::uint64_t> range) {
        Bytes got;
        Bytes out(range.count());
        if (from.readSegments(A, chunk, range, got, out) != ChunkCache::SegmentRead::read)
            return std::optional<std::pair<Bytes, Bytes>>();
        return std::optional(std::pair(got, out));
    };
    const auto expected = std::pair(record, Bytes(data.begin() + 10, data.begin() + 40));
    EXPECT_EQ(readBack(*cache, 0, {10, 40}), expected);
    EXPECT_EQ(cache->get(A, 0), data);  // the file is the chunk alone
    std::vector<std::uint64_t> chunks{0};
    cache->reclassify(A, chunks, CacheClass::pinned);
    EXPECT_EQ(readBack(*cache, 0, {10, 40}), expected);
    // Reset first: a plain assignment would construct the new cache while the old one still had
    // the folder open.
    cache.reset();
    cache = open({1000, 1000});
    EXPECT_EQ(readBack(*cache, 0, {10, 40}), expected);
    // Read once, the record is held with the index: the file's is not read again.
    ASSERT_EQ(::removexattr(chunkFile(A, "0.pinned").c_str(), DiskChunkCache::recordAttribute), 0);
    EXPECT_EQ(readBack(*cache, 0, {10, 40}), expected);

    // Put without a record, the chunk also returns from pinned to normal, which is why the file is
    // 0.normal from here on.
    cache->put(A, 0, data, CacheClass::normal);
    Bytes got, out(30);
    EXPECT_EQ(cache->readSegments(A, 0, {10, 40}, got, out), ChunkCache::SegmentRead::unrecorded);
    EXPECT_EQ(cache->readSegments(A, 1, {10, 40}, got, out), ChunkCache::SegmentRead::miss);
    // A record given later goes to the file and the index.
    cache->keepRecord(A, 0, record);
    // Removing the attribute succeeds only if keepRecord wrote it to the file, and the read that
    // follows can then only be served from the index.
    ASSERT_EQ(::removexattr(chunkFile(A, "0.normal").c_str(), DiskChunkCache::recordAttribute), 0);
    EXPECT_EQ(readBack(*cache, 0, {10, 40}), expected);
    cache.reset();
    cache = open({1000, 1000});
    // The index copy went with the old cache and the attribute was removed, so the chunk is there
    // but has no record.
    EXPECT_EQ(cache->readSegments(A, 0, {10, 40}, got, out), ChunkCache::SegmentRead::unrecorded);
    cache->keepRecord(A, 0, record);
    cache.reset();
    cache = open({1000, 1000});
    EXPECT_EQ(readBack(*cache, 0, {10, 40}), expected);
    cache->put(A, 0, data, CacheClass::normal);
    EXPECT_TRUE(cache->contains(A, 0));
    cache->putRecorded(A, 0, data, CacheClass::normal, record);
    // The chunk has 100 bytes and the range ends at 101, one past it, so the copy counts as
    // damaged and is dropped whole.
    EXPECT_EQ(readBack(*cache, 0, {90, 101}), std::nullopt);
    EXPECT_FALSE(cache->contains(A, 0));
}

TEST_F(DiskChunkCacheTest, RemoveDropsAWholeObject) {
    auto cache = open();
    cache->remove(B);  // nothing cached: no error
    cache->put(A, 0, bytes(10), CacheClass::normal);
    cache->put(A, 1, bytes(10), CacheClass::pinned);
    cache->put(B, 0, bytes(10), CacheClass::index);
    cache->remove(A);
    // Chunks of both classes go, and the object's folder with them; the other object keeps its 10
    // bytes.
    EXPECT_FALSE(fs::exists(dir / DiskChunkCache::folderName(A)));
    EXPECT_EQ(cache->usage(), (CacheUsage{0, 10, 0}));
    EXPECT_TRUE(fs::is_empty(dir / ".tmp"));
    cache->remove(B, 0);
    EXPECT_EQ(cache->usage(), CacheUsage{});
}

TEST_F(DiskChunkCacheTest, ReopeningRebuildsTheIndexAndRemovesJunk) {
    // The temporary cache is destroyed at the end of this statement, so the files below are
    // changed while no cache is open. It has also made the marker and the .tmp folder that the
    // test needs.
    open()->put(A, 1, bytes(3), CacheClass::normal);
    fs::path a = dir / DiskChunkCache::folderName(A);
    // Two files claim chunk 7. The one with the later modification time wins and the other is
    // deleted.
    writeFile(a / "7.normal", "old");
    writeFile(a / "7.index", "newer");
    setModified(a / "7.normal", 1000);
    setModified(a / "7.index", 2000);
    // None of these is a number followed by a known class; the last number is 2^64, one more than
    // a 64-bit chunk number can hold.
    for (auto junk : {"7.tmp", "x.normal", "7", "7.normal.bak", "18446744073709551616.normal"}) writeFile(a / junk);
    fs::create_directory(a / "9.normal");
    // The sign is accepted when the number is read, and the file is renamed to 8.pinned, the name
    // under which chunk 8 is looked up.
    writeFile(a / "+8.pinned", "plus");
    fs::create_directories(dir / "empty-object");
    writeFile(dir / "top-level-file");
    writeFile(dir / ".tmp" / "half-written");

    auto cache = open();
    EXPECT_EQ(names(a), (std::set<std::string>{"1.normal", "7.index", "8.pinned"}));
    EXPECT_FALSE(fs::exists(dir / "empty-object"));
    EXPECT_TRUE(fs::exists(dir / "top-level-file"));
    EXPECT_TRUE(fs::is_empty(dir / ".tmp"));
    // 3 bytes from the first put, 5 from "newer" and 4 from "plus".
    EXPECT_EQ(cache->usage(), (CacheUsage{3, 5, 4}));
    EXPECT_EQ(cache->get(A, 7), toBytes("newer"));
    EXPECT_EQ(cache->get(A, 8), toBytes("plus"));
}

TEST_F(DiskChunkCacheTest, AFolderWithoutTheMarkerIsLeftUntouched) {
    fs::path someone = dir / "someone's-folder";
    fs::create_directories(someone);
    writeFile(someone / "notes.txt");
    // A plain file where the staging folder would go: opening must refuse before it replaces this.
    writeFile(dir / ".tmp");
    try {
        open();
        ADD_FAILURE() << "opened a folder that is not a cache";
    } catch (const ChunkCacheError& error) {
        EXPECT_EQ(error.kind(), ChunkCacheError::Case::foreignFolder);
    }
    EXPECT_TRUE(fs::exists(someone / "notes.txt"));
    EXPECT_TRUE(fs::is_regular_file(dir / ".tmp"));
    // A marker left here would make the next opening accept the folder as a cache and clean it.
    EXPECT_FALSE(fs::exists(dir / DiskChunkCache::markerName));

    // An empty folder becomes a cache.
    fs::path fresh = root / "fresh";
    fs::create_directories(fresh);
    DiskChunkCache cache(fresh, {10, 10});
    EXPECT_TRUE(fs::exists(fresh / DiskChunkCache::markerName));
}

TEST_F(DiskChunkCacheTest, SymbolicLinksAreNeverFollowedWhenCleaning) {
    fs::path outside = root / "outside";
    fs::create_directories(outside);
    writeFile(outside / "precious");
    open();
    // One link is a folder at the top level, the other has a valid chunk name inside an object
    // folder; following either would reach the file outside.
    fs::create_directory_symlink(outside, dir / "linked");
    fs::create_directories(dir / "obj");
    fs::create_symlink(outside / "precious", dir / "obj" / "3.normal");
    auto cache = open();
    EXPECT_TRUE(fs::exists(outside / "precious"));
    // Asks about the link itself. A plain exists() would follow it and be true, as its target is
    // still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "obj" / "3.normal")));
    EXPECT_EQ(cache->usage(), CacheUsage{});
}

TEST_F(DiskChunkCacheTest, AfterReopeningTheLastReadChunkIsEvictedLast) {
    {
        auto cache = open();
        for (std::uint64_t i = 0; i < 3; ++i) cache->put(A, i, bytes(10), CacheClass::normal);
        // The puts came too close together to rely on their times, so distinct old ones are set;
        // the read then moves chunk 0 from oldest to newest.
        setModified(chunkFile(A, "0.normal"), 1000);
        setModified(chunkFile(A, "1.normal"), 2000);
        setModified(chunkFile(A, "2.normal"), 3000);
        EXPECT_TRUE(cache->get(A, 0));  // the file's time becomes now
    }
    // 30 bytes meet a limit of 20, so opening itself evicts the oldest, chunk 1 with time 2000.
    // The lower limit then takes chunk 2, with time 3000.
    auto cache = open({20, 100});
    EXPECT_FALSE(cache->contains(A, 1));
    cache->setNormalLimit(10);
    EXPECT_TRUE(cache->contains(A, 0));
    EXPECT_FALSE(cache->contains(A, 2));
}

// The file's time is what recency is rebuilt from: a read marks a chunk
// used unless it was marked within the last minute, whichever way it reads.
TEST_F(DiskChunkCacheTest, AReadMarksItsChunkUsedUnlessItWasMarkedAMomentAgo) {
    auto cache = open();
    cache->put(A, 0, bytes(10), CacheClass::normal);
    auto modified = [&] {
        struct stat info {};
        EXPECT_EQ(::stat(chunkFile(A, "0.normal").c_str(), &info), 0);
        return info.st_mtim.tv_sec;
    };
    struct Case {
        const char* name;
        bool pieces;
        std::time_t age;
        bool marked;
    };
    // The cases share one chunk, so the third must be marked although the first marked it moments
    // before: what decides is the time on the file, not the cache's memory of its last mark.
    for (const auto& c : {Case{"get, an hour old", false, 3600, true}, Case{"get, 5 s old", false, 5, false},
                          Case{"read, an hour old", true, 3600, true}, Case{"read, 5 s old", true, 5, false}}) {
        SCOPED_TRACE(c.name);
        const std::time_t before = std::time(nullptr) - c.age;
        setModified(chunkFile(A, "0.normal"), before);
        if (c.pieces) {
            PieceReceiver receiver;
            receiver.pieceSize = 4;
            ASSERT_TRUE(cache->read(A, 0, receiver));
        } else {
            ASSERT_TRUE(cache->get(A, 0));
        }
        // The marked case allows 5 seconds for a slow run; the unmarked one must match to the
        // second.
        if (c.marked)
            EXPECT_GE(modified(), std::time(nullptr) - 5);
        else
            EXPECT_EQ(modified(), before);
    }
}

TEST_F(DiskChunkCacheTest, NormalLimitFollowsTheBudget) {
    constexpr std::uint64_t reserve = 10ull << 30;
    // The budget's callback captures this variable by reference, so assigning to it later changes
    // how much free space the cache sees.
    std::optional<std::uint64_t> free = reserve + 100;
    auto budget =
        std::make_shared<CacheBudgetController>(CacheBudget(), 1, std::chrono::seconds(30), [&] { return free; });
    auto cache = open({1000, 100}, budget);
    // The 100 bytes above the reserve take the place of the 1000 passed to open().
    EXPECT_EQ(cache->currentLimits().normalLimit, 100u);
    cache->put(A, 0, bytes(10), CacheClass::normal);
    cache->put(A, 1, bytes(10), CacheClass::pinned);
    EXPECT_EQ(cache->usage(), (CacheUsage{10, 0, 10}));

    free = reserve - 50;  // someone else filled the volume
    cache->put(A, 2, bytes(10), CacheClass::normal);
    EXPECT_EQ(cache->currentLimits().normalLimit, 0u);
    // With free space below the reserve the limit is 0, so the chunk just put goes as well as the
    // older one; the pinned chunk stays.
    EXPECT_EQ(cache->usage(), (CacheUsage{0, 0, 10}));

    free = reserve + 100;
    cache->noteWorkingFile(5);  // raises the working file: recomputed
    EXPECT_EQ(cache->currentLimits().normalLimit, 100u);
    EXPECT_EQ(cache->refreshBudget(), 100u);
}

// On a busy disk a rename can take hundreds of milliseconds, and every read
// asks the index before anything else: a lookup must never wait for a file
// that is being placed, moved or taken away.
TEST_F(DiskChunkCacheTest, LookupsDoNotWaitForFilesBeingMoved) {
    auto cache = open({100, 100});
    cache->put(A, 0, bytes(4, 7), CacheClass::normal);
    cache->put(A, 2, bytes(4, 8), CacheClass::normal);

    // The moves are held up, as a slow disk would: the put writes its file,
    // then waits to place it.
    std::unique_lock held(DiskChunkCacheProbe::movesLock(*cache));
    std::jthread writer([&] { cache->put(A, 1, bytes(4, 9), CacheClass::normal); });
    // Run on a thread of its own: a deferred task would not start until get(), and the timed wait
    // would say nothing.
    auto lookups = std::async(std::launch::async, [&] {
        EXPECT_EQ(cache->get(A, 0), bytes(4, 7));
        EXPECT_TRUE(cache->contains(A, 2));
        EXPECT_FALSE(cache->get(B, 0));
        // True whether or not the writer has reached the lock: a chunk is neither found nor
        // counted, here 4 + 4 bytes, until its file is in place.
        EXPECT_FALSE(cache->contains(A, 1));
        EXPECT_EQ(cache->usage().normal, 8u);
    });
    const bool answered = lookups.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Released before the checks and joins. If a lookup did wait for this lock, joining first
    // would hang the test instead of failing it.
    held.unlock();
    EXPECT_TRUE(answered) << "a lookup waited for a move";
    writer.join();
    lookups.get();
    EXPECT_EQ(cache->get(A, 1), bytes(4, 9));
    EXPECT_EQ(names(dir / ".tmp"), std::set<std::string>{});
}

// Many threads on few chunks: afterwards the totals must match the files on
// disk, every answer must be a chunk that was put, and reopening must agree.
TEST_F(DiskChunkCacheTest, StressThirtyTwoThreads) {
    auto cache = open({400, 200});
    const ObjectID objects[] = {A, B, ObjectID("c"), ObjectID("d")};
    std::vector<std::jthread> threads;
    // Counted in an atomic and checked once at the end, so the threads share no other state of the
    // test.
    std::atomic<int> badReads{0};
    for (int t = 0; t < 32; ++t) {
        threads.emplace_back([&, t] {
            // Seeded by thread number, so each thread makes the same choices in every run, though
            // their interleaving differs.
            std::mt19937 random(t);
            for (int i = 0; i < 300; ++i) {
                const ObjectID& object = objects[random() % 4];
                std::uint64_t chunk = random() % 16;
                // Depends on the chunk number alone, from 1 for chunk 0 to 106 for chunk 15, so
                // bytes of another chunk are recognised whichever put or class they came from.
                auto fill = static_cast<std::uint8_t>(chunk * 7 + 1);
                auto cacheClass = allCacheClasses[random() % 3];
                switch (random() % 8) {
                    case 0:
                    case 1:
                    case 2:
                        // Lengths run from 0 to 63. With 64 object and chunk pairs the total can
                        // far exceed the limits, so eviction runs alongside the other calls.
                        cache->put(object, chunk, bytes(random() % 64, fill), cacheClass);
                        break;
                    case 3:
                    case 4:
                        if (auto data = cache->get(object, chunk))
                            for (auto b : *data)
                                if (b != fill) ++badReads;
                        break;
                    case 5:
                        cache->contains(object, chunk);
                        break;
                    case 6: {
                        // The chunk and its neighbour, wrapping from 15 to 0, so a call handles
                        // two chunks that other threads may be changing.
                        std::vector<std::uint64_t> chunks{chunk, (chunk + 1) % 16};
                        cache->reclassify(object, chunks, cacheClass);
                        break;
                    }
                    case 7:
                        if (random() % 4 == 0)
                            cache->remove(object);
                        else
                            cache->remove(object, chunk);
                        break;
                }
            }
        });
    }
    // Destroying a jthread joins it, so the counts and the folder are at rest from here on.
    threads.clear();
    EXPECT_EQ(badReads, 0);

    CacheUsage onDisk;
    for (auto& folder : fs::directory_iterator(dir)) {
        // Passes over plain files at the top level, such as the marker, and the staging folder.
        if (!folder.is_directory() || folder.path().filename() == ".tmp") continue;
        for (auto& file : fs::directory_iterator(folder)) {
            auto name = file.path().extension().string();
            auto size = fs::file_size(file);
            if (name == ".normal") onDisk.normal += size;
            if (name == ".index") onDisk.index += size;
            if (name == ".pinned") onDisk.pinned += size;
        }
    }
    auto usage = cache->usage();
    EXPECT_EQ(usage, onDisk);
    EXPECT_LE(usage.normal, 400u);
    EXPECT_LE(usage.index, 200u);
    EXPECT_TRUE(fs::is_empty(dir / ".tmp"));
    cache.reset();
    // Opened with the same limits, so the index rebuilt from the files has nothing to evict and
    // must reach the same totals.
    EXPECT_EQ(open({400, 200})->usage(), usage);
}

}  // namespace
}  // namespace tarnu
