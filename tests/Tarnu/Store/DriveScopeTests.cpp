/*
 * Pins where a drive keeps its files, how its key-access file is read and rewritten, which names
 * count as system clutter and what a scope looks like in JSON. Locations are optional: a name that
 * is not a single path component gives none, so a caller has to check before using one. Ids are
 * lower-case in paths and in the key-access file but upper-case in JSON, and they are read in
 * either case.
 */
#include <gtest/gtest.h>

#include "Tarnu/Store/DriveScope.h"
#include "tests/Tarnu/Store/StoreFixture.h"

namespace tarnu {
namespace {

using test::readText;
using test::uuid;
using test::writeText;

const UUID someId = uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF");
const UUID access = uuid("0E984725-C51C-4BF4-9960-E1C80E27ABA0");

class DriveScopeTest : public test::StoreTest {};

// The main drive uses the drive folder itself, and any other drive a subfolder named by its id,
// with the same layout inside.
TEST_F(DriveScopeTest, LocationsUseLowerCaseIdsInsideTheDriveFolder) {
    auto drive = driveFolder();
    auto other = DriveScope{someId};
    auto lower = std::string("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    struct Case {
        std::optional<std::filesystem::path> actual;
        std::filesystem::path expected;
    };
    for (auto& [actual, expected] : std::initializer_list<Case>{
             {DriveScope::main.folder(), drive},
             {other.folder(), drive / lower},
             {DriveScope::main.resultURL(someId), drive / "Results" / (lower + ".json")},
             {DriveScope::main.rechunkResultURL(someId), drive / "Results" / (lower + ".rechunk.json")},
             {DriveScope::main.sentURL(someId), drive / "Streams" / (lower + ".sent.json")},
             {DriveScope::main.streamURL(someId), drive / "Streams" / (lower + ".json")},
             {DriveScope::main.stagingFile(someId), drive / "Staging" / lower},
             {other.rechunkFile(someId), drive / lower / "Rechunk" / lower},
             {other.catalogURL(), drive / lower / "catalog.json"},
             {other.keyAccessURL(), drive / lower / "key-access"},
             {sharedDriveFolder(), drive},
         }) {
        // Stops the test when there is no path, since the next line dereferences it.
        ASSERT_TRUE(actual);
        EXPECT_EQ(*actual, expected);
    }
    EXPECT_EQ(DriveScope::main.id.uppercased(), "00000000-0000-4000-8000-000000000001");
}

TEST_F(DriveScopeTest, NamesThatAreNotOneComponentHaveNoLocation) {
    using namespace std::string_literals;
    // The last name holds a zero byte. The s suffix keeps all three characters, while a plain C
    // string would end after "a" and look like a valid name.
    for (auto name : {""s, "."s, ".."s, "../catalog.json"s, "Results/x"s, "a\0b"s})
        EXPECT_FALSE(DriveScope::main.url(name)) << name;
    // The folder name and the text after the id are checked as well, so neither can lead out of
    // the drive's folder.
    EXPECT_FALSE(DriveScope::main.file(someId, ".."));
    EXPECT_FALSE(DriveScope::main.file(someId, "Results", "/../x"));
}

TEST_F(DriveScopeTest, MakeFoldersCreatesTheFourWorkingFolders) {
    // One of the four folders exists beforehand, and makeFolders must accept that and still create
    // the rest.
    std::filesystem::create_directories(driveFolder() / "Results");
    DriveScope::main.makeFolders();
    for (auto name : {"Staging", "Results", "UploadState", "Streams"})
        EXPECT_TRUE(std::filesystem::is_directory(driveFolder() / name)) << name;
    EXPECT_FALSE(std::filesystem::exists(driveFolder() / "Rechunk"));
}

TEST_F(DriveScopeTest, KeyAccessReadsOneTrimmedUUIDInEitherCase) {
    DriveScope scope{someId};
    struct Case {
        std::string content;
        std::optional<UUID> expected;
    };
    // Spaces and line ends are trimmed on both sides, including "\r\n", but text after the id
    // makes the content invalid. Invalid, empty and missing files all give no value.
    for (auto& [content, expected] : std::initializer_list<Case>{
             {"0E984725-C51C-4BF4-9960-E1C80E27ABA0\n", access},
             {"  0e984725-c51c-4bf4-9960-e1c80e27aba0\r\n", access},
             {"abc", std::nullopt},
             {"", std::nullopt},
             {"0E984725-C51C-4BF4-9960-E1C80E27ABA0 x", std::nullopt},
         }) {
        writeText(*scope.keyAccessURL(), content);
        EXPECT_EQ(scope.keyAccess(), expected) << content;
    }
    std::filesystem::remove(*scope.keyAccessURL());
    EXPECT_FALSE(scope.keyAccess());
}

TEST_F(DriveScopeTest, WritingKeyAccessTouchesTheFileOnlyOnChange) {
    DriveScope scope{someId};
    scope.writeKeyAccess(access);
    auto file = *scope.keyAccessURL();
    // The id is written in lower case with no line end after it.
    EXPECT_EQ(readText(file), "0e984725-c51c-4bf4-9960-e1c80e27aba0");
    auto first = test::inode(file);

    scope.writeKeyAccess(access);
    EXPECT_EQ(test::inode(file), first);

    // A different id replaces the file, which the new inode shows, while the equal one before left
    // it alone.
    scope.writeKeyAccess(someId);
    EXPECT_EQ(readText(file), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
    EXPECT_NE(test::inode(file), first);
}

TEST(SystemClutter, TellsNamesThatNeverLeaveThisComputer) {
    struct Case {
        std::vector<std::string> names;
        bool clutter;
    };
    // One ordinary name is enough to make the list not clutter, and an empty list counts as
    // clutter because no name speaks against it. ".DS_Store" must match as a whole, so
    // ".DS_Store.txt" is an ordinary file, while "._" is matched at the start of a name.
    for (auto& [names, clutter] : std::initializer_list<Case>{
             {{"._Report.pdf", ".DS_Store"}, true},
             {{".fseventsd"}, true},
             {{".fseventsd-uuid"}, true},
             {{".DS_Store", "Notes.txt"}, false},
             {{".DS_Store.txt"}, false},
             {{"_Report.pdf"}, false},
             {{}, true},
         })
        EXPECT_EQ(onlySystemClutter(names), clutter) << ::testing::PrintToString(names);
}

TEST(DriveScopeJSON, IdIsUpperCaseAndReadInEitherCase) {
    EXPECT_EQ(nlohmann::json(DriveScope{someId}).dump(), R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})");
    EXPECT_EQ(nlohmann::json::parse(R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})").get<DriveScope>(),
              DriveScope{someId});
    // A wrong shape, such as an array, must also come out as StoreError and not as an exception of
    // the JSON library.
    for (auto bad : {R"({})", R"({"id":"x"})", R"({"id":null})", R"([])"})
        EXPECT_THROW(nlohmann::json::parse(bad).get<DriveScope>(), StoreError) << bad;
}

}  // namespace
}  // namespace tarnu
