#include <gtest/gtest.h>
#include <unistd.h>

#include "Tarnu/Mounting/MountLog.h"
#include "Tarnu/Mounting/MountTable.h"
#include "Tarnu/Mounting/MounterState.h"
#include "tests/Tarnu/Store/StoreFixture.h"

namespace tarnu {
namespace {

using test::uuid;

const UUID photos = uuid("0E984725-C51C-4BF4-9960-E1C80E27ABA0");
const std::string photosText = "0e984725-c51c-4bf4-9960-e1c80e27aba0";

TEST(MountTableTest, TheSourceNamesTheDrive) {
    const std::string base = "/home/ann/.local/share/tarnu-volume";
    struct Case {
        std::string source;
        std::optional<UUID> drive;
    };
    const Case cases[] = {
        {base + "/Drives/" + photosText, photos},
        {base + "/Drives/" + photosText + "/", photos},
        {base + "/Drives/0E984725-C51C-4BF4-9960-E1C80E27ABA0", photos},
        {"file://" + base + "/Drives/" + photosText + "/", photos},
        {"file:///home/ann/.local/share/tarnu%20volume/Drives/" + photosText, photos},
        {"Drives/" + photosText, photos},
        {base + "/Drives/Photos", std::nullopt},
        {base, std::nullopt},
        {"/home/ann/.local/share/Tarnu-src", std::nullopt},
        {base + "/drives/" + photosText, std::nullopt},
        {base + "/Drives/" + photosText + "/more", std::nullopt},
        {photosText, std::nullopt},
        {"tarnu", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MountTable::driveID(c.source), c.drive) << c.source;
}

TEST(MountTableTest, OnlyTheUsersOwnTarnuVolumesCount) {
    const uid_t me = ::getuid();
    const std::string drives = "/data/tarnu-volume/Drives/";
    std::vector<MountInfoEntry> table{
        {"/data/tarnu-volume", "/media/tarnu/Tarnu", "fuse.tarnu", me},
        {drives + photosText, "/media/tarnu/Photos", "fuse.tarnu", me + 1},
        {drives + photosText, "/media/tarnu/Photos", "fuse.other", me},
        {drives + photosText, "/media/tarnu/Photos", "fuse.tarnu", me},
        {drives + photosText, "/home/ann/Tarnu Drives/Photos", "fuse.tarnu", me},
        {"/data/Tarnu-src", "/home/ann/Tarnu", "fuse.tarnu", me},
        {"tarnu", "/mnt/x", "fuse.Tarnu", me},
    };
    auto mounts = MountTable::systemMounts(table);
    EXPECT_EQ(mounts, (std::vector<MountTable::Entry>{{"/data/tarnu-volume", "/media/tarnu/Tarnu"},
                                                      {drives + photosText, "/media/tarnu/Photos"},
                                                      {drives + photosText, "/home/ann/Tarnu Drives/Photos"},
                                                      {"/data/Tarnu-src", "/home/ann/Tarnu"}}));
    // The later entry of one drive wins; the first other entry is the main drive.
    EXPECT_EQ(MountTable::systemDriveMounts(mounts),
              (std::map<UUID, std::filesystem::path>{{photos, "/home/ann/Tarnu Drives/Photos"}}));
    EXPECT_EQ(MountTable::systemMainMount(mounts), std::filesystem::path("/media/tarnu/Tarnu"));
    EXPECT_FALSE(MountTable::systemMainMount({}));
}

class MountLogTest : public test::StoreTest {};

TEST_F(MountLogTest, LinesAreStampedAndAppended) {
    using namespace std::chrono;
    auto at = sys_days(year(2026) / 3 / 4) + hours(5) + minutes(6) + seconds(7) + milliseconds(800);
    MountLog::log("mount /media/tarnu/Tarnu", at);
    auto file = driveFolder() / "mount.log";
    EXPECT_EQ(test::readText(file), "2026-03-04T05:06:07Z mount /media/tarnu/Tarnu\n");
    MountLog::log("status 1:\nfuse: busy", at + seconds(1));
    EXPECT_EQ(test::readText(file),
              "2026-03-04T05:06:07Z mount /media/tarnu/Tarnu\n2026-03-04T05:06:08Z status 1:\nfuse: busy\n");
}

TEST(DisplayPathTest, ShortensTheHomeFolder) {
    const std::string home = homeFolder().string();
    struct Case {
        std::string path;
        std::string shown;
    };
    const Case cases[] = {
        {home + "/Tarnu", "~/Tarnu"},
        {home + "/Tarnu Drives/Photos/", "~/Tarnu Drives/Photos"},
        {home, home},
        {home + "/", home},
        {home + "x/Tarnu", home + "x/Tarnu"},
        {"/media/tarnu/Tarnu/", "/media/tarnu/Tarnu"},
        {"/", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(displayPath(c.path), c.shown) << c.path;
}

}  // namespace
}  // namespace tarnu
