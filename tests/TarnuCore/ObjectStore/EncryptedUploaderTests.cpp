#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <thread>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/ObjectStore/EncryptedUploader.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/Vault.h"
#include "support/FaultStub.h"
#include "support/LogCapture.h"
#include "support/RecordingClock.h"
#include "support/RecordingObjectStore.h"
#include "support/TemporaryFolder.h"
#include "tests/TarnuCore/ObjectStore/UploadTestData.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using Growth = EncryptedUploader::Growth;
using UploadError = EncryptedUploader::UploadError;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::UnorderedElementsAre;

using test::decrypt;
using test::MiB;
using test::pattern;
using test::writeBytes;

class EncryptedUploaderTest : public ::testing::Test {
  protected:
    // 1 MiB chunks: the least part is 5 chunks, B = 5 MiB.
    static constexpr std::int64_t C = 1 << 20;
    static constexpr std::uint64_t B = 5 * MiB;

    EncryptedUploader uploader(std::uint64_t layoutSize, int maxConcurrentParts = 3,
                               EncryptedUploader::Progress progress = {}, std::int64_t chunkSize = C,
                               int chunksPerPart = 1) {
        return EncryptedUploader(source, vault.cipher(fileId, layoutSize, chunkSize), store, "drive/v/object",
                                 stateFile, chunksPerPart, maxConcurrentParts, nullptr, std::move(progress), clock);
    }
    // A new decorator over the same stored objects, with fresh counters.
    void freshCounters() { store = std::make_shared<test::RecordingObjectStore>(memory); }
    std::optional<Bytes> stored() const { return memory->contents("drive/v/object"); }
    std::optional<EncryptedUploader::State> savedState() const {
        std::error_code error;
        auto bytes = readFile(stateFile, error);
        if (!bytes) return std::nullopt;
        return EncryptedUploader::State::decode(*bytes);
    }

    test::TemporaryFolder folder;
    std::filesystem::path source = folder.path() / "file";
    std::filesystem::path stateFile = folder.path() / "uploads" / "state.json";
    Vault vault = Vault::generate();
    UUID fileId = UUID::random();
    std::shared_ptr<test::InMemoryObjectStore> memory = std::make_shared<test::InMemoryObjectStore>();
    std::shared_ptr<test::RecordingObjectStore> store = std::make_shared<test::RecordingObjectStore>(memory);
    std::shared_ptr<test::RecordingClock> clock = std::make_shared<test::RecordingClock>();
};

