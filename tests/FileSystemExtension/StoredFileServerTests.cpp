/*
 * Reads an encrypted object back from a real object store server through the full reading stack.
 * SetUp stores two keys, seals a file under one of them and uploads it. source() then builds one
 * reader for each candidate key over a shared fetcher, cache and line speed, and CoreSource moves
 * to the next reader when a key does not open the data. Links are signed on demand from
 * credentials in the keychain, which a test must store before it reads.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <nlohmann/json.hpp>
#include <random>

#include "FileSystemExtension/CoreSource.h"
#include "FileSystemExtension/EntryKeys.h"
#include "FileSystemExtension/R2Signer.h"
#include "FileSystemExtension/RangeLogSink.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Reader/DiskChunkCache.h"
#include "TarnuCore/Service/TarnuService.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

constexpr std::int64_t chunkSize = 1048576;

// Turns the completion into a blocking call. The completion refers to the local promise, so the
// function must not return before it has run.
ReadResult readFrom(ByteSource& source, std::uint64_t offset, std::int64_t length) {
    std::promise<ReadResult> promise;
    auto future = promise.get_future();
    source.read(offset, length, [&](ReadResult result) { promise.set_value(std::move(result)); });
    return future.get();
}

// A team file in the object store, sealed under the workspace's read-only
// key while the workspace key of its version is stored first: the same path
// as a mounted drive, from the key store to the bytes, with presigned links.
class StoredFileTest : public ::testing::Test {
  protected:
    test::TemporaryFolder folder;
    SharedKeychain keychain{folder.path()};
    std::shared_ptr<RangeLog> log = std::make_shared<RangeLog>(folder.path() / "ranges.log");
    // The server is shared, so a unique workspace name keeps the object keys of different tests
    // and runs apart.
    const std::string workspace = "ws-" + test::S3TestServer::uniquePrefix().substr(0, 8);
    DriveEntry entry = DriveEntry::newFile(UUID::random(), "report.bin", std::nullopt, {});
    Bytes plaintext;

    void SetUp() override {
        // Two unrelated random keys. The file is sealed under the second, while the first sits in
        // the account of the workspace key, so a reader using that one must fail to open the
        // chunks.
        auto wrong = SymmetricKey::generate();
        auto right = SymmetricKey::generate();
        keychain.write(Bytes(wrong.bytes().begin(), wrong.bytes().end()), workspaceKeyAccount(workspace, 1));
        keychain.write(Bytes(right.bytes().begin(), right.bytes().end()), readOnlyKeyAccount(workspace, 1, 0));

        entry.state = DriveEntry::State::uploaded;
        entry.chunkSize = chunkSize;
        entry.contentId = UUID::random();
        // One byte over two chunks makes three, the last holding a single byte, so the short final
        // chunk is covered as well.
        entry.size = 2 * chunkSize + 1;
        plaintext.resize(entry.size);
        // A fixed seed gives the same content on every run, so a mismatch can be reproduced.
        std::mt19937 random(11);
        for (auto& byte : plaintext) byte = static_cast<std::uint8_t>(random());

        auto cipher = Vault(right).cipher(*entry.contentId, entry.size, chunkSize);
        Bytes stored;
        // Chunks are sealed one by one with their index and joined in order. plaintextLength gives
        // 1048576 for chunks 0 and 1 and 1 for chunk 2, which keeps the view inside the plaintext.
        for (std::uint64_t i = 0; i < cipher.layout().chunkCount(); ++i) {
            auto sealed =
                cipher.seal(ByteView(plaintext.data() + i * chunkSize, cipher.layout().plaintextLength(i)), i);
            stored.insert(stored.end(), sealed.begin(), sealed.end());
        }
        R2Client(test::S3TestServer::get().presignCredentials()).putObject(entry.objectKey(workspace), stored);
    }

    // Kept out of SetUp so that a test can run without any credentials.
    void storeCredentials() {
        auto text = nlohmann::json(test::S3TestServer::get().presignCredentials()).dump();
        keychain.write(Bytes(text.begin(), text.end()), R2Signer::credentialsAccount);
    }

    // The fetcher holds the signer: fetches a reader started (read-ahead, a
    // retry) can outlive the read that the test waits for.
    std::shared_ptr<CoreSource> source(std::shared_ptr<R2Signer> signer) {
        const auto key = entry.objectKey(workspace);
        // The link is asked for through a function and not fixed up front, so the fetcher can
        // request a renewed one by passing renew.
        auto fetcher = std::make_shared<HTTPRangeFetcher>(
            std::nullopt, nullptr,
            [signer, key](bool renew, std::stop_token stop) { return signer->url(key, renew, stop); });
        auto cache = std::make_shared<DiskChunkCache>(folder.path() / "cache", CacheLimits{1ull << 30, 1ull << 28});
        auto lineSpeed = std::make_shared<LineSpeed>(67108864, 8388608, [] { return ContinuousClock::now(); });
        auto config = ReaderConfig::fromBytes(chunkSize, 16777216, 33554432, 4194304, 4194304, 8388608);
        std::vector<std::shared_ptr<ObjectReader>> readers;
        // The order of the candidates is the order of the readers, which is what the index in
        // CoreSource refers to. All readers describe the same object and differ in the cipher.
        for (const auto& vault : candidateVaults(entry, workspace, std::nullopt, keychain)) {
            ObjectDescriptor descriptor(ObjectID(entry.cacheName()), entry.name,
                                        ChunkLayout(entry.size, entry.chunkSize),
                                        vault.cipher(*entry.contentId, entry.size, entry.chunkSize));
            auto events = std::make_shared<RangeLogSink>(log, fetcher, descriptor);
            readers.push_back(ObjectReader::make(descriptor, fetcher, cache, events, config, lineSpeed,
                                                 ReadActivity::shared(), [] { return ContinuousClock::now(); }));
        }
        return std::make_shared<CoreSource>(std::move(readers), entry.size, nullptr);
    }
};

TEST_F(StoredFileTest, ReadsBackThroughPresignedLinksAfterTheWrongFirstKey) {
    storeCredentials();
    auto file = source(std::make_shared<R2Signer>(keychain, nullptr));
    ASSERT_EQ(file->readers().count(), 2u);

    // Asks for 10 bytes more than the file has; the result must stop at the file's end and not
    // fail.
    auto whole = readFrom(*file, 0, static_cast<std::int64_t>(entry.size) + 10);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, plaintext);
    // Index 1 means the first key was tried, failed to open the data, and the second reader took
    // over.
    EXPECT_EQ(file->readers().index(), 1u);

    std::mt19937 random(5);
    for (int i = 0; i < 20; ++i) {
        // The offset stays below the size and the length is 1 to 300000, so some reads may cross a
        // chunk boundary or run over the end. The expected range is cut at the size for that
        // reason.
        const std::uint64_t offset = random() % entry.size;
        const std::int64_t length = 1 + static_cast<std::int64_t>(random() % 300000);
        auto part = readFrom(*file, offset, length);
        ASSERT_TRUE(part) << part.error();
        const auto end = std::min<std::uint64_t>(entry.size, offset + length);
        EXPECT_EQ(*part, Bytes(plaintext.begin() + offset, plaintext.begin() + end)) << offset << "+" << length;
    }
}

TEST_F(StoredFileTest, WithoutCredentialsOrSessionReadsAreRefused) {
    // The object has been uploaded and the keys are in place, so the missing credentials are what
    // makes the read fail, and the error must be EACCES.
    auto file = source(
        std::make_shared<R2Signer>(keychain, [path = folder.path()] { return TarnuService::make(path, false); }));
    EXPECT_EQ(readFrom(*file, 0, 10).error(), EACCES);
}

}  // namespace
}  // namespace tarnu
