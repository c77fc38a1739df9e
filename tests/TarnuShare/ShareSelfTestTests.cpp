/*
 * Calls the self-test's report functions in this process, against the fake service, and compares
 * the lines they return. A test fills `built` and `collections`, run hands both over through a
 * context, and the fake's records then show what was really sent. The order of the report's lines
 * is part of what is checked.
 */
#include "SheetTest.h"
#include "Tarnu/Share/ShareSelfTest.h"

namespace tarnu::test {
namespace {

using Lines = std::vector<std::string>;

class ShareSelfTest : public SheetTest {
  protected:
    // Takes the key and the catalogue from the sheet's own services, so setKey and setCatalog act
    // on the self-test as well. The drives are cut down to the main one, without labels.
    ShareSelfTestContext context() {
        ShareSelfTestContext made;
        made.api = api;
        const auto services = this->services();
        made.masterKey = services.masterKey;
        made.catalog = services.catalog;
        made.drives = [] { return std::vector<DriveScope>{DriveScope::main}; };
        made.labels = [] { return std::map<std::string, DriveLabels::Entry>{}; };
        // Reads the member when it is called, so a test can add or clear collections between runs.
        made.collections = [this] { return collections; };
        made.now = [] { return std::chrono::system_clock::now(); };
        return made;
    }
    Lines run() {
        // Hands over the catalogue afresh on each run, so files added to `built` since the last
        // one count.
        setCatalog(DriveScope::main, built.catalog);
        return shareSelfTestReport(context());
    }
    // The seven blanks put the link below the text that follows "  ok   ". For n = 1 the line ends
    // in "/s/1#" and an ellipsis.
    std::string linkLine(int n) const {
        return "       " + fixture.service.baseURL() + "/s/" + std::to_string(n) + "#\u2026";
    }

    std::vector<Collections::Item> collections;
};

TEST_F(ShareSelfTest, StopsEarlyWithoutSessionOrVault) {
    setKey(Bytes(16, 1));
    EXPECT_EQ(run(), (Lines{"share-selftest:", "  vault locked"}));
    // The short key from above is still set, so this second run also shows that the session is
    // checked before the vault.
    fixture.store->put(std::nullopt);
    api = fixture.makeClient(false);
    EXPECT_EQ(run(), (Lines{"share-selftest:", "  not signed in"}));
    EXPECT_EQ(shares.created(), 0u);
}

TEST_F(ShareSelfTest, MakesItsThreeLinksAndReadsTheirOwnerBoxes) {
    // The lighter of two folders with two uploaded files each is taken.
    const auto heavy = built.folder("Heavy");
    // Heavy adds up to 1,000 bytes and Light to 20 + 30 = 50. One of Light's files lies in a
    // subfolder, so files further down count towards the two.
    built.file("h1.bin", heavy, DriveEntry::State::uploaded, 500);
    built.file("h2.bin", heavy, DriveEntry::State::uploaded, 500);
    const auto light = built.folder("Light");
    built.file("l1.txt", light, DriveEntry::State::uploaded, 20);
    built.file("l2.txt", built.folder("Deeper", light), DriveEntry::State::uploaded, 30);
    built.file("tiny.txt", std::nullopt, DriveEntry::State::uploaded, 3);
    // At 1 byte this is the smallest file, yet tiny.txt with 3 bytes gets the limit-1 link,
    // because a pending file cannot be shared. It also matches the collection's "report", which
    // makes that link fail.
    built.file("report draft.txt", std::nullopt, DriveEntry::State::pending, 1);
    collections.push_back({UUID::random(), "Reports", "", "report", {}, std::nullopt});

    const auto lines = run();
    EXPECT_EQ(lines, (Lines{"share-selftest:", "  FAIL collection \"Reports\": Still uploading. Try again in a moment.",
                            "  ok   folder: \"Light\" (2 file(s), limit none)", linkLine(1),
                            "  ok   limit-1: \"tiny.txt\" (1 file(s), limit 1)", linkLine(2),
                            "  ok   owner list: Light, tiny.txt", "  ids sh_1,sh_2"}));
    std::lock_guard lock(shares.mutex);
    EXPECT_EQ(shares.bodies[0]["expiresIn"], 86400);
    // No limit is sent as an explicit null, not as 0.
    EXPECT_TRUE(shares.bodies[0]["downloadLimit"].is_null());
    EXPECT_EQ(shares.bodies[1]["downloadLimit"], 1);
}

TEST_F(ShareSelfTest, ReportsWhatItCouldNotMake) {
    // One uploaded file is too few for the folder link, so that step fails before the service is
    // asked; the collection and limit-1 steps do have a file and fail by the service's refusal.
    built.file("only.txt", built.folder("One"), DriveEntry::State::uploaded, 4);
    built.file("later.txt", std::nullopt, DriveEntry::State::uploaded, 9);
    collections.push_back({UUID::random(), "Later", "", "later", {}, std::nullopt});
    {
        std::lock_guard lock(shares.mutex);
        shares.refuseCreate = true;
    }
    const auto lines = run();
    // An assertion, because the checks below index up to lines[5] and must not run on a shorter
    // report.
    ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "  FAIL no folder with two uploaded files");
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(lines[2].rfind("  FAIL collection: ", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find("Sharing is off."), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3].rfind("  FAIL limit-1: ", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4], "  ok   owner list: ");
    EXPECT_EQ(lines[5], "  ids ");

    collections.clear();
    EXPECT_EQ(run()[2], "  FAIL no collection saved");
}

TEST_F(ShareSelfTest, RevokesEachIdAsOnePathSegment) {
    built.file("a.txt");
    setCatalog(DriveScope::main, built.catalog);
    // With a single file and neither folder nor collection, only the limit-1 link is made, and it
    // becomes sh_1.
    shareSelfTestReport(context());
    const auto lines = shareRevokeReport(*api, {"sh_1", "a/../../v1/me"});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "share-revoke:");
    EXPECT_EQ(lines[1], "  ok   sh_1: revoked");
    EXPECT_EQ(lines[2].rfind("  FAIL a/../../v1/me: ", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find("No such link."), std::string::npos) << lines[2];
    // The request is looked up by its decoded path, while `target` holds what was sent: each slash
    // of the id as %2F. Sent as plain slashes, the ".." parts could lead out of /v1/shares/ to
    // another route.
    const auto sent = fixture.service.requests("DELETE", "/v1/shares/a/../../v1/me");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/v1/shares/a%2F..%2F..%2Fv1%2Fme");
    EXPECT_EQ(shareRevokeReport(*api, {}), (Lines{"share-revoke:"}));
}

// The "#" stays and an ellipsis replaces what follows it, so a reader sees that there was a
// fragment; a link without one comes back unchanged.
TEST(ShareSelfTestText, TheReportShowsNoFragment) {
    EXPECT_EQ(withoutFragment("https://tarnu.app/s/abc#KEY"), "https://tarnu.app/s/abc#\u2026");
    EXPECT_EQ(withoutFragment("https://tarnu.app/s/abc"), "https://tarnu.app/s/abc");
}

}  // namespace
}  // namespace tarnu::test