// A store that takes the request and never answers: stopping the upload
// (the program quitting) ends the call under way at once, not at the
// transfer's 60 s timeout.
TEST_F(EncryptedUploaderTest, AStopEndsAStoreCallThatGetsNoAnswer) {
    test::FaultStub stub;
    stub.script("/b/drive/v/object", test::FaultStub::Answer{.delayBeforeHeaders = 120s});
    auto client = std::make_shared<R2Client>(
        R2Credentials{"acct", "AKID", "secret", "b", R2Endpoint{"http", "127.0.0.1", stub.port()}});
    writeBytes(source, pattern(1000, 1));
    EncryptedUploader silent(source, vault.cipher(fileId, 1000, C), client, "drive/v/object", stateFile, 1, 3, nullptr,
                             {}, clock);
    std::stop_source stop;
    std::jthread stopper([&] {
        for (int i = 0; i < 500 && stub.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(silent.upload(stop.get_token()), CancellationError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the stop waited for the store";
    EXPECT_EQ(stub.requests().size(), 1u);
}

TEST_F(EncryptedUploaderTest, SinglePutOrPartsByStoredSize) {
    // Empty: one put of nothing.
    writeBytes(source, {});
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    auto progress = [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); };
    EXPECT_EQ(uploader(0, 3, progress).upload(), 0u);
    EXPECT_EQ(stored(), Bytes());
    EXPECT_THAT(reports, ElementsAre(std::pair<std::uint64_t, std::uint64_t>{0, 0}, std::pair{0, 0}));

    // 4 MiB chunks, 2 per part: two chunks still fit one put, three do not.
    auto twoChunks = pattern(8388608, 1);
    writeBytes(source, twoChunks);
    EXPECT_EQ(uploader(twoChunks.size(), 3, {}, 4 * C, 2).upload(), 8388664u);
    EXPECT_THAT(store->calls(), ElementsAre("put drive/v/object", "put drive/v/object"));

    freshCounters();
    auto threeChunks = pattern(8388609, 2);
    writeBytes(source, threeChunks);
    auto up = uploader(threeChunks.size(), 3, {}, 4 * C, 2);
    EXPECT_EQ(up.upload(), 8388693u);
    EXPECT_THAT(store->creations(), ElementsAre(test::RecordingObjectStore::Creation{"drive/v/object", 8388693, 2}));
    auto parts = store->parts();
    std::sort(parts.begin(), parts.end(), [](auto& a, auto& b) { return a.number < b.number; });
    EXPECT_THAT(parts,
                ElementsAre(test::RecordingObjectStore::Part{1, 8388664}, test::RecordingObjectStore::Part{2, 29}));
    EXPECT_EQ(decrypt(up.cipher(), *stored()), threeChunks);
    EXPECT_FALSE(std::filesystem::exists(stateFile));
}

TEST_F(EncryptedUploaderTest, RoundTripWithPartsInFlightBounded) {
    auto bytes = pattern(23 * MiB + 5, 3);
    writeBytes(source, bytes);
    std::vector<std::uint64_t> done;
    auto up = uploader(bytes.size(), 3, [&](std::uint64_t d, std::uint64_t total) {
        EXPECT_EQ(total, bytes.size());
        done.push_back(d);
    });
    EXPECT_EQ(up.upload(), up.cipher().layout().ciphertextSize());
    EXPECT_EQ(decrypt(up.cipher(), *stored()), bytes);
    EXPECT_THAT(store->partNumbers(), ElementsAre(1, 2, 3, 4, 5));
    EXPECT_LE(store->maxInFlight(), 3);
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
    EXPECT_EQ(done.back(), bytes.size());
    EXPECT_FALSE(std::filesystem::exists(stateFile));
    EXPECT_EQ(memory->openUploads(), 0u);
}

TEST_F(EncryptedUploaderTest, InterruptedUploadResumesWithOnlyTheMissingParts) {
    auto bytes = pattern(4 * B + 3, 4);
    writeBytes(source, bytes);
    // One part at a time: create is call 1, parts 1 and 2 calls 2 and 3, and
    // part 3 loses its connection on every attempt.
    for (int call : {4, 5, 6})
        store->failCall(call, std::make_exception_ptr(HTTPError(HTTPError::Code::connectionLost, "dropped")));
    EXPECT_THROW(uploader(bytes.size(), 1).upload(), HTTPError);
    EXPECT_EQ(clock->durations(), (std::vector<ContinuousClock::duration>{500ms, 1000ms}));

    std::error_code error;
    auto raw = readFile(stateFile, error);
    ASSERT_TRUE(raw);
    std::string text(raw->begin(), raw->end());
    EXPECT_THAT(text, ::testing::StartsWith("{\"chunkSize\":1048576,\"chunksPerPart\":5,\"completed\":{\"1\":"));
    EXPECT_THAT(text, ::testing::HasSubstr("\"fileId\":\"" + fileId.uppercased() + "\""));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(" ")));
    auto state = savedState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->fileSize, bytes.size());
    EXPECT_EQ(state->completed.size(), 2u);
    EXPECT_EQ(memory->openUploads(), 1u);

    freshCounters();
    std::vector<std::uint64_t> done;
    auto up = uploader(bytes.size(), 3, [&](std::uint64_t d, std::uint64_t) { done.push_back(d); });
    up.upload();
    EXPECT_THAT(store->partNumbers(), ElementsAre(3, 4, 5));
    EXPECT_TRUE(store->creations().empty());
    EXPECT_EQ(done.front(), 2 * B);
    EXPECT_EQ(decrypt(up.cipher(), *stored()), bytes);
    EXPECT_FALSE(std::filesystem::exists(stateFile));
}

