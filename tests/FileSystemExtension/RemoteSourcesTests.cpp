/*
 * Exercises ByteSource implementations end to end: a local file, and a remote object read in 4 MiB
 * chunks through HTTP ranges. The remote tests run against an in-process server that records every
 * Range header and can hold its answers, so a test can check which chunks were asked for and in
 * what order. Sources answer through completions, which readFrom turns into a blocking call. Bytes
 * are checked against a position-dependent pattern, and failures against errno values and the text
 * of the range log.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "FileSystemExtension/RemoteSources.h"
#include "support/FaultStub.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

constexpr std::uint64_t MiB = 1048576;

// The i / 4096 term shifts the pattern by one for each 4 KiB block: byte 0 is 0 and byte 4096 is
// 1. Data returned from the wrong block therefore does not compare equal, which a plain i * 7
// would let through, as it repeats every 256 bytes.
Bytes patternBytes(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 4096) & 0xff);
    return bytes;
}

// Blocks until the completion runs. The completion refers to the local promise, which works
// because this function waits for the result before it returns. A source that does not call back
// hangs the test, and one that calls back twice makes set_value throw.
ReadResult readFrom(ByteSource& source, std::uint64_t offset, std::int64_t length) {
    std::promise<ReadResult> promise;
    auto future = promise.get_future();
    source.read(offset, length, [&](ReadResult result) { promise.set_value(std::move(result)); });
    return future.get();
}

// A file that cannot be opened reads as an empty string, so a search in a missing log simply finds
// nothing.
std::string contentOf(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LocalFileSource, ReadsStopAtTheConfiguredSizeAndTheFilesEnd) {
    test::TemporaryFolder folder;
    { std::ofstream(folder.path() / "icon") << "0123456789"; }
    // The file holds 10 bytes. One source claims more than that and one claims less, so each of
    // the two limits gets to be the one that cuts a read.
    LocalFileSource larger(folder.path() / "icon", 16);
    LocalFileSource smaller(folder.path() / "icon", 4);
    struct Case {
        LocalFileSource* source;
        std::uint64_t offset;
        std::int64_t length;
        std::string expected;
    };
    // Reading 100 bytes at 6 gives the 4 that are left. Offset 12 lies inside the configured 16
    // but past the file's 10 bytes, and must give an empty success rather than an error. With the
    // configured size 4, a read at 2 stops after "23" although the file goes on.
    const std::vector<Case> cases = {
        {&larger, 2, 4, "2345"}, {&larger, 6, 100, "6789"}, {&larger, 12, 4, ""},
        {&larger, 16, 4, ""},    {&smaller, 2, 100, "23"},  {&smaller, 0, 0, ""},
    };
    for (const auto& c : cases) {
        auto result = readFrom(*c.source, c.offset, c.length);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(std::string(result->begin(), result->end()), c.expected) << c.offset << "+" << c.length;
    }
    try {
        // The constructor itself must throw. If opening were put off until the first read, FAIL
        // would be reached.
        LocalFileSource missing(folder.path() / "nothing", 1);
        FAIL() << "opened a missing file";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}

// Same formula as patternBytes, for a single position, so a large object needs no buffer. i * 7
// repeats every 256 bytes and i / 4096 every 256 blocks, which makes the whole period 256 * 4096 =
// 1048576 bytes.
std::uint8_t patternAt(std::uint64_t i) { return static_cast<std::uint8_t>((i * 7 + i / 4096) & 0xff); }

// An object served with ranges as the object store does: `stored` when the
// test sets it, else `size` bytes of the pattern made on the fly. Requests
// can be held until the test releases them.
class RangedObjectServer {
  public:
    // Returns once the server is running, so a test can send requests at once and the destructor's
    // stop finds a running server. The port is bound before the thread starts, which lets url()
    // read port_ without a lock.
    RangedObjectServer() {
        // Stopping waits for idle kept-alive connections: close after each answer.
        server_.set_keep_alive_max_count(1);
        server_.Get("/obj", [this](const httplib::Request& request, httplib::Response& response) {
            const auto range = request.get_header_value("Range");
            // httplib would cut the range out of the body again on its own.
            const_cast<httplib::Request&>(request).ranges.clear();
            {
                // The range is recorded before the wait, so waitForRequests also sees requests
                // that are being held. The wait gives up the lock, which lets ranges() and
                // release() in meanwhile.
                std::unique_lock guard(lock_);
                ranges_.push_back(range);
                released_.wait(guard, [&] { return !holding_; });
            }
            std::uint64_t first = 0, last = 0;
            const std::uint64_t total = stored.empty() ? size : stored.size();
            // Both ends must be given and the last byte is inclusive. A range reaching past the
            // object is answered with 416 instead of being shortened, so a source that miscounts
            // the end of the file fails its read.
            if (std::sscanf(range.c_str(), "bytes=%lu-%lu", &first, &last) != 2 || last < first || last >= total) {
                response.status = 416;
                return;
            }
            std::string body;
            body.reserve(last - first + 1);
            if (!stored.empty()) {
                body.assign(stored.begin() + first, stored.begin() + last + 1);
            } else {
                // The pattern repeats every MiB.
                static const std::string period = [] {
                    std::string bytes(MiB, '\0');
                    for (std::uint64_t i = 0; i < MiB; ++i) bytes[i] = static_cast<char>(patternAt(i));
                    return bytes;
                }();
                // Each pass copies up to the next MiB boundary or the end of the range. For bytes
                // 1048570 to 1048580 the first pass takes min(6, 11) = 6 bytes from the end of the
                // period, the second takes 5 from its start.
                for (std::uint64_t at = first; at <= last;) {
                    const auto n = std::min<std::uint64_t>(MiB - at % MiB, last + 1 - at);
                    body.append(period, at % MiB, n);
                    at += n;
                }
            }
            response.status = 206;
            response.set_content(body, "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    // Held handlers must be let go first: a handler still waiting on released_ would keep the
    // server thread from finishing, and join would not return.
    ~RangedObjectServer() {
        release();
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/obj"; }
    void hold() {
        std::lock_guard guard(lock_);
        holding_ = true;
    }
    void release() {
        {
            std::lock_guard guard(lock_);
            holding_ = false;
        }
        released_.notify_all();
    }
    // Returns a copy taken under the lock, as handlers may add to the list while a test compares
    // it.
    std::vector<std::string> ranges() const {
        std::lock_guard guard(lock_);
        return ranges_;
    }
    std::size_t count(const std::string& range) const {
        auto asked = ranges();
        return static_cast<std::size_t>(std::count(asked.begin(), asked.end(), range));
    }
    // Counts requests that have arrived, not those answered, so it works while the server is
    // holding. There is no time limit.
    void waitForRequests(std::size_t count) const {
        while (ranges().size() < count) std::this_thread::yield();
    }

    // Set before the first request.
    Bytes stored;
    // Length of the pattern object; ignored when stored is not empty.
    std::uint64_t size = 0;

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex lock_;
    std::condition_variable released_;
    bool holding_ = false;             // guarded by lock_
    std::vector<std::string> ranges_;  // guarded by lock_
};

class HTTPRangeSourceTest : public ::testing::Test {
  protected:
    test::TemporaryFolder folder;
    std::shared_ptr<RangeLog> log = std::make_shared<RangeLog>(folder.path() / "ranges.log");
    RangedObjectServer store;

    std::shared_ptr<HTTPRangeSource> source(std::uint64_t size, std::optional<ChunkCipher> cipher = std::nullopt) {
        return std::make_shared<HTTPRangeSource>(store.url(), size, log, std::move(cipher), true);
    }
    static Bytes expected(std::uint64_t offset, std::uint64_t length) {
        Bytes bytes(length);
        for (std::uint64_t i = 0; i < length; ++i) bytes[i] = patternAt(offset + i);
        return bytes;
    }
};

// The 9 MiB object has chunks of 4, 4 and 1 MiB. One byte at 4 MiB fetches chunk 1 whole, then the
// short chunk 2 ahead of it, whose range ends at 9437183, the object's last byte.
TEST_F(HTTPRangeSourceTest, ReadsTheCoveringChunksThenOneAhead) {
    store.size = 9 * MiB;
    auto file = source(store.size);

    // A read at the end of the file or of no length is answered empty without asking the server.
    EXPECT_EQ(readFrom(*file, store.size, 10)->size(), 0u);
    EXPECT_EQ(readFrom(*file, 5, 0)->size(), 0u);
    EXPECT_TRUE(store.ranges().empty());

    auto one = readFrom(*file, 4 * MiB, 1);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(*one, expected(4 * MiB, 1));
    store.waitForRequests(2);
    EXPECT_EQ(store.ranges(), (std::vector<std::string>{"bytes=4194304-8388607", "bytes=8388608-9437183"}));

    // Across two chunks, both in memory (or joined) once the last one is in:
    // no further request, and the last chunk has nothing ahead of it.
    auto across = readFrom(*file, 8 * MiB - 3, 6);
    ASSERT_TRUE(across) << across.error();
    EXPECT_EQ(*across, expected(8 * MiB - 3, 6));
    EXPECT_EQ(store.ranges().size(), 2u);
}

// The object fits in one chunk, so nothing runs ahead. Holding the answer keeps the first request
// open while the second read arrives; the single recorded range then shows that the second read
// joined it.
TEST_F(HTTPRangeSourceTest, ConcurrentReadsOfOneChunkShareItsRequest) {
    store.size = 2 * MiB;
    auto file = source(store.size);
    store.hold();
    std::promise<ReadResult> first, second;
    file->read(0, 100, [&](ReadResult result) { first.set_value(std::move(result)); });
    file->read(50, 100, [&](ReadResult result) { second.set_value(std::move(result)); });
    store.waitForRequests(1);
    store.release();
    auto a = first.get_future().get();
    auto b = second.get_future().get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, expected(0, 100));
    EXPECT_EQ(*b, expected(50, 100));
    EXPECT_EQ(store.ranges(), std::vector<std::string>{"bytes=0-2097151"});
}

TEST_F(HTTPRangeSourceTest, KeepsOnlyTheLatestChunksInMemory) {
    // Two more chunks than are kept, so the earliest must have gone by the end of the loop while
    // the last is still there.
    const std::uint64_t chunks = HTTPRangeSource::keptChunks + 2;
    store.size = chunks * 4 * MiB;
    auto file = source(store.size);
    // Each read brings its chunk and the next one: after these, 66 chunks have
    // come in and the first ones have been dropped.
    for (std::uint64_t k = 0; k < chunks; ++k) ASSERT_TRUE(readFrom(*file, k * 4 * MiB, 1));
    const std::string firstChunk = "bytes=0-4194303";
    const std::string lastChunk = fmt::format("bytes={}-{}", (chunks - 1) * 4 * MiB, chunks * 4 * MiB - 1);
    EXPECT_EQ(store.count(firstChunk), 1u);
    ASSERT_TRUE(readFrom(*file, 0, 1));
    // The second request shows that chunk 0 had been dropped. The last chunk, read next, must
    // still have been asked for once.
    EXPECT_EQ(store.count(firstChunk), 2u);
    ASSERT_TRUE(readFrom(*file, (chunks - 1) * 4 * MiB + 5, 1));
    EXPECT_EQ(store.count(lastChunk), 1u);
    ASSERT_TRUE(readFrom(*file, 4 * MiB, 1));  // joins what runs ahead of chunk 0
}

// Sealing adds 28 bytes to each chunk, so stored offsets differ from plaintext offsets: chunk 0
// takes bytes 0 to 4194331 and chunk 1 starts at 4194332. The read spans the boundary with 10
// bytes on either side, so both chunks must be opened and joined correctly.
TEST_F(HTTPRangeSourceTest, EncryptedChunksAreOpenedAndAWrongKeyFailsTheRead) {
    auto plain = patternBytes(5 * MiB);
    ChunkLayout layout(plain.size(), static_cast<std::int64_t>(HTTPRangeSource::chunkSize));
    ChunkCipher cipher(SymmetricKey::generate(), UUID::random(), layout);
    store.stored = cipher.seal(ByteView(plain.data(), 4 * MiB), 0);
    Bytes tail = cipher.seal(ByteView(plain.data() + 4 * MiB, MiB), 1);
    store.stored.insert(store.stored.end(), tail.begin(), tail.end());

    auto file = source(plain.size(), cipher);
    auto read = readFrom(*file, 4 * MiB - 10, 20);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, Bytes(plain.begin() + 4 * MiB - 10, plain.begin() + 4 * MiB + 10));
    auto asked = store.ranges();
    // Sorted because the order in which the two requests arrive is not part of what is tested.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"bytes=0-4194331", "bytes=4194332-5242935"}));

    // File id and layout stay the same, so the key is the one thing that can make opening fail.
    auto wrong = source(plain.size(), ChunkCipher(SymmetricKey::generate(), cipher.fileId(), layout));
    EXPECT_EQ(readFrom(*wrong, 0, 10).error(), EIO);
    EXPECT_EQ(readFrom(*wrong, 4 * MiB, 10).error(), EIO);  // the last chunk: nothing runs ahead
    EXPECT_NE(contentOf(folder.path() / "ranges.log").find("AUTH FAILED"), std::string::npos);
    // A cipher laid out in 1024-byte chunks does not match the source's own chunk size and is
    // refused at construction, before any request.
    EXPECT_THROW(HTTPRangeSource(store.url(), 10, log,
                                 ChunkCipher(SymmetricKey::generate(), UUID::random(), ChunkLayout(10, 1024)), true),
                 std::invalid_argument);
}

TEST(HTTPRangeSourceAnswers, OnlyAnExactPartialAnswerServesAChunk) {
    test::TemporaryFolder folder;
    auto log = std::make_shared<RangeLog>(folder.path() / "ranges.log");
    const std::string object = test::FaultStub::pattern(1000);
    const std::string large = test::FaultStub::pattern(12 * MiB);
    struct Case {
        std::uint64_t size;
        test::FaultStub::Answer answer;
    };
    // A 200 is refused even when its body is exactly the bytes wanted, and a 206 is refused when
    // it is one byte short.
    const std::vector<Case> cases = {
        {1000, {.status = 200, .body = object}},
        {1000, {.status = 206, .body = object.substr(0, 999)}},
        {1000, {.status = 404}},
        // The whole of a larger object: cut off past the chunk, not kept. (A
        // one-chunk file, so no read runs ahead past the test.)
        {4 * MiB, {.status = 200, .body = large, .pieceSize = MiB}},
    };
    for (const auto& c : cases) {
        // A new stub and source for each case, so no chunk or answer carries over. The log is
        // shared and is searched once after the loop.
        test::FaultStub stub;
        stub.script("/obj", c.answer);
        auto file = std::make_shared<HTTPRangeSource>(stub.url("/obj"), c.size, log, std::nullopt, false);
        EXPECT_EQ(readFrom(*file, 0, 10).error(), EIO) << c.answer.status;
    }
    const auto logged = contentOf(folder.path() / "ranges.log");
    EXPECT_NE(logged.find("GET chunk 0 bytes=0-999 bad response 200"), std::string::npos);
    EXPECT_NE(logged.find("GET chunk 0 bytes=0-4194303 bad response 200"), std::string::npos) << logged;
}

TEST(HTTPRangeSourcePrefetch, HeadAndForMediaTheTail) {
    test::TemporaryFolder folder;
    auto log = std::make_shared<RangeLog>(folder.path() / "ranges.log");
    auto make = [&](std::uint64_t size, bool prefetch) {
        // No test server stands behind this address. The chunk lists are worked out from size,
        // name and flag alone, and the read at the end is expected to fail.
        return std::make_shared<HTTPRangeSource>("http://127.0.0.1:1/obj", size, log, std::nullopt, prefetch);
    };
    using Chunks = std::vector<std::uint64_t>;
    // 10 MiB makes three chunks, where head and tail overlap and each chunk is listed once. 100
    // MiB makes chunks 0 to 24, and a media file adds the last four, 21 to 24. The upper-case
    // extension counts as media too.
    EXPECT_EQ(make(10 * MiB, true)->openPrefetchChunks("Clip.MOV"), (Chunks{0, 1, 2}));
    EXPECT_EQ(make(100 * MiB, true)->openPrefetchChunks("a.mp4"), (Chunks{0, 21, 22, 23, 24}));
    EXPECT_EQ(make(100 * MiB, true)->openPrefetchChunks("notes.txt"), (Chunks{0}));
    EXPECT_EQ(make(100 * MiB, false)->openPrefetchChunks("a.mp4"), Chunks{});
    EXPECT_EQ(make(0, true)->openPrefetchChunks("a.mp4"), Chunks{});
    auto clip = make(10 * MiB, true);
    clip->opened("Clip.MOV");
    // A read of the whole file joins the prefetches, so none is left running.
    EXPECT_EQ(readFrom(*clip, 0, 10 * MiB).error(), EIO);
    EXPECT_NE(contentOf(folder.path() / "ranges.log").find("open prefetch: chunks 0,1,2\n"), std::string::npos);
}

}  // namespace
}  // namespace tarnu
