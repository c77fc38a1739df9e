/*
 * Checks which request files the core writes for a selection, and which menu flags it reports. The
 * fixture saves three catalogues, the mount list and the mount table before it starts the core, so
 * the first load already knows all three drives. A test then calls an action and compares
 * written() with requests built by expected(). Since written() also empties the folder, each
 * comparison sees just what was asked since the last one.
 */
#include <gtest/gtest.h>

#include "tests/TarnuFinderSync/FinderSyncFixture.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using Action = FinderRequest::Action;
using State = DriveEntry::State;
using namespace test;

// The personal drive and two team drives, one read-only:
//   main:  top/ (a uploaded, b pending, deep/ (c uploaded, d localOnly)), e uploaded, n/ (p pending), l localOnly
//   team:  t1 uploaded, t2 uploaded         (writable)
//   other: o1 uploaded, o2 localOnly        (read-only)
class FinderSyncRequests : public FinderSyncTest {
  protected:
    void SetUp() override {
        FinderSyncTest::SetUp();
        teamRoot_ = container() / "media" / "Team";
        otherRoot_ = container() / "media" / "Other";
        saveCatalog(DriveScope::main,
                    {folderEntry(1, "top"), fileEntry(2, "a", State::uploaded, 1), fileEntry(3, "b", State::pending, 1),
                     folderEntry(4, "deep", 1), fileEntry(5, "c", State::uploaded, 4),
                     fileEntry(6, "d", State::localOnly, 4), fileEntry(7, "e", State::uploaded), folderEntry(8, "n"),
                     fileEntry(9, "p", State::pending, 8), fileEntry(10, "l", State::localOnly)});
        saveCatalog(teamDrive, {fileEntry(20, "t1", State::uploaded), fileEntry(21, "t2", State::uploaded)});
        saveCatalog(otherDrive, {fileEntry(30, "o1", State::uploaded), fileEntry(31, "o2", State::localOnly)});
        // The last value is readOnly: left out it means writable, as for Team, while Other is
        // read-only. A listed drive also needs its row in the mount table, which the mountDrive
        // calls below add.
        saveMounts({{teamDrive.id, "Team", teamRoot_.string(), std::nullopt},
                    {otherDrive.id, "Other", otherRoot_.string(), true}});
        mountDrive(teamRoot_);
        mountDrive(otherRoot_);
        // Goes with the third flag in TheMenuState, which is expected for t1 alone but not for e
        // in the personal drive.
        CommentBadges::save({}, {teamDrive.id}, CommentBadges::url());
        start();
    }
    fs::path main(const char* path) { return mainRoot_ / path; }
    fs::path team(const char* path) { return teamRoot_ / path; }
    fs::path other(const char* path) { return otherRoot_ / path; }

    // Leaves the creation time at its default, the value written() resets each request to. Without
    // a drive the request stands for the personal one.
    static FinderRequest expected(Action action, std::optional<DriveScope> drive, std::vector<int> ids) {
        FinderRequest request;
        request.action = action;
        if (drive) request.drive = drive->id;
        for (int id : ids) request.fileIds.push_back(fileId(id));
        return request;
    }
    // The requests written, their times checked and then left out.
    std::vector<FinderRequest> written() {
        auto found = requests();
        for (auto& request : found) {
            EXPECT_LE(std::chrono::abs(request.created - std::chrono::system_clock::now()), std::chrono::minutes(5));
            request.created = {};
        }
        clearRequests();
        return found;
    }

    fs::path teamRoot_;
    fs::path otherRoot_;
};