TEST_F(EncryptedUploaderTest, ResumeTakesOverOnlyPartsTheFileStillHoldsInEitherRecordForm) {
    const std::uint64_t size = 4 * B + 3;
    auto bytes = pattern(size, 21);
    // Parts 1 and 2 are stored, part 3 fails for good: the state lists two.
    auto interrupt = [&] {
        memory = std::make_shared<test::InMemoryObjectStore>();
        freshCounters();
        std::filesystem::remove(stateFile);
        writeBytes(source, bytes);
        for (int call : {4, 5, 6})
            store->failCall(call, std::make_exception_ptr(HTTPError(HTTPError::Code::connectionLost, "dropped")));
        EXPECT_THROW(uploader(size, 1).upload(), HTTPError);
        freshCounters();
        auto state = savedState();
        EXPECT_TRUE(state && state->completed.size() == 2);
        return *state;
    };
    auto resume = [&](const Bytes& now) {
        writeBytes(source, now);
        auto up = uploader(size);
        up.upload();
        EXPECT_EQ(decrypt(up.cipher(), *stored()), now);
        return store->partNumbers();
    };
    // What a state written before recorded for part p: SHA-256 over the
    // SHA-256 of each of its five 1 MiB chunks.
    auto plaintextDigest = [&](const Bytes& of, int part) {
        Bytes digests;
        for (std::uint64_t chunk = 0; chunk < 5; ++chunk) {
            auto at = (static_cast<std::uint64_t>(part) - 1) * B + chunk * C;
            auto digest = sha256(ByteView(of.data() + at, C));
            digests.insert(digests.end(), digest.begin(), digest.end());
        }
        return hexLower(sha256(digests));
    };
    auto oneByteChanged = [&](std::uint64_t at) {
        Bytes changed = bytes;
        changed[at] ^= 1;
        return changed;
    };

    {
        SCOPED_TRACE("nonces and tags");
        auto state = interrupt();
        for (const auto& [part, record] : state.digests) {
            EXPECT_THAT(record, ::testing::StartsWith("seal:"));
            EXPECT_EQ(record.size(), 5 + 2 * 28 * 5) << "a nonce and a tag for each of the part's chunks";
        }
        EXPECT_THAT(resume(bytes), ElementsAre(3, 4, 5));
        interrupt();
        // A state that no longer matches the file is dropped whole.
        EXPECT_THAT(resume(oneByteChanged(B + 3 * C + 17)), ElementsAre(1, 2, 3, 4, 5));
    }
    {
        SCOPED_TRACE("plaintext digests of a state written before");
        for (auto [changedAt, sent] :
             {std::pair{std::optional<std::uint64_t>{}, std::vector<int>{3, 4, 5}},
              std::pair{std::optional<std::uint64_t>{4 * C + 1}, std::vector<int>{1, 2, 3, 4, 5}}}) {
            auto state = interrupt();
            for (auto& [part, record] : state.digests) record = plaintextDigest(bytes, part);
            ASSERT_FALSE(writeFileAtomically(stateFile, asBytes(state.encoded()), 0600));
            EXPECT_EQ(resume(changedAt ? oneByteChanged(*changedAt) : bytes), sent);
        }
    }
}

TEST_F(EncryptedUploaderTest, FaultsGiveRetriesAndErrors) {
    auto r2 = [](int status, std::optional<std::string> code) {
        return [=] { return std::make_exception_ptr(R2Error::http(status, code)); };
    };
    auto drop = [] { return std::make_exception_ptr(HTTPError(HTTPError::Code::connectionLost, "dropped")); };
    // A store that asks the service for part links fails with the service's
    // own errors when it is unreachable or signed out; they are not retried.
    auto service = [] { return std::make_exception_ptr(std::runtime_error("The service can't be reached.")); };
    struct Case {
        const char* name;
        std::function<std::exception_ptr()> fault;
        int times;
        std::vector<ContinuousClock::duration> waits;
        bool succeeds;
        int status;  // of the R2Error passed on; 0 for a transport failure, -1 for any other
    };
    const Case cases[] = {
        {"503 twice", r2(503, std::nullopt), 2, {500ms, 1000ms}, true, 0},
        {"503 three times", r2(503, std::nullopt), 3, {500ms, 1000ms}, false, 503},
        {"SlowDown", r2(400, "SlowDown"), 1, {500ms}, true, 0},
        {"403", r2(403, "AccessDenied"), 1, {}, false, 403},
        {"NoSuchUpload", r2(404, "NoSuchUpload"), 1, {}, false, 404},
        {"connection drop", drop, 1, {500ms}, true, 0},
        {"connection drop three times", drop, 3, {500ms, 1000ms}, false, 0},
        {"service unreachable", service, 1, {}, false, -1},
    };
    auto bytes = pattern(2 * B + 1, 5);
    writeBytes(source, bytes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        memory = std::make_shared<test::InMemoryObjectStore>();
        freshCounters();
        clock = std::make_shared<test::RecordingClock>();
        std::filesystem::remove(stateFile);
        // One part at a time: part 2's first attempt is call 3.
        for (int i = 0; i < c.times; ++i) store->failCall(3 + i, c.fault());
        auto up = uploader(bytes.size(), 1);
        try {
            up.upload();
            EXPECT_TRUE(c.succeeds);
            EXPECT_EQ(decrypt(up.cipher(), *stored()), bytes);
        } catch (const R2Error& error) {
            EXPECT_FALSE(c.succeeds);
            EXPECT_EQ(error.status(), c.status);
        } catch (const HTTPError&) {
            EXPECT_FALSE(c.succeeds);
            EXPECT_EQ(c.status, 0);
        } catch (const std::runtime_error&) {
            EXPECT_FALSE(c.succeeds);
            EXPECT_EQ(c.status, -1);
        }
        EXPECT_EQ(clock->durations(), c.waits);
        if (c.succeeds) continue;
        // Part 3 is sealed while part 2 is sent, but never goes up after it failed.
        EXPECT_THAT(store->partNumbers(), ElementsAre(1));
        // Every failure leaves the upload to be resumed from part 2.
        EXPECT_EQ(memory->openUploads(), 1u);
        ASSERT_TRUE(savedState());
        EXPECT_EQ(savedState()->completed.size(), 1u);

        freshCounters();
        auto again = uploader(bytes.size(), 1);
        again.upload();
        EXPECT_EQ(decrypt(again.cipher(), *stored()), bytes);
        if (c.status != 404) {
            EXPECT_THAT(store->partNumbers(), ElementsAre(2, 3)) << "resumed where it stopped";
        }
    }
}

