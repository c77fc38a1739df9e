// The volume model at drive sizes: a lookup by folder and name and a full
// listing of one folder holding every item (10,000 and 100,000 items), and
// 4 KiB writes into a staged copy through the staging check. A lookup should
// not grow with the folder, a listing should grow linearly. The baseline is
// a plain pwrite of the same 4 KiB into a file beside the staged copy, the
// least a staged write must do.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "FileSystemExtension/TarnuVolume.h"

namespace {

using namespace tarnu;

std::filesystem::path benchContainer() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnu-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        ::setenv("TARNU_CONTAINER", pattern.c_str(), 1);
        return std::filesystem::path(pattern);
    }();
    return folder;
}

// A volume whose root holds `count` uploaded files, loaded from catalog.json.
std::shared_ptr<TarnuVolume> volumeOf(std::size_t count) {
    static std::map<std::size_t, std::shared_ptr<TarnuVolume>> made;
    if (auto found = made.find(count); found != made.end()) return found->second;
    benchContainer();
    DriveScope scope{UUID::derived("bench/" + std::to_string(count))};
    DriveCatalog catalog;
    for (std::size_t i = 0; i < count; ++i) {
        DriveEntry entry;
        entry.fileId = UUID::derived("file/" + std::to_string(i));
        entry.name = "Photo " + std::to_string(i) + ".jpg";
        entry.state = DriveEntry::State::uploaded;
        entry.size = 1000 + i;
        entry.chunkSize = DriveEntry::newFileChunkSize;
        catalog.entries.push_back(std::move(entry));
    }
    catalog.save(scope);
    auto volume = TarnuVolume::make({.items = std::vector<ItemPtr>{}, .scope = scope});
    made.emplace(count, volume);
    return volume;
}

void BM_Lookup(benchmark::State& state) {
    auto count = static_cast<std::size_t>(state.range(0));
    auto volume = volumeOf(count);
    std::size_t i = 0;
    for (auto _ : state) {
        std::lock_guard guard(volume->lock);
        auto item = volume->items.child(ItemIDs::root, "Photo " + std::to_string(i++ % count) + ".jpg");
        benchmark::DoNotOptimize(item);
    }
}

void BM_Listing(benchmark::State& state) {
    auto volume = volumeOf(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::lock_guard guard(volume->lock);
        std::uint64_t bytes = 0;
        // What a listing row carries: name, type and identifier.
        volume->items.forEachChild(ItemIDs::root, [&](const ItemPtr& item) {
            bytes += item->name().size() + item->identifier + static_cast<int>(item->itemType);
        });
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One 4 KiB write as the write path makes it: the quick staging check, then
// the positioned write and the stream bookkeeping under the volume lock.
void BM_StagedWrite(benchmark::State& state) {
    auto volume = volumeOf(static_cast<std::size_t>(state.range(0)));
    auto id = UUID::derived("written/" + std::to_string(state.range(0)));
    auto location = *volume->scope.stagingFile(id);
    auto staged = StagingSource::open(location, true);
    auto item = std::make_shared<TarnuItem>("new.bin", ItemType::file, 0, ItemIDs::root, staged, id, Date{}, Date{});
    {
        std::lock_guard guard(volume->lock);
        volume->items.append(item);
        volume->startGrowing(id);
    }
    Bytes block(4096, 7);
    std::uint64_t offset = 0;
    for (auto _ : state) {
        if (!volume->hasRoom(*item, block.size())) state.SkipWithError("no room");
        std::lock_guard guard(volume->lock);
        auto written = staged->write(block, offset);
        volume->noteWritten(id, item->name(), offset, *written);
        offset = (offset + block.size()) % (64 * TarnuVolume::MiB);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
    std::lock_guard guard(volume->lock);
    volume->items.remove(*item);
    std::filesystem::remove(location);
}

void BM_PlainWrite(benchmark::State& state) {
    auto file = benchContainer() / "plain.bin";
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    Bytes block(4096, 7);
    std::uint64_t offset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(::pwrite(fd, block.data(), block.size(), static_cast<off_t>(offset)));
        offset = (offset + block.size()) % (64 * TarnuVolume::MiB);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
    ::close(fd);
    std::filesystem::remove(file);
}

// Remote adds: another computer's new files all landing in one folder, as the
// volume takes remote-changes.json, timed under the volume lock (what a
// `stat` waits for meanwhile). Each add looks its name up once, so the time
// should grow linearly with the adds: about 10 x from 1,000 to 10,000.
void BM_RemoteAdds(benchmark::State& state) {
    benchContainer();
    const auto count = static_cast<std::size_t>(state.range(0));
    SyncItem folder;
    folder.id = UUID::derived("adds/folder/" + std::to_string(count));
    folder.name = "Incoming";
    folder.folder = true;
    folder.deviceName = "Desk";
    std::vector<CatalogChange> changes{{CatalogChange::Kind::add, folder, std::nullopt}};
    for (std::size_t i = 0; i < count; ++i) {
        SyncItem file;
        file.id = UUID::derived("adds/" + std::to_string(count) + "/" + std::to_string(i));
        file.parentId = folder.id;
        file.name = "Scan " + std::to_string(i) + ".pdf";
        file.contentId = file.id;
        file.size = 1000;
        file.chunkSize = DriveEntry::newFileChunkSize;
        file.deviceName = "Desk";
        changes.push_back({CatalogChange::Kind::add, std::move(file), std::nullopt});
    }
    std::size_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        DriveScope scope{UUID::derived("adds/" + std::to_string(count) + "/" + std::to_string(round++))};
        auto volume = TarnuVolume::make({.items = std::vector<ItemPtr>{}, .scope = scope});
        state.ResumeTiming();
        {
            std::lock_guard guard(volume->lock);
            volume->applyRemoteChanges(changes, std::nullopt);
        }
        state.PauseTiming();
        volume.reset();
        std::error_code ignored;
        if (auto place = scope.folder()) std::filesystem::remove_all(*place, ignored);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}

}  // namespace

BENCHMARK(BM_RemoteAdds)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lookup)->Arg(10'000)->Arg(100'000);
BENCHMARK(BM_Listing)->Arg(10'000)->Arg(100'000);
BENCHMARK(BM_StagedWrite)->Arg(10'000)->Arg(100'000);
BENCHMARK(BM_PlainWrite);
// Prints, after the usual table, how each figure grew from 10,000 to
// 100,000 items: about 1 for a lookup and a staged write, about 10 for a
// listing.
class GrowthReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            auto name = run.benchmark_name();
            auto slash = name.find('/');
            if (slash == std::string::npos || run.iterations == 0) continue;
            times_[name.substr(0, slash)][name.substr(slash + 1)] = run.GetAdjustedCPUTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [name, bySize] : times_) {
            auto small = bySize.find("10000");
            auto large = bySize.find("100000");
            if (small == bySize.end() || large == bySize.end() || small->second <= 0) continue;
            std::printf("%s: %.3g x from 10,000 to 100,000 items\n", name.c_str(), large->second / small->second);
        }
        // Remote adds: from 1,000 to 10,000 adds.
        if (auto adds = times_.find("BM_RemoteAdds"); adds != times_.end()) {
            auto small = adds->second.find("1000"), large = adds->second.find("10000");
            if (small != adds->second.end() && large != adds->second.end() && small->second > 0)
                std::printf("BM_RemoteAdds: %.3g x from 1,000 to 10,000 adds\n", large->second / small->second);
        }
    }

  private:
    std::map<std::string, std::map<std::string, double>> times_;
};

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    GrowthReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
