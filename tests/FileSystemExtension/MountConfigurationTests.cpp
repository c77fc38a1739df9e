/*
 * Follows a mount's config.json from its text to the items and cache settings it produces.
 * Decoding checks shape and types and throws with a reason; reading from a folder turns that into
 * a log line and no result. Building items then judges each file's values, such as its path, link,
 * key and chunk size, and usually skips a bad file with a log line while the others keep their
 * numbers. Much of what is asserted is therefore the exact log text. Cache settings are shared by
 * the process, so the fixture resets them after each test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "FileSystemExtension/CoreSource.h"
#include "FileSystemExtension/MountConfiguration.h"
#include "FileSystemExtension/RemoteSources.h"
#include "FileSystemExtension/SharedChunkCache.h"
#include "support/LogCapture.h"
#include "support/TemporaryFolder.h"
#include "tests/FileSystemExtension/DriveSetupFixture.h"

namespace tarnu::test {
namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(MountConfigTest, DecodesEveryKey) {
    // The size is the largest a 64-bit unsigned number can hold, so it would be damaged by a
    // detour through a signed or floating type. Unknown keys at both levels are there to be
    // ignored.
    auto config = MountConfig::decode(bytesOf(R"({
        "files": [
            {"name": "a.bin", "size": 10, "localPath": "a.bin"},
            {"name": "b.mp4", "size": 18446744073709551615, "objectKey": "v/b", "url": "https://x.example/b",
             "prefetch": false, "unknown": [1],
             "encryption": {"fileId": "0A4E9B12-3C5D-4E6F-8A7B-9C0D1E2F3A4B", "fileKey": "00", "chunkSize": 4194304}}
        ],
        "engine": "spike", "cacheLimitMB": 8192, "cacheLimitOverride": true, "indexLimitMB": 64, "other": {}
    })"));
    ASSERT_EQ(config.files.size(), 2u);
    EXPECT_EQ(config.files[0], (MountConfig::File{"a.bin", 10, "a.bin"}));
    const auto& b = config.files[1];
    EXPECT_EQ(b.size, UINT64_MAX);
    EXPECT_EQ(b.objectKey, "v/b");
    EXPECT_EQ(b.url, "https://x.example/b");
    EXPECT_EQ(b.prefetch, false);
    ASSERT_TRUE(b.encryption);
    // The document spells the UUID in capitals and the expectation in small letters: they must
    // compare equal, as key lookups go by this identifier.
    EXPECT_EQ(b.encryption->fileId, *UUID::parse("0a4e9b12-3c5d-4e6f-8a7b-9c0d1e2f3a4b"));
    // Decoding keeps the key as plain text, even one far too short. Its length and digits are
    // judged later, when the items are built, so that a bad key costs one file and not the whole
    // document.
    EXPECT_EQ(b.encryption->fileKey, "00");
    EXPECT_EQ(b.encryption->chunkSize, 4194304);
    EXPECT_TRUE(config.usesSpike());
    EXPECT_EQ(config.cacheLimitMB, 8192);
    EXPECT_EQ(config.cacheLimitOverride, true);
    EXPECT_EQ(config.indexLimitMB, 64);

    // A null counts as an absent key, so this equals a default configuration.
    auto minimal = MountConfig::decode(bytesOf(R"({"files": [], "engine": null, "cacheLimitMB": null})"));
    EXPECT_EQ(minimal, MountConfig{});
    EXPECT_FALSE(minimal.usesSpike());
}

TEST(MountConfigTest, RefusesMissingKeysAndWrongTypes) {
    struct Case {
        const char* json;
        const char* reason;
    };
    // Each reason is a fragment searched for in the message, so wording around it may change
    // freely. Errors inside the list name the file by its index, counted from 0.
    for (const auto& c : std::vector<Case>{
             {R"([])", "not an object"},
             {R"({})", "missing key \"files\""},
             {R"({"files": {}})", "\"files\" is not a list"},
             {R"({"files": [1]})", "file 0: not an object"},
             {R"({"files": [{"size": 1}]})", "file 0: missing key \"name\""},
             {R"({"files": [{"name": "a"}]})", "file 0: missing key \"size\""},
             {R"({"files": [{"name": "a", "size": -1}]})", "\"size\" is not a whole number of bytes"},
             {R"({"files": [{"name": "a", "size": 1.5}]})", "\"size\" is not a whole number of bytes"},
             {R"({"files": [{"name": "a", "size": "1"}]})", "\"size\" is not a whole number of bytes"},
             {R"({"files": [{"name": "a", "size": 1, "url": 3}]})", "\"url\" is not text"},
             {R"({"files": [{"name": "a", "size": 1, "prefetch": 1}]})", "\"prefetch\" is not true or false"},
             {R"({"files": [{"name": "a", "size": 1, "encryption": {"chunkSize": 1}}]})", "missing key \"fileId\""},
             {R"({"files": [{"name": "a", "size": 1, "encryption": {"fileId": "nope", "chunkSize": 1}}]})",
              "\"fileId\" is not a UUID"},
             {R"({"files": [{"name": "a", "size": 1,
                 "encryption": {"fileId": "0A4E9B12-3C5D-4E6F-8A7B-9C0D1E2F3A4B"}}]})",
              "missing key \"chunkSize\""},
             {R"({"files": [], "engine": 1})", "\"engine\" is not text"},
             {R"({"files": [], "cacheLimitMB": "8192"})", "\"cacheLimitMB\" is not a whole number"},
             {R"({"files": [], "cacheLimitOverride": "yes"})", "\"cacheLimitOverride\" is not true or false"},
             {R"({"files": [], "indexLimitMB": 1.5})", "\"indexLimitMB\" is not a whole number"},
             {R"({"files": [)", "parse error"},
         }) {
        try {
            MountConfig::decode(bytesOf(c.json));
            // Decoding without an exception must fail the test explicitly, since the check below
            // runs only in the handler.
            ADD_FAILURE() << c.json << " decoded";
        } catch (const MountConfigError& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << c.json << ": " << error.what();
        }
    }
}

TEST(MountConfigTest, ReadingLogsOnlyADocumentThatDoesNotDecode) {
    TemporaryFolder folder;
    LogCapture logs;
    // No config.json at all is an ordinary case: no result and no log line.
    EXPECT_FALSE(readMountConfig(folder.path()));
    EXPECT_TRUE(logs.lines().empty());

    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read. The same form further down replaces the old content.
    std::ofstream(folder.path() / "config.json") << R"({"files": [{"name": "a"}]})";
    EXPECT_FALSE(readMountConfig(folder.path()));
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0], "[filesystem] loadResource: bad config.json: file 0: missing key \"size\"");

    std::ofstream(folder.path() / "config.json") << R"({"files": []})";
    EXPECT_EQ(readMountConfig(folder.path()), MountConfig{});
}

TEST(MountConfigTest, FileKeyNeedsExactlySixtyFourHexDigits) {
    const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    std::string upper = lower;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    auto key = parseFileKey(lower);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->bytes()[0], 0x00);
    EXPECT_EQ(key->bytes()[31], 0xff);
    EXPECT_EQ(parseFileKey(upper), key);
    // Wrong lengths of 0, 63, 65, 66 and 60 digits, and two texts of the right length: one with
    // letters beyond f, one with a space in place of a digit. The last two fail if only the length
    // is checked, or if a number parser skips blanks.
    for (const auto& bad : {std::string(), lower.substr(1), lower + "0", lower + "00", "zz" + lower.substr(2),
                            lower.substr(0, 62) + " f", lower.substr(0, 60)}) {
        EXPECT_FALSE(parseFileKey(bad)) << bad;
    }
}

// Configured files of a source folder, served through a set-up whose links
// lead nowhere reachable: what matters is which source each file gets.
class ConfiguredFilesTest : public DriveSetupFixture {
  protected:
    std::filesystem::path source = folder.path() / "source";
    LogCapture logs;
    Date now = std::chrono::system_clock::now();

    void SetUp() override {
        DriveSetupFixture::SetUp();
        std::filesystem::create_directories(source);
        std::ofstream(source / "a.bin") << "local bytes";
        // A real file just outside the source folder, so that the path "../outside.bin" would open
        // if it were let through. The refusal then can't be confused with a missing file.
        std::ofstream(folder.path() / "outside.bin") << "secret";
    }
    void TearDown() override {
        // These settings outlive the test and hold its log, so they are put back to defaults
        // before the fixture is taken down.
        setSharedCacheSettings({});
        DriveSetupFixture::TearDown();
    }

    // Takes the same road as a mount, decoding and then building, so malformed JSON throws here
    // instead of giving an empty list.
    std::vector<ItemPtr> items(std::string_view json) {
        return configuredItems(MountConfig::decode(bytesOf(json)), source, *setup(), now);
    }
    // Reads without waiting and dereferences the result, so it suits a source that calls back
    // before read returns and succeeds, as the local file does here.
    static std::string text(const ItemPtr& item) {
        std::string got;
        item->source()->read(0, 100, [&](ReadResult result) { got.assign(result->begin(), result->end()); });
        return got;
    }
    // Searches both the set-up's own log and the captured one, because building items writes to
    // each of them.
    bool mentioned(std::string_view secret) const {
        for (const auto& line : logLines())
            if (line.find(secret) != std::string::npos) return true;
        for (const auto& line : logs.lines())
            if (line.find(secret) != std::string::npos) return true;
        return false;
    }
};

TEST_F(ConfiguredFilesTest, FilesBecomeRootItemsNumberedByTheirPlace) {
    auto built = items(R"({"files": [
        {"name": "A.txt", "size": 5, "localPath": "a.bin", "url": "https://127.0.0.1:9/a"},
        {"name": "keyed.bin", "size": 10, "objectKey": "v/keyed"},
        {"name": "linked.bin", "size": 10, "url": "https://127.0.0.1:9/linked"},
        {"name": "nowhere.bin", "size": 10, "url": "not a link"}
    ]})");
    // Identifiers are 200 plus the place in the list, and skipped files still use up theirs:
    // linked.bin at index 2 gets 202 although it is the second item built.
    ASSERT_EQ(built.size(), 2u);
    EXPECT_EQ(built[0]->identifier, 200u);
    EXPECT_EQ(built[0]->name(), "A.txt");
    EXPECT_EQ(built[0]->parentIdentifier(), ItemIDs::root);
    EXPECT_EQ(built[0]->created, now);
    // The local path wins over the link given beside it. The file holds more than five bytes, but
    // the configured size of 5 ends the read after "local".
    EXPECT_EQ(text(built[0]), "local");
    EXPECT_EQ(built[1]->identifier, 202u);
    EXPECT_TRUE(std::dynamic_pointer_cast<CoreSource>(built[1]->source()));
    auto lines = logLines();
    EXPECT_EQ(lines[0], "serving A.txt (5 bytes) from local file via TarnuCore (cache not open)");
    EXPECT_EQ(lines[1], "skipping keyed.bin: it has no link and the app hasn't stored R2 keys");
    EXPECT_EQ(lines[2], "serving linked.bin (10 bytes) from HTTP ranges via TarnuCore (cache not open)");
    // Four files give three lines: the one whose link can't be parsed is dropped without a word.
    EXPECT_EQ(lines.size(), 3u);

    // The same object key that was skipped above is served once credentials are stored, since each
    // request can then be signed.
    storeCredentials();
    auto signedItems = items(R"({"files": [{"name": "keyed.bin", "size": 10, "objectKey": "v/keyed"}]})");
    ASSERT_EQ(signedItems.size(), 1u);
    EXPECT_EQ(logLines().back(),
              "serving keyed.bin (10 bytes) from HTTP ranges (signed per request) via TarnuCore (cache not open)");
}

TEST_F(ConfiguredFilesTest, LocalPathIsOneNameInsideTheSourceFolder) {
    for (const char* path : {"..", "../outside.bin", "sub/a.bin", "", "/etc/passwd", "."}) {
        // The log keeps growing through the loop, so the line expected from this round is the one
        // at the old length.
        auto before = logLines().size();
        nlohmann::json config = {{"files",
                                  {{{"name", "x"}, {"size", 5}, {"localPath", path}},
                                   {{"name", "A.txt"}, {"size", 5}, {"localPath", "a.bin"}}}}};
        auto built = items(config.dump());
        ASSERT_EQ(built.size(), 1u) << path;
        EXPECT_EQ(built[0]->identifier, 201u) << "the later file keeps its place";
        EXPECT_EQ(logLines().at(before), "skipping x: its localPath is not a file name inside the source folder")
            << path;
    }
}

TEST_F(ConfiguredFilesTest, MissingLocalFileEndsTheList) {
    auto built = items(R"({"files": [
        {"name": "A.txt", "size": 5, "localPath": "a.bin"},
        {"name": "gone", "size": 5, "localPath": "gone.bin"},
        {"name": "B.txt", "size": 5, "localPath": "a.bin"}
    ]})");
    // Unlike a refused path, which costs one file, a missing local file stops the building: A.txt
    // from before it is kept, and B.txt after it is lost though its file exists.
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0]->name(), "A.txt");
    ASSERT_FALSE(logs.lines().empty());
    // This message goes to the captured log, not to the set-up's, where the skipped files are
    // reported.
    EXPECT_NE(logs.lines().back().find("loadResource: bad config.json: "), std::string::npos) << logs.lines().back();
}

TEST_F(ConfiguredFilesTest, FileKeysComeFromTheConfigThenTheKeyStore) {
    const std::string fileId = "0a4e9b12-3c5d-4e6f-8a7b-9c0d1e2f3a4b";
    const std::string goodKey = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
    const std::string badKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeZZ";
    // Leaving the key out omits the entry altogether, which sends the search on to the key store;
    // a bad key that is present is refused without that search.
    auto encrypted = [&](const std::string& name, std::optional<std::string> key, std::int64_t chunkSize = MiB) {
        nlohmann::json encryption = {{"fileId", fileId}, {"chunkSize", chunkSize}};
        if (key) encryption["fileKey"] = *key;
        return nlohmann::json{
            {"name", name}, {"size", 10}, {"url", "https://127.0.0.1:9/" + name}, {"encryption", encryption}};
    };
    nlohmann::json config = {{"files",
                              {encrypted("good", goodKey), encrypted("bad", badKey), encrypted("zero", goodKey, 0),
                               encrypted("stored", std::nullopt)}}};
    auto built = items(config.dump());
    // Only the first of the four survives: the second has a key of the right length with two wrong
    // digits, the third a chunk size of zero, and the fourth no key anywhere yet.
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0]->name(), "good");
    auto lines = logLines();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "serving good (10 bytes) from encrypted HTTP ranges via TarnuCore (cache not open)",
                         "skipping bad: its fileKey is not 64 hexadecimal digits",
                         "skipping zero: its chunkSize is not positive",
                         "file key for stored: vault master key FAILED -25300 (The specified item could not be "
                         "found in the keychain.)"}));
    // Neither a refused nor an accepted key may reach a log. Searching for the first half also
    // catches a key printed in part.
    EXPECT_FALSE(mentioned(badKey.substr(0, 32)));
    EXPECT_FALSE(mentioned(goodKey.substr(0, 32)));

    storeMasterKey();
    auto before = logLines().size();
    EXPECT_EQ(items(nlohmann::json{{"files", {encrypted("stored", std::nullopt)}}}.dump()).size(), 1u);
    EXPECT_EQ(logLines().at(before), "file key for stored: vault master key OK");
    // The master key is still stored at this point, so the next result shows that an item kept for
    // this one file is preferred to it.
    keychain.write(Bytes(32, 7), fileId);
    before = logLines().size();
    EXPECT_EQ(items(nlohmann::json{{"files", {encrypted("stored", std::nullopt)}}}.dump()).size(), 1u);
    EXPECT_EQ(logLines().at(before), "file key for stored: per-file Keychain item (32 bytes)");
}

TEST_F(ConfiguredFilesTest, SpikeEngineServesLinksOnly) {
    nlohmann::json config = {
        {"engine", "spike"},
        {"files",
         {{{"name", "clip.mov"}, {"size", 10}, {"url", "https://127.0.0.1:9/clip"}, {"prefetch", false}},
          {{"name", "keyed"}, {"size", 10}, {"objectKey", "v/keyed"}},
          {{"name", "small-chunks"},
           {"size", 10},
           {"url", "https://127.0.0.1:9/s"},
           {"encryption",
            {{"fileId", "0a4e9b12-3c5d-4e6f-8a7b-9c0d1e2f3a4b"},
             {"fileKey", std::string(64, 'a')},
             {"chunkSize", MiB}}}},
          {{"name", "A.txt"}, {"size", 5}, {"localPath", "a.bin"}}}}};
    auto built = items(config.dump());
    // The object key without a link and the encrypted file with 1 MiB chunks are both left out.
    // The local file is still served and keeps its place, 200 + 3.
    ASSERT_EQ(built.size(), 2u);
    // The engine shows in the type of source: the same kind of link gives a CoreSource under the
    // default engine.
    EXPECT_TRUE(std::dynamic_pointer_cast<HTTPRangeSource>(built[0]->source()));
    EXPECT_EQ(built[1]->identifier, 203u);
    auto lines = logLines();
    // Lines are looked up anywhere in the log, so their order and any further lines don't matter
    // to this test.
    EXPECT_NE(std::ranges::find(lines, "serving clip.mov (10 bytes) from HTTP ranges via spike reader"), lines.end());
    EXPECT_NE(std::ranges::find(lines, "skipping small-chunks: the spike reader takes only 4 MiB chunks"), lines.end());
    EXPECT_NE(std::ranges::find(lines, "serving A.txt (5 bytes) from local file via spike reader"), lines.end());
}

TEST_F(ConfiguredFilesTest, CacheSettingsFollowTheConfiguration) {
    struct Case {
        const char* json;
        std::optional<std::uint64_t> explicitLimit;
        std::int64_t indexLimitMB;
        bool warned;
    };
    // A limit of 2048 is dropped with a warning unless the override is set, while 8192 is taken
    // without it. Limits are turned from MiB into bytes, so 2048 becomes 2048 × 1,048,576 =
    // 2,147,483,648. Negative values fall back to the defaults silently. That last case follows
    // one that set both limits, so it also shows that nothing carries over from the settings
    // before.
    for (const auto& c : std::vector<Case>{
             {R"({"files": []})", std::nullopt, 512, false},
             {R"({"files": [], "cacheLimitMB": 2048})", std::nullopt, 512, true},
             {R"({"files": [], "cacheLimitMB": 2048, "cacheLimitOverride": true})", 2048ull << 20, 512, false},
             {R"({"files": [], "cacheLimitMB": 8192, "indexLimitMB": 64})", 8192ull << 20, 64, false},
             {R"({"files": [], "cacheLimitMB": -1, "indexLimitMB": -3})", std::nullopt, 512, false},
         }) {
        auto lines = logLines().size();
        applyCacheSettings(MountConfig::decode(bytesOf(c.json)), log);
        auto settings = sharedCacheSettings();
        EXPECT_EQ(settings.budget.explicitLimit, c.explicitLimit) << c.json;
        EXPECT_EQ(settings.indexLimitMB, c.indexLimitMB) << c.json;
        EXPECT_EQ(settings.log, log);
        // The count is compared first because a case that logs nothing has no line at that index
        // to look at.
        bool warned = logLines().size() > lines && logLines()[lines].find("cacheLimitOverride") != std::string::npos;
        EXPECT_EQ(warned, c.warned) << c.json;
    }
}

}  // namespace
}  // namespace tarnu::test
