/*
 * Finder actions arrive as JSON files in a requests folder, and these tests check that format and
 * what processing the files does. A test writes requests through the fixture, calls
 * processRequests once for the batch, then looks at the disk: pinned sets, cached chunk folders
 * and leftover request files. Keep and freeUp change pins and caches directly, while the screen
 * actions go out through callbacks in FinderRequestHandlers. The `created` time inside each file
 * sets the order of work, since the random file names say nothing about it.
 */
#include <gtest/gtest.h>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/FinderRequest.h"
#include "tests/Tarnu/Store/StoreFixture.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using test::date;
using test::uuid;

// Differs from `music` in the first byte alone, 0E against AE, so photos sorts before music
// whenever drives are ordered by id.
const UUID photos = uuid("0E984725-C51C-4BF4-9960-E1C80E27ABA0");
const UUID music = uuid("AE984725-C51C-4BF4-9960-E1C80E27ABA0");
const UUID fileA = uuid("11111111-1111-4111-8111-111111111111");
const UUID fileB = uuid("22222222-2222-4222-8222-222222222222");
const UUID contentA = uuid("33333333-3333-4333-8333-333333333333");
const UUID oldContentA = uuid("44444444-4444-4444-8444-444444444444");
const UUID shared = uuid("55555555-5555-4555-8555-555555555555");

class FinderRequestTest : public test::StoreTest {
  protected:
    // Writes a request file the way other programs do, under a name that
    // fixes the listing order only through `created`.
    void request(FinderRequest::Action action, std::optional<UUID> drive, std::vector<UUID> files,
                 const char* created) {
        FinderRequest{action, drive, std::move(files), date(created)}.write();
    }
    // Makes the cache folder of an object and answers it.
    fs::path cached(const UUID& object) {
        auto folder = *chunkFolder(object);
        fs::create_directories(folder);
        // The folder gets a file inside, so a later check that it is gone proves the whole tree
        // was removed and not just an empty folder.
        test::writeText(folder / "0", "chunk");
        return folder;
    }
    // Builds a catalogue entry whose current content and older, replaced contents are set by hand,
    // as freeing a file has to reach both.
    static DriveEntry file(const UUID& id, std::optional<UUID> content,
                           std::optional<std::vector<UUID>> replaced = std::nullopt) {
        auto entry = DriveEntry::newFile(id, "name", std::nullopt, date("2026-01-01T00:00:00Z"));
        entry.contentId = content;
        entry.replacedContentIds = std::move(replaced);
        return entry;
    }
    // Reads the pins from disk on each call, so it shows what processing saved.
    std::set<UUID> pinned(const DriveScope& drive) { return PinnedFiles::read(drive).fileIds; }
    // Counts whatever lies in the folder, not just .json files. The folder must exist, because
    // directory_iterator throws on a missing one.
    std::size_t waiting() {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(*requestsFolder())) ++count;
        return count;
    }
};

