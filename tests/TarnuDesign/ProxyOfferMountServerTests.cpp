// The proxy offer tried as a new user meets it: a private X server, the main
// drive mounted at ~/Tarnu with the real tarnu-fs and the upload engine
// against the S3 test server. A program that a desktop entry (in a
// temporary XDG_DATA_DIRS) calls "DaVinci Resolve" holds a 4K camera clip
// of the drive open; one check of the watcher puts the card at the top
// right without taking the focus, a click and Return accept it, and the
// proxy pass makes the open clip's proxy before a newer one's. A second
// run of the watcher offers nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <cstdlib>
#include <fstream>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Mounting/MountTable.h"
#include "Tarnu/Proxies/Offer/EditorProcesses.h"
#include "Tarnu/Proxies/Offer/ProxyOfferWatcher.h"
#include "Tarnu/Proxies/Proxier.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/Drive/ProxyRules.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "support/ChildProcess.h"
#include "support/XvfbDisplay.h"

#ifdef TARNU_FS_PROGRAM
#include "tests/TarnuUploads/RealMainDrive.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string linesWith(const fs::path& log, std::string_view word) {
    std::ifstream in(log);
    std::string text, line;
    while (std::getline(in, line))
        if (line.find(word) != std::string::npos) text += line + "\n";
    return text;
}

