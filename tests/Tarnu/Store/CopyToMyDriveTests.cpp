/*
 * Checks copying files from another drive's mounted folder into the person's own drive. A fake
 * mounter says where the drives are mounted, and a fake notices object records what the person
 * would be told. The tests save a catalog for the source drive, put files in its folder, call copy
 * and then wait, as the results may be looked at only after that. A copy is judged by the notices
 * and by the files in the target folder.
 */
#include <gtest/gtest.h>

#include "StoreFixture.h"
#include "Tarnu/Store/CopyToMyDrive.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using State = DriveEntry::State;

class FakeMounter : public CopyToMyDrive::Mounter {
  public:
    std::map<UUID, fs::path> mounts;
    std::optional<fs::path> main;
    // The value that main takes on when connect is called. Left empty, it plays a connection that
    // does not succeed.
    std::optional<fs::path> mainAfterConnect;
    int connects = 0;

    std::optional<fs::path> mountURL(const UUID& drive) override {
        auto it = mounts.find(drive);
        if (it == mounts.end()) return std::nullopt;
        return it->second;
    }
    bool isMounted() override { return main.has_value(); }
    std::optional<fs::path> mountedAt() override { return main; }
    std::optional<std::string> mainName() override { return "Mine"; }
    void connect() override {
        ++connects;
        main = mainAfterConnect;
    }
};

class FakeNotices : public CopyToMyDrive::Notices {
  public:
    std::vector<std::string> failures;
    // One element per notice: the names the items were given in the target, and the name of the
    // drive they went to.
    std::vector<std::pair<std::vector<std::string>, std::string>> copies;
    void postCopyFailed(const std::string& body) override { failures.push_back(body); }
    void postCopied(const std::vector<std::string>& names, const std::string& drive) override {
        copies.push_back({names, drive});
    }
};

TEST(CopyNamingTest, NamesAreMadeUniqueIgnoringCase) {
    // Report.pdf is the same name in another case and number 2 is taken as well, so the result is
    // number 3. The number goes before the extension.
    EXPECT_EQ(CopyToMyDrive::uniqueName("report.pdf", false, {"Report.pdf", "report 2.pdf"}), "report 3.pdf");
    // The second argument marks a folder, whose dot is part of the name, so the number goes at the
    // very end and not before ".2023".
    EXPECT_EQ(CopyToMyDrive::uniqueName("Photos.2023", true, {"Photos.2023"}), "Photos.2023 2");
    EXPECT_EQ(CopyToMyDrive::uniqueName("a.txt", false, {"b.txt"}), "a.txt");
    // The taken name is in lower case and spells its accents as separate combining characters. It
    // still clashes, so the comparison evens out both case and Unicode form, while the result
    // keeps the spelling that was asked for.
    EXPECT_EQ(CopyToMyDrive::uniqueName("ÉTÉ.txt", false, {"e\u0301te\u0301.txt"}), "ÉTÉ 2.txt");
}

class CopyToMyDriveTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        fs::create_directories(source_.path());
        fs::create_directories(mine_.path());
        // Only the source drive is mounted from the start. A test that expects a copy to succeed
        // has to set the main drive itself.
        mounter_->mounts[team_.id] = source_.path();
    }

    DriveEntry entry(const char* id, std::string name, std::optional<UUID> parent = std::nullopt,
                     State state = State::uploaded) {
        auto e = DriveEntry::newFile(uuid(id), std::move(name), parent, date("2024-01-01T00:00:00Z"));
        e.state = state;
        return e;
    }

    DriveScope team_{uuid("bbbbbbbb-0000-4000-8000-000000000001")};
    TemporaryFolder source_, mine_;
    // Shared with the copier, so a test can change the mounts between two copies and read the
    // notices afterwards.
    std::shared_ptr<FakeMounter> mounter_ = std::make_shared<FakeMounter>();
    std::shared_ptr<FakeNotices> notices_ = std::make_shared<FakeNotices>();
};