TEST_F(FinderRequestTest, TheRequestFileFormat) {
    request(FinderRequest::Action::copyToMine, photos, {fileA}, "2026-03-04T05:06:07Z");
    auto entry = *fs::directory_iterator(*requestsFolder());
    EXPECT_EQ(entry.path().extension(), ".json");
    // The file name without its extension must itself parse as a UUID.
    EXPECT_TRUE(UUID::parse(entry.path().stem().string()));
    // The exact text is compared, so key order, the space before each colon, the indentation and
    // upper-case ids all belong to the format.
    EXPECT_EQ(test::readText(entry.path()),
              "{\n  \"action\" : \"copyToMine\",\n  \"created\" : \"2026-03-04T05:06:07Z\",\n"
              "  \"drive\" : \"0E984725-C51C-4BF4-9960-E1C80E27ABA0\",\n"
              "  \"fileIds\" : [\n    \"11111111-1111-4111-8111-111111111111\"\n  ]\n}");

    struct Case {
        std::string text;
        bool decodes;
    };
    // The drive may be left out or null and the file list may be empty, but action, created and
    // fileIds must be present. Action names are case-sensitive and times take no fraction of a
    // second.
    const Case cases[] = {
        {R"({"action":"keep","created":"2026-03-04T05:06:07Z","fileIds":["11111111-1111-4111-8111-111111111111"]})",
         true},
        {R"({"action":"keep","created":"2026-03-04T05:06:07Z","drive":null,"fileIds":[]})", true},
        {R"({"action":"Keep","created":"2026-03-04T05:06:07Z","fileIds":[]})", false},
        {R"({"action":"keep","created":"2026-03-04T05:06:07.5Z","fileIds":[]})", false},
        {R"({"action":"keep","fileIds":[]})", false},
        {R"({"action":"keep","created":"2026-03-04T05:06:07Z"})", false},
    };
    for (const auto& c : cases) {
        bool decoded = true;
        // Only StoreError is caught. A JSON library exception for a missing key would escape and
        // fail the test, so the decoder has to turn it into a StoreError.
        try {
            (void)nlohmann::json::parse(c.text).get<FinderRequest>();
        } catch (const StoreError&) {
            decoded = false;
        }
        EXPECT_EQ(decoded, c.decodes) << c.text;
    }
}

TEST_F(FinderRequestTest, KeepAndFreeUpApplyInCreatedOrderAndConsumeEveryJSONFile) {
    fs::create_directories(*requestsFolder());
    // Text that does not parse is still consumed, otherwise it would come back in every batch.
    test::writeText(*requestsFolder() / "broken.json", "{");
    // The extension match is case-sensitive, so this file is not taken for a request.
    test::writeText(*requestsFolder() / "upper.JSON", "{}");
    test::writeText(*requestsFolder() / ".x.json.tmp-1", "{}");
    // Written out of order: freeUp of A (later) and keep of A and B (earlier).
    request(FinderRequest::Action::freeUp, std::nullopt, {fileA}, "2026-03-04T05:00:02Z");
    request(FinderRequest::Action::keep, DriveScope::main.id, {fileA, fileB}, "2026-03-04T05:00:01Z");
    auto folderA = cached(fileA);

    FinderRequestProcessing::processRequests({});
    // The keep at 05:00:01 pins A and B, then the freeUp at 05:00:02 unpins A, which leaves B.
    // Applying them as written would leave A pinned too.
    EXPECT_EQ(pinned(DriveScope::main), std::set<UUID>{fileB});
    EXPECT_FALSE(fs::exists(folderA));
    // Five files went in: two requests and broken.json are consumed, two remain.
    EXPECT_EQ(waiting(), 2u);  // upper.JSON and the temporary file stay

    // keep then freeUp of a drive without a folder makes the folder with its file.
    request(FinderRequest::Action::keep, photos, {fileA}, "2026-03-04T05:00:03Z");
    FinderRequestProcessing::processRequests({});
    EXPECT_EQ(pinned(DriveScope{photos}), std::set<UUID>{fileA});
    EXPECT_EQ(localDrives(), (std::vector<DriveScope>{DriveScope::main, DriveScope{photos}}));
}

