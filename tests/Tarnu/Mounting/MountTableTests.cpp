/*
 * Checks how mounted volumes are recognised in the system's mount table and matched to drives.
 * Entries are first narrowed to the user's own volumes, then a drive is read from the end of the
 * source path, and ownMount picks the mount belonging to one copy of the application. The tables
 * are written by hand or parsed from mountinfo text, so nothing is really mounted. The mount log's
 * format and the shortening of home paths are covered at the end.
 */
#include <fmt/format.h>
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
// The lower-case spelling of the same id, as it stands in source folder names.
const std::string photosText = "0e984725-c51c-4bf4-9960-e1c80e27aba0";

TEST(MountTableTest, TheSourceNamesTheDrive) {
    const std::string base = "/home/ann/.local/share/tarnu-volume";
    struct Case {
        std::string source;
        std::optional<UUID> drive;
    };
    // A drive is named only when the path ends in a folder called exactly "Drives" followed by an
    // id. Either case of the id, a closing slash and a file URI are accepted. With "/more" behind
    // it the id is no longer last, and a bare id lacks its "Drives" folder, so both give nothing.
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
    // Three of the seven rows must drop out: one belongs to another user id, one has another type,
    // and the last spells its type with a capital letter.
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
    // Table order has to survive the filter, because the choices between first and later entries
    // below depend on it.
    EXPECT_EQ(mounts, (std::vector<MountTable::Entry>{{"/data/tarnu-volume", "/media/tarnu/Tarnu"},
                                                      {drives + photosText, "/media/tarnu/Photos"},
                                                      {drives + photosText, "/home/ann/Tarnu Drives/Photos"},
                                                      {"/data/Tarnu-src", "/home/ann/Tarnu"}}));
    // The later entry of one drive wins; the first other entry is the main drive.
    EXPECT_EQ(MountTable::systemDriveMounts(mounts),
              (std::map<UUID, std::filesystem::path>{{photos, "/home/ann/Tarnu Drives/Photos"}}));
    // Both /data/tarnu-volume and /data/Tarnu-src end in no drive id, so both count as the main
    // drive and the earlier one is taken.
    EXPECT_EQ(MountTable::systemMainMount(mounts), std::filesystem::path("/media/tarnu/Tarnu"));
    EXPECT_FALSE(MountTable::systemMainMount({}));
}

