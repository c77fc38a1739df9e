// The application's collaboration work at the sizes a busy person reaches.
//
// BM_WriteBadges: comments.json from 100,000 comment counts over 40 connected
// team drives (four teams of ten drives, 2,500 commented files a drive; one
// in five mentions the person): reading the 40 drive records, marking and
// writing the file, against writing the same marks alone. vsWrite = whole /
// write alone (target at most 2).
//
// BM_Lines: CollabRules::lines over n activity entries of a busy team (runs
// of one to eight like changes by eight people in twenty folders, others'
// entries between), in any order. perEntryUs is the time per entry; growth is
// the time per entry at n against the time per entry at n / 10 (near 1:
// linear).
//
//   build-rel/bench/bench_collabmarks --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>

#include "Tarnu/Collaboration/CollabModel.h"
#include "Tarnu/Collaboration/CollabRules.h"
#include "Tarnu/Store/CommentBadges.h"
#include "Tarnu/Store/DriveMounts.h"

namespace fs = std::filesystem;
using namespace tarnu;

namespace {

class FolderMounts final : public CollabMounts {
  public:
    std::vector<UUID> connectedDrives() const override { return drives; }
    fs::path sourceDir() const override { return source; }
    std::vector<UUID> drives;
    fs::path source;
};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_WriteBadges(benchmark::State& state) {
    const fs::path folder = fs::temp_directory_path() / ("bench-collabmarks-" + UUID::random().lowercased());
    FolderMounts mounts;
    mounts.source = folder / "source";
    CollabModel::Counts counts;
    std::mt19937 random(7);
    for (int t = 0; t < 4; ++t) {
        const std::string team = "team-" + std::to_string(t);
        auto& items = counts[team];
        for (int d = 0; d < 10; ++d) {
            const UUID drive = UUID::random(), local = UUID::random();
            MountedDrive record;
            record.id = local;
            record.name = "Drive";
            record.workspaceId = team;
            record.driveId = drive;
            record.write(mounts.source / "Drives" / local.lowercased() / "drive.json");
            mounts.drives.push_back(local);
            for (int i = 0; i < 2'500; ++i) {
                const UUID item = UUID::random();
                items[{drive, item}] = {drive, item, 1 + std::int64_t(random() % 5), 0, random() % 5 == 0 ? 1 : 0};
            }
        }
    }
    const fs::path file = folder / "comments.json";
    std::chrono::steady_clock::duration whole{}, alone{};
    for (auto _ : state) {
        fs::remove(file);
        auto t0 = std::chrono::steady_clock::now();
        const auto plan = CollabModel::badgePlan(counts, mounts);
        CommentBadges::save(plan.marks, plan.commentable, file);
        auto t1 = std::chrono::steady_clock::now();
        fs::remove(file);
        auto t2 = std::chrono::steady_clock::now();
        CommentBadges::save(plan.marks, plan.commentable, file);
        auto t3 = std::chrono::steady_clock::now();
        whole += t1 - t0;
        alone += t3 - t2;
    }
    state.counters["wholeMs"] = 1e3 * seconds(whole) / double(state.iterations());
    state.counters["writeMs"] = 1e3 * seconds(alone) / double(state.iterations());
    state.counters["vsWrite"] = seconds(whole) / seconds(alone);
    fs::remove_all(folder);
}
BENCHMARK(BM_WriteBadges)->Unit(benchmark::kMillisecond)->Iterations(10);

std::vector<ActivityEntry> feed(std::size_t n) {
    std::mt19937 random(11);
    std::vector<ActivityEntry> entries;
    const UUID drive = UUID::random();
    auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'736'942'400));
    const ActivityEvent::Kind kinds[] = {ActivityEvent::Kind::edit, ActivityEvent::Kind::edit, ActivityEvent::Kind::add,
                                         ActivityEvent::Kind::move, ActivityEvent::Kind::rename};
    while (entries.size() < n) {
        const std::string by = "u" + std::to_string(random() % 8);
        const std::string folder = "Folder " + std::to_string(random() % 20);
        const auto kind = kinds[random() % 5];
        const std::size_t run = 1 + random() % 8;
        for (std::size_t i = 0; i < run && entries.size() < n; ++i) {
            at -= std::chrono::seconds(1 + random() % 40);
            ActivityEntry e;
            e.id = "k" + std::to_string(entries.size());
            e.event.kind = kind;
            e.event.by = by;
            e.event.at = at;
            e.event.driveId = drive;
            e.event.name = "file " + std::to_string(i) + ".txt";
            e.event.path = folder + "/" + e.event.name;
            e.trust = random() % 10 ? Trust::verified : Trust::unconfirmed;
            entries.push_back(std::move(e));
        }
    }
    std::shuffle(entries.begin(), entries.end(), random);
    return entries;
}

double linesTime(const std::vector<ActivityEntry>& entries, int rounds) {
    std::vector<TeamMember> members;
    for (int i = 0; i < 8; ++i) {
        TeamMember m;
        m.id = "u" + std::to_string(i);
        m.email = "person." + std::to_string(i) + "@example.com";
        members.push_back(m);
    }
    const CollabRules::Calendar calendar{"Europe/London", "en_GB"};
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'736'942'400));
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r)
        benchmark::DoNotOptimize(CollabRules::lines(entries, members, "u0", {}, {}, now, calendar));
    return seconds(std::chrono::steady_clock::now() - t0) / rounds;
}

void BM_Lines(benchmark::State& state) {
    const auto n = std::size_t(state.range(0));
    const auto entries = feed(n), tenth = feed(n / 10);
    double perEntry = 0, perEntryTenth = 0;
    for (auto _ : state) {
        perEntry = linesTime(entries, 3) / double(n);
        perEntryTenth = linesTime(tenth, 30) / double(n / 10);
    }
    state.counters["perEntryUs"] = 1e6 * perEntry;
    state.counters["growth"] = perEntry / perEntryTenth;
}
BENCHMARK(BM_Lines)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