// While parts go up the state file is synced at most once a second (the test
// clock stands still, so not at all), yet a run that stops leaves every part
// the store confirmed in it, and the next run sends only the others.
TEST_F(EncryptedUploaderTest, StateIsWrittenInBatchesAndCompleteWhenTheRunStops) {
    auto bytes = pattern(6 * B + 3, 6);  // 7 parts
    writeBytes(source, bytes);
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "failed");
        memory = std::make_shared<test::InMemoryObjectStore>();
        freshCounters();
        std::filesystem::remove(stateFile);
        std::stop_source stop;
        std::vector<std::size_t> listed;  // parts the state file lists as each part begins
        store->beforeCall = [&](int, const std::string& operation) {
            if (operation != "part") return;
            auto state = savedState();
            listed.push_back(state ? state->completed.size() : 99);
            if (cancel && listed.size() == 5) stop.request_stop();
        };
        // One part at a time: create is call 1, part 5 is call 6.
        if (!cancel) store->failCall(6, std::make_exception_ptr(R2Error::http(403, "AccessDenied")));
        auto up = uploader(bytes.size(), 1);
        if (cancel)
            EXPECT_THROW(up.upload(stop.get_token()), CancellationError);
        else
            EXPECT_THROW(up.upload(), R2Error);
        // Only the first stored batch is written while parts go up. That
        // batch is what had come back when the uploader looked: one part,
        // or two on a busy machine, where the next part can end first.
        ASSERT_EQ(listed.size(), 5u);
        EXPECT_EQ(listed.front(), 0u);
        const auto firstBatch = std::find_if(listed.begin(), listed.end(), [](std::size_t n) { return n > 0; });
        if (firstBatch != listed.end())
            EXPECT_THAT(std::vector<std::size_t>(firstBatch, listed.end()), Each(Eq(*firstBatch)));
        auto stored = store->partNumbers();
        auto state = savedState();
        ASSERT_TRUE(state);
        std::vector<int> recorded;
        for (const auto& [part, tag] : state->completed) recorded.push_back(part);
        EXPECT_EQ(recorded, stored);
        EXPECT_EQ(state->digests.size(), stored.size());

        freshCounters();
        auto again = uploader(bytes.size(), 1);
        again.upload();
        EXPECT_EQ(decrypt(again.cipher(), *this->stored()), bytes);
        EXPECT_EQ(store->partNumbers().size() + stored.size(), 7u);
        EXPECT_EQ(store->partNumbers().front(), static_cast<int>(stored.size()) + 1);
    }
}

