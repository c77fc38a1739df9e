// The big-file mover's first walk of a home folder and its live updates, and
// one big file moved into a drive.
//
// Walk: a generated home of TARNU_BENCH_MOVER_FOLDERS folders (default
// 100,000) holding TARNU_BENCH_MOVER_FILES files (default 1,000,000), made
// once under TARNU_BENCH_MOVER_ROOT (default the temporary folder) and kept
// for later runs. Each iteration walks it with a fresh mover, watches
// included, against `find HOME -printf '%s %T@\n'` over the same tree in the
// same iteration (ratio, target at most 1.5); the watches made (watches).
//
// Event: after the walk, a file made in a watched folder until it is listed
// (event_ms, target at most 2000 with the mover's 1 s batching). A tree with
// more folders than /proc/sys/fs/inotify/max_user_watches allows is walked
// unwatched (watching 0) and has no event time.
//
// Move (root and /dev/fuse): a file of TARNU_BENCH_MOVER_MOVE_MIB MiB (default
// 4096) of random bytes in ~/Movies of a home made in the temporary folder,
// moved by the mover into the main drive, mounted at ~/Tarnu by the real
// tarnu-fs through the system mounter, a real upload engine storing it on the
// S3 test server started here: tarnu-store (tests/support/tarnustore.py), or
// moto (tests/support/s3server.py) with TARNU_BENCH_MOVER_STORE=moto, for
// sizes it can hold in memory. Timed: the mover's copy (Copying until the next
// step) and its whole check (Checking until "On Tarnu": the stored object read
// back through the core and compared with the digest taken while copying, and
// the samples through the mount); the upload between the two is not. Baseline,
// in the same run and mount: `cp` of the same original into the drive, then,
// once that copy is uploaded, a `cat` of it back on a fresh mount with the
// chunk cache emptied (cold). The original is dropped from the page cache
// before each copy. Counters: ratio ((copy + check) / (cp + cat), target at
// most 1.1), copy_ms, check_ms, cp_ms, cat_ms, check_cpu_s_per_GB (this
// process during the check: reading, authenticating, decrypting, hashing),
// upload_s (the upload between, for reference), moto (1 when it stored),
// load_1min. Needs about four times the file's size free on the temporary
// folder's disk; everything it made is removed at the end.
//
//   TARNU_BENCH_MOVER_MOVE_MIB=256 bench_mover --benchmark_filter=Move --benchmark_counters_tabular=true; uptime
//   TARNU_BENCH_MOVER_STORE=moto TARNU_BENCH_MOVER_MOVE_MIB=256 bench_mover --benchmark_filter=Move ...
//   bench_mover --benchmark_filter=Move --benchmark_counters_tabular=true; uptime
#include "Tarnu/Mover/Mover.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#if defined(TARNU_FS_PROGRAM) && defined(TARNU_STORE_PROGRAM)
#include <nlohmann/json.hpp>

#include "Tarnu/Mounter/SystemMounter.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "support/MainThread.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"
#include "tests/TarnuMounter/RealMounterSettings.h"
#endif

