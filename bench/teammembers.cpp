// Listing a team's members and the caller's teams against reading the same
// signed logs: members of a team of 1,000 (a genesis and one added member per
// entry) with the service's 1,000 rows, and workspaces() over five teams of
// 10,000 entries each, served in pages by a fake service on loopback.
//
// BM_Members: TarnuTeamService::members against the same run's baseline of
// fetching the team's log pages with the same client and replaying them
// (TeamLog::check). BM_Workspaces: TarnuTeamService::workspaces against the
// same fetches and replays of all five logs. vsRead = operation / baseline
// (target at most 1.2 for both).
//
//   build-rel/bench/bench_teammembers --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <fmt/format.h>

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

// The fake service with the teams, their routes and the user's key, and a
// team service whose gate is loaded and has anchored every log once.
struct Scene {
    Scene(std::size_t teamCount, std::size_t entries) {
        fake.signIn(86400);
        fake.model.serveTeams();
        {
            std::lock_guard lock(fake.model.mutex);
            fake.model.logPageSize = pageSize;
        }
        for (std::size_t t = 0; t < teamCount; ++t) {
            Team team = makeTeam(entries, identity, key, static_cast<std::uint8_t>(0x50 + t));
            {
                std::lock_guard lock(fake.model.mutex);
                auto row = FakeTarnuService::teamRow(team.id, "Field notes");
                row["role"] = "owner";
                fake.model.teams.push_back(row);
            }
            serveTeam(fake, team.id, team.objects, identity, key);
            const std::string path = "/v1/workspaces/" + team.id;
            nlohmann::json rows = nlohmann::json::array();
            for (std::size_t i = 0; i < entries; ++i)
                rows.push_back({{"userId", i == 0 ? me : fmt::format("user-{:06}", i + 1)},
                                {"role", i == 0 ? "owner" : "member"},
                                {"joinedAt", 1'700'000'000 + static_cast<std::int64_t>(i)},
                                {"name", fmt::format("Person {}", i)}});
            fake.service.on("GET", path + "/members", reply(200, nlohmann::json{{"members", rows}}.dump()));
            ids.push_back(team.id);
        }

        api = fake.makeClient(false);
        auto store = std::make_shared<InMemoryObjectStore>();
        auto vault = std::make_shared<const Vault>(SymmetricKey(Bytes(32, 0x31)));
        auto keychain = std::make_shared<MemoryAnchorKeychain>();
        const IdentityRecord record{identity, "", Anchor{}, false};
        keychain->writeLocal(record.seal(*vault, IdentityRecord::keychainPurpose), anchorAccount(me));
        store->putObject(TarnuTeamService::identityObjectKey, record.seal(*vault, IdentityRecord::storePurpose));
        service = std::make_shared<TarnuTeamService>(
            api, store, vault, SyncDevice{"6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", "Here", std::nullopt},
            folder.path() / "Reencrypt", keychain, false, [] { return false; },
            [](const std::string&) { return false; }, [] { return std::chrono::system_clock::now(); });
        for (const auto& id : ids) service->context(TeamWorkspace{id, "Field notes", TeamWorkspace::Role::owner});
    }

    // The baseline: the team's pages fetched with the same client, replayed.
    void readAndReplay(const std::string& id) {
        std::vector<LogObject> objects;
        std::int64_t after = 0;
        while (true) {
            auto page = api->teamLog(id, after);
            for (const auto& row : page.entries) objects.push_back(LogObject{row.entry, row.sig});
            if (page.entries.empty() || page.entries.back().seq >= page.head.seq) break;
            after = page.entries.back().seq;
        }
        auto log = TeamLog::check(objects, id);
        benchmark::DoNotOptimize(log);
    }

    const IdentityKey identity = identityOf(0x17);
    const SymmetricKey key{Bytes(32, 0x44)};
    ServiceFixture fake;
    TemporaryFolder folder;
    std::shared_ptr<TarnuAPI> api;
    std::shared_ptr<TarnuTeamService> service;
    std::vector<std::string> ids;
};

template <class Operation, class Baseline>
void compare(benchmark::State& state, const Operation& operation, const Baseline& baseline) {
    double best = 1e9, baselineBest = 1e9;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            double wall = wallSeconds();
            operation();
            best = std::min(best, wallSeconds() - wall);
            wall = wallSeconds();
            baseline();
            baselineBest = std::min(baselineBest, wallSeconds() - wall);
        }
    }
    state.counters["vsRead"] = best / baselineBest;
    state.counters["ms"] = best * 1e3;
    state.counters["baselineMs"] = baselineBest * 1e3;
}

void BM_Members(benchmark::State& state) {
    Scene scene(1, static_cast<std::size_t>(state.range(0)));
    const TeamWorkspace team{scene.ids[0], "Field notes", TeamWorkspace::Role::owner};
    compare(
        state,
        [&] {
            auto members = scene.service->members(team);
            if (members.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("members missing");
            benchmark::DoNotOptimize(members);
        },
        [&] { scene.readAndReplay(team.id); });
}

void BM_Workspaces(benchmark::State& state) {
    Scene scene(5, static_cast<std::size_t>(state.range(0)));
    compare(
        state,
        [&] {
            auto teams = scene.service->workspaces();
            if (teams.size() != 5 || teams[0].memberCount != state.range(0)) state.SkipWithError("not verified");
            benchmark::DoNotOptimize(teams);
        },
        [&] {
            for (const auto& id : scene.ids) scene.readAndReplay(id);
        });
}

BENCHMARK(BM_Members)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Workspaces)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
