// A stored file read through a real mount: tarnu-fs serves a drive whose
// catalogue holds one uploaded 1 GiB file, sealed in the product's 1 MiB
// chunks (TARNU_BENCH_CHUNK_MIB=4 for the 4 MiB case) and stored in the built
// tarnu-store, read at a presigned link as a person's drive reads it (with
// TARNU_BENCH_SOURCE=nginx a loopback nginx serves it at the entry's link
// instead: no credentials, nobody signed in, so the link is used as it
// stands). The phases run in TARNU_BENCH_ROUNDS rounds (3 unless said, at
// least 2), each phase on a new mount right after its baseline in the same
// round, so that baseline and phase alternate through the run; a figure is
// the median of its rounds, a ratio with the least and the most of them
// (`_min`, `_max`). Every phase checks the bytes the mount gave against the
// file's plaintext (outside the timing), and any check or step that fails
// ends the run as the benchmark's error, with nothing left running:
//
// - Sequential: dd with 1 MiB blocks, once with an empty chunk cache (cold)
//   and once over the cache the first read filled (warm; read again until
//   it holds every chunk, `cold_cached_share` saying how many the first read
//   left there); each as a ratio to a plain libcurl GET of the same stored
//   bytes, the warm one also over reading the chunk cache's own files
//   (`warm_over_cache_files`, the same bytes with nothing to check or
//   decrypt) and over reading those files through a plain FUSE passthrough
//   (`warm_over_passthrough_files`: what the FUSE round trip alone allows);
//   above 1 is faster than the baseline. With the CPU seconds tarnu-fs spent
//   per GB read.
// - Four readers: four dd at the four quarters of the file at once, cold,
//   over four plain ranged GETs of those quarters at once; beside it the
//   same four dd over the stored object through the plain FUSE passthrough,
//   its file in the page cache underneath (`four_passthrough_ratio`: what
//   any FUSE mount reaches here) and dropped from it (`..._cold_ratio`).
// - Random: 4 KiB preads at offsets in distinct chunks, in random order, with
//   an empty cache (cold), over a plain ranged GET of one stored chunk on a
//   warm connection (a cold 4 KiB read cannot be answered before its whole
//   chunk is in and opened), one GET taken before each read, of another
//   chunk, so that the two see the machine as it is at that moment: taken
//   as a block before the reads, back to back, the GETs ran faster than one
//   taken between two reads does, and their p50 alone moved by a third from
//   one run to the next here. The p99 over the p50, and the page faults and
//   CPU time of tarnu-fs per read. Beside it the least such a read could
//   take, over the same GET (`rand4k_floor_over_chunk_get`): a chunk fetched
//   through the product's own HTTP engine, which every request of the
//   process goes through (its hand-over to a transfer loop included), also
//   one before each read, plus a 4 KiB read's round trip through any FUSE
//   mount (the warm passthrough read below). Then the same offsets in
//   another order on the same mount after `echo 3 > drop_caches`, as a
//   person reads again what they read (`warm4k_dropped_...`), and on a new
//   mount over the cache they filled, the page cache dropped again
//   (`warm4k_restart_...`); each over 4 KiB preads of the same regions of the
//   cache's files through a plain FUSE passthrough, opened first and the page
//   cache dropped before the reads (`..._p50_over_passthrough`: rclone is not
//   installed here, and its cache is such a read of a plaintext file), and
//   over one chunk's open in memory.
//
// The peak RSS of tarnu-fs is the largest of all phases. Needs root (the
// mount and drop_caches), /dev/fuse, fusermount3 and, for its source, nginx. Everything lives in a temporary
// folder with its own container (TARNU_CONTAINER), removed at the end.
// TARNU_BENCH_FS runs another build of tarnu-fs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "TarnuCrypto/UUID.h"
#include "TarnuCrypto/Vault.h"
#include "bench/LoopbackNginx.h"
#ifdef TARNU_STORE_PROGRAM
#include "TarnuCore/ObjectStore/R2Client.h"
#include "bench/StoreProcess.h"
#endif

#ifndef TARNU_FS_PROGRAM
#define TARNU_FS_PROGRAM ""
#endif
#ifndef TARNU_PASSTHROUGH_PROGRAM
#define TARNU_PASSTHROUGH_PROGRAM ""
#endif

#include "bench/FusePassthrough.h"

namespace fs = std::filesystem;
using namespace tarnu;
using bench::quantile;
using bench::quoted;
using bench::seconds;

namespace {

constexpr std::uint64_t objectSize = 1ull << 30;
constexpr int randomReads = 200;

// 1 MiB, what new files are sealed in, unless TARNU_BENCH_CHUNK_MIB says 4.
std::int64_t chosenChunkSize() {
    const char* mib = std::getenv("TARNU_BENCH_CHUNK_MIB");
    if (!mib || !*mib || std::string(mib) == "1") return 1 << 20;
    if (std::string(mib) == "4") return 4 << 20;
    throw std::runtime_error("TARNU_BENCH_CHUNK_MIB is 1 or 4");
}
const std::int64_t chunkSize = chosenChunkSize();

// The file's plaintext, computable at any offset: word w is a mix of w.
std::uint64_t plainWord(std::uint64_t w) {
    std::uint64_t z = w + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}
void plainBytes(std::uint64_t offset, std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size();) {
        const std::uint64_t at = offset + i;
        const std::uint64_t word = plainWord(at / 8);
        const std::size_t skip = at % 8;
        const std::size_t count = std::min<std::size_t>(8 - skip, out.size() - i);
        std::memcpy(out.data() + i, reinterpret_cast<const std::uint8_t*>(&word) + skip, count);
        i += count;
    }
}