// The suite's X server and its application, made once: the application
// must exist before any test and reaches the server through DISPLAY.
class OnAnXServer final : public ::testing::Environment {
  public:
    void SetUp() override {
        server_ = std::make_unique<XvfbDisplay>();
        if (!server_->display().empty()) {
            ::setenv("DISPLAY", server_->display().c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        } else {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override {
        app_.reset();
        server_.reset();
    }
    static std::string display() { return server_ ? server_->display() : std::string(); }

  private:
    static inline std::unique_ptr<XvfbDisplay> server_;
    std::unique_ptr<QApplication> app_;
    int argc_ = 1;
    char name_[32] = "TarnuDesignServerTests";
    char* argv_[2] = {name_, nullptr};
};

[[maybe_unused]] ::testing::Environment* const screen = ::testing::AddGlobalTestEnvironment(new OnAnXServer);

class ProxyOfferTrial : public RealMainDrive {
  protected:
    void TearDown() override {
        if (editor > 0) {
            ::kill(editor, SIGKILL);
            ::waitpid(editor, nullptr, 0);
        }
        RealMainDrive::TearDown();
    }

    // "DaVinci Resolve" as installed: a program of its own and its entry.
    void installEditor() {
        fs::create_directories(apps / "bin");
        fs::create_directories(apps / "share" / "applications");
        fs::copy_file("/bin/sleep", apps / "bin" / "resolve");
        std::ofstream(apps / "share" / "applications" / "resolve.desktop")
            << "[Desktop Entry]\nType=Application\nName=DaVinci Resolve\nExec=" << (apps / "bin" / "resolve").string()
            << " %U\n";
    }

    // The editor with `clip` open.
    void openInEditor(const fs::path& clip) {
        editor = ::fork();
        if (editor == 0) {
            const int fd = ::open(clip.c_str(), O_RDONLY);
            if (fd < 0) ::_exit(126);
            const std::string program = (apps / "bin" / "resolve").string();
            ::execl(program.c_str(), "resolve", "120", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const fs::path fds = fs::path("/proc") / std::to_string(editor) / "fd";
        ASSERT_TRUE(runUntil(
            [&] {
                std::error_code error;
                if (fs::read_symlink(fs::path("/proc") / std::to_string(editor) / "exe", error) !=
                    apps / "bin" / "resolve")
                    return false;
                for (auto it = fs::directory_iterator(fds, error); !error && it != fs::directory_iterator();
                     it.increment(error))
                    if (fs::read_symlink(it->path(), error) == clip) return true;
                return false;
            },
            10s));
    }

    std::unique_ptr<OfferWatcher> watcher(UploadEngine& engine) {
        OfferWatcher::Hooks hooks;
        hooks.enabledDrives = [&engine] { return engine.proxier()->enabledDrives(); };
        hooks.setEnabled = [&engine](const UUID& drive, bool on) { engine.proxier()->setEnabled(drive, on); };
        hooks.log = [&engine](const std::string& line) { engine.log(line); };
        // The system's layer, but for the mount table: other flows on this
        // machine may have main drives of their own mounted, and the first
        // one listed would be taken for this person's.
        OfferWatcher::System system = OfferWatcher::System::standard();
        system.mounts = [point = mountPoint] {
            std::vector<OfferWatcher::Mount> mounts;
            for (const auto& entry : MountTable::systemMounts())
                if (entry.mountPoint == point) mounts.push_back({DriveScope::main.id, entry.mountPoint});
            return mounts;
        };
        return std::make_unique<OfferWatcher>(std::move(hooks), container, std::move(system));
    }

    bool checkOnce(OfferWatcher& offers) {
        offers.check();
        return runUntil([&] { return !offers.checking(); }, 60s);
    }

    bool passesUntil(UploadEngine& engine, const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (!engine.busyWorkers() && engine.runningCount() == 0) engine.tick();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    // What the watcher saw, for a failure's message.
    std::string seen() {
        std::string text = "running:";
        const auto& programs = EditorProcesses::installedPrograms();
        for (const auto& [program, name] : programs) text += " [" + name + " = " + program.string() + "]";
        for (const auto& name : EditorProcesses::runningApps(programs)) text += " " + name + ";";
        text += "\nopen:";
        for (const auto& [app, path] : EditorProcesses::openFiles(programs, {mountPoint.string()}))
            text += " " + app + " " + path + ";";
        text += "\nmounts:";
        for (const auto& entry : MountTable::systemMounts()) text += " " + entry.mountPoint.string();
        return text;
    }

    bool xdotool(std::vector<std::string> arguments) {
        Child tool("/usr/bin/xdotool", std::move(arguments), {{"DISPLAY", OnAnXServer::display()}});
        return tool.exitStatus(std::chrono::seconds(30)) == 0;
    }

    const fs::path apps = folder.path() / "apps";
    ScopedEnvironment dataDirs{"XDG_DATA_DIRS", (folder.path() / "apps" / "share").string()};
    ScopedEnvironment dataHome{"XDG_DATA_HOME", (folder.path() / "no-data").string()};
    pid_t editor = -1;
};

TEST_F(ProxyOfferTrial, AClipOpenInResolveBringsTheCardAndAcceptingMakesItsProxyFirst) {
    if (OnAnXServer::display().empty()) GTEST_SKIP() << "no Xvfb here";
    const fs::path clip = folder.path() / "a.mov";
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=3840x2160:rate=24:duration=2 "
                           "-c:v libx264 -preset ultrafast -b:v 100M -minrate 100M -maxrate 100M -bufsize 4M "
                           "-x264-params nal-hrd=cbr " +
                           clip.string())
                              .c_str()),
              0);
    ASSERT_GE(fs::file_size(clip), ProxyRules::minSize);
    SharedDefaults(container).setInteger("proxyIdleSeconds", 1);
    installEditor();

    ASSERT_TRUE(connect()) << mounter->state().lastOutput();
    fs::create_directories(mountPoint / "Clips");
    fs::copy_file(clip, mountPoint / "Clips/a.mov");
    // A newer clip, which the pass would take first if nothing were open.
    fs::copy_file(clip, mountPoint / "Clips/b.mov");
    openInEditor(mountPoint / "Clips/a.mov");

    UploadEngine::Environment environment;
    environment.container = container;
    environment.clocks = false;
    UploadEngine engine(std::move(environment));
    // Both clips stored first: the pass takes only uploaded files, so on a
    // loaded machine b.mov, stored before a.mov, would be taken first
    // whichever is open.
    auto uploaded = [](const std::string& path) {
        auto catalog = DriveCatalog::load(DriveScope::main);
        if (!catalog) return false;
        for (const auto& entry : catalog->entries)
            if (DriveCatalog::path(entry, catalog->entries) == path) return entry.state == DriveEntry::State::uploaded;
        return false;
    };
    ASSERT_TRUE(passesUntil(
        engine, [&] { return uploaded("Clips/a.mov") && uploaded("Clips/b.mov"); }, 120s));
    auto offers = watcher(engine);

    ASSERT_TRUE(checkOnce(*offers));
    ASSERT_TRUE(offers->panel()) << seen();
    EXPECT_EQ(offers->shown(), DriveScope::main.id);
    EXPECT_EQ(Proxier::openClips()[DriveScope::main.id], std::set<std::string>{"Clips/a.mov"});
    OfferPanel* panel = offers->panel();
    ASSERT_TRUE(runUntil([&] { return panel->isVisible() && panel->windowHandle()->isExposed(); }, 10s));
    // Shown without taking the focus from the editor.
    EXPECT_NE(QGuiApplication::focusWindow(), panel->windowHandle());
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect card(panel->card()->mapToGlobal(QPoint(0, 0)), panel->card()->size());
    EXPECT_EQ(area.right() - card.right(), 12);
    EXPECT_EQ(card.top() - area.top(), 8);
    const fs::path log = *sharedDriveFolder() / "uploader.log";
    EXPECT_NE(linesWith(log, "proxy: offering proxies for Tarnu (DaVinci Resolve has 1 clip(s) open)"), "");

    // Return does nothing until the person clicks into the card.
    ASSERT_TRUE(xdotool({"key", "Return"}));
    runUntil([] { return false; }, 1s);
    ASSERT_TRUE(offers->panel());
    const QPoint blank = card.topLeft() + QPoint(card.width() - 30, 30);
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(blank.x()), std::to_string(blank.y()), "click", "1"}));
    ASSERT_TRUE(runUntil([&] { return QGuiApplication::focusWindow() == panel->windowHandle(); }, 10s));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(runUntil([&] { return !offers->panel(); }, 10s));
    EXPECT_EQ(engine.proxier()->enabledDrives(), std::set<UUID>{DriveScope::main.id});
    EXPECT_EQ(SharedDefaults(container).getValue("proxyOffered"), nlohmann::json({DriveScope::main.id.uppercased()}));
    EXPECT_NE(linesWith(log, "proxy: offer accepted for Tarnu"), "");