// A saved state is taken over only for the same object, chunk geometry and
// file; any other is given up in the store and replaced by a new upload.
TEST_F(EncryptedUploaderTest, SavedStateOfAnotherUploadIsAbortedAndReplaced) {
    auto bytes = pattern(2 * B + 1, 14);
    writeBytes(source, bytes);
    struct Case {
        const char* name;
        std::function<void(EncryptedUploader::State&)> change;
        bool resumed;
    };
    const Case cases[] = {
        {"same upload", [](auto&) {}, true},
        {"size not yet known", [](auto& s) { s.fileSize = 0; }, true},
        {"object key", [](auto& s) { s.objectKey = "drive/v/other"; }, false},
        {"chunk size", [](auto& s) { s.chunkSize = 2 * C; }, false},
        {"chunks per part", [](auto& s) { s.chunksPerPart = 6; }, false},
        {"file id", [](auto& s) { s.fileId = UUID::random(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        memory = std::make_shared<test::InMemoryObjectStore>();
        freshCounters();
        std::filesystem::remove(stateFile);
        // Part 1 stored, part 2 refused: the state lists part 1.
        store->failCall(3, std::make_exception_ptr(R2Error::http(403, "AccessDenied")));
        EXPECT_THROW(uploader(bytes.size(), 1).upload(), R2Error);
        auto state = *savedState();
        c.change(state);
        if (state.objectKey != "drive/v/object") {
            memory->abortMultipartUpload("drive/v/object", state.uploadId);
            state.uploadId = memory->createMultipartUpload(state.objectKey, 1, 1);
        }
        auto text = state.encoded();
        ASSERT_FALSE(writeFileAtomically(
            stateFile, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600));

        freshCounters();
        auto up = uploader(bytes.size(), 1);
        up.upload();
        EXPECT_EQ(decrypt(up.cipher(), *stored()), bytes);
        EXPECT_EQ(store->creations().size(), c.resumed ? 0u : 1u);
        const std::vector<int> sent = c.resumed ? std::vector<int>{2, 3} : std::vector<int>{1, 2, 3};
        EXPECT_EQ(store->partNumbers(), sent);
        EXPECT_EQ(memory->openUploads(), 0u) << "the other upload was aborted";
        EXPECT_FALSE(std::filesystem::exists(stateFile));
    }
}

// Some stores refuse to abort (405): the abandoned upload must leave a trace
// naming its object, once, and never a link.
TEST_F(EncryptedUploaderTest, AbortTheStoreRefusesIsLoggedOnceWithTheObjectKey) {
    auto bytes = pattern(2 * B + 1, 15);
    writeBytes(source, bytes);
    store->failCall(3, std::make_exception_ptr(R2Error::http(403, "AccessDenied")));
    EXPECT_THROW(uploader(bytes.size(), 1).upload(), R2Error);
    ASSERT_TRUE(savedState());

    test::LogCapture log;
    freshCounters();
    store->beforeCall = [](int, const std::string& operation) {
        if (operation == "abort") throw R2Error::http(405, "MethodNotAllowed");
    };
    // Another chunk size: the saved upload cannot be taken over and is given up.
    auto up = uploader(bytes.size(), 1, {}, 2 * C);
    up.upload();
    EXPECT_EQ(decrypt(up.cipher(), *stored()), bytes);
    std::vector<std::string> aborts;
    for (const auto& line : log.lines())
        if (line.find("abort") != std::string::npos) aborts.push_back(line);
    EXPECT_THAT(aborts, ElementsAre("[uploader] Could not abort the multipart upload of drive/v/object (status 405); "
                                    "its parts stay in the store."));
}

TEST_F(EncryptedUploaderTest, SavedStateListingEveryPartGoesStraightToCompletion) {
    auto bytes = pattern(2 * B + 1, 15);
    writeBytes(source, bytes);
    // Create, three parts, then the completion is refused.
    store->failCall(5, std::make_exception_ptr(R2Error::http(403, "AccessDenied")));
    EXPECT_THROW(uploader(bytes.size(), 1).upload(), R2Error);
    ASSERT_EQ(savedState()->completed.size(), 3u);

    freshCounters();
    std::vector<std::uint64_t> done;
    auto up = uploader(bytes.size(), 3, [&](std::uint64_t d, std::uint64_t) { done.push_back(d); });
    up.upload();
    EXPECT_THAT(done, ElementsAre(bytes.size()));
    EXPECT_THAT(store->calls(), ElementsAre("complete drive/v/object"));
    EXPECT_EQ(decrypt(up.cipher(), *stored()), bytes);
    EXPECT_FALSE(std::filesystem::exists(stateFile));
}

TEST_F(EncryptedUploaderTest, ResumedUploadTheStoreForgotStartsOver) {
    auto bytes = pattern(2 * B + 9, 6);
    writeBytes(source, bytes);
    for (int call : {3, 4, 5})
        store->failCall(call, std::make_exception_ptr(HTTPError(HTTPError::Code::timedOut, "slow")));
    EXPECT_THROW(uploader(bytes.size(), 1).upload(), HTTPError);
    memory->abortMultipartUpload("drive/v/object", savedState()->uploadId);

    freshCounters();
    auto up = uploader(bytes.size());
    up.upload();
    EXPECT_EQ(store->creations().size(), 1u);
    EXPECT_THAT(store->partNumbers(), ElementsAre(1, 2, 3));
    EXPECT_EQ(decrypt(up.cipher(), *stored()), bytes);

    // Forgotten again after the restart: passed on, with no second restart.
    freshCounters();
    for (int call : {3, 4, 5})
        store->failCall(call, std::make_exception_ptr(HTTPError(HTTPError::Code::timedOut, "slow")));
    EXPECT_THROW(uploader(bytes.size(), 1).upload(), HTTPError);
    memory->abortMultipartUpload("drive/v/object", savedState()->uploadId);
    freshCounters();
    // Resumed part 2 (call 1) meets the forgotten upload; the restart creates
    // (call 2) and its first part is refused the same way.
    store->failCall(3, std::make_exception_ptr(R2Error::http(404, "NoSuchUpload")));
    try {
        uploader(bytes.size(), 1).upload();
        ADD_FAILURE();
    } catch (const R2Error& error) {
        EXPECT_EQ(error.code(), "NoSuchUpload");
    }
    EXPECT_EQ(store->creations().size(), 1u);
}

TEST_F(EncryptedUploaderTest, CompletionWhoseAnswerWasLostCountsWhenTheObjectIsThere) {
    auto bytes = pattern(B + 1, 7);
    writeBytes(source, bytes);
    store->loseCompletionAnswer = true;
    auto up = uploader(bytes.size());
    EXPECT_EQ(up.upload(), up.cipher().layout().ciphertextSize());
    EXPECT_FALSE(std::filesystem::exists(stateFile));
}

TEST_F(EncryptedUploaderTest, SourceChecks) {
    auto bytes = pattern(2 * B, 8);
    writeBytes(source, bytes);
    try {
        uploader(bytes.size() + 1).upload();
        ADD_FAILURE();
    } catch (const UploadError& error) {
        EXPECT_EQ(error, UploadError::sourceSizeMismatch(bytes.size() + 1, bytes.size()));
        EXPECT_STREQ(error.what(), "source is 10485760 bytes but the cipher's layout says 10485761");
    }
    auto released = uploader(bytes.size());
    released.setReleased(true);
    EXPECT_THROW(released.upload(), UploadError);
    EXPECT_TRUE(store->calls().empty());

    // Truncated once the upload has begun: the upload stays open, and the
    // next run finds its stored parts no longer match the file.
    store->beforeCall = [&](int, const std::string& operation) {
        if (operation == "create") std::filesystem::resize_file(source, B);
    };
    try {
        uploader(bytes.size()).upload();
        ADD_FAILURE();
    } catch (const UploadError& error) {
        EXPECT_EQ(error, UploadError::sourceChanged());
    }
    EXPECT_EQ(memory->openUploads(), 1u);
    EXPECT_TRUE(std::filesystem::exists(stateFile));

    store->beforeCall = nullptr;
    auto other = pattern(2 * B, 16);
    writeBytes(source, other);
    auto up = uploader(other.size());
    up.upload();
    EXPECT_EQ(decrypt(up.cipher(), *stored()), other);
    EXPECT_EQ(memory->openUploads(), 0u);
}

TEST_F(EncryptedUploaderTest, SourceCutShortEndsWithSourceChangedWhicheverChunkMeetsTheEnd) {
    // A part's chunks are sealed a few at once: the end of the file may fall
    // in the first of them, in a later one only, or inside the last chunk.
    auto bytes = pattern(2 * B, 9);
    for (std::uint64_t cut : {B, B + C / 2, B + 3 * C + 1, 2 * B - 1}) {
        SCOPED_TRACE(cut);
        writeBytes(source, bytes);
        std::filesystem::remove(stateFile);
        store->beforeCall = [&](int, const std::string& operation) {
            if (operation == "create") std::filesystem::resize_file(source, cut);
        };
        try {
            uploader(bytes.size()).upload();
            ADD_FAILURE();
        } catch (const UploadError& error) {
            EXPECT_EQ(error, UploadError::sourceChanged());
        }
        // Nothing of the cut part was stored.
        auto state = savedState();
        ASSERT_TRUE(state);
        for (const auto& [part, tag] : state->completed) EXPECT_EQ(part, 1);
    }
}

// --- files still being written ---------------------------------------------

// A writer on its own thread appending to the source in odd-sized pieces and
// reporting everything written so far as final: the hardest case for the
// uploader, which must keep the file's last chunk for upload().
class Writer {
  public:
    Writer(std::filesystem::path path, Bytes bytes) : bytes_(std::move(bytes)) {
        thread_ = std::jthread([this, path] {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            constexpr std::size_t piece = 700 * 1024 + 13;
            for (std::size_t at = 0; at < bytes_.size(); at += piece) {
                auto n = std::min(piece, bytes_.size() - at);
                out.write(reinterpret_cast<const char*>(bytes_.data() + at), static_cast<std::streamsize>(n));
                out.flush();
                std::lock_guard lock(mutex_);
                written_ = at + n;
                changed_.notify_all();
            }
            std::lock_guard lock(mutex_);
            closed_ = true;
            changed_.notify_all();
        });
    }
    // Waits for news since the last answer, as a writer's growth callback may.
    Growth growth() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || written_ != answered_; });
        if (closed_) return Growth::closed();
        answered_ = written_;
        return Growth::growing(written_);
    }

  private:
    Bytes bytes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t written_ = 0;   // guarded by mutex_
    std::uint64_t answered_ = 0;  // guarded by mutex_
    bool closed_ = false;         // guarded by mutex_
    std::jthread thread_;
};

