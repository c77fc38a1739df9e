#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "FileSystemExtension/RangeLog.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

mode_t modeOf(const std::filesystem::path& file) {
    struct stat out {};
    EXPECT_EQ(::stat(file.c_str(), &out), 0);
    return out.st_mode & 07777;
}

// The log names files: only its owner reads it, whether it is made fresh or
// was left with wider rights by an earlier run.
TEST(RangeLogTest, OnlyTheOwnerMayReadIt) {
    test::TemporaryFolder folder;
    auto fresh = folder.path() / "fresh" / "ranges.log";
    auto earlier = folder.path() / "earlier" / "ranges.log";
    std::filesystem::create_directories(fresh.parent_path());
    std::filesystem::create_directories(earlier.parent_path());
    std::ofstream(earlier) << "12:00:00.000  GET chunks 0-0 of holiday.mov\n";
    ASSERT_EQ(::chmod(earlier.c_str(), 0644), 0);

    for (const auto& file : {fresh, earlier}) {
        RangeLog log(file);
        ASSERT_TRUE(log.hasFile());
        log.write("report.pdf: read");
        EXPECT_EQ(modeOf(file), 0600u) << file;
    }
    EXPECT_EQ(std::filesystem::file_size(earlier), std::string("00:00:00.000  report.pdf: read\n").size())
        << "emptied at load";
}

}  // namespace
}  // namespace tarnu
