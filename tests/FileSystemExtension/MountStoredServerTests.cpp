// Files uploaded with the core's drive client to the S3 test server, entered
// in the drive's catalog.json, then read back through a mounted tarnu-fs with
// ordinary tools and positioned reads. Links come from stored object-store
// credentials, or from the service (a fake) while signed in; without either
// a stored file cannot be read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "FileSystemExtension/EntryKeys.h"
#include "FileSystemExtension/R2Signer.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveResult.h"
#include "Tarnu/Store/PinnedFiles.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "TarnuCore/Reader/CacheBudget.h"
#include "TarnuCore/Reader/DiskChunkCache.h"
#include "TarnuCore/Service/TarnuService.h"
#include "support/ClosedPort.h"
#include "support/FakeTarnuService.h"
#include "support/S3TestServer.h"
#include "tests/FileSystemExtension/MountFixture.h"

namespace tarnu::test {
namespace {

constexpr std::uint64_t MiB = 1'048'576;
constexpr std::uint64_t chunkSize = 4 * MiB;

class MountStoredServer : public MountFixture {
  protected:
    SymmetricKey master = SymmetricKey::generate();
    SharedKeychain keychain{container};
    std::string manifest = S3TestServer::uniquePrefix() + "manifest.enc";
    SyncDevice device{"device-1", "Workstation", std::nullopt};

    void SetUp() override {
        MountFixture::SetUp();
        std::filesystem::create_directories(container);
    }
    // A failed read is explained by the volume's diagnostic log.
    void TearDown() override {
        MountFixture::TearDown();
        if (HasFailure()) {
            std::ifstream log(source / "ranges.log");
            std::cout << "ranges.log:\n" << log.rdbuf();
        }
    }

    static std::shared_ptr<R2Client> store() {
        return std::make_shared<R2Client>(S3TestServer::get().presignCredentials());
    }
    DriveClient personalDrive() const { return DriveClient(store(), Vault(master), device, std::nullopt, manifest); }

    void storeKey(ByteView key, const std::string& account) { ASSERT_EQ(keychain.write(key, account), 0); }
    // Presigned links need the server without auth.
    void storeCredentials() {
        auto text = nlohmann::json(S3TestServer::get().presignCredentials()).dump();
        storeKey(Bytes(text.begin(), text.end()), std::string(R2Signer::credentialsAccount));
    }

    // A file of `size` pseudo-random bytes in the test folder.
    std::filesystem::path localFile(const std::string& name, std::uint64_t size) const {
        auto path = folder.path() / "local" / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        std::mt19937_64 random(size + name.size());
        Bytes piece(MiB);
        for (std::uint64_t done = 0; done < size; done += piece.size()) {
            for (std::size_t i = 0; i < piece.size(); i += 8) {
                std::uint64_t word = random();
                std::memcpy(piece.data() + i, &word, 8);
            }
            out.write(reinterpret_cast<const char*>(piece.data()),
                      static_cast<std::streamsize>(std::min<std::uint64_t>(piece.size(), size - done)));
        }
        return path;
    }

    // Uploads the file into the drive and answers its catalogue entry, as the
    // application enters an uploaded file.
    DriveEntry upload(const DriveClient& client, const std::filesystem::path& file) const {
        auto item = client.upload(file, "", folder.path() / "upload-state", static_cast<std::int64_t>(chunkSize)).item;
        auto entry = DriveEntry::newFile(item.id, item.name, std::nullopt, std::chrono::system_clock::now());
        entry.state = DriveEntry::State::uploaded;
        entry.size = item.size;
        entry.chunkSize = item.chunkSize;
        entry.contentId = item.contentId;
        auto fields = keyFields(item.contentKey(), std::nullopt);
        entry.keyVersion = fields.keyVersion;
        entry.keyScope = fields.keyScope;
        return entry;
    }

    std::string sha256(const std::filesystem::path& file) {
        auto result = run("sha256sum < " + quoted(file));
        EXPECT_EQ(result.status, 0) << result.output;
        return result.output.substr(0, 64);
    }

