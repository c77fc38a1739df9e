/*
 * Runs the drive probes against the local S3 test server and compares the lines they report with
 * what the store then holds. The flip-byte tests share a fixture that saves a small catalogue and
 * uploads one sealed object, then read back both the object and the request files the probe
 * leaves. The manifest tests seal a catalogue under a random master key and list it with the right
 * key, a wrong one or none. The last test tries the store keys themselves.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "Tarnu/App/DriveProbes.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/FinderRequest.h"
#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/Vault.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;

// A drive whose "a/b.txt" is uploaded as one sealed chunk of 72 bytes and
// whose "c.txt" still waits to upload.
class FlipByteTest : public ::testing::Test {
  protected:
    // The container variable is a member, so it is already set when this body runs, and the
    // catalogue is saved inside the temporary folder. The file's ids must be filled in before
    // sealing and uploading, because cipher() and key() read them from it.
    FlipByteTest() {
        fs::create_directories(folder.path() / "container" / "Drive");
        const StoreDate now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        auto parent = DriveEntry::newFolder(UUID::random(), "a", std::nullopt, now);
        file = DriveEntry::newFile(UUID::random(), "b.txt", parent.fileId, now);
        file.state = DriveEntry::State::uploaded;
        file.contentId = UUID::random();
        // Sealing adds 28 bytes to the single chunk, so 44 plain bytes become the 72 that the
        // probe reports.
        file.size = 44;
        file.chunkSize = ChunkLayout::defaultChunkSize;
        auto waiting = DriveEntry::newFile(UUID::random(), "c.txt", std::nullopt, now);
        DriveCatalog{{parent, file, waiting}}.save(DriveScope::main);

        sealed = cipher().seal(Bytes(44, 7), 0);
        R2Client(credentials).putObject(key(), sealed);
    }
    ChunkCipher cipher() const { return {fileKey, file.fileId, ChunkLayout(44, ChunkLayout::defaultChunkSize)}; }
    std::string key() const { return file.objectKey(std::nullopt); }
    Bytes stored() const { return R2Client(credentials).getObject(key(), std::nullopt).data; }
    std::string flip(const std::string& path, std::int64_t offset) const {
        return flipByteProbe(path, offset, credentials, DriveScope::main, std::chrono::system_clock::now());
    }
    std::vector<FinderRequest> requests() const {
        std::vector<FinderRequest> found;
        std::error_code ignored;
        // The error code overload gives an empty range when the folder does not exist, so a drive
        // with no requests yet returns an empty list instead of throwing.
        for (const auto& item : fs::directory_iterator(*requestsFolder(), ignored))
            found.push_back(nlohmann::json::parse(std::ifstream(item.path())).get<FinderRequest>());
        return found;
    }

    test::TemporaryFolder folder;
    // Declared after the folder, whose path it needs, and destroyed before it, so the variable
    // never outlives the folder it points to.
    test::ScopedEnvironment container{"TARNU_CONTAINER", (folder.path() / "container").string()};
    R2Credentials credentials = test::S3TestServer::get().presignCredentials();
    SymmetricKey fileKey = SymmetricKey::generate();
    DriveEntry file;
    Bytes sealed;
};

TEST_F(FlipByteTest, AFlippedByteMakesTheChunkUnreadableAndFreesTheCache) {
    // Offset 71 is the last byte of a 72-byte object, the highest one that may be flipped.
    EXPECT_EQ(flip("a/b.txt", 71), "flip-byte a/b.txt @71: flipped byte of " + key() + " (72 bytes); cache freed");
    const Bytes damaged = stored();
    ASSERT_EQ(damaged.size(), sealed.size());
    // The probe inverts the lowest bit only. The size stays the same, so it is the cipher's own
    // check that must notice the damage when the chunk is opened.
    EXPECT_EQ(damaged[71], sealed[71] ^ 1);
    EXPECT_THROW(cipher().open(damaged, 0), TarnuCryptoError);

    const auto asked = requests();
    // Counted before the second flip, which may leave a request of its own.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].action, FinderRequest::Action::freeUp);
    EXPECT_EQ(asked[0].drive, std::nullopt);
    EXPECT_EQ(asked[0].fileIds, std::vector<UUID>{file.fileId});

    // The same byte again puts the object back.
    flip("a/b.txt", 71);
    // Inverting the same bit twice gives the original value, so the probe undoes itself.
    EXPECT_EQ(stored(), sealed);
    EXPECT_EQ(cipher().open(stored(), 0), Bytes(44, 7));
}

TEST_F(FlipByteTest, RefusesWhatItCannotFlip) {
    // 72 is one past the end and -1 lies before the start. The bare "b.txt" fails because the path
    // must include its folder, and "c.txt" because it has not been uploaded.
    const std::pair<std::pair<std::string, std::int64_t>, std::string> cases[] = {
        {{"a/b.txt", 72}, "flip-byte a/b.txt @72: refused (object is 72 bytes)"},
        {{"a/b.txt", -1}, "flip-byte a/b.txt @-1: refused (object is 72 bytes)"},
        {{"b.txt", 0}, "flip-byte b.txt @0: no uploaded file at that path, or no R2 keys"},
        {{"c.txt", 0}, "flip-byte c.txt @0: no uploaded file at that path, or no R2 keys"},
    };
    for (const auto& [request, line] : cases) EXPECT_EQ(flip(request.first, request.second), line);
    // The path is a good one here, so only the missing credentials can cause the refusal, which
    // uses the same words as an unknown path.
    EXPECT_EQ(flipByteProbe("a/b.txt", 0, std::nullopt, DriveScope::main, {}),
              "flip-byte a/b.txt @0: no uploaded file at that path, or no R2 keys");
    EXPECT_EQ(stored(), sealed);
    EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace tarnu

namespace tarnu {
namespace {

// The main drive's catalogue at the top of a bucket of its own.
class ListManifestTest : public ::testing::Test {
  protected:
    // The object name is fixed, so a second call replaces the first manifest.
    void store(const SyncManifest& manifest) {
        R2Client(credentials).putObject("manifest.enc", manifest.seal(Vault(master)));
    }
    static SyncItem item(UUID id, std::optional<UUID> parent, std::string name, std::uint64_t size,
                         bool folder = false) {
        SyncItem item;
        item.id = id;
        item.parentId = parent;
        item.name = std::move(name);
        item.size = size;
        item.folder = folder;
        if (!folder) item.contentId = UUID::random();
        return item;
    }
    std::optional<Bytes> key() const { return Bytes(master.bytes().begin(), master.bytes().end()); }

    // Since the manifest's name has no prefix, tests sharing a bucket would overwrite each
    // other's, and the check for a missing manifest needs a bucket that starts empty.
    R2Credentials credentials = test::S3TestServer::get().presignCredentialsInNewBucket();
    SymmetricKey master = SymmetricKey::generate();
};

TEST_F(ListManifestTest, ListsTheLiveFilesSortedByLine) {
    EXPECT_EQ(listManifestProbe(credentials, key()),
              (std::vector<std::string>{"list-manifest:", "  couldn't fetch or open"}));

    store({});
    // An empty manifest gives the heading alone, which sets it apart from one that could not be
    // read.
    EXPECT_EQ(listManifestProbe(credentials, key()), std::vector<std::string>{"list-manifest:"});

    const UUID folder = UUID::random();
    SyncManifest manifest;
    // The two files named b.txt differ only by parent, so the listing has to build full paths. The
    // entries are copies, which lets the loop mark one as deleted before storing it.
    for (auto entry : {item(UUID::random(), std::nullopt, "b.txt", 7), item(folder, std::nullopt, "a", 0, true),
                       item(UUID::random(), folder, "b.txt", 1234), item(UUID::random(), std::nullopt, "gone", 5)}) {
        if (entry.name == "gone") entry.deleted = true;
        manifest.items[entry.id] = entry;
    }
    store(manifest);
    // The folder has no line of its own and shows only as part of a path; the deleted item is left
    // out.
    EXPECT_EQ(listManifestProbe(credentials, key()),
              (std::vector<std::string>{"list-manifest:", "  a/b.txt  1234", "  b.txt  7"}));
}

TEST_F(ListManifestTest, ReportsWhatKeepsItFromReading) {
    // A readable manifest is in place first, so the failures below come from the arguments and not
    // from an absent object.
    store({});
    const std::vector<std::string> missing{"list-manifest:", "  no credentials or vault"};
    const std::vector<std::string> unreadable{"list-manifest:", "  couldn't fetch or open"};
    EXPECT_EQ(listManifestProbe(std::nullopt, key()), missing);
    EXPECT_EQ(listManifestProbe(credentials, std::nullopt), missing);
    const auto other = SymmetricKey::generate();
    EXPECT_EQ(listManifestProbe(credentials, Bytes(other.bytes().begin(), other.bytes().end())), unreadable);
    // A key of the wrong length is reported like a wrong key, not like a missing one.
    EXPECT_EQ(listManifestProbe(credentials, Bytes(31, 1)), unreadable);
}

TEST(CheckR2KeysProbe, StoredKeysPassAndASpoiledCopyIsRefused) {
    // The server that checks signatures.
    const auto line = checkR2KeysProbe(test::S3TestServer::get().credentials());
    // Only the start and the closing bracket are compared, which leaves the text inside the
    // brackets free to vary.
    EXPECT_TRUE(line.starts_with("check-r2-keys: stored keys accepted; corrupted copy rejected (")) << line;
    EXPECT_TRUE(line.ends_with(")")) << line;
}

}  // namespace
}  // namespace tarnu
