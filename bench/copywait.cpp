// What a person waits for after a copy into the drive: the built program
// started as scripts/start starts it (terminal mode with --passphrase-file, a
// fresh home of its own, its own tarnu-store and tarnu-service on loopback),
// timed from the start of `cp` into the mounted drive to the moment the
// terminal says "All files are uploaded.". The program's own pass timing,
// its own report; nothing here ticks it.
//
// CopyWaitBig: one 1 GiB file of random bytes (TARNU_BENCH_COPYWAIT_MIB).
// Baseline, alternated with it round by round: one plain signed PUT of the
// same bytes (already in memory) to the same store with the store's own
// keys. ratio = put_s / copy_s (median of the rounds; target at least 0.8).
//
// CopyWaitSmall: 1,000 files of 4-64 KiB of random bytes in ten folders
// (TARNU_BENCH_COPYWAIT_FILES), `cp -r` into a new folder of the drive.
// Baseline, alternated: the same files PUT 8 at a time by the product's store
// client on kept connections. ratio = copy_s / put_s (target at most 4).
//
// Each round's copy is read back through the mount once the terminal said
// the files are uploaded (their staged copies are gone by then, so the bytes
// come from the store) and compared with the originals, and every baseline
// object is read back with a GET and compared, before any figure is given;
// the catalogue is read right after the terminal's line, and a file it does
// not list as stored counts in not_stored_at_line (it must be 0). A line said
// while `cp` still ran is counted in early_lines and not taken. Counters per
// benchmark: copy_s and put_s (medians), cp_s (the copy command alone), ratio,
// cpu_s (the program's processes: tarnu, tarnu-fs, tarnu-store, tarnu-service,
// per GiB or per 1,000 files) against put_cpu_s (this process and the store
// over the PUTs), load_before and load_after (1-minute load average). Every
// wait is bounded (TARNU_BENCH_COPYWAIT_LIMIT seconds, default 300).
//
// TARNU_BENCH_COPYWAIT_BUILD=DIR runs the programs of another build tree.
//
// Needs root or FUSE access (the mount), fusermount3 and the built programs
// (tarnu, tarnu-fs, tarnu-store, tarnu-service). Runs in a temporary folder
// removed at the end.
//
//   flock /tmp/bench.lock taskset -c 10-14 build-bench/bench/bench_copywait --benchmark_counters_tabular=true
//   uptime
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(TARNU_SOURCE_DIR) && defined(TARNU_BUILD_DIR)
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/ObjectStore/SigV4.h"
#include "bench/Measures.h"
#endif

