// Split detection against replaying the logs it looks at: a team of 10,000
// entries (a genesis and one added member per entry) whose kept copy this
// computer holds, and a served log that forks from it at seq 9,000, served
// by a fake service on loopback.
//
// BM_SplitViews: TarnuTeamService::teamView of the verified log (its kept
// copy unchanged) plus TarnuTeamService::servedView of the forked served
// objects, against the same run's baseline: TeamLog::check of the same two
// logs. vsReplay = views / baseline (target at most 1.3); keptWrites counts
// the writes of the kept copy during the timed views (target 0).
// BM_History: TeamLog::history of 1,000 and 10,000 entries; usPerLine should
// stay flat.
//
//   build-rel/bench/bench_splits --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "TarnuCore/TeamService/ForkStore.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TeamBench.h"
#include "support/InMemoryObjectStore.h"
#include "support/ServiceFixture.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace tarnu;
using namespace tarnu::test;
using namespace tarnu::bench;

constexpr std::size_t entries = 10'000;
constexpr std::size_t forkAt = 9'000;
constexpr int rounds = 5;

// The team's log from `forkAt` on with other members added.
std::vector<LogObject> forked(const Team& team, const IdentityKey& identity) {
    std::vector<LogObject> objects(team.objects.begin(), team.objects.begin() + (forkAt - 1));
    const TeamLog prefix = TeamLog::check(objects, team.id);
    Bytes prev = prefix.head()->hash;
    for (std::size_t i = forkAt - 1; i < entries; ++i) {
        Bytes seed(32, 0x3d);
        for (int b = 0; b < 4; ++b) seed[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
        const auto person = fmt::format("other-{:06}", i + 1);
        LogPerson added{person, person + "@example.com", X25519PrivateKey::fromRaw(seed)->publicKey(),
                        Ed25519PrivateKey::fromRaw(seed)->publicKey()};
        TeamLogEntry entry{team.id, static_cast<std::int64_t>(i) + 1,
                           prev,    1'700'000'000 + static_cast<std::int64_t>(i),
                           me,      TeamOp{TeamOp::Add{std::move(added), TeamRole::member, std::nullopt}}};
        const auto digest = LogSignature::hash(entry.bytes());
        prev = Bytes(digest.begin(), digest.end());
        objects.push_back(entry.signedWith(identity.signingKey));
    }
    return objects;
}

std::int64_t modified(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return -1;
    return info.st_mtim.tv_sec * 1'000'000'000 + info.st_mtim.tv_nsec;
}

void BM_SplitViews(benchmark::State& state) {
    const IdentityKey identity = identityOf(0x17);
    const SymmetricKey key(Bytes(32, 0x44));
    const Team team = makeTeam(entries, identity, key);
    const std::vector<LogObject> served = forked(team, identity);

    ServiceFixture fake;
    fake.signIn(86400);
    fake.model.serveTeams();
    {
        std::lock_guard lock(fake.model.mutex);
        fake.model.logPageSize = 500;
    }
    serveTeam(fake, team.id, team.objects, identity, key);
    auto api = fake.makeClient(false);
    auto store = std::make_shared<InMemoryObjectStore>();
    TemporaryFolder folder;
    auto service =
        signedInService(api, store, identity, SyncDevice{"6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", "Here", std::nullopt},
                        folder.path() / "Reencrypt");
    const TeamWorkspace workspace{team.id, "Field notes", TeamWorkspace::Role::owner};
    service->context(workspace);  // loads the gate, anchors and keeps the copy

    const TeamLog verified = TeamLog::check(team.objects, team.id);
    const LogHead anchor = *verified.head();
    const auto keptFile = service->forkStore().directory() / *forkStoreFileName("log-", team.id, ".json");
    const auto before = modified(keptFile);
    double viewsBest = 1e9, baselineBest = 1e9;
    std::int64_t writes = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const auto stamp = modified(keptFile);
            double wall = wallSeconds();
            auto view = service->teamView(verified, {}, false);
            auto other = service->servedView(workspace, served, {}, anchor);
            benchmark::DoNotOptimize(view);
            benchmark::DoNotOptimize(other);
            viewsBest = std::min(viewsBest, wallSeconds() - wall);
            if (modified(keptFile) != stamp) ++writes;

            wall = wallSeconds();
            auto mine = TeamLog::check(team.objects, team.id);
            auto theirs = TeamLog::check(served, team.id);
            benchmark::DoNotOptimize(mine);
            benchmark::DoNotOptimize(theirs);
            baselineBest = std::min(baselineBest, wallSeconds() - wall);
        }
    }
    state.counters["vsReplay"] = viewsBest / baselineBest;
    state.counters["viewsMs"] = viewsBest * 1e3;
    state.counters["baselineMs"] = baselineBest * 1e3;
    state.counters["keptWrites"] = double(writes);
    state.counters["keptSinceSetUp"] = modified(keptFile) != before ? 1 : 0;
}

void BM_History(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const IdentityKey identity = identityOf(0x17);
    const Team team = makeTeam(count, identity, SymmetricKey(Bytes(32, 0x44)));
    const TeamLog log = TeamLog::check(team.objects, team.id);
    double best = 1e9;
    for (auto _ : state) {
        const double wall = wallSeconds();
        auto lines = log.history();
        benchmark::DoNotOptimize(lines);
        best = std::min(best, wallSeconds() - wall);
    }
    state.counters["usPerLine"] = best * 1e6 / double(count);
}

BENCHMARK(BM_SplitViews)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_History)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
