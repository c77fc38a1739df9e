/*
 * Checks the state a mounter keeps and the drive.json records it writes. The fixture collects the
 * fields reported through onChange, so the tests compare both the number and the order of reports.
 * Records are compared as exact text and also read back, which fixes the order of the keys and
 * which fields are left out. Everything is written below the container folder of the store
 * fixture.
 */
#include <gtest/gtest.h>

#include "Tarnu/Mounting/MounterState.h"
#include "Tarnu/Store/DriveScope.h"
#include "tests/Tarnu/Store/StoreFixture.h"

namespace tarnu {
namespace {

using test::readText;
using test::uuid;
using test::writeText;

const UUID photos = uuid("0E984725-C51C-4BF4-9960-E1C80E27ABA0");
const UUID music = uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF");

class MounterStateTest : public test::StoreTest {
  protected:
    MounterStateTest() : mounter(container() / "volume") {
        // Set in the constructor's body, when changes already exists, although it is declared
        // after mounter.
        mounter.onChange = [this](MounterField field) { changes.push_back(field); };
    }
    // The main drive's record lies directly in the source folder; any other drive has its own
    // folder, given by driveSource.
    std::filesystem::path mainRecord() const { return mounter.sourceDir() / "drive.json"; }

    MounterState mounter;
    std::vector<MounterField> changes;
};

TEST_F(MounterStateTest, StartsEmptyWithTheSourceFolderInTheUsersData) {
    ::setenv("XDG_DATA_HOME", "/home/ann/.data", 1);
    // The variable is removed again right after this line, so the source folder has to be settled
    // during construction and not looked up later.
    MounterState fresh;
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(fresh.sourceDir(), "/home/ann/.data/tarnu-volume");
    EXPECT_EQ(fresh.status(), "Not mounted");
    EXPECT_EQ(fresh.lastOutput(), "");
    EXPECT_FALSE(fresh.mountedAt());
    EXPECT_EQ(fresh.helperStatus(), HelperStatus::notRegistered);
    EXPECT_TRUE(fresh.driveMounts().empty());
    EXPECT_TRUE(fresh.busyDrives().empty());
    EXPECT_TRUE(fresh.ejecting().empty());
    EXPECT_FALSE(fresh.mainName());
    EXPECT_FALSE(fresh.isBusy() || fresh.locked() || fresh.sidebarSynced() || fresh.mountsWritten() ||
                 fresh.remounting() || fresh.announcedOnce());
    EXPECT_EQ(fresh.driveSource(photos), "/home/ann/.data/tarnu-volume/Drives/0e984725-c51c-4bf4-9960-e1c80e27aba0");

    EXPECT_EQ(MounterState::homeDrivesFolder(), homeFolder() / "Tarnu Drives");
    // The same address twice means one lasting object, so a caller may keep the reference.
    EXPECT_EQ(&MounterState::homeDrivesFolder(), &MounterState::homeDrivesFolder());
}

TEST_F(MounterStateTest, OnlyRealChangesAreReported) {
    // These are the values a new mounter starts with, so setting them again is no change.
    mounter.setStatus("Not mounted");
    mounter.setMountedAt(std::nullopt);
    mounter.setDriveMounts({});
    mounter.setMainName(std::nullopt);
    mounter.setIsBusy(false);
    EXPECT_TRUE(changes.empty());

    mounter.setMountedAt(std::filesystem::path("/media/tarnu/Tarnu"));
    mounter.setMountedAt(std::filesystem::path("/media/tarnu/Tarnu"));
    mounter.setDriveMounts({{photos, "/media/tarnu/Photos"}, {music, "/media/tarnu/Music"}});
    // The same pairs in another order are equal and stay silent; the next call changes one path
    // and is reported. Of the nine calls in this block, three repeat a value, which leaves six
    // reports.
    mounter.setDriveMounts({{music, "/media/tarnu/Music"}, {photos, "/media/tarnu/Photos"}});
    mounter.setDriveMounts({{music, "/media/tarnu/Music"}, {photos, "/media/tarnu/Photos 2"}});
    mounter.setMountedAt(std::nullopt);
    mounter.setStatus("Mounted at /media/tarnu/Tarnu");
    mounter.setStatus("Mounted at /media/tarnu/Tarnu");
    mounter.setHelperStatus(HelperStatus::enabled);
    EXPECT_EQ(changes, (std::vector{MounterField::mountedAt, MounterField::driveMounts, MounterField::driveMounts,
                                    MounterField::mountedAt, MounterField::status, MounterField::helperStatus}));

    // Adding or removing one element always reports, even when nothing changes.
    changes.clear();
    mounter.insertBusyDrive(photos);
    mounter.insertBusyDrive(photos);
    // This drive was never inserted, yet its removal is reported too.
    mounter.removeBusyDrive(music);
    mounter.addEjectMark("/media/tarnu/Photos", std::chrono::system_clock::now());
    mounter.removeEjectMark("/media/tarnu/Photos");
    EXPECT_EQ(changes, (std::vector{MounterField::busyDrives, MounterField::busyDrives, MounterField::busyDrives,
                                    MounterField::ejecting, MounterField::ejecting}));
    EXPECT_EQ(mounter.busyDrives(), std::set<UUID>{photos});
}

TEST_F(MounterStateTest, DriveRecordsThatCannotBeReadAreNone) {
    auto folder = mounter.driveSource(photos);
    EXPECT_FALSE(mounter.driveRecord(photos)) << "no drive.json";
    // In turn: broken JSON, a record without an id, one without a name, and JSON that is no
    // object. Both id and name are needed.
    for (const char* content :
         {"{not json", R"({"name":"Photos"})", R"({"id":"0E984725-C51C-4BF4-9960-E1C80E27ABA0"})", R"(["Photos"])"}) {
        writeText(folder / "drive.json", content);
        EXPECT_FALSE(mounter.driveRecord(photos)) << content;
    }
    // Key order, the case of the id and an unknown key make no difference to reading.
    writeText(folder / "drive.json", R"({"name":"Photos","id":"0e984725-c51c-4bf4-9960-e1c80e27aba0","extra":1})");
    EXPECT_EQ(mounter.driveRecord(photos), (MountedDrive{.id = photos, .name = "Photos"}));
}

TEST_F(MounterStateTest, TheMainRecordIsWrittenOnlyWhenItSaysMoreThanTheDefaults) {
    const std::string mainId = DriveScope::main.id.uppercased();
    // With no name of its own and no generation there is nothing to say, so no file appears.
    mounter.writeDriveRecord(std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(mainRecord()));

    mounter.writeDriveRecord(2);
    EXPECT_EQ(readText(mainRecord()), R"({"id":")" + mainId + R"(","name":"Tarnu","mountGeneration":2})");
    // Without a generation the stored one is kept.
    mounter.setMainName("Ann's Drive");
    mounter.writeDriveRecord(std::nullopt);
    EXPECT_EQ(readText(mainRecord()), R"({"id":")" + mainId + R"(","name":"Ann's Drive","mountGeneration":2})");

    mounter.setMainName(std::nullopt);
    // Unlike nullopt, 0 replaces the stored generation. With the name back at its default too, the
    // file is deleted instead of being rewritten.
    mounter.writeDriveRecord(0);
    EXPECT_FALSE(std::filesystem::exists(mainRecord()));

    mounter.setMainName("Ann's Drive");
    mounter.writeDriveRecord(std::nullopt);
    EXPECT_EQ(readText(mainRecord()), R"({"id":")" + mainId + R"(","name":"Ann's Drive"})");

    // An unreadable old record must not stop a new one from being written over it.
    writeText(mainRecord(), "garbage");
    mounter.writeDriveRecord(3);
    EXPECT_EQ(MounterState::readDriveRecord(mounter.sourceDir())->mountGeneration, 3);
}

TEST_F(MounterStateTest, AnotherDrivesRecordMakesItsFolderOrSaysWhyNot) {
    auto folder = mounter.driveSource(photos);
    MountedDrive personal{.id = photos, .name = "Photos", .readOnly = true};
    // No value means success; otherwise the result is the text to show.
    EXPECT_EQ(MounterState::prepareDriveFolder(personal, folder), std::nullopt);
    // readOnly is written here because it is true; the main drive's records above do not carry it.
    EXPECT_EQ(readText(folder / "drive.json"),
              R"({"id":"0E984725-C51C-4BF4-9960-E1C80E27ABA0","name":"Photos","readOnly":true})");
    EXPECT_EQ(MounterState::readDriveRecord(folder), personal);

    // A plain file in the middle of the path makes creating the folders below it fail, whatever
    // rights the tester has.
    writeText(container() / "blocked", "a file where the folder should be");
    EXPECT_EQ(MounterState::prepareDriveFolder(personal, container() / "blocked" / "Drives" / "x"),
              "Couldn't prepare the drive: Not a directory");
    // The byte 0xFF is not valid UTF-8, so the name cannot be written as JSON. Only the start of
    // the message is fixed: rfind from position 0 gives 0 just when the text begins with it, and
    // the empty text of a success would fail the check.
    EXPECT_EQ(MounterState::prepareDriveFolder({.id = photos, .name = "bad \xFF name"}, folder)
                  .value_or("")
                  .rfind("Couldn't prepare the drive: ", 0),
              0u);
    EXPECT_EQ(MounterState::readDriveRecord(folder), personal) << "a failed write keeps the old record";
}

}  // namespace
}  // namespace tarnu