namespace {

using namespace tarnu;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::size_t setting(const char* name, std::size_t fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

double msSince(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Ten folders under each of the first tenth, so the tree is a few levels deep.
fs::path home() {
    const char* rootSetting = std::getenv("TARNU_BENCH_MOVER_ROOT");
    const fs::path root = rootSetting && *rootSetting ? fs::path(rootSetting) : fs::temp_directory_path();
    const std::size_t folders = setting("TARNU_BENCH_MOVER_FOLDERS", 100'000);
    const std::size_t files = setting("TARNU_BENCH_MOVER_FILES", 1'000'000);
    const fs::path home = root / ("tarnu-bench-mover-" + std::to_string(folders) + "-" + std::to_string(files));
    if (fs::exists(home / ".complete")) return home;
    fs::remove_all(home);
    std::vector<fs::path> made{home};
    fs::create_directories(home);
    for (std::size_t i = 1; i < folders; ++i) {
        made.push_back(made[(i - 1) / 10] / ("folder " + std::to_string(i)));
        fs::create_directory(made.back());
    }
    for (std::size_t i = 0; i < files; ++i) {
        const auto path = made[i % made.size()] / ("file " + std::to_string(i) + ".dat");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)::ftruncate(fd, static_cast<off_t>(i % 4096));
            ::close(fd);
        }
    }
    ::close(::open((home / ".complete").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    return home;
}

void waitFor(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void BM_FirstWalk(benchmark::State& state) {
    const fs::path tree = home();
    double walkMs = 0, findMs = 0, eventMs = 0;
    std::size_t listed = 0;
    bool watching = false;
    int rounds = 0;
    // Both sides read a warm tree: one untimed pass first.
    const std::string command = "find '" + tree.string() + "' -printf '%s %T@\\n' > /dev/null";
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
    for (auto _ : state) {
        auto start = Steady::now();
        if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
        findMs += msSince(start);

        Mover::Environment environment;
        environment.home = tree;
        environment.container = tree / ".container";
        environment.log = [](std::string_view) {};
        Mover mover(nullptr, nullptr, environment);
        start = Steady::now();
        mover.scan(true);
        waitFor([&] { return !mover.scanning(); });
        walkMs += msSince(start);
        listed = mover.localFiles().size();
        watching = mover.watching();
        if (!watching) {
            ++rounds;
            continue;
        }

        const fs::path fresh = tree / "folder 1" / ("fresh " + std::to_string(rounds) + ".dat");
        start = Steady::now();
        ::close(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        // Looked for once per replaced list, not on every turn of the loop.
        bool found = false;
        QObject::connect(&mover, &Mover::localFilesAtChanged, [&] {
            for (const auto& file : mover.localFiles())
                if (file.url == fresh) found = true;
        });
        waitFor([&] { return found; });
        eventMs += msSince(start);
        fs::remove(fresh);
        ++rounds;
    }
    state.counters["walk_ms"] = walkMs / rounds;
    state.counters["find_ms"] = findMs / rounds;
    state.counters["ratio"] = walkMs / findMs;
    state.counters["event_ms"] = eventMs / rounds;
    state.counters["files"] = static_cast<double>(listed);
    // 0 when the system's max_user_watches is below the tree's folders: the
    // mover then walks every 600 s instead, and no event time is measured.
    state.counters["watching"] = watching ? 1 : 0;
}
BENCHMARK(BM_FirstWalk)->Unit(benchmark::kMillisecond)->Iterations(3);

#if defined(TARNU_FS_PROGRAM) && defined(TARNU_STORE_PROGRAM)
constexpr std::uint64_t MiB = 1'048'576;

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto value = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return value(usage.ru_utime) + value(usage.ru_stime);
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Random bytes, written and synced, then dropped from the page cache so the
// copies read them from the disk alike.
void writeOriginal(const fs::path& file, std::uint64_t size) {
    fs::create_directories(file.parent_path());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot make the original");
    std::mt19937_64 random(11);
    std::vector<std::uint64_t> block(MiB / 8);
    for (std::uint64_t done = 0; done < size; done += MiB) {
        for (auto& word : block) word = random();
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(MiB, size - done));
        if (::write(fd, block.data(), length) != static_cast<ssize_t>(length))
            throw std::runtime_error("cannot write the original");
    }
    ::fsync(fd);
    ::close(fd);
}

void dropFromPageCache(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// The S3 test server for this run, stopped and its state folder removed
// when it goes: tarnu-store (tests/support/tarnustore.py), or moto's two
// servers (tests/support/s3server.py) when TARNU_BENCH_MOVER_STORE is
// "moto". moto assembles a multipart object in memory, several times over:
// a 4 GiB object outgrew this machine's 23 GB, hence tarnu-store first.
class S3Servers {
  public:
    explicit S3Servers(const fs::path& state) : state_(state) {
        const char* choice = std::getenv("TARNU_BENCH_MOVER_STORE");
        moto_ = choice && std::string_view(choice) == "moto";
        const std::string command = moto_
                                        ? std::string(TARNU_PYTHON) + " " + TARNU_S3SERVER + " start " + quoted(state_)
                                        : std::string(TARNU_PYTHON) + " " + TARNU_TARNUSTORE + " start " +
                                              quoted(state_) + " " + quoted(TARNU_STORE_PROGRAM);
        if (std::system(command.c_str()) != 0) throw std::runtime_error("the S3 test server did not start");
        started_ = true;
        ::setenv("TARNU_S3SERVER_STATE", state_.c_str(), 1);
    }
    ~S3Servers() {
        if (started_)
            std::system((std::string(TARNU_PYTHON) + " " + (moto_ ? TARNU_S3SERVER : TARNU_TARNUSTORE) + " stop " +
                         quoted(state_))
                            .c_str());
    }
    S3Servers(const S3Servers&) = delete;
    S3Servers& operator=(const S3Servers&) = delete;
    bool moto() const { return moto_; }

  private:
    fs::path state_;
    bool moto_ = false;
    bool started_ = false;
};

// A person's home and container with the main drive connected at ~/Tarnu by
// the real tarnu-fs, and the upload engine driven as its own timer would.
struct MoveWorld {
    test::TemporaryFolder folder;
    fs::path home = folder.path() / "home";
    fs::path container = folder.path() / "container";
    fs::path mountPoint = home / "Tarnu";
    test::ScopedEnvironment homeVariable{"HOME", home.string()};
    test::ScopedEnvironment containerVariable{"TARNU_CONTAINER", container.string()};
    test::ScopedEnvironment dataHome{"XDG_DATA_HOME", (home / ".local" / "share").string()};
    S3Servers servers{folder.path() / "s3"};
    QObject owner;
    std::unique_ptr<SystemMounter> mounter;
    std::unique_ptr<UploadEngine> engine;
    QTimer ticker;

    MoveWorld() {
        fs::create_directories(home);
        fs::create_directories(container);
        SharedKeychain keychain(container);
        const auto master = SymmetricKey::generate();
        keychain.write(Bytes(master.bytes().begin(), master.bytes().end()), personalKeyAccount);
        const auto credentials = test::S3TestServer::get().presignCredentialsInNewBucket();
        keychain.write(asBytes(nlohmann::json(credentials).dump()), "r2-credentials");
        mounter =
            std::make_unique<SystemMounter>(&owner, test::realMounterSettings(TARNU_FS_PROGRAM, folder.path(), home));
        UploadEngine::Environment environment;
        environment.container = container;
        environment.clocks = false;
        engine = std::make_unique<UploadEngine>(std::move(environment));
        ticker.setInterval(200);
        QObject::connect(&ticker, &QTimer::timeout, [this] {
            if (!engine->busyWorkers() && engine->runningCount() == 0) engine->tick();
        });
        ticker.start();
    }
    ~MoveWorld() {
        ticker.stop();
        engine.reset();
        if (mounter) test::unmountAndWait({mountPoint});
        mounter.reset();
        QCoreApplication::processEvents();
    }

    bool connect() {
        bool finished = false;
        mounter->connect([&] { finished = true; });
        return test::runUntil([&] { return finished; }, std::chrono::seconds(120)) &&
               mounter->state().mountedAt() == mountPoint;
    }
    bool eject() {
        bool finished = false;
        mounter->ejectMain([&] { finished = true; });
        return test::runUntil([&] { return finished; }, std::chrono::seconds(120)) && !mounter->isMounted();
    }
    // The top-level entry of this name is uploaded.
    bool uploaded(const std::string& name) const {
        auto catalog = DriveCatalog::load(DriveScope::main);
        for (const auto& entry : catalog ? catalog->entries : std::vector<DriveEntry>{})
            if (entry.name == name && !entry.parentId) return entry.state == DriveEntry::State::uploaded;
        return false;
    }
};

// Runs the main-thread event loop, waiting for events rather than spinning
// (a spinning loop would take a core from the copies measured), until
// `done` holds; false after `limit`.
bool serveUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = Steady::now() + limit;
    while (!done()) {
        if (Steady::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Runs `command` through the shell while the event loop goes on, so the
// upload engine works during the baseline as it does during the mover's
// copy; true when it exited with 0.
bool runServing(const std::string& command) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (exited < 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    bool finished = false;
    QSocketNotifier notifier(exited, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] { finished = true; });
    serveUntil([&] { return finished; }, std::chrono::hours(24));
    ::close(exited);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Mover::Candidate candidateOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    const auto since =
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::microseconds(info.st_mtim.tv_nsec / 1000);
    return {
        path, static_cast<std::uint64_t>(info.st_size),
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since))};
}

void BM_MoveBigFile(benchmark::State& state) {
    if (auto why = test::whyNoMounts(TARNU_FS_PROGRAM)) {
        state.SkipWithError(why->c_str());
        return;
    }
    const std::uint64_t size = setting("TARNU_BENCH_MOVER_MOVE_MIB", 4096) * MiB;
    // The original, two staged copies, the store's parts and its object.
    if (fs::space(fs::temp_directory_path()).available < 5 * size) {
        state.SkipWithError("not enough free disk for the move");
        return;
    }
    const auto seconds = std::chrono::seconds(600 + size / (5 * MiB));
    double copyMs = 0, checkMs = 0, cpMs = 0, catMs = 0, checkCPU = 0, uploadS = 0;
    bool storeIsMoto = false;
    for (auto _ : state) {
        MoveWorld world;
        storeIsMoto = world.servers.moto();
        if (!world.connect()) {
            state.SkipWithError("the main drive did not mount");
            return;
        }
        const fs::path original = world.home / "Movies" / "big.mov";
        writeOriginal(original, size);

        // The baseline: cp into the mount; once uploaded, a cold cat back.
        dropFromPageCache(original);
        auto start = Steady::now();
        if (!runServing("cp " + quoted(original) + " " + quoted(world.mountPoint / "baseline.mov"))) {
            state.SkipWithError("cp into the mount failed");
            return;
        }
        cpMs = msSince(start);
        if (!serveUntil([&] { return world.uploaded("baseline.mov"); }, seconds)) {
            state.SkipWithError("the baseline copy was not uploaded");
            return;
        }
        if (!world.eject()) {
            state.SkipWithError("the drive did not eject");
            return;
        }
        fs::remove_all(world.container / "Library" / "Caches" / "TarnuChunks");
        if (!world.connect()) {
            state.SkipWithError("the main drive did not mount again");
            return;
        }
        start = Steady::now();
        if (!runServing("cat " + quoted(world.mountPoint / "baseline.mov") + " > /dev/null")) {
            state.SkipWithError("cat of the stored copy failed");
            return;
        }
        catMs = msSince(start);
        fs::remove(world.mountPoint / "baseline.mov");

        // The mover: when each step was first seen.
        Mover::Environment environment;
        environment.home = world.home;
        environment.container = world.container;
        environment.log = [](std::string_view) {};
        // Polled often, so the end of the copy and the start of the check
        // are seen within a few milliseconds.
        environment.uploadPoll = std::chrono::milliseconds(20);
        Mover mover(world.mounter.get(), world.engine.get(), environment);
        std::map<Mover::Step::Kind, Steady::time_point> firstSeen;
        double cpuAtCheck = 0;
        QObject::connect(&mover, &Mover::itemsChanged, [&] {
            for (const auto& item : mover.items()) {
                if (firstSeen.contains(item.step.kind)) continue;
                firstSeen[item.step.kind] = Steady::now();
                if (item.step.kind == Mover::Step::Kind::checking) cpuAtCheck = cpuSeconds();
                if (item.step.kind == Mover::Step::Kind::moved) checkCPU = cpuSeconds() - cpuAtCheck;
            }
        });
        dropFromPageCache(original);
        mover.move({candidateOf(original)});
        if (!serveUntil([&] { return !mover.isMoving(); }, seconds) || mover.items().empty() ||
            mover.items().front().step != Mover::Step::moved()) {
            const std::string why =
                mover.items().empty() ? "nothing moved" : "the move ended: " + mover.items().front().step.label();
            state.SkipWithError(why.c_str());
            return;
        }
        using Kind = Mover::Step::Kind;
        const auto copyEnd =
            firstSeen.contains(Kind::uploading) ? firstSeen[Kind::uploading] : firstSeen[Kind::checking];
        auto ms = [](Steady::time_point from, Steady::time_point to) {
            return std::chrono::duration<double, std::milli>(to - from).count();
        };
        copyMs = ms(firstSeen[Kind::copying], copyEnd);
        checkMs = ms(firstSeen[Kind::checking], firstSeen[Kind::moved]);
        uploadS = ms(copyEnd, firstSeen[Kind::checking]) / 1000;
        fs::remove(world.mountPoint / "Movies" / "big.mov");
        fs::remove(original);
    }
    state.counters["ratio"] = (copyMs + checkMs) / (cpMs + catMs);
    state.counters["copy_ms"] = copyMs;
    state.counters["check_ms"] = checkMs;
    state.counters["cp_ms"] = cpMs;
    state.counters["cat_ms"] = catMs;
    state.counters["check_cpu_s_per_GB"] = checkCPU / (static_cast<double>(size) / 1e9);
    state.counters["upload_s"] = uploadS;
    state.counters["MiB"] = static_cast<double>(size / MiB);
    state.counters["moto"] = storeIsMoto ? 1 : 0;
    double load[1] = {0};
    if (::getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
}
BENCHMARK(BM_MoveBigFile)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
