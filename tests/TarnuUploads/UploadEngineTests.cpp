#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveLabels.h"
#include "Tarnu/Store/DriveResult.h"
#include "Tarnu/Store/LabelBackfill.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Uploads/SealedContent.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "Tarnu/Uploads/UploadRules.h"
#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/ObjectStore/ConditionalWrites.h"
#include "TarnuCore/ObjectStore/EncryptedUploader.h"
#include "TarnuCore/ObjectStore/R2Error.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Service/ProxyUploads.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCore/Teams/ReadOnlyObjectStore.h"
#include "TarnuCore/Workspace/DriveRegistry.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/Vault.h"
#include "support/FaultStub.h"
#include "support/InMemoryObjectStore.h"
#include "support/MainThread.h"
#include "support/RecordingObjectStore.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---- Rules ------------------------------------------------------------------------------

TEST(UploadRules, JobIdentity) {
    const UUID file = UUID::random();
    const UUID drive = UUID::random();
    EXPECT_EQ(UploadRules::jobID(DriveScope::main.id, file), file);
    const UUID job = UploadRules::jobID(drive, file);
    EXPECT_NE(job, file);
    EXPECT_EQ(UploadRules::jobID(drive, job), file);
}

TEST(UploadRules, RetryDelaysDoubleUpToFiveMinutes) {
    std::vector<std::int64_t> delays;
    for (int attempt = 1; attempt <= 8; ++attempt) delays.push_back(UploadRules::retryDelay(attempt).count());
    EXPECT_EQ(delays, (std::vector<std::int64_t>{10, 20, 40, 80, 160, 300, 300, 300}));
    EXPECT_EQ(UploadRules::retryDelay(1000).count(), 300);
}

