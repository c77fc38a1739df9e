/*
 * Follows result records from the JSON files in a drive's Results folder to the callback that
 * applies them, and covers the stream records kept in Streams. A record is written alone or in a
 * batch, then claimed, which moves it out of sight, and at the end deleted if it is done or put
 * back if it has to wait. takeDriveResults runs these steps in one call, while ClaimedDriveResults
 * splits them into claim and finish. Golden texts fix the file format, and most pass tests end by
 * checking that the folder is empty.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Tarnu/Store/DriveResult.h"
#include "tests/Tarnu/Store/StoreFixture.h"

namespace tarnu {
namespace {

using nlohmann::json;
using test::date;
using test::readText;
using test::uuid;
using test::writeText;

const UUID fileId = uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF");
const UUID otherFile = uuid("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
const UUID access = uuid("0E984725-C51C-4BF4-9960-E1C80E27ABA0");
const UUID newContent = uuid("11111111-2222-4333-8444-555555555555");

// Sets only four members, so its golden text also shows that unset ones are left out of the file.
DriveResult failed() {
    return DriveResult{.fileId = fileId,
                       .kind = DriveResult::Kind::failed,
                       .version = 2,
                       .message = "The network connection was lost."};
}

// Fills the link, key and content members, so reading it back covers a date, a number and several
// ids at once.
DriveResult rechunked() {
    return DriveResult{.fileId = fileId,
                       .kind = DriveResult::Kind::rechunked,
                       .version = 4,
                       .url = "https://bucket.example.com/v/x",
                       .urlExpires = date("2024-03-13T00:00:00Z"),
                       .keyVersion = 2,
                       .keyScope = "restricted",
                       .keyAccess = access,
                       .contentId = newContent,
                       .previousContentId = fileId,
                       .chunkSize = 262144};
}

class DriveResultTest : public test::StoreTest {
  protected:
    std::filesystem::path results() const { return driveFolder() / "Results"; }
    // File names carry the lower-case id, although the ids inside the JSON are upper-case.
    std::string recordName(const UUID& id) const { return id.lowercased() + ".json"; }
};

TEST_F(DriveResultTest, FailedRecordIsWrittenWithItsFourMembers) {
    failed().write(DriveScope::main);
    EXPECT_EQ(readText(results() / "6f9619ff-8b86-d011-b42d-00c04fc964ff.json"), R"({
  "fileId" : "6F9619FF-8B86-D011-B42D-00C04FC964FF",
  "kind" : "failed",
  "message" : "The network connection was lost.",
  "version" : 2
})");
    // The working folders come with the first record.
    for (auto name : {"Staging", "UploadState", "Streams"})
        EXPECT_TRUE(std::filesystem::is_directory(driveFolder() / name));
}

TEST_F(DriveResultTest, DeletedRecordHoldsOnlyItsThreeMembers) {
    // A drive other than the main one keeps its Results in a subfolder named by its own lower-case
    // id.
    DriveResult{.fileId = fileId, .kind = DriveResult::Kind::deleted, .version = 1}.write(DriveScope{access});
    auto written = json::parse(readText(driveFolder() / access.lowercased() / "Results" / recordName(fileId)));
    // Comparing parsed values leaves the layout open but still fails on any extra member.
    EXPECT_EQ(written,
              json::parse(R"({"fileId":"6F9619FF-8B86-D011-B42D-00C04FC964FF","kind":"deleted","version":1})"));
}

TEST_F(DriveResultTest, RechunkRecordGoldenTextAndBack) {
    rechunked().writeRechunk(DriveScope::main);
    // The ".rechunk.json" ending gives this record a name of its own, so it does not replace an
    // ordinary record of the same file.
    auto text = readText(results() / "6f9619ff-8b86-d011-b42d-00c04fc964ff.rechunk.json");
    EXPECT_EQ(text, R"({
  "chunkSize" : 262144,
  "contentId" : "11111111-2222-4333-8444-555555555555",
  "fileId" : "6F9619FF-8B86-D011-B42D-00C04FC964FF",
  "keyAccess" : "0E984725-C51C-4BF4-9960-E1C80E27ABA0",
  "keyScope" : "restricted",
  "keyVersion" : 2,
  "kind" : "rechunked",
  "previousContentId" : "6F9619FF-8B86-D011-B42D-00C04FC964FF",
  "url" : "https:\/\/bucket.example.com\/v\/x",
  "urlExpires" : "2024-03-13T00:00:00Z",
  "version" : 4
})");
    EXPECT_EQ(json::parse(text).get<DriveResult>(), rechunked());
}

// The link must be https unless it points to this computer, the expiry must have whole seconds,
// and the id, kind and version are required. A record that breaks one of these rules throws
// StoreError when it is read.
TEST(DriveResultFormat, UnreadableRecords) {
    auto valid = json(rechunked());
    struct Case {
        const char* what;
        std::function<void(json&)> spoil;
    };
    for (auto& [what, spoil] : std::initializer_list<Case>{
             {"unknown kind", [](json& r) { r["kind"] = "stored"; }},
             {"missing version", [](json& r) { r.erase("version"); }},
             {"missing file id", [](json& r) { r.erase("fileId"); }},
             {"plain http link", [](json& r) { r["url"] = "http://bucket.example.com/v/x"; }},
             {"file link", [](json& r) { r["url"] = "file:///etc/passwd"; }},
             {"fractional expiry", [](json& r) { r["urlExpires"] = "2024-03-13T00:00:00.5Z"; }},
             {"bad access", [](json& r) { r["keyAccess"] = 7; }},
         }) {
        // Each case spoils a new copy of a valid record in one place, so the exception can only
        // come from that change.
        auto record = valid;
        spoil(record);
        EXPECT_THROW(record.get<DriveResult>(), StoreError) << what;
    }
    // Plain http is accepted for a loopback address, and a null message does not stop the record
    // from being read.
    auto loopback = valid;
    loopback["url"] = "http://127.0.0.1:9000/bucket/v/x";
    loopback["message"] = nullptr;
    EXPECT_EQ(loopback.get<DriveResult>().url, "http://127.0.0.1:9000/bucket/v/x");
    // Each kind must read from its text and turn back into exactly the same text.
    for (auto text : {"uploaded", "refreshedURL", "deleted", "failed", "rechunked"})
        EXPECT_EQ(rawValue(*parseDriveResultKind(text)), text);
}

TEST_F(DriveResultTest, EachRecordIsAppliedOnceAndThenDeleted) {
    // Both records belong to one file id but have different file names, so neither replaces the
    // other and the pass applies two.
    failed().write(DriveScope::main);
    rechunked().writeRechunk(DriveScope::main);
    std::vector<DriveResult> applied;
    takeDriveResults(DriveScope::main, [&](const DriveResult& r) {
        applied.push_back(r);
        return ResultDisposition::done;
    });
    EXPECT_EQ(applied.size(), 2u);
    EXPECT_TRUE(std::filesystem::is_empty(results()));
    // The folder is empty by now, so a single call of this function is a failure.
    takeDriveResults(DriveScope::main, [&](const DriveResult&) -> ResultDisposition {
        ADD_FAILURE();
        return ResultDisposition::done;
    });
}

// Records written as a batch are the same files a single write makes, a
// later record of a file replacing an earlier one, and no temporary file
// stays beside them.
TEST_F(DriveResultTest, ABatchOfRecordsIsTakenAsRecordsWrittenOneByOne) {
    auto first = failed();
    auto later = failed();
    later.version = 3;
    later.message = "Again.";
    auto other = failed();
    other.fileId = UUID::random();
    first.write(DriveScope::main);
    const auto single = readText(results() / recordName(first.fileId));
    // Writes the same record over its own file, so equal text shows that a batch uses the format
    // of a single write.
    writeDriveResults(DriveScope::main, {first});
    EXPECT_EQ(readText(results() / recordName(first.fileId)), single);

    // Three records make two files here: the first and the later one share an id, so version 3
    // takes the place of version 2 and only it is applied beside the other.
    writeDriveResults(DriveScope::main, {first, other, later});
    std::vector<DriveResult> applied;
    takeDriveResults(DriveScope::main, [&](const DriveResult& r) {
        applied.push_back(r);
        return ResultDisposition::done;
    });
    ASSERT_EQ(applied.size(), 2u);
    // The order in which records are taken is not fixed, so each is searched for instead of
    // compared by position.
    EXPECT_TRUE(std::find(applied.begin(), applied.end(), later) != applied.end());
    EXPECT_TRUE(std::find(applied.begin(), applied.end(), other) != applied.end());
    EXPECT_TRUE(std::filesystem::is_empty(results()));
}

TEST_F(DriveResultTest, AWaitingRecordStaysForTheNextPass) {
    rechunked().writeRechunk(DriveScope::main);
    int seen = 0;
    // Counting the calls shows that a waiting record is offered once in each pass, not repeatedly
    // within one.
    auto wait = [&](const DriveResult&) {
        ++seen;
        return ResultDisposition::wait;
    };
    takeDriveResults(DriveScope::main, wait);
    takeDriveResults(DriveScope::main, wait);
    EXPECT_EQ(seen, 2);
    EXPECT_TRUE(std::filesystem::exists(results() / "6f9619ff-8b86-d011-b42d-00c04fc964ff.rechunk.json"));
}

// The record being applied has already been moved from its usual name, so a newer one can take
// that name during the callback. Whatever the callback then returns, the newer record must
// survive.
TEST_F(DriveResultTest, ANewerRecordWrittenWhileApplyingIsKept) {
    failed().write(DriveScope::main);
    auto uploaded = DriveResult{
        .fileId = fileId, .kind = DriveResult::Kind::uploaded, .version = 2, .url = "https://b.example.com/x"};
    for (auto disposition : {ResultDisposition::done, ResultDisposition::wait}) {
        std::vector<DriveResult::Kind> kinds;
        takeDriveResults(DriveScope::main, [&](const DriveResult& r) {
            kinds.push_back(r.kind);
            // Written in the middle of the pass under the name the failed record had. Deleting by
            // that name for done, or moving the old record back over it for wait, would lose this
            // one.
            if (r.kind == DriveResult::Kind::failed) uploaded.write(DriveScope::main);
            return disposition;
        });
        // The newer record is not handed out in the pass that was running when it was written.
        EXPECT_EQ(kinds, std::vector{DriveResult::Kind::failed});
        takeDriveResults(DriveScope::main, [&](const DriveResult& r) {
            kinds.push_back(r.kind);
            return ResultDisposition::done;
        });
        // Only the uploaded record is left for the second pass, even after wait: the older one is
        // dropped, since its name has been taken.
        EXPECT_EQ(kinds, (std::vector{DriveResult::Kind::failed, DriveResult::Kind::uploaded}));
        EXPECT_TRUE(std::filesystem::is_empty(results()));
        // Starts the next disposition from the same state, with one failed record in the folder.
        failed().write(DriveScope::main);
    }
}

TEST_F(DriveResultTest, UnreadableRecordsAreDroppedAndOtherFilesLeftAlone) {
    std::filesystem::create_directories(results());
    // The name is that of a proper record but the content cannot be read, so the pass deletes it
    // without calling the function.
    writeText(results() / recordName(otherFile), R"({"fileId":"x"})");
    writeText(results() / "notes.txt", "keep");
    // The leading dot and the ".tmp-" part mark a temporary file, which a pass must leave to its
    // writer.
    writeText(results() / ".6f9619ff-8b86-d011-b42d-00c04fc964ff.json.tmp-abc", "{");
    takeDriveResults(DriveScope::main, [&](const DriveResult&) -> ResultDisposition {
        ADD_FAILURE();
        return ResultDisposition::done;
    });
    EXPECT_FALSE(std::filesystem::exists(results() / recordName(otherFile)));
    EXPECT_TRUE(std::filesystem::exists(results() / "notes.txt"));
    EXPECT_TRUE(std::filesystem::exists(results() / ".6f9619ff-8b86-d011-b42d-00c04fc964ff.json.tmp-abc"));
}

TEST_F(DriveResultTest, ARecordClaimedByAnUnfinishedPassIsTakenAgain) {
    failed().write(DriveScope::main);
    // The exception reaches the caller, but the claimed record gets its usual name back first, so
    // a later pass can find it.
    EXPECT_THROW(takeDriveResults(DriveScope::main,
                                  [](const DriveResult&) -> ResultDisposition { throw std::runtime_error("stop"); }),
                 std::runtime_error);
    EXPECT_TRUE(std::filesystem::exists(results() / recordName(fileId)));

    // As a crash in the middle of applying leaves it.
    std::filesystem::rename(results() / recordName(fileId), results() / ("." + recordName(fileId) + ".claimed"));
    // The record now exists only under its claimed name, with a leading dot and ".claimed" at the
    // end. The next pass must pick it up from there, apply it once and leave nothing behind.
    std::vector<DriveResult> applied;
    takeDriveResults(DriveScope::main, [&](const DriveResult& r) {
        applied.push_back(r);
        return ResultDisposition::done;
    });
    EXPECT_EQ(applied, std::vector{failed()});
    EXPECT_TRUE(std::filesystem::is_empty(results()));
}

// The steps a caller takes around a lock: between the claim and the finish
// the records are out of sight (a newer one lands beside them), and the
// finish deletes only those it was told were done; claims never finished
// go back.
TEST_F(DriveResultTest, ClaimedRecordsAreDeletedOnlyWhenFinishedAsDone) {
    auto other = failed();
    other.fileId = otherFile;
    writeDriveResults(DriveScope::main, {failed(), other});
    {
        // This claim ends with the block and finish is never called, so its destructor has to put
        // both records back.
        auto claimed = ClaimedDriveResults::claim(DriveScope::main);
        ASSERT_EQ(claimed.size(), 2u);
        for (const auto& name : {recordName(fileId), recordName(otherFile)})
            EXPECT_FALSE(std::filesystem::exists(results() / name)) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(results() / recordName(fileId))) << "a claim never finished goes back";

    auto claimed = ClaimedDriveResults::claim(DriveScope::main);
    ASSERT_EQ(claimed.size(), 2u);
    auto newer = failed();
    newer.version = 9;
    // Lands under the usual name, which is free because the older record of this file is claimed.
    newer.write(DriveScope::main);
    // Dispositions match the claimed records by index, so they are built by walking the claim in
    // its own order, whatever that is.
    std::vector<ResultDisposition> dispositions;
    for (std::size_t i = 0; i < claimed.size(); ++i)
        dispositions.push_back(claimed[i].fileId == fileId ? ResultDisposition::done : ResultDisposition::wait);
    claimed.finish(dispositions);
    std::vector<DriveResult> left;
    takeDriveResults(DriveScope::main, [&](const DriveResult& r) {
        left.push_back(r);
        return ResultDisposition::done;
    });
    std::sort(left.begin(), left.end(), [](const auto& a, const auto& b) { return a.fileId < b.fileId; });
    // Finishing as done deletes only the claimed version 2, so version 9 remains, and the waiting
    // record returns under its own name. Both lists are sorted by file id because the order of
    // taking is not fixed.
    auto expected = std::vector{newer, other};
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.fileId < b.fileId; });
    EXPECT_EQ(left, expected) << "the newer record and the waiting one stay; the one done goes";
    EXPECT_TRUE(std::filesystem::is_empty(results()));
}

TEST_F(DriveResultTest, StreamRecordsGoldenTextAndBack) {
    StagingStream stream{.frozen = 8'388'608, .stale = false, .closed = true, .released = 4'194'304};
    stream.write(fileId, DriveScope::main);
    auto file = driveFolder() / "Streams" / "6f9619ff-8b86-d011-b42d-00c04fc964ff.json";
    EXPECT_EQ(readText(file), R"({
  "closed" : true,
  "frozen" : 8388608,
  "released" : 4194304,
  "stale" : false
})");
    EXPECT_EQ(StagingStream::read(fileId, DriveScope::main), stream);

    // The sent count has a file of its own, ".sent.json", so writing it leaves the stream's record
    // untouched.
    StagingStream::Sent{.bytes = 1234}.write(fileId, DriveScope::main);
    EXPECT_EQ(readText(driveFolder() / "Streams" / "6f9619ff-8b86-d011-b42d-00c04fc964ff.sent.json"), R"({
  "bytes" : 1234
})");
    EXPECT_EQ(StagingStream::Sent::read(fileId, DriveScope::main), StagingStream::Sent{1234});

    StagingStream::removeFiles(fileId, DriveScope::main);
    EXPECT_TRUE(std::filesystem::is_empty(driveFolder() / "Streams"));
    EXPECT_FALSE(StagingStream::read(fileId, DriveScope::main));
    // A second removal finds no files and must not fail.
    StagingStream::removeFiles(fileId, DriveScope::main);
}

// A missing member, a negative count, a number in place of a boolean and cut-off text all give no
// value. Unlike a result record parsed with get, this read does not throw.
TEST_F(DriveResultTest, AStreamRecordMissingAMemberCannotBeRead) {
    auto file = *DriveScope::main.streamURL(fileId);
    for (auto text :
         {R"({"frozen":1,"stale":false,"closed":false})", R"({"frozen":-1,"stale":false,"closed":false,"released":0})",
          R"({"frozen":1,"stale":0,"closed":false,"released":0})", "{"}) {
        writeText(file, text);
        EXPECT_FALSE(StagingStream::read(fileId, DriveScope::main)) << text;
    }
}

TEST(StagingStreamRules, OnlyAnOpenFrozenValidStreamStartsAnUpload) {
    struct Case {
        StagingStream stream;
        bool starts;
    };
    // Each refused case differs from the accepted one in a single member, so every condition is
    // tested by itself: something must be frozen, and the stream may be neither stale nor closed.
    for (auto& [stream, starts] : std::initializer_list<Case>{
             {{.frozen = 1}, true},
             {{.frozen = 0}, false},
             {{.frozen = 1, .stale = true}, false},
             {{.frozen = 1, .closed = true}, false},
         })
        EXPECT_EQ(stream.allowsStreamUpload(), starts);
}

}  // namespace
}  // namespace tarnu
