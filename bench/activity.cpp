// Team activity: the events of a first sync, the batches of a large day, and
// reading batches back from a loopback server.
//
// BM_EventsOfAFirstSync: DriveSync::activity over a catalogue of n items that
// this computer all stamped (no earlier catalogue), against one pass that
// builds every item's path (SyncManifest::path), in the same run.
// vsPaths = activity / paths (target at most 3); growth is the time per item
// at n against the time per item at n / 10 (near 1: linear).
//
// BM_ALargeDay: one day of 100,000 events written into memory. The writer
// caps a batch at ActivityBatch::maxEvents, so the day is several batches;
// largestBatchMiB is what a reader holds of one batch at a time, against
// oneBatchMiB, the body the whole day would have been as one batch.
//
// BM_ReadBatches: 2,000 batches of 20 events served by a loopback nginx, read
// with Workspace::readActivity (fetch, open, verify, decode) against plain
// GETs of the same objects over the same HTTP stack (conditionalRead).
// vsGets = GET time / read time (target at least 0.5); cpuUsPerBatch is the
// reader's CPU per batch, memoryUsPerBatch (time) and memoryCpuUsPerBatch
// (CPU) the same read from memory (the opening, checking and decoding alone). The reader fetches and checks up to
// eight batches at once, so vsGetsAtOnce puts it beside the same GETs made
// eight at a time as well: what is left of the fetching's own pace.
//
//   build-rel/bench/bench_activity --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "TarnuCore/Collaboration/CatalogActivity.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "bench/LoopbackNginx.h"