TEST(UploadRules, PartGeometry) {
    struct Case {
        std::uint64_t size;
        bool streamed;
        std::int64_t chunk;
        int chunksPerPart;
    };
    const Case cases[] = {
        {268'435'455, false, 1'048'576, 8}, {268'435'456, false, 1'048'576, 32}, {10, true, 1'048'576, 32},
        {10, false, 67'108'864, 1},         {10, true, 67'108'864, 1},           {10, false, 3'000'000, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UploadRules::chunksPerPart(UploadRules::partTarget(c.size, c.streamed), c.chunk), c.chunksPerPart)
            << c.size << " " << c.streamed << " " << c.chunk;
}

TEST(UploadRules, KeyFieldsOfTheRecordAndOfARenewal) {
    const UUID access = UUID::random();
    using F = UploadRules::KeyFields;
    EXPECT_EQ(UploadRules::keyFields({KeyScope::team, 1}, true, access), (F{std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(UploadRules::keyFields({KeyScope::team, 1}, false, access), (F{std::nullopt, std::nullopt, 1}));
    EXPECT_EQ(UploadRules::keyFields({KeyScope::drive, 2}, false, access), (F{"drive", std::nullopt, 2}));
    EXPECT_EQ(UploadRules::keyFields({KeyScope::restricted, 3}, false, access), (F{"restricted", access, 3}));
    EXPECT_EQ(UploadRules::keyFields({KeyScope::folder, 1}, false, access), (F{"folder", std::nullopt, 1}));

    EXPECT_EQ(UploadRules::entryKey(std::string("drive"), 3), (ContentKey{KeyScope::drive, 3}));
    EXPECT_EQ(UploadRules::entryKey(std::nullopt, std::nullopt), (ContentKey{KeyScope::team, 1}));
    EXPECT_EQ(UploadRules::entryKey(std::string("galaxy"), 2), (ContentKey{KeyScope::restricted, 2}));
}

TEST(UploadRules, KeyRefusalsAndTheirTexts) {
    struct Case {
        std::exception_ptr error;
        bool refusal;
        std::string text;
    };
    auto ptr = [](auto error) { return std::make_exception_ptr(error); };
    const std::string refused = "The cloud refused the upload's keys.";
    const Case cases[] = {
        {ptr(R2Error::http(403)), true, refused},
        {ptr(R2Error::http(401)), true, refused},
        {ptr(R2Error::http(400, "ExpiredToken")), true, refused},
        {ptr(R2Error::http(400, "AccessDenied")), true, refused},
        {ptr(TarnuAPI::ServiceError::signedOut()), true, refused},
        {ptr(R2Error::http(500, "InternalError")), false, "The cloud answered 500 (InternalError)."},
        {ptr(R2Error::http(404)), false, "The cloud answered 404."},
        {ptr(HTTPError(HTTPError::Code::timedOut, "slow")), false, "The connection timed out."},
        {ptr(HTTPError(HTTPError::Code::connectionLost, "gone")), false, "The network dropped."},
        {ptr(HTTPError(HTTPError::Code::cannotConnect, "HTTP transfer failed: Couldn't resolve host name")), false,
         "HTTP transfer failed: Couldn't resolve host name"},
        {ptr(R2Error::http(400, "SignatureDoesNotMatch")), true, refused},
        {ptr(R2Error::http(403, "Anything")), true, refused},
        // Codes are compared exactly.
        {ptr(R2Error::http(400, "accessdenied")), false, "The cloud answered 400 (accessdenied)."},
        {ptr(R2Error::http(503)), false, "The cloud answered 503."},
        {ptr(R2Error::malformedResponse("no ETag")), false, R2Error::malformedResponse("no ETag").what()},
        {ptr(TarnuAPI::ServiceError::unreachable("offline")), false,
         TarnuAPI::ServiceError::unreachable("offline").what()},
        {ptr(DriveAccessError::notOnDrive("Films")), false, "You're not on Films. Ask someone on it to add you."},
    };
    for (const auto& c : cases) {
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& error) {
            EXPECT_EQ(UploadRules::isKeyRefusal(error), c.refusal) << c.text;
            EXPECT_EQ(UploadRules::message(error), c.text);
        }
    }
}

TEST(UploadRules, CredentialsFiles) {
    const std::string good =
        "R2_ACCOUNT_ID=acct\nR2_ACCESS_KEY_ID=key\nR2_SECRET_ACCESS_KEY=secret\nR2_BUCKET=bucket\n";
    const std::string elsewhere = "R2_ACCESS_KEY_ID=key\nR2_SECRET_ACCESS_KEY=secret\nR2_BUCKET=bucket\n";
    struct Case {
        std::string text;
        std::string secret;  // empty: refused with `refusal`
        std::string refusal;
    };
    const Case cases[] = {
        {good, "secret", ""},
        {"R2_ACCOUNT_ID=acct\r\nR2_ACCESS_KEY_ID=key\r\nR2_SECRET_ACCESS_KEY=secret\r\nR2_BUCKET=bucket\r\n", "secret",
         ""},
        {good + "R2_SECRET_ACCESS_KEY=\"  quoted  \"\n", "  quoted  ", ""},
        {good + "R2_SECRET_ACCESS_KEY='single'\n", "single", ""},
        {good + "R2_SECRET_ACCESS_KEY=a=b\n", "a=b", ""},
        {good + "#R2_SECRET_ACCESS_KEY=comment\n\n   \n", "secret", ""},
        {good + "  #R2_SECRET_ACCESS_KEY=indented comment\n", "secret", ""},
        {good + "export R2_SECRET_ACCESS_KEY=exported\n", "exported", ""},
        {good + "R2_SECRET_ACCESS_KEY = later \n", "later", ""},
        // Another store needs no R2 account.
        {elsewhere + "R2_ENDPOINT=http://127.0.0.1:9000\n", "secret", ""},
        // Lines that are not KEY=VALUE are refused by number, never quoted
        // (they may hold the secret).
        {good + "=x\n", "", "Line 5 of that file isn't a KEY=VALUE line."},
        {"R2_ACCOUNT_ID=acct\nR2 ACCESS KEY=key\n", "", "Line 2 of that file isn't a KEY=VALUE line."},
        {good + "s3cr3t-pasted-alone\n", "", "Line 5 of that file isn't a KEY=VALUE line."},
        // What is missing is named.
        {good + "R2_SECRET_ACCESS_KEY=   \n", "", "That file gives no R2_SECRET_ACCESS_KEY."},
        {"R2_ACCOUNT_ID=acct\nR2_ACCESS_KEY_ID=key\n", "", "That file gives no R2_SECRET_ACCESS_KEY and R2_BUCKET."},
        {elsewhere, "",
         "That file gives no R2_ACCOUNT_ID (R2_ACCOUNT_ID only for Cloudflare R2: another store is named by "
         "R2_ENDPOINT)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.secret.empty()) {
            try {
                UploadRules::parseCredentials(c.text);
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& error) {
                EXPECT_EQ(std::string(error.what()), c.refusal);
                EXPECT_EQ(std::string(error.what()).find("s3cr3t"), std::string::npos);
            }
            continue;
        }
        auto parsed = UploadRules::parseCredentials(c.text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->secretAccessKey, c.secret);
    }
}

// A keys file holds the store's secret: refused while others may read it.
TEST(UploadRules, KeysFilesMustBePrivate) {
    test::TemporaryFolder container;
    test::ScopedEnvironment variable("TARNU_CONTAINER", container.path().string());
    UploadEngine::Environment environment;
    environment.container = container.path();
    environment.clocks = false;
    UploadEngine engine(std::move(environment));
    const auto file = container.path() / "keys.env";
    writeFileAtomically(
        file, asBytes("R2_ACCOUNT_ID=acct\nR2_ACCESS_KEY_ID=key\nR2_SECRET_ACCESS_KEY=secret\nR2_BUCKET=b\n"), 0644);
    EXPECT_FALSE(engine.importR2Credentials(file));
    EXPECT_EQ(engine.lastError,
              "Others may read or change the keys file " + file.string() + "; make it private first (chmod 600).");
    EXPECT_FALSE(engine.hasOwnCredentials());
    ::chmod(file.c_str(), 0600);
    EXPECT_TRUE(engine.importR2Credentials(file));
}

// Keys the key store cannot take are refused with its status named, and a
// locked keyring (its dialog cancelled) with what to do: the engine's import
// and the vault say the same.
TEST(UploadRules, WhatTheKeyStoreRefusedIsNamedWithWhatToDo) {
    EXPECT_EQ(UploadRules::keychainRefusal(KeychainStatusCode::interactionNotAllowed),
              "Couldn't save to the Keychain: the desktop's keyring is locked, or its dialog was cancelled. Unlock the "
              "keyring (or let it make a new one when it asks) and try again.");
    EXPECT_EQ(UploadRules::keychainRefusal(KeychainStatusCode::io),
              "Couldn't save to the Keychain (" + SharedKeychain::describe(KeychainStatusCode::io) + ").");

    // A container whose key folder cannot be made refuses the keys' item.
    test::TemporaryFolder container;
    test::ScopedEnvironment variable("TARNU_CONTAINER", container.path().string());
    writeFileAtomically(container.path() / "keychain", asBytes("not a folder"), 0600);
    UploadEngine::Environment environment;
    environment.container = container.path();
    environment.clocks = false;
    UploadEngine engine(std::move(environment));
    const auto file = container.path() / "keys.env";
    writeFileAtomically(
        file, asBytes("R2_ACCOUNT_ID=acct\nR2_ACCESS_KEY_ID=key\nR2_SECRET_ACCESS_KEY=secret\nR2_BUCKET=b\n"), 0600);
    // Where the test's session keeps keys in its Secret Service, the folder
    // plays no part.
    if (engine.importR2Credentials(file)) return;
    ASSERT_TRUE(engine.lastError);
    EXPECT_TRUE(engine.lastError->starts_with("Couldn't save to the Keychain (")) << *engine.lastError;
    EXPECT_FALSE(engine.hasOwnCredentials());
}

// Another S3-compatible store is named by its address; plain http may only
// reach a store on this computer.
TEST(UploadRules, CredentialsFileEndpoints) {
    const std::string good =
        "R2_ACCOUNT_ID=acct\nR2_ACCESS_KEY_ID=key\nR2_SECRET_ACCESS_KEY=secret\nR2_BUCKET=bucket\n";
    struct Case {
        std::string endpoint;
        std::optional<R2Endpoint> expected;  // none: refused
    };
    const Case cases[] = {
        {"https://s3.example.com", R2Endpoint{"https", "s3.example.com", 0}},
        {"https://s3.example.com:9443/", R2Endpoint{"https", "s3.example.com", 9443}},
        {"http://127.0.0.1:9000", R2Endpoint{"http", "127.0.0.1", 9000}},
        {"http://[::1]:9000", R2Endpoint{"http", "[::1]", 9000}},
        {"http://s3.example.com", std::nullopt},
        {"ftp://127.0.0.1", std::nullopt},
        {"https://s3.example.com/bucket", std::nullopt},
        {"https://user@s3.example.com", std::nullopt},
        {"s3.example.com", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string text = good + "R2_ENDPOINT=" + c.endpoint + "\n";
        if (!c.expected) {
            EXPECT_THROW(UploadRules::parseCredentials(text), std::invalid_argument) << c.endpoint;
            continue;
        }
        auto parsed = UploadRules::parseCredentials(text);
        ASSERT_TRUE(parsed) << c.endpoint;
        EXPECT_EQ(parsed->explicitEndpoint, c.expected) << c.endpoint;
    }
    EXPECT_EQ(UploadRules::parseCredentials(good)->explicitEndpoint, std::nullopt);
}

// ---- The engine -------------------------------------------------------------------------

// A store whose part uploads and single puts wait while the gate is closed;
// `allow(n)` lets n more through. Once refusing, waiting calls fail as a lost
// connection would. Counts the parts that reached the store, the calls let
// through and the most that waited at once; puts of refused keys fail past
// the gate as a store refuses a bad request.
class GateStore final : public test::FaultyObjectStore {
  public:
    using FaultyObjectStore::FaultyObjectStore;
    void close() { allow(0); }
    void open() { allow(-1); }
    void allow(int count) {
        {
            std::lock_guard lock(mutex_);
            allowance_ = count;
        }
        changed_.notify_all();
    }
    void refuse() {
        {
            std::lock_guard lock(mutex_);
            refusing_ = true;
        }
        changed_.notify_all();
    }
    int waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    std::map<int, int> partsSent() const {
        std::lock_guard lock(mutex_);
        return partsSent_;
    }
    int passed() const {
        std::lock_guard lock(mutex_);
        return passed_;
    }
    int mostWaiting() const {
        std::lock_guard lock(mutex_);
        return mostWaiting_;
    }
    void refuseKey(const std::string& key) {
        std::lock_guard lock(mutex_);
        refusedKeys_.insert(key);
    }
    void acceptKeys() {
        std::lock_guard lock(mutex_);
        refusedKeys_.clear();
    }
    void putObject(const std::string& key, ByteView data) override {
        pass();
        {
            std::lock_guard lock(mutex_);
            if (refusedKeys_.count(key)) throw R2Error::http(400, "InvalidRequest");
        }
        FaultyObjectStore::putObject(key, data);
    }
    std::string uploadPart(const std::string& key, const std::string& id, int part, ByteView data) override {
        pass();
        auto tag = FaultyObjectStore::uploadPart(key, id, part, data);
        std::lock_guard lock(mutex_);
        ++partsSent_[part];
        return tag;
    }

  private:
    void pass() {
        std::unique_lock lock(mutex_);
        mostWaiting_ = std::max(mostWaiting_, ++waiting_);
        changed_.wait(lock, [&] { return allowance_ != 0 || refusing_; });
        --waiting_;
        if (allowance_ == 0) throw HTTPError(HTTPError::Code::connectionLost, "gate");
        if (allowance_ > 0) --allowance_;
        ++passed_;
    }
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int allowance_ = -1;
    bool refusing_ = false;
    int waiting_ = 0;
    int passed_ = 0;
    int mostWaiting_ = 0;
    std::set<std::string> refusedKeys_;
    std::map<int, int> partsSent_;
};

// Links as a real store gives them (the records refuse other schemes).
class LinkStore final : public test::InMemoryObjectStore {
  public:
    std::string downloadURL(const std::string& key, std::int64_t) override { return "https://objects.test/" + key; }
};

class UploadEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TARNU_CONTAINER", container.path().c_str(), 1);
        SharedKeychain keychain(container.path());
        keychain.write(master, personalKeyAccount);
        storeCredentials("key-one");
    }
    void TearDown() override { ::unsetenv("TARNU_CONTAINER"); }

    void storeCredentials(const std::string& accessKey, std::optional<R2Endpoint> endpoint = std::nullopt) {
        R2Credentials credentials{"acct", accessKey, "secret", "bucket", endpoint};
        SharedKeychain(container.path()).write(asBytes(nlohmann::json(credentials).dump()), "r2-credentials");
    }

    // Without clocks: the tests run each pass themselves.
    std::unique_ptr<UploadEngine> makeEngine(bool realClient = false) {
        UploadEngine::Environment environment;
        environment.container = container.path();
        environment.clock = clock;
        environment.uploaderClock = uploaderClock;
        if (!realClient)
            environment.makeStore = [this](const R2Credentials&) -> std::shared_ptr<ObjectStore> { return store; };
        environment.clocks = false;
        environment.earlyPasses = earlyPasses;
        environment.labeller = labeller;
        environment.savingOutcomes = savingOutcomes;
        return std::make_unique<UploadEngine>(std::move(environment));
    }

    // A pending file of the main drive with its staged bytes.
    DriveEntry stage(const std::string& name, std::uint64_t size, std::int64_t chunkSize = 65'536) {
        Bytes bytes(size);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + size);
        return stage(name, std::move(bytes), chunkSize);
    }
    DriveEntry stage(const std::string& name, Bytes bytes, std::int64_t chunkSize = 65'536) {
        DriveEntry entry = DriveEntry::newFile(UUID::random(), name, std::nullopt, clock->date());
        entry.state = DriveEntry::State::pending;
        entry.size = bytes.size();
        entry.chunkSize = chunkSize;
        DriveScope::main.makeFolders();
        writeFileAtomically(*DriveScope::main.stagingFile(entry.fileId), bytes, 0600);
        staged[entry.fileId] = std::move(bytes);
        return entry;
    }
    void saveCatalog(std::vector<DriveEntry> entries) { DriveCatalog{std::move(entries)}.save(DriveScope::main); }

    std::optional<DriveResult> result(const UUID& file) {
        auto path = DriveScope::main.resultURL(file);
        std::error_code error;
        auto bytes = readFile(*path, error);
        if (!bytes) return std::nullopt;
        return nlohmann::json::parse(bytes->begin(), bytes->end()).get<DriveResult>();
    }
    void removeResult(const UUID& file) { fs::remove(*DriveScope::main.resultURL(file)); }

    std::string uploaderLog() {
        std::ifstream in(container.path() / "Drive" / "uploader.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    bool waitUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (uploaderClock->sleepers() > 0) uploaderClock->advance(1s);
        }
        test::drain();
        return true;
    }
    bool settle(UploadEngine& engine) {
        return waitUntil([&] {
            return !engine.busyWorkers() && !engine.checkingStore() && !engine.runningCount() &&
                   !engine.streamingCount();
        });
    }

    // The plaintext of a stored object sealed under the personal vault.
    Bytes opened(const DriveEntry& entry) {
        auto sealed = memory->contents("v/" + entry.fileId.lowercased());
        if (!sealed) return {};
        ChunkCipher cipher(Vault(SymmetricKey(master)).fileKey(entry.fileId), entry.fileId,
                           ChunkLayout(entry.size, entry.chunkSize));
        Bytes plain;
        const std::size_t stride = static_cast<std::size_t>(entry.chunkSize) + 28;
        for (std::size_t offset = 0, chunk = 0; offset < sealed->size(); offset += stride, ++chunk) {
            auto part =
                cipher.open(ByteView(*sealed).subspan(offset, std::min(stride, sealed->size() - offset)), chunk);
            plain.insert(plain.end(), part.begin(), part.end());
        }
        return plain;
    }

    test::TemporaryFolder container;
    Bytes master = Bytes(32, 7);
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    // Moved on while the test waits, so retries and growth polls need no real time.
    std::shared_ptr<TestClock> uploaderClock = std::make_shared<TestClock>();
    std::shared_ptr<test::InMemoryObjectStore> memory = std::make_shared<LinkStore>();
    std::shared_ptr<GateStore> gate = std::make_shared<GateStore>(memory);
    std::shared_ptr<ObjectStore> store = gate;
    std::map<UUID, Bytes> staged;
    // None: the engine's own, the label backfill's labelling.
    UploadEngine::Environment::Labeller labeller;
    std::function<void(std::size_t)> savingOutcomes;
    std::optional<bool> earlyPasses;
};

TEST_F(UploadEngineTest, APendingFileUploadsOnceAndItsRecordDecrypts) {
    auto entry = stage("notes.txt", 200'000);
    saveCatalog({entry});
    auto engine = makeEngine();
    engine->tick();
    EXPECT_TRUE(engine->isRunning(entry.fileId));
    ASSERT_TRUE(settle(*engine));

    auto record = result(entry.fileId);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->kind, DriveResult::Kind::uploaded);
    EXPECT_EQ(record->version, entry.version);
    EXPECT_TRUE(record->url);
    EXPECT_EQ(record->urlExpires, clock->date() + 604'740s);
    EXPECT_FALSE(record->keyVersion);
    EXPECT_EQ(opened(entry), staged[entry.fileId]);
    EXPECT_TRUE(engine->dirtyDrives().count(DriveScope::main.id));
    EXPECT_NE(uploaderLog().find("uploaded v/" + entry.fileId.lowercased() + " (200000 bytes) in "), std::string::npos);
    EXPECT_NE(uploaderLog().find(" s: notes.txt\n"), std::string::npos) << "the file beside its object";

    // Until the file-system program applies the record, the same version is not sent again.
    removeResult(entry.fileId);
    engine->tick();
    EXPECT_FALSE(engine->isRunning(entry.fileId));
    EXPECT_TRUE(engine->queued().empty());
}

// The labellers this computer has: text read in screenshots. Photos wait for
// an image classifier, which none is here, and other files have no labels.
TEST_F(UploadEngineTest, AnUploadedScreenshotGetsTheTextReadInItAndTheBackfillLeavesIt) {
    if (std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    const fs::path picture = container.path() / "rendered.png";
    const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=white:s=900x200 -frames:v 1 -vf \"drawtext=" +
        (fs::exists(font) ? "fontfile=" + font + ":" : std::string()) +
        "text='INVOICE TOTAL 4217':fontsize=64:fontcolor=black:x=30:y=60\" '" + picture.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::error_code error;
    const Bytes png = *readFile(picture, error);

    // Keyed by the content id the file-system program gave it, not its file id.
    auto shot = stage("Screenshot 2024-05-04 at 10.22.31.png", png);
    shot.contentId = UUID::random();
    auto photo = stage("IMG_2231.png", png);
    auto notes = stage("notes.txt", 5'000);
    saveCatalog({shot, photo, notes});
    auto engine = makeEngine();
    engine->tick();
    ASSERT_TRUE(settle(*engine));
    for (const auto& entry : {shot, photo, notes}) {
        auto record = result(entry.fileId);
        ASSERT_TRUE(record) << entry.name;
        EXPECT_EQ(record->kind, DriveResult::Kind::uploaded) << entry.name;
    }

    const auto labels = DriveLabels::load();
    ASSERT_EQ(labels.entries.size(), 1u);
    const auto& entry = labels.entries.begin()->second;
    EXPECT_EQ(labels.entries.begin()->first, shot.contentId->lowercased());
    ASSERT_TRUE(entry.text);
    EXPECT_NE(entry.text->find("INVOICE TOTAL 4217"), std::string::npos) << *entry.text;
    EXPECT_TRUE(entry.labels.empty()) << "no classifier, no classifier labels";

    // Applied by the file-system program, the screenshot is not offered to
    // the backfill again.
    for (auto* file : {&shot, &photo, &notes}) file->state = DriveEntry::State::uploaded;
    saveCatalog({shot, photo, notes});
    LabelBackfill backfill({}, [](const std::string&) {});
    backfill.refresh();
    EXPECT_TRUE(backfill.pending().empty());
}

// Labels are saved only for an upload that succeeded; a failed one leaves the
// file unlabelled, its retry labels it.
TEST_F(UploadEngineTest, LabelsFollowOnlyASuccessfulUpload) {
    std::atomic<int> calls{0};
    labeller = [&](const fs::path& file, std::string_view name, std::uint64_t size) {
        ++calls;
        EXPECT_EQ(size, fs::file_size(file));
        return std::optional<DriveLabels::Entry>(DriveLabels::Entry{{std::string(name)}, std::nullopt});
    };
    auto good = stage("Screenshot good.png", 3'000);
    auto bad = stage("Screenshot bad.png", 3'000);
    saveCatalog({good, bad});
    gate->refuseKey("v/" + bad.fileId.lowercased());
    auto engine = makeEngine();
    engine->tick();
    ASSERT_TRUE(settle(*engine));
    ASSERT_TRUE(result(bad.fileId));
    EXPECT_EQ(result(bad.fileId)->kind, DriveResult::Kind::failed);
    auto labels = DriveLabels::load();
    EXPECT_EQ(labels.entries, (std::map<std::string, DriveLabels::Entry>{
                                  {good.fileId.lowercased(), {{"Screenshot good.png"}, std::nullopt}}}));

    gate->acceptKeys();
    engine->retry(bad.fileId);
    ASSERT_TRUE(settle(*engine));
    ASSERT_TRUE(result(bad.fileId));
    EXPECT_EQ(result(bad.fileId)->kind, DriveResult::Kind::uploaded);
    EXPECT_EQ(DriveLabels::load().entries.size(), 2u);
    EXPECT_EQ(calls.load(), 3);
}

// Small files, each one put, run up to eight at once; files of many parts
// keep to two among them.
TEST_F(UploadEngineTest, SmallFilesRunEightAtOnceAndLargeOnesTwo) {
    EXPECT_TRUE(UploadRules::isSinglePut(1000, 65'536));
    EXPECT_TRUE(UploadRules::isSinglePut(8 * 1'048'576, 1'048'576));
    EXPECT_FALSE(UploadRules::isSinglePut(8 * 1'048'576 + 1, 1'048'576));
    EXPECT_FALSE(UploadRules::isSinglePut(1000, 0));

    std::vector<DriveEntry> large, small;
    for (int i = 0; i < 3; ++i) large.push_back(stage("large-" + std::to_string(i), 9 * 1'048'576, 1'048'576));
    for (int i = 0; i < 9; ++i) small.push_back(stage("small-" + std::to_string(i), 1000 + i));
    auto catalog = large;
    catalog.insert(catalog.end(), small.begin(), small.end());
    saveCatalog(catalog);
    auto engine = makeEngine();
    gate->close();
    engine->tick();
    // Two large, then six small fill the eight slots.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(engine->isRunning(large[i].fileId), i < 2) << i;
    for (int i = 0; i < 9; ++i) EXPECT_EQ(engine->isRunning(small[i].fileId), i < 6) << i;
    EXPECT_EQ(engine->runningCount(), 8u);
    EXPECT_EQ(engine->queued().size(), 4u);

    // Freed slots go to the files left, and the limits hold throughout.
    std::size_t mostJobs = 0, mostLarge = 0;
    QObject::connect(engine.get(), &UploadEngine::jobsChanged, [&] {
        mostJobs = std::max(mostJobs, engine->jobs().size());
        mostLarge = std::max<std::size_t>(mostLarge, std::count_if(engine->jobs().begin(), engine->jobs().end(),
                                                                   [](const auto& job) { return job.name[0] == 'l'; }));
    });
    gate->open();
    ASSERT_TRUE(settle(*engine));
    EXPECT_LE(mostJobs, 8u);
    EXPECT_LE(mostLarge, 2u);
    for (const auto& entry : catalog) EXPECT_TRUE(result(entry.fileId)) << entry.name;
    EXPECT_TRUE(engine->queued().empty());
}

// Many small files need no pass each: a freed slot starts the next pending
// file from the finished upload's report, a failure frees its slot as a
// success does, and the limit of uploads at once holds throughout. Files in
// a "Proxy" folder are flagged as editing proxies either way.
TEST_F(UploadEngineTest, AFreedSlotStartsTheNextPendingFileWithoutAPass) {
    const auto proxies = DriveEntry::newFolder(UUID::random(), "Proxy", std::nullopt, clock->date());
    std::vector<DriveEntry> files;
    for (int i = 0; i < 10; ++i) files.push_back(stage("small-" + std::to_string(i) + ".txt", 1000 + i));
    files[0].parentId = files[8].parentId = proxies.fileId;  // started by the pass and by a freed slot
    auto catalog = files;
    catalog.push_back(proxies);
    saveCatalog(catalog);
    gate->close();
    gate->refuseKey("v/" + files[2].fileId.lowercased());
    auto engine = makeEngine();
    std::size_t mostJobs = 0;
    QObject::connect(engine.get(), &UploadEngine::jobsChanged,
                     [&] { mostJobs = std::max(mostJobs, engine->jobs().size()); });
    engine->tick();  // the only pass

    // One put through the gate at a time: each freed slot is taken again
    // while files are left.
    const int total = static_cast<int>(files.size());
    for (int passed = 0; passed <= total; ++passed) {
        if (passed > 0) gate->allow(1);
        const int underWay = std::min(UploadRules::maxSinglePutUploads, total - passed);
        ASSERT_TRUE(waitUntil([&] {
            return gate->passed() == passed && gate->waiting() == underWay &&
                   static_cast<int>(engine->runningCount()) == underWay;
        })) << passed
            << " put(s) through";
    }
    ASSERT_TRUE(settle(*engine));
    for (int i = 0; i < total; ++i) {
        auto record = result(files[i].fileId);
        ASSERT_TRUE(record) << i;
        EXPECT_EQ(record->kind, i == 2 ? DriveResult::Kind::failed : DriveResult::Kind::uploaded) << i;
    }
    EXPECT_LE(gate->mostWaiting(), UploadRules::maxSinglePutUploads);
    EXPECT_LE(mostJobs, static_cast<std::size_t>(UploadRules::maxSinglePutUploads));
    ASSERT_EQ(engine->failures().size(), 1u);
    EXPECT_EQ(engine->failures().front().attempts, 1) << "its back-off holds until a pass";
    EXPECT_TRUE(engine->queued().empty());
    for (int i : {0, 1, 8, 9})
        EXPECT_EQ(ProxyUploads::flag("v/" + files[i].fileId.lowercased()),
                  i == 0 || i == 8 ? std::optional<bool>(true) : std::nullopt)
            << i;
}

// Uploads that end close together write their outcomes as one batch: at
// most one rewrite of sealed-by.json and of the defaults' "uploadTimes" per
// batch, one record per file. Eight puts let through at a time end before the main
// thread hears of any, so each eight make one batch.
TEST_F(UploadEngineTest, OutcomesOfUploadsEndingTogetherAreWrittenAsOneBatch) {
    std::vector<DriveEntry> files;
    for (int i = 0; i < 100; ++i) files.push_back(stage("small-" + std::to_string(i), 1000 + i));
    saveCatalog(files);
    std::vector<std::size_t> batches;
    savingOutcomes = [&](std::size_t outcomes) { batches.push_back(outcomes); };
    gate->close();
    auto engine = makeEngine();
    engine->tick();
    ASSERT_TRUE(waitUntil([&] { return gate->waiting() == UploadRules::maxSinglePutUploads; }));

    // Rewrites land by a rename into place.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    const int drive =
        ::inotify_add_watch(watch, DriveScope::main.url("sealed-by.json")->parent_path().c_str(), IN_MOVED_TO);
    // defaults.json's rewrites by their temporary files, each of its own name:
    // renames into place of one name not yet read can be told as one event.
    const int top = ::inotify_add_watch(watch, container.path().c_str(), IN_CREATE);
    const int records = ::inotify_add_watch(watch, DriveScope::main.resultsFolder()->c_str(), IN_MOVED_TO);
    ASSERT_TRUE(drive >= 0 && top >= 0 && records >= 0);
    std::map<std::string, int> renamed;
    auto readEvents = [&] {
        alignas(inotify_event) char buffer[65536];
        for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;)
            for (char* at = buffer; at < buffer + got;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                const std::string name = event->len ? event->name : "";
                if (event->wd == records) ++renamed["record"];
                if (event->wd == drive && name == "sealed-by.json") ++renamed[name];
                if (event->wd == top && name.starts_with(".defaults.json.tmp-")) ++renamed["defaults.json"];
                at += sizeof(inotify_event) + event->len;
            }
    };

    std::size_t rounds = 0;
    for (int done = 0; done < 100;) {
        const int round = std::min(UploadRules::maxSinglePutUploads, 100 - done);
        gate->allow(round);
        // Every put of the round ends before the main thread handles a report.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (engine->workersRunning() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(engine->workersRunning(), 0u);
        done += round;
        const int next = std::min(UploadRules::maxSinglePutUploads, 100 - done);
        ++rounds;
        clock->advance(1s);  // later rounds are newer in "uploadTimes"
        ASSERT_TRUE(waitUntil([&] { return gate->waiting() == next && batches.size() == rounds; })) << done;
        readEvents();
    }
    ASSERT_TRUE(settle(*engine));
    readEvents();
    ::close(watch);

    std::vector<std::size_t> expected(12, 8);
    expected.push_back(4);
    EXPECT_EQ(batches, expected);
    // Batches handed to the writer while it wrote an earlier one are written together.
    EXPECT_GE(renamed["sealed-by.json"], 1);
    EXPECT_LE(renamed["sealed-by.json"], 13);
    EXPECT_EQ(renamed["record"], 100);
    EXPECT_LE(renamed["defaults.json"], 13 + 1) << "uploadTimes once a batch (and the key fingerprint once)";
    for (const auto& file : files) {
        auto record = result(file.fileId);
        ASSERT_TRUE(record) << file.name;
        EXPECT_EQ(record->kind, DriveResult::Kind::uploaded);
        EXPECT_EQ(record->version, file.version);
    }
    EXPECT_EQ(SealedContent::load(DriveScope::main).size(), 100u);
    auto times = SharedDefaults(container.path()).getValue("uploadTimes");
    ASSERT_TRUE(times);
    EXPECT_EQ(times->size(), 50u);
    EXPECT_TRUE(times->contains(files.back().fileId.uppercased()));
}

// With early passes, a file closed while the last pass's uploads ran starts
// once they end, with no pass asked for; and one the volume hands over once
// the passes have ended starts from the look at the catalogue, again with no
// pass asked for.
TEST_F(UploadEngineTest, AnEarlyPassStartsFilesClosedWhileUploadsRan) {
    auto first = stage("first.bin", 1000);
    saveCatalog({first});
    gate->close();
    earlyPasses = true;
    auto engine = makeEngine();
    engine->tick();
    ASSERT_TRUE(waitUntil([&] { return gate->waiting() == 1; }));
    auto second = stage("second.bin", 2000);
    saveCatalog({first, second});
    gate->allow(2);
    ASSERT_TRUE(waitUntil([&] { return result(second.fileId).has_value(); }));
    EXPECT_EQ(opened(second), staged[second.fileId]);
    ASSERT_TRUE(settle(*engine));
    auto pump = [](std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    };
    pump(4 * UploadEngine::passSpacing);  // the early pass after the second, which finds nothing

    auto third = stage("third.bin", 3000);
    saveCatalog({first, second, third});
    gate->allow(1);
    ASSERT_TRUE(waitUntil([&] { return result(third.fileId).has_value(); }));
    EXPECT_EQ(opened(third), staged[third.fileId]);
}

// With early passes, the look at the catalogue asks for a pass once the
// volume hands a file over, not while the file is still being written.
TEST_F(UploadEngineTest, TheCatalogueLookAsksForAPassAtACloseNotAWrite) {
    saveCatalog({});
    earlyPasses = true;
    auto engine = makeEngine();
    engine->tick();
    ASSERT_TRUE(settle(*engine));
    auto entry = stage("big.mov", 40 * 1'048'576, 1'048'576);
    entry.state = DriveEntry::State::writing;
    saveCatalog({entry});
    StagingStream{36 * 1'048'576, false, false, 0}.write(entry.fileId, DriveScope::main);
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_FALSE(engine->isStreaming(entry.fileId)) << "a write asks for no pass";

    StagingStream{40 * 1'048'576, false, true, 0}.write(entry.fileId, DriveScope::main);
    entry.state = DriveEntry::State::pending;
    saveCatalog({entry});
    ASSERT_TRUE(waitUntil([&] { return result(entry.fileId).has_value(); }));
    ASSERT_TRUE(settle(*engine));
    EXPECT_EQ(opened(entry), staged[entry.fileId]);
}

// A program that dies after a batch's puts and before its records are
// written loses nothing: the files are still pending, and the next start
// uploads them again.
TEST_F(UploadEngineTest, DeathBeforeABatchIsWrittenLeavesItsFilesPendingForTheNextStart) {
    std::vector<DriveEntry> files;
    for (int i = 0; i < 3; ++i) files.push_back(stage("small-" + std::to_string(i), 2000 + i));
    saveCatalog(files);
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            savingOutcomes = [&](std::size_t outcomes) {
                // Every object the batch names is stored by now (the first
                // batch may hold fewer than all the files).
                std::size_t stored = 0;
                for (const auto& file : files) stored += memory->contents("v/" + file.fileId.lowercased()) ? 1 : 0;
                ::_exit(outcomes > 0 && stored >= outcomes ? 0 : 1);
            };
            auto engine = makeEngine();
            engine->tick();
            waitUntil([] { return false; });
            ::_exit(2);
        },
        ::testing::ExitedWithCode(0), "");

    for (const auto& file : files) EXPECT_FALSE(result(file.fileId)) << file.name;
    savingOutcomes = nullptr;
    auto engine = makeEngine();
    engine->tick();
    ASSERT_TRUE(settle(*engine));
    for (const auto& file : files) {
        auto record = result(file.fileId);
        ASSERT_TRUE(record) << file.name;
        EXPECT_EQ(record->kind, DriveResult::Kind::uploaded);
        EXPECT_EQ(opened(file), staged[file.fileId]);
    }
}

// What the terminal reports: the files by their names, never by their
// objects; failures as sentences about the file, gone once the file
// uploaded or left the catalogue.
TEST_F(UploadEngineTest, ActivityTellsRunningWaitingAndFailedFilesByName) {
    auto broken = stage("broken.mov", 1000);
    broken.size = 2000;  // the staged copy is short
    auto a = stage("a.txt", 1000), b = stage("b.txt", 2000), c = stage("c.txt", 3000);
    auto large = stage("large.bin", 0);
    large.size = 52'428'801;
    saveCatalog({broken, a, b, c, large});
    gate->close();
    gate->refuseKey("v/" + c.fileId.lowercased());
    auto engine = makeEngine();
    EXPECT_EQ(engine->activity(), UploadActivity{});
    auto names = [](const std::vector<UploadActivity::File>& files) {
        std::vector<std::string> out;
        for (const auto& file : files) out.push_back(file.name);
        return out;
    };
    using Names = std::vector<std::string>;
    using Failures = std::vector<UploadActivity::Failure>;
    const UploadActivity::Failure brokenFailure{
        broken.fileId, "broken.mov",
        "The staged copy of broken.mov holds 1000 bytes, not the 2000 its catalogue entry lists."};

    // A pass on a metered network holds large.bin; broken.mov fails at once
    // and the three small files run.
    engine->networkChanged(true);
    ASSERT_TRUE(waitUntil([&] { return gate->waiting() == 3 && engine->failures().size() == 1; }));
    auto activity = engine->activity();
    EXPECT_EQ(names(activity.running), (Names{"a.txt", "b.txt", "c.txt"}));
    EXPECT_EQ(activity.waiting, (std::vector<UploadActivity::File>{{broken.fileId, "broken.mov", 2000},
                                                                   {large.fileId, "large.bin", 52'428'801}}));
    EXPECT_EQ(activity.failures, Failures{brokenFailure});
    EXPECT_EQ(activity.uploaded, 0);

    gate->open();
    ASSERT_TRUE(settle(*engine));
    activity = engine->activity();
    EXPECT_TRUE(activity.running.empty());
    EXPECT_EQ(names(activity.waiting), (Names{"broken.mov", "c.txt", "large.bin"})) << "sent files wait no more";
    EXPECT_EQ(activity.failures,
              (Failures{brokenFailure,
                        {c.fileId, "c.txt", "Upload of c.txt failed: The cloud answered 400 (InvalidRequest)."}}));
    EXPECT_EQ(activity.uploaded, 2);

    // c.txt uploads on its retry; broken.mov leaves the catalogue.
    gate->acceptKeys();
    engine->retry(c.fileId);
    ASSERT_TRUE(settle(*engine));
    EXPECT_EQ(engine->activity().failures, Failures{brokenFailure});
    saveCatalog({a, b, c, large});
    engine->tick();
    activity = engine->activity();
    EXPECT_TRUE(activity.failures.empty());
    EXPECT_EQ(names(activity.waiting), Names{"large.bin"});
    EXPECT_EQ(activity.uploaded, 3);
    ASSERT_TRUE(settle(*engine));
}

TEST_F(UploadEngineTest, FailuresBackOffAndRetryResetsTheWait) {
    auto entry = stage("report.pdf", 1000);
    saveCatalog({entry});
    auto faulty = std::make_shared<test::FaultyObjectStore>(memory);
    store = faulty;
    for (int call = 1; call <= 40; ++call)
        if (call != 1) faulty->failCall(call, std::make_exception_ptr(R2Error::http(400, "InvalidRequest")));
    auto engine = makeEngine();

    std::vector<std::int64_t> waits;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        engine->tick();
        ASSERT_TRUE(settle(*engine));
        ASSERT_EQ(engine->failures().size(), 1u);
        const auto& failure = engine->failures().front();
        EXPECT_EQ(failure.attempts, attempt);
        EXPECT_EQ(failure.message, "The cloud answered 400 (InvalidRequest).");
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(failure.retryAt - clock->date()).count());
        // Not before its time.
        clock->advance(std::chrono::seconds(waits.back() - 1));
        engine->tick();
        EXPECT_FALSE(engine->isRunning(entry.fileId));
        clock->advance(1s);
    }
    EXPECT_EQ(waits, (std::vector<std::int64_t>{10, 20, 40}));
    auto record = result(entry.fileId);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->kind, DriveResult::Kind::failed);
    EXPECT_EQ(engine->lastError.value_or(""),
              "Upload of report.pdf failed: " + std::string(R2Error::http(400, "InvalidRequest").what()));

    // A retry clears the wait at once.
    engine->tick();
    ASSERT_TRUE(settle(*engine));
    engine->retry(entry.fileId);
    EXPECT_TRUE(engine->isRunning(entry.fileId));
    ASSERT_TRUE(settle(*engine));
    EXPECT_NE(uploaderLog().find("retry: report.pdf"), std::string::npos);
}

TEST_F(UploadEngineTest, AStagedCopyOfAnotherSizeIsAFailureWithAClearText) {
    auto entry = stage("movie.mov", 1000);
    entry.size = 2000;
    saveCatalog({entry});
    auto engine = makeEngine();
    engine->tick();
    ASSERT_TRUE(settle(*engine));
    ASSERT_EQ(engine->failures().size(), 1u);
    EXPECT_EQ(engine->failures().front().message,
              "The staged copy of movie.mov holds 1000 bytes, not the 2000 its catalogue entry lists.");
    auto record = result(entry.fileId);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->kind, DriveResult::Kind::failed);
    EXPECT_TRUE(engine->jobs().empty());
}

TEST_F(UploadEngineTest, MeteredNetworkHoldsLargeFilesUntilReleased) {
    auto exact = stage("exact", 0);
    exact.size = 52'428'800;
    auto large = stage("large", 0);
    large.size = 52'428'801;
    saveCatalog({exact, large});
    gate->close();
    auto engine = makeEngine();
    engine->networkChanged(true);
    EXPECT_TRUE(engine->isRunning(exact.fileId));
    EXPECT_FALSE(engine->isRunning(large.fileId));
    ASSERT_EQ(engine->waitingForWiFi().size(), 1u);
    EXPECT_EQ(engine->waitingForWiFi().front().id, large.fileId);
    EXPECT_NE(uploaderLog().find("network is metered (expensive or Low Data Mode): large uploads wait"),
              std::string::npos);

    engine->uploadWaitingAnyway();
    EXPECT_TRUE(engine->isRunning(large.fileId));
    EXPECT_TRUE(engine->waitingForWiFi().empty());
    EXPECT_NE(uploaderLog().find("upload anyway: 1 file(s) on a metered network"), std::string::npos);

    // With the setting off nothing is held.
    engine->setWaitForWiFi(false);
    EXPECT_FALSE(engine->waitForWiFi());
    gate->open();
    ASSERT_TRUE(settle(*engine));
}

TEST_F(UploadEngineTest, RejectedKeysPauseTheEngineUntilNewKeysAreImported) {
    auto entry = stage("a", 1000);
    saveCatalog({entry});
    auto faulty = std::make_shared<test::FaultyObjectStore>(memory);
    // Refused keys refuse every request: the key check, the upload and the
    // catalogue sync that the same pass starts all meet the refusal.
    faulty->beforeCall = [](int, const std::string&) { throw R2Error::http(403, "InvalidAccessKeyId"); };
    store = faulty;
    auto engine = makeEngine();
    engine->tick();  // starts the key check and the upload
    ASSERT_TRUE(settle(*engine));
    EXPECT_TRUE(engine->keysRejected());
    EXPECT_EQ(engine->lastError.value_or(""), std::string(UploadRules::rejectedKeysText));

    // While rejected nothing starts, and failures keep the rejection text.
    removeResult(entry.fileId);
    engine->retry(entry.fileId);
    engine->tick();
    EXPECT_FALSE(engine->isRunning(entry.fileId));
    EXPECT_EQ(engine->runningCount(), 0u);
    // A file copied in meanwhile is told as waiting, though no pass gets to its decisions.
    auto later = stage("later.txt", 10);
    saveCatalog({entry, later});
    engine->tick();
    ASSERT_EQ(engine->activity().waiting.size(), 2u);
    EXPECT_EQ(engine->activity().waiting.back().name, "later.txt");

    const auto file = container.path() / "keys.env";
    writeFileAtomically(file,
                        asBytes("R2_ACCOUNT_ID=acct\nR2_ACCESS_KEY_ID=key-two\nR2_SECRET_ACCESS_KEY=very-secret-"
                                "value\nR2_BUCKET=bucket\n"),
                        0600);
    ASSERT_TRUE(engine->importR2Credentials(file));
    EXPECT_FALSE(engine->keysRejected());
    EXPECT_FALSE(engine->lastError);
    const auto log = uploaderLog();
    EXPECT_NE(log.find("R2 keys rejected"), std::string::npos);
    EXPECT_NE(log.find("R2 keys accepted"), std::string::npos);
    EXPECT_EQ(log.find("very-secret-value"), std::string::npos);
}

TEST_F(UploadEngineTest, ATimedOutKeyCheckChangesNothingAndChecksFollowEvery600Seconds) {
    auto faulty = std::make_shared<test::FaultyObjectStore>(memory);
    // The first key check times out; the passes also sync the drive's
    // catalogue, so calls are told apart by their operation.
    auto timedOut = std::make_shared<std::atomic<bool>>(false);
    faulty->beforeCall = [timedOut](int, const std::string& operation) {
        if (operation == "head" && !timedOut->exchange(true)) throw HTTPError(HTTPError::Code::timedOut, "slow");
    };
    store = faulty;
    auto checks = [&] {
        auto calls = faulty->calls();
        return std::count_if(calls.begin(), calls.end(),
                             [](const std::string& call) { return call.rfind("head ", 0) == 0; });
    };
    auto engine = makeEngine();
    engine->tick();
    ASSERT_TRUE(settle(*engine));
    EXPECT_FALSE(engine->keysRejected());
    EXPECT_EQ(checks(), 1);
    // The next check comes only after 600 s.
    clock->advance(600s);
    engine->tick();
    ASSERT_TRUE(settle(*engine));
    EXPECT_EQ(checks(), 1);
    clock->advance(1s);
    engine->tick();
    ASSERT_TRUE(settle(*engine));
    EXPECT_EQ(checks(), 2);
    EXPECT_FALSE(engine->keysRejected());
}

TEST_F(UploadEngineTest, LinksAreRenewedWithinADayAndOnceAfterTheKeysChange) {
    auto uploaded = [&](const std::string& name, std::optional<std::chrono::seconds> left) {
        DriveEntry entry = DriveEntry::newFile(UUID::random(), name, std::nullopt, clock->date());
        entry.state = DriveEntry::State::uploaded;
        entry.chunkSize = 65'536;
        if (left) entry.urlExpires = clock->date() + *left;
        return entry;
    };
    auto none = uploaded("none", std::nullopt), soon = uploaded("soon", 86'399s), day = uploaded("day", 86'400s);
    saveCatalog({none, soon, day});
    auto engine = makeEngine();
    engine->tick();
    ASSERT_TRUE(settle(*engine));
    for (const auto& entry : {none, soon}) {
        auto record = result(entry.fileId);
        ASSERT_TRUE(record) << entry.name;
        EXPECT_EQ(record->kind, DriveResult::Kind::refreshedURL);
        EXPECT_EQ(record->urlExpires, clock->date() + 604'740s);
        removeResult(entry.fileId);
    }
    EXPECT_FALSE(result(day.fileId));

    // New keys: every link once.
    for (auto* entry : {&none, &soon}) entry->urlExpires = clock->date() + 500'000s;
    saveCatalog({none, soon, day});
    storeCredentials("key-two");
    engine->tick();
    ASSERT_TRUE(settle(*engine));
    for (const auto& entry : {none, soon, day}) {
        EXPECT_TRUE(result(entry.fileId)) << entry.name;
        removeResult(entry.fileId);
    }
    EXPECT_NE(uploaderLog().find("R2 keys changed: renewing every download link"), std::string::npos);
    engine->tick();
    ASSERT_TRUE(settle(*engine));
    for (const auto& entry : {none, soon, day}) EXPECT_FALSE(result(entry.fileId)) << entry.name;
}

TEST_F(UploadEngineTest, DeletionsAreHandedBackOnEveryPass) {
    DriveEntry entry = DriveEntry::newFile(UUID::random(), "gone", std::nullopt, clock->date());
    entry.state = DriveEntry::State::deleting;
    entry.version = 4;
    saveCatalog({entry});
    auto engine = makeEngine();
    for (int pass = 0; pass < 2; ++pass) {
        engine->tick();
        auto record = result(entry.fileId);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->kind, DriveResult::Kind::deleted);
        EXPECT_EQ(record->version, 4);
        removeResult(entry.fileId);
    }
    // Its content is noted for the sweep.
    EXPECT_EQ(engine->unreferenced()->loadPersonal(), std::set<UUID>{entry.fileId});
}

// A `rm -r` of many stored files: one pass answers them all with one update
// of the unreferenced list (each was a rewrite and a sync of defaults.json,
// and one more sync for its record, on the main thread).
TEST_F(UploadEngineTest, ManyDeletionsOfADriveAreAnsweredWithOneListUpdate) {
    std::vector<DriveEntry> entries;
    std::set<UUID> contents;
    for (int i = 0; i < 50; ++i) {
        DriveEntry entry =
            DriveEntry::newFile(UUID::random(), "gone-" + std::to_string(i), std::nullopt, clock->date());
        entry.state = DriveEntry::State::deleting;
        entry.version = 2;
        contents.insert(entry.contentIdentifier());
        if (i == 7) {
            entry.replacedContentIds = std::vector<UUID>{UUID::random()};
            contents.insert(entry.replacedContentIds->front());
        }
        entries.push_back(entry);
    }
    saveCatalog(entries);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Each rewrite creates a temporary file of its own name (renames into
    // place of one name can be told as one event).
    ASSERT_GE(::inotify_add_watch(watch, container.path().c_str(), IN_CREATE), 0);
    auto engine = makeEngine();
    engine->tick();
    int listUpdates = 0;
    alignas(inotify_event) char buffer[65536];
    for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;)
        for (char* at = buffer; at < buffer + got;) {
            auto* event = reinterpret_cast<inotify_event*>(at);
            if (event->len && std::string_view(event->name).starts_with(".defaults.json.tmp-")) ++listUpdates;
            at += sizeof(inotify_event) + event->len;
        }
    ::close(watch);
    EXPECT_LE(listUpdates, 2) << "the list once, and the engine's own first settings";
    EXPECT_EQ(engine->unreferenced()->loadPersonal(), contents);
    for (const auto& entry : entries) {
        auto record = result(entry.fileId);
        ASSERT_TRUE(record) << entry.name;
        EXPECT_EQ(record->kind, DriveResult::Kind::deleted);
        EXPECT_EQ(record->version, 2);
    }
}

TEST_F(UploadEngineTest, ATeamDrivesDeletionsWaitForItsTeamsSweep) {
    const UUID local = UUID::random(), driveId = UUID::random();
    DriveEntry entry = DriveEntry::newFile(UUID::random(), "gone", std::nullopt, clock->date());
    entry.state = DriveEntry::State::deleting;
    entry.contentId = UUID::random();
    DriveScope{local}.makeFolders();
    DriveCatalog{{entry}}.save(DriveScope{local});
    auto engine = makeEngine();
    engine->refreshTeamDrives({}, {{local, {"team-1", driveId}}},
                              {{local, DriveInfo(driveId, "Design", std::nullopt, clock->date())}}, {});
    engine->teamOpened(Workspace::shared("team-1", store, {{1, Bytes(32, 5)}}));
    engine->tick();
    SharedDefaults defaults(container.path());
    EXPECT_EQ(defaults.getValue("unreferencedObjects.team-1"), nlohmann::json::array({entry.contentId->uppercased()}));
    EXPECT_TRUE(engine->unreferenced()->loadPersonal().empty());
    ASSERT_TRUE(settle(*engine));
}

// A drive this computer holds no key of is refused pass after pass; the log
// says so once while it lasts.
TEST_F(UploadEngineTest, ARefusedTeamDriveSyncIsLoggedOnce) {
    const UUID local = UUID::random(), driveId = UUID::random();
    DriveScope{local}.makeFolders();
    DriveCatalog{{}}.save(DriveScope{local});
    auto engine = makeEngine();
    DriveInfo plans(driveId, "Plans", std::nullopt, clock->date());
    plans.access = UUID::random();
    engine->refreshTeamDrives({}, {{local, {"team-1", driveId}}}, {{local, plans}}, {});
    engine->teamOpened(Workspace::shared("team-1", store, {{1, Bytes(32, 5)}}));
    const std::string line = "team team-1: not on drive Plans; not syncing it";
    for (int pass = 0; pass < 4; ++pass) {
        clock->advance(30s);
        engine->tick();
        ASSERT_TRUE(settle(*engine));
    }
    const auto log = uploaderLog();
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

TEST_F(UploadEngineTest, LabelsAndCollectionsSyncWhenTheirFilesChangeAndNoUploadRuns) {
    auto engine = makeEngine();
    // One pass a second later each time; true when it synced.
    auto pass = [&] {
        clock->advance(1s);
        engine->tick();
        EXPECT_TRUE(settle(*engine));
        return engine->lastMetadataSync() == clock->date();
    };
    EXPECT_TRUE(pass());
    EXPECT_TRUE(memory->contents("labels.enc"));
    EXPECT_TRUE(memory->contents("collections.enc"));
    EXPECT_EQ(engine->metadataSignature(), "-|-");

    // Unchanged files: no sync. Changed files wait while an upload runs.
    EXPECT_FALSE(pass());
    DriveLabels{{{UUID::random().lowercased(), {{"cat"}, {}}}}}.save();
    gate->close();
    saveCatalog({stage("a", 1000)});
    clock->advance(1s);
    engine->tick();
    EXPECT_EQ(engine->runningCount(), 1u);
    EXPECT_FALSE(engine->syncingMetadata());
    gate->open();
    ASSERT_TRUE(settle(*engine));
    EXPECT_NE(engine->lastMetadataSync(), clock->date());
    EXPECT_TRUE(pass());
    EXPECT_FALSE(pass());
    // A sync of the main drive that merges brings them along.
    clock->advance(4s);
    EXPECT_TRUE(pass());

    // An object sealed by another vault is named, and not tried again until
    // the files change.
    const Vault other(SymmetricKey(Bytes(32, 8)));
    memory->putObject("labels.enc", other.sealMetadata(toBytes("{}"), "tarnu-labels-v1"));
    DriveLabels{}.save();
    EXPECT_TRUE(pass());
    EXPECT_EQ(engine->lastError.value_or(""), "labels.enc was made with a different vault; not updating it.");
    EXPECT_FALSE(pass());
}

TEST_F(UploadEngineTest, ControlsAndRecentUploads) {
    auto engine = makeEngine();
    EXPECT_TRUE(engine->waitForWiFi());
    SharedDefaults(container.path()).setString("waitForWiFi", "yes");
    EXPECT_TRUE(engine->waitForWiFi());
    engine->setSpeedLimit(0);
    engine->setSpeedLimit(1'048'576);
    EXPECT_EQ(engine->speedLimit(), 1'048'576);
    const auto log = uploaderLog();
    EXPECT_NE(log.find("upload speed limit: none"), std::string::npos);
    EXPECT_NE(log.find("upload speed limit: 1048576 bytes/s"), std::string::npos);

    std::vector<DriveEntry> entries;
    for (int i = 0; i < 9; ++i) {
        DriveEntry entry = DriveEntry::newFile(UUID::random(), "f" + std::to_string(i), std::nullopt,
                                               clock->date() - std::chrono::hours(100 - i));
        entry.state = DriveEntry::State::uploaded;
        entries.push_back(entry);
    }
    // A recorded upload time wins over an older modification date.
    engine->recordUploadTime(entries[0].fileId);
    engine->loadRecentUploads(entries);
    EXPECT_EQ(engine->uploadedCount(), 9);
    ASSERT_EQ(engine->recentUploads().size(), 8u);
    EXPECT_EQ(engine->recentUploads().front().id, entries[0].fileId);
    EXPECT_EQ(engine->recentUploads().back().id, entries[2].fileId);

    engine->clearRecentUploads();  // no catalogue on disk
    EXPECT_TRUE(engine->recentUploads().empty());
    EXPECT_EQ(engine->uploadedCount(), 0);
}

TEST_F(UploadEngineTest, AGrowingFileStreamsWholePartsAndTheCloseSendsOnlyTheRest) {
    // 40 MiB with 1 MiB chunks: one 32 MiB part can go while the file grows.
    const std::uint64_t size = 40 * 1'048'576;
    auto entry = stage("big.mov", size, 1'048'576);
    entry.state = DriveEntry::State::writing;
    saveCatalog({entry});
    StagingStream{36 * 1'048'576, false, false, 0}.write(entry.fileId, DriveScope::main);

    auto recording = std::make_shared<test::RecordingObjectStore>(memory);
    store = recording;
    auto engine = makeEngine();
    engine->tick();
    ASSERT_TRUE(engine->isStreaming(entry.fileId));
    ASSERT_EQ(engine->jobs().size(), 1u);
    EXPECT_EQ(engine->jobs().front().total, 36u * 1'048'576);
    ASSERT_TRUE(waitUntil([&] {
        auto sent = StagingStream::Sent::read(entry.fileId, DriveScope::main);
        return sent && sent->bytes == 32u * 1'048'576;
    }));

    // The file closes: the stream ends, then the ordinary upload continues it.
    StagingStream{size, false, true, 0}.write(entry.fileId, DriveScope::main);
    ASSERT_TRUE(settle(*engine));
    entry.state = DriveEntry::State::pending;
    saveCatalog({entry});
    engine->tick();
    ASSERT_TRUE(engine->isRunning(entry.fileId));
    ASSERT_TRUE(settle(*engine));
    auto record = result(entry.fileId);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->kind, DriveResult::Kind::uploaded);
    EXPECT_EQ(recording->creations().size(), 1u);
    std::map<int, int> sends;
    for (const auto& part : recording->parts()) ++sends[part.number];
    EXPECT_EQ(sends, (std::map<int, int>{{1, 1}, {2, 1}}));
    EXPECT_EQ(opened(entry), staged[entry.fileId]);
    EXPECT_NE(uploaderLog().find("uploading big.mov while it's copied in"), std::string::npos);
}

// With early passes, a stream that ended with the writer's close is followed
// by passes until the volume hands the file over (it makes the copy durable
// first), so the rest goes up without waiting for the next tick.
TEST_F(UploadEngineTest, AFileHandedOverAfterItsStreamClosedUploadsWithoutATick) {
    const std::uint64_t size = 40 * 1'048'576;
    auto entry = stage("big.mov", size, 1'048'576);
    entry.state = DriveEntry::State::writing;
    saveCatalog({entry});
    StagingStream{36 * 1'048'576, false, false, 0}.write(entry.fileId, DriveScope::main);
    earlyPasses = true;
    auto engine = makeEngine();
    engine->tick();
    ASSERT_TRUE(engine->isStreaming(entry.fileId));
    ASSERT_TRUE(waitUntil([&] {
        auto sent = StagingStream::Sent::read(entry.fileId, DriveScope::main);
        return sent && sent->bytes == 32u * 1'048'576;
    }));
    StagingStream{size, false, true, 0}.write(entry.fileId, DriveScope::main);
    ASSERT_TRUE(waitUntil([&] { return !engine->isStreaming(entry.fileId); }));
    const auto until = std::chrono::steady_clock::now() + 4 * UploadEngine::passSpacing;
    while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_FALSE(result(entry.fileId)) << "still held at writing";

    entry.state = DriveEntry::State::pending;
    saveCatalog({entry});
    ASSERT_TRUE(waitUntil([&] { return result(entry.fileId).has_value(); }));
    ASSERT_TRUE(settle(*engine));
    EXPECT_EQ(opened(entry), staged[entry.fileId]);
}

TEST_F(UploadEngineTest, AnUploadStoppedWithTheProgramResumesWithoutSendingStoredPartsAgain) {
    // 20 MiB in 1 MiB chunks: three parts of 8 MiB or less.
    auto entry = stage("archive.zip", 20 * 1'048'576, 1'048'576);
    saveCatalog({entry});
    const auto stateFile = *DriveScope::main.uploadStateFolder() / (entry.fileId.lowercased() + ".json");
    auto storedParts = [&] {
        std::error_code error;
        auto bytes = readFile(stateFile, error);
        auto state = bytes ? EncryptedUploader::State::decode(*bytes) : std::nullopt;
        return state ? state->completed.size() : 0u;
    };
    {
        // This engine's uploader never sees time pass: a refused part waits
        // for its retry until the engine goes away, as a killed program would.
        uploaderClock = std::make_shared<TestClock>();
        auto frozen = uploaderClock;
        auto engine = makeEngine();
        gate->allow(1);
        engine->tick();
        ASSERT_TRUE(test::runUntil([&] { return storedParts() == 1 && gate->waiting() > 0; }));
        gate->refuse();
        ASSERT_TRUE(test::runUntil([&] { return frozen->sleepers() > 0; }));
        uploaderClock = std::make_shared<TestClock>();
    }
    EXPECT_FALSE(result(entry.fileId));
    gate->open();
    auto engine = makeEngine();
    engine->tick();
    ASSERT_TRUE(settle(*engine));
    auto record = result(entry.fileId);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->kind, DriveResult::Kind::uploaded);
    EXPECT_EQ(gate->partsSent(), (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(opened(entry), staged[entry.fileId]);
}

TEST_F(UploadEngineTest, AStoreThatIgnoresWriteConditionsStopsTheEngineWithItsText) {
    for (bool honours : {true, false}) {
        SCOPED_TRACE(honours ? "honours" : "ignores");
        test::FaultStub stub;
        stub.serveObjects("/bucket/", honours);
        storeCredentials(honours ? "key-honours" : "key-ignores", R2Endpoint{"http", "127.0.0.1", stub.port()});
        auto entry = stage("a.txt", 1000);
        saveCatalog({entry});
        auto engine = makeEngine(true);
        engine->tick();  // tries the store's conditions first
        ASSERT_TRUE(settle(*engine));
        if (honours) {
            EXPECT_FALSE(engine->lastError);
            ASSERT_TRUE(result(entry.fileId));
            EXPECT_EQ(result(entry.fileId)->kind, DriveResult::Kind::uploaded);
        } else {
            EXPECT_EQ(engine->lastError.value_or(""), (ConditionalWriteSupport{false, false}).message());
            EXPECT_FALSE(result(entry.fileId));
            EXPECT_FALSE(engine->isRunning(entry.fileId));
        }
        removeResult(entry.fileId);
    }
}

// The key check and the catalogue's sync of a pass both wait on a store that
// takes the request and never answers: the engine going away (the program
// quitting) ends them at once, not at the transfer's 60 s timeout.
TEST_F(UploadEngineTest, GoingAwayEndsThePassesStoreCallsThatGetNoAnswer) {
    test::FaultStub stub;
    stub.serveObjects("/bucket/", true);
    stub.script("/bucket/manifest.enc", test::FaultStub::Answer{.delayBeforeHeaders = 120s});
    storeCredentials("key-silent", R2Endpoint{"http", "127.0.0.1", stub.port()});
    saveCatalog({});
    auto engine = makeEngine(true);
    engine->tick();  // tries the store's conditions, then passes
    auto held = [&] {
        auto requests = stub.requests();
        std::set<std::string> methods;
        for (const auto& request : requests)
            if (request.path == "/bucket/manifest.enc") methods.insert(request.method);
        return methods;
    };
    ASSERT_TRUE(waitUntil([&] { return held().size() == 2; }));
    EXPECT_EQ(held(), (std::set<std::string>{"GET", "HEAD"}));
    const auto started = std::chrono::steady_clock::now();
    engine.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "going away waited for the store";
}

TEST_F(UploadEngineTest, AnUnsafeStoreErrorStopsTheEngineLikeRefusedKeys) {
    auto entry = stage("a.txt", 1000);
    saveCatalog({entry});
    const UnsafeStoreError unsafe(ConditionalWriteSupport{true, false});
    auto faulty = std::make_shared<test::FaultyObjectStore>(memory);
    // Every call meets the error, so no upload or sync of the same pass can
    // succeed after it and clear the text, whatever order they run in.
    faulty->beforeCall = [unsafe](int, const std::string&) { throw unsafe; };
    store = faulty;
    auto engine = makeEngine();
    engine->tick();
    ASSERT_TRUE(settle(*engine));
    EXPECT_EQ(engine->lastError.value_or(""), unsafe.what());
    engine->retry(entry.fileId);
    EXPECT_FALSE(engine->isRunning(entry.fileId));
}

// ---- Catalogue sync in the pass -------------------------------------------------------

class UploadEngineSyncTest : public UploadEngineTest {
  protected:
    // The stored catalogue, opened with the personal vault.
    std::optional<SyncManifest> storedCatalogue() {
        auto sealed = memory->contents("manifest.enc");
        if (!sealed) return std::nullopt;
        return SyncManifest::open(*sealed, Vault(SymmetricKey(master)));
    }
    // One pass, with everything it started finished.
    void pass(UploadEngine& engine) {
        engine.tick();
        ASSERT_TRUE(settle(engine));
    }
    // A stored file of the main drive whose link lasts a week.
    DriveEntry uploaded(const std::string& name) {
        auto file = DriveEntry::newFile(UUID::random(), name, std::nullopt, clock->date());
        file.state = DriveEntry::State::uploaded;
        file.contentId = UUID::random();
        file.size = 4;
        file.chunkSize = 65'536;
        file.urlExpires = clock->date() + 7 * 24h;
        return file;
    }
    std::vector<std::string> manifestWrites() {
        std::vector<std::string> writes;
        for (const auto& call : gate->calls())
            if (call == "conditionalPut manifest.enc") writes.push_back(call);
        return writes;
    }
};

TEST_F(UploadEngineSyncTest, TheFirstPassSyncsAndChangesSyncFiveSecondsAfterTheLast) {
    auto folder = DriveEntry::newFolder(UUID::random(), "Photos", std::nullopt, clock->date());
    saveCatalog({folder});
    auto engine = makeEngine();
    ASSERT_NO_FATAL_FAILURE(pass(*engine));
    auto stored = storedCatalogue();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->items.at(folder.fileId).name, "Photos");
    EXPECT_EQ(engine->listRevision(), 1);

    // A change within five seconds waits; after them it is written.
    auto other = DriveEntry::newFolder(UUID::random(), "Music", std::nullopt, clock->date());
    saveCatalog({folder, other});
    clock->advance(3s);
    ASSERT_NO_FATAL_FAILURE(pass(*engine));
    EXPECT_FALSE(storedCatalogue()->items.count(other.fileId));
    clock->advance(3s);
    ASSERT_NO_FATAL_FAILURE(pass(*engine));
    EXPECT_TRUE(storedCatalogue()->items.count(other.fileId));

    // Nothing changed: the 30-second rule, and no write.
    const auto writes = manifestWrites().size();
    clock->advance(31s);
    ASSERT_NO_FATAL_FAILURE(pass(*engine));
    EXPECT_EQ(manifestWrites().size(), writes);
    EXPECT_EQ(engine->listRevision(), 2) << "an unchanged catalogue merges nothing";
}

TEST_F(UploadEngineSyncTest, NoSyncStartsWhileTheVolumeHasNotTakenTheLastChanges) {
    saveCatalog({DriveEntry::newFolder(UUID::random(), "Photos", std::nullopt, clock->date())});
    DriveScope::main.makeFolders();
    writeFileAtomically(*DriveScope::main.remoteChangesURL(), asBytes(std::string("[]")), 0600);
    auto engine = makeEngine();
    ASSERT_NO_FATAL_FAILURE(pass(*engine));
    EXPECT_FALSE(memory->contents("manifest.enc"));
    EXPECT_TRUE(engine->dirtyDrives().count(DriveScope::main.id)) << "stays dirty for the pass after";
    fs::remove(*DriveScope::main.remoteChangesURL());
    ASSERT_NO_FATAL_FAILURE(pass(*engine));
    EXPECT_TRUE(memory->contents("manifest.enc"));
}

TEST_F(UploadEngineSyncTest, ACatalogueOfAnotherVaultIsTheEnginesError) {
    memory->putObject("manifest.enc", SyncManifest{}.seal(Vault(SymmetricKey(Bytes(32, 1)))));
    saveCatalog({});
    auto engine = makeEngine();
    ASSERT_NO_FATAL_FAILURE(pass(*engine));
    EXPECT_EQ(engine->lastError, "The file list was made with a different vault; not updating it.");
}

TEST_F(UploadEngineSyncTest, ReleasedContentsWaitForTheSweep) {
    auto file = uploaded("old.txt");
    saveCatalog({file});
    auto engine = makeEngine();
    ASSERT_NO_FATAL_FAILURE(pass(*engine));
    // Deleted, and then purged at the person's request.
    saveCatalog({});
    engine->liveSync()->setRequests({{}, {}, {file.fileId}});
    clock->advance(6s);
    ASSERT_NO_FATAL_FAILURE(pass(*engine));
    EXPECT_EQ(engine->unreferenced()->loadPersonal(), std::set<UUID>{*file.contentId});
    EXPECT_TRUE(engine->liveSync()->requests().isEmpty()) << "served requests are dropped";
}

// Each upload notes the vault that sealed it until the file list holds it;
// a file noted under another vault stays off the list, and the engine says
// so in the words the terminal looks for.
TEST_F(UploadEngineSyncTest, AnUploadNotesItsVaultUntilTheFileListHoldsIt) {
    auto entry = stage("notes.txt", 1'000);
    auto earlier = uploaded("earlier.txt");
    const std::string otherVault = Vault(SymmetricKey(Bytes(32, 9))).keyID();
    ASSERT_TRUE(SealedContent::record(DriveScope::main, *earlier.contentId, otherVault));
    saveCatalog({entry, earlier});
    auto engine = makeEngine();
    ASSERT_NO_FATAL_FAILURE(pass(*engine));
    ASSERT_TRUE(result(entry.fileId));
    const UUID content = entry.contentIdentifier();
    EXPECT_EQ(SealedContent::load(DriveScope::main),
              (std::map<UUID, std::string>{{content, Vault(SymmetricKey(master)).keyID()},
                                           {*earlier.contentId, otherVault}}));

    // The volume takes the record; the next sync lists the file, and the
    // note of its vault goes. The other vault's file is never listed.
    entry.state = DriveEntry::State::uploaded;
    entry.contentId = content;
    saveCatalog({entry, earlier});
    removeResult(entry.fileId);
    clock->advance(6s);
    ASSERT_NO_FATAL_FAILURE(pass(*engine));
    auto stored = storedCatalogue();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->items.at(entry.fileId).contentId, content);
    EXPECT_FALSE(stored->items.count(earlier.fileId));
    EXPECT_EQ(SealedContent::load(DriveScope::main), (std::map<UUID, std::string>{{*earlier.contentId, otherVault}}));
    EXPECT_EQ(engine->lastError,
              "1 file(s) added here were made with a different vault than the drive's; not adding them to its file "
              "list.");
}

// The person waits for the file list once the last upload is stored: the
// sync that lists it goes at the first pass after the volume took its record,
// not five seconds after the last sync, which only gathers changes while
// files are still on their way.
TEST_F(UploadEngineSyncTest, TheLastUploadsRecordSyncsAtTheNextPass) {
    auto first = stage("first.txt", 1'000);
    auto second = stage("second.txt", 2'000);
    saveCatalog({first, second});
    auto engine = makeEngine();
    ASSERT_NO_FATAL_FAILURE(pass(*engine));  // uploads both; its sync has nothing stored to list
    ASSERT_TRUE(result(first.fileId) && result(second.fileId));
    const auto writes = manifestWrites().size();

    // The volume takes one record: a file still waits, so the sync waits.
    auto take = [&](DriveEntry& entry) {
        entry.state = DriveEntry::State::uploaded;
        entry.contentId = entry.contentIdentifier();
        removeResult(entry.fileId);
    };
    auto stillPending = second;
    take(first);
    saveCatalog({first, stillPending});
    clock->advance(1s);
    ASSERT_NO_FATAL_FAILURE(pass(*engine));
    EXPECT_EQ(manifestWrites().size(), writes);

    // The last one: listed at once.
    take(second);
    saveCatalog({first, second});
    clock->advance(1s);
    ASSERT_NO_FATAL_FAILURE(pass(*engine));
    auto stored = storedCatalogue();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->items.count(first.fileId) && stored->items.count(second.fileId));
    EXPECT_EQ(manifestWrites().size(), writes + 1);

    // A change after that keeps the usual five seconds.
    auto folder = DriveEntry::newFolder(UUID::random(), "Later", std::nullopt, clock->date());
    saveCatalog({first, second, folder});
    clock->advance(1s);
    ASSERT_NO_FATAL_FAILURE(pass(*engine));
    EXPECT_EQ(manifestWrites().size(), writes + 1);
}

// A file copied in after the drive's last sync, stored and taken by the
// volume, is listed at once: its copy has ended, and nothing is left for the
// five seconds to gather.
TEST_F(UploadEngineSyncTest, AnUploadBegunAfterTheLastSyncIsListedOnceTaken) {
    auto folder = DriveEntry::newFolder(UUID::random(), "Photos", std::nullopt, clock->date());
    saveCatalog({folder});
    auto engine = makeEngine();
    ASSERT_NO_FATAL_FAILURE(pass(*engine));  // the first sync, with nothing waiting
    const auto writes = manifestWrites().size();

    auto file = stage("late.txt", 1'000);
    saveCatalog({folder, file});
    clock->advance(1s);
    ASSERT_NO_FATAL_FAILURE(pass(*engine));
    ASSERT_TRUE(result(file.fileId));
    EXPECT_EQ(manifestWrites().size(), writes) << "still pending: the five seconds hold";

    file.state = DriveEntry::State::uploaded;
    file.contentId = file.contentIdentifier();
    saveCatalog({folder, file});
    removeResult(file.fileId);
    clock->advance(1s);
    ASSERT_NO_FATAL_FAILURE(pass(*engine));
    EXPECT_EQ(manifestWrites().size(), writes + 1);
    ASSERT_TRUE(storedCatalogue());
    EXPECT_TRUE(storedCatalogue()->items.count(file.fileId));
}

// With early passes, the volume's taking of the last upload's record is the
// pass's cue: the file list that names the files follows at once, neither at
// the next tick nor after the five seconds. While a record is left, no pass
// is asked for.
TEST_F(UploadEngineSyncTest, TheVolumeTakingTheLastRecordSyncsWithoutATick) {
    auto first = stage("first.txt", 1'000);
    auto second = stage("second.txt", 2'000);
    saveCatalog({first, second});
    earlyPasses = true;
    auto engine = makeEngine();
    ASSERT_NO_FATAL_FAILURE(pass(*engine));
    ASSERT_TRUE(result(first.fileId) && result(second.fileId));
    const auto writes = manifestWrites().size();
    auto pump = [](std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    };
    // As the volume does: the catalogue saved, then the record gone.
    auto take = [&](DriveEntry& entry) {
        entry.state = DriveEntry::State::uploaded;
        entry.contentId = entry.contentIdentifier();
    };
    clock->advance(1s);
    take(first);
    saveCatalog({first, second});
    removeResult(first.fileId);
    pump(10 * UploadEngine::passSpacing);
    EXPECT_EQ(manifestWrites().size(), writes) << "a record is left: no pass";

    take(second);
    saveCatalog({first, second});
    removeResult(second.fileId);
    ASSERT_TRUE(waitUntil([&] { return manifestWrites().size() == writes + 1 && !engine->busyWorkers(); }));
    auto stored = storedCatalogue();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->items.count(first.fileId) && stored->items.count(second.fileId));
    EXPECT_FALSE(engine->activity().listing);
}

// A store whose reads of one key wait until released, so a sync of the drive
// with that catalogue key stays in flight.
class HoldStore final : public test::FaultyObjectStore {
  public:
    HoldStore(std::shared_ptr<ObjectStore> base, std::string key)
        : FaultyObjectStore(std::move(base)), key_(std::move(key)) {}
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    // Releases the store when it goes, declared after the engine so that the
    // engine's workers are free before it joins them.
    struct Releasing {
        std::shared_ptr<HoldStore> store;
        ~Releasing() { store->release(); }
    };
    StoredObject getObject(const std::string& key, const std::optional<std::string>& ifNoneMatch) override {
        if (key == key_) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return released_; });
        }
        return FaultyObjectStore::getObject(key, ifNoneMatch);
    }

  private:
    const std::string key_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
};

class UploadEngineSweepTest : public UploadEngineSyncTest {
  protected:
    // Keeps the sync of the drive whose catalogue is `catalogueKey` in
    // flight, with `orphan` stored at `objectKey` and listed for the sweep
    // under `listKey`.
    std::shared_ptr<HoldStore> holdWithOrphan(const std::string& catalogueKey, const std::string& objectKey,
                                              const std::string& listKey, const UUID& orphan) {
        auto hold = std::make_shared<HoldStore>(memory, catalogueKey);
        store = hold;
        memory->putObject(objectKey, Bytes(10, 1));
        SharedDefaults(container.path()).setValue(listKey, nlohmann::json::array({orphan.uppercased()}));
        saveCatalog({});
        return hold;
    }
};

TEST_F(UploadEngineSweepTest, NoSweepStartsWhileAnyDriveSyncs) {
    const UUID other = UUID::random(), orphan = UUID::random();
    auto hold = holdWithOrphan("drives/" + other.lowercased() + "/manifest.enc", "v/" + orphan.lowercased(),
                               "unreferencedObjects", orphan);
    auto engine = makeEngine();
    HoldStore::Releasing release{hold};
    engine->refreshTeamDrives({{DriveScope::main.id, "Tarnu"}, {other, "Work"}}, {}, {}, {});
    auto present = [&] { return memory->contents("v/" + orphan.lowercased()).has_value(); };
    // Everything the main drive's sync started is done; the other drive's
    // sync still waits on the store.
    auto mainDone = [&] {
        return !engine->syncInFlight(DriveScope::main.id) && !engine->syncingMetadata() &&
               engine->workersRunning() == 1;
    };

    // Two main-drive syncs, each followed by a sweep that would have
    // deleted the orphan at the second.
    engine->tick();
    ASSERT_TRUE(waitUntil(mainDone));
    ASSERT_EQ(engine->listRevision(), 1);
    ASSERT_TRUE(engine->syncInFlight(other));
    clock->advance(31s);
    engine->tick();
    ASSERT_TRUE(waitUntil(mainDone));
    EXPECT_TRUE(present());
    EXPECT_EQ(uploaderLog().find("deleted"), std::string::npos);

    // Once the other drive's sync is through, sweeps run again: its own,
    // then the next pass's.
    hold->release();
    ASSERT_TRUE(settle(*engine));
    EXPECT_TRUE(present()) << "the first sweep that runs only marks it free";
    clock->advance(31s);
    ASSERT_NO_FATAL_FAILURE(pass(*engine));
    EXPECT_FALSE(present());
    EXPECT_TRUE(engine->unreferenced()->loadPersonal().empty());
}

// A team's sweep waits only for the team's own drives; a team drive's sync
// notes what it released in the team's list and sweeps the team.
TEST_F(UploadEngineSweepTest, TeamDriveSyncsSweepTheirTeamOnceNoneOfItsDrivesSyncs) {
    const UUID held = UUID::random(), synced = UUID::random(), orphan = UUID::random();
    const UUID heldId = UUID::random(), syncedId = UUID::random();
    const std::string orphanKey = "workspaces/team-1/v/" + orphan.lowercased();
    auto hold = holdWithOrphan("workspaces/team-1/drives/" + heldId.lowercased() + "/manifest.enc", orphanKey,
                               "unreferencedObjects.team-1", orphan);
    auto engine = makeEngine();
    HoldStore::Releasing release{hold};
    engine->refreshTeamDrives({}, {{held, {"team-1", heldId}}, {synced, {"team-1", syncedId}}},
                              {{held, DriveInfo(heldId, "Held", std::nullopt, clock->date())},
                               {synced, DriveInfo(syncedId, "Design", std::nullopt, clock->date())}},
                              {});
    engine->teamOpened(Workspace::shared("team-1", store, {{1, Bytes(32, 5)}}));
    auto othersDone = [&] {
        return !engine->syncInFlight(synced) && !engine->syncInFlight(DriveScope::main.id) &&
               !engine->syncingMetadata() && engine->workersRunning() == 1;
    };
    for (auto later : {0s, 31s}) {
        clock->advance(later);
        engine->tick();
        ASSERT_TRUE(waitUntil(othersDone));
        ASSERT_TRUE(engine->syncInFlight(held));
    }
    EXPECT_TRUE(memory->contents(orphanKey)) << "no team sweep while one of its drives syncs";

    hold->release();
    ASSERT_TRUE(settle(*engine));
    EXPECT_TRUE(memory->contents(orphanKey));
    clock->advance(31s);
    ASSERT_NO_FATAL_FAILURE(pass(*engine));
    EXPECT_FALSE(memory->contents(orphanKey));
    EXPECT_NE(uploaderLog().find("team team-1: deleted 1 object(s)"), std::string::npos);
}

TEST_F(UploadEngineSyncTest, MainDriveSyncsCarryTheLabelsWithTheLiveContent) {
    auto file = uploaded("cat.jpg");
    saveCatalog({file});
    const UUID gone = UUID::random();
    DriveLabels{{{file.contentId->lowercased(), {{"cat"}, {}}}, {gone.lowercased(), {{"dog"}, {}}}}}.save();
    auto engine = makeEngine();

    // The first sync merges: the labels follow it, pruned to live content.
    ASSERT_NO_FATAL_FAILURE(pass(*engine));
    EXPECT_EQ(engine->lastMetadataSync(), clock->date());
    auto labels = DriveLabels::load();
    EXPECT_EQ(labels.entries.size(), 1u);
    EXPECT_TRUE(labels.entries.contains(file.contentId->lowercased()));
    auto sealed = memory->contents("labels.enc");
    ASSERT_TRUE(sealed);
    auto plain = Vault(SymmetricKey(master)).openMetadata(*sealed, "tarnu-labels-v1");
    EXPECT_EQ(nlohmann::json::parse(plain.begin(), plain.end()).get<DriveLabels>().entries, labels.entries);

    // Labels changed here wait while a pass starts the main drive's sync;
    // the next pass syncs them.
    const auto synced = engine->lastMetadataSync();
    DriveLabels{{{file.contentId->lowercased(), {{"cat", "sofa"}, {}}}}}.save();
    clock->advance(31s);
    ASSERT_NO_FATAL_FAILURE(pass(*engine));
    EXPECT_EQ(engine->lastMetadataSync(), synced);
    clock->advance(1s);
    ASSERT_NO_FATAL_FAILURE(pass(*engine));
    EXPECT_EQ(engine->lastMetadataSync(), clock->date());

    // Syncs that merge nothing bring the labels along only once the last
    // labels sync is more than five minutes old.
    const auto resynced = engine->lastMetadataSync();
    clock->advance(200s);
    ASSERT_NO_FATAL_FAILURE(pass(*engine));
    EXPECT_EQ(engine->lastMetadataSync(), resynced);
    clock->advance(101s);
    ASSERT_NO_FATAL_FAILURE(pass(*engine));
    EXPECT_EQ(engine->lastMetadataSync(), clock->date());
}

// ---- Team drives ----------------------------------------------------------------------

TEST_F(UploadEngineTest, MountedDrivesGetLiveSyncsWithTheirCatalogueKeys) {
    auto engine = makeEngine();
    const UUID personal = UUID::random(), local = UUID::random(), driveId = UUID::random();
    engine->refreshTeamDrives({{DriveScope::main.id, "Tarnu"}, {personal, "Work"}}, {{local, {"team-1", driveId}}}, {},
                              {local});
    ASSERT_EQ(engine->driveSyncs().size(), 2u) << "never one for the main drive";
    EXPECT_EQ(engine->driveSyncs().at(personal)->key(), "drives/" + personal.lowercased() + "/manifest.enc");
    EXPECT_EQ(engine->driveSyncs().at(local)->key(),
              "workspaces/team-1/drives/" + driveId.lowercased() + "/manifest.enc");
    EXPECT_EQ(engine->teamOf().at(local), "team-1");
    EXPECT_EQ(engine->heldDrives(), std::set<UUID>{local});
    EXPECT_TRUE(engine->dirtyDrives().count(personal) && engine->dirtyDrives().count(local));

    // The drive-list entry arrives; an access id, once known, stays.
    DriveInfo info(driveId, "Design", std::nullopt, clock->date());
    engine->setMainDriveDirty(false);
    engine->refreshTeamDrives({}, {{local, {"team-1", driveId}}}, {{local, info}}, {});
    EXPECT_EQ(engine->driveSyncs().at(local)->teamDrive(), info);
    EXPECT_FALSE(engine->driveSyncs().count(personal)) << "unmounted drives lose their live sync";
    auto restricted = info;
    restricted.access = UUID::random();
    engine->refreshTeamDrives({}, {{local, {"team-1", driveId}}}, {{local, restricted}}, {});
    EXPECT_EQ(engine->driveSyncs().at(local)->teamDrive()->access, restricted.access);
    auto moved = restricted;
    moved.access = UUID::random();
    engine->refreshTeamDrives({}, {{local, {"team-1", driveId}}}, {{local, moved}}, {});
    EXPECT_EQ(engine->driveSyncs().at(local)->teamDrive()->access, restricted.access);
}

TEST_F(UploadEngineTest, TeamsOpenedAndForgotten) {
    auto engine = makeEngine();
    const UUID local = UUID::random();
    engine->refreshTeamDrives({}, {{local, {"team-1", UUID::random()}}}, {}, {});
    engine->teamOpened(Workspace(store, Vault(SymmetricKey(master))));
    EXPECT_TRUE(engine->teams().empty()) << "the personal workspace is not a team";

    auto team = Workspace::shared("team-1", store, {{3, Bytes(32, 5)}});
    engine->teamOpened(team);
    engine->teamOpened(team);
    EXPECT_EQ(engine->teams().count("team-1"), 1u);
    const auto log = uploaderLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("team team-1: key version 3"), std::string::npos);

    SharedDefaults defaults(container.path());
    for (const auto* key :
         {"unreferencedObjects.team-1", "unreferencedObjects.team-1.d.x", "unreferencedObjects.team-10"})
        defaults.setValue(key, nlohmann::json::array());
    engine->forgetTeam("team-1");
    EXPECT_TRUE(engine->teams().empty());
    EXPECT_TRUE(engine->driveSyncs().empty());
    EXPECT_FALSE(defaults.getValue("unreferencedObjects.team-1"));
    EXPECT_FALSE(defaults.getValue("unreferencedObjects.team-1.d.x"));
    EXPECT_TRUE(defaults.getValue("unreferencedObjects.team-10"));
    EXPECT_EQ(engine->waitingForKeyCount("team-1"), 0);
}

