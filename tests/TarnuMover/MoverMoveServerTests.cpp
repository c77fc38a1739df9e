// Moving big files as a new user would: the mounter connects the main drive
// at ~/Tarnu with the real tarnu-fs, the mover copies files into it, the
// upload engine stores them on the S3 test server, the mover checks the
// stored copies and puts the originals in the Trash. The files are a few
// MiB instead of hundreds of MB: every step behaves the same at any size
// above two samples.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "Tarnu/Mover/Mover.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/ObjectStore/R2Error.h"
#include "support/InMemoryObjectStore.h"
#include "support/TestApplication.h"
#include "tests/TarnuUploads/RealMainDrive.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = Mover::Step::Kind;

[[maybe_unused]] ::testing::Environment* const application =
    test::addTestApplication<QCoreApplication>("TarnuMoverServerTests");

constexpr std::uint64_t MiB = 1'048'576;

void writeRandom(const fs::path& file, std::uint64_t size, unsigned seed) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    std::mt19937 random(seed);
    for (std::uint64_t i = 0; i < size; ++i) out.put(static_cast<char>(random()));
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Mover::Candidate candidateOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    const auto since =
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::microseconds(info.st_mtim.tv_nsec / 1000);
    return {path, static_cast<std::uint64_t>(info.st_size), Date(std::chrono::duration_cast<Date::duration>(since))};
}

class MoverMove : public test::RealMainDrive {
  protected:
    void SetUp() override {
        test::RealMainDrive::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        dataHome.emplace("XDG_DATA_HOME", (home / ".local" / "share").string());
        UploadEngine::Environment environment;
        environment.container = container;
        environment.clocks = false;
        environment.makeStore = [this](const R2Credentials& credentials) -> std::shared_ptr<ObjectStore> {
            auto store = std::make_shared<test::FaultyObjectStore>(std::make_shared<R2Client>(credentials));
            store->beforeCall = [this](int, const std::string&) {
                if (storeDown) throw R2Error::http(503, "ServiceUnavailable");
            };
            return store;
        };
        engine = std::make_unique<UploadEngine>(std::move(environment));
        // The engine's passes, driven from here as its own timer would.
        ticker.setInterval(200);
        QObject::connect(&ticker, &QTimer::timeout, [this] {
            if (!engine->busyWorkers() && engine->runningCount() == 0) engine->tick();
        });
        ticker.start();
    }
    void TearDown() override {
        ticker.stop();
        mover.reset();
        engine.reset();
        test::RealMainDrive::TearDown();
    }

    void makeMover() {
        Mover::Environment environment;
        environment.home = home;
        environment.container = container;
        environment.makeStore = [this]() -> std::shared_ptr<ObjectStore> {
            auto store = engine->objectStoreMaker()();
            // The check of this file finds one byte of its stored object
            // changed behind the drive's back.
            if (store && corruptName) {
                auto catalog = DriveCatalog::load(DriveScope::main);
                for (const auto& entry : catalog ? catalog->entries : std::vector<DriveEntry>{}) {
                    if (entry.name != *corruptName || entry.state != DriveEntry::State::uploaded) continue;
                    auto object = store->getObject(entry.objectKey(std::nullopt), std::nullopt);
                    if (object.kind != StoredObject::Kind::found || object.data.empty()) continue;
                    object.data[object.data.size() / 2] ^= 1;
                    store->putObject(entry.objectKey(std::nullopt), object.data);
                    corrupted = true;
                }
            }
            return store;
        };
        mover = std::make_unique<Mover>(mounter.get(), engine.get(), std::move(environment));
        QObject::connect(mover.get(), &Mover::itemsChanged, [this] {
            for (const auto& item : mover->items()) seen[item.candidate.url].insert(item.step.kind);
        });
    }
    const Mover::Item* itemOf(const fs::path& path) const {
        for (const auto& item : mover->items())
            if (item.candidate.url == path) return &item;
        return nullptr;
    }
    bool allFinished() const { return !mover->isMoving(); }

    std::optional<test::ScopedEnvironment> dataHome;
    std::unique_ptr<UploadEngine> engine;
    std::unique_ptr<Mover> mover;
    QTimer ticker;
    std::map<fs::path, std::set<Kind>> seen;
    // Touched by the check's worker while the main thread waits.
    std::optional<std::string> corruptName;
    std::atomic<bool> corrupted{false};
    // The object store answers nothing but errors.
    std::atomic<bool> storeDown{false};
};

