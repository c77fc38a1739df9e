// Building the search index and one keystroke's search over generated file
// names. The target: a keystroke under 16 ms (one frame) at a million names.
// The baseline is a plain single-thread substring scan of the same names, the
// least any search must do. A keystroke reports its CPU summed over every
// thread of the process (cpu_ms), the CPU of a scan run right after each
// keystroke (scan_cpu_ms) and the ratio of the two (cpu_vs_scan, the target
// at most 2): on a loaded machine these, not the elapsed time, are the
// figures to trust.
#include <benchmark/benchmark.h>
#include <time.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "SearchIndex/SearchIndex.h"

namespace {

std::vector<tarnu::SearchDocument> generatedDocuments(std::size_t count) {
    static const char* words[] = {"report",  "Quarterly", "vacation",   "photo",   "IMG",     "budget",
                                  "final",   "draft",     "Screenshot", "invoice", "beach",   "sunset",
                                  "meeting", "notes",     "Résumé",     "plan",    "2024",    "scan",
                                  "project", "video",     "family",     "tax",     "receipt", "design"};
    static const char* extensions[] = {".pdf", ".jpg", ".png", ".mov", ".txt", ".docx", ".HEIC", ""};
    std::mt19937 random(42);
    std::vector<tarnu::SearchDocument> documents;
    documents.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string name;
        int parts = 1 + static_cast<int>(random() % 3);
        for (int p = 0; p < parts; ++p) {
            if (p) name += (random() % 2) ? " " : "_";
            name += words[random() % std::size(words)];
        }
        name += std::to_string(random() % 10000);
        name += extensions[random() % std::size(extensions)];
        std::vector<std::string> terms;
        if (random() % 4 == 0) terms = {"beach", "sky", "sunset"};
        documents.push_back(
            {std::to_string(i), std::move(name), static_cast<int>(random() % 2) * 10, std::move(terms), {}});
    }
    return documents;
}

const std::vector<tarnu::SearchDocument>& documentsOf(std::size_t count) {
    static std::map<std::size_t, std::vector<tarnu::SearchDocument>> made;
    auto it = made.find(count);
    if (it == made.end()) it = made.emplace(count, generatedDocuments(count)).first;
    return it->second;
}

const tarnu::SearchIndex& indexOf(std::size_t count) {
    static std::map<std::size_t, tarnu::SearchIndex> built;
    auto it = built.find(count);
    if (it == built.end()) it = built.emplace(count, tarnu::SearchIndex(documentsOf(count))).first;
    return it->second;
}

void BM_Build(benchmark::State& state) {
    auto documents = generatedDocuments(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        tarnu::SearchIndex index(documents);
        benchmark::DoNotOptimize(index);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The typed prefixes of a word, one per keystroke, and a typo.
const char* const keystrokes[] = {"q", "qu", "qua", "quar", "quarterly", "reprot", "photos of the beach", "vcphoto"};

// CPU seconds of the whole process so far, every thread included.
double processCPUSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU seconds of the calling thread so far.
double threadCPUSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::size_t substringScan(const std::vector<tarnu::SearchDocument>& documents) {
    std::size_t hits = 0;
    for (auto& d : documents) hits += d.name.find("quar") != std::string::npos;
    return hits;
}

void BM_SubstringBaseline(benchmark::State& state) {
    const auto& documents = documentsOf(static_cast<std::size_t>(state.range(0)));
    auto before = processCPUSeconds();
    for (auto _ : state) benchmark::DoNotOptimize(substringScan(documents));
    state.counters["cpu_ms"] = (processCPUSeconds() - before) / static_cast<double>(state.iterations()) * 1e3;
}

// Each keystroke is followed by one scan, outside the timing, so that the
// ratio compares the two under the same load even as the load changes.
void BM_Keystroke(benchmark::State& state) {
    const auto& documents = documentsOf(static_cast<std::size_t>(state.range(0)));
    const auto& index = indexOf(static_cast<std::size_t>(state.range(0)));
    const char* query = keystrokes[state.range(1)];
    double total = 0, scan = 0;
    for (auto _ : state) {
        auto before = processCPUSeconds();
        benchmark::DoNotOptimize(index.search(query, 50));
        state.PauseTiming();
        auto scanBefore = threadCPUSeconds();
        benchmark::DoNotOptimize(substringScan(documents));
        scan += threadCPUSeconds() - scanBefore;
        // Whatever the scoring threads still spend after the search returns
        // falls into this span: it counts for the keystroke, not the scan.
        total += processCPUSeconds() - before;
        state.ResumeTiming();
    }
    auto iterations = static_cast<double>(state.iterations());
    auto keystroke = (total - scan) / iterations;
    state.counters["cpu_ms"] = keystroke * 1e3;
    state.counters["scan_cpu_ms"] = scan / iterations * 1e3;
    if (scan > 0) state.counters["cpu_vs_scan"] = (total - scan) / scan;
    state.SetLabel(query);
}

}  // namespace

BENCHMARK(BM_Build)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SubstringBaseline)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Keystroke)->ArgsProduct({{100'000, 1'000'000}, {0, 1, 2, 3, 4, 5, 6, 7}})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
