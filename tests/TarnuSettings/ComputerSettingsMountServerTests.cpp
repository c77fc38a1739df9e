// This computer's settings tried as a new user would: the root model with the
// application's own engines (the mounter with the real tarnu-fs, the upload
// engine against a bucket of its own on the S3 test server) in a temporary
// home, the panes over the shell's settings host. What a setting is said to
// change is looked for where the volume, the next launch or the desktop
// reads it.

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QLabel>
#include <QSlider>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <ranges>
#include <sstream>
#include <vector>

#include "SettingsTest.h"
#include "Tarnu/App/AppComputerSettings.h"
#include "Tarnu/App/AppModel.h"
#include "Tarnu/App/Updater.h"
#include "Tarnu/Mounting/FinderSidebar.h"
#include "Tarnu/Settings/Window/AdvancedPane.h"
#include "Tarnu/Settings/Window/CacheSettingsPane.h"
#include "Tarnu/Settings/Window/GeneralPane.h"
#include "Tarnu/Settings/Window/UploadsPane.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Teams/WorkspaceDrives.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Reader/DiskChunkCache.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "support/MainThread.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Generous for sanitizer builds on a shared machine.
constexpr auto stepLimit = 120s;
const std::string passphrase = "a long passphrase for this computer";

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mount table writes a blank in a path as \040.
bool isMounted(const fs::path& point) {
    std::string escaped;
    for (char c : point.string()) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
    return readText("/proc/self/mountinfo").find(" " + escaped + " ") != std::string::npos;
}

std::optional<DriveEntry> entryNamed(const DriveScope& scope, const std::string& name) {
    auto catalog = DriveCatalog::load(scope);
    if (!catalog) return std::nullopt;
    for (const auto& entry : catalog->entries)
        if (entry.name == name) return entry;
    return std::nullopt;
}

bool hasState(const DriveScope& scope, const std::string& name, DriveEntry::State state) {
    auto entry = entryNamed(scope, name);
    return entry && entry->state == state;
}

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

// Each regular file under the chunk cache, its staging folder left out when
// asked. The volume moves evicted chunk folders away while this walks: a folder
// gone between being listed and being opened is skipped, not the walk's end.
template <typename Visit>
void forEachChunkFile(const fs::path& cache, bool withStaging, Visit visit) {
    std::vector<fs::path> folders{cache};
    while (!folders.empty()) {
        const fs::path at = std::move(folders.back());
        folders.pop_back();
        std::error_code error;
        for (fs::directory_iterator it(at, error), end; !error && it != end; it.increment(error)) {
            std::error_code ignored;
            const auto status = it->symlink_status(ignored);
            if (fs::is_directory(status)) {
                if (withStaging || at != cache || it->path().filename() != ".tmp") folders.push_back(it->path());
            } else if (fs::is_regular_file(status)) {
                visit(it->path());
            }
        }
    }
}

// Regular files under the chunk cache.
std::vector<fs::path> chunkFiles(const fs::path& cache) {
    std::vector<fs::path> files;
    forEachChunkFile(cache, true, [&](const fs::path& file) { files.push_back(file); });
    return files;
}

// Bytes of the chunks in their places under the chunk cache, leaving out its
// staging folder: chunks being written and evicted ones being deleted.
std::uint64_t placedChunkBytes(const fs::path& cache) {
    std::uint64_t total = 0;
    forEachChunkFile(cache, false, [&](const fs::path& file) {
        std::error_code ignored;
        const auto size = fs::file_size(file, ignored);
        if (!ignored) total += size;
    });
    return total;
}