    // Random positioned reads of the mounted file agree with the local copy,
    // many of them across chunk boundaries.
    void expectSamePreads(const std::filesystem::path& local, const std::filesystem::path& mounted,
                          std::uint64_t size) {
        UniqueFd expected(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
        UniqueFd actual(::open(mounted.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(actual.get(), 0) << mounted << ": " << std::strerror(errno);
        std::mt19937_64 random(size);
        Bytes want(2 * MiB), got(2 * MiB);
        for (int i = 0; i < 40; ++i) {
            std::uint64_t offset = size == 0 ? 0 : random() % (size + 1);
            if (i % 4 == 0 && size > chunkSize) offset = (random() % (size / chunkSize)) * chunkSize + chunkSize - 100;
            std::size_t length = 1 + random() % want.size();
            auto w = ::pread(expected.get(), want.data(), length, static_cast<off_t>(offset));
            auto g = ::pread(actual.get(), got.data(), length, static_cast<off_t>(offset));
            ASSERT_EQ(g, w) << "at " << offset << " for " << length << ": " << std::strerror(errno);
            ASSERT_EQ(std::memcmp(want.data(), got.data(), static_cast<std::size_t>(w)), 0) << "at " << offset;
        }
    }
    // Files of these sizes uploaded to the personal drive and entered in its
    // catalogue read back byte-identical with cat and with random preads,
    // links presigned with the stored credentials.
    void expectUploadsReadBack(const std::vector<std::uint64_t>& sizes) {
        storeKey(Bytes(master.bytes().begin(), master.bytes().end()), std::string(personalKeyAccount));
        storeCredentials();
        auto client = personalDrive();
        std::vector<std::pair<std::filesystem::path, DriveEntry>> files;
        for (auto size : sizes) {
            auto local = localFile("file-" + std::to_string(size) + ".bin", size);
            files.emplace_back(local, upload(client, local));
        }
        DriveCatalog catalog;
        for (const auto& [local, entry] : files) catalog.entries.push_back(entry);
        catalog.save(DriveScope::main);

        mount();
        for (const auto& [local, entry] : files) {
            SCOPED_TRACE(entry.name);
            auto mounted = mountPoint / entry.name;
            EXPECT_EQ(std::filesystem::file_size(mounted), entry.size);
            auto catted = run("cat " + quoted(mounted) + " | sha256sum");
            EXPECT_EQ(catted.status, 0) << catted.output;
            EXPECT_EQ(catted.output.substr(0, 64), sha256(local));
            expectSamePreads(local, mounted, entry.size);
        }
        unmount();
    }

    std::filesystem::path cacheFolder() const { return DiskChunkCache::folderIn(container); }

    // The class each cached chunk of the entry's object is kept under, by
    // chunk index, read from the cache folder the volume program fills.
    std::map<std::uint64_t, std::string> cachedChunks(const DriveEntry& entry) const {
        std::map<std::uint64_t, std::string> chunks;
        std::error_code error;
        auto folder = cacheFolder() / DiskChunkCache::folderName(ObjectID(entry.cacheName()));
        for (std::filesystem::directory_iterator file(folder, error), end; !error && file != end;
             file.increment(error)) {
            auto name = file->path().filename().string();
            auto dot = name.find('.');
            if (dot != std::string::npos) chunks[std::stoull(name.substr(0, dot))] = name.substr(dot + 1);
        }
        return chunks;
    }

    // Bytes of all chunks kept under the normal class.
    std::uint64_t normalBytes() const {
        std::uint64_t total = 0;
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator file(cacheFolder(), error), end; !error && file != end;
             file.increment(error)) {
            if (file->path().extension() == ".normal") total += file->file_size(error);
        }
        return total;
    }

    // As the upload engine does: the pending entry's staged copy goes to the
    // store sealed, and a result record says so. False when the copy cannot
    // be read by its name.
    bool uploadStaged(const DriveEntry& pending) const {
        std::ifstream in(*DriveScope::main.stagingFile(pending.fileId), std::ios::binary);
        if (!in) return false;
        Bytes plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const UUID& contentId = pending.contentIdentifier();
        ChunkLayout layout(plain.size(), pending.chunkSize);
        ChunkCipher cipher(Vault(master).fileKey(contentId), contentId, layout);
        Bytes object;
        for (std::uint64_t chunk = 0; chunk < layout.chunkCount(); ++chunk) {
            auto start = plain.data() + chunk * layout.chunkSize();
            auto sealed = cipher.seal(ByteView(start, layout.plaintextLength(chunk)), chunk);
            object.insert(object.end(), sealed.begin(), sealed.end());
        }
        auto key = pending.objectKey(std::nullopt);
        store()->putObject(key, object);
        DriveResult{.fileId = pending.fileId,
                    .kind = DriveResult::Kind::uploaded,
                    .version = pending.version,
                    .url = store()->downloadURL(key, 3600)}
            .write(DriveScope::main);
        return true;
    }

    // Polls `done` until it holds or `limit` has passed.
    template <typename Condition>
    static bool eventually(Condition done, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }
};

TEST_F(MountStoredServer, UploadedFilesReadBackIdentical) { expectUploadsReadBack({0, 1, chunkSize, chunkSize + 1}); }

// The test server copies the whole object for every ranged GET, so this one
// takes minutes there.
TEST_F(MountStoredServer, LargeUploadReadsBackIdentical) { expectUploadsReadBack({300 * MiB}); }

TEST_F(MountStoredServer, PinnedFileStaysWholeUnderEvictionPressureUntilUnpinned) {
    storeKey(Bytes(master.bytes().begin(), master.bytes().end()), std::string(personalKeyAccount));
    storeCredentials();
    // Two chunks fit the recent-files class, so reading the other files must
    // evict, and the pinned file alone would not fit there.
    constexpr std::uint64_t limitMB = 10;
    std::ofstream(source / "config.json")
        << nlohmann::json({{"files", nlohmann::json::array()}, {"cacheLimitMB", limitMB}, {"cacheLimitOverride", true}})
               .dump();
    auto client = personalDrive();
    auto pinnedLocal = localFile("pinned.bin", 3 * chunkSize + 5);
    auto pinned = upload(client, pinnedLocal);
    std::vector<std::pair<std::filesystem::path, DriveEntry>> others;
    for (auto name : {"other-1.bin", "other-2.bin"}) {
        auto local = localFile(name, 3 * chunkSize);
        others.emplace_back(local, upload(client, local));
    }
    DriveCatalog catalog{{pinned}};
    for (const auto& [local, entry] : others) catalog.entries.push_back(entry);
    catalog.save(DriveScope::main);

    mount();
    ASSERT_TRUE(PinnedFiles{{pinned.fileId}}.write(DriveScope::main));
    const std::map<std::uint64_t, std::string> allPinned{{0, "pinned"}, {1, "pinned"}, {2, "pinned"}, {3, "pinned"}};
    ASSERT_TRUE(eventually([&] { return cachedChunks(pinned) == allPinned; }, std::chrono::seconds(60)))
        << "cached: " << nlohmann::json(cachedChunks(pinned)).dump();

    // The pinned file is read too: a read served from its cached chunks must
    // not move them back to the recent class.
    for (const auto& [local, entry] : others) EXPECT_EQ(sha256(mountPoint / entry.name), sha256(local)) << entry.name;
    EXPECT_EQ(sha256(mountPoint / pinned.name), sha256(pinnedLocal));
    EXPECT_LE(normalBytes(), limitMB * MiB) << "the recent files' class was not kept to its limit";
    EXPECT_EQ(cachedChunks(pinned), allPinned);

    // Released, the chunks fall under the recent class's limit like any other
    // (the trim follows the change of class, so both are waited for).
    ASSERT_TRUE(PinnedFiles{}.write(DriveScope::main));
    ASSERT_TRUE(eventually(
        [&] {
            const auto cached = cachedChunks(pinned);
            for (const auto& [chunk, cacheClass] : cached)
                if (cacheClass != "normal") return false;
            return cached.size() < allPinned.size() && normalBytes() <= limitMB * MiB;
        },
        std::chrono::seconds(60)))
        << "cached: " << nlohmann::json(cachedChunks(pinned)).dump() << ", recent class: " << normalBytes();
    unmount();
}

TEST_F(MountStoredServer, WrongFirstKeyFallsBackToTheRightOne) {
    // A team drive whose own key item is wrong; the right key is kept as a
    // read-only key of the same version.
    Bytes right(32, 0x5a), wrong(32, 0xa5);
    auto team = Workspace::shared("ws1", store(), {{1, right}});
    DriveClient client(team, device, manifest);
    auto local = localFile("team.bin", 3 * chunkSize + 5);
    auto entry = upload(client, local);

    storeKey(wrong, workspaceKeyAccount("ws1", 1));
    storeKey(right, readOnlyKeyAccount("ws1", 1, 0));
    storeCredentials();
    auto driveId = UUID::random();
    // The drive's content is sealed under keys derived for it from the team key.
    nlohmann::json record = {{"id", driveId.lowercased()},
                             {"name", "Team"},
                             {"workspaceId", "ws1"},
                             {"driveId", client.target().id.lowercased()}};
    std::ofstream(source / "drive.json") << record.dump();
    DriveCatalog{{entry}}.save(DriveScope{driveId});

    mount();
    auto mounted = mountPoint / entry.name;
    EXPECT_EQ(sha256(mounted), sha256(local));
    expectSamePreads(local, mounted, entry.size);
    unmount();
}

TEST_F(MountStoredServer, SignedInSessionGivesTheLinks) {
    storeKey(Bytes(master.bytes().begin(), master.bytes().end()), std::string(personalKeyAccount));
    auto local = localFile("linked.bin", chunkSize + 1);
    auto entry = upload(personalDrive(), local);
    DriveCatalog{{entry}}.save(DriveScope::main);

    FakeService service;
    FakeTarnuService model(service);
    model.serveObjects(S3TestServer::get().presignCredentials());
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    TarnuService::KeychainSession(container).save(model.issueSession(now.count()).get<TarnuAPI::Session>());
    SharedDefaults(container).setString(TarnuService::baseURLKey, service.baseURL());

    mount();
    auto mounted = mountPoint / entry.name;
    EXPECT_EQ(sha256(mounted), sha256(local));
    unmount();
    EXPECT_FALSE(service.requests("POST", "/v1/links").empty());
    EXPECT_TRUE(service.requests("POST", "/v1/auth/refresh").empty()) << "the volume program never renews";
}

TEST_F(MountStoredServer, JustUploadedFileReadsWhileTheStoreIsUnreachable) {
    // With less free disk than the cache's reserve the cache keeps nothing of
    // recent files, by design, whatever config.json says: nothing to read back.
    const auto freeBytes = CacheBudgetController::volumeFreeSpace(source)();
    if (freeBytes && *freeBytes < CacheBudget().reserve + (1ull << 30))
        GTEST_SKIP() << "the disk has " << (*freeBytes >> 20) << " MiB free, under the chunk cache's reserve";
    storeKey(Bytes(master.bytes().begin(), master.bytes().end()), std::string(personalKeyAccount));
    // The volume's links point at a port that refuses every connection, so a
    // read that needs the store fails at once instead of being served.
    ClosedPort unreachable;
    ASSERT_NE(unreachable.port(), 0);
    auto offline = S3TestServer::get().presignCredentials();
    offline.explicitEndpoint = R2Endpoint{"http", "127.0.0.1", unreachable.port()};
    auto text = nlohmann::json(offline).dump();
    storeKey(Bytes(text.begin(), text.end()), std::string(R2Signer::credentialsAccount));
    // The recent files' class holds the file whatever the disk has free.
    std::ofstream(source / "config.json")
        << nlohmann::json({{"files", nlohmann::json::array()}, {"cacheLimitMB", 64}, {"cacheLimitOverride", true}})
               .dump();

    mount();
    auto local = localFile("notes.bin", 3 * MiB + 5);  // four chunks of new files' 1 MiB
    sh("cp " + quoted(local) + " notes.bin");
    auto named = [](std::string_view name) -> std::optional<DriveEntry> {
        auto catalog = DriveCatalog::load(DriveScope::main);
        if (!catalog) return std::nullopt;
        for (const auto& entry : catalog->entries)
            if (entry.name == name) return entry;
        return std::nullopt;
    };
    std::optional<DriveEntry> written;
    ASSERT_TRUE(eventually(
        [&] {
            written = named("notes.bin");
            return written && written->state == DriveEntry::State::pending;
        },
        std::chrono::seconds(30)));

    auto staged = *DriveScope::main.stagingFile(written->fileId);
    ASSERT_TRUE(uploadStaged(*written));
    ChunkLayout layout(written->size, written->chunkSize);
    ASSERT_TRUE(
        eventually([&] { return cachedChunks(*written).size() == layout.chunkCount(); }, std::chrono::seconds(30)))
        << "cached: " << nlohmann::json(cachedChunks(*written)).dump();
    ASSERT_TRUE(eventually(
        [&] {
            auto now = named("notes.bin");
            return now && now->state == DriveEntry::State::uploaded && !std::filesystem::exists(staged);
        },
        std::chrono::seconds(30)));

    // The kernel still holds the pages cp wrote: let them go, so that every
    // read below reaches the volume.
    auto mounted = mountPoint / "notes.bin";
    {
        UniqueFd file(::open(mounted.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(file.get(), 0) << std::strerror(errno);
        ASSERT_EQ(::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
        auto length = static_cast<std::size_t>(written->size);
        void* pages = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file.get(), 0);
        ASSERT_NE(pages, MAP_FAILED) << std::strerror(errno);
        std::vector<unsigned char> resident((length + ::getpagesize() - 1) / ::getpagesize());
        ASSERT_EQ(::mincore(pages, length, resident.data()), 0) << std::strerror(errno);
        ::munmap(pages, length);
        EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char page) { return page & 1; }), 0)
            << "pages of the file are still in the kernel's cache";
    }
    // Bounded, so a read that waits on the network cannot hold the suite.
    auto catted = run("timeout -s KILL 60 cat " + quoted(mounted) + " | sha256sum");
    EXPECT_EQ(catted.status, 0) << catted.output;
    EXPECT_EQ(catted.output.substr(0, 64), sha256(local));
    unmount();
}

// Six writers append a byte to files of a few MiB, each soon after its file's
// last version was uploaded, while the result is taken in: a write that opens
// a file just then edits it from the stored copy. tarnu-fs holds at the
// intake's save and at the edit's new copy, so that such meetings happen on
// most appends. Every version keeps a staged
// copy until it is uploaded, and every append is there after a restart.
TEST_F(MountStoredServer, AppendsWhileTheirUploadsLandSurviveARestart) {
    storeKey(Bytes(master.bytes().begin(), master.bytes().end()), std::string(personalKeyAccount));
    storeCredentials();
    ::setenv("TARNU_HOLD_POINTS", "saving-unlocked,edit-copied", 1);
    ::setenv("TARNU_HOLD_MS", "120", 1);
    mount();
    ::unsetenv("TARNU_HOLD_POINTS");
    ::unsetenv("TARNU_HOLD_MS");

    constexpr int files = 6;
    constexpr int appends = 4;
    std::vector<Bytes> expected(files);
    auto named = [&](int i) { return "appended-" + std::to_string(i) + ".bin"; };
    for (int i = 0; i < files; ++i) {
        auto local = localFile(named(i), 2 * MiB + static_cast<std::uint64_t>(i) * 4099);
        std::ifstream in(local, std::ios::binary);
        expected[i].assign(std::istreambuf_iterator<char>(in), {});
        sh("cp " + quoted(local) + " " + named(i));
    }

    // The upload engine's part: each pending version once.
    std::atomic<bool> uploading{true};
    std::atomic<int> unreadable{0}, uploads{0};
    std::array<std::atomic<int>, files> recorded{};
    std::jthread uploader([&] {
        std::map<UUID, std::int64_t> sent;
        while (uploading) {
            auto catalog = DriveCatalog::load(DriveScope::main);
            for (const auto& entry : catalog ? catalog->entries : std::vector<DriveEntry>{}) {
                if (entry.state != DriveEntry::State::pending) continue;
                if (auto found = sent.find(entry.fileId); found != sent.end() && found->second == entry.version)
                    continue;
                sent[entry.fileId] = entry.version;
                if (uploadStaged(entry)) {
                    ++uploads;
                    if (entry.name.starts_with("appended-")) ++recorded[std::stoi(entry.name.substr(9))];
                } else {
                    ADD_FAILURE() << "the staged copy of " << entry.name << " v" << entry.version << " is missing";
                    ++unreadable;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    {
        std::vector<std::jthread> writers;
        for (int i = 0; i < files; ++i) {
            writers.emplace_back([&, i] {
                std::mt19937 random(static_cast<unsigned>(i));
                for (int n = 0; n < appends; ++n) {
                    // Soon after the file's last version was uploaded, while
                    // its result is being taken in.
                    auto seen = recorded[i].load();
                    eventually([&] { return recorded[i].load() > seen; }, std::chrono::seconds(5));
                    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
                    auto byte = static_cast<std::uint8_t>('a' + n);
                    UniqueFd file(::open((mountPoint / named(i)).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
                    ASSERT_GE(file.get(), 0) << named(i) << ": " << std::strerror(errno);
                    ASSERT_EQ(::write(file.get(), &byte, 1), 1) << named(i) << ": " << std::strerror(errno);
                    ASSERT_EQ(::close(file.release()), 0) << named(i) << ": " << std::strerror(errno);
                    expected[i].push_back(byte);
                }
            });
        }
    }
    auto allUploaded = [&] {
        auto catalog = DriveCatalog::load(DriveScope::main);
        if (!catalog) return false;
        int stored = 0;
        for (const auto& entry : catalog->entries)
            if (entry.name.starts_with("appended-") && entry.state == DriveEntry::State::uploaded &&
                entry.size == expected[std::stoi(entry.name.substr(9))].size())
                ++stored;
        return stored == files;
    };
    EXPECT_TRUE(eventually(allUploaded, std::chrono::seconds(60))) << "a file stays pending";
    uploading = false;
    uploader.join();
    // The last copies are seeded into the cache on tarnu-fs's timer; an
    // unmount in the midst of that ends the program under its seeding.
    eventually(
        [&] {
            auto catalog = DriveCatalog::load(DriveScope::main);
            for (const auto& entry : catalog ? catalog->entries : std::vector<DriveEntry>{})
                if (cachedChunks(entry).size() < ChunkLayout(entry.size, entry.chunkSize).chunkCount()) return false;
            return true;
        },
        std::chrono::seconds(10));
    EXPECT_EQ(unreadable.load(), 0);
    std::cout << uploads.load() << " uploads taken in while " << files * appends << " appends went on\n";
    unmount();

    mount();
    for (int i = 0; i < files; ++i) {
        auto mounted = mountPoint / named(i);
        std::ifstream in(mounted, std::ios::binary);
        Bytes back((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(back.size(), expected[i].size()) << named(i);
        EXPECT_TRUE(back == expected[i]) << named(i) << " differs after the restart";
    }
    unmount();
    std::ifstream log(source / "ranges.log");
    std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_EQ(text.find("staged data missing"), std::string::npos);
    EXPECT_EQ(text.find("lost its name"), std::string::npos);
}

TEST_F(MountStoredServer, WithoutCredentialsOrSessionReadsAreRefused) {
    storeKey(Bytes(master.bytes().begin(), master.bytes().end()), std::string(personalKeyAccount));
    auto local = localFile("locked.bin", 10);
    auto entry = upload(personalDrive(), local);
    DriveCatalog{{entry}}.save(DriveScope::main);

    mount();
    auto mounted = mountPoint / entry.name;
    EXPECT_EQ(std::filesystem::file_size(mounted), 10u);
    UniqueFd file(::open(mounted.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(file.get(), 0) << std::strerror(errno);
    char byte = 0;
    EXPECT_EQ(::pread(file.get(), &byte, 1, 0), -1);
    EXPECT_EQ(errno, EACCES);
    file = UniqueFd();
    unmount();
}

}  // namespace
}  // namespace tarnu::test