// Seals the plaintext chunk by chunk straight to `path`.
void sealPlaintext(const fs::path& path, const ChunkCipher& sealer) {
    const auto& layout = sealer.layout();
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    Bytes plain;
    for (std::uint64_t i = 0; i < layout.chunkCount(); ++i) {
        plain.resize(layout.plaintextLength(i));
        plainBytes(i * static_cast<std::uint64_t>(layout.chunkSize()), plain);
        Bytes sealed = sealer.seal(plain, i);
        out.write(reinterpret_cast<const char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
    }
    if (!out.flush()) throw std::runtime_error("could not write " + path.string());
}

// `bytes` read at `offset` are the file's plaintext there.
void checkBytes(std::uint64_t offset, ByteView bytes, const char* phase) {
    Bytes wanted(bytes.size());
    plainBytes(offset, wanted);
    if (!std::equal(wanted.begin(), wanted.end(), bytes.begin()))
        throw std::runtime_error(std::string(phase) + ": wrong bytes at offset " + std::to_string(offset));
}

const fs::path root = fs::temp_directory_path() / ("tarnu-bench-mount-" + UUID::random().lowercased());
const fs::path container = root / "container";
const fs::path source = root / "source";
const fs::path mountPoint = root / "mnt";
const std::string fileName = "big.bin";
bench::LoopbackNginx server(root);
#ifdef TARNU_STORE_PROGRAM
std::unique_ptr<bench::StoreProcess> store;
#endif
// Where the drive's entry and the baselines read the stored object.
std::string objectLink;

// From the built tarnu-store on a presigned link, as a drive whose entry was
// stored there reads it, unless TARNU_BENCH_SOURCE=nginx.
bool fromStore() {
    const char* source = std::getenv("TARNU_BENCH_SOURCE");
    if (source && std::string(source) == "nginx") return false;
    if (source && *source && std::string(source) != "store")
        throw std::runtime_error("TARNU_BENCH_SOURCE is store or nginx");
#ifndef TARNU_STORE_PROGRAM
    throw std::runtime_error("this build has no tarnu-store to read from: run with TARNU_BENCH_SOURCE=nginx");
#endif
    return true;
}

// The rounds every phase runs in: TARNU_BENCH_ROUNDS, 3 unless said.
int rounds() {
    const char* chosen = std::getenv("TARNU_BENCH_ROUNDS");
    const int count = chosen && *chosen ? std::atoi(chosen) : 3;
    if (count < 2) throw std::runtime_error("TARNU_BENCH_ROUNDS is at least 2");
    return count;
}

#ifdef TARNU_STORE_PROGRAM
// The sealed object into tarnu-store by a multipart upload in 16 MiB parts;
// a presigned GET link to it.
std::string storeObject(const fs::path& sealed) {
    store = std::make_unique<bench::StoreProcess>(root / "store");
    R2Client client(store->credentials());
    const std::string key = "bench/object";
    const std::uint64_t size = fs::file_size(sealed);
    constexpr std::uint64_t partSize = 16 << 20;
    const auto parts = static_cast<int>((size + partSize - 1) / partSize);
    const std::string uploadId = client.createMultipartUpload(key, size, parts);
    std::ifstream in(sealed, std::ios::binary);
    std::vector<CompletedPart> done;
    Bytes part;
    for (int i = 0; i < parts; ++i) {
        part.resize(std::min<std::uint64_t>(partSize, size - static_cast<std::uint64_t>(i) * partSize));
        in.read(reinterpret_cast<char*>(part.data()), static_cast<std::streamsize>(part.size()));
        if (!in) throw std::runtime_error("cannot read the sealed object");
        done.push_back({i + 1, client.uploadPart(key, uploadId, i + 1, part)});
    }
    client.completeMultipartUpload(key, uploadId, done);
    if (client.headObject(key) != size) throw std::runtime_error("tarnu-store holds another size");
    return client.presignedGET(key, 86400);
}
#endif
std::uint64_t storedSize = 0;
std::optional<ChunkCipher> cipher;

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

bool only(const char* phase);

// The drive: the vault key in the container's key store, the sealed object
// at nginx, and a catalogue entry whose stored link leads there.
void prepareDrive() {
    fs::create_directories(container);
    fs::create_directories(source);
    fs::create_directories(mountPoint);
    ::setenv("TARNU_CONTAINER", container.c_str(), 1);
    auto master = SymmetricKey::generate();
    if (SharedKeychain(container).write(Bytes(master.bytes().begin(), master.bytes().end()), personalKeyAccount) != 0)
        throw std::runtime_error("cannot store the vault key");
    auto contentId = UUID::random();
    ChunkLayout layout(objectSize, chunkSize);
    storedSize = layout.ciphertextSize();
    cipher.emplace(Vault(master).fileKey(contentId), contentId, layout);
    // Sealed into nginx's folder whatever the source: the passthrough phases
    // read the stored object there.
    sealPlaintext(server.objects() / "object", *cipher);
    if (fromStore()) {
#ifdef TARNU_STORE_PROGRAM
        objectLink = storeObject(server.objects() / "object");
#endif
    } else {
        if (only("idle")) server.logRequests();
        server.start("object");
        objectLink = server.url("object");
    }

    auto now = std::chrono::system_clock::now();
    auto entry = DriveEntry::newFile(UUID::random(), fileName, std::nullopt, now);
    entry.state = DriveEntry::State::uploaded;
    entry.size = objectSize;
    entry.chunkSize = chunkSize;
    entry.contentId = contentId;
    entry.url = objectLink;
    entry.urlExpires = now + std::chrono::hours(24);
    DriveCatalog{{entry}}.save(DriveScope::main);
}

const fs::path cacheFolder = container / "Library" / "Caches" / "TarnuChunks";

void emptyCache() { fs::remove_all(cacheFolder); }

// Every clean page of the page cache, dentry and inode let go, as a person
// who reads again after `echo 3 > /proc/sys/vm/drop_caches` has it.
void dropCaches() {
    ::sync();
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << 3 << '\n';
    if (!drop.flush()) throw std::runtime_error("cannot drop the page cache");
}

// The whole file through the mount, outside any timing, against its plaintext.
void checkWholeFile(const char* phase) {
    UniqueFd file(::open((mountPoint / fileName).c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw std::runtime_error(std::string(phase) + ": cannot open the mounted file");
    Bytes block(1 << 20);
    std::uint64_t offset = 0;
    while (offset < objectSize) {
        const auto got = ::pread(file.get(), block.data(), block.size(), static_cast<off_t>(offset));
        if (got <= 0) throw std::runtime_error(std::string(phase) + ": short read of the mounted file");
        checkBytes(offset, ByteView(block).first(static_cast<std::size_t>(got)), phase);
        offset += static_cast<std::uint64_t>(got);
    }
}

// The tarnu-fs to run: TARNU_BENCH_FS (another build of it, to compare; its
// file named tarnu-fs), else the one built beside the benchmark.
std::string fsProgram() {
    const char* chosen = std::getenv("TARNU_BENCH_FS");
    return chosen && *chosen ? std::string(chosen) : std::string(TARNU_FS_PROGRAM);
}

// One serving tarnu-fs, from mount to unmount.
class Mount {
  public:
    Mount() {
        shell(fsProgram() + " " + quoted(source) + " " + quoted(mountPoint));
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream file(entry.path() / "cmdline");
            std::string cmdline((std::istreambuf_iterator<char>(file)), {});
            if (cmdline.find("tarnu-fs") != std::string::npos && cmdline.find(mountPoint.string()) != std::string::npos)
                pid_ = std::atoi(entry.path().filename().c_str());
        }
        if (pid_ <= 0) throw std::runtime_error("no tarnu-fs serves the mount");
    }
    ~Mount() {
        std::system(("fusermount3 -u " + quoted(mountPoint)).c_str());
        for (int attempt = 0; attempt < 600 && ::kill(pid_, 0) == 0; ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    // User and system CPU seconds of tarnu-fs so far.
    double cpuSeconds() const { return (statField(14) + statField(15)) / static_cast<double>(::sysconf(_SC_CLK_TCK)); }
    // Minor page faults of tarnu-fs so far: fresh memory is slow to fault in
    // on a virtual machine.
    double pageFaults() const { return statField(10); }
    double peakRSSMiB() const {
        std::ifstream file("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(file, line);) {
            if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
        }
        return 0;
    }

  private:
    // Field `index` (from 1, as in proc(5)) of /proc/<pid>/stat.
    double statField(int index) const {
        std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(file)), {});
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int i = 3; fields >> field; ++i) {
            if (i == index) return std::stod(field);
        }
        return 0;
    }

    pid_t pid_ = -1;
};

struct Sequential {
    double ratio = 0;
    double cacheFilesRatio = 0;
    double passthroughRatio = 0;
    double passthroughMegabytesPerSecond = 0;
    double megabytesPerSecond = 0;
    double cpuPerGB = 0;
    double faultsPerGB = 0;
    double peakRSS = 0;
};

// The chunk cache's files of the object by chunk index.
std::map<std::uint64_t, fs::path> cacheFiles() {
    std::map<std::uint64_t, fs::path> files;
    for (const auto& folder : fs::directory_iterator(cacheFolder)) {
        if (!folder.is_directory() || folder.path().filename().string().starts_with(".")) continue;
        for (const auto& file : fs::directory_iterator(folder.path())) {
            const std::string name = file.path().filename().string();
            if (!file.is_regular_file() || name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
            files.emplace(std::stoull(name), file.path());
        }
    }
    return files;
}

// Mounts the plain FUSE passthrough over the folder of the cached chunk
// files at root/passthrough for its life.
class Passthrough : public bench::FusePassthrough {
  public:
    explicit Passthrough(const fs::path& folder) : FusePassthrough(folder, root / "passthrough", false) {
        // The read-ahead tarnu-fs gives its own mount (four 1 MiB requests),
        // for files opened from now on.
        struct stat info {};
        if (::stat(at().c_str(), &info) != 0) throw std::runtime_error("the passthrough is not mounted");
        std::ofstream setting("/sys/class/bdi/" + std::to_string(major(info.st_dev)) + ":" +
                              std::to_string(minor(info.st_dev)) + "/read_ahead_kb");
        setting << 4096 << '\n';
        if (!setting.flush()) throw std::runtime_error("cannot widen the passthrough's read-ahead");
    }
};

// Every cached chunk file read whole in 1 MiB reads, as dd reads the mount:
// the same bytes from the same page cache with nothing to check; with
// `through`, the same files through the plain FUSE passthrough (what the
// FUSE round trip alone costs).
double readCacheFiles(bool through = false) {
    const auto files = cacheFiles();
    if (files.size() != ChunkLayout(objectSize, chunkSize).chunkCount())
        throw std::runtime_error("the chunk cache holds " + std::to_string(files.size()) + " of the file's " +
                                 std::to_string(ChunkLayout(objectSize, chunkSize).chunkCount()) + " chunks");
    std::optional<Passthrough> passthrough;
    // Through the passthrough each file is opened before the timing, as
    // tarnu-fs's one file is: an open there is a round trip of its own.
    std::vector<UniqueFd> opened;
    if (through) {
        passthrough.emplace(files.begin()->second.parent_path());
        for (const auto& [index, path] : files) {
            opened.emplace_back(::open((passthrough->at() / path.filename()).c_str(), O_RDONLY | O_CLOEXEC));
            if (!opened.back()) throw std::runtime_error("cannot open a cached chunk through the passthrough");
        }
    }
    Bytes block(1 << 20);
    std::uint64_t total = 0;
    const double took = seconds([&] {
        std::size_t next = 0;
        for (const auto& [index, path] : files) {
            UniqueFd direct;
            if (!through) {
                direct = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
                if (!direct) throw std::runtime_error("cannot open a cached chunk");
            }
            const int file = through ? opened[next++].get() : direct.get();
            for (ssize_t got; (got = ::read(file, block.data(), block.size())) > 0;)
                total += static_cast<std::uint64_t>(got);
        }
    });
    opened.clear();
    if (total != storedSize) throw std::runtime_error("the cached chunks do not add up to the stored object");
    return took;
}

// Reads the whole file on new mounts until the cache holds every chunk (a
// cold read on a fast line may leave some unwritten); the share of the
// chunks it held before.
double fillCache() {
    const auto chunks = static_cast<double>(ChunkLayout(objectSize, chunkSize).chunkCount());
    const double before = static_cast<double>(cacheFiles().size()) / chunks;
    for (int pass = 0; pass < 4 && static_cast<double>(cacheFiles().size()) < chunks; ++pass) {
        Mount mount;
        shell("dd if=" + quoted(mountPoint / fileName) + " of=/dev/null bs=1M status=none iflag=fullblock");
    }
    return before;
}

Sequential readSequentially(bool warm) {
    double curlSeconds = seconds([] {
        if (bench::plainGET(objectLink) != storedSize) throw std::runtime_error("plain GET was short");
    });
    const double cacheSeconds = warm ? readCacheFiles() : 0;
    const double passthroughSeconds = warm ? readCacheFiles(true) : 0;
    Mount mount;
    double cpu = mount.cpuSeconds();
    double faults = mount.pageFaults();
    double ddSeconds = seconds(
        [] { shell("dd if=" + quoted(mountPoint / fileName) + " of=/dev/null bs=1M status=none iflag=fullblock"); });
    Sequential result;
    result.ratio = curlSeconds / ddSeconds;
    result.cacheFilesRatio = warm ? cacheSeconds / ddSeconds : 0;
    result.passthroughRatio = warm ? passthroughSeconds / ddSeconds : 0;
    result.passthroughMegabytesPerSecond = warm ? static_cast<double>(storedSize) / passthroughSeconds / 1e6 : 0;
    result.megabytesPerSecond = static_cast<double>(objectSize) / ddSeconds / 1e6;
    result.cpuPerGB = (mount.cpuSeconds() - cpu) / (static_cast<double>(objectSize) / 1e9);
    result.faultsPerGB = (mount.pageFaults() - faults) / (static_cast<double>(objectSize) / 1e9);
    result.peakRSS = mount.peakRSSMiB();
    checkWholeFile(warm ? "warm sequential" : "cold sequential");
    return result;
}

// The stored bytes [lower, upper) with one plain libcurl GET, discarded.
void rangedGET(CURL* curl, std::uint64_t lower, std::uint64_t upper) {
    std::uint64_t received = 0;
    const std::string wanted = std::to_string(lower) + "-" + std::to_string(upper - 1);
    curl_easy_setopt(curl, CURLOPT_URL, objectLink.c_str());
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void* total) {
            *static_cast<std::uint64_t*>(total) += size * count;
            return size * count;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl, CURLOPT_RANGE, wanted.c_str());
    if (curl_easy_perform(curl) != CURLE_OK || received != upper - lower) throw std::runtime_error("ranged GET failed");
}

struct Parallel {
    double ratio = 0;
    double megabytesPerSecond = 0;
    double passthroughRatio = 0;
    double passthroughColdRatio = 0;
    double passthroughMegabytesPerSecond = 0;
    double cpuPerGB = 0;
    double peakRSS = 0;
};

// A shell command running four dd with 1 MiB blocks at the four quarters
// (`blocks` each) of `file` at once, failing if one fails.
std::string quartersCommand(const fs::path& file, std::uint64_t blocks) {
    std::string command = "set -e; ";
    for (std::uint64_t q = 0; q < 4; ++q)
        command += "dd if=" + quoted(file) +
                   " of=/dev/null bs=1M status=none iflag=fullblock skip=" + std::to_string(q * blocks) +
                   " count=" + std::to_string(blocks) + " & p" + std::to_string(q) + "=$!; ";
    return command + "wait $p0; wait $p1; wait $p2; wait $p3";
}

// The four readers' dd over the stored object itself through the plain FUSE
// passthrough on a new mount, with its file in the page cache underneath or,
// `cold`, dropped from it first: what four readers through any FUSE mount
// reach here with nothing to fetch, check or decrypt.
double passthroughQuarters(std::uint64_t blocks, bool cold) {
    const fs::path stored = server.objects() / "object";
    if (cold) {
        UniqueFd file(::open(stored.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file || ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED) != 0)
            throw std::runtime_error("cannot drop the stored object from the page cache");
    }
    Passthrough passthrough(server.objects());
    return seconds([&] { shell(quartersCommand(passthrough.at() / "object", blocks)); });
}

// Four readers at the four quarters of the file at once, against four plain
// ranged GETs of the same stored quarters at once.
Parallel readInQuarters() {
    const ChunkLayout layout(objectSize, chunkSize);
    const std::uint64_t quarter = layout.chunkCount() / 4;
    double curlSeconds = seconds([&] {
        std::vector<std::thread> gets;
        std::vector<std::exception_ptr> errors(4);
        for (std::uint64_t q = 0; q < 4; ++q) {
            gets.emplace_back([&, q] {
                CURL* curl = curl_easy_init();
                try {
                    rangedGET(curl, layout.ciphertextRange(q * quarter).lower,
                              layout.ciphertextRange((q + 1) * quarter - 1).upper);
                } catch (...) {
                    errors[q] = std::current_exception();
                }
                curl_easy_cleanup(curl);
            });
        }
        for (auto& get : gets) get.join();
        for (auto& error : errors)
            if (error) std::rethrow_exception(error);
    });
    const std::uint64_t blocks = quarter * (chunkSize >> 20);
    const double passthroughSeconds = passthroughQuarters(blocks, false);
    const double passthroughColdSeconds = passthroughQuarters(blocks, true);
    Mount mount;
    const double cpu = mount.cpuSeconds();
    double ddSeconds = seconds([&] { shell(quartersCommand(mountPoint / fileName, blocks)); });
    const double cpuPerGB = (mount.cpuSeconds() - cpu) / (static_cast<double>(objectSize) / 1e9);
    checkWholeFile("four readers");
    Parallel result;
    result.ratio = curlSeconds / ddSeconds;
    result.megabytesPerSecond = static_cast<double>(objectSize) / ddSeconds / 1e6;
    result.passthroughRatio = curlSeconds / passthroughSeconds;
    result.passthroughColdRatio = curlSeconds / passthroughColdSeconds;
    result.passthroughMegabytesPerSecond = static_cast<double>(objectSize) / passthroughSeconds / 1e6;
    result.cpuPerGB = cpuPerGB;
    result.peakRSS = mount.peakRSSMiB();
    return result;
}

struct Random {
    std::vector<double> latencies;  // sorted
    double faultsPerRead = 0;
    double cpuMsPerRead = 0;  // of tarnu-fs, its helper threads included
    double peakRSS = 0;
};

// 4 KiB preads at `offsets` in that order on `mount`, each after `before(i)`
// (the baselines taken between the reads), if given.
Random readAt(Mount& mount, const std::vector<std::uint64_t>& offsets,
              const std::function<void(std::size_t)>& before = {}) {
    UniqueFd file(::open((mountPoint / fileName).c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw std::runtime_error("cannot open the mounted file");
    char buffer[4096];
    const double faults = mount.pageFaults();
    const double cpu = mount.cpuSeconds();
    Random result;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const std::uint64_t offset = offsets[i];
        if (before) before(i);
        result.latencies.push_back(seconds([&] {
            if (::pread(file.get(), buffer, sizeof(buffer), static_cast<off_t>(offset)) != sizeof(buffer))
                throw std::runtime_error("short random read");
        }));
        checkBytes(offset, ByteView(reinterpret_cast<const std::uint8_t*>(buffer), sizeof(buffer)), "random");
    }
    result.faultsPerRead = (mount.pageFaults() - faults) / static_cast<double>(offsets.size());
    result.cpuMsPerRead = (mount.cpuSeconds() - cpu) * 1e3 / static_cast<double>(offsets.size());
    result.peakRSS = mount.peakRSSMiB();
    std::sort(result.latencies.begin(), result.latencies.end());
    return result;
}

// 4 KiB preads of the cached chunk files' regions that hold `offsets`,
// through the plain FUSE passthrough, each file opened before the timing and
// the page cache dropped after the opens.
std::vector<double> passthroughReads(const std::vector<std::uint64_t>& offsets) {
    const auto files = cacheFiles();
    if (files.empty()) throw std::runtime_error("the chunk cache is empty");
    Passthrough passthrough(files.begin()->second.parent_path());
    const fs::path& through = passthrough.at();
    std::vector<double> times;
    {
        std::vector<UniqueFd> opened;
        for (auto offset : offsets) {
            const auto cached = files.find(offset / chunkSize);
            if (cached == files.end()) throw std::runtime_error("a chunk read at random is not cached");
            const fs::path file = through / cached->second.filename();
            opened.emplace_back(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            if (!opened.back()) throw std::runtime_error("cannot open a cached chunk through the passthrough");
        }
        dropCaches();
        char buffer[4096];
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            const auto at = static_cast<off_t>(ChunkLayout::nonceSize + offsets[i] % chunkSize);
            times.push_back(seconds([&] {
                if (::pread(opened[i].get(), buffer, sizeof(buffer), at) != sizeof(buffer))
                    throw std::runtime_error("short passthrough read");
            }));
            // The cache's file holds the stored bytes: the same 4 KiB of the
            // passthrough's own file read directly must match.
            char direct[4096];
            UniqueFd file(::open(files.at(offsets[i] / chunkSize).c_str(), O_RDONLY | O_CLOEXEC));
            if (!file || ::pread(file.get(), direct, sizeof(direct), at) != sizeof(direct) ||
                std::memcmp(direct, buffer, sizeof(buffer)) != 0)
                throw std::runtime_error("the passthrough read other bytes than its file holds");
        }
    }
    std::sort(times.begin(), times.end());
    return times;
}

// The baselines of the cold random reads, one of each taken before every
// read: a plain ranged GET of a stored chunk on one warm connection, and a
// GET of another through the product's HTTP engine as the mount's fetches
// go (a bulk request on a session of its own, its answer kept in memory).
// Their chunks are others than the reads', where the object has enough.
class ChunkGETs {
  public:
    ChunkGETs(std::vector<std::uint64_t> plain, std::vector<std::uint64_t> engine)
        : plain_(std::move(plain)), engine_(std::move(engine)), curl_(curl_easy_init()) {
        const auto range = layout_.ciphertextRange(plain_.back());
        rangedGET(curl_, range.lower, range.upper);  // opens the connection
    }
    ~ChunkGETs() { curl_easy_cleanup(curl_); }
    ChunkGETs(const ChunkGETs&) = delete;
    ChunkGETs& operator=(const ChunkGETs&) = delete;

    void take(std::size_t i) {
        const auto range = layout_.ciphertextRange(plain_.at(i));
        plainTimes_.push_back(seconds([&] { rangedGET(curl_, range.lower, range.upper); }));
        const auto other = layout_.ciphertextRange(engine_.at(i));
        HTTPRequest request;
        request.url = objectLink;
        request.headers = {{"Range", "bytes=" + std::to_string(other.lower) + "-" + std::to_string(other.upper - 1)}};
        request.bulk = true;
        HTTPResponse response;
        engineTimes_.push_back(seconds([&] { response = session_.send(request); }));
        if (response.status != 206 || response.body.size() != other.count())
            throw std::runtime_error("a ranged GET through the HTTP engine failed");
    }

    // Sorted.
    std::vector<double> plainTimes() const { return sorted(plainTimes_); }
    std::vector<double> engineTimes() const { return sorted(engineTimes_); }

  private:
    static std::vector<double> sorted(std::vector<double> times) {
        std::sort(times.begin(), times.end());
        return times;
    }

    const ChunkLayout layout_{objectSize, chunkSize};
    std::vector<std::uint64_t> plain_, engine_;
    CURL* curl_;
    HTTPSession session_;
    std::vector<double> plainTimes_, engineTimes_;
};

// Opens of one stored chunk held in memory into a reused buffer, on one
// thread: what checking and decrypting a cached chunk costs at least.
std::vector<double> chunkOpens() {
    const ChunkLayout layout(objectSize, chunkSize);
    const auto range = layout.ciphertextRange(1);
    Bytes sealed(range.count());
    std::ifstream stored(server.objects() / "object", std::ios::binary);
    stored.seekg(static_cast<std::streamoff>(range.lower));
    stored.read(reinterpret_cast<char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
    if (!stored) throw std::runtime_error("cannot read a stored chunk");
    Bytes plain(layout.plaintextLength(1));
    std::vector<double> times;
    for (int i = 0; i < 50; ++i) times.push_back(seconds([&] { cipher->open(sealed, 1, plain); }));
    std::sort(times.begin(), times.end());
    return times;
}

// TARNU_BENCH_ONLY=random runs the random phases alone, =warm the two
// sequential ones alone, =four the four readers alone (for profiling them),
// =idle a mount left alone for `idleSeconds` after its first five seconds,
// counting the requests nginx logs meanwhile (nothing is read).
constexpr int idleSeconds = 60;
bool only(const char* phase) {
    const char* chosen = std::getenv("TARNU_BENCH_ONLY");
    return chosen && std::string(chosen) == phase;
}

// Each figure's value in every round; reported as the median, and for
// ratios also the least and the most of the rounds.
class Figures {
  public:
    void add(const std::string& name, double value) { samples_[name].push_back(value); }
    void report(benchmark::State& state) const {
        for (auto [name, values] : samples_) {
            std::sort(values.begin(), values.end());
            state.counters[name] = quantile(values, 0.5);
            if (name.find("ratio") != std::string::npos || name.find("_over_") != std::string::npos) {
                state.counters[name + "_min"] = values.front();
                state.counters[name + "_max"] = values.back();
            }
        }
    }

  private:
    std::map<std::string, std::vector<double>> samples_;
};

void countSequential(Figures& figures, const char* phase, const Sequential& read) {
    const std::string at(phase);
    figures.add(at + "_ratio", read.ratio);
    figures.add(at + "_MBps", read.megabytesPerSecond);
    figures.add(at + "_fs_cpu_s_per_GB", read.cpuPerGB);
    figures.add(at + "_fs_faults_per_GB", read.faultsPerGB);
}

void countFour(Figures& figures, const Parallel& four) {
    figures.add("four_ratio", four.ratio);
    figures.add("four_MBps", four.megabytesPerSecond);
    figures.add("four_passthrough_ratio", four.passthroughRatio);
    figures.add("four_passthrough_cold_ratio", four.passthroughColdRatio);
    figures.add("four_passthrough_MBps", four.passthroughMegabytesPerSecond);
    figures.add("four_fs_cpu_s_per_GB", four.cpuPerGB);
}

// Offsets of `randomReads` 4 KiB reads in distinct chunks, and the chunks
// of the baselines' GETs, which follow the reads' in the shuffled order
// (with 4 MiB chunks there are too few, and they come round again).
struct RandomPlan {
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint64_t> plainChunks, engineChunks;
};

RandomPlan planRandom(std::mt19937_64& random) {
    std::vector<std::uint64_t> chunks(objectSize / chunkSize);
    std::iota(chunks.begin(), chunks.end(), 0);
    std::shuffle(chunks.begin(), chunks.end(), random);
    RandomPlan plan;
    for (int i = 0; i < randomReads; ++i)
        plan.offsets.push_back(chunks[i] * chunkSize + (random() % (chunkSize / 4096)) * 4096);
    for (std::size_t i = 0; i < randomReads; ++i) {
        plan.plainChunks.push_back(chunks[(randomReads + i) % chunks.size()]);
        plan.engineChunks.push_back(chunks[(2 * randomReads + i) % chunks.size()]);
    }
    return plan;
}

// One round of the random phases: cold reads with their GETs between them;
// the passthrough's reads (page cache dropped); the same mount again after
// the page cache is dropped; a new mount over the full cache, dropped
// again; the passthrough again.
void randomRound(Figures& figures, std::mt19937_64& random, double& peakRSS) {
    RandomPlan plan = planRandom(random);
    emptyCache();
    ChunkGETs baselines(std::move(plan.plainChunks), std::move(plan.engineChunks));
    std::vector<std::uint64_t> again = plan.offsets;
    std::shuffle(again.begin(), again.end(), random);
    Random coldRandom, dropped, restart;
    std::vector<double> through;
    {
        Mount mount;
        coldRandom = readAt(mount, plan.offsets, [&](std::size_t i) { baselines.take(i); });
        // The mount writes a fetched chunk to its cache after the read it
        // answered.
        for (int attempt = 0;; ++attempt) {
            const auto files = cacheFiles();
            if (std::all_of(plan.offsets.begin(), plan.offsets.end(),
                            [&](std::uint64_t offset) { return files.contains(offset / chunkSize); }))
                break;
            if (attempt == 300) throw std::runtime_error("the chunks read at random did not reach the cache");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        through = passthroughReads(again);
        dropCaches();
        dropped = readAt(mount, again);
    }
    std::shuffle(again.begin(), again.end(), random);
    {
        Mount mount;
        dropCaches();
        restart = readAt(mount, again);
    }
    auto throughAgain = passthroughReads(again);
    through.insert(through.end(), throughAgain.begin(), throughAgain.end());
    std::sort(through.begin(), through.end());
    const auto opens = chunkOpens();
    const auto gets = baselines.plainTimes();
    const auto engineGets = baselines.engineTimes();

    const double getP50 = quantile(gets, 0.5);
    const double coldP50 = quantile(coldRandom.latencies, 0.5);
    const double openP50 = quantile(opens, 0.5);
    const double throughP50 = quantile(through, 0.5);
    figures.add("rand4k_fs_faults_per_read", coldRandom.faultsPerRead);
    figures.add("rand4k_fs_cpu_ms_per_read", coldRandom.cpuMsPerRead);
    figures.add("rand4k_p50_ms", coldP50 * 1e3);
    figures.add("rand4k_p99_ms", quantile(coldRandom.latencies, 0.99) * 1e3);
    figures.add("chunk_get_p50_ms", getP50 * 1e3);
    figures.add("rand4k_p50_over_chunk_get", coldP50 / getP50);
    figures.add("chunk_get_engine_p50_ms", quantile(engineGets, 0.5) * 1e3);
    figures.add("rand4k_floor_over_chunk_get", (quantile(engineGets, 0.5) + throughP50) / getP50);
    figures.add("rand4k_p99_over_p50", quantile(coldRandom.latencies, 0.99) / coldP50);
    figures.add("chunk_open_p50_ms", openP50 * 1e3);
    figures.add("passthrough4k_p50_ms", throughP50 * 1e3);
    figures.add("passthrough4k_p99_ms", quantile(through, 0.99) * 1e3);
    for (const auto& [name, warm] : {std::pair<std::string, const Random*>{"warm4k_dropped", &dropped},
                                     std::pair<std::string, const Random*>{"warm4k_restart", &restart}}) {
        const double p50 = quantile(warm->latencies, 0.5);
        figures.add(name + "_p50_ms", p50 * 1e3);
        figures.add(name + "_p99_ms", quantile(warm->latencies, 0.99) * 1e3);
        figures.add(name + "_p50_over_passthrough", p50 / throughP50);
        figures.add(name + "_p99_over_passthrough", quantile(warm->latencies, 0.99) / quantile(through, 0.99));
        figures.add(name + "_p50_over_open", p50 / openP50);
        figures.add(name + "_fs_cpu_ms_per_read", warm->cpuMsPerRead);
    }
    peakRSS = std::max({peakRSS, coldRandom.peakRSS, dropped.peakRSS, restart.peakRSS});
}

// A mount left alone: the requests it sends the store while nobody reads.
void idlePhase(benchmark::State& state) {
    if (fromStore())
        throw std::runtime_error("the idle phase counts what nginx serves: run it with TARNU_BENCH_SOURCE=nginx");
    emptyCache();
    const auto before = server.requestsLogged();
    Mount mount;
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto settled = server.requestsLogged();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const auto after = server.requestsLogged();
    state.counters["mount_requests_first_5s"] = static_cast<double>(settled - before);
    state.counters["idle_requests_per_min"] = static_cast<double>(after - settled) * 60.0 / idleSeconds;
}

void runRounds(benchmark::State& state) {
    Figures figures;
    double peakRSS = 0;
    std::mt19937_64 random(7);
    const bool sequential = !only("random") && !only("four");
    const bool four = !only("random") && !only("warm");
    const bool randomly = !only("warm") && !only("four");
    for (int round = 0, count = rounds(); round < count; ++round) {
        if (sequential) {
            emptyCache();
            const Sequential cold = readSequentially(false);
            figures.add("cold_cached_share", fillCache());
            const Sequential warm = readSequentially(true);
            countSequential(figures, "cold", cold);
            countSequential(figures, "warm", warm);
            figures.add("warm_over_cache_files", warm.cacheFilesRatio);
            figures.add("warm_over_passthrough_files", warm.passthroughRatio);
            figures.add("passthrough_seq_MBps", warm.passthroughMegabytesPerSecond);
            peakRSS = std::max({peakRSS, cold.peakRSS, warm.peakRSS});
        }
        if (four) {
            emptyCache();
            const Parallel readers = readInQuarters();
            countFour(figures, readers);
            peakRSS = std::max(peakRSS, readers.peakRSS);
        }
        if (randomly) randomRound(figures, random, peakRSS);
    }
    figures.report(state);
    state.counters["rounds"] = rounds();
    state.counters["chunk_MiB"] = static_cast<double>(chunkSize >> 20);
    state.counters["fs_peak_rss_MiB"] = peakRSS;
    state.counters["from_store"] = fromStore() ? 1 : 0;
}

// Why the run failed, when it did: the benchmark's error and the program's
// status.
std::string failure;

void BM_MountRead(benchmark::State& state) {
    for (auto _ : state) {
        try {
            if (only("idle"))
                idlePhase(state);
            else
                runRounds(state);
        } catch (const std::exception& error) {
            failure = error.what();
            state.SkipWithError(failure.c_str());
            break;
        }
        state.SetIterationTime(1);
    }
}
BENCHMARK(BM_MountRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    int status = 0;
    if (!*TARNU_FS_PROGRAM || !*TARNU_PASSTHROUGH_PROGRAM || ::geteuid() != 0 ||
        ::access("/dev/fuse", R_OK | W_OK) != 0) {
        std::fprintf(stderr, "mount benchmark: needs root, /dev/fuse, a built tarnu-fs and its FUSE passthrough\n");
        return 1;
    }
    try {
        prepareDrive();
        benchmark::RunSpecifiedBenchmarks();
        if (!failure.empty()) {
            std::fprintf(stderr, "mount benchmark: %s\n", failure.c_str());
            status = 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "mount benchmark: %s\n", error.what());
        status = 1;
    }
    std::system(("fusermount3 -uz " + quoted(mountPoint) + " 2>/dev/null").c_str());
    server.stop();
#ifdef TARNU_STORE_PROGRAM
    store.reset();
#endif
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    if (fs::exists(root)) {
        std::fprintf(stderr, "mount benchmark: %s was left behind\n", root.c_str());
        status = 1;
    }
    return status;
}
