/*
 * Checks how Workspace::downloadPlaintext turns a sealed object into a plain file, by one whole
 * read or by ranged requests. The put helper seals a pattern for a ContentRef, places it in the
 * in-memory store and, when asked, behind a loopback RangeServer that store->link then points to.
 * LinkingStore::gets and RangeServer::ranges tell which path ran. Holding and releasing ranges
 * fixes the order of answers, so overlap and cancellation can be tested without relying on network
 * speed.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "TarnuCore/Drive/DriveClientError.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Reencryption/ContentRef.h"
#include "TarnuCore/Reencryption/PlaintextDownload.h"
#include "TarnuCore/Reencryption/ReencryptionError.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/TarnuCryptoError.h"
#include "support/InMemoryObjectStore.h"
#include "support/TemporaryFolder.h"
#include "tests/TarnuCore/ObjectStore/UploadTestData.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t MiB = 1 << 20;

using test::pattern;

// The file key and cipher depend on ref.id, and the layout on its sizes, so download with this
// same ref: calling ref() again makes a new random id.
Bytes sealed(const Vault& vault, const ContentRef& ref, const Bytes& plain) {
    return test::encrypt(ChunkCipher(vault.fileKey(ref.id), ref.id, ChunkLayout(ref.size, ref.chunkSize)), plain);
}

// A missing file gives empty bytes, just like an empty one. The empty-object test therefore uses
// fs::file_size, which throws when there is no file.
Bytes fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One stored object served over loopback with real ranged answers: each
// request's range is logged as it arrives, and answers of chosen ranges are
// held back until the test lets them go (or, unasked, for 20 s, and then
// answered with 500, so a fetch nobody cancelled fails rather than passes).
class RangeServer {
  public:
    explicit RangeServer(Bytes object) : object_(std::move(object)) {
        server_.Get("/object", [this](const httplib::Request& request, httplib::Response& response) {
            // HTTP ranges name their last byte, so upper + 1 gives the half-open end: bytes=0-9
            // arrives as {0, 9} and is logged as {0, 10}.
            auto [lower, upper] = request.ranges.empty() ? std::pair<ssize_t, ssize_t>{0, -1} : request.ranges[0];
            const std::uint64_t end = upper < 0 ? object_.size() : static_cast<std::uint64_t>(upper) + 1;
            const std::uint64_t start = static_cast<std::uint64_t>(lower);
            std::unique_lock guard(mutex_);
            ranges_.emplace_back(start, end);
            changed_.notify_all();
            // wait_for gives up mutex_ while it sleeps, so other requests are logged and answered
            // meanwhile. Stopping also ends the wait and lets the normal answer go out; only the
            // timeout leads to 500.
            if (held_.count(start) &&
                !changed_.wait_for(guard, 20s, [&] { return stopping_ || !held_.count(start); })) {
                response.status = 500;
                return;
            }
            // The body below is already cut to the range. Left in place, the ranges would make
            // httplib cut it again, and a later group's offsets lie beyond its end.
            const_cast<httplib::Request&>(request).ranges.clear();
            response.status = 206;
            response.set_content(std::string(object_.begin() + start, object_.begin() + end),
                                 "application/octet-stream");
        });
        // Binding before the thread starts means port_ is set when the constructor returns. The
        // loop below then waits for the server to run, since httplib's stop() does nothing before
        // that and the destructor's join would hang.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    // Held handlers must be woken first, because the listening thread ends only after its workers
    // do. Setting the flag under mutex_ keeps a handler from missing it between its check and its
    // sleep.
    ~RangeServer() {
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/object"; }
    void hold(std::uint64_t start) {
        std::lock_guard guard(mutex_);
        held_.insert(start);
    }
    void release(std::uint64_t start) {
        std::lock_guard guard(mutex_);
        held_.erase(start);
        changed_.notify_all();
    }
    // Held requests count too, as their ranges are logged before the wait. False means the count
    // was not reached within 10 s.
    bool waitForRequests(std::size_t count) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, 10s, [&] { return ranges_.size() >= count; });
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges() const {
        std::lock_guard guard(mutex_);
        return ranges_;
    }

  private:
    Bytes object_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::uint64_t> held_;                                 // guarded by mutex_
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;  // guarded by mutex_
    bool stopping_ = false;                                        // guarded by mutex_
};

// The whole-object path reads the in-memory store; its links lead to the
// range server, and every call is counted.
class LinkingStore : public test::InMemoryObjectStore {
  public:
    std::string link;
    std::atomic<int> gets{0};
    std::string downloadURL(const std::string& key, std::int64_t expires) override {
        EXPECT_EQ(expires, PlaintextDownload::linkLifetime);
        return link.empty() ? InMemoryObjectStore::downloadURL(key, expires) : link;
    }
    StoredObject getObject(const std::string& key, const std::optional<std::string>& ifNoneMatch) override {
        ++gets;
        return InMemoryObjectStore::getObject(key, ifNoneMatch);
    }
};

class DownloadPlaintext : public ::testing::Test {
  protected:
    test::TemporaryFolder folder;
    std::shared_ptr<LinkingStore> store = std::make_shared<LinkingStore>();
    Vault vault{SymmetricKey(Bytes(32, 5))};
    Workspace workspace{store, vault};
    const std::string key = "v/object";
    fs::path destination = folder.path() / "content.plain";

    ContentRef ref(std::uint64_t size, std::int64_t chunkSize) const {
        return {UUID::random(), {KeyScope::team, 1}, size, chunkSize};
    }
    // Stores the sealed object in memory and, when `ranged`, behind a server.
    Bytes put(const ContentRef& content, std::unique_ptr<RangeServer>* ranged = nullptr) {
        Bytes plain = pattern(content.size, content.size);
        Bytes object = sealed(vault, content, plain);
        // Kept in memory even when a server is used, so a download that took the wrong path would
        // still give the right bytes; only the counts would show it.
        store->putObject(key, object);
        if (ranged) {
            *ranged = std::make_unique<RangeServer>(object);
            store->link = (*ranged)->url();
        }
        return plain;
    }
};

// The limit applies to the stored size. One more plaintext byte still fits in the eighth chunk, so
// the second object is stored as exactly wholeReadLimit + 1 bytes.
TEST_F(DownloadPlaintext, ThirtyTwoMebibytesStoredComeInOneRequestAndOneByteMoreInRanges) {
    // 8 chunks of 4 MiB: the stored size is the plaintext plus 8 x 28 bytes.
    const std::uint64_t whole = PlaintextDownload::wholeReadLimit - 8 * 28;
    auto exact = ref(whole, 4 * MiB);
    ASSERT_EQ(exact.storedSize(), PlaintextDownload::wholeReadLimit);
    std::unique_ptr<RangeServer> server;
    auto plain = put(exact, &server);
    workspace.downloadPlaintext(exact, vault, key, destination);
    EXPECT_EQ(store->gets, 1);
    EXPECT_TRUE(server->ranges().empty());
    EXPECT_EQ(fileBytes(destination), plain);

    auto over = ref(whole + 1, 4 * MiB);
    plain = put(over, &server);
    workspace.downloadPlaintext(over, vault, key, destination);
    // The count carries over from the first half, so 1 means the second download made no whole
    // read.
    EXPECT_EQ(store->gets, 1);
    EXPECT_EQ(server->ranges().size(), 2u);
    EXPECT_EQ(fileBytes(destination), plain);
}

TEST_F(DownloadPlaintext, TenChunksGoAsThreeRequestsAllInFlightAtOnceAndAreWrittenInOrder) {
    auto content = ref(10 * 4 * MiB - 3, 4 * MiB);
    std::unique_ptr<RangeServer> server;
    const auto plain = put(content, &server);
    // A full chunk is stored as 4,194,332 bytes, so the groups meet at 16,777,328 and 33,554,656.
    // The last ends at 41,943,317: 41,943,037 bytes of plaintext plus 10 x 28.
    const std::uint64_t stored = 4 * MiB + 28;
    // The first group is answered only after the other two were asked for,
    // so the file can only come out right when they were in flight together
    // and the later answers waited for the first.
    server->hold(0);
    std::thread releaser([&] {
        // If groups were fetched one after another, the third request would never arrive, and
        // range 0 would stay held until its 500 failed the download.
        if (server->waitForRequests(3)) server->release(0);
    });
    workspace.downloadPlaintext(content, vault, key, destination);
    releaser.join();

    auto ranges = server->ranges();
    std::sort(ranges.begin(), ranges.end());
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> groups{
        {0, 4 * stored}, {4 * stored, 8 * stored}, {8 * stored, *content.storedSize()}};
    EXPECT_EQ(ranges, groups);
    EXPECT_EQ(fileBytes(destination), plain);
}

TEST_F(DownloadPlaintext, AStopCancelsTheRequestsInFlightAndKeepsWhatWasWritten) {
    auto content = ref(10 * 4 * MiB, 4 * MiB);
    std::unique_ptr<RangeServer> server;
    put(content, &server);
    const std::uint64_t stored = 4 * MiB + 28;
    // Only the first group is answered, and its four chunks open to the 16 MiB that the stopper
    // waits for.
    server->hold(4 * stored);
    server->hold(8 * stored);
    std::stop_source stop;
    std::thread stopper([&] {
        auto written = [&] {
            std::error_code error;
            // On error, as before the file exists, file_size returns the largest uintmax_t, which
            // would pass for enough written, so it is turned into 0.
            auto size = fs::file_size(destination, error);
            return error ? std::uintmax_t{0} : size;
        };
        for (int i = 0; i < 2000 && written() < 16u * MiB; ++i) std::this_thread::sleep_for(5ms);
        stop.request_stop();
    });
    EXPECT_THROW(workspace.downloadPlaintext(content, vault, key, destination, std::nullopt, stop.get_token()),
                 CancellationError);
    stopper.join();
    EXPECT_EQ(fs::file_size(destination), 16u * MiB);
}

TEST_F(DownloadPlaintext, WholeObjectFaultsNameTheirChunk) {
    // Four chunks numbered from 0, the last of 5 bytes. Chunk 2 starts at stored byte 2 x
    // 1,048,604 = 2,097,208, and the first case flips the byte 40 further on. A wrong total length
    // belongs to no single chunk, hence noChunk.
    auto content = ref(3 * MiB + 5, MiB);
    const Bytes plain = pattern(content.size, 1);
    const Bytes good = sealed(vault, content, plain);
    struct Case {
        const char* name;
        std::function<void(Bytes&)> spoil;
        std::uint64_t chunk;
    };
    const std::vector<Case> cases{
        {"a flipped byte in chunk 2", [](Bytes& b) { b[2 * (MiB + 28) + 40] ^= 1; }, 2},
        {"one byte too long", [](Bytes& b) { b.push_back(0); }, TarnuCryptoError::noChunk},
        {"one byte too short", [](Bytes& b) { b.pop_back(); }, TarnuCryptoError::noChunk},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        Bytes object = good;
        each.spoil(object);
        store->putObject(key, object);
        try {
            workspace.downloadPlaintext(content, vault, key, destination);
            ADD_FAILURE() << "opened";
        } catch (const TarnuCryptoError& error) {
            EXPECT_EQ(error, TarnuCryptoError::authenticationFailed(each.chunk));
        }
    }

    store->deleteObject(key);
    try {
        workspace.downloadPlaintext(content, vault, key, destination);
        ADD_FAILURE() << "a missing object was read";
    } catch (const DriveClientError& error) {
        EXPECT_EQ(error, DriveClientError::notFound(key));
    }
}

TEST_F(DownloadPlaintext, AnExistingFileIsReplacedAndAnEmptyObjectLeavesAnEmptyFile) {
    {
        // The old file is longer than the new content, so overwriting it without truncating would
        // leave a tail of x and fail the comparison.
        std::ofstream out(destination, std::ios::binary);
        out << std::string(5 * MiB, 'x');
    }
    auto content = ref(MiB + 1, MiB);
    const auto plain = put(content);
    workspace.downloadPlaintext(content, vault, key, destination);
    EXPECT_EQ(fileBytes(destination), plain);
    EXPECT_EQ(fs::status(destination).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    auto empty = ref(0, MiB);
    store->putObject(key, Bytes{});
    workspace.downloadPlaintext(empty, vault, key, destination);
    EXPECT_EQ(fs::file_size(destination), 0u);
}

TEST_F(DownloadPlaintext, RefusesWhatWouldNotBeAFileOrPlaceItThroughALink) {
    // A chunk size below 1 or a size whose stored form passes 2^64 - 1 comes
    // from another computer's catalogue: refused before any read.
    for (auto [size, chunkSize] : std::vector<std::pair<std::uint64_t, std::int64_t>>{
             {10, 0}, {10, -4}, {UINT64_MAX - 27, 1 << 20}, {UINT64_MAX, 1}}) {
        // Adding just one chunk's 28 bytes to UINT64_MAX - 27 gives 2^64, which would wrap to 0
        // and pass for a tiny object; storedSize answers nullopt instead.
        auto content = ref(size, chunkSize);
        EXPECT_EQ(content.storedSize(), std::nullopt) << size << " " << chunkSize;
        EXPECT_THROW(workspace.downloadPlaintext(content, vault, key, destination), ReencryptionError);
    }
    EXPECT_EQ(store->gets, 0);

    // The link's target does not exist, so an ordinary open for writing would create it. Its
    // absence at the end shows the link was not followed.
    const auto target = folder.path() / "elsewhere";
    fs::create_symlink(target, folder.path() / "linked.plain");
    auto content = ref(10, MiB);
    put(content);
    EXPECT_THROW(workspace.downloadPlaintext(content, vault, key, folder.path() / "linked.plain"), std::system_error);
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace tarnu