// Two copies of the application run for one user, each from a home of its
// own; the table lists both copies' volumes, the other copy's first.
TEST(MountTableTest, EachCopyFindsOnlyItsOwnMounts) {
    // The lines must carry the tester's own id in user_id; with any other, systemMounts would
    // leave them out.
    const uid_t me = ::getuid();
    const std::string ann = "/home/ann/.local/share/tarnu-volume";
    const std::string second = "/srv/second/.local/share/tarnu-volume";
    // One mountinfo line of a volume the user mounted (spaces as "\\040").
    auto line = [&](int id, const std::string& mountPoint, const std::string& source) {
        return fmt::format("{} 29 0:{} / {} rw - fuse.tarnu {} rw,user_id={}\n", id, id, mountPoint, source, me);
    };
    // The second copy's mounts stand first on purpose: taking the first main mount would answer
    // /srv/second/Tarnu for ann as well. The parser must turn \040 back into a space, since the
    // records below hold real spaces.
    auto table = MountTable::systemMounts(
        parseMountInfo(line(70, "/srv/second/Tarnu", second) +
                       line(71, "/srv/second/Tarnu\\040Drives/Photos", second + "/Drives/" + photosText) +
                       line(72, "/home/ann/Tarnu", ann) +
                       line(73, "/home/ann/Tarnu\\040Drives/Photos", ann + "/Drives/" + photosText)));
    ASSERT_EQ(table.size(), 4u);

    // Each copy's own record of what it mounted, as its mounter writes it.
    const DriveMounts annRecord{{{DriveScope::main.id, "Tarnu", "/home/ann/Tarnu", std::nullopt},
                                 {photos, "Photos", "/home/ann/Tarnu Drives/Photos", std::nullopt}}};
    // Records name the main drive by DriveScope::main.id, while its source path holds no id at
    // all; ownMount has to bring the two together.
    const DriveMounts secondRecord{{{DriveScope::main.id, "Tarnu", "/srv/second/Tarnu", std::nullopt},
                                    {photos, "Photos", "/srv/second/Tarnu Drives/Photos", std::nullopt}}};
    // In neither the table nor a record, so asking for it finds nothing even when a record is
    // given.
    const UUID unmounted = uuid("6F1B5B2A-7B41-4F4D-9F5E-0C2D9B7E1A33");
    struct Case {
        std::string source;
        std::optional<DriveMounts> record;
        UUID drive;
        std::optional<std::filesystem::path> mount;
    };
    const Case cases[] = {
        {ann, annRecord, DriveScope::main.id, "/home/ann/Tarnu"},
        {ann, annRecord, photos, "/home/ann/Tarnu Drives/Photos"},
        {second, secondRecord, DriveScope::main.id, "/srv/second/Tarnu"},
        {second, secondRecord, photos, "/srv/second/Tarnu Drives/Photos"},
        // Without a record the source folder alone tells.
        {ann, std::nullopt, DriveScope::main.id, "/home/ann/Tarnu"},
        {ann, std::nullopt, photos, "/home/ann/Tarnu Drives/Photos"},
        {ann, annRecord, unmounted, std::nullopt},
        // A copy with neither volume mounted finds nothing, never the other's.
        {"/home/bob/.local/share/tarnu-volume", std::nullopt, DriveScope::main.id, std::nullopt},
        {"/home/bob/.local/share/tarnu-volume", std::nullopt, photos, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MountTable::ownMount(c.drive, table, c.source, c.record), c.mount)
            << c.source << " " << c.drive.lowercased();

    // One source mounted twice (the main drive also through the alias folder
    // beside it): the record's mount point is the one, else the first.
    std::vector<MountTable::Entry> twice{{"/home/ann/.local/share/Tarnu-src", "/tmp/elsewhere"},
                                         {ann + "/", "/home/ann/Tarnu"}};
    // The second entry wins against table order because the record names its mount point; the
    // slash at the end of its source does no harm.
    EXPECT_EQ(MountTable::ownMount(DriveScope::main.id, twice, ann, annRecord),
              std::filesystem::path("/home/ann/Tarnu"));
    // Without the record both sources count as ann's main drive, the alias being Tarnu-src beside
    // tarnu-volume, so the first entry is the answer.
    EXPECT_EQ(MountTable::ownMount(DriveScope::main.id, twice, ann, std::nullopt),
              std::filesystem::path("/tmp/elsewhere"));

    // A mounter given a source folder of its own is known by its record
    // alone, and only for a volume of the same drive.
    std::vector<MountTable::Entry> own{{"/srv/second/.local/share/tarnu-volume", "/srv/second/Tarnu"},
                                       {"/tmp/t/tarnu-volume", "/home/ann/Tarnu"},
                                       {"/tmp/t/tarnu-volume/Drives/" + photosText, "/home/ann/Tarnu Drives/Photos"}};
    // The source under /tmp/t is not ann's, but the mount point is the one in her record, and an
    // entry without a drive id fits the main drive.
    EXPECT_EQ(MountTable::ownMount(DriveScope::main.id, own, ann, annRecord), std::filesystem::path("/home/ann/Tarnu"));
    EXPECT_EQ(MountTable::ownMount(photos, own, ann, annRecord),
              std::filesystem::path("/home/ann/Tarnu Drives/Photos"));
    // The record puts photos at /home/ann/Tarnu, where the table shows a main volume. The drives
    // differ, so the mount point alone is not enough.
    const DriveMounts crossed{{{photos, "Photos", "/home/ann/Tarnu", std::nullopt}}};
    EXPECT_EQ(MountTable::ownMount(photos, own, ann, crossed), std::nullopt);
    EXPECT_EQ(MountTable::ownMount(DriveScope::main.id, own, ann, std::nullopt), std::nullopt);
}

class MountLogTest : public test::StoreTest {};

TEST_F(MountLogTest, LinesAreStampedAndAppended) {
    using namespace std::chrono;
    // The stamp is in UTC and cuts fractions off: 7.8 seconds is written as 07, not rounded to 08.
    auto at = sys_days(year(2026) / 3 / 4) + hours(5) + minutes(6) + seconds(7) + milliseconds(800);
    MountLog::log("mount /media/tarnu/Tarnu", at);
    auto file = driveFolder() / "mount.log";
    EXPECT_EQ(test::readText(file), "2026-03-04T05:06:07Z mount /media/tarnu/Tarnu\n");
    // A line break inside the message is kept, so one entry can cover several lines and only its
    // first carries a stamp.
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
    // Only what lies below the home folder is shortened; the home folder itself stays written out,
    // and "x" right behind its name makes it another folder. A closing slash is dropped, except
    // from "/", where nothing would be left.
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