    // The pass hears of the open clip with each tick and starts with it.
    ASSERT_TRUE(passesUntil(
        engine, [&] { return linesWith(log, "proxy: made ") != "" || linesWith(log, "proxy: failed") != ""; }, 240s))
        << linesWith(log, "proxy: ");
    EXPECT_EQ(linesWith(log, "proxy: failed"), "");
    const std::string starts = linesWith(log, "proxy: start ");
    EXPECT_NE(starts.find("start Clips/a.mov"), std::string::npos) << starts;
    EXPECT_NE(starts.find("open in an editor"), std::string::npos) << starts;
    EXPECT_EQ(starts.find("Clips/b.mov"), std::string::npos) << starts;
    EXPECT_NE(linesWith(log, "proxy: made Clips/Proxy/a.mov"), "");

    // Launched again, with the clip still open: the drive was answered.
    offers = watcher(engine);
    engine.proxier()->setEnabled(DriveScope::main.id, false);
    ASSERT_TRUE(checkOnce(*offers));
    EXPECT_FALSE(offers->panel());
    EXPECT_EQ(Proxier::openClips()[DriveScope::main.id], std::set<std::string>{"Clips/a.mov"});

    ::kill(editor, SIGKILL);
    ::waitpid(editor, nullptr, 0);
    editor = -1;
    ASSERT_TRUE(eject()) << mounter->state().lastOutput();
}

// Escape on a card the person clicked into is "Not now".
TEST_F(ProxyOfferTrial, EscapeDeclinesOnceTheCardIsClicked) {
    if (OnAnXServer::display().empty()) GTEST_SKIP() << "no Xvfb here";
    OfferWatcher::System system;
    system.runningApps = [] { return std::vector<std::string>{"Final Cut Pro"}; };
    system.mounts = [] { return std::vector<OfferWatcher::Mount>{{DriveScope::main.id, "/media/me/Shoots"}}; };
    system.openFiles = [](const std::vector<std::string>&) {
        return std::vector<OfferWatcher::OpenFile>{{"Final Cut Pro", "/media/me/Shoots/A001.mov"}};
    };
    system.fileSize = [](const fs::path&) -> std::uint64_t { return 1ull << 30; };
    system.needsProxy = [](const fs::path&) { return true; };
    system.thumbnail = [](const fs::path&) { return std::optional<QImage>(); };
    system.background = [](std::function<void()> job) { job(); };
    std::vector<std::string> lines;
    OfferWatcher::Hooks hooks;
    hooks.enabledDrives = [] { return std::set<UUID>{}; };
    hooks.setEnabled = [](const UUID&, bool) { ADD_FAILURE() << "proxies turned on"; };
    hooks.log = [&](const std::string& line) { lines.push_back(line); };
    OfferWatcher offers(std::move(hooks), container, std::move(system));
    ASSERT_TRUE(checkOnce(offers));
    OfferPanel* panel = offers.panel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(runUntil([&] { return panel->isVisible() && panel->windowHandle()->isExposed(); }, 10s));
    const QRect card(panel->card()->mapToGlobal(QPoint(0, 0)), panel->card()->size());
    const QPoint blank = card.topLeft() + QPoint(card.width() - 30, 30);
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(blank.x()), std::to_string(blank.y()), "click", "1"}));
    ASSERT_TRUE(runUntil([&] { return QGuiApplication::focusWindow() == panel->windowHandle(); }, 10s));
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(runUntil([&] { return !offers.panel(); }, 10s));
    EXPECT_EQ(lines.back(), "proxy: offer declined for Shoots");
    EXPECT_EQ(SharedDefaults(container).getValue("proxyOffered"), nlohmann::json({DriveScope::main.id.uppercased()}));
}

}  // namespace
}  // namespace tarnu::test

#endif