namespace {

#if defined(TARNU_SOURCE_DIR) && defined(TARNU_BUILD_DIR)
namespace fs = std::filesystem;
using namespace tarnu;
using Steady = std::chrono::steady_clock;
using bench::loadAverage;
using bench::median;
using bench::readWhole;
using bench::setting;

std::chrono::seconds limit() { return std::chrono::seconds(setting("TARNU_BENCH_COPYWAIT_LIMIT", 300)); }

double seconds(Steady::duration span) { return std::chrono::duration<double>(span).count(); }

// Runs `argv` and waits for it, bounded; true when it exited with 0.
bool run(const std::vector<std::string>& argv, std::chrono::seconds bound) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    const auto deadline = Steady::now() + bound;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (Steady::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// User and system CPU seconds of every process whose command line names
// `root`: the program's processes all run with paths under its home
// (tarnu-store, tarnu-service and tarnu-fs in sessions of their own).
double cpuUnder(const fs::path& root) {
    double total = 0;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return 0;
    while (auto* entry = ::readdir(proc.get())) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        const fs::path folder = fs::path("/proc") / entry->d_name;
        if (readWhole(folder / "cmdline").find(root.string()) == std::string::npos) continue;
        const std::string stat = readWhole(folder / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // After the command: state, ppid, ..., utime (the 14th field), stime.
        std::istringstream rest(stat.substr(close + 2));
        std::vector<std::string> fields;
        for (std::string field; rest >> field;) fields.push_back(field);
        if (fields.size() < 13) continue;
        total += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
    }
    return total;
}

double ownCPU() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The program's store: the tarnu-store whose command line names `root`
// (its CPU is the baseline's other half).
std::optional<pid_t> storeProcess(const fs::path& root) {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return std::nullopt;
    while (auto* entry = ::readdir(proc.get())) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        const fs::path folder = fs::path("/proc") / entry->d_name;
        const std::string stat = readWhole(folder / "stat");
        if (stat.find("(tarnu-store)") == std::string::npos) continue;
        if (readWhole(folder / "cmdline").find(root.string()) == std::string::npos) continue;
        return static_cast<pid_t>(std::stol(entry->d_name));
    }
    return std::nullopt;
}

double processCPU(pid_t pid) {
    const std::string stat = readWhole(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    if (fields.size() < 13) return 0;
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The program as a person starts it, in a home of its own, with what its
// terminal says read line by line as it comes.
class Program {
  public:
    explicit Program(const fs::path& root) : root_(root) {
        home_ = root_ / "home";
        fs::create_directories(home_);
        const fs::path passphrase = root_ / "passphrase";
        {
            std::ofstream out(passphrase);
            out << "a passphrase of this benchmark\n";
        }
        fs::permissions(passphrase, fs::perms::owner_read | fs::perms::owner_write);
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            ::dup2(pipe[1], 1);
            ::dup2(pipe[1], 2);
            for (const char* name :
                 {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME", "DISPLAY",
                  "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "TARNU_CONTAINER"})
                ::unsetenv(name);
            ::setenv("HOME", home_.c_str(), 1);
            const std::string start = std::string(TARNU_SOURCE_DIR) + "/scripts/start";
            // TARNU_BENCH_COPYWAIT_BUILD runs another build's programs, for
            // figures of two trees taken the same way.
            const char* other = std::getenv("TARNU_BENCH_COPYWAIT_BUILD");
            const std::string build = other && *other ? other : TARNU_BUILD_DIR;
            ::execl(start.c_str(), "start", build.c_str(), "--passphrase-file", passphrase.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipe[1]);
        reader_ = std::thread([this, fd = pipe[0]] { read(fd); });
    }
    ~Program() { stop(); }

    void stop() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            const auto deadline = Steady::now() + std::chrono::seconds(60);
            int status = 0;
            while (::waitpid(pid_, &status, WNOHANG) == 0 && Steady::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
    }

    pid_t session() const { return pid_; }
    const fs::path& home() const { return home_; }

    // The time of the first line after `after` that holds `text`; nothing
    // once `bound` passed.
    std::optional<Steady::time_point> waitFor(const std::string& text, Steady::time_point after,
                                              std::chrono::seconds bound) {
        std::unique_lock lock(mutex_);
        const auto deadline = Steady::now() + bound;
        for (;;) {
            for (const auto& [at, line] : lines_)
                if (at >= after && line.find(text) != std::string::npos) return at;
            if (ended_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
                for (const auto& [at, line] : lines_)
                    if (at >= after && line.find(text) != std::string::npos) return at;
                return std::nullopt;
            }
        }
    }
    // How many lines holding `text` came in [from, to).
    int count(const std::string& text, Steady::time_point from, Steady::time_point to) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& item) {
            return item.first >= from && item.first < to && item.second.find(text) != std::string::npos;
        }));
    }
    std::string said() {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& [at, line] : lines_) text += line + "\n";
        return text;
    }
    std::optional<fs::path> mountedAt() {
        std::lock_guard lock(mutex_);
        const std::string marker = "your drive is mounted at ";
        for (const auto& [at, line] : lines_) {
            auto found = line.find(marker);
            if (found == std::string::npos) continue;
            auto rest = line.substr(found + marker.size());
            auto colon = rest.find(':');
            return fs::path(rest.substr(0, colon));
        }
        return std::nullopt;
    }

