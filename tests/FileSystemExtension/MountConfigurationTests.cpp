#include <gtest/gtest.h>

#include <fstream>

#include "FileSystemExtension/MountConfiguration.h"
#include "support/LogCapture.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(MountConfigTest, DecodesEveryKey) {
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
    EXPECT_EQ(b.encryption->fileId, *UUID::parse("0a4e9b12-3c5d-4e6f-8a7b-9c0d1e2f3a4b"));
    EXPECT_EQ(b.encryption->fileKey, "00");
    EXPECT_EQ(b.encryption->chunkSize, 4194304);
    EXPECT_TRUE(config.usesSpike());
    EXPECT_EQ(config.cacheLimitMB, 8192);
    EXPECT_EQ(config.cacheLimitOverride, true);
    EXPECT_EQ(config.indexLimitMB, 64);

    auto minimal = MountConfig::decode(bytesOf(R"({"files": [], "engine": null, "cacheLimitMB": null})"));
    EXPECT_EQ(minimal, MountConfig{});
    EXPECT_FALSE(minimal.usesSpike());
}

TEST(MountConfigTest, RefusesMissingKeysAndWrongTypes) {
    struct Case {
        const char* json;
        const char* reason;
    };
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
            ADD_FAILURE() << c.json << " decoded";
        } catch (const MountConfigError& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << c.json << ": " << error.what();
        }
    }
}

TEST(MountConfigTest, ReadingLogsOnlyADocumentThatDoesNotDecode) {
    TemporaryFolder folder;
    LogCapture logs;
    EXPECT_FALSE(readMountConfig(folder.path()));
    EXPECT_TRUE(logs.lines().empty());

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
    for (const auto& bad : {std::string(), lower.substr(1), lower + "0", lower + "00", "zz" + lower.substr(2),
                            lower.substr(0, 62) + " f", lower.substr(0, 60)}) {
        EXPECT_FALSE(parseFileKey(bad)) << bad;
    }
}

}  // namespace
}  // namespace tarnu::test
