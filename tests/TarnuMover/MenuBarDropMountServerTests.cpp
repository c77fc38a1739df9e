// Dropping files into drives as a new user would: the mounter connects the
// main drive and a second drive with the real tarnu-fs, the drop controller
// copies dropped files and folders into a nested folder of the second, and
// the upload engine stores them on the S3 test server. The files are small:
// the copy, its names and the upload behave the same at any size.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QTimer>
#include <fstream>
#include <random>

#include "Tarnu/Mover/MenuBarDrop.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "support/TestApplication.h"
#include "tests/TarnuUploads/RealMainDrive.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[maybe_unused]] ::testing::Environment* const application =
    test::addTestApplication<QCoreApplication>("TarnuMoverServerTests");

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

const UUID photosId = *UUID::parse("3E984725-C51C-4BF4-9960-E1C80E27ABA0");

// The drop's view of this computer: the real mounter, the engine's recent
// uploads, the drives' catalogues as tarnu-fs writes them, plus the folders
// another computer's catalogue would name unsafely.
class FlowHost final : public DropHost {
  public:
    struct World {
        SystemMounter* mounter = nullptr;
        UploadEngine* engine = nullptr;
        bool onboarded = true;
        fs::path defaults;
        std::vector<std::string> logged;
        std::vector<DriveEntry> foreign;
    };
    explicit FlowHost(std::shared_ptr<World> world) : world_(std::move(world)) {}

    std::vector<Drive> personalDrives() override {
        std::vector<Drive> out;
        for (auto [id, name] : {std::pair(DriveScope::main.id, "Tarnu"), std::pair(photosId, "Photos")}) {
            const auto root = world_->mounter->mountURL(id);
            out.push_back({id, name, root.has_value(), false, root});
        }
        return out;
    }
    std::vector<Drive> teamDrives() override { return {}; }
    bool onboarded() override { return world_->onboarded; }
    std::optional<fs::path> mountURL(const UUID& drive) override { return world_->mounter->mountURL(drive); }
    void connectMain(std::function<void()> done) override { world_->mounter->connect(std::move(done)); }
    std::vector<std::string> recentUploadPaths() override {
        std::vector<std::string> out;
        for (const auto& recent : world_->engine->recentUploads()) out.push_back(recent.path);
        return out;
    }
    std::optional<DriveCatalog> catalog(const UUID& drive) override {
        auto catalog = DriveCatalog::load(DriveScope{drive});
        if (catalog && drive == photosId)
            catalog->entries.insert(catalog->entries.end(), world_->foreign.begin(), world_->foreign.end());
        return catalog;
    }
    fs::path ownDefaults() override { return world_->defaults; }
    void log(std::string_view line) override { world_->logged.emplace_back(line); }

  private:
    std::shared_ptr<World> world_;
};

class MenuBarDropFlow : public test::RealMainDrive {
  protected:
    void SetUp() override {
        test::RealMainDrive::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        UploadEngine::Environment environment;
        environment.container = container;
        environment.clocks = false;
        engine = std::make_unique<UploadEngine>(std::move(environment));
        engine->refreshTeamDrives({{DriveScope::main.id, "Tarnu"}, {photosId, "Photos"}}, {}, {}, {});
        ticker.setInterval(200);
        QObject::connect(&ticker, &QTimer::timeout, [this] {
            if (!engine->busyWorkers() && engine->runningCount() == 0) engine->tick();
        });
        ticker.start();
        world->mounter = mounter.get();
        world->engine = engine.get();
        world->defaults = folder.path() / "config" / "tarnu";
        fs::create_directories(world->defaults);
        drop = std::make_unique<MenuBarDrop>(std::make_unique<FlowHost>(world));
        QObject::connect(drop.get(), &MenuBarDrop::addFinished, [this] { ++finished; });
    }
    void TearDown() override {
        ticker.stop();
        drop.reset();
        engine.reset();
        if (mounter) test::unmountAndWait({photosAt});
        test::RealMainDrive::TearDown();
    }

    bool connectPhotos() {
        std::optional<std::optional<std::string>> answer;
        mounter->connectDrive({.id = photosId, .name = "Photos"},
                              [&](std::optional<std::string> failure) { answer = failure; });
        return test::runUntil([&] { return answer.has_value(); }, 120s) && !*answer && mounter->isMounted(photosId);
    }
    // Drops `items` on the zone and waits for the add to end.
    bool dropOnZone(const std::vector<fs::path>& items) {
        const int before = finished;
        if (!drop->drop(items, DropTarget::zone())) return false;
        return test::runUntil([&] { return finished > before; }, 60s);
    }
    std::optional<std::size_t> row(const std::string& name) const {
        const auto& rows = drop->state().folders;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].name == name) return i;
        return std::nullopt;
    }
    std::vector<std::string> names(const fs::path& at) const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(at)) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    bool uploaded(const std::string& name) const {
        auto catalog = DriveCatalog::load(DriveScope{photosId});
        if (!catalog) return false;
        for (const auto& entry : catalog->entries)
            if (entry.name == name && entry.state == DriveEntry::State::uploaded) return true;
        return false;
    }

    const fs::path photosAt = home / "Tarnu Drives" / "Photos";
    const fs::path local = home / "Desktop";
    std::shared_ptr<FlowHost::World> world = std::make_shared<FlowHost::World>();
    std::unique_ptr<UploadEngine> engine;
    std::unique_ptr<MenuBarDrop> drop;
    QTimer ticker;
    int finished = 0;
};