class ComputerSettingsMount : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
        fs::create_directories(home);
        fs::create_directories(container);
        SharedKeychain keychain(container);
        const auto credentials = json(S3TestServer::get().presignCredentialsInNewBucket()).dump();
        ASSERT_EQ(keychain.write(asBytes(credentials), "r2-credentials"), 0);
        steps.runner = [this](const std::vector<std::string>& arguments, std::function<void(int)> done) {
            ran.push_back(arguments);
            done(0);
        };
        steps.quit = [this] { ++quits; };
    }
    void TearDown() override {
        closeApp();
        unmountAndWait({mainPoint, takesPoint});
    }

    // A launch of the application with no flags, as at login.
    void launch() {
        AppModel::Environment environment;
        environment.arguments = {"/usr/bin/tarnu"};
        environment.container = container;
        environment.engines = AppEngines::standard(container, environment.arguments, nullptr);
        environment.ownDefaults = home / ".config/tarnu";
        environment.vaultIterations = 1000;
        model = std::make_unique<AppModel>(std::move(environment));
        settings = std::make_unique<AppComputerSettings>(
            *model, Updater::shared(), [] {}, steps);
        drain();
    }
    // The application quits: its drives are ejected first, as at a stop.
    void closeApp() {
        if (!model) return;
        bool ejected = false;
        model->ejectEverything([&] { ejected = true; }, "stopped");
        EXPECT_TRUE(runUntil([&] { return ejected; }, stepLimit));
        settings.reset();
        model.reset();
        drain();
    }
    UploadEngine& engine() { return dynamic_cast<UploadEngine&>(model->uploader()); }
    template <typename Operation>
    void waitForVault(Operation operation) {
        std::optional<AppModel::VaultOutcome> outcome;
        operation([&](const AppModel::VaultOutcome& done) { outcome = done; });
        ASSERT_TRUE(runUntil([&] { return outcome.has_value(); }, stepLimit));
        ASSERT_FALSE(outcome->error);
    }

    TemporaryFolder folder;
    // The cache's limit and what it places depend on the disk's free space.
    ScopedTmpfs roomy{folder.path(), "size=64g"};
    const fs::path home = folder.path() / "home";
    const fs::path container = folder.path() / "container";
    const fs::path mainPoint = home / "Tarnu";
    const fs::path takesPoint = home / "Tarnu Drives/Takes";
    ScopedEnvironment homeVariable{"HOME", home.string()};
    ScopedEnvironment containerVariable{"TARNU_CONTAINER", container.string()};
    ScopedEnvironment configVariable{"XDG_CONFIG_HOME", (home / ".config").string()};
    ScopedEnvironment dataVariable{"XDG_DATA_HOME", (home / ".local/share").string()};
    ScopedEnvironment programVariable{"TARNU_FS_PROGRAM", TARNU_FS_PROGRAM};
    ScopedEnvironment helperRoot{"TARNU_HELPER_ROOT", (folder.path() / "media").string()};
    ScopedEnvironment helperSocket{"TARNU_HELPER_SOCKET", (folder.path() / "no-helper.sock").string()};
    Uninstall::Steps steps;
    std::vector<std::vector<std::string>> ran;
    int quits = 0;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<AppComputerSettings> settings;
};