  private:
    void read(int fd) {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) break;
            const auto at = Steady::now();
            pending.append(buffer, static_cast<std::size_t>(got));
            std::lock_guard lock(mutex_);
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                lines_.emplace_back(at, pending.substr(0, end));
                pending.erase(0, end + 1);
            }
            changed_.notify_all();
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    fs::path root_;
    fs::path home_;
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<Steady::time_point, std::string>> lines_;  // guarded by mutex_
    bool ended_ = false;                                             // guarded by mutex_
};

// The program's own store, through the keys scripts/start made for it.
R2Credentials storeKeys(const Program& program) {
    const fs::path config = program.home() / ".config" / "tarnu-store";
    std::ifstream keys(config / "keys");
    std::string id, secret;
    std::getline(keys, id);
    std::getline(keys, secret);
    const std::string port = readWhole(config / "port");
    R2Credentials credentials;
    credentials.accessKeyId = id;
    credentials.secretAccessKey = secret;
    credentials.bucket = "tarnu";
    credentials.explicitEndpoint = R2Endpoint{"http", "127.0.0.1", std::stoi(port)};
    return credentials;
}

// Whether the stored object `key` holds exactly `bytes`, read back with
// signed ranged GETs of 64 MiB (the store client reads whole objects only up
// to a bound below a big file's size).
bool storedAs(const R2Credentials& credentials, const std::string& key, const Bytes& bytes) {
    const SigV4 signer{credentials.accessKeyId, credentials.secretAccessKey, "auto", "s3"};
    constexpr std::size_t step = 64 << 20;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        const std::size_t length = std::min(step, bytes.size() - at);
        HTTPRequest request;
        request.url = credentials.endpoint() + "/" + credentials.bucket + "/" + key;
        request.headers.emplace_back("Range", "bytes=" + std::to_string(at) + "-" + std::to_string(at + length - 1));
        signer.sign(request, SigV4::emptyPayloadSHA256());
        const auto answer = HTTPSession::shared().send(std::move(request));
        if (answer.status != 206 || answer.body.size() != length ||
            std::memcmp(answer.body.data(), bytes.data() + at, length) != 0)
            return false;
    }
    return !bytes.empty();
}

Bytes randomBytes(std::size_t size, std::mt19937_64& bits) {
    Bytes bytes(size);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const auto word = bits();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    for (std::size_t i = size - size % 8; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(bits());
    return bytes;
}

void writeBytes(const fs::path& file, const Bytes& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Whether `file` holds exactly `bytes`, read a MiB at a time.
bool sameBytes(const fs::path& file, const Bytes& bytes) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::size_t at = 0;
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (at + got > bytes.size() || std::memcmp(block.data(), bytes.data() + at, got) != 0) return false;
        at += got;
    }
    return at == bytes.size();
}

// The files of the main drive, as its catalogue lists them right now, that
// are not stored.
std::size_t notStored(const Program& program) {
    ::setenv("TARNU_CONTAINER", (program.home() / ".local" / "share" / "tarnu").c_str(), 1);
    auto catalog = DriveCatalog::load(DriveScope::main);
    ::unsetenv("TARNU_CONTAINER");
    if (!catalog) return 1;
    return static_cast<std::size_t>(std::count_if(catalog->entries.begin(), catalog->entries.end(), [](auto& entry) {
        return entry.state == DriveEntry::State::pending || entry.state == DriveEntry::State::writing;
    }));
}

struct Rounds {
    std::vector<double> copy, cp, put, cpu, putCPU;
    int early = 0;
    std::size_t notStoredAtLine = 0;
};