TEST_F(MoverMove, FilesMoveCheckAndGoToTheTrash) {
    ASSERT_TRUE(connect()) << mounter->state().lastOutput();
    const fs::path first = home / "Movies" / "Trip" / "day 1.mov";
    const fs::path second = home / "Movies" / "Trip" / "day 2.mov";
    const fs::path outside = folder.path() / "elsewhere" / "clip.mov";
    writeRandom(first, 3 * MiB + 17, 1);
    writeRandom(second, 2 * MiB + 5, 2);
    writeRandom(outside, MiB + 1, 3);
    // A name already taken at the top of the drive.
    std::ofstream(mountPoint / "clip.mov") << "not yours";

    makeMover();
    mover->move({candidateOf(first), candidateOf(second), candidateOf(outside)});
    ASSERT_TRUE(test::runUntil([&] { return allFinished(); }, 300s));
    for (const auto& path : {first, second, outside}) {
        const auto* item = itemOf(path);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->step, Mover::Step::moved()) << path << ": " << item->step.label();
        EXPECT_TRUE(seen[path].contains(Kind::copying)) << path;
        EXPECT_TRUE(seen[path].contains(Kind::uploading)) << path;
        EXPECT_TRUE(seen[path].contains(Kind::checking)) << path;
    }
    EXPECT_EQ(mover->movedBytes(), 6 * MiB + 23);
    EXPECT_EQ(contents(mountPoint / "Movies" / "Trip" / "day 1.mov"), contents(first));
    EXPECT_EQ(contents(mountPoint / "Movies" / "Trip" / "day 2.mov"), contents(second));
    EXPECT_EQ(contents(mountPoint / "clip 2.mov"), contents(outside));
    EXPECT_EQ(contents(mountPoint / "clip.mov"), "not yours");

    // The second file is edited after its move: it is kept.
    std::ofstream(second, std::ios::app) << "edited";
    mover->trashMovedOriginals();
    EXPECT_EQ(itemOf(first)->step, Mover::Step::trashed());
    EXPECT_EQ(itemOf(outside)->step, Mover::Step::trashed());
    EXPECT_EQ(itemOf(second)->step, Mover::Step::failed("Changed after moving; kept"));
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
    EXPECT_EQ(mover->trashedBytes(), 4 * MiB + 18);
    const fs::path trash = home / ".local" / "share" / "Trash";
    EXPECT_TRUE(fs::exists(trash / "files" / "day 1.mov"));
    const std::string info = contents(trash / "info" / "day 1.mov.trashinfo");
    EXPECT_TRUE(info.starts_with("[Trash Info]\n")) << info;
    // The original place, as the restore of a file manager reads it back.
    const auto pathAt = info.find("\nPath=");
    ASSERT_NE(pathAt, std::string::npos) << info;
    const std::string path = info.substr(pathAt + 6, info.find('\n', pathAt + 1) - pathAt - 6);
    EXPECT_EQ(QUrl::fromPercentEncoding(QByteArray::fromStdString(path)).toStdString(), first.string()) << info;
    EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;

    // A stored object changed by one byte fails the check; the original stays.
    const fs::path third = home / "Movies" / "third.mov";
    writeRandom(third, 2 * MiB + 9, 4);
    corruptName = "third.mov";
    // This call drops the trashed items, and does not queue one of them again.
    mover->move({candidateOf(third), Mover::Candidate{first, 3 * MiB + 17, {}}});
    EXPECT_EQ(itemOf(first), nullptr);
    ASSERT_TRUE(test::runUntil([&] { return allFinished(); }, 300s));
    EXPECT_TRUE(corrupted);
    EXPECT_EQ(itemOf(third)->step, Mover::Step::failed("Read-back didn't match"));
    EXPECT_TRUE(fs::exists(third));
    // The store stops answering: the file waits for its upload, it does not fail.
    const fs::path fourth = home / "Movies" / "fourth.mov";
    writeRandom(fourth, MiB + 3, 5);
    storeDown = true;
    mover->move({candidateOf(fourth)});
    ASSERT_TRUE(test::runUntil([&] { return !engine->failures().empty(); }, 120s));
    test::runUntil([] { return false; }, 3s);
    EXPECT_EQ(itemOf(fourth)->step.kind, Kind::uploading) << itemOf(fourth)->step.label();
    storeDown = false;
    engine->retry(engine->failures().front().job.id);
    ASSERT_TRUE(test::runUntil([&] { return allFinished(); }, 300s));
    EXPECT_EQ(itemOf(fourth)->step, Mover::Step::moved()) << itemOf(fourth)->step.label();

    ASSERT_TRUE(eject()) << mounter->state().lastOutput();
}

}  // namespace
}  // namespace tarnu
