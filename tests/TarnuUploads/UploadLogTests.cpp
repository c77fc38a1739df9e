#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Tarnu/Uploads/UploadLog.h"
#include "TarnuCore/Platform/ISO8601.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const Date march4 = *parseWholeSecondISO8601("2025-03-04T09:15:02Z");

TEST(UploadLog, TheFirstLineCreatesTheFileAndLaterLinesFollowIt) {
    test::TemporaryFolder folder;
    // A fraction of a second is cut, the text is kept as given.
    UploadLog::append(folder.path(), "x", march4 + 700ms);
    EXPECT_EQ(readAll(folder.path() / "uploader.log"), "2025-03-04T09:15:02Z x\n");
    UploadLog::append(folder.path(), "uploaded ab/cd (12 bytes) in 0.4 s", march4 + 1s);
    EXPECT_EQ(readAll(folder.path() / "uploader.log"),
              "2025-03-04T09:15:02Z x\n2025-03-04T09:15:03Z uploaded ab/cd (12 bytes) in 0.4 s\n");
}

TEST(UploadLog, WithoutTheDriveFolderOrContainerNothingIsWrittenAndNothingFails) {
    test::TemporaryFolder folder;
    UploadLog::append(folder.path() / "Drive", "lost", march4);
    EXPECT_FALSE(fs::exists(folder.path() / "Drive"));

    ::setenv("TARNU_CONTAINER", (folder.path() / "missing").c_str(), 1);
    UploadLog::append("lost too", march4);
    ::unsetenv("TARNU_CONTAINER");
    EXPECT_FALSE(fs::exists(folder.path() / "missing" / "Drive" / "uploader.log"));
}

TEST(UploadLog, LinksKeysAndTokensNeverReachTheFile) {
    struct Case {
        std::string text;
        std::string logged;
    };
    const Case cases[] = {
        {"renewed https://acct.r2.cloudflarestorage.com/b/k?X-Amz-Signature=abc&X-Amz-Credential=def for a.mov",
         "renewed <link> for a.mov"},
        {"shared tarnu://share/abc#key=SECRETKEY", "shared <link>"},
        {"request failed: Authorization: Bearer eyJhbGci.payload.sig", "request failed: Authorization: <redacted>"},
        {"sent bearer abc.def", "sent bearer <redacted>"},
        {"R2_SECRET_ACCESS_KEY=wJalrXUtn token=t0k&part=2", "R2_SECRET_ACCESS_KEY=<redacted> token=<redacted>&part=2"},
        {"refresh_token: r1, session kept", "refresh_token: <redacted>, session kept"},
        // Ordinary lines stay as they are.
        {"upload speed limit: 5000 bytes/s", "upload speed limit: 5000 bytes/s"},
        {"R2 keys changed: renewing every download link", "R2 keys changed: renewing every download link"},
        {"uploaded 3F2A/content (9 bytes) in 0.1 s", "uploaded 3F2A/content (9 bytes) in 0.1 s"},
    };
    test::TemporaryFolder folder;
    std::string expected;
    for (const auto& c : cases) {
        EXPECT_EQ(UploadLog::redacted(c.text), c.logged) << c.text;
        UploadLog::append(folder.path(), c.text, march4);
        expected += "2025-03-04T09:15:02Z " + c.logged + "\n";
    }
    EXPECT_EQ(readAll(folder.path() / "uploader.log"), expected);
}

// Names come from other computers' catalogues: a line break in one must not
// forge a line of its own.
TEST(UploadLog, EveryEventIsOneLine) {
    struct Case {
        std::string text;
        std::string logged;
    };
    const Case cases[] = {
        {"uploaded v/ab (3 bytes) in 0.1 s: a\n2025-01-01T00:00:00Z R2 keys accepted",
         "uploaded v/ab (3 bytes) in 0.1 s: a 2025-01-01T00:00:00Z R2 keys accepted"},
        {"retry: x\r\ny\tz\x7f", "retry: x  y z "},
        {"token=abc\ndef", "token=<redacted> def"},
    };
    test::TemporaryFolder folder;
    std::string expected;
    for (const auto& c : cases) {
        UploadLog::append(folder.path(), c.text, march4);
        expected += "2025-03-04T09:15:02Z " + c.logged + "\n";
    }
    EXPECT_EQ(readAll(folder.path() / "uploader.log"), expected);
}

TEST(UploadLog, AFullLogRotatesOnceAndStaysBounded) {
    test::TemporaryFolder folder;
    const auto log = folder.path() / "uploader.log";
    const auto previous = folder.path() / "uploader.log.1";
    const std::string text(29, 'a');  // 21 + 29 + 1 = 51 bytes a line
    const std::uint64_t limit = 160;  // three lines fit, the fourth does not

    for (int i = 0; i < 3; ++i) UploadLog::append(folder.path(), text, march4, limit);
    EXPECT_EQ(fs::file_size(log), 153u);
    EXPECT_FALSE(fs::exists(previous));

    UploadLog::append(folder.path(), "fourth", march4, limit);
    EXPECT_EQ(fs::file_size(previous), 153u);
    EXPECT_EQ(readAll(log), "2025-03-04T09:15:02Z fourth\n");

    for (int i = 0; i < 20; ++i) UploadLog::append(folder.path(), text, march4, limit);
    EXPECT_LE(fs::file_size(log), limit);
    EXPECT_LE(fs::file_size(previous), limit);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2);

    // A line longer than the limit still goes into a fresh file of its own.
    UploadLog::append(folder.path(), std::string(300, 'b'), march4, limit);
    EXPECT_EQ(fs::file_size(log), 21u + 300 + 1);
}

TEST(UploadLog, AHugeTextIsCutOnACharacterBoundary) {
    std::string text(UploadLog::maxTextBytes - 1, 'a');
    text += "é and more";  // 'é' straddles the cut
    const auto line = UploadLog::line(text, march4);
    EXPECT_EQ(line, "2025-03-04T09:15:02Z " + std::string(UploadLog::maxTextBytes - 1, 'a') + "…\n");
}

}  // namespace
}  // namespace tarnu
