// The Recently deleted sheet and the versions storage card, drawn off screen
// in both looks over catalogues written into a container of the test's own.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <cstdlib>
#include <fstream>

#include "../TarnuSettings/SettingsTest.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/DrivesPane/RecentlyDeletedSheet.h"
#include "Tarnu/DrivesPane/VersionsStorageCard.h"
#include "Tarnu/Store/PendingSyncRequests.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using test::near;
using test::showOffscreen;
using test::toAppearance;

// Fixed answers: the main drive has a live sync, nothing is mounted and no keys are given.
// syncSoon just notes the drive, so a request stays pending and its row can be looked at in that
// state.
struct Host : RecentlyDeletedHost {
    fs::path folder;
    std::vector<UUID> soon;
    std::vector<DriveScope> allSyncs() override { return {DriveScope::main}; }
    std::vector<DriveInfo> personalDrives() override { return {}; }
    std::optional<fs::path> mountPoint(const DriveScope&) override { return std::nullopt; }
    bool hasLiveSync(const UUID&) override { return true; }
    std::optional<DriveKeys> driveKeys(const UUID&) override { return std::nullopt; }
    void syncSoon(const UUID& drive) override { soon.push_back(drive); }
    std::optional<fs::path> container() override { return folder; }
};

// Builds an item that is already deleted, as of now. A folder gets no content id; its files are
// tied to it through the parent id, so the folder has to be built first.
SyncItem item(const std::string& name, std::optional<UUID> parent, bool folder, std::uint64_t size) {
    SyncItem out;
    out.id = UUID::random();
    out.parentId = parent;
    out.name = name;
    out.folder = folder;
    out.deleted = true;
    out.modified = CatalogClock::now();
    out.size = size;
    out.device = "d";
    out.deviceName = "desk";
    if (!folder) out.contentId = UUID::random();
    return out;
}

// Points TARNU_CONTAINER at a temporary folder for each test and gives the host the same one, so
// catalogue and requests land in one place.
class SheetTest : public ::testing::Test {
  protected:
    test::TemporaryFolder container;
    std::shared_ptr<Host> host = std::make_shared<Host>();

    void SetUp() override {
        ::setenv("TARNU_CONTAINER", container.path().c_str(), 1);
        host->folder = container.path();
    }
    void TearDown() override { ::unsetenv("TARNU_CONTAINER"); }

