/*
 * The rechunk ledger is tested in two roles: as a JSON file that must survive saving and loading,
 * and as the list of owners that decides which staged copies may stay. A sample job is built once
 * and reused for the round trips, for the damaged variants and for the cleanup. The two roles meet
 * in one consequence: a ledger that cannot be read loads empty, and cleaning up with it removes
 * every staged copy in the drives given.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "Tarnu/Store/RechunkLedgerFile.h"
#include "tests/Tarnu/Store/StoreFixture.h"

namespace tarnu {
namespace {

using nlohmann::json;
using test::date;
using test::readText;
using test::uuid;
using test::writeText;
namespace fs = std::filesystem;

const UUID team = uuid("0E984725-C51C-4BF4-9960-E1C80E27ABA0");
const UUID fileId = uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF");
const UUID otherFile = uuid("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");

// The sample file of 41,943,040 bytes has 10 chunks at the old size of 4,194,304 and would have 40
// at the new size of 1,048,576.
RechunkJob job(const UUID& scope = team) {
    RechunkFile file{.fileId = fileId,
                     .path = "Shoot/A001.mov",
                     .size = 41'943'040,
                     .chunkSize = 4'194'304,
                     .contentId = uuid("11111111-2222-4333-8444-555555555555"),
                     .state = RechunkFile::State::uploaded,
                     .version = 7};
    auto made = RechunkJob::make(scope, file, uuid("33333333-2222-4333-8444-555555555555"), 1'048'576,
                                 date("2024-03-05T07:08:09Z"));
    // Phase, its time and the digests are not arguments of make(), so they are set here to give
    // the round trip something to lose.
    made.phase = RechunkJob::Phase::handedOver;
    made.phaseSince = date("2024-03-05T08:00:00Z");
    made.digests = {std::string(64, 'a'), std::string(64, 'b')};
    return made;
}

// The job and the finished entry concern different files, so a mix-up between the two parts would
// show.
RechunkLedger ledgerWithJob() {
    RechunkLedger ledger;
    ledger.job = job();
    ledger.done[otherFile] = {uuid("44444444-2222-4333-8444-555555555555"),
                              uuid("55555555-2222-4333-8444-555555555555"), date("2024-03-01T00:00:00Z")};
    return ledger;
}

class RechunkLedgerFileTest : public test::StoreTest {
  protected:
    fs::path ledgerFile() const { return driveFolder() / "rechunk.json"; }
};

TEST_F(RechunkLedgerFileTest, SavedLedgerReadsBackEqual) {
    EXPECT_EQ(loadRechunkLedger(), RechunkLedger{});
    ASSERT_TRUE(saveRechunkLedger(ledgerWithJob()));
    EXPECT_EQ(loadRechunkLedger(), ledgerWithJob());

    // This save replaces the earlier file entirely: the job and the finished entry are gone when
    // it is read back.
    auto failing = RechunkLedger{};
    failing.failures[fileId] = {2, date("2024-03-02T00:00:00Z"), "staged copy missing"};
    ASSERT_TRUE(saveRechunkLedger(failing));
    EXPECT_EQ(loadRechunkLedger(), failing);
    auto text = readText(ledgerFile());
    // No job: the key is left out; empty maps are empty lists.
    EXPECT_EQ(text.find("\"job\""), std::string::npos);
    // The search includes the spaces around the colon, so it depends on the indented output style.
    EXPECT_NE(text.find("\"done\" : []"), std::string::npos);
}

TEST_F(RechunkLedgerFileTest, JobJSONHoldsEveryMember) {
    // Parsed values are compared, so key order and spacing do not matter here. The old ids and
    // sizes come from the file, the new ones from the arguments of make().
    auto value = json(job());
    EXPECT_EQ(value, json::parse(R"({
        "scope":"0E984725-C51C-4BF4-9960-E1C80E27ABA0","fileId":"6F9619FF-8B86-D011-B42D-00C04FC964FF",
        "path":"Shoot/A001.mov","size":41943040,"version":7,
        "oldContentId":"11111111-2222-4333-8444-555555555555","oldChunkSize":4194304,
        "newContentId":"33333333-2222-4333-8444-555555555555","newChunkSize":1048576,"phase":"handedOver",
        "digests":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                   "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"],
        "started":"2024-03-05T07:08:09Z","phaseSince":"2024-03-05T08:00:00Z"})"));
    EXPECT_EQ(value.get<RechunkJob>(), job());
}

TEST_F(RechunkLedgerFileTest, AnyBadPartMakesTheWholeFileUnreadable) {
    // Turns a good ledger into JSON, lets the caller damage its job in place and returns the text,
    // so each case differs from a valid file in one member.
    auto withJob = [](auto change) {
        auto value = json(ledgerWithJob());
        change(value["job"]);
        return value.dump();
    };
    // Both maps are required even when empty, and a failure needs its message. Chunk sizes must be
    // above zero, the size must not be negative, and digests must be a list of strings.
    std::string cases[] = {
        R"({"done":[]})",
        R"({"failures":[]})",
        R"({"done":[],"failures":["6F9619FF-8B86-D011-B42D-00C04FC964FF",{"attempts":1,"last":"2024-03-02T00:00:00Z"}]})",
        withJob([](json& j) { j.erase("phaseSince"); }),
        withJob([](json& j) { j["phase"] = "finished"; }),
        withJob([](json& j) { j["newChunkSize"] = 0; }),
        withJob([](json& j) { j["oldChunkSize"] = -4; }),
        withJob([](json& j) { j["size"] = -1; }),
        withJob([](json& j) { j["digests"] = "abc"; }),
        withJob([](json& j) { j["digests"] = json::array({1}); }),
    };
    for (const auto& text : cases) {
        writeText(ledgerFile(), text);
        EXPECT_EQ(loadRechunkLedger(), RechunkLedger{}) << text;
    }
    // A null job is no job.
    writeText(ledgerFile(), R"({"job":null,"done":[],"failures":[]})");
    EXPECT_EQ(loadRechunkLedger(), RechunkLedger{});
}

TEST_F(RechunkLedgerFileTest, StartCleansStagedCopiesNoJobOwns) {
    DriveScope teamDrive{team};
    // Staged copies lie in a Rechunk folder per drive, named by the lower-case file id. The main
    // drive has its folder directly under driveFolder().
    auto teamRechunk = driveFolder() / team.lowercased() / "Rechunk";
    auto mainRechunk = driveFolder() / "Rechunk";
    writeText(teamRechunk / fileId.lowercased(), "owned copy");
    writeText(teamRechunk / otherFile.lowercased(), "left by a forgotten job");
    writeText(teamRechunk / "nested" / "deeper" / "x", "x");
    // Ownership depends on the drive as well as the file id: the job belongs to the team drive, so
    // this copy has no owner.
    writeText(mainRechunk / fileId.lowercased(), "same id, other drive");
    // A link inside the folder goes, its target stays.
    writeText(container() / "outside" / "precious", "keep me");
    fs::create_symlink(container() / "outside", teamRechunk / "link");

    auto removed = removeUnownedStagedCopies({DriveScope::main, teamDrive}, ledgerWithJob());
    // The four are the copy of otherFile, the nested folder counted once as a whole, the link, and
    // the copy in the main drive.
    EXPECT_EQ(removed.size(), 4u);
    EXPECT_TRUE(fs::exists(teamRechunk / fileId.lowercased()));
    EXPECT_FALSE(fs::exists(teamRechunk / otherFile.lowercased()));
    EXPECT_FALSE(fs::exists(teamRechunk / "nested"));
    // is_symlink looks at the link itself. exists() would follow it and report on the target.
    EXPECT_FALSE(fs::is_symlink(teamRechunk / "link"));
    EXPECT_FALSE(fs::exists(mainRechunk / fileId.lowercased()));
    EXPECT_EQ(readText(container() / "outside" / "precious"), "keep me");

    // An unreadable ledger loads empty, and then nothing is owned.
    writeText(ledgerFile(), "{");
    removeUnownedStagedCopies({teamDrive}, loadRechunkLedger());
    // The copy that the job owned a moment ago is gone as well. The folder itself remains, since
    // is_empty would throw on a missing path.
    EXPECT_TRUE(fs::is_empty(teamRechunk));
}

TEST_F(RechunkLedgerFileTest, RechunkFolderThatIsALinkIsLeftAlone) {
    writeText(container() / "elsewhere" / "file", "keep me");
    // The parent has to exist first, because create_symlink does not make missing folders.
    fs::create_directories(driveFolder());
    fs::create_symlink(container() / "elsewhere", driveFolder() / "Rechunk");
    // Following the link would delete files outside the drive folder, so a linked Rechunk folder
    // is skipped and nothing is reported as removed.
    EXPECT_TRUE(removeUnownedStagedCopies({DriveScope::main}, RechunkLedger{}).empty());
    EXPECT_EQ(readText(container() / "elsewhere" / "file"), "keep me");
    // Drives without a folder are passed over.
    EXPECT_TRUE(removeUnownedStagedCopies({DriveScope{UUID::random()}}, RechunkLedger{}).empty());
}

}  // namespace
}  // namespace tarnu