TEST_F(ComputerSettingsMount, SettingsChangeWhatTheDriveTheNextLaunchAndTheDesktopDo) {
    launch();
    waitForVault([&](AppModel::VaultDone done) { model->createVault(passphrase, std::nullopt, done); });
    ASSERT_EQ(model->vaultState(), VaultState::unlocked);
    model->setOnboarded(true);

    // 1 GB is stored where the volume reads its limit, with the override.
    {
        CacheSettingsPane cache(*settings);
        cache.cacheSlider()->setValue(0);
        const auto config = json::parse(readText(model->system().sourceDir() / "config.json"));
        EXPECT_EQ(config["cacheLimitMB"], 1024);
        EXPECT_EQ(config["cacheLimitOverride"], true);
    }

    // Open at login writes the desktop's autostart entry and takes it away.
    const fs::path autostart = home / ".config/autostart/tarnu.desktop";
    {
        GeneralPane general(*settings);
        general.openAtLogin()->click();
        EXPECT_TRUE(readText(autostart).find("\nExec=") != std::string::npos) << readText(autostart);
        general.openAtLogin()->click();
        EXPECT_FALSE(fs::exists(autostart));
    }

    model->connectAtLaunch();
    ASSERT_TRUE(runUntil([&] { return model->mounter().state().mountedAt() == mainPoint; }, stepLimit))
        << model->mounter().state().lastOutput();

    // Locked: the queue says why, and a copied file stays pending.
    SharedKeychain keychain(container);
    keychain.remove(keychain.query(personalKeyAccount));
    model->refresh();
    ASSERT_EQ(model->vaultState(), VaultState::locked);
    const std::string photo = randomBytes(3 * 1'048'576 + 4321, 7);
    {
        UploadsPane uploads(engine(), *settings);
        EXPECT_EQ(uploads.list()->state().paused, "Uploads are paused until you unlock this computer in Encryption.");
        std::ofstream(mainPoint / "photo.raw", std::ios::binary) << photo;
        ASSERT_TRUE(
            runUntil([&] { return hasState(DriveScope::main, "photo.raw", DriveEntry::State::pending); }, stepLimit));
        // Several passes of the engine go by; the file waits.
        runUntil([] { return false; }, 6s);
        EXPECT_TRUE(hasState(DriveScope::main, "photo.raw", DriveEntry::State::pending));
    }
    waitForVault([&](AppModel::VaultDone done) { model->unlock(passphrase, done); });
    ASSERT_TRUE(runUntil([&] { return hasState(DriveScope::main, "photo.raw", DriveEntry::State::uploaded); }, 300s))
        << (engine().failures().empty() ? std::string("no failure") : engine().failures().front().message);

    // Free up space in the middle of a read: the rest comes from the store
    // again, with the right bytes and no error.
    {
        const fs::path cacheFolder = DiskChunkCache::folderIn(container);
        CacheSettingsPane cache(*settings);
        const int file = ::open((mainPoint / "photo.raw").c_str(), O_RDONLY);
        ASSERT_GE(file, 0);
        std::string read(photo.size(), '\0');
        const std::size_t half = photo.size() / 2;
        std::size_t at = 0;
        auto readUpTo = [&](std::size_t end) {
            while (at < end) {
                const auto got = ::pread(file, read.data() + at, std::min<std::size_t>(end - at, 65536), at);
                ASSERT_GT(got, 0) << "read at " << at << ": " << std::strerror(errno);
                at += static_cast<std::size_t>(got);
            }
        };
        readUpTo(half);
        const auto cached = chunkFiles(cacheFolder);
        EXPECT_FALSE(cached.empty()) << "the first half came through the chunk cache";
        // The button offers itself once the usage has been measured.
        model->refresh();
        ASSERT_TRUE(runUntil([&] { return cache.freeUpSpace()->isEnabled(); }, stepLimit));
        cache.freeUpSpace()->click();
        // The volume may fetch ahead meanwhile; the chunks it held before are gone.
        for (const auto& chunk : cached) {
            if (chunk.extension() == ".normal") {
                EXPECT_FALSE(fs::exists(chunk)) << chunk;
            }
        }
        readUpTo(photo.size());
        ::close(file);
        EXPECT_TRUE(read == photo) << "the bytes read differ from those copied in";
    }

    // "Connect drive at login" off: the next launch mounts nothing.
    {
        GeneralPane general(*settings);
        ASSERT_TRUE(general.connectAtLogin()->isChecked());
        general.connectAtLogin()->click();
        EXPECT_FALSE(model->connectAtLogin());
    }
    closeApp();
    ASSERT_FALSE(isMounted(mainPoint));
    launch();
    runUntil([] { return false; }, 5s);
    EXPECT_FALSE(model->mounter().isMounted());
    EXPECT_FALSE(isMounted(mainPoint));
    // On again: the next launch mounts.
    {
        GeneralPane general(*settings);
        general.connectAtLogin()->click();
        EXPECT_TRUE(model->connectAtLogin());
    }
    closeApp();
    launch();
    ASSERT_TRUE(runUntil([&] { return model->mounter().state().mountedAt() == mainPoint; }, stepLimit))
        << model->mounter().state().lastOutput();

    // A second drive with a file pending on it holds the uninstall back.
    auto& drives = dynamic_cast<ModelDrives&>(model->drives()).model();
    std::optional<bool> created;
    drives.create("Takes", [&](bool stored) { created = stored; });
    ASSERT_TRUE(runUntil([&] { return created.has_value(); }, stepLimit));
    ASSERT_TRUE(*created) << drives.lastError().value_or("");
    UUID takes;
    for (const auto& drive : drives.drives())
        if (drive.name == "Takes") takes = drive.id;
    ASSERT_TRUE(runUntil([&] { return isMounted(takesPoint); }, stepLimit))
        << model->mounter().state().lastOutput() << " / "
        << fmt::format("{}", fmt::join(model->mounter().state().driveMounts() |
                                           std::views::transform([](const auto& pair) { return pair.second.string(); }),
                                       ", "));
    {
        GeneralPane general(*settings);
        general.openAtLogin()->click();
        ASSERT_TRUE(fs::exists(autostart));
    }
    // Mounts in the home folder are listed by the file manager itself: no
    // favourite of ours. One an earlier version left still goes with the
    // uninstall.
    const fs::path bookmarks = home / ".config/gtk-3.0/bookmarks";
    EXPECT_EQ(readText(bookmarks).find("Takes"), std::string::npos) << readText(bookmarks);
    FinderSidebar::add(bookmarks, mainPoint, {});
    FinderSidebar::add(bookmarks, takesPoint, {});
    ASSERT_NE(readText(bookmarks).find(FinderSidebar::fileURI(mainPoint)), std::string::npos) << readText(bookmarks);

    AdvancedPane advanced(*settings);
    int confirmations = 0;
    advanced.setConfirm([&](QWidget*, const QString&, const QString&) {
        ++confirmations;
        return true;
    });
    // Locked again, so the file surely waits while the pane is looked at.
    keychain.remove(keychain.query(personalKeyAccount));
    model->refresh();
    std::ofstream(takesPoint / "clip.mov", std::ios::binary) << randomBytes(200'000, 9);
    ASSERT_TRUE(
        runUntil([&] { return hasState(DriveScope{takes}, "clip.mov", DriveEntry::State::pending); }, stepLimit));
    advanced.readUninstallWait();
    EXPECT_EQ(advanced.detailOf("Uninstall Tarnu")->text(), "Wait until 1 file finish uploading.");
    EXPECT_FALSE(advanced.uninstallButton()->isEnabled());
    advanced.uninstallButton()->click();
    EXPECT_EQ(confirmations, 0);
    EXPECT_EQ(quits, 0);
    waitForVault([&](AppModel::VaultDone done) { model->unlock(passphrase, done); });

    // Once it is uploaded: both drives go, with what Tarnu set up here.
    ASSERT_TRUE(runUntil([&] { return hasState(DriveScope{takes}, "clip.mov", DriveEntry::State::uploaded); }, 300s))
        << (engine().failures().empty() ? std::string("no failure") : engine().failures().front().message);
    ASSERT_TRUE(runUntil(
        [&] {
            advanced.readUninstallWait();
            return advanced.uninstallButton()->isEnabled();
        },
        stepLimit))
        << advanced.detailOf("Uninstall Tarnu")->text().toStdString();
    advanced.uninstallButton()->click();
    EXPECT_EQ(confirmations, 1);
    ASSERT_TRUE(runUntil([&] { return quits == 1; }, stepLimit));
    EXPECT_FALSE(isMounted(mainPoint));
    EXPECT_FALSE(isMounted(takesPoint));
    EXPECT_EQ(ran, (std::vector<std::vector<std::string>>{
                       {"/usr/bin/pkexec", "systemctl", "disable", "--now", "tarnu-mount-helper.socket"}}));
    EXPECT_FALSE(fs::exists(autostart));
    EXPECT_EQ(readText(bookmarks).find("Takes"), std::string::npos) << readText(bookmarks);
    EXPECT_EQ(readText(bookmarks).find(FinderSidebar::fileURI(mainPoint)), std::string::npos) << readText(bookmarks);
    EXPECT_FALSE(fs::exists(DiskChunkCache::folderIn(container)));
    // The container stays: both drives' files, the vault and the keys.
    EXPECT_TRUE(hasState(DriveScope::main, "photo.raw", DriveEntry::State::uploaded));
    EXPECT_TRUE(hasState(DriveScope{takes}, "clip.mov", DriveEntry::State::uploaded));
    EXPECT_TRUE(fs::exists(container / "vault.json"));
    EXPECT_NE(readText(*sharedDriveFolder() / "uploader.log").find("uninstall: "), std::string::npos);
}

// A limit kept in config.json holds once the drive is connected again: stored
// files several times the limit read back exactly through the chunk cache,
// which never grows past the limit.
TEST_F(ComputerSettingsMount, ASmallCacheLimitHoldsWhileStoredFilesAreReadAfterReconnecting) {
    launch();
    waitForVault([&](AppModel::VaultDone done) { model->createVault(passphrase, std::nullopt, done); });
    model->setOnboarded(true);
    model->connectAtLaunch();
    ASSERT_TRUE(runUntil([&] { return model->mounter().state().mountedAt() == mainPoint; }, stepLimit))
        << model->mounter().state().lastOutput();

    // Five times the limit, in names the reader does not take for media (whose
    // head and tail chunks go to the index class, limited apart).
    constexpr std::uint64_t limitMB = 8;
    constexpr std::uint64_t limit = limitMB << 20;
    std::vector<std::string> stored;
    for (unsigned i = 0; i < 5; ++i) {
        stored.push_back(randomBytes(limit + 12345, 30 + i));
        std::ofstream(mainPoint / fmt::format("take-{}.dat", i), std::ios::binary) << stored.back();
    }
    for (unsigned i = 0; i < stored.size(); ++i) {
        const auto name = fmt::format("take-{}.dat", i);
        ASSERT_TRUE(runUntil([&] { return hasState(DriveScope::main, name, DriveEntry::State::uploaded); }, 300s))
            << name << ": "
            << (engine().failures().empty() ? std::string("no failure") : engine().failures().front().message);
    }

    // The pane's smallest choice, then a smaller limit in the same file with
    // the override the pane wrote, so the volume keeps it as it keeps 1 GB.
    const fs::path configFile = model->system().sourceDir() / "config.json";
    {
        CacheSettingsPane cache(*settings);
        cache.cacheSlider()->setValue(0);
        auto config = json::parse(readText(configFile));
        ASSERT_EQ(config["cacheLimitMB"], 1024);
        ASSERT_EQ(config["cacheLimitOverride"], true);
        config["cacheLimitMB"] = limitMB;
        ASSERT_FALSE(writeFileAtomically(configFile, asBytes(config.dump(2)), 0644));
    }
    bool ejected = false;
    model->ejectEverything([&] { ejected = true; }, "reconnect");
    ASSERT_TRUE(runUntil([&] { return ejected; }, stepLimit));
    ASSERT_FALSE(isMounted(mainPoint));
    model->connectAtLaunch();
    ASSERT_TRUE(runUntil([&] { return model->mounter().state().mountedAt() == mainPoint; }, stepLimit))
        << model->mounter().state().lastOutput();

    // Chunks are placed and then evicted for, so besides the limit the
    // folder holds the chunks just placed: read-ahead can place two at the
    // same moment (a whole chunk of one file and the short last one of
    // another) before either placement's eviction has run.
    const std::uint64_t sealedChunk = DriveEntry::newFileChunkSize + ChunkLayout::overhead;
    const fs::path cacheFolder = DiskChunkCache::folderIn(container);
    std::uint64_t largest = 0;
    for (unsigned i = 0; i < stored.size(); ++i) {
        const int file = ::open((mainPoint / fmt::format("take-{}.dat", i)).c_str(), O_RDONLY);
        ASSERT_GE(file, 0) << std::strerror(errno);
        std::string read(stored[i].size(), '\0');
        for (std::size_t at = 0; at < read.size();) {
            const auto got = ::pread(file, read.data() + at, std::min<std::size_t>(read.size() - at, 1 << 20), at);
            ASSERT_GT(got, 0) << "take-" << i << " at " << at << ": " << std::strerror(errno);
            at += static_cast<std::size_t>(got);
            largest = std::max(largest, placedChunkBytes(cacheFolder));
        }
        ::close(file);
        EXPECT_TRUE(read == stored[i]) << "take-" << i << " reads back different bytes";
    }
    std::string cacheLines;
    std::istringstream log(readText(model->system().sourceDir() / "ranges.log"));
    for (std::string line; std::getline(log, line);)
        if (line.find("cache: ") != std::string::npos) cacheLines += line + "\n";
    EXPECT_LE(largest, limit + 2 * sealedChunk) << cacheLines;
    // Filled up to the limit: reads went through the cache, not around it.
    EXPECT_GE(placedChunkBytes(cacheFolder), limit - sealedChunk);
}

}  // namespace
}  // namespace tarnu::test