TEST_F(EncryptedUploaderTest, FileGrownWhileUploadingEndsAsOneObject) {
    for (std::uint64_t size : {3 * B, 3 * B + 100, B - 1}) {
        SCOPED_TRACE(size);
        memory = std::make_shared<test::InMemoryObjectStore>();
        freshCounters();
        auto bytes = pattern(size, size);
        std::vector<std::uint64_t> sent;
        {
            Writer writer(source, bytes);
            uploader(EncryptedUploader::growingSize)
                .uploadWhileWriting(
                    0, [&] { return writer.growth(); }, [&](std::uint64_t prefix) { sent.push_back(prefix); });
        }
        auto whileWriting = store->partNumbers();
        auto parts = (size + B - 1) / B;
        EXPECT_LT(whileWriting.size(), parts) << "the part with the last chunk waits for the close";
        if (!sent.empty()) {
            EXPECT_EQ(sent.back(), whileWriting.size() * B);
        }

        auto up = uploader(size);
        EXPECT_EQ(up.upload(), up.cipher().layout().ciphertextSize());
        EXPECT_EQ(decrypt(up.cipher(), *stored()), bytes);
        if (size > B) {
            EXPECT_EQ(store->partNumbers().size(), parts) << "no part went up twice";
        }
        EXPECT_FALSE(std::filesystem::exists(stateFile));
        EXPECT_EQ(memory->openUploads(), 0u);
    }
}

