/*
 * Checks the comment badges, which record the drives that allow comments and the mark on each
 * commented file. One sample value and its golden text pin the saved form in both directions. The
 * other tests settle when the file is rewritten, which texts are refused and how comment counts
 * become a mark.
 */
#include <gtest/gtest.h>

#include "Tarnu/Store/CommentBadges.h"
#include "tests/Tarnu/Store/StoreFixture.h"

namespace tarnu {
namespace {

using nlohmann::json;
using test::uuid;
using Mark = CommentBadges::Mark;

const UUID teamDrive = uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF");
const UUID quietDrive = uuid("0E984725-C51C-4BF4-9960-E1C80E27ABA0");
const UUID fileA = uuid("11111111-2222-4333-8444-555555555555");
const UUID fileB = uuid("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");

// The quiet drive allows comments but has no marked files, so it appears in the second part only.
CommentBadges marks() {
    return {{{teamDrive, {{fileA, Mark::comments}, {fileB, Mark::mention}}}}, {teamDrive, quietDrive}};
}

// Maps keyed by id are written as flat arrays in which key and value alternate, for the drives and
// again for the files inside each drive. The commentable ids come out sorted, 0E98 before 6F96,
// although the sample names them the other way round. The text is compared exactly, down to the
// space before each colon.
const char* golden = R"({
  "commentable" : [
    "0E984725-C51C-4BF4-9960-E1C80E27ABA0",
    "6F9619FF-8B86-D011-B42D-00C04FC964FF"
  ],
  "drives" : [
    "6F9619FF-8B86-D011-B42D-00C04FC964FF",
    [
      "11111111-2222-4333-8444-555555555555",
      "comments",
      "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE",
      "mention"
    ]
  ]
})";

class CommentBadgesTest : public test::StoreTest {};

TEST_F(CommentBadgesTest, GoldenTextAndBack) {
    CommentBadges::save(marks().drives, marks().commentable, CommentBadges::url());
    auto file = driveFolder() / "comments.json";
    EXPECT_EQ(test::readText(file), golden);
    EXPECT_EQ(CommentBadges::read(file), marks());
}

TEST_F(CommentBadgesTest, RewrittenOnlyWhenTheMarksChange) {
    auto file = *CommentBadges::url();
    CommentBadges::save(marks().drives, marks().commentable, file);
    // A save that writes puts a new file in place, so the inode tells a rewrite from a save that
    // was skipped.
    auto first = test::inode(file);
    CommentBadges::save(marks().drives, marks().commentable, file);
    EXPECT_EQ(test::inode(file), first);

    // A commentable drive without commented files, given an empty map, is a change.
    auto withEmpty = marks();
    withEmpty.drives[quietDrive] = {};
    CommentBadges::save(withEmpty.drives, withEmpty.commentable, file);
    EXPECT_NE(test::inode(file), first);
    EXPECT_EQ(CommentBadges::read(file), withEmpty);

    // The marks are the same as in the last save, but the file is gone and has to be written
    // again: the comparison is with what is on disk.
    std::filesystem::remove(file);
    CommentBadges::save(withEmpty.drives, withEmpty.commentable, file);
    EXPECT_EQ(CommentBadges::read(file), withEmpty);

    // A damaged file is replaced even by no marks at all.
    test::writeText(file, R"({"commentable":[],"drives":["6F9619FF-8B86-D011-B42D-00C04FC964FF"]})");
    // The text above has a drive id without its list of files. It must count as unreadable and not
    // as an empty set of marks, or this save would see no change and leave it there.
    CommentBadges::save({}, {}, file);
    EXPECT_EQ(CommentBadges::read(file), CommentBadges{});
}

TEST(CommentBadgesFormat, ReadsEitherCaseAndRefusesUnknownMarks) {
    auto lower = json::parse(R"({"commentable":["6f9619ff-8b86-d011-b42d-00c04fc964ff"],
        "drives":["6f9619ff-8b86-d011-b42d-00c04fc964ff",["11111111-2222-4333-8444-555555555555","mention"]]})");
    CommentBadges expected{{{teamDrive, {{fileA, Mark::mention}}}}, {teamDrive}};
    EXPECT_EQ(lower.get<CommentBadges>(), expected);

    // In turn: an unknown mark, an object where the flat array belongs, an id without its value, a
    // missing "commentable" and a text that is no id. An exception other than StoreError fails the
    // check too.
    for (
        auto bad : {
            R"({"commentable":[],"drives":["6F9619FF-8B86-D011-B42D-00C04FC964FF",["11111111-2222-4333-8444-555555555555","unread"]]})",
            R"({"commentable":[],"drives":{"6F9619FF-8B86-D011-B42D-00C04FC964FF":[]}})",
            R"({"commentable":[],"drives":["6F9619FF-8B86-D011-B42D-00C04FC964FF"]})",
            R"({"drives":[]})",
            R"({"commentable":["x"],"drives":[]})",
        })
        EXPECT_THROW(json::parse(bad).get<CommentBadges>(), StoreError) << bad;
}

TEST(CommentBadgesRules, MentionWinsOverPlainComments) {
    struct Case {
        std::int64_t comments, mentions;
        std::optional<Mark> mark;
    };
    // A single mention decides the mark however many plain comments there are, so 3 comments with
    // 1 mention give the mention mark. No comments at all give no mark.
    for (auto [comments, mentions, mark] : std::initializer_list<Case>{
             {0, 0, std::nullopt}, {3, 0, Mark::comments}, {3, 1, Mark::mention}, {1, 1, Mark::mention}})
        EXPECT_EQ(CommentBadges::mark(comments, mentions), mark) << comments << " " << mentions;
}

}  // namespace
}  // namespace tarnu