TEST_F(CopyToMyDriveTest, CopiesFoldersOnceAndNamesClashesApart) {
    auto folder = entry("aaaaaaaa-0000-4000-8000-0000000000f0", "Trip", std::nullopt, State::folder);
    auto sub = entry("aaaaaaaa-0000-4000-8000-0000000000f1", "Other", std::nullopt, State::folder);
    DriveCatalog{{folder, sub, entry("aaaaaaaa-0000-4000-8000-000000000001", "photo.jpg", folder.fileId),
                  entry("aaaaaaaa-0000-4000-8000-000000000002", "photo.jpg", sub.fileId)}}
        .save(team_);
    writeText(source_.path() / "Trip" / "photo.jpg", "one");
    writeText(source_.path() / "Other" / "photo.jpg", "two");
    // A plain file holds the name that the folder wants, so the folder has to arrive as "Trip 2".
    writeText(mine_.path() / "Trip", "a file already named Trip");
    mounter_->main = mine_.path();

    CopyToMyDrive copier(mounter_, notices_);
    // Four ids lead to two copies. The first photo already comes along inside Trip and is not
    // copied again, the photo from Other is copied by itself, and the last id is not in the
    // catalog.
    copier.copy({folder.fileId, uuid("aaaaaaaa-0000-4000-8000-000000000001"),
                 uuid("aaaaaaaa-0000-4000-8000-000000000002"), uuid("aaaaaaaa-0000-4000-8000-000000000099")},
                team_);
    copier.wait();
    ASSERT_EQ(notices_->copies.size(), 1u);
    EXPECT_EQ(notices_->copies[0].first, (std::vector<std::string>{"Trip 2", "photo.jpg"}));
    EXPECT_EQ(notices_->copies[0].second, "Mine");
    EXPECT_EQ(readText(mine_.path() / "Trip 2" / "photo.jpg"), "one");
    EXPECT_EQ(readText(mine_.path() / "photo.jpg"), "two");
    EXPECT_EQ(copier.copying(), 0);

    // Two files of the same name in one request.
    copier.copy({uuid("aaaaaaaa-0000-4000-8000-000000000002"), uuid("aaaaaaaa-0000-4000-8000-000000000001")}, team_);
    copier.wait();
    // photo.jpg is there from the first request, so the first file becomes number 2. The second
    // must also avoid the name just given within the same request and becomes number 3.
    EXPECT_EQ(notices_->copies[1].first, (std::vector<std::string>{"photo 2.jpg", "photo 3.jpg"}));
}

TEST_F(CopyToMyDriveTest, FailuresAreReportedToThePerson) {
    DriveCatalog{{entry("aaaaaaaa-0000-4000-8000-000000000001", "a.txt")}}.save(team_);
    writeText(source_.path() / "a.txt", "a");
    CopyToMyDrive copier(mounter_, notices_);

    // Unknown ids: nothing at all.
    copier.copy({uuid("aaaaaaaa-0000-4000-8000-000000000099")}, team_);
    copier.wait();
    EXPECT_TRUE(notices_->failures.empty());

    // The main drive cannot be connected.
    copier.copy({uuid("aaaaaaaa-0000-4000-8000-000000000001")}, team_);
    copier.wait();
    // Exactly one attempt in total: the request with the unknown id ended before any connection
    // was tried.
    EXPECT_EQ(mounter_->connects, 1);
    ASSERT_EQ(notices_->failures.size(), 1u);
    EXPECT_EQ(notices_->failures[0], CopyToMyDrive::notConnected);

    // The source drive is not mounted.
    mounter_->mounts.clear();
    copier.copy({uuid("aaaaaaaa-0000-4000-8000-000000000001")}, team_);
    copier.wait();
    ASSERT_EQ(notices_->failures.size(), 2u);
    // The main drive still cannot be connected at this point, so this message also shows that the
    // source drive is checked first.
    EXPECT_EQ(notices_->failures[1], CopyToMyDrive::sourceNotConnected);

    // A file the volume cannot give.
    mounter_->mounts[team_.id] = source_.path();
    mounter_->main = mine_.path();
    // The catalog goes on listing the file, so it is selected, and the failure comes only when its
    // contents are needed. The notice then carries the system's own text for a missing file.
    fs::remove(source_.path() / "a.txt");
    copier.copy({uuid("aaaaaaaa-0000-4000-8000-000000000001")}, team_);
    copier.wait();
    ASSERT_EQ(notices_->failures.size(), 3u);
    EXPECT_EQ(notices_->failures[2], std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST_F(CopyToMyDriveTest, CatalogueNamesNeverLeaveTheVolume) {
    // A folder entry named ".." would make the path of its child climb out of the source folder to
    // something beside it.
    auto up = entry("aaaaaaaa-0000-4000-8000-0000000000f0", "..", std::nullopt, State::folder);
    std::vector<DriveEntry> entries{up, entry("aaaaaaaa-0000-4000-8000-000000000001", "secret", up.fileId),
                                    entry("aaaaaaaa-0000-4000-8000-000000000002", "ok.txt")};
    // Calls the selection directly, with no file on disk, so the paths are built from the catalog
    // alone. The entry under ".." is left out while ok.txt is still returned: one bad name does
    // not spoil the whole request.
    auto items = CopyToMyDrive::select(
        {uuid("aaaaaaaa-0000-4000-8000-000000000001"), uuid("aaaaaaaa-0000-4000-8000-000000000002")}, entries,
        source_.path());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].source, source_.path() / "ok.txt");
}

}  // namespace
}  // namespace tarnu::test