TEST_F(MenuBarDropFlow, DroppedItemsLandInTheChosenFolderNeverOverAFile) {
    ASSERT_TRUE(connect()) << mounter->state().lastOutput();
    ASSERT_TRUE(connectPhotos()) << mounter->state().lastOutput();
    fs::create_directories(photosAt / "Trips" / "Rome");
    fs::create_directories(photosAt / "Cats");
    write(local / "report.pdf", "the report");
    write(local / "Photos" / "a.jpg", "a");
    write(local / "Photos" / "Day 2" / "b.jpg", "b");
    // Another computer named folders so that their paths would leave the drive.
    DriveEntry up;
    up.fileId = UUID::random();
    up.name = "..";
    up.state = DriveEntry::State::folder;
    DriveEntry escape = up;
    escape.fileId = UUID::random();
    escape.name = "escape";
    escape.parentId = up.fileId;
    world->foreign = {up, escape};
    SharedDefaults(world->defaults).setValue(MenuBarDrop::recentKey(photosId), nlohmann::json({"../escape"}));
    ASSERT_TRUE(test::runUntil([&] { return DriveCatalog::load(DriveScope{photosId}).has_value(); }, 30s));

    // The panel opens on the two drives; resting opens Photos, Trips, Rome.
    drop->open();
    ASSERT_EQ(drop->state().folders.size(), 2u);
    drop->openRow(*row("Photos"));
    std::vector<std::string> top;
    for (const auto& each : drop->state().folders) top.push_back(each.name);
    EXPECT_EQ(top, (std::vector<std::string>{"Cats", "Trips"}));
    drop->openRow(*row("Trips"));
    drop->openRow(*row("Rome"));
    ASSERT_EQ(drop->state().placeName(), "Rome");

    ASSERT_TRUE(dropOnZone({local / "Photos", local / "report.pdf"}));
    EXPECT_EQ(names(photosAt / "Trips" / "Rome"), (std::vector<std::string>{"Photos", "report.pdf"}));
    EXPECT_EQ(contents(photosAt / "Trips" / "Rome" / "Photos" / "Day 2" / "b.jpg"), "b");
    EXPECT_EQ(world->logged.back(), "menu bar drop: 2 item(s) into a folder of drive " + photosId.uppercased());
    EXPECT_TRUE(fs::exists(local / "report.pdf"));
    // Stored like any file written to the drive.
    EXPECT_TRUE(test::runUntil([&] { return uploaded("report.pdf") && uploaded("b.jpg"); }, 60s));

    // Again: numbered names beside the first copies.
    ASSERT_TRUE(dropOnZone({local / "report.pdf", local / "Photos"}));
    EXPECT_EQ(contents(photosAt / "Trips" / "Rome" / "report 2.pdf"), "the report");
    EXPECT_EQ(contents(photosAt / "Trips" / "Rome" / "Photos 2" / "a.jpg"), "a");
    // Two drops at once: each copy takes a name of its own.
    const int before = finished;
    ASSERT_TRUE(drop->drop({local / "report.pdf"}, DropTarget::zone()));
    ASSERT_TRUE(drop->drop({local / "report.pdf"}, DropTarget::zone()));
    ASSERT_TRUE(test::runUntil([&] { return finished == before + 2; }, 60s));
    EXPECT_EQ(
        names(photosAt / "Trips" / "Rome"),
        (std::vector<std::string>{"Photos", "Photos 2", "report 2.pdf", "report 3.pdf", "report 4.pdf", "report.pdf"}));

    // An item already in the drive is left out; the log counts the rest.
    write(local / "notes.txt", "notes");
    ASSERT_TRUE(dropOnZone({photosAt / "Cats", local / "notes.txt"}));
    EXPECT_EQ(world->logged.back(), "menu bar drop: 1 item(s) into a folder of drive " + photosId.uppercased());
    EXPECT_FALSE(fs::exists(photosAt / "Trips" / "Rome" / "Cats"));

    // The ".." folder is offered nowhere, and a forged one writes nothing outside.
    drop->back();
    drop->back();
    for (const auto& each : drop->state().folders) EXPECT_EQ(each.path.find(".."), std::string::npos) << each.path;
    ASSERT_TRUE(drop->add({local / "notes.txt"}, DropDrive{photosId, "Photos", photosAt},
                          DropFolder{escape.fileId, "escape", "../escape", false, false, false}));
    ASSERT_TRUE(test::runUntil([&] { return drop->copiesRunning() == 0; }, 30s));
    EXPECT_EQ(drop->state().phase, DropPhase::failed("escape is gone"));
    EXPECT_FALSE(fs::exists(photosAt.parent_path() / "escape"));
    EXPECT_FALSE(fs::exists(photosAt.parent_path() / "escape" / "notes.txt"));

    // A FIFO inside a dropped folder fails that item at once.
    write(local / "Music" / "song.mp3", "la");
    ASSERT_EQ(::mkfifo((local / "Music" / "pipe").c_str(), 0600), 0);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(dropOnZone({local / "Music"}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(drop->state().phase, DropPhase::failed("Couldn't add Music"));
    EXPECT_EQ(world->logged.back(), "menu bar drop: 1 item(s) into the top folder of drive " + photosId.uppercased() +
                                        ", Couldn't add Music");

    // Set-up unfinished: refused, the drive remembered all the same.
    world->onboarded = false;
    SharedDefaults(world->defaults).setString(MenuBarDrop::driveKey, DriveScope::main.id.uppercased());
    EXPECT_FALSE(drop->drop({local / "notes.txt"}, DropTarget::zone()));
    EXPECT_EQ(drop->state().phase, DropPhase::failed("Finish setting up Tarnu first"));
    EXPECT_EQ(SharedDefaults(world->defaults).getString(MenuBarDrop::driveKey), photosId.uppercased());

    ASSERT_TRUE(eject()) << mounter->state().lastOutput();
}

}  // namespace
}  // namespace tarnu
