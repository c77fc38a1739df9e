// Building a team's context against reading its signed log: a team of 1,000
// and of 10,000 entries (a genesis and one added member per entry), served
// in pages by a fake service on loopback.
//
// BM_Context: TarnuTeamService::context for the team, after a first build
// that loaded the identity and anchored the log, against the same run's
// baseline: fetching the same pages with the same client and replaying them
// (TeamLog::check). vsRead = context / baseline (target at most 1.3);
// usPerEntry and cpuUsPerEntry are the context's wall and CPU time per
// entry, which should stay flat from 1,000 to 10,000 entries.
//
//   build-rel/bench/bench_teamcontext --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>

#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/DriveKey.h"
#include "TarnuCrypto/Teams/WorkspaceKey.h"
#include "TeamBench.h"
#include "support/InMemoryObjectStore.h"
#include "support/ServiceFixture.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace tarnu;
using namespace tarnu::test;
using namespace tarnu::bench;

constexpr std::size_t pageSize = 500;
constexpr int rounds = 5;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto toSeconds = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

void BM_Context(benchmark::State& state) {
    const auto entries = static_cast<std::size_t>(state.range(0));
    const IdentityKey identity = identityOf(0x17);
    const SymmetricKey key(Bytes(32, 0x44));
    const Team team = makeTeam(entries, identity, key);

    ServiceFixture fake;
    fake.signIn(86400);
    fake.model.serveTeams();
    {
        std::lock_guard lock(fake.model.mutex);
        fake.model.logPageSize = pageSize;
    }
    serveTeam(fake, team.id, team.objects, identity, key);

    auto api = fake.makeClient(false);
    auto store = std::make_shared<InMemoryObjectStore>();
    TemporaryFolder folder;
    auto service =
        signedInService(api, store, identity, SyncDevice{"6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", "Here", std::nullopt},
                        folder.path() / "Reencrypt");
    TeamWorkspace workspace{team.id, "Field notes", TeamWorkspace::Role::owner};
    service->context(workspace);  // loads the gate, anchors, announces

    double contextBest = 1e9, contextCpu = 0, baselineBest = 1e9;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            double wall = wallSeconds(), cpu = cpuSeconds();
            auto context = service->context(workspace);
            benchmark::DoNotOptimize(context);
            wall = wallSeconds() - wall;
            if (wall < contextBest) {
                contextBest = wall;
                contextCpu = cpuSeconds() - cpu;
            }

            wall = wallSeconds();
            std::vector<LogObject> objects;
            std::int64_t after = 0;
            while (true) {
                auto page = api->teamLog(team.id, after);
                for (const auto& row : page.entries) objects.push_back(LogObject{row.entry, row.sig});
                if (page.entries.empty() || page.entries.back().seq >= page.head.seq) break;
                after = page.entries.back().seq;
            }
            auto log = TeamLog::check(objects, team.id);
            benchmark::DoNotOptimize(log);
            baselineBest = std::min(baselineBest, wallSeconds() - wall);
        }
    }
    state.counters["vsRead"] = contextBest / baselineBest;
    state.counters["contextMs"] = contextBest * 1e3;
    state.counters["baselineMs"] = baselineBest * 1e3;
    state.counters["usPerEntry"] = contextBest * 1e6 / double(entries);
    state.counters["cpuUsPerEntry"] = contextCpu * 1e6 / double(entries);
}

BENCHMARK(BM_Context)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