// One copy: from the start of `command` to the terminal's line after it
// ended. Nothing when the command failed or no line came in time.
std::optional<double> copyRound(Program& program, const std::vector<std::string>& command, Rounds& rounds,
                                std::string& error) {
    const double cpuBefore = cpuUnder(program.home());
    const auto started = Steady::now();
    if (!run(command, limit())) {
        error = "the copy failed";
        return std::nullopt;
    }
    const auto copied = Steady::now();
    rounds.early += program.count("All files are uploaded.", started, copied);
    auto line = program.waitFor("All files are uploaded.", copied, limit());
    if (!line) {
        error = "the terminal never said the files are uploaded:\n" + program.said();
        return std::nullopt;
    }
    rounds.notStoredAtLine += notStored(program);
    rounds.cpu.push_back(cpuUnder(program.home()) - cpuBefore);
    rounds.cp.push_back(seconds(copied - started));
    return seconds(*line - started);
}

void report(benchmark::State& state, const Rounds& rounds, bool timeOverPut, double unitsPerRound, double loadBefore) {
    const double copy = median(rounds.copy), put = median(rounds.put);
    state.counters["copy_s"] = copy;
    state.counters["cp_s"] = median(rounds.cp);
    state.counters["put_s"] = put;
    state.counters["ratio"] = timeOverPut ? (put > 0 ? copy / put : 0) : (copy > 0 ? put / copy : 0);
    state.counters["cpu_s"] = median(rounds.cpu) / unitsPerRound;
    state.counters["put_cpu_s"] = median(rounds.putCPU) / unitsPerRound;
    state.counters["early_lines"] = rounds.early;
    state.counters["not_stored_at_line"] = static_cast<double>(rounds.notStoredAtLine);
    state.counters["rounds"] = static_cast<double>(rounds.copy.size());
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = loadAverage();
}

// The program started and its drive mounted, or an error given to `state`.
std::unique_ptr<Program> startProgram(benchmark::State& state, const fs::path& root) {
    auto program = std::make_unique<Program>(root);
    if (!program->waitFor("your drive is mounted at", Steady::time_point{}, limit()) || !program->mountedAt()) {
        state.SkipWithError(("the drive never mounted:\n" + program->said()).c_str());
        return nullptr;
    }
    return program;
}

