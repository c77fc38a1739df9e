// The module in the real file manager, as a new user meets it: Nautilus on a
// private X server and message bus, with the module loaded from the build,
// over the main drive served by the real tarnu-fs.

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveResult.h"
#include "Tarnu/Store/FinderRequest.h"
#include "Tarnu/Store/PinnedFiles.h"
#include "support/ChildProcess.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"
#include "support/XvfbDisplay.h"
#include "tests/Tarnu/Store/StoreFixture.h"

// Last: Xlib's macros (None, Bool, Status, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool
#undef Status

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = DriveEntry::State;

constexpr const char* nautilusProgram = "/usr/bin/nautilus";
constexpr const char* sessionProgram = "/usr/bin/dbus-run-session";
constexpr const char* xdotoolProgram = "/usr/bin/xdotool";
// A real mount, a file manager starting and a loaded machine take their time.
constexpr auto slow = 120s;

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = slow) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::optional<DriveEntry> named(const std::string& name) {
    auto catalog = DriveCatalog::load(DriveScope::main);
    if (!catalog) return std::nullopt;
    for (const auto& entry : catalog->entries)
        if (entry.name == name) return entry;
    return std::nullopt;
}

// Whether this process may make mount and process namespaces of its own.
bool canIsolate() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(::unshare(CLONE_NEWNS | CLONE_NEWPID) == 0 ? 0 : 1);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- The screen, as the X server holds it ----------------------------------

struct Colour {
    int r, g, b;
};

struct Area {
    int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
    bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

class Screenshot {
  public:
    explicit Screenshot(const std::string& displayName) {
        Display* display = ::XOpenDisplay(displayName.c_str());
        if (!display) return;
        const Window root = DefaultRootWindow(display);
        XWindowAttributes attributes{};
        ::XGetWindowAttributes(display, root, &attributes);
        if (XImage* image = ::XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap)) {
            width_ = attributes.width;
            height_ = attributes.height;
            pixels_.reserve(std::size_t(width_) * height_);
            for (int y = 0; y < height_; ++y)
                for (int x = 0; x < width_; ++x) {
                    const unsigned long p = XGetPixel(image, x, y);
                    pixels_.push_back({int(p >> 16 & 0xff), int(p >> 8 & 0xff), int(p & 0xff)});
                }
            XDestroyImage(image);
        }
        ::XCloseDisplay(display);
    }

    int width() const { return width_; }
    int height() const { return height_; }
    const Colour& at(int x, int y) const { return pixels_[std::size_t(y) * width_ + x]; }

    // The smallest box around every pixel within `tolerance` of `colour`
    // inside `area`; nothing when there is none.
    std::optional<Area> boxOf(Colour colour, int tolerance, Area area) const {
        std::optional<Area> box;
        forEach(colour, tolerance, area, [&](int x, int y) {
            if (!box) box = Area{x, y, x + 1, y + 1};
            box->left = std::min(box->left, x);
            box->top = std::min(box->top, y);
            box->right = std::max(box->right, x + 1);
            box->bottom = std::max(box->bottom, y + 1);
        });
        return box;
    }
    int count(Colour colour, int tolerance, Area area) const {
        int n = 0;
        forEach(colour, tolerance, area, [&](int, int) { ++n; });
        return n;
    }
    Area whole() const { return {0, 0, width_, height_}; }

    // Writes `area` as a PNG, for a person to look at.
    void save(const fs::path& file, Area area) const {
        area = clip(area);
        GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, area.right - area.left, area.bottom - area.top);
        if (!image) return;
        guchar* data = gdk_pixbuf_get_pixels(image);
        const int stride = gdk_pixbuf_get_rowstride(image);
        for (int y = area.top; y < area.bottom; ++y)
            for (int x = area.left; x < area.right; ++x) {
                guchar* out = data + (y - area.top) * stride + (x - area.left) * 3;
                out[0] = guchar(at(x, y).r);
                out[1] = guchar(at(x, y).g);
                out[2] = guchar(at(x, y).b);
            }
        gdk_pixbuf_save(image, file.c_str(), "png", nullptr, nullptr);
        g_object_unref(image);
    }

  private:
    Area clip(Area area) const {
        return {std::max(area.left, 0), std::max(area.top, 0), std::min(area.right, width_),
                std::min(area.bottom, height_)};
    }
    template <typename F>
    void forEach(Colour colour, int tolerance, Area area, F&& f) const {
        area = clip(area);
        for (int y = area.top; y < area.bottom; ++y)
            for (int x = area.left; x < area.right; ++x) {
                const auto& p = at(x, y);
                if (std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance &&
                    std::abs(p.b - colour.b) <= tolerance)
                    f(x, y);
            }
    }

    int width_ = 0, height_ = 0;
    std::vector<Colour> pixels_;
};