    // Writes the items as the drive's sync base, from which the sheet's model gathers its rows.
    // They are keyed by id, so the order of the list is lost. The stream is a temporary that
    // closes at the end of its statement, so the file is complete on return.
    static void save(const std::vector<SyncItem>& items) {
        SyncManifest manifest;
        for (const auto& one : items) manifest.items[one.id] = one;
        fs::create_directories(*DriveScope::main.folder());
        const auto bytes = manifest.encode();
        std::ofstream(*DriveScope::main.syncBaseURL(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Saves the picture for a person to look at, and does nothing unless TARNU_RENDER_OUT names a
    // folder.
    static void keep(const QImage& image, const QString& name) {
        if (const char* out = std::getenv("TARNU_RENDER_OUT")) image.save(QString::fromUtf8(out) + "/" + name);
    }
    // Collects the text of every Text widget at any depth below the given one, so whole rows can
    // be searched by what they say.
    static std::vector<QString> texts(QWidget* widget) {
        std::vector<QString> out;
        for (auto* text : widget->findChildren<Text*>()) out.push_back(text->text());
        return out;
    }
    static bool has(const std::vector<QString>& texts, const QString& text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
};

TEST_F(SheetTest, PlaceholderThenEmptyTextInBothLooks) {
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        auto* sheet = new RecentlyDeletedSheet(host, {});
        // Has to come before runUntil, which lets the gathering finish and the placeholders go.
        EXPECT_TRUE(sheet->findChild<PlaceholderRows*>()) << "placeholder rows until the first gathering";
        // No catalogue was saved in this test, so the gathering ends with no rows.
        ASSERT_TRUE(test::runUntil([&] { return !sheet->model()->gathering(); }));
        test::Drawn drawn(sheet, scheme);
        auto* empty = sheet->findChild<Text*>("recentlyDeletedEmpty");
        ASSERT_TRUE(empty);
        EXPECT_EQ(empty->text(), "Nothing deleted in the last 30 days.");
        EXPECT_FALSE(sheet->findChild<PlaceholderRows*>());
        const auto appearance = toAppearance(scheme);
        EXPECT_TRUE(near(drawn.at(sheet, {300, 8}), test::onCanvas(Palette::canvas, appearance)));
        EXPECT_TRUE(test::shows(drawn.image, Palette::inkSecondary.resolve(appearance), 40));
        keep(drawn.image,
             scheme == ColorScheme::dark ? "recently-deleted-empty-dark.png" : "recently-deleted-empty-light.png");
    }
}

TEST_F(SheetTest, RowsShowTheirDetailsAndActions) {
    auto folder = item("Trip", std::nullopt, true, 0);
    // The three files add up to 6,000 bytes, shown as 6 KB since the units are decimal; the folder
    // itself adds nothing.
    std::vector<SyncItem> items{folder, item("a.jpg", folder.id, false, 1'000), item("b.jpg", folder.id, false, 2'000),
                                item("c.jpg", folder.id, false, 3'000)};
    auto single = item("notes.txt", std::nullopt, false, 500);
    // One hour back gives the "1 hour ago" checked below. The folder, deleted later, is expected
    // to be the first row when the first Delete now button is clicked.
    single.modified -= std::chrono::hours(1);
    items.push_back(single);
    save(items);
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        auto* sheet = new RecentlyDeletedSheet(host, {});
        ASSERT_TRUE(test::runUntil([&] { return !sheet->model()->gathering(); }));
        test::Drawn drawn(sheet, scheme);
        auto shown = texts(sheet);
        EXPECT_TRUE(has(shown, "Trip"));
        EXPECT_TRUE(has(shown, "From Tarnu · 3 files · 6 KB · Deleted just now on desk"));
        EXPECT_TRUE(has(shown, "From Tarnu · 500 bytes · Deleted 1 hour ago on desk"));
        // Two rows, so two buttons: the files inside the folder get none of their own.
        EXPECT_EQ(sheet->findChildren<QAbstractButton*>("restore").size(), 2);
        EXPECT_TRUE(test::shows(drawn.image, Palette::ink.resolve(toAppearance(scheme)), 40));
        keep(drawn.image,
             scheme == ColorScheme::dark ? "recently-deleted-rows-dark.png" : "recently-deleted-rows-light.png");
    }

    // Delete now asks first; Cancel asks nothing of the drive.
    RecentlyDeletedSheet sheet(host, {});
    ASSERT_TRUE(test::runUntil([&] { return !sheet.model()->gathering(); }));
    QString asked;
    bool answer = false;
    // Stands in for the question to the person. It reads answer by reference, so the same callback
    // refuses the first click and accepts the second.
    sheet.setConfirm([&](QWidget*, const QString& title, const QString&) {
        asked = title;
        return answer;
    });
    sheet.findChildren<QAbstractButton*>("deleteNow").front()->click();
    EXPECT_EQ(asked, "Delete “Trip” now?");
    EXPECT_TRUE(host->soon.empty());
    answer = true;
    sheet.findChildren<QAbstractButton*>("deleteNow").front()->click();
    // The purge names the folder's id alone; its three files are not requested one by one.
    EXPECT_EQ(PendingSyncRequests::read(SharedDefaults(container.path()), DriveScope::main).purge,
              std::set<UUID>{folder.id});
    // Lets the queued events run, so that the rows are up to date before their texts are read.
    test::drain();
    EXPECT_TRUE(has(texts(&sheet), "Deleting…"));
    // The folder's row now says that it is being deleted and offers no Restore, which leaves the
    // button of notes.txt.
    EXPECT_EQ(sheet.findChildren<QAbstractButton*>("restore").size(), 1);
}

TEST_F(SheetTest, TheCardShowsTheKeptSizeAndOpensTheSheetOverItsWindow) {
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        // The card takes a function that returns the base type, hence the cast from the test's own
        // host.
        auto* card = new VersionsStorageCard(0, [this] { return std::static_pointer_cast<RecentlyDeletedHost>(host); });
        EXPECT_EQ(card->title(), "Versions use 0 bytes");
        card->setKeptBytes(1'500'000);
        EXPECT_EQ(card->title(), "Versions use 1.5 MB");
        test::Drawn drawn(card, scheme, 560);
        EXPECT_TRUE(test::shows(drawn.image, Palette::ink.resolve(toAppearance(scheme)), 40));
        keep(drawn.image, scheme == ColorScheme::dark ? "versions-card-dark.png" : "versions-card-light.png");
    }

    QWidget window;
    window.resize(800, 640);
    auto* card = new VersionsStorageCard(
        0, [this] { return std::static_pointer_cast<RecentlyDeletedHost>(host); }, &window);
    showOffscreen(&window);
    card->findChild<QAbstractButton*>("recentlyDeletedButton")->click();
    // A QPointer turns null when the sheet is destroyed, which is what the last check waits for.
    QPointer<RecentlyDeletedSheet> sheet = card->sheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->window(), &window);
    // In a window of 800 by 640, a centred sheet of 600 by 520 starts at (800 - 600) / 2 = 100 and
    // (640 - 520) / 2 = 60.
    EXPECT_EQ(sheet->mapTo(&window, QPoint(0, 0)), QPoint(100, 60));
    sheet->findChild<QAbstractButton*>("done")->click();
    EXPECT_TRUE(test::runUntil([&] {
        // Qt holds deferred deletions back from ordinary event processing, so they are sent
        // explicitly; otherwise the closed sheet could stay alive until the limit.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return sheet.isNull();
    }));
}

}  // namespace
}  // namespace tarnu