struct Scratch {
    fs::path root;
    Scratch() {
        char folder[] = "/var/tmp/tarnu-copywait.XXXXXX";
        if (!::mkdtemp(folder)) throw std::runtime_error("no temporary folder");
        root = folder;
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

void copyWaitBig(benchmark::State& state) {
    const double loadBefore = loadAverage();
    Scratch scratch;
    const std::size_t size = setting("TARNU_BENCH_COPYWAIT_MIB", 1024) << 20;
    std::mt19937_64 bits(180);
    const Bytes bytes = randomBytes(size, bits);
    const fs::path source = scratch.root / "big.bin";
    writeBytes(source, bytes);
    auto program = startProgram(state, scratch.root / "program");
    if (!program) return;
    const fs::path mount = *program->mountedAt();
    const auto credentials = storeKeys(*program);
    auto store = std::make_shared<R2Client>(credentials);
    const auto storePid = storeProcess(program->home());
    Rounds rounds;
    int round = 0;
    for (auto _ : state) {
        std::string error;
        const fs::path target = mount / ("big-" + std::to_string(round) + ".bin");
        auto copy = copyRound(*program, {"cp", source.string(), target.string()}, rounds, error);
        if (!copy) {
            state.SkipWithError(error.c_str());
            return;
        }
        rounds.copy.push_back(*copy);
        state.SetIterationTime(*copy);

        const std::string key = "bench/big-" + std::to_string(round);
        const double cpuBefore = ownCPU() + (storePid ? processCPU(*storePid) : 0);
        const auto started = Steady::now();
        try {
            store->putObject(key, bytes);
        } catch (const std::exception& failure) {
            state.SkipWithError((std::string("the plain PUT failed: ") + failure.what()).c_str());
            return;
        }
        rounds.put.push_back(seconds(Steady::now() - started));
        rounds.putCPU.push_back(ownCPU() + (storePid ? processCPU(*storePid) : 0) - cpuBefore);

        // Read back, both: through the mount (from the store: the staged
        // copy is let go once stored) and the plain object.
        if (!sameBytes(target, bytes)) {
            state.SkipWithError(("the copy read back through the drive differs: " + target.string()).c_str());
            return;
        }
        if (!storedAs(credentials, key, bytes)) {
            state.SkipWithError("the plain object read back differs");
            return;
        }
        store->deleteObject(key);
        ++round;
    }
    report(state, rounds, false, static_cast<double>(size) / static_cast<double>(1 << 30), loadBefore);
    program->stop();
}

void copyWaitSmall(benchmark::State& state) {
    const double loadBefore = loadAverage();
    Scratch scratch;
    const std::size_t count = setting("TARNU_BENCH_COPYWAIT_FILES", 1000);
    std::mt19937_64 bits(181);
    std::uniform_int_distribution<std::size_t> sizes(4 << 10, 64 << 10);
    const fs::path source = scratch.root / "small";
    std::vector<std::pair<std::string, Bytes>> files;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".bin";
        files.emplace_back(name, randomBytes(sizes(bits), bits));
        fs::create_directories((source / name).parent_path());
        writeBytes(source / name, files.back().second);
    }
    auto program = startProgram(state, scratch.root / "program");
    if (!program) return;
    const fs::path mount = *program->mountedAt();
    auto store = std::make_shared<R2Client>(storeKeys(*program));
    const auto storePid = storeProcess(program->home());
    Rounds rounds;
    int round = 0;
    for (auto _ : state) {
        std::string error;
        const fs::path target = mount / ("small-" + std::to_string(round));
        auto copy = copyRound(*program, {"cp", "-r", source.string(), target.string()}, rounds, error);
        if (!copy) {
            state.SkipWithError(error.c_str());
            return;
        }
        rounds.copy.push_back(*copy);
        state.SetIterationTime(*copy);

        const std::string prefix = "bench/small-" + std::to_string(round) + "/";
        const double cpuBefore = ownCPU() + (storePid ? processCPU(*storePid) : 0);
        const auto started = Steady::now();
        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
        std::vector<std::thread> senders;
        for (int i = 0; i < 8; ++i)
            senders.emplace_back([&] {
                for (std::size_t at; (at = next++) < files.size();) {
                    try {
                        store->putObject(prefix + files[at].first, files[at].second);
                    } catch (const std::exception&) {
                        failed = true;
                    }
                }
            });
        for (auto& sender : senders) sender.join();
        rounds.put.push_back(seconds(Steady::now() - started));
        rounds.putCPU.push_back(ownCPU() + (storePid ? processCPU(*storePid) : 0) - cpuBefore);
        if (failed) {
            state.SkipWithError("a plain PUT failed");
            return;
        }
        for (const auto& [name, content] : files) {
            if (!sameBytes(target / name, content)) {
                state.SkipWithError(("a copy read back through the drive differs: " + name).c_str());
                return;
            }
            const auto fetched = store->getObject(prefix + name, std::nullopt);
            if (fetched.kind != StoredObject::Kind::found || fetched.data != content) {
                state.SkipWithError(("a plain object read back differs: " + name).c_str());
                return;
            }
        }
        ++round;
    }
    report(state, rounds, true, static_cast<double>(count) / 1000.0, loadBefore);
    program->stop();
}

// A failure anywhere (the store, the disk) ends the benchmark with its words.
void guarded(benchmark::State& state, void (*body)(benchmark::State&)) {
    try {
        body(state);
    } catch (const std::exception& failure) {
        state.SkipWithError(failure.what());
    }
}
void CopyWaitBig(benchmark::State& state) { guarded(state, copyWaitBig); }
void CopyWaitSmall(benchmark::State& state) { guarded(state, copyWaitSmall); }

BENCHMARK(CopyWaitBig)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);
BENCHMARK(CopyWaitSmall)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);
#else
void CopyWaitUnavailable(benchmark::State& state) {
    for (auto _ : state) state.SkipWithError("built without the program's targets (tarnu, tarnu-fs, tarnu-store)");
}
BENCHMARK(CopyWaitUnavailable);
#endif

}  // namespace

BENCHMARK_MAIN();
