/*
 * Checks how a mount point is looked up in a mountinfo table and how a read-ahead value reaches
 * the folder of the device found. The table is fixed text and the device folders are temporary, so
 * no real mount is needed.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "FileSystemExtension/MountReadAhead.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

// The table itself holds \040 and \134, the octal escapes for a space and a backslash. The last
// line lacks the fields of an entry and must not upset the lookup.
const char* const mountinfo =
    "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "60 22 0:50 / /tmp/a rw,nosuid shared:30 - fuse.tarnu /src rw,user_id=0,group_id=0\n"
    "61 22 0:51 / /tmp/my\\040drive rw,nosuid shared:31 - fuse.tarnu /src rw\n"
    "62 60 0:52 / /tmp/a rw,nosuid shared:32 - fuse.tarnu /src rw\n"
    "63 22 0:53 / /tmp/back\\134slash rw - fuse.tarnu /src rw\n"
    "bad line\n";

TEST(MountReadAhead, FindsTheDeviceOfTheTopmostMount) {
    struct Case {
        const char* point;
        std::optional<std::string> device;
    };
    // Points are given unescaped and must match whole: the escaped spelling finds nothing, nor
    // does /tmp, a mere parent of mounts.
    const Case cases[] = {
        {"/", "254:0"},
        {"/tmp/a", "0:52"},  // mounted over 0:50
        {"/tmp/my drive", "0:51"},
        {"/tmp/back\\slash", "0:53"},
        {"/tmp/my\\040drive", std::nullopt},
        {"/tmp", std::nullopt},
    };
    for (const auto& each : cases) EXPECT_EQ(mountDevice(mountinfo, each.point), each.device) << each.point;
}

TEST(MountReadAhead, WritesTheSettingOfTheMountsDeviceOnly) {
    test::TemporaryFolder folder;
    const auto table = folder.path() / "mountinfo";
    std::ofstream(table) << mountinfo;
    const auto devices = folder.path() / "bdi";
    // Only the topmost device of /tmp/a gets a folder.
    std::filesystem::create_directories(devices / "0:52");

    EXPECT_TRUE(widenReadAhead("/tmp/a", 8192, table, devices));
    std::ifstream written(devices / "0:52" / "read_ahead_kb");
    std::string value;
    written >> value;
    EXPECT_EQ(value, "8192");

    EXPECT_FALSE(widenReadAhead("/tmp/elsewhere", 8192, table, devices));
    EXPECT_FALSE(widenReadAhead("/tmp/my drive", 8192, table, devices));  // no such device folder
    EXPECT_FALSE(widenReadAhead("/tmp/a", 8192, folder.path() / "missing", devices));
}

}  // namespace
}  // namespace tarnu
