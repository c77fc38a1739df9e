// The Drives pane's render scenes: exactly the eight files, replaced on a
// second run, drawn over demo models of their own (the drives the pictures
// show, and the person's container left alone), in both looks.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QImage>
#include <QLineEdit>
#include <cstdlib>
#include <fstream>
#include <set>

#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/DrivesPane/DriveRow.h"
#include "Tarnu/DrivesPane/DriveSheets.h"
#include "Tarnu/DrivesPane/DrivesPane.h"
#include "Tarnu/DrivesPane/DrivesScenes.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Teams/WorkspaceDrives.h"
#include "TarnuDesign/DesignTest.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

bool showsColor(const QImage& image, QColor color) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (near(image.pixelColor(x, y), color, 6)) return true;
    return false;
}

class DrivesScenesTest : public DesignTest {
  protected:
    void SetUp() override {
        DesignTest::SetUp();
        // Where the person's own container would be: a render must not touch it.
        fs::create_directories(home.path() / "container");
        previous =
            std::getenv("TARNU_CONTAINER") ? std::optional<std::string>(std::getenv("TARNU_CONTAINER")) : std::nullopt;
        ::setenv("TARNU_CONTAINER", (home.path() / "container").c_str(), 1);
    }
    void TearDown() override {
        if (previous)
            ::setenv("TARNU_CONTAINER", previous->c_str(), 1);
        else
            ::unsetenv("TARNU_CONTAINER");
        setApplicationAppearance(std::nullopt);
        DesignTest::TearDown();
    }
    std::set<std::string> listed(const fs::path& folder) {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    }
    TemporaryFolder home;
    TemporaryFolder out;
    std::optional<std::string> previous;
};

TEST_F(DrivesScenesTest, WritesExactlyTheEightFilesAndReplacesThem) {
    const fs::path folder = out.path() / "a" / "b";
    ASSERT_TRUE(renderDrivesScenes(folder).empty());
    const auto names = drivesSceneFiles();
    EXPECT_EQ(listed(folder), std::set<std::string>(names.begin(), names.end()));
    EXPECT_EQ(names.front(), "drives-light.png");
    EXPECT_EQ(names.back(), "drives-look-dark.png");

    // The light and dark pane differ where the canvas shows.
    const QImage light(QString::fromStdString((folder / "drives-light.png").string()));
    const QImage dark(QString::fromStdString((folder / "drives-dark.png").string()));
    ASSERT_FALSE(light.isNull());
    ASSERT_FALSE(dark.isNull());
    EXPECT_EQ(light.width(), dark.width());
    EXPECT_GT(light.pixelColor(2, 2).lightness(), 180);
    EXPECT_LT(dark.pixelColor(2, 2).lightness(), 80);

    // Archive's orange is in its look picker and on its tile in the pane.
    const QColor orange(0xF2, 0x6B, 0x1D);
    for (const char* name : {"drives-look-light.png", "drives-look-dark.png", "drives-light.png"})
        EXPECT_TRUE(showsColor(QImage(QString::fromStdString((folder / name).string())), orange)) << name;

    // A second run writes new files in place of the old ones.
    for (const auto& name : names) fs::resize_file(folder / name, 0);
    ASSERT_TRUE(renderDrivesScenes(folder).empty());
    for (const auto& name : names) EXPECT_GT(fs::file_size(folder / name), 0u) << name;
    EXPECT_EQ(listed(folder).size(), 8u);
    // Nothing was written where the person's container is.
    EXPECT_TRUE(fs::is_empty(home.path() / "container"));
}

TEST_F(DrivesScenesTest, AFolderThatCannotBeMadeFailsEveryFile) {
    const fs::path file = out.path() / "plain";
    std::ofstream(file) << "x";
    EXPECT_EQ(renderDrivesScenes(file / "out").size(), 8u);
}

TEST_F(DrivesScenesTest, ThePaneShowsTheDemoDrivesAsTheScenesDraw) {
    DrivesSceneModels models;
    ASSERT_TRUE(models.ready());
    auto frame = models.scene(0);
    showOffscreen(frame.get());
    auto* pane = frame->findChild<DrivesPane*>("drivesPane");
    ASSERT_TRUE(pane);
    std::map<QString, QString> status;
    for (auto* row : pane->rows()) status[row->accessibleName()] = row->statusText();
    const QString dot = QStringLiteral(" \u00B7 ");
    EXPECT_EQ(status,
              (std::map<QString, QString>{{"Tarnu", "/media/tarnu/Tarnu"},
                                          {"Client work", "/media/tarnu/Client work" + dot + "Forked from Tarnu"},
                                          {"Archive", "Not connected"}}));
    EXPECT_EQ(pane->findChild<StyledText*>("countLine")->text(), "3 drives" + dot + "2 mounted");
    // "Old edit" is under Recently deleted, kept 30 days from its deletion.
    auto* deleted = pane->findChild<QWidget*>("recentlyDeletedDrives");
    ASSERT_TRUE(deleted);
    auto* restore = deleted->findChild<QAbstractButton*>("restore");
    ASSERT_TRUE(restore);
    EXPECT_EQ(restore->accessibleName(), "Restore Old edit");
    EXPECT_TRUE(restore->isEnabled());
    const auto& list = *models.drives().list();
    EXPECT_EQ(list.recentlyDeleted().size(), 1u);
    EXPECT_EQ(list.recentlyDeleted()[0].name, "Old edit");

    auto fork = models.scene(1);
    auto* sheet = dynamic_cast<DriveNameSheet*>(fork.get());
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->titleText(), "Fork Client work");
    EXPECT_EQ(sheet->name(), "Client work copy");
    auto remove = models.scene(2);
    auto* deleting = dynamic_cast<DeleteDriveSheet*>(remove.get());
    ASSERT_TRUE(deleting);
    EXPECT_EQ(deleting->field()->placeholderText(), "Type Archive to confirm");
    EXPECT_FALSE(deleting->deleteButton()->isEnabled());

    // The look picker is drawn for Archive, whose look is orange.
    for (const auto& drive : list.drives)
        if (drive.name == "Archive") {
            EXPECT_EQ(drive.color, "orange");
            EXPECT_EQ(drive.icon, "archive");
        }
}

}  // namespace
}  // namespace tarnu::test