TEST_F(FinderRequestTest, FreeUpSparesWhatAnotherDriveKeeps) {
    // fileA's content in the main drive, with an older content; another
    // drive pins its own copy of the same content object.
    DriveCatalog{{file(fileA, contentA, std::vector<UUID>{oldContentA})}}.save(DriveScope::main);
    // fileB shares contentA with fileA of the main drive. The pin on fileB is what protects that
    // content below.
    DriveCatalog{{file(fileB, contentA), file(music, shared)}}.save(DriveScope{photos});
    PinnedFiles{{fileB}}.write(DriveScope{photos});
    auto byFileId = cached(fileA);
    auto content = cached(contentA);
    auto old = cached(oldContentA);

    request(FinderRequest::Action::freeUp, std::nullopt, {fileA}, "2026-03-04T05:00:01Z");
    FinderRequestProcessing::processRequests({});
    // Freeing fileA covers three folders: the one under its file id, its current content and its
    // replaced content. Only contentA survives, because the pinned fileB still uses it.
    EXPECT_FALSE(fs::exists(byFileId));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(content));

    // Once the other drive lets go in the same batch, the content goes too.
    request(FinderRequest::Action::freeUp, photos, {fileB}, "2026-03-04T05:00:01Z");
    request(FinderRequest::Action::freeUp, std::nullopt, {fileA}, "2026-03-04T05:00:02Z");
    // The photos request has the earlier time, so its pin is already gone when the request for
    // fileA is handled.
    FinderRequestProcessing::processRequests({});
    EXPECT_FALSE(fs::exists(content));
    EXPECT_TRUE(pinned(DriveScope{photos}).empty());
}

TEST_F(FinderRequestTest, ScreenActionsReachTheirHandlers) {
    std::vector<std::string> seen;
    FinderRequestHandlers handlers;
    // The handlers append to one list, so the test checks the order of calls along with their
    // arguments.
    handlers.share = [&](const std::vector<DriveFile>& files) {
        seen.push_back("share " + std::to_string(files.size()));
    };
    handlers.versions = [&](const DriveFile& file) { seen.push_back("versions " + file.fileId.uppercased()); };
    handlers.comments = [&](const DriveFile& file) { seen.push_back("comments " + file.drive.id.uppercased()); };
    handlers.copyToMine = [&](const std::vector<UUID>& files, const DriveScope&) {
        seen.push_back("copy " + std::to_string(files.size()));
    };
    request(FinderRequest::Action::share, std::nullopt, {}, "2026-03-04T05:00:01Z");
    // Versions works on one file: of three ids the first, fileB, is passed on. With an empty list,
    // as in the next request, the handler is not called, whereas share is called even with no
    // files.
    request(FinderRequest::Action::versions, std::nullopt, {fileB, fileA, fileA}, "2026-03-04T05:00:02Z");
    request(FinderRequest::Action::versions, std::nullopt, {}, "2026-03-04T05:00:03Z");
    request(FinderRequest::Action::comments, photos, {fileA}, "2026-03-04T05:00:04Z");
    request(FinderRequest::Action::copyToMine, photos, {fileA, fileB}, "2026-03-04T05:00:05Z");
    FinderRequestProcessing::processRequests(handlers);
    // Five requests give four calls, since the versions request without files has nothing to show.
    EXPECT_EQ(seen, (std::vector<std::string>{"share 0", "versions " + fileB.uppercased(),
                                              "comments " + photos.uppercased(), "copy 2"}));
    // No keep or freeUp: no pinned.json is written.
    EXPECT_FALSE(fs::exists(*PinnedFiles::url(DriveScope::main)));
    // Without a copier the request is consumed all the same.
    request(FinderRequest::Action::copyToMine, photos, {fileA}, "2026-03-04T05:00:06Z");
    FinderRequestProcessing::processRequests({});
    EXPECT_EQ(waiting(), 0u);
}

TEST_F(FinderRequestTest, LocalDrivesAreThePersonalDriveThenUUIDFoldersByUpperCaseId) {
    // Folders whose names are not UUIDs, the requests folder among them, must not be listed as
    // drives.
    fs::create_directories(driveFolder() / "Requests");
    fs::create_directories(driveFolder() / "not-a-uuid");
    // Made before photos and named in lower case, yet listed after it: the order comes from the
    // ids, not from creation or from the directory listing.
    fs::create_directories(driveFolder() / music.lowercased());
    fs::create_directories(driveFolder() / photos.lowercased());
    EXPECT_EQ(localDrives(), (std::vector<DriveScope>{DriveScope::main, DriveScope{photos}, DriveScope{music}}));
}

}  // namespace
}  // namespace tarnu
