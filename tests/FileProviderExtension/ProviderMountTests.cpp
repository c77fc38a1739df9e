// Real mounts of the built tarnu-fp against loopback servers: nginx for
// ranges, the fault stub for bad answers. One set of servers and one
// container serve every case; each case mounts with the configuration it
// needs. Needs root and /dev/fuse, and skips without them.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "FileProviderExtension/FetchWindow.h"
#include "FileProviderExtension/ProviderItems.h"
#include "MountHelper/Common/MountInfo.h"
#include "Tarnu/Mounting/ProviderMounts.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "bench/LoopbackNginx.h"
#include "support/ChildProcess.h"
#include "support/FaultStub.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"

#ifndef TARNU_FP_PROGRAM
#define TARNU_FP_PROGRAM ""
#endif
#ifndef TARNU_APP_PROGRAM
#define TARNU_APP_PROGRAM ""
#endif

namespace tarnu {
namespace {

namespace fs = std::filesystem;

// A sequential read of this many bytes makes one GET per minimum window.
constexpr std::int64_t sourceSize = 4 * FetchWindow::minimum;

// A file that cannot be opened gives an empty string, not an error, so log() can be called before
// the program has written anything.
std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The search resumes one character after each match begins, so overlapping matches count too: "aa"
// is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Polls `done` for up to two minutes: sanitizer builds on a loaded machine
// are slow to start and stop.
template <typename Done>
bool waitUntil(Done done) {
    // The deadline is looked at only after `done` has said no, so a condition that comes true
    // during the last sleep still counts. The steady clock keeps changes of the system time out of
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The suite shares one nginx and its source file, while each case gets fresh container, runtime
// and mount folders. Cases call mount(), read through `file` and check log() or keptFolders().
// TearDown takes down whatever is still mounted.
class ProviderMountTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Without mounts `shared` stays null. SetUp asks the same question and skips every case,
        // so the test bodies may use `shared` unchecked.
        if (test::whyNoMounts(TARNU_FP_PROGRAM)) return;
        shared = new Shared;
        fs::create_directories(shared->nginx.objects());
        // nginx started by root serves with workers of an unprivileged user.
        fs::permissions(shared->folder.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        // The fixed seed gives the same bytes in every run, so a failure at some offset can be
        // repeated.
        std::mt19937_64 random(7);
        shared->source.resize(static_cast<std::size_t>(sourceSize));
        for (auto& c : shared->source) c = static_cast<char>(random());
        // The temporary stream is closed at the end of this statement, so the whole file is on
        // disk before nginx starts.
        std::ofstream(shared->nginx.objects() / "clip.mov", std::ios::binary) << shared->source;
        shared->nginx.start("clip.mov");
    }
    static void TearDownTestSuite() {
        if (shared) shared->nginx.stop();
        delete shared;
        shared = nullptr;
    }

    void SetUp() override {
        if (auto why = test::whyNoMounts(TARNU_FP_PROGRAM)) GTEST_SKIP() << *why;
        fs::create_directories(point);
        std::error_code ignored;
        fs::remove(container.path() / "fp-ranges.log", ignored);
    }
    // Runs after a failed ASSERT too, so the mount is gone before the members' destructors delete
    // the folders beneath it.
    void TearDown() override { unmount(); }

    // Mounts with `config` as fp-config.json (none when empty); true when up.
    bool mount(const std::string& config) {
        // A configuration left by an earlier mount of the same case would otherwise be used when
        // `config` is empty.
        std::error_code ignored;
        fs::remove(container.path() / "fp-config.json", ignored);
        if (!config.empty()) std::ofstream(container.path() / "fp-config.json") << config;
        // The child inherits TARNU_CONTAINER and XDG_RUNTIME_DIR from the fixture's scoped
        // variables. If exec fails, _exit ends the child without running the test program's own
        // exit handlers.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(TARNU_FP_PROGRAM, TARNU_FP_PROGRAM, point.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The program started here exits once the mount is up, and the mount is served on after
        // that, so this wait is also the wait for the mount.
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Death by a signal, a failed exec (127) and any other nonzero status all count as not
        // mounted.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // Unmounts and waits for the program to end.
    void unmount() {
        // The mount table is asked first, so a case may unmount itself and TearDown can call this
        // again without harm.
        if (mountAt(readMountInfo(), point.string())) test::unmountAndWait({point}, "tarnu-fp");
    }
    // The doubled braces are fmt's way to write single ones. Nothing is escaped for JSON, so names
    // and addresses must hold no quotes or backslashes.
    std::string config(const std::string& url, std::int64_t size, const std::string& name = "clip.mov") const {
        return fmt::format(R"({{"filename":"{}","size":{},"url":"{}"}})", name, size, url);
    }
    std::string log() const { return readAll(container.path() / "fp-ranges.log"); }
    // Lists the folders the running programs keep their fetched ranges in. Directory order is not
    // defined, so the list is sorted to let two calls be compared as a whole.
    std::vector<std::string> keptFolders() const {
        std::vector<std::string> found;
        for (auto& entry : fs::directory_iterator(runtime.path()))
            if (entry.path().filename().string().starts_with("tarnu-fp-")) found.push_back(entry.path());
        std::sort(found.begin(), found.end());
        return found;
    }
    // pread of `length` bytes at `offset`: the bytes, or the errno.
    static std::pair<std::string, int> readAt(const fs::path& file, off_t offset, std::size_t length) {
        UniqueFd fd(::open(file.c_str(), O_RDONLY));
        // The errno is copied into the result before anything else can run that might change it.
        if (!fd) return {{}, errno};
        std::string bytes(length, '\0');
        ssize_t got = ::pread(fd.get(), bytes.data(), length, offset);
        if (got < 0) return {{}, errno};
        // A read that crosses the end of the file returns fewer bytes, and one that starts at the
        // end returns an empty string with error 0.
        bytes.resize(static_cast<std::size_t>(got));
        return {bytes, 0};
    }

    // `folder` must be declared before `nginx`, which is built from its path and has to be
    // destroyed first.
    struct Shared {
        test::TemporaryFolder folder;
        bench::LoopbackNginx nginx{folder.path()};
        std::string source;
    };
    static inline Shared* shared = nullptr;

    test::TemporaryFolder container;
    test::TemporaryFolder runtime;
    // Members are initialised in the order declared, so the folders must stand above the variables
    // that name them. Both variables are set before any case can fork the program.
    test::ScopedEnvironment containerVariable{"TARNU_CONTAINER", container.path().string()};
    test::ScopedEnvironment runtimeVariable{"XDG_RUNTIME_DIR", runtime.path().string()};
    test::TemporaryFolder mounts;
    const fs::path point = mounts.path() / "Tarnu";
    const fs::path file = point / "clip.mov";
};

TEST_F(ProviderMountTest, ServesTheFileWholeAndAtAnyOffsetReadOnly) {
    ASSERT_TRUE(mount(config(shared->nginx.url("clip.mov"), sourceSize)));
    auto entry = mountAt(readMountInfo(), point.string());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, "fuse.tarnu-fp");
    EXPECT_EQ(entry->source, "tarnu-fp");

    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode, S_IFREG | 0444);
    EXPECT_EQ(info.st_size, sourceSize);
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(point)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"clip.mov"});
    // getxattr does not end the value with a null character, so the string below is built from the
    // returned length.
    char type[64] = {};
    auto typeLength = ::getxattr(file.c_str(), "user.mime_type", type, sizeof type);
    ASSERT_GT(typeLength, 0);
    // The exact type is checked only where the system's table knows "mov"; elsewhere any type that
    // is not empty will do.
    if (MimeTypes::system().forExtension("mov")) {
        EXPECT_EQ(std::string(type, typeLength), "video/quicktime");
    }

    std::mt19937_64 random(11);
    for (int i = 0; i < 24; ++i) {
        // Offsets fall anywhere in the file and lengths run from 1 to 300000. Near the end pread
        // and substr cut off alike: 300 bytes asked for at 16777116 give 100 on both sides.
        const auto offset = static_cast<off_t>(random() % static_cast<std::uint64_t>(sourceSize));
        const auto length = static_cast<std::size_t>(1 + random() % 300'000);
        auto [bytes, error] = readAt(file, offset, length);
        ASSERT_EQ(error, 0);
        ASSERT_EQ(bytes, shared->source.substr(offset, length)) << "at " << offset;
    }
    EXPECT_EQ(readAll(file), shared->source);

    // Every change is refused and changes nothing.
    const fs::path elsewhere = point / "other";
    // Root is not held back by the mode 0444, so the error has to be the one of a read-only file
    // system. Each errno is checked before the next call can replace it.
    EXPECT_EQ(::open(file.c_str(), O_WRONLY), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::open(elsewhere.c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::truncate(file.c_str(), 0), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::unlink(file.c_str()), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::rename(file.c_str(), elsewhere.c_str()), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::mkdir(elsewhere.c_str(), 0755), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::setxattr(file.c_str(), "user.x", "1", 1, 0), -1);
    EXPECT_EQ(errno, EROFS);

    EXPECT_EQ(keptFolders().size(), 1u);
    unmount();
    // unmount() has waited for the program to end, so its folder must be gone already and no
    // polling is needed.
    EXPECT_TRUE(keptFolders().empty());
}

TEST_F(ProviderMountTest, ASequentialReadMakesOneGETPerWindow) {
    ASSERT_TRUE(mount(config(shared->nginx.url("clip.mov"), sourceSize)));
    UniqueFd fd(::open(file.c_str(), O_RDONLY));
    std::string bytes;
    // Reads of 128 KiB are much smaller than a window: 32 of them fit in 4194304 bytes, and they
    // must share that window's single GET.
    std::vector<char> buffer(131072);
    // The loop ends on an error as well as at the end of the file; an error then shows as missing
    // bytes in the comparison.
    for (ssize_t got; (got = ::read(fd.get(), buffer.data(), buffer.size())) > 0;) bytes.append(buffer.data(), got);
    EXPECT_EQ(bytes, shared->source);
    const auto lines = log();
    // 16777216 bytes in windows of 4194304 make four GETs.
    EXPECT_EQ(count(lines, "  GET done "), 4u) << lines;
    EXPECT_EQ(count(lines, "  partial request "), 4u) << lines;
    EXPECT_NE(lines.find("  extension init, config loaded\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("\u2192 GET 0-4194303 (4194304 bytes)"), std::string::npos) << lines;
}

TEST_F(ProviderMountTest, TwoReadersOfOneWindowShareOneGET) {
    test::FaultStub stub(true);
    // Twice the window, so that one window is only part of the file and a 206 is the right answer.
    const std::int64_t size = 2 * FetchWindow::minimum;
    const auto body = test::FaultStub::pattern(FetchWindow::minimum);
    test::FaultStub::Answer slow{206, {{"Content-Range", fmt::format("bytes 0-4194303/{}", size)}}, body};
    // The delay holds the first GET open long enough for the second reader to arrive while it is
    // in flight.
    slow.delayBeforeHeaders = std::chrono::milliseconds(400);
    stub.script("/clip", slow);
    ASSERT_TRUE(mount(config(stub.url("/clip"), size)));
    std::pair<std::string, int> first, second;
    {
        // The second reader comes while the first one's GET is in flight.
        std::jthread a([&] { first = readAt(file, 0, 4096); });
        ASSERT_TRUE(waitUntil([&] { return !stub.requests().empty(); }));
        // 1048576 lies inside the window 0-4194303 but well away from the first read, so it needs
        // the same GET without asking for the same bytes. Both threads are joined at the end of
        // this block, before their results are compared.
        std::jthread b([&] { second = readAt(file, 1'048'576, 4096); });
    }
    EXPECT_EQ(first, std::pair(body.substr(0, 4096), 0));
    EXPECT_EQ(second, std::pair(body.substr(1'048'576, 4096), 0));
    EXPECT_EQ(stub.requests().size(), 1u);
}

TEST_F(ProviderMountTest, BadAnswersAndAChangedFileGiveEIONeverWrongBytes) {
    test::FaultStub stub(true);
    const std::int64_t size = 2 * FetchWindow::minimum;
    const std::int64_t far = FetchWindow::minimum + 8192;  // window [far, size)
    // `far` is 4202496 and the size 8388608, so a full answer to this range has 4186112 bytes.
    const auto tail = test::FaultStub::pattern(static_cast<std::size_t>(size - far));
    const auto farRange = fmt::format("bytes {}-{}/{}", far, size - 1, size);
    ASSERT_TRUE(mount(config(stub.url("/clip"), size)));
    struct Case {
        const char* what;
        test::FaultStub::Answer answer;
        const char* line;
    };
    const Case cases[] = {
        {"200 to a range further in",
         {200, {}, test::FaultStub::pattern(static_cast<std::size_t>(size))},
         "GET bad response 200\n"},
        {"short 206", {206, {{"Content-Range", farRange}}, tail.substr(0, 1000)}, "GET bad response 206 (body 1000 of"},
        {"416", {416, {}, "no"}, "GET bad response 416\n"},
        {"404", {404, {}, "<html>missing</html>"}, "GET bad response 404\n"},
    };
    // Every case reads the same offset, so a bad answer that was kept would serve the next case
    // without a GET. The log grows from case to case, but each expected line has its own status
    // and cannot match an earlier one.
    for (const auto& c : cases) {
        stub.script("/clip", c.answer);
        EXPECT_EQ(readAt(file, far, 4096).second, EIO) << c.what;
        EXPECT_NE(log().find(c.line), std::string::npos) << c.what << "\n" << log();
    }

    // A version is kept; the file then changes on the server.
    const auto head = test::FaultStub::pattern(FetchWindow::minimum);
    stub.script("/clip",
                {206, {{"Content-Range", fmt::format("bytes 0-4194303/{}", size)}, {"ETag", "\"one\""}}, head});
    ASSERT_EQ(readAt(file, 0, 4096), std::pair(head.substr(0, 4096), 0));
    // `far` lies outside the kept range 0-4194303, so the next read has to ask the server, which
    // now answers with the whole of another version.
    stub.script("/clip", {200, {{"ETag", "\"two\""}}, test::FaultStub::pattern(static_cast<std::size_t>(size))});
    EXPECT_EQ(readAt(file, far, 4096).second, EIO);
    // The kernel may read the failed page again; the first try named the kept version.
    const auto requests = stub.requests();
    // If-Range asks for the range only if the version still matches, and for the whole file
    // otherwise. That is how a change shows as a 200.
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                            [](auto& r) { return headerValue(r.headers, "If-Range") == "\"one\""; }));
    EXPECT_NE(log().find("GET bad response 200: the file changed, kept ranges dropped"), std::string::npos) << log();
}

TEST_F(ProviderMountTest, WithoutAUsableConfigurationTheRootIsEmpty) {
    // No file, plain http to a host that is not loopback, and missing keys. All three must still
    // mount, with an empty root, and not fail the mount itself.
    for (const std::string& configuration :
         {std::string(), config("http://media.example.com/clip.mov", 1000), std::string(R"({"filename":"a"})")}) {
        ASSERT_TRUE(mount(configuration)) << configuration;
        EXPECT_TRUE(fs::is_empty(point)) << configuration;
        EXPECT_EQ(::access(file.c_str(), F_OK), -1);
        EXPECT_NE(log().find("  extension init, config MISSING\n"), std::string::npos) << log();
        unmount();
        EXPECT_TRUE(keptFolders().empty());
    }
}

TEST_F(ProviderMountTest, TheDriveFlagsMountRemountAndUnmountTheDomain) {
    // Written directly because the application does the mounting here, not mount().
    std::ofstream(container.path() / "fp-config.json") << config(shared->nginx.url("clip.mov"), sourceSize);
    const auto root = runtime.path() / "tarnu-provider";
    const auto mounted = root / "Tarnu";
    test::TemporaryFolder home;
    // The provider outlives the program that mounted it.
    struct Detach {
        fs::path point;
        ~Detach() {
            // Runs on every way out of the test, also a failed ASSERT, and before the fixture
            // deletes the runtime folder that holds the mount.
            if (mountAt(readMountInfo(), point.string())) test::unmountAndWait({point}, "tarnu-fp");
            ::rmdir(point.c_str());
        }
    } detach{mounted};
    const std::map<std::string, std::optional<std::string>> environment = {
        {"HOME", home.path().string()},
        {"TARNU_CONTAINER", container.path().string()},
        {"XDG_RUNTIME_DIR", runtime.path().string()},
        {"XDG_DATA_HOME", (home.path() / "data").string()},
        {"XDG_CONFIG_HOME", (home.path() / "config").string()},
        {"TARNU_FP_PROGRAM", TARNU_FP_PROGRAM},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"ASAN_OPTIONS", "detect_leaks=0"}};
    // One run of the built program with `flag`, until it tells the domain's `status`.
    const auto run = [&](const std::string& flag, const std::string& status) {
        test::Child app(TARNU_APP_PROGRAM, {flag}, environment);
        const bool said = app.waitFor(status, std::chrono::seconds(120));
        app.stop();  // one copy at a time
        // A failure carries the application's output, so the ASSERT tells what it said in place of
        // the status.
        return said ? testing::AssertionSuccess() : testing::AssertionFailure() << flag << ":\n" << app.output();
    };
    const auto isProviderMount = [&] {
        auto entry = mountAt(readMountInfo(), mounted.string());
        return entry && entry->type == "fuse.tarnu-fp";
    };

    ASSERT_TRUE(run("--add-drive", "Drive added"));
    ASSERT_TRUE(isProviderMount());
    ASSERT_EQ(readAt(mounted / "clip.mov", 0, 10).first, shared->source.substr(0, 10));
    ASSERT_EQ(keptFolders().size(), 1u);

    // A provider that died leaves its entry in the mount table; adding again
    // mounts anew instead of taking the dead mount as added.
    auto provider = test::volumeProgram(mounted, "tarnu-fp");
    ASSERT_TRUE(provider);
    // The application started the provider, so it is no child of this process and waitpid cannot
    // wait for it. A pidfd can, and taking it before the kill ties it to this very process.
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, *provider, 0));
    ASSERT_GE(handle, 0);
    ::kill(*provider, SIGKILL);
    pollfd exited{handle, POLLIN, 0};
    // The pidfd becomes readable when the process ends; poll would return 0 if the two minutes ran
    // out.
    ASSERT_EQ(::poll(&exited, 1, 120'000), 1);
    ::close(handle);
    struct statfs dead {};
    ASSERT_EQ(::statfs(mounted.c_str(), &dead), -1);
    ASSERT_EQ(errno, ENOTCONN);
    {
        ProviderMountSettings settings;
        settings.root = root;
        // Starts with a made-up entry, so an empty list below proves that the callback ran and did
        // not just leave the list alone.
        std::vector<FileProviderDomain> listed{{"x", "x"}};
        ProviderMountManager(settings).domains([&](auto domains, DomainError) { listed = std::move(domains); });
        EXPECT_TRUE(listed.empty());  // dead, so not added
    }
    // The killed one could not take its kept folder along.
    const auto deadFolders = keptFolders();
    ASSERT_EQ(deadFolders.size(), 1u);
    ASSERT_TRUE(run("--add-drive", "Drive added"));
    ASSERT_TRUE(isProviderMount());
    ASSERT_EQ(readAt(mounted / "clip.mov", 20, 10).first, shared->source.substr(20, 10));
    const auto live = test::volumeProgram(mounted, "tarnu-fp");
    ASSERT_TRUE(live);
    const auto liveFolders = keptFolders();
    // One folder of the killed provider and one of the live one.
    ASSERT_EQ(liveFolders.size(), 2u);

    ASSERT_TRUE(run("--evict", "Video evicted"));
    ASSERT_TRUE(isProviderMount());
    // A different process means that evicting mounted anew, not that the old program emptied its
    // folder.
    EXPECT_NE(test::volumeProgram(mounted, "tarnu-fp"), live);
    // The old mount's program ends on its own after the unmount; the new
    // mount keeps nothing yet.
    std::vector<std::string> now;
    // While the old program is still ending there can be three folders. It is over when two are
    // left and they are not the earlier two: the dead provider's and the new one's.
    EXPECT_TRUE(waitUntil([&] { return (now = keptFolders()).size() == 2 && now != liveFolders; }));
    EXPECT_EQ(readAt(mounted / "clip.mov", 5, 10).first, shared->source.substr(5, 10));

    ASSERT_TRUE(run("--remove-drive", "Drive not added"));
    EXPECT_FALSE(mountAt(readMountInfo(), mounted.string()));
    EXPECT_FALSE(fs::exists(mounted));
    // Its program has ended and taken its folder along.
    EXPECT_TRUE(waitUntil([&] { return keptFolders() == deadFolders; }));

    // Adding with a program that does not exist, driven inside the test process, must end in a
    // status that tells of the failure and leave the drive not added.
    ProviderMountSettings settings;
    settings.program = "/nonexistent/tarnu-fp";
    settings.root = root;
    DriveDomain broken(std::make_shared<ProviderMountManager>(settings));
    broken.actOnFlags({"tarnu", "--add-drive"});
    EXPECT_TRUE(broken.status().starts_with("Add failed: ")) << broken.status();
    EXPECT_FALSE(broken.isAdded());
}

}  // namespace
}  // namespace tarnu
