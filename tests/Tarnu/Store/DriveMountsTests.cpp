/*
 * Fixes the JSON forms of a mounted drive's record, of the list of mounts and of a file named
 * together with its drive, and the rule that derives a volume id. Golden texts are compared
 * character by character, so a change in key order, spacing, slash escaping or letter case fails
 * even if the data still reads back. The fixture tests write real files in the store's folders,
 * and the format tests mostly parse JSON in memory.
 */
#include <gtest/gtest.h>

#include "Tarnu/Store/DriveMounts.h"
#include "TarnuCrypto/Digest.h"
#include "tests/Tarnu/Store/StoreFixture.h"

namespace tarnu {
namespace {

using nlohmann::json;
using test::readText;
using test::uuid;

const UUID teamDrive = uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF");
const UUID driveId = uuid("0E984725-C51C-4BF4-9960-E1C80E27ABA0");

// Fills the optional members too, so the golden text shows the place of each. The slash in the
// name is there to be escaped as "\/".
MountedDrive fullRecord() {
    return MountedDrive{.id = teamDrive,
                        .name = "Studio/Archive",
                        .workspaceId = "ws1",
                        .driveId = driveId,
                        .readOnly = true,
                        .keyDriveId = driveId,
                        .mountGeneration = 3};
}

class DriveRecordTest : public test::StoreTest {};

TEST_F(DriveRecordTest, DriveRecordIsCompactAndReadsBack) {
    auto file = container() / "Volumes" / "team" / "drive.json";
    ASSERT_TRUE(fullRecord().write(file));
    // The record is one line without spaces, and its members keep this order instead of being
    // sorted by name.
    EXPECT_EQ(readText(file),
              R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"Studio\/Archive","workspaceId":"ws1",)"
              R"("driveId":"0E984725-C51C-4BF4-9960-E1C80E27ABA0","readOnly":true,)"
              R"("keyDriveId":"0E984725-C51C-4BF4-9960-E1C80E27ABA0","mountGeneration":3})");
    EXPECT_EQ(MountedDrive::read(file), fullRecord());

    // Unset members are left out altogether, not written as null.
    MountedDrive minimal{.id = teamDrive, .name = "Tarnu"};
    EXPECT_EQ(minimal.encode(), R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"Tarnu"})");
}

// A null member reads the same as a missing one, an unknown member such as "other" is ignored, and
// a lower-case id gives the same UUID as an upper-case one.
TEST(DriveRecordFormat, OptionalMembersMayBeNullOrMissing) {
    auto read = json::parse(R"({"name":"T","mountGeneration":null,"readOnly":null,"other":[1],
                                "id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})")
                    .get<MountedDrive>();
    EXPECT_EQ(read, (MountedDrive{.id = teamDrive, .name = "T"}));
    EXPECT_FALSE(read.isReadOnly());
    // The id and the name are required, and a member of the wrong type is an error even when it is
    // optional.
    for (auto bad : {R"({"name":"T"})", R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})",
                     R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"T","readOnly":"yes"})"})
        EXPECT_THROW(json::parse(bad).get<MountedDrive>(), StoreError) << bad;
}

TEST(DriveRecordFormat, VolumeIdentityChangesWithEachGeneration) {
    // SHA-256 of "<lower-case id>/volume/3", version 5, RFC 4122 variant.
    auto digest = sha256(asBytes("6f9619ff-8b86-d011-b42d-00c04fc964ff/volume/3"));
    UUID derived;
    // The digest has 32 bytes and only the first 16 go into the id.
    std::copy_n(digest.begin(), 16, derived.bytes.begin());
    // Keeps the low four bits and puts 5 in the high four, so 0xA7 would become 0x57.
    derived.bytes[6] = (derived.bytes[6] & 0x0F) | 0x50;
    // Keeps the low six bits and sets the top two to binary 10, so 0xFF would become 0xBF.
    derived.bytes[8] = (derived.bytes[8] & 0x3F) | 0x80;

    struct Case {
        std::optional<std::int64_t> generation;
        UUID expected;
    };
    // A missing, zero or negative generation gives the drive's own id, and only the positive one
    // gives a derived id.
    for (auto& [generation, expected] :
         std::initializer_list<Case>{{std::nullopt, teamDrive}, {0, teamDrive}, {-2, teamDrive}, {3, derived}}) {
        MountedDrive record{.id = teamDrive, .name = "T", .mountGeneration = generation};
        EXPECT_EQ(record.volumeUUID(teamDrive), expected);
    }
}