TEST_F(EncryptedUploaderTest, ExactMultipleReportedFinalKeepsTheLastPartBack) {
    auto bytes = pattern(2 * B, 9);
    writeBytes(source, bytes);
    std::vector<Growth> answers{Growth::growing(2 * B), Growth::growing(2 * B), Growth::closed()};
    std::size_t asked = 0;
    uploader(EncryptedUploader::growingSize)
        .uploadWhileWriting(
            7 * B, [&] { return answers[std::min(asked++, answers.size() - 1)]; }, [](std::uint64_t) {});
    EXPECT_THAT(store->partNumbers(), ElementsAre(1));
    EXPECT_THAT(store->creations(), ElementsAre(test::RecordingObjectStore::Creation{"drive/v/object", 7 * B, 10000}));
    auto up = uploader(bytes.size());
    up.upload();
    EXPECT_THAT(store->partNumbers(), ElementsAre(1, 2));
    EXPECT_EQ(decrypt(up.cipher(), *stored()), bytes);
}

TEST_F(EncryptedUploaderTest, AbandonedWhileWritingAbortsAndForgets) {
    writeBytes(source, pattern(2 * B + 1, 10));
    std::vector<Growth> answers{Growth::growing(2 * B + 1), Growth::abandoned()};
    std::size_t asked = 0;
    uploader(EncryptedUploader::growingSize)
        .uploadWhileWriting(
            0, [&] { return answers[std::min(asked++, answers.size() - 1)]; }, [](std::uint64_t) {});
    EXPECT_THAT(store->partNumbers(), ElementsAre(1, 2));
    EXPECT_EQ(memory->openUploads(), 0u);
    EXPECT_FALSE(std::filesystem::exists(stateFile));
}

// A stream stopped before it could discard its upload leaves a state file
// under the same key and file id; a later content of the file must not be
// completed with the earlier content's parts.
TEST_F(EncryptedUploaderTest, StateOfAnAbandonedStreamIsNotResumedIntoOtherBytes) {
    const std::uint64_t size = 3 * B + 7;
    auto leaveState = [&]() -> Bytes {
        memory = std::make_shared<test::InMemoryObjectStore>();
        freshCounters();
        writeBytes(source, pattern(size, 11));
        std::stop_source stop;
        int asked = 0;
        EXPECT_THROW(uploader(EncryptedUploader::growingSize)
                         .uploadWhileWriting(
                             0,
                             [&] {
                                 if (++asked == 2) stop.request_stop();
                                 return Growth::growing(size);
                             },
                             [](std::uint64_t) {}, stop.get_token()),
                     CancellationError);
        EXPECT_EQ(savedState()->completed.size(), 3u);
        auto other = pattern(size, 12);
        writeBytes(source, other);
        freshCounters();
        return other;
    };

    {
        SCOPED_TRACE("finished with upload()");
        auto other = leaveState();
        auto up = uploader(size);
        up.upload();
        EXPECT_THAT(store->partNumbers(), ElementsAre(1, 2, 3, 4));
        EXPECT_EQ(decrypt(up.cipher(), *stored()), other);
        EXPECT_EQ(memory->openUploads(), 0u) << "the earlier upload was aborted";
    }
    {
        SCOPED_TRACE("taken over by a new stream");
        auto other = leaveState();
        std::vector<std::uint64_t> sent;
        std::vector<Growth> answers{Growth::growing(size), Growth::growing(size), Growth::closed()};
        std::size_t asked = 0;
        uploader(EncryptedUploader::growingSize)
            .uploadWhileWriting(
                0, [&] { return answers[std::min(asked++, answers.size() - 1)]; },
                [&](std::uint64_t prefix) { sent.push_back(prefix); });
        EXPECT_EQ(sent.front(), 0u) << "nothing of the earlier content counts as stored";
        EXPECT_THAT(store->partNumbers(), ElementsAre(1, 2, 3));
        auto up = uploader(size);
        up.upload();
        EXPECT_THAT(store->partNumbers(), ElementsAre(1, 2, 3, 4));
        EXPECT_EQ(decrypt(up.cipher(), *stored()), other);
    }
}

