// Many small files through a real mount of the product: tarnu-fs serving the
// main drive of a container made here, a real upload engine storing what it
// stages on tarnu-store on loopback (signed requests, the store's own keys),
// on its own clocks as in the application (a pass every two seconds, early
// passes while the files found keep it busy and once the volume took the
// last records), its work told by the terminal's report (UploadReport),
// looked at every two seconds and at the engine's news as the terminal does.
//
// Copy: 1,000 files of 4-100 KiB of random bytes (TARNU_BENCH_SMALLFILES_FILES,
// in ten folders) copied with `cp -r` into a new folder of the mount, timed
// from the start of `cp` until the report says "All files are uploaded."
// after `cp` ended (copy_s; cp_s is `cp` alone, stored_s the rest: the
// uploader runs at most eight uploads of such small files at once; a copied
// file catalog.json does not list as uploaded at that line counts in
// not_stored_at_line, which must be 0). Baseline, alternated with it
// in the same run and store: the same files PUT 8 at a time by the
// product's store client (put_s). Before a ratio is printed every PUT is read back with a GET and
// every copied file through the mount, and both compared byte for byte with
// the originals. ratio = copy_s / put_s (median of the rounds, target at most
// 4); tarnu_fs_cpu_ms_per_file; rm_s: `rm -r` of one copied folder (target at
// most 2 s).
//
// Small writes: `dd bs=8k` of TARNU_BENCH_SMALLFILES_DD_MIB MiB (default 256)
// with conv=fsync, TARNU_BENCH_SMALLFILES_DD_ROUNDS times (default 5), into
// the mount, onto the local disk beside it and through a plain FUSE
// passthrough onto that disk (bench-passthrough-fs -w, requests bounded as
// tarnu-fs's are), alternated. dd_ratio = mount MB/s over local MB/s (target
// at least 0.5); dd_over_passthrough = mount over passthrough, the share of
// what FUSE alone allows, since every 8 KiB write is a request of its own;
// dd_tarnu_fs_cpu_ms_per_MiB: tarnu-fs's CPU time during the mount's dd.
//
// Create cost: two drives whose catalogues hold 1,000 and 100,000 stored
// entries, each mounted on its own, alternated; 500 files created, written
// (4 KiB) and closed in a folder of each per round (create_us_1k,
// create_us_100k: mean per file; create_ratio = 100k over 1k, target at
// most 2).
//
// TARNU_BENCH_SMALLFILES_ONLY=dd leaves the copies out (and `rm -r`).
//
// Needs root (the mount), /dev/fuse and fusermount3. Everything lives in a
// temporary folder removed at the end.
//
//   bench_smallfiles --benchmark_counters_tabular=true; uptime
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifndef TARNU_PASSTHROUGH_PROGRAM
#define TARNU_PASSTHROUGH_PROGRAM "bench-passthrough-fs"
#endif

#if defined(TARNU_FS_PROGRAM) && defined(TARNU_STORE_PROGRAM)
#include <nlohmann/json.hpp>

#include "Tarnu/App/UploadReport.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCrypto/UUID.h"
#include "bench/FusePassthrough.h"
#include "bench/Measures.h"
#include "bench/StoreProcess.h"
#endif

namespace {

#if defined(TARNU_FS_PROGRAM) && defined(TARNU_STORE_PROGRAM)
namespace fs = std::filesystem;
using namespace tarnu;
using Steady = std::chrono::steady_clock;
using bench::loadAverage;
using bench::median;
using bench::quoted;
using bench::readWhole;
using bench::setting;

double secondsSince(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

// Runs the main-thread event loop, waiting for events rather than spinning,
// until `done` holds; false after `limit`. `done` is asked every 20 ms, not
// after every event; it must be cheap.
bool serveUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    constexpr auto every = std::chrono::milliseconds(20);
    const auto deadline = Steady::now() + limit;
    QTimer poke;  // wakes the loop when `done` is due
    poke.start(every);
    for (auto asked = Steady::time_point{};; QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents)) {
        if (Steady::now() - asked < every) continue;
        if (done()) return true;
        asked = Steady::now();
        if (asked > deadline) return false;
    }
}

