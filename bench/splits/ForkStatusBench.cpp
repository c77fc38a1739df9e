// The fork status the trust screens ask for, against what it cannot do
// without: a team of 10,000 entries whose kept copy this computer holds,
// served by a fake service on loopback as a history that forks from it at
// seq 9,000 and ends in a resolve entry that kept it over this computer's
// branch, with a resolve thread of 200 messages (one draft and its
// approvals) sealed in the account store.
//
// BM_ForkStatus: TarnuTeamService::forkStatus of the team against the same
// run's baseline: TeamLog::check of both logs, one link request for the 200
// thread objects and one read of each. vsBaseline = status / baseline
// (target at most 1.5); teamLogMs is the part that loads the team's view
// (the team log's reading and split detection), before any of the analysis.
//
//   build-rel/bench/bench_splits --benchmark_filter=BM_ForkStatus --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <algorithm>

#include "TarnuCore/Collaboration/CommentKeys.h"
#include "TarnuCore/TeamService/ResolveChannel.h"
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
constexpr std::int64_t splitAt = 9'000;
constexpr int messages = 200;
constexpr int rounds = 5;

// The served history: the team's log up to splitAt - 1, other members
// added from there, and the owner's resolve entry naming this computer's
// entry at splitAt as the losing one.
std::vector<LogObject> servedHistory(const Team& team, const IdentityKey& identity) {
    std::vector<LogObject> objects(team.objects.begin(), team.objects.begin() + (splitAt - 1));
    TeamLog log = TeamLog::check(objects, team.id);
    for (auto seq = splitAt; seq <= static_cast<std::int64_t>(entries); ++seq) {
        Bytes seed(32, 0x4e);
        for (int b = 0; b < 4; ++b) seed[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(seq >> (8 * b));
        const auto person = fmt::format("served-{:06}", seq);
        LogPerson added{person, person + "@example.com", X25519PrivateKey::fromRaw(seed)->publicKey(),
                        Ed25519PrivateKey::fromRaw(seed)->publicKey()};
        const TeamLogEntry entry{team.id,
                                 seq,
                                 log.head()->hash,
                                 1'700'000'000 + seq,
                                 me,
                                 TeamOp{TeamOp::Add{std::move(added), TeamRole::member, std::nullopt}}};
        objects.push_back(entry.signedWith(identity.signingKey));
        log.append(objects.back());
    }
    const TeamLog mine = TeamLog::check(team.objects, team.id);
    const auto draft =
        ResolveDraft::make(team.id, *log.head(), 1'800'000'000, me, {splitAt, *mine.hash(splitAt)}, "bench");
    const LogApproval approval = draft.approve(me, identity.signingKey);
    objects.push_back(draft.signedWith(std::span(&approval, 1), identity.signingKey));
    return objects;
}

void BM_ForkStatus(benchmark::State& state) {
    const IdentityKey identity = identityOf(0x17);
    const SymmetricKey key(Bytes(32, 0x44));
    const Team team = makeTeam(entries, identity, key);

    ServiceFixture fake;
    fake.signIn(86400);
    fake.model.serveTeams();
    {
        std::lock_guard lock(fake.model.mutex);
        fake.model.logPageSize = 500;
    }
    serveTeam(fake, team.id, team.objects, identity, key);
    // The comment index of the resolve thread.
    std::mutex mutex;
    std::vector<nlohmann::json> rows;  // guarded by mutex
    const std::string comments = "/v1/workspaces/" + team.id + "/comments";
    fake.service.on("POST", comments, [&](const FakeRequest& request) {
        const auto body = nlohmann::json::parse(request.body);
        std::lock_guard lock(mutex);
        rows.push_back({{"id", body["id"]},
                        {"drive", body["drive"]},
                        {"item", body["item"]},
                        {"author", me},
                        {"createdAt", 1'800'000'000 + std::int64_t(rows.size())},
                        {"updatedAt", 1'800'000'000},
                        {"deleted", false}});
        return FakeResponse{200, nlohmann::json{{"comment", rows.back()}}.dump()};
    });
    fake.service.on("GET", comments, [&](const FakeRequest&) {
        std::lock_guard lock(mutex);
        return FakeResponse{200, nlohmann::json{{"comments", rows}}.dump()};
    });

    auto api = fake.makeClient(false);
    auto store = std::make_shared<InMemoryObjectStore>();
    TemporaryFolder folder;
    auto service =
        signedInService(api, store, identity, SyncDevice{"6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", "Here", std::nullopt},
                        folder.path() / "Reencrypt");
    const TeamWorkspace workspace{team.id, "Field notes", TeamWorkspace::Role::owner};
    service->context(workspace);  // loads the gate, anchors and keeps the copy

    const TeamLog mine = TeamLog::check(team.objects, team.id);
    const std::vector<LogObject> served = servedHistory(team, identity);
    const auto servedAtSplit = *TeamLog::check(served, team.id).hash(splitAt);
    const auto draft = ResolveDraft::make(team.id, *mine.head(), 1'800'000'000, me, {splitAt, servedAtSplit}, "ours");
    for (int i = 0; i < messages; ++i) {
        const auto kind = i == 0 ? ResolveMessage::Kind::draft : ResolveMessage::Kind::approval;
        service->postResolveMessage(ResolveMessage(kind, draft, draft.approve(me, identity.signingKey)), workspace,
                                    mine, splitAt, {}, std::nullopt);
    }

    {
        std::lock_guard lock(fake.model.mutex);
        fake.model.teamLogs[team.id] = served;
    }
    std::vector<std::string> keys;
    for (const auto& row : rows)
        keys.push_back(CommentKeys::key(team.id, ResolveChannel::driveId(), ResolveChannel::itemId(team.id),
                                        row["id"].get<std::string>()));

    double statusBest = 1e9, baselineBest = 1e9, viewBest = 1e9;
    std::size_t requests = 0;
    bool offered = false;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            double wall = wallSeconds();
            const auto status = service->forkStatus(workspace);
            statusBest = std::min(statusBest, wallSeconds() - wall);
            requests = status.requests.size();
            offered = status.offer.has_value() || status.pendingSwitch.has_value();

            // The part of it that only loads the team's view.
            wall = wallSeconds();
            benchmark::DoNotOptimize(service->teamLog(workspace));
            viewBest = std::min(viewBest, wallSeconds() - wall);

            wall = wallSeconds();
            auto a = TeamLog::check(team.objects, team.id);
            auto b = TeamLog::check(served, team.id);
            api->prefetchLinks(keys);
            for (const auto& k : keys) benchmark::DoNotOptimize(store->getObject(k, std::nullopt));
            benchmark::DoNotOptimize(a);
            benchmark::DoNotOptimize(b);
            baselineBest = std::min(baselineBest, wallSeconds() - wall);
        }
    }
    state.counters["vsBaseline"] = statusBest / baselineBest;
    state.counters["statusMs"] = statusBest * 1e3;
    state.counters["baselineMs"] = baselineBest * 1e3;
    state.counters["teamLogMs"] = viewBest * 1e3;
    state.counters["requests"] = double(requests);
    state.counters["offer"] = offered ? 1 : 0;
}

BENCHMARK(BM_ForkStatus)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