namespace {

using namespace tarnu;
namespace fs = std::filesystem;
using Date = std::chrono::system_clock::time_point;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto toSeconds = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

UUID numbered(std::uint32_t kind, std::uint32_t n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", kind, n);
    return *UUID::parse(text);
}

const SyncDevice device{"D2", "Laptop", "person-1"};
const CatalogTime now = catalogTime(700'000'000);

// n items: folders of 100 files under 10 top folders, all stamped by this
// computer in the merge at `now`.
SyncManifest firstSync(std::uint32_t n) {
    SyncManifest manifest;
    auto add = [&](std::uint32_t i, bool folder, std::optional<UUID> parent) {
        SyncItem item;
        item.id = numbered(1, i);
        item.parentId = parent;
        item.name = (folder ? "folder " : "file ") + std::to_string(i) + (folder ? "" : ".txt");
        item.folder = folder;
        if (!folder) item.contentId = numbered(2, i);
        item.modified = now;
        item.device = device.id;
        item.deviceName = device.name;
        item.by = device.user;
        manifest.items.emplace(item.id, std::move(item));
    };
    std::uint32_t i = 0;
    std::vector<UUID> tops;
    for (; i < 10; ++i) {
        add(i, true, std::nullopt);
        tops.push_back(numbered(1, i));
    }
    std::optional<UUID> folder;
    while (i < n) {
        if (i % 101 == 10) {
            add(i, true, tops[i % tops.size()]);
            folder = numbered(1, i);
        } else {
            add(i, false, folder);
        }
        ++i;
    }
    return manifest;
}

void BM_EventsOfAFirstSync(benchmark::State& state) {
    double perItem[2] = {0, 0};
    double ratio = 0;
    for (auto _ : state) {
        int slot = 0;
        for (std::uint32_t n : {10'000u, 100'000u}) {
            const auto manifest = firstSync(n);
            const UUID drive = numbered(9, 1);
            double paths = 1e300, activity = 1e300;
            for (int round = 0; round < 3; ++round) {
                std::size_t total = 0;
                paths = std::min(paths, bench::seconds([&] {
                                     for (const auto& [id, item] : manifest.items) total += manifest.path(id).size();
                                 }));
                benchmark::DoNotOptimize(total);
                std::vector<ActivityEvent> events;
                activity =
                    std::min(activity, bench::seconds([&] {
                                 events = DriveSync::activity(std::nullopt, manifest, device, drive, "Design", {}, now);
                             }));
                if (events.size() != manifest.items.size()) state.SkipWithError("not every item was added");
            }
            perItem[slot++] = activity / n;
            ratio = activity / paths;
            state.counters["ms_at_" + std::to_string(n / 1000) + "k"] = activity * 1e3;
        }
    }
    state.counters["vsPaths"] = ratio;
    state.counters["growth"] = perItem[1] / perItem[0];
}
BENCHMARK(BM_EventsOfAFirstSync)->Iterations(1)->Unit(benchmark::kMillisecond);

ActivityEvent eventAt(Date at, std::uint32_t n) {
    ActivityEvent event;
    event.kind = ActivityEvent::Kind::edit;
    event.itemId = numbered(1, n);
    event.driveId = numbered(9, 1);
    event.name = "file " + std::to_string(n) + ".txt";
    event.path = "folder " + std::to_string(n / 100) + "/" + event.name;
    event.by = "person-1";
    event.at = at;
    event.details = ActivityEvent::Details{{}, {}, {}, {}, "Design", {}, {}};
    return event;
}

// A store that keeps what is written and serves nothing else.
class MemoryStore : public ObjectStore {
  public:
    std::map<std::string, Bytes> objects;
    void putObject(const std::string& key, ByteView data) override { objects[key] = Bytes(data.begin(), data.end()); }
    bool putObject(const std::string& key, ByteView data, const std::optional<WriteCondition>&) override {
        putObject(key, data);
        return true;
    }
    StoredObject getObject(const std::string& key, const std::optional<std::string>&) override {
        auto found = objects.find(key);
        return found == objects.end() ? StoredObject::missing() : StoredObject::found(found->second, std::nullopt);
    }
    std::string createMultipartUpload(const std::string&, std::uint64_t, int) override { throw std::logic_error("no"); }
    std::string uploadPart(const std::string&, const std::string&, int, ByteView) override {
        throw std::logic_error("no");
    }
    void completeMultipartUpload(const std::string&, const std::string&, const std::vector<CompletedPart>&) override {}
    void abortMultipartUpload(const std::string&, const std::string&) override {}
    void deleteObject(const std::string& key) override { objects.erase(key); }
    std::optional<std::uint64_t> headObject(const std::string&) override { return std::nullopt; }
    std::string downloadURL(const std::string&, std::int64_t) override { throw std::logic_error("no"); }
};

// Reads come from the loopback server; nothing is written.
class ServedStore : public MemoryStore {
  public:
    explicit ServedStore(const bench::LoopbackNginx& server) : server_(server) {}
    StoredObject getObject(const std::string& key, const std::optional<std::string>& tag) override {
        return ObjectStore::getObject(key, tag);
    }
    std::string downloadURL(const std::string& key, std::int64_t) override { return server_.url(key); }

