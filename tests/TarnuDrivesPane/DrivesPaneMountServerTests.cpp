// The Drives pane tried as a new person would: real tarnu-fs mounts under
// ~/Tarnu Drives through the mounter, the drive list in the S3 test server,
// every step through the pane's buttons, rows and sheets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <fstream>

#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/DrivesPane/DriveRow.h"
#include "Tarnu/DrivesPane/DriveSheets.h"
#include "Tarnu/DrivesPane/DrivesPane.h"
#include "Tarnu/DrivesPane/DrivesPaneHost.h"
#include "Tarnu/Mounter/SystemMounter.h"
#include "Tarnu/Teams/Clipboard.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Teams/WorkspaceDrives.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCrypto/SecureRandom.h"
#include "support/MainThread.h"
#include "support/PrefixedObjectStore.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"
#include "tests/TarnuMounter/RealMounterSettings.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using DrivesPaneRules::MenuItem;

// The suite's one application (offscreen) is registered by the Recently
// deleted flow in this program.

void pressReturn(QWidget* field) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QCoreApplication::sendEvent(field, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QCoreApplication::sendEvent(field, &release);
}

class Host final : public DrivesPaneHost, public TeamScreensHost {
  public:
    Host(WorkspaceDrives& personal, TeamsModel& teams) : personal_(personal), teams_(teams) {}
    TeamsModel& teamModel() override { return teams_; }
    TeamScreensHost& screens() override { return *this; }
    WorkspaceDrives& personalDrives() override { return personal_; }
    bool fskitEnabled() const override { return true; }
    bool personalReady() const override { return true; }
    std::uint64_t cacheUsage() const override { return 0; }
    void clearCache() override {}
    fs::path homeMountPoint() const override { return homeFolder() / "Tarnu"; }
    std::set<UUID> proxyDrives() const override { return {}; }
    void setProxies(const UUID&, bool) override {}
    void observe(QObject*, std::function<void()>) override {}
    const std::optional<Account>& account() const override { return account_; }
    SettingsPane settingsPane() const override { return SettingsPane::drives; }
    void setSettingsPane(SettingsPane) override {}
    void openWindow(const std::string&) override {}
    Clipboard& clipboard() override { return clipboard_; }

  private:
    WorkspaceDrives& personal_;
    TeamsModel& teams_;
    NoClipboard clipboard_;
    std::optional<Account> account_;
};

DriveRow* rowNamed(DrivesPane& pane, const QString& name) {
    pane.rebuild();
    for (auto* row : pane.rows())
        if (row->accessibleName() == name) return row;
    return nullptr;
}