TEST_F(FinderSyncRequests, KeepAndFreeUpTakeTheUploadedFilesBelowFoldersOnePerDrive) {
    // Folder top gives 2 and, through deep, 5; top/a gives 2 once more; outside/../e comes down to
    // e, which is 7; /elsewhere/x lies in no drive.
    core_->keepOnMac({main("top"), main("top/a"), main("outside/../e"), fs::path("/elsewhere/x")});
    // Below the folder at any depth; uploading and local-only files left out;
    // a file chosen with its folder is listed twice; the personal drive
    // carries no drive.
    EXPECT_EQ(written(), (std::vector{expected(Action::keep, std::nullopt, {2, 5, 2, 7})}));

    // The selection starts with the team drive, but requests() sorts: no drive first, then the
    // team drive's id, which begins with 0E, then the other's, which begins with AE.
    core_->freeUpSpace({team("t2"), main("e"), other("o1")});
    EXPECT_EQ(written(),
              (std::vector{expected(Action::freeUp, std::nullopt, {7}), expected(Action::freeUp, teamDrive, {21}),
                           expected(Action::freeUp, otherDrive, {30})}));

    // Nothing uploaded below, nothing found, nothing in a drive: no request.
    core_->keepOnMac({main("n"), main("l"), main("missing"), unmounted_ / "e"});
    EXPECT_TRUE(written().empty());
}

TEST_F(FinderSyncRequests, CopyAndShareTakeTheFirstQualifyingDrive) {
    // t1 is passed over because its drive is writable and o2 because it is only local, which
    // leaves o1. The personal drive is no source for a copy into itself.
    core_->copyToMyDrive({team("t1"), other("o2"), other("o1"), main("e")});
    EXPECT_EQ(written(), (std::vector{expected(Action::copyToMine, otherDrive, {30})}));
    core_->copyToMyDrive({team("t1"), main("e")});
    EXPECT_TRUE(written().empty());

    // The personal drive's files are skipped even though l comes first. The team files keep the
    // order of the selection, 21 before 20.
    core_->copyShareLink({main("l"), team("t2"), main("e"), team("t1")});
    EXPECT_EQ(written(), (std::vector{expected(Action::share, teamDrive, {21, 20})}));
}

TEST_F(FinderSyncRequests, VersionsAndCommentsTakeTheFirstItemOnly) {
    // An empty list means that the action must write no request for that first item.
    struct Case {
        fs::path first;
        std::vector<FinderRequest> versions;
        std::vector<FinderRequest> comments;
    };
    const Case cases[] = {
        {main("top/a"),
         {expected(Action::versions, std::nullopt, {2})},
         {expected(Action::comments, std::nullopt, {2})}},
        {team("t1"), {expected(Action::versions, teamDrive, {20})}, {expected(Action::comments, teamDrive, {20})}},
        {main("top"), {}, {expected(Action::comments, std::nullopt, {1})}},
        {main("l"), {}, {}},
        {main("missing"), {}, {}},
    };
    for (const auto& c : cases) {
        // The second item, e, is uploaded and would yield a request of its own, so the rows that
        // expect nothing also show that the core doesn't move on to it.
        core_->previousVersions({c.first, main("e")});
        EXPECT_EQ(written(), c.versions) << c.first;
        core_->openComments({c.first, main("e")});
        EXPECT_EQ(written(), c.comments) << c.first;
    }
}

TEST_F(FinderSyncRequests, TheMenuState) {
    using Menu = FinderSync::MenuState;
    struct Case {
        std::vector<fs::path> selection;
        Menu expected;
    };
    // The first flag needs an item inside a mounted drive, and the drive's root folder is not one.
    // The second needs an item of the read-only drive. The third is expected for the team file
    // chosen alone and goes away once t2 joins it.
    const Case cases[] = {
        {{team("t1")}, {true, false, true}},  {{team("t1"), team("t2")}, {true, false, false}},
        {{main("e")}, {true, false, false}},  {{main("e"), other("o1")}, {true, true, false}},
        {{mainRoot_}, {false, false, false}}, {{unmounted_ / "e", fs::path("/elsewhere")}, {false, false, false}},
        {{}, {false, false, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(core_->menuState(c.selection, patience), c.expected);
}

}  // namespace
}  // namespace tarnu