  private:
    const bench::LoopbackNginx& server_;
};

Workspace signedTeam(std::shared_ptr<ObjectStore> store, const IdentityKey& identity) {
    return Workspace::shared("T", std::move(store), {{1, Bytes(32, 1)}})
        .signedBy(TeamSigner{"person-1", identity, device, LogHead{3, Bytes(32, 3)}, {}});
}

void BM_ALargeDay(benchmark::State& state) {
    const auto identity = IdentityKey::generate();
    const Date day = Date(std::chrono::seconds(1714521600));
    std::vector<ActivityEvent> events;
    for (std::uint32_t i = 0; i < 100'000; ++i) events.push_back(eventAt(day + std::chrono::milliseconds(i), i));
    for (auto _ : state) {
        auto store = std::make_shared<MemoryStore>();
        auto keys = signedTeam(store, identity).recordActivity(events, std::nullopt, day);
        std::size_t largest = 0;
        for (const auto& [key, bytes] : store->objects) largest = std::max(largest, bytes.size());
        ActivityBatch whole;
        whole.events = events;
        state.counters["batches"] = double(keys.size());
        state.counters["largestBatchMiB"] = double(largest) / (1 << 20);
        state.counters["oneBatchMiB"] = double(whole.encode().size()) / (1 << 20);
    }
}
BENCHMARK(BM_ALargeDay)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReadBatches(benchmark::State& state) {
    const fs::path root = fs::temp_directory_path() / ("bench-activity-" + std::to_string(::getpid()));
    fs::create_directories(root / "objects");
    bench::LoopbackNginx server(root);
    const auto identity = IdentityKey::generate();
    const Date day = Date(std::chrono::seconds(1714521600));
    // 2,000 batches written to memory, then laid out where nginx serves them.
    auto memory = std::make_shared<MemoryStore>();
    auto writer = signedTeam(memory, identity);
    std::vector<std::string> keys;
    for (std::uint32_t b = 0; b < 2000; ++b) {
        std::vector<ActivityEvent> events;
        for (std::uint32_t e = 0; e < 20; ++e) events.push_back(eventAt(day + std::chrono::seconds(b), b * 20 + e));
        auto written = writer.writeActivity(events, "2024-05-01", device, day);
        keys.insert(keys.end(), written.begin(), written.end());
    }
    for (const auto& [key, bytes] : memory->objects) {
        fs::create_directories((root / "objects" / key).parent_path());
        std::ofstream(root / "objects" / key, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    server.start(keys.front());
    const MemberList members =
        MemberList::make("T", {MemberList::Entry::make("person-1", "p@example.com", identity, {})});
    auto reader = signedTeam(std::make_shared<ServedStore>(server), identity);

    // As many at once as the reader takes.
    constexpr int atOnce = 8;
    for (auto _ : state) {
        double gets = 1e300, getsAtOnce = 1e300, reads = 1e300, readCPU = 0;
        for (int round = 0; round < 3; ++round) {
            std::size_t total = 0;
            gets = std::min(gets, bench::seconds([&] {
                                for (const auto& key : keys)
                                    total += conditionalRead(server.url(key), key, std::nullopt).data.size();
                            }));
            benchmark::DoNotOptimize(total);
            std::atomic<std::size_t> next{0}, fetched{0};
            getsAtOnce = std::min(
                getsAtOnce, bench::seconds([&] {
                    std::vector<std::jthread> workers;
                    for (int w = 0; w < atOnce; ++w)
                        workers.emplace_back([&] {
                            for (std::size_t i; (i = next.fetch_add(1)) < keys.size();)
                                fetched += conditionalRead(server.url(keys[i]), keys[i], std::nullopt).data.size();
                        });
                }));
            benchmark::DoNotOptimize(fetched.load());
            std::size_t entries = 0;
            const double cpu = cpuSeconds();
            const double took = bench::seconds([&] { entries = reader.readActivity(keys, members).size(); });
            if (took < reads) {
                reads = took;
                readCPU = cpuSeconds() - cpu;
            }
            if (entries != keys.size() * 20) state.SkipWithError("not every event was read");
        }
        state.counters["vsGets"] = gets / reads;
        state.counters["vsGetsAtOnce"] = getsAtOnce / reads;
        state.counters["readMs"] = reads * 1e3;
        state.counters["getMs"] = gets * 1e3;
        state.counters["cpuUsPerBatch"] = readCPU / double(keys.size()) * 1e6;
        // The same read from memory: what opening, checking and decoding cost.
        auto local = signedTeam(memory, identity);
        const double memoryCPU = cpuSeconds();
        const double inMemory = bench::seconds([&] { benchmark::DoNotOptimize(local.readActivity(keys, members)); });
        state.counters["memoryUsPerBatch"] = inMemory / double(keys.size()) * 1e6;
        state.counters["memoryCpuUsPerBatch"] = (cpuSeconds() - memoryCPU) / double(keys.size()) * 1e6;
    }
    server.stop();
    std::error_code ignored;
    fs::remove_all(root, ignored);
}
BENCHMARK(BM_ReadBatches)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