TEST(DrivesPaneMountTest, NewRenameDeleteWithAFileOpenAndRestore) {
    if (auto why = test::whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
    // The views' animations run on a clock of the test's own, gone with it.
    ManualViewClock clock;
    ViewClock::setShared(&clock);
    struct ClockBack {
        ~ClockBack() { ViewClock::setShared(nullptr); }
    } clockBack;
    test::TemporaryFolder folder;
    const fs::path home = folder.path() / "home";
    fs::create_directories(home);
    const fs::path containerPath = folder.path() / "container";
    fs::create_directories(containerPath);
    test::ScopedEnvironment homeVariable("HOME", home.string());
    test::ScopedEnvironment container("TARNU_CONTAINER", containerPath.string());
    const fs::path drivesAt = home / "Tarnu Drives";
    struct Cleanup {
        std::vector<fs::path> points;
        ~Cleanup() { test::unmountAndWait(points); }
    } cleanup{{drivesAt / "Footage", drivesAt / "Takes"}};

    auto store = std::make_shared<test::PrefixedObjectStore>(
        std::make_shared<R2Client>(test::S3TestServer::get().presignCredentials()), test::S3TestServer::uniquePrefix());
    const Bytes vaultKey = SecureRandom::bytes(32);
    auto opener = WorkspaceDrives::personalOpener([store] { return store; }, [vaultKey] { return vaultKey; });
    QObject owner;
    auto mounter =
        std::make_unique<SystemMounter>(&owner, test::realMounterSettings(TARNU_FS_PROGRAM, folder.path(), home));
    auto personal = std::make_unique<WorkspaceDrives>(*mounter, SharedDefaults(containerPath), std::nullopt, opener);
    TeamsModel::Places places;
    places.defaults = containerPath;
    places.keychain = SharedKeychain(containerPath, std::string(SharedKeychain::fileKeysService), nullptr);
    auto teams = std::make_unique<TeamsModel>(*mounter, nullptr, std::move(places));
    Host host(*personal, *teams);

    auto pane = std::make_unique<DrivesPane>(host);
    pane->setAttribute(Qt::WA_DontShowOnScreen);
    pane->resize(660, 800);
    pane->show();
    ASSERT_TRUE(test::runUntil([&] { return personal->list().has_value(); }, 60s))
        << personal->lastError().value_or("");
    auto closedNaming = [&] { return !pane->naming(); };

    // New drive, Return twice: one drive, mounted under its name.
    pane->rebuild();
    auto* create = pane->findChild<QAbstractButton*>("newDrive");
    ASSERT_TRUE(create && create->isEnabled());
    create->click();
    ASSERT_TRUE(pane->nameSheet());
    EXPECT_EQ(pane->nameSheet()->titleText(), "New drive");
    pane->nameSheet()->field()->setText("Footage");
    pressReturn(pane->nameSheet()->field());
    pressReturn(pane->nameSheet()->field());
    ASSERT_TRUE(test::runUntil(closedNaming, 120s)) << personal->lastError().value_or("");
    int footages = 0;
    for (const auto& drive : personal->drives()) footages += drive.name == "Footage";
    EXPECT_EQ(footages, 1);
    ASSERT_TRUE(rowNamed(*pane, "Footage"));
    EXPECT_TRUE(test::runUntil([&] { return fs::exists(drivesAt / "Footage"); }, 30s));
    EXPECT_EQ(rowNamed(*pane, "Footage")->statusText(), "~/Tarnu Drives/Footage");

    // Renamed: mounted again under the new name.
    rowNamed(*pane, "Footage")->choose(MenuItem::rename);
    ASSERT_TRUE(pane->nameSheet());
    EXPECT_EQ(pane->nameSheet()->name(), "Footage");
    pane->nameSheet()->field()->setText("Takes");
    pane->nameSheet()->actionButton()->click();
    ASSERT_TRUE(test::runUntil(closedNaming, 120s)) << personal->lastError().value_or("");
    ASSERT_TRUE(rowNamed(*pane, "Takes"));
    EXPECT_EQ(rowNamed(*pane, "Takes")->statusText(), "~/Tarnu Drives/Takes");
    std::ofstream(drivesAt / "Takes" / "clip.txt") << "clip";

    // A name with "/", of 65 characters or taken: the list's sentence, the
    // sheet stays, nothing changes.
    const auto before = personal->list();
    create = pane->findChild<QAbstractButton*>("newDrive");
    create->click();
    ASSERT_TRUE(pane->nameSheet());
    for (const std::string name : {std::string("a/b"), std::string(65, 'x'), std::string("takes")}) {
        auto* sheet = pane->nameSheet();
        sheet->field()->setText(QString::fromStdString(name));
        sheet->actionButton()->click();
        ASSERT_TRUE(test::runUntil([&] { return !sheet->working(); }, 60s));
        test::drain();
        ASSERT_TRUE(pane->naming()) << name;
        EXPECT_TRUE(sheet->errorLine()->isVisible()) << name;
        EXPECT_FALSE(sheet->errorLine()->text().isEmpty()) << name;
        EXPECT_EQ(personal->list(), before) << name;
    }
    pane->nameSheet()->cancelButton()->click();
    EXPECT_FALSE(pane->naming());

    // Delete with a file held open: the eject sentence, still mounted.
    const int held = ::open((drivesAt / "Takes" / "clip.txt").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    rowNamed(*pane, "Takes")->choose(MenuItem::deleteDrive);
    ASSERT_TRUE(pane->deleteSheet());
    auto* sheet = pane->deleteSheet();
    sheet->field()->setText("Takes");
    pressReturn(sheet->field());
    ASSERT_TRUE(test::runUntil([&] { return !sheet->working(); }, 120s));
    test::drain();
    EXPECT_EQ(sheet->errorLine()->text(), "Takes couldn't be ejected. Close any files open on it and try again.");
    EXPECT_TRUE(pane->deleting());
    EXPECT_TRUE(rowNamed(*pane, "Takes"));
    EXPECT_TRUE(fs::exists(drivesAt / "Takes" / "clip.txt"));
    ::close(held);

    // Closed: deleted, under Recently deleted with its date; Restore brings it back.
    sheet->deleteButton()->click();
    ASSERT_TRUE(test::runUntil([&] { return !pane->deleting(); }, 120s)) << personal->lastError().value_or("");
    EXPECT_FALSE(rowNamed(*pane, "Takes"));
    pane->rebuild();
    auto* restore = pane->findChild<QAbstractButton*>("restore");
    ASSERT_TRUE(restore);
    EXPECT_EQ(restore->accessibleName(), "Restore Takes");
    restore->click();
    ASSERT_TRUE(test::runUntil([&] { return personal->list()->recentlyDeleted().empty(); }, 60s));
    EXPECT_TRUE(rowNamed(*pane, "Takes"));

    pane.reset();
    teams.reset();
    personal.reset();
    mounter.reset();
    test::drain();
}

}  // namespace
}  // namespace tarnu