class MountListTest : public test::StoreTest {
  protected:
    // The first mount leaves its read-only flag unset and the second sets it, so the golden text
    // shows the key in one element only.
    std::vector<DriveMounts::Mount> mounts() const {
        return {{DriveScope::main.id, "Tarnu", "/home/ann/Tarnu", std::nullopt},
                {teamDrive, "Studio", "/home/ann/Tarnu Drives/Studio", true}};
    }
};

TEST_F(MountListTest, GoldenTextWithReadOnlyOnlyWhereSet) {
    DriveMounts::save(mounts(), DriveMounts::url());
    auto text = readText(driveFolder() / "mounts.json");
    EXPECT_EQ(text, R"({
  "drives" : [
    {
      "id" : "00000000-0000-4000-8000-000000000001",
      "name" : "Tarnu",
      "path" : "\/home\/ann\/Tarnu"
    },
    {
      "id" : "6F9619FF-8B86-D011-B42D-00C04FC964FF",
      "name" : "Studio",
      "path" : "\/home\/ann\/Tarnu Drives\/Studio",
      "readOnly" : true
    }
  ]
})");
    EXPECT_EQ(DriveMounts::read(driveFolder() / "mounts.json"), DriveMounts{mounts()});
}

TEST_F(MountListTest, RewrittenOnlyWhenTheListChanges) {
    auto file = *DriveMounts::url();
    DriveMounts::save(mounts(), file);
    // An equal inode after the second save means the file was not replaced.
    auto first = test::inode(file);
    DriveMounts::save(mounts(), file);
    EXPECT_EQ(test::inode(file), first);

    // The same list has to be written again once the file is gone, so remembering the last saved
    // list would not be enough to skip a write.
    std::filesystem::remove(file);
    DriveMounts::save(mounts(), file);
    EXPECT_TRUE(std::filesystem::exists(file));

    auto fewer = mounts();
    fewer.pop_back();
    DriveMounts::save(fewer, file);
    EXPECT_EQ(DriveMounts::read(file), DriveMounts{fewer});

    // An empty list is still written once, and an unreadable file is replaced.
    test::writeText(file, "{");
    DriveMounts::save({}, file);
    EXPECT_EQ(DriveMounts::read(file), DriveMounts{});
    // Without a location there is nowhere to write, and save must simply return.
    DriveMounts::save(mounts(), std::nullopt);
}

TEST(MountListFormat, EachMountNeedsIdNameAndPath) {
    // A file that does not exist gives no value, while a parsed list with an incomplete mount
    // throws.
    EXPECT_TRUE(DriveMounts::read("/nonexistent/mounts.json") == std::nullopt);
    for (auto bad : {R"({})", R"({"drives":[{"id":"00000000-0000-4000-8000-000000000001","name":"T"}]})",
                     R"({"drives":[{"name":"T","path":"/p"}]})"})
        EXPECT_THROW(json::parse(bad).get<DriveMounts>(), StoreError) << bad;
}

TEST(DriveFileFormat, NamesItsDriveAsAScope) {
    DriveFile file{DriveScope{teamDrive}, driveId};
    auto encoded = json(file);
    EXPECT_EQ(encoded, json::parse(R"({"drive":{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                                       "fileId":"0E984725-C51C-4BF4-9960-E1C80E27ABA0"})"));
    EXPECT_EQ(encoded.get<DriveFile>(), file);
    // The second value swaps the two ids. A hash that combined them without regard to order, such
    // as a plain XOR, would give both the same result.
    EXPECT_NE(std::hash<DriveFile>()(file), std::hash<DriveFile>()(DriveFile{DriveScope{driveId}, teamDrive}));
}

}  // namespace
}  // namespace tarnu