// A team whose writes wait on this computer: the pending files of its drives
// count as waiting for its key, each count logged once, and no upload starts.
TEST_F(UploadEngineTest, ATeamsPendingFilesWaitOnThisComputerWhileItsWritesWait) {
    const UUID local = UUID::random(), other = UUID::random(), driveId = UUID::random(), otherId = UUID::random();
    auto pendingEntry = [&](const std::string& name, std::uint64_t size) {
        DriveEntry entry = DriveEntry::newFile(UUID::random(), name, std::nullopt, clock->date());
        entry.state = DriveEntry::State::pending;
        entry.size = size;
        return entry;
    };
    DriveEntry sent = DriveEntry::newFile(UUID::random(), "sent.txt", std::nullopt, clock->date());
    sent.state = DriveEntry::State::uploaded;
    const DriveEntry a = pendingEntry("a.txt", 10), b = pendingEntry("b.txt", 20), c = pendingEntry("c.txt", 30);
    DriveScope{local}.makeFolders();
    DriveScope{other}.makeFolders();
    DriveCatalog{{a, sent, b}}.save(DriveScope{local});
    DriveCatalog{{c}}.save(DriveScope{other});

    auto engine = makeEngine();
    int changes = 0;
    engine->onWaitingForKeyChanged = [&] { ++changes; };
    const Uploader::TeamMounts mounts{{local, {"team-1", driveId}}, {other, {"team-1", otherId}}};
    const Uploader::TeamDrives lists{{local, DriveInfo(driveId, "Design", std::nullopt, clock->date())},
                                     {other, DriveInfo(otherId, "Plans", std::nullopt, clock->date())}};
    engine->refreshTeamDrives({}, mounts, lists, {});
    EXPECT_FALSE(engine->keys(local)) << "no team workspace yet";
    const TeamError reason = TeamError::waitingForNewKey("Field notes");
    const Workspace waiting =
        Workspace::shared("team-1", std::make_shared<ReadOnlyObjectStore>(store, reason), {{1, Bytes(32, 5)}});
    engine->teamOpened(waiting);
    const auto keys = engine->keys(local);
    ASSERT_TRUE(keys) << "a team drive's keys are its team's";
    EXPECT_EQ(keys->drive.id, driveId);
    EXPECT_EQ(keys->workspace.id.id, "team-1");

    for (int pass = 0; pass < 2; ++pass) {
        engine->tick();
        EXPECT_EQ(engine->waitingForKeyCount("team-1"), 3);
        EXPECT_EQ(engine->waitingForKeyCount("team-2"), 0);
        EXPECT_EQ(engine->runningCount(), 0u);
    }
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(engine->uploadedCount(), 1) << "a team drive's stored file is in the cloud too";
    const std::string line = "team team-1: 3 file(s) wait on this computer: " + std::string(reason.what());
    auto log = uploaderLog();
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once while the count stays";

    // Writes allowed again, the drives held only until their access is
    // known: nothing waits for a key any more, and that logs nothing.
    engine->teamOpened(Workspace::shared("team-1", store, {{1, Bytes(32, 5)}}));
    engine->refreshTeamDrives({}, mounts, lists, {local, other});
    engine->tick();
    EXPECT_EQ(engine->waitingForKeyCount("team-1"), 0);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(uploaderLog().find(line), log.find(line));
    ASSERT_TRUE(settle(*engine));
}

