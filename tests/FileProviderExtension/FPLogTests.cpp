/*
 * Checks the text FPLog::line builds and the way FPLog::append stores it: file mode, order,
 * rotation by size and many threads writing at once. The tests pass one fixed time to both
 * functions, so the file's content can be compared with what line() returns for the same message.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "FileProviderExtension/FPLog.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

// A missing file reads as an empty string, so a comparison with expected lines fails instead of
// throwing.
std::string read(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The newline inside the message has to come out as a space; otherwise one message could pass for
// two log entries.
TEST(FPLogTest, LinesStartWithATimeOfDayAndStayOneLine) {
    const auto now = std::chrono::system_clock::now();
    const auto line = FPLog::line("GET failed: a\nforged line", now);
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d  GET failed: a forged line\n)"))) << line;
}

TEST(FPLogTest, CreatesAppendsAndStaysBounded) {
    test::TemporaryFolder folder;
    const auto file = folder.path() / "fp-ranges.log";
    const auto now = std::chrono::system_clock::now();
    FPLog::append(folder.path(), "first", now);
    FPLog::append(folder.path(), "second", now);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions, here read and write
    // for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read(file), FPLog::line("first", now) + FPLog::line("second", now));

    // Past the limit the file moves aside whole and a new one starts.
    const auto lineSize = FPLog::line("second", now).size();
    // The stored lines take 20 and 21 bytes and the limit is 2 * 21 + 1 = 43. The 41 bytes present
    // are within it, so the incoming 20-byte line must be counted for the file to move aside.
    FPLog::append(folder.path(), "third", now, 2 * lineSize + 1);
    EXPECT_EQ(read(file), FPLog::line("third", now));
    EXPECT_EQ(read(folder.path() / "fp-ranges.log.1"), FPLog::line("first", now) + FPLog::line("second", now));
}

TEST(FPLogTest, ConcurrentLinesNeverReplaceOneAnother) {
    test::TemporaryFolder folder;
    const auto now = std::chrono::system_clock::now();
    std::vector<std::jthread> writers;
    // t is captured by value because the loop changes it while the threads run.
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) FPLog::append(folder.path(), fmt::format("w{} n{}", t, i), now);
        });
    // Destroying a jthread joins it, so all lines are written before the file is read.
    writers.clear();
    std::ifstream in(folder.path() / "fp-ranges.log");
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines)
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(\S+  w\d n\d+)"))) << line;
    // 8 writers with 200 lines each; a lost line lowers the count, and a torn or merged one fails
    // the pattern above.
    EXPECT_EQ(lines, 1600);
}

}  // namespace
}  // namespace tarnu