// The oval every one of the module's emblems is drawn on.
constexpr Colour emblemFill{5, 9, 17};
// Adwaita's background of a selected item in the icon grid.
constexpr Colour selectedItem{225, 237, 251};
// A popup without a compositor: the menu's see-through margins come out black.
constexpr Colour noCompositor{0, 0, 0};

// ---- Nautilus in namespaces of its own -------------------------------------

// Nautilus and everything it starts (its message bus, the services the bus
// starts for it) run in a process namespace of their own, whose first
// process is the bus's session: when that goes, the kernel ends all of them.
// Their mount namespace shows the module's folder in place of Nautilus's
// extension folder, so only the module under test loads.
class IsolatedNautilus {
  public:
    IsolatedNautilus(const fs::path& moduleFolder, const fs::path& log, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::optional<std::string>>& environment) {
        test::Command command(sessionProgram, arguments, environment);
        const std::string extensions = TARNU_NAUTILUS_EXTENSION_DIR;
        const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int report[2];
        if (output < 0 || ::pipe2(report, O_CLOEXEC) != 0) return;
        outside_ = ::fork();
        if (outside_ == 0) {
            // Only calls that are safe after fork from here on.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(output, 1);
            ::dup2(output, 2);
            if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) ::_exit(120);
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(121);
            if (::mount(moduleFolder.c_str(), extensions.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(122);
            const pid_t first = ::fork();
            if (first == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::execve(sessionProgram, command.argv.data(), command.envp.data());
                ::_exit(127);
            }
            if (::write(report[1], &first, sizeof first) != sizeof first) ::_exit(123);
            int status = 0;
            while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
            }
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        ::close(output);
        ::close(report[1]);
        pid_t first = -1;
        pollfd ready{report[0], POLLIN, 0};
        if (::poll(&ready, 1, 30'000) == 1 && ::read(report[0], &first, sizeof first) == sizeof first)
            first_ = static_cast<int>(::syscall(SYS_pidfd_open, first, 0));
        ::close(report[0]);
    }
    ~IsolatedNautilus() { stop(); }
    IsolatedNautilus(const IsolatedNautilus&) = delete;
    IsolatedNautilus& operator=(const IsolatedNautilus&) = delete;

    bool started() const { return first_ >= 0; }

    // Ends the whole namespace and waits until nothing of it is left: the
    // outside process is reaped only after the namespace's first process,
    // and that only once every process of the namespace has ended, so the
    // drive is no longer held by any of them.
    void stop() {
        if (first_ >= 0) {
            ::syscall(SYS_pidfd_send_signal, first_, SIGKILL, nullptr, 0);
            ::close(first_);
            first_ = -1;
        }
        if (outside_ > 0) {
            int status = 0;
            while (::waitpid(outside_, &status, 0) < 0 && errno == EINTR) {
            }
            outside_ = -1;
        }
    }

  private:
    pid_t outside_ = -1;
    int first_ = -1;
};

// xdotool on the test's display, to its end; its standard output.
std::string xdotool(const std::string& display, const std::vector<std::string>& arguments,
                    std::chrono::seconds limit = slow) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    test::Command command(xdotoolProgram, arguments, {{"DISPLAY", display}});
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::execve(xdotoolProgram, command.argv.data(), command.envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{out[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, int(left.count())) <= 0) break;
        char buffer[256];
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, std::size_t(got));
    }
    ::close(out[0]);
    ::kill(pid, SIGKILL);  // after its end, or when it never came
    ::waitpid(pid, nullptr, 0);
    return text;
}

// The window's place on the screen from `xdotool getwindowgeometry --shell`.
std::optional<Area> windowBox(const std::string& shell) {
    std::map<std::string, int> values;
    std::size_t start = 0;
    while (start < shell.size()) {
        auto end = shell.find('\n', start);
        if (end == std::string::npos) end = shell.size();
        const auto line = shell.substr(start, end - start);
        if (auto eq = line.find('='); eq != std::string::npos)
            values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
        start = end + 1;
    }
    for (const char* key : {"X", "Y", "WIDTH", "HEIGHT"})
        if (!values.count(key)) return std::nullopt;
    return Area{values["X"], values["Y"], values["X"] + values["WIDTH"], values["Y"] + values["HEIGHT"]};
}

// The new user's first look: an uploaded file of the main drive shows the
// module's emblem on its icon, and "Keep on this computer", picked from the
// file's context menu with the keyboard, leaves the request that the
// application turns into the drive's pinned.json.
TEST(NautilusTrial, AnUploadedFileShowsItsEmblemAndIsKeptFromTheMenu) {
    if (auto why = test::whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
    for (const char* program : {nautilusProgram, sessionProgram, xdotoolProgram, test::XvfbDisplay::program})
        if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
    if (::access(TARNU_NAUTILUS_PLAIN_MODULE, R_OK) != 0) GTEST_SKIP() << "the module was not built";
    if (!fs::is_directory(TARNU_NAUTILUS_EXTENSION_DIR))
        GTEST_SKIP() << "Nautilus has no extension folder at " << TARNU_NAUTILUS_EXTENSION_DIR;
    if (!canIsolate()) GTEST_SKIP() << "no mount and process namespaces of the test's own";

    test::TemporaryFolder folder;
    // The chunk cache and write staging each keep a share of the disk free:
    // a roomy tmpfs keeps what the volume does the same on a full disk.
    test::ScopedTmpfs roomy{folder.path(), "size=16g"};
    const auto container = folder.path() / "container";
    const auto source = folder.path() / "tarnu-volume";
    const auto helperRoot = folder.path() / "media";
    const auto point = helperRoot / "Tarnu";
    const auto home = folder.path() / "home";
    const auto runtime = folder.path() / "runtime";
    const auto modules = folder.path() / "extensions";
    const auto emblems = home / ".local/share/icons/hicolor/scalable/emblems";
    for (const auto& made : {container, source, point, home / ".config", home / ".cache", runtime, modules, emblems})
        fs::create_directories(made);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    fs::copy_file(TARNU_NAUTILUS_PLAIN_MODULE, modules / "libtarnu-nautilus.so");
    // The emblems as installed for the user: the hicolor theme's emblem folder.
    for (const auto& icon : fs::directory_iterator(TARNU_NAUTILUS_ICONS))
        fs::copy_file(icon, emblems / icon.path().filename());
    test::ScopedEnvironment containerVariable("TARNU_CONTAINER", container.string());

    ASSERT_EQ(test::startVolumeProgram(TARNU_FS_PROGRAM, container, source, point), 0);
    struct Unmount {
        fs::path point;
        ~Unmount() { test::unmountAndWait({point}); }
    } unmount{point};

    // A file the person saved into the drive, and the upload engine's word
    // that it is in the store.
    std::ofstream(point / "Report.txt") << "quarterly figures";
    std::optional<DriveEntry> report;
    ASSERT_TRUE(waitUntil([&] { return (report = named("Report.txt")) && report->state == State::pending; }));
    DriveResult{.fileId = report->fileId,
                .kind = DriveResult::Kind::uploaded,
                .version = report->version,
                .url = "https://objects.example/v/" + report->fileId.lowercased()}
        .write(DriveScope::main);
    ASSERT_TRUE(waitUntil([&] { return (report = named("Report.txt")) && report->state == State::uploaded; }));

    test::XvfbDisplay x;
    ASSERT_FALSE(x.display().empty()) << x.output();
    const auto log = folder.path() / "nautilus.log";
    auto nautilusOutput = [&] { return test::readText(log); };
    IsolatedNautilus nautilus(modules, log,
                              {"--", nautilusProgram, "--new-window", "--select", (point / "Report.txt").string()},
                              {{"HOME", home.string()},
                               {"XDG_CONFIG_HOME", (home / ".config").string()},
                               {"XDG_DATA_HOME", (home / ".local/share").string()},
                               {"XDG_CACHE_HOME", (home / ".cache").string()},
                               {"XDG_RUNTIME_DIR", runtime.string()},
                               {"DISPLAY", x.display()},
                               {"GDK_BACKEND", "x11"},
                               // Drawn without OpenGL: a software GL renderer is slow on a loaded machine.
                               {"GSK_RENDERER", "cairo"},
                               {"GSETTINGS_BACKEND", "memory"},
                               {"LC_ALL", "C.UTF-8"},
                               {"TARNU_CONTAINER", container.string()},
                               {"TARNU_HELPER_ROOT", helperRoot.string()},
                               {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                               {"WAYLAND_DISPLAY", std::nullopt},
                               {"ASAN_OPTIONS", std::nullopt},
                               {"UBSAN_OPTIONS", std::nullopt},
                               {"LD_PRELOAD", std::nullopt}});
    ASSERT_TRUE(nautilus.started()) << nautilusOutput();

    const std::string window = xdotool(x.display(), {"search", "--sync", "--onlyvisible", "--name", "^Tarnu$"}, slow);
    ASSERT_FALSE(window.empty()) << "no Nautilus window\n" << nautilusOutput();
    const std::string windowId = window.substr(0, window.find('\n'));
    const auto frame = windowBox(xdotool(x.display(), {"getwindowgeometry", "--shell", windowId}, 30s));
    ASSERT_TRUE(frame) << "no geometry of the window";

    // The selected file's tile, and the emblem's oval in it; the other item
    // of the drive (a file of the volume's own, not in the catalogue) and
    // the rest of the window have none.
    std::optional<Area> tile;
    int inTile = 0, elsewhere = 0;
    std::optional<Screenshot> shot;
    const bool shown = waitUntil(
        [&] {
            shot.emplace(x.display());
            tile = shot->boxOf(selectedItem, 2, *frame);
            if (!tile) return false;
            inTile = shot->count(emblemFill, 8, *tile);
            elsewhere = shot->count(emblemFill, 8, *frame) - inTile;
            return inTile >= 20;
        },
        60s);
    if (const char* keep = std::getenv("TARNU_TEST_SCREENSHOTS"); keep && shot) {
        shot->save(fs::path(keep) / "nautilus-window.png", shot->whole());
        if (tile) shot->save(fs::path(keep) / "nautilus-item.png", *tile);
    }
    ASSERT_TRUE(tile) << "no selected item on the screen\n" << nautilusOutput();
    ASSERT_TRUE(shown) << "no emblem on the uploaded file (" << inTile << " pixels)\n" << nautilusOutput();
    EXPECT_EQ(elsewhere, 0);

    // The context menu by keyboard, as a person without a mouse opens it.
    // Nautilus ends the menu with its own "Properties"; just above it, the
    // module's items end in "Keep on this computer", "Free up space",
    // "Copy share link", "Previous versions…", "Copy path": the menu opens
    // on its first item, and six steps up from there reach Keep.
    // Without a window manager the keyboard goes to the window under the
    // pointer: a spot of the window with no item.
    xdotool(x.display(),
            {"mousemove", std::to_string(frame->right - 60), std::to_string((frame->top + frame->bottom) / 2)}, 30s);
    xdotool(x.display(), {"windowfocus", windowId}, 30s);
    xdotool(x.display(), {"key", "shift+F10"}, 30s);
    ASSERT_TRUE(waitUntil(
        [&] {
            Screenshot menu(x.display());
            return menu.count(noCompositor, 0, *frame) > 1000;
        },
        30s))
        << "no context menu\n"
        << nautilusOutput();
    xdotool(x.display(), {"key", "--delay", "100", "Up", "Up", "Up", "Up", "Up", "Up", "Return"}, 30s);

    const auto requests = *requestsFolder();
    std::vector<fs::path> written;
    ASSERT_TRUE(waitUntil(
        [&] {
            std::error_code error;
            written.clear();
            for (fs::directory_iterator it(requests, error), end; !error && it != end; it.increment(error))
                if (it->path().extension() == ".json") written.push_back(it->path());
            return !written.empty();
        },
        30s))
        << "no request from the menu\n"
        << nautilusOutput();
    ASSERT_EQ(written.size(), 1u);
    const auto request = nlohmann::json::parse(test::readText(written.front())).get<FinderRequest>();
    EXPECT_EQ(request.action, FinderRequest::Action::keep) << test::readText(written.front());
    EXPECT_EQ(request.drive, std::nullopt);
    EXPECT_EQ(request.fileIds, std::vector<UUID>{report->fileId});

    // The application's pass over the requests keeps the file on this computer.
    FinderRequestProcessing::processRequests({});
    EXPECT_EQ(PinnedFiles::read(DriveScope::main).fileIds, std::set<UUID>{report->fileId});
    EXPECT_TRUE(fs::is_empty(requests));

    nautilus.stop();
}

}  // namespace
}  // namespace tarnu