TEST_F(UploadEngineSyncTest, AWakeMakesDrivesDueFiveSecondsLater) {
    saveCatalog({});
    auto suspended = std::make_shared<std::chrono::nanoseconds>(0);
    UploadEngine::Environment environment;
    environment.container = container.path();
    environment.clock = clock;
    environment.makeStore = [this](const R2Credentials&) -> std::shared_ptr<ObjectStore> { return store; };
    environment.clocks = false;
    environment.suspendedTime = [suspended] { return *suspended; };
    UploadEngine engine(std::move(environment));
    ASSERT_NO_FATAL_FAILURE(pass(engine));
    clock->advance(2s);
    *suspended += 3600s;
    ASSERT_NO_FATAL_FAILURE(pass(engine));
    EXPECT_FALSE(engine.liveSync()->isDue());
    clock->advance(6s);
    EXPECT_TRUE(engine.liveSync()->isDue());
}

// A truncate by path makes a new version at once (the volume saves it): an
// upload that read the version before is neither the file's content nor a
// failure of it. It leaves no record and no wait; the next pass sends the
// new bytes.
TEST_F(UploadEngineTest, AnUploadWhoseFileChangedWhileItRanIsNeitherTakenNorAFailure) {
    for (bool fails : {false, true}) {
        auto entry = stage(fails ? "failing.txt" : "sent.txt", 1000);
        saveCatalog({entry});
        auto engine = makeEngine();
        gate->close();
        engine->tick();
        ASSERT_TRUE(waitUntil([&] { return gate->waiting() == 1; })) << fails;

        Bytes shorter(staged[entry.fileId].begin(), staged[entry.fileId].begin() + 400);
        writeFileAtomically(*DriveScope::main.stagingFile(entry.fileId), shorter, 0600);
        staged[entry.fileId] = shorter;
        entry.size = shorter.size();
        entry.version += 1;
        saveCatalog({entry});
        if (fails) gate->refuse();
        gate->open();
        ASSERT_TRUE(settle(*engine)) << fails;
        EXPECT_FALSE(result(entry.fileId)) << fails << ": no record of the bytes read before";
        EXPECT_TRUE(engine->failures().empty()) << fails;
        EXPECT_NE(uploaderLog().find(entry.name + " changed while it uploaded; sending its new version"),
                  std::string::npos)
            << fails;

        engine->tick();
        EXPECT_TRUE(engine->isRunning(entry.fileId)) << fails << ": sent again with no wait";
        ASSERT_TRUE(settle(*engine)) << fails;
        auto record = result(entry.fileId);
        ASSERT_TRUE(record) << fails;
        EXPECT_EQ(record->kind, DriveResult::Kind::uploaded) << fails;
        EXPECT_EQ(record->version, entry.version) << fails;
        EXPECT_EQ(opened(entry), shorter) << fails;
    }
}

// A writer that rewrites the file while it uploads cuts the staged copy
// short under the parts not read yet: its close makes the next version, so
// the upload ends as one of a changed file, not as a failure on the terminal.
TEST_F(UploadEngineTest, AnUploadWhoseCopyIsCutShortUnderItIsNoFailure) {
    // Two parts: the copy is cut once its size was checked, before a part is read.
    auto entry = stage("song.ogg", 9 * 1'048'576, 1'048'576);
    saveCatalog({entry});
    gate->beforeCall = [&](int, const std::string& operation) {
        if (operation == "create") std::filesystem::resize_file(*DriveScope::main.stagingFile(entry.fileId), 1000);
    };
    auto engine = makeEngine();
    engine->tick();
    ASSERT_TRUE(settle(*engine));
    gate->beforeCall = {};
    EXPECT_TRUE(engine->failures().empty());
    EXPECT_FALSE(result(entry.fileId)) << "no failure record for the file-system program";
    const auto log = uploaderLog();
    EXPECT_EQ(log.find("failed"), std::string::npos) << log;
    EXPECT_NE(log.find("song.ogg changed while it uploaded; sending its new version"), std::string::npos) << log;
}

}  // namespace
}  // namespace tarnu