// Runs `command` through the shell while the event loop goes on, so the
// upload engine works during the copy; true when it exited with 0. `took`,
// when given, gets the time from the fork to the command's exit, seen by a
// thread of its own: the loop may be in the engine's work when the command
// ends, and that wait is not the command's.
bool runServing(const std::string& command, double* took = nullptr) {
    const auto started = Steady::now();
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    int status = 0;
    if (exited < 0) {
        ::waitpid(child, &status, 0);
        if (took) *took = secondsSince(started);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::atomic<bool> finished{false};
    Steady::time_point endedAt;
    std::thread waiter([&] {
        pollfd ready{exited, POLLIN, 0};
        while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
        }
        endedAt = Steady::now();
        finished = true;
    });
    serveUntil([&] { return finished.load(); }, std::chrono::hours(1));
    waiter.join();
    ::close(exited);
    ::waitpid(child, &status, 0);
    if (took) *took = std::chrono::duration<double>(endedAt - started).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// One serving tarnu-fs over the container in TARNU_CONTAINER, from mount to
// unmount.
class Mount {
  public:
    Mount(const fs::path& source, const fs::path& mountPoint) : mountPoint_(mountPoint) {
        fs::create_directories(source);
        fs::create_directories(mountPoint);
        // TARNU_BENCH_TARNU_FS runs another build's tarnu-fs under the same
        // benchmark, for figures of two trees taken side by side.
        const char* program = std::getenv("TARNU_BENCH_TARNU_FS");
        shell(std::string(program && *program ? program : TARNU_FS_PROGRAM) + " " + quoted(source) + " " +
              quoted(mountPoint));
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string cmdline = readWhole(entry.path() / "cmdline");
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            if (cmdline.find("tarnu-fs") != std::string::npos && cmdline.find(mountPoint.string()) != std::string::npos)
                pid_ = std::atoi(entry.path().filename().c_str());
        }
        if (pid_ <= 0) throw std::runtime_error("no tarnu-fs serves the mount");
    }
    ~Mount() {
        std::system(("fusermount3 -u " + quoted(mountPoint_)).c_str());
        for (int attempt = 0; attempt < 600 && ::kill(pid_, 0) == 0; ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    // User and system CPU seconds of tarnu-fs so far.
    double cpuSeconds() const {
        std::string stat = readWhole("/proc/" + std::to_string(pid_) + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        double total = 0;
        for (int i = 3; fields >> field; ++i)
            if (i == 14 || i == 15) total += std::stod(field);
        return total / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

  private:
    fs::path mountPoint_;
    pid_t pid_ = -1;
};

const fs::path root = fs::temp_directory_path() / ("tarnu-bench-smallfiles-" + UUID::random().lowercased());

// The plain FUSE passthrough, writable, over root/passthrough-files at
// root/passthrough for its life.
struct Passthrough : bench::FusePassthrough {
    Passthrough() : FusePassthrough(made(root / "passthrough-files"), root / "passthrough", true) {}
    static fs::path made(const fs::path& folder) {
        fs::create_directories(folder);
        return folder;
    }
};

struct Original {
    fs::path relative;
    std::string bytes;
};

// The files to copy: random sizes of 4-100 KiB in ten folders, written once.
std::vector<Original> makeOriginals(const fs::path& folder, std::size_t count) {
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::size_t> size(4 * 1024, 100 * 1024);
    std::vector<Original> made;
    for (std::size_t i = 0; i < count; ++i) {
        Original original;
        original.relative = fs::path("part" + std::to_string(i % 10)) / ("file" + std::to_string(i) + ".bin");
        original.bytes.resize(size(random));
        for (auto& byte : original.bytes) byte = static_cast<char>(random());
        fs::create_directories((folder / original.relative).parent_path());
        std::ofstream(folder / original.relative, std::ios::binary) << original.bytes;
        made.push_back(std::move(original));
    }
    shell("sync");
    return made;
}

// The main drive mounted by tarnu-fs, stored by a real upload engine on
// tarnu-store.
struct World {
    fs::path container = root / "container";
    fs::path mountPoint = root / "mnt";
    bench::StoreProcess store{root / "store"};
    std::unique_ptr<Mount> mount;
    std::unique_ptr<UploadEngine> engine;
    // The terminal's report and its looks.
    UploadReport report;
    QTimer poll;
    bool lookQueued = false;
    // When the report said "All files are uploaded.", each time.
    std::vector<Steady::time_point> allUploaded;

    World() {
        fs::create_directories(container);
        ::setenv("TARNU_CONTAINER", container.c_str(), 1);
        SharedKeychain keychain(container);
        const auto master = SymmetricKey::generate();
        keychain.write(Bytes(master.bytes().begin(), master.bytes().end()), personalKeyAccount);
        const std::string credentials = nlohmann::json(store.credentials()).dump();
        keychain.write(Bytes(credentials.begin(), credentials.end()), "r2-credentials");
        mount = std::make_unique<Mount>(root / "source", mountPoint);
        UploadEngine::Environment environment;
        environment.container = container;
        engine = std::make_unique<UploadEngine>(std::move(environment));
        poll.setInterval(2000);
        QObject::connect(&poll, &QTimer::timeout, [this] { look(); });
        poll.start();
        engine->onActivityChanged = [this] {
            if (lookQueued) return;
            lookQueued = true;
            QTimer::singleShot(0, [this] {
                lookQueued = false;
                look();
            });
        };
    }
    ~World() {
        poll.stop();
        engine->onActivityChanged = nullptr;
        engine.reset();
        mount.reset();
    }

    void look() {
        for (const auto& line : report.update(engine->activity(), UploadReport::Clock::now()))
            if (line == "All files are uploaded.") allUploaded.push_back(Steady::now());
    }
    bool saidAllUploadedAfter(Steady::time_point after, Steady::time_point& at) const {
        for (const auto& said : allUploaded)
            if (said >= after) {
                at = said;
                return true;
            }
        return false;
    }

    // Every file under the top-level folder `top` of the drive is uploaded.
    std::size_t uploadedUnder(const std::string& top) const {
        auto catalog = DriveCatalog::load(DriveScope::main);
        if (!catalog) return 0;
        std::optional<UUID> topId;
        for (const auto& entry : catalog->entries)
            if (entry.name == top && !entry.parentId && entry.state == DriveEntry::State::folder) topId = entry.fileId;
        if (!topId) return 0;
        std::set<UUID> folders{*topId};
        for (const auto& entry : catalog->entries)
            if (entry.state == DriveEntry::State::folder && entry.parentId && folders.contains(*entry.parentId))
                folders.insert(entry.fileId);
        std::size_t uploaded = 0;
        for (const auto& entry : catalog->entries)
            if (entry.state == DriveEntry::State::uploaded && entry.parentId && folders.contains(*entry.parentId))
                ++uploaded;
        return uploaded;
    }
};

// The originals PUT 8 at a time by the product's store client, then each read
// back and compared; answers the seconds of the PUTs.
double putAll(const R2Credentials& credentials, const std::vector<Original>& originals, const std::string& prefix) {
    R2Client client(credentials);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (std::size_t i = next++; i < originals.size(); i = next++) {
            try {
                const auto& bytes = originals[i].bytes;
                client.putObject(prefix + originals[i].relative.string(),
                                 ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
            } catch (const std::exception&) {
                failed = true;
            }
        }
    };
    auto start = Steady::now();
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i) threads.emplace_back(work);
    }
    double took = secondsSince(start);
    if (failed) throw std::runtime_error("a PUT failed");
    for (const auto& original : originals) {
        auto stored = client.getObject(prefix + original.relative.string(), std::nullopt);
        if (stored.kind != StoredObject::Kind::found ||
            std::string(stored.data.begin(), stored.data.end()) != original.bytes)
            throw std::runtime_error("a PUT object reads back wrong: " + original.relative.string());
    }
    return took;
}

void BM_SmallFilesCopy(benchmark::State& state) {
    if (::geteuid() != 0 || !fs::exists("/dev/fuse")) {
        state.SkipWithError("needs root and /dev/fuse");
        return;
    }
    const std::size_t count = setting("TARNU_BENCH_SMALLFILES_FILES", 1000);
    const std::size_t rounds = setting("TARNU_BENCH_SMALLFILES_ROUNDS", 3);
    const std::size_t ddMiB = setting("TARNU_BENCH_SMALLFILES_DD_MIB", 256);
    // Each dd is short, so its figures are medians of several.
    const std::size_t ddRounds = setting("TARNU_BENCH_SMALLFILES_DD_ROUNDS", 5);
    std::vector<double> copies, cps, stored, puts, ratios, cpuPerFile, ddMount, ddLocal, ddPassthrough, ddCpuPerMiB;
    double rmSeconds = 0;
    std::size_t notStoredAtLine = 0;
    const char* only = std::getenv("TARNU_BENCH_SMALLFILES_ONLY");
    const bool copiesWanted = !(only && std::string_view(only) == "dd");
    double loadBefore = loadAverage();
    for (auto _ : state) {
        const fs::path source = root / "originals";
        auto originals = makeOriginals(source, count);
        World world;
        for (std::size_t round = 0; copiesWanted && round < rounds; ++round) {
            double put = putAll(world.store.credentials(), originals, "plain/" + std::to_string(round) + "/");
            const std::string top = "copy" + std::to_string(round);
            double cpu = world.mount->cpuSeconds();
            auto start = Steady::now();
            double cp = 0;
            if (!runServing("cp -r " + quoted(source) + " " + quoted(world.mountPoint / top), &cp))
                throw std::runtime_error("cp into the mount failed");
            const auto copied = start + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(cp));
            Steady::time_point storedAt;
            if (!serveUntil([&] { return world.saidAllUploadedAfter(copied, storedAt); }, std::chrono::minutes(10)))
                throw std::runtime_error("the report never said the copied files are uploaded");
            notStoredAtLine += count - world.uploadedUnder(top);
            double copy = std::chrono::duration<double>(storedAt - start).count();
            cpuPerFile.push_back((world.mount->cpuSeconds() - cpu) * 1000 / static_cast<double>(count));
            for (const auto& original : originals)
                if (readWhole(world.mountPoint / top / original.relative) != original.bytes)
                    throw std::runtime_error("a copied file reads back wrong: " + original.relative.string());
            // Each round on its own line, as a median hides the worst one.
            std::fprintf(stderr, "round %zu: copy_s %.3f cp_s %.3f stored_s %.3f put_s %.3f ratio %.2f\n", round, copy,
                         cp, copy - cp, put, copy / put);
            copies.push_back(copy);
            cps.push_back(cp);
            stored.push_back(copy - cp);
            puts.push_back(put);
            ratios.push_back(copy / put);
        }
        if (copiesWanted && !runServing("rm -r " + quoted(world.mountPoint / "copy0"), &rmSeconds))
            throw std::runtime_error("rm -r failed");

        Passthrough passthrough;
        const fs::path local = root / "local.bin";
        const fs::path through = passthrough.at() / "dd.bin";
        const fs::path mounted = world.mountPoint / "dd.bin";
        for (std::size_t round = 0; round < ddRounds; ++round) {
            for (const auto& target : {local, through, mounted}) {
                double took = 0;
                const double cpu = world.mount->cpuSeconds();
                if (!runServing("dd if=/dev/zero of=" + quoted(target) + " bs=8k count=" + std::to_string(ddMiB * 128) +
                                    " conv=fsync status=none",
                                &took))
                    throw std::runtime_error("dd failed");
                double rate = static_cast<double>(ddMiB) * 1.048576 / took;
                if (fs::file_size(target) != ddMiB << 20) throw std::runtime_error("dd wrote a short file");
                (target == local ? ddLocal : target == through ? ddPassthrough : ddMount).push_back(rate);
                if (target == mounted)
                    ddCpuPerMiB.push_back((world.mount->cpuSeconds() - cpu) * 1000 / static_cast<double>(ddMiB));
                fs::remove(target);
            }
        }
    }
    state.counters["ratio"] = median(ratios);
    state.counters["copy_s"] = median(copies);
    state.counters["cp_s"] = median(cps);
    state.counters["stored_s"] = median(stored);
    state.counters["not_stored_at_line"] = static_cast<double>(notStoredAtLine);
    state.counters["put_s"] = median(puts);
    state.counters["tarnu_fs_cpu_ms_per_file"] = median(cpuPerFile);
    state.counters["rm_s"] = rmSeconds;
    state.counters["dd_mount_MBps"] = median(ddMount);
    state.counters["dd_local_MBps"] = median(ddLocal);
    state.counters["dd_ratio"] = median(ddMount) / median(ddLocal);
    state.counters["dd_passthrough_MBps"] = median(ddPassthrough);
    state.counters["dd_over_passthrough"] = median(ddMount) / median(ddPassthrough);
    state.counters["dd_tarnu_fs_cpu_ms_per_MiB"] = median(ddCpuPerMiB);
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = loadAverage();
}
BENCHMARK(BM_SmallFilesCopy)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// A container whose main drive's catalogue holds `entries` stored files.
void seedDrive(const fs::path& container, std::size_t entries) {
    fs::create_directories(container);
    ::setenv("TARNU_CONTAINER", container.c_str(), 1);
    std::vector<DriveEntry> list;
    list.reserve(entries);
    auto now = std::chrono::system_clock::now();
    for (std::size_t i = 0; i < entries; ++i) {
        auto entry = DriveEntry::newFile(UUID::random(), "stored" + std::to_string(i) + ".jpg", std::nullopt, now);
        entry.state = DriveEntry::State::uploaded;
        entry.size = 123'456;
        entry.version = 2;
        entry.contentId = UUID::random();
        list.push_back(std::move(entry));
    }
    if (!DriveCatalog{std::move(list)}.save(DriveScope::main)) throw std::runtime_error("cannot seed the catalogue");
}

// Mean microseconds per file for `count` files created, written and closed.
double createFiles(const fs::path& folder, std::size_t count) {
    fs::create_directories(folder);
    const std::string block(4096, 'x');
    auto start = Steady::now();
    for (std::size_t i = 0; i < count; ++i) {
        auto name = folder / ("new" + std::to_string(i) + ".txt");
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            throw std::runtime_error("cannot create " + name.string());
        ::close(fd);
    }
    double took = secondsSince(start) * 1e6 / static_cast<double>(count);
    for (std::size_t i = 0; i < count; ++i)
        if (fs::file_size(folder / ("new" + std::to_string(i) + ".txt")) != block.size())
            throw std::runtime_error("a created file has the wrong size");
    return took;
}

void BM_CreateCost(benchmark::State& state) {
    if (::geteuid() != 0 || !fs::exists("/dev/fuse")) {
        state.SkipWithError("needs root and /dev/fuse");
        return;
    }
    const std::size_t count = setting("TARNU_BENCH_SMALLFILES_CREATES", 500);
    std::map<std::size_t, std::vector<double>> perSize;
    std::map<std::size_t, double> cpuPerFile;
    double loadBefore = loadAverage();
    for (auto _ : state) {
        for (std::size_t size : {1'000u, 100'000u}) seedDrive(root / ("drive" + std::to_string(size)), size);
        for (int round = 0; round < 3; ++round) {
            for (std::size_t size : {1'000u, 100'000u}) {
                const auto container = root / ("drive" + std::to_string(size));
                ::setenv("TARNU_CONTAINER", container.c_str(), 1);
                const auto mountPoint = root / ("mnt" + std::to_string(size));
                Mount mount(root / ("source" + std::to_string(size)), mountPoint);
                double cpu = mount.cpuSeconds();
                perSize[size].push_back(createFiles(mountPoint / ("round" + std::to_string(round)), count));
                cpuPerFile[size] = (mount.cpuSeconds() - cpu) * 1e6 / static_cast<double>(count);
            }
        }
    }
    state.counters["create_us_1k"] = median(perSize[1'000]);
    state.counters["create_us_100k"] = median(perSize[100'000]);
    state.counters["create_ratio"] = median(perSize[100'000]) / median(perSize[1'000]);
    state.counters["cpu_us_per_create_1k"] = cpuPerFile[1'000];
    state.counters["cpu_us_per_create_100k"] = cpuPerFile[100'000];
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = loadAverage();
}
BENCHMARK(BM_CreateCost)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
#if defined(TARNU_FS_PROGRAM) && defined(TARNU_STORE_PROGRAM)
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
#endif
    return 0;
}