TEST_F(EncryptedUploaderTest, RestartedStreamTakesOverItsOwnParts) {
    const std::uint64_t size = 3 * B + 7;
    writeBytes(source, pattern(size, 13));
    std::stop_source stop;
    EXPECT_THROW(uploader(EncryptedUploader::growingSize)
                     .uploadWhileWriting(
                         0,
                         [&] {
                             stop.request_stop();
                             return Growth::growing(2 * B + 1);
                         },
                         [](std::uint64_t) {}, stop.get_token()),
                 CancellationError);
    freshCounters();
    std::vector<std::uint64_t> sent;
    std::vector<Growth> answers{Growth::growing(size), Growth::closed()};
    std::size_t asked = 0;
    uploader(EncryptedUploader::growingSize)
        .uploadWhileWriting(
            0, [&] { return answers[std::min(asked++, answers.size() - 1)]; },
            [&](std::uint64_t prefix) { sent.push_back(prefix); });
    EXPECT_THAT(store->partNumbers(), ElementsAre(3));
    EXPECT_EQ(sent.back(), 3 * B);
}

// The parts ready while a file is written go in one run, three in flight: a
// slow part holds back none behind it but its own slot, and the writer's
// answer is asked again as parts are stored, so that an abandoned file stops
// the run.
TEST_F(EncryptedUploaderTest, ReadyPartsGoUpInOneRunWithGrowthAskedAsTheyAreStored) {
    writeBytes(source, pattern(7 * B + 1, 17));
    std::mutex mutex;
    std::condition_variable begun;
    std::vector<std::string> events;  // guarded by mutex
    int parts = 0;                    // guarded by mutex
    bool passed = false;              // guarded by mutex: a later part began while the first was sent
    store->beforeCall = [&](int, const std::string& operation) {
        if (operation != "part") return;
        std::unique_lock lock(mutex);
        events.push_back("part");
        ++parts;
        begun.notify_all();
        if (parts == 1) passed = begun.wait_for(lock, 10s, [&] { return parts >= 4; });
    };
    int asked = 0;
    auto growth = [&] {
        std::lock_guard lock(mutex);
        events.push_back("growth");
        return ++asked == 1 ? Growth::growing(7 * B + 1) : Growth::closed();
    };
    uploader(EncryptedUploader::growingSize).uploadWhileWriting(0, growth, [](std::uint64_t) {});
    EXPECT_TRUE(passed) << "the fourth part waited for the first";
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "growth");
    EXPECT_EQ(std::count(events.begin(), events.end(), "part"), 7);
    EXPECT_GE(std::count(events.begin(), events.end(), "growth"), 3) << "asked during the run and at its end";
    EXPECT_THAT(store->partNumbers(), UnorderedElementsAre(1, 2, 3, 4, 5, 6, 7));
    EXPECT_LE(store->maxInFlight(), 3);
}

// The writer frees the stored prefix of its local copy and marks the
// uploader released: the parts already stored are taken on trust, since
// their bytes are gone, and nothing that would need them starts again.
TEST_F(EncryptedUploaderTest, ReleasedSourceWhileWriting) {
    const std::uint64_t size = 3 * B + 7;
    auto bytes = pattern(size, 18);
    writeBytes(source, bytes);
    {
        SCOPED_TRACE("no upload yet");
        auto up = uploader(EncryptedUploader::growingSize);
        up.setReleased(true);
        try {
            up.uploadWhileWriting(
                0, [] { return Growth::growing(2 * B + 1); }, [](std::uint64_t) {});
            ADD_FAILURE();
        } catch (const UploadError& error) {
            EXPECT_EQ(error, UploadError::sourceReleased());
        }
        EXPECT_TRUE(store->calls().empty());
    }

    std::stop_source stop;
    std::vector<std::uint64_t> sent;
    EXPECT_THROW(uploader(EncryptedUploader::growingSize)
                     .uploadWhileWriting(
                         0,
                         [&] {
                             stop.request_stop();
                             return Growth::growing(2 * B + 1);
                         },
                         [&](std::uint64_t prefix) { sent.push_back(prefix); }, stop.get_token()),
                 CancellationError);
    ASSERT_EQ(sent.back(), 2 * B);
    // What the writer frees reads back as zeros.
    auto freed = bytes;
    std::fill(freed.begin(), freed.begin() + static_cast<std::ptrdiff_t>(2 * B), 0);
    writeBytes(source, freed);

    freshCounters();
    sent.clear();
    auto stream = uploader(EncryptedUploader::growingSize);
    stream.setReleased(true);
    stream.uploadWhileWriting(
        0, [] { return Growth::closed(); }, [&](std::uint64_t prefix) { sent.push_back(prefix); });
    EXPECT_THAT(sent, ElementsAre(2 * B)) << "the stored prefix stays stored";

    auto up = uploader(size);
    up.setReleased(true);
    up.upload();
    EXPECT_THAT(store->partNumbers(), ElementsAre(3, 4));
    EXPECT_EQ(decrypt(up.cipher(), *stored()), bytes);
}

}  // namespace
}  // namespace tarnu
