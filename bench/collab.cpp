// The collaboration service's pure work at the sizes a busy team reaches.
//
// BM_Group: ActivityGroup::group over n entries of a busy fortnight (runs of
// one to ten like changes by eight people in twenty folders: edits mostly,
// some adds and moves, a few joins; trust mostly verified), in any order. growth is the time per entry at n
// against the time per entry at n / 10 (near 1: linear).
//
// BM_Counts: the unread-counts reply of 100,000 rows decoded as the service
// client decodes it and turned into counts (parse, rows, UUIDs), against
// nlohmann parsing the same body alone. vsParse = counts / parse (target at
// most 2); peakMiB is the process's peak resident set after the run.
//
// BM_FirstFeed: the first feed of a busy team, 14 days of 500 batches of 20
// events each (7,000 batches) served by a loopback nginx, the team's
// context, listing and links from the tests' fake service on loopback: a
// new TarnuCollaborationService's activity read against plain GETs of the
// same objects at the reader's concurrency (8 at once). vsGets = GET time /
// feed time (target at least 0.8). The second feed of the same service
// reads no batch object (batchReads, counted by the store) and is compared
// with its listing calls alone (team days, each day's batches, membership
// events): vsListing = second feed / listing (target at most 2). Each call
// is timed to its return, its result kept as a screen keeps it; freeMs is
// the caller's later freeing of the second feed's entries. readerMs
// is Workspace::readActivityAndHeads over the same keys alone, so
// firstMs - readerMs is what the feed itself adds (listing, links, grouping,
// caching, sorting); readerVsGets the reader's own ratio. contextMs is the
// team context every feed builds first (its log, keys and heads).
// getCpuUs, readerCpuUs, firstCpuUs and secondCpuUs are this process's CPU
// time of the GETs, the reader, the first and the second feed per batch (the
// loopback server's own not counted): with the cores the run has, they say
// whether a miss is CPU work or waiting.
//
// BM_Thread: one file's thread of 200 comments with 400 reaction objects
// (two people each) served by a loopback nginx, rows and links from the
// fake service: comments() against plain GETs of the same 600 objects at
// the reader's concurrency (8 at once). vsGets = thread time / GET time
// (target at most 1.5); cpuUsPerComment is the process CPU time of one
// thread read over the 200 verified comments.
//
//   build-rel/bench/bench_collab --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "TarnuCore/Collaboration/ActivityGroup.h"
#include "TarnuCore/Collaboration/CommentKeys.h"
#include "TarnuCore/CollaborationService/TarnuCollaborationService.h"
#include "TarnuCore/Service/EndpointSupport.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/DriveKey.h"
#include "TarnuCrypto/Teams/WorkspaceKey.h"
#include "TeamBench.h"
#include "bench/LoopbackNginx.h"
#include "support/InMemoryObjectStore.h"
#include "support/ServiceFixture.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace tarnu;
using Kind = ActivityEvent::Kind;

// The links route of the fake service, answered with the loopback server's
// addresses of the objects asked for.
void serveLinks(test::ServiceFixture& fake, const bench::LoopbackNginx& server) {
    fake.service.on("POST", "/v1/links", [&server](const test::FakeRequest& request) {
        nlohmann::json get = nlohmann::json::object();
        for (const auto& key : nlohmann::json::parse(request.body).value("get", std::vector<std::string>{}))
            get[key] = server.url(key);
        return test::reply(200, nlohmann::json{{"get", get}, {"put", nlohmann::json::object()}}.dump());
    });
}

// The CPU time of this process (every thread, the loopback server not
// counted), in seconds.
double processCPU() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Writes the stored objects as files under `folder`, by key, for the
// loopback server to serve.
void copyObjects(test::InMemoryObjectStore& store, const std::vector<std::string>& keys,
                 const std::filesystem::path& folder) {
    for (const auto& key : keys) {
        const Bytes bytes = store.getObject(key, std::nullopt).data;
        std::filesystem::create_directories((folder / key).parent_path());
        std::ofstream(folder / key, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
}

std::vector<ActivityEntry> fortnight(std::size_t n) {
    std::mt19937 random(7);
    const Date start = Date(std::chrono::seconds(1'714'521'600));
    const UUID drive = UUID::derived("bench drive");
    // Fourteen days over n entries, as runs of one person's like changes in
    // one folder a little apart, the runs of several people interleaved.
    const auto step = std::chrono::milliseconds(14LL * 86'400'000 / std::max<long long>(static_cast<long long>(n), 1));
    std::vector<ActivityEntry> entries;
    entries.reserve(n);
    std::size_t runLeft = 0;
    std::string by, folder;
    Kind kind = Kind::edit;
    for (std::size_t i = 0; i < n; ++i) {
        if (runLeft == 0) {
            runLeft = 1 + random() % 10;
            by = "user-" + std::to_string(random() % 8);
            folder = "Projects/folder-" + std::to_string(random() % 20);
            const unsigned pick = random() % 100;
            kind = pick < 70 ? Kind::edit : pick < 85 ? Kind::add : pick < 97 ? Kind::move : Kind::join;
        }
        --runLeft;
        ActivityEntry entry;
        entry.id = "workspaces/T/activity/2024-05-01/" + by + ".dev." + std::to_string(i / 20) + ".enc#" +
                   std::to_string(i % 20);
        entry.event.kind = kind;
        entry.event.by = by;
        entry.event.driveId = drive;
        entry.event.name = "file-" + std::to_string(i) + ".txt";
        entry.event.path = folder + "/" + entry.event.name;
        entry.event.at = start + step * static_cast<long long>(i);
        entry.trust = random() % 50 == 0 ? Trust::unconfirmed : Trust::verified;
        entries.push_back(std::move(entry));
    }
    std::shuffle(entries.begin(), entries.end(), random);
    return entries;
}

// The best of three runs, per entry.
double perEntry(std::size_t n) {
    auto entries = fortnight(n);
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        auto groups = ActivityGroup::group(entries, 300);
        benchmark::DoNotOptimize(groups);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best / double(n);
}

void BM_Group(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto entries = fortnight(n);
    std::size_t groups = 0;
    for (auto _ : state) {
        auto made = ActivityGroup::group(entries, 300);
        groups = made.size();
        benchmark::DoNotOptimize(made);
    }
    state.counters["groups"] = double(groups);
    state.counters["growth"] = perEntry(n) / perEntry(n / 10);
}
BENCHMARK(BM_Group)->Arg(14'000)->Arg(140'000)->Unit(benchmark::kMillisecond);

std::string countsReply(std::size_t rows) {
    std::string body = R"({"items":[)";
    for (std::size_t i = 0; i < rows; ++i) {
        if (i) body += ',';
        body += R"({"drive":")" + UUID::derived("d" + std::to_string(i % 40)).lowercased() + R"(","item":")" +
                UUID::derived("i" + std::to_string(i)).lowercased() + R"(","total":)" + std::to_string(i % 9) +
                R"(,"unread":)" + std::to_string(i % 3) + R"(,"mentions":)" + std::to_string(i % 2) + "}";
    }
    return body + "]}";
}

double peakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

void BM_Counts(benchmark::State& state) {
    const std::string body = countsReply(100'000);
    auto counts = [&] {
        return TarnuCollaborationService::countsOf(endpoint::decodeWith(
            body, "/counts",
            [](const nlohmann::json& reply) { return ServiceJSON::requiredList<api::CountRow>(reply, "items"); }));
    };
    auto seconds = [](auto&& work, int rounds) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(work());
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / rounds;
    };
    std::size_t made = 0;
    for (auto _ : state) {
        auto result = counts();
        made = result.size();
        benchmark::DoNotOptimize(result);
    }
    const double parse = seconds([&] { return nlohmann::json::parse(body); }, 5);
    const double full = seconds(counts, 5);
    state.counters["rows"] = double(made);
    state.counters["parseMs"] = parse * 1e3;
    state.counters["vsParse"] = full / parse;
    state.counters["peakMiB"] = peakMiB();
}
BENCHMARK(BM_Counts)->Unit(benchmark::kMillisecond);

// ---- The feed of a busy team ----------------------------------------------------------

namespace fs = std::filesystem;

// The team's own objects in memory; its activity batches from the loopback
// server, counted.
class FeedStore : public test::InMemoryObjectStore {
  public:
    FeedStore(const bench::LoopbackNginx& server, std::string activityPrefix)
        : server_(server), prefix_(std::move(activityPrefix)) {}
    StoredObject getObject(const std::string& key, const std::optional<std::string>& tag) override {
        if (key.rfind(prefix_, 0) != 0) return InMemoryObjectStore::getObject(key, tag);
        ++batchReads;
        return ObjectStore::getObject(key, tag);
    }
    std::string downloadURL(const std::string& key, std::int64_t expires) override {
        if (key.rfind(prefix_, 0) != 0) return InMemoryObjectStore::downloadURL(key, expires);
        return server_.url(key);
    }
    std::atomic<std::size_t> batchReads{0};

  private:
    const bench::LoopbackNginx& server_;
    const std::string prefix_;
};

void BM_FirstFeed(benchmark::State& state) {
    constexpr int days = 14, batchesPerDay = 500, eventsPerBatch = 20, atOnce = 8;
    const std::string me = "user-1";  // the fake service's user
    const IdentityKey identity = bench::identityOf(0x17);
    const SymmetricKey teamKey(Bytes(32, 0x44));
    const SyncDevice device{"6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", "Here", std::nullopt};

    // A team of one: its genesis records the key as version 1.
    const bench::Team made = bench::makeTeam(1, identity, teamKey);
    const std::string& teamId = made.id;
    const std::string base = "/v1/workspaces/" + teamId;

    // 7,000 batches written to memory, laid out where nginx serves them.
    const Date start = Date(std::chrono::seconds(1'714'521'600));
    const TeamSigner signer{me, identity, device, LogHead{1, Bytes(32, 3)}, {}};
    auto written = std::make_shared<test::InMemoryObjectStore>();
    const Workspace writer = Workspace::shared(teamId, written, {{1, Bytes(32, 0x44)}}).signedBy(signer);
    std::map<std::string, std::vector<std::string>> keysOfDay;
    std::vector<std::string> keys;
    for (int d = 0; d < days; ++d) {
        const Date day = start + std::chrono::hours(24 * d);
        for (int b = 0; b < batchesPerDay; ++b) {
            std::vector<ActivityEvent> events;
            for (int e = 0; e < eventsPerBatch; ++e) {
                const int n = (d * batchesPerDay + b) * eventsPerBatch + e;
                events.push_back(ActivityEvent{Kind::edit, UUID::derived("item " + std::to_string(n)),
                                               UUID::derived("bench drive"), "file " + std::to_string(n) + ".txt",
                                               "folder " + std::to_string(n / 100) + "/file.txt", me,
                                               day + std::chrono::seconds(b * 20 + e), std::nullopt});
            }
            for (auto& key : writer.writeActivity(events, ActivityKeys::day(day), device, day)) {
                keysOfDay[ActivityKeys::day(day)].push_back(key);
                keys.push_back(std::move(key));
            }
        }
    }
    const fs::path root = fs::temp_directory_path() / ("bench-collab-" + std::to_string(::getpid()));
    copyObjects(*written, keys, root / "objects");
    bench::LoopbackNginx server(root);
    server.start(keys.front());

    // The service: the team's log, keys and heads, its activity listing, the
    // links of the batches and no membership events.
    test::ServiceFixture fake;
    fake.signIn(86400);
    fake.model.serveTeams();
    bench::serveTeam(fake, teamId, made.objects, identity, teamKey);
    std::vector<std::string> dayList;
    std::map<std::string, std::string> batchReplies;
    for (const auto& [day, dayKeys] : keysOfDay) {
        dayList.push_back(day);
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& key : dayKeys) rows.push_back({{"key", key}, {"userId", me}, {"size", 4000}});
        batchReplies[day] = nlohmann::json{{"batches", rows}}.dump();
    }
    const std::string daysReply = nlohmann::json{{"days", dayList}}.dump();
    fake.service.on("GET", base + "/activity", [&](const test::FakeRequest& request) {
        auto day = request.query.find("day");
        if (day == request.query.end()) return test::reply(200, daysReply);
        auto found = batchReplies.find(day->second);
        return test::reply(200, found == batchReplies.end() ? R"({"batches":[]})" : found->second);
    });
    fake.service.on("GET", base + "/events", test::reply(200, R"({"events":[]})"));
    serveLinks(fake, server);

    auto api = fake.makeClient(false);
    auto store = std::make_shared<FeedStore>(server, "workspaces/" + teamId + "/activity/");
    test::TemporaryFolder folder;
    auto teams = bench::signedInService(api, store, identity, device, folder.path() / "Reencrypt");
    const TeamWorkspace team{teamId, "Field notes", TeamWorkspace::Role::owner};
    teams->context(team);  // loads the gate and anchors the log once, as a running program has
    const Date since = start;

    const Workspace reading = teams->context(team).workspace;
    double gets = 1e300, first = 1e300, second = 1e300, listing = 1e300, reader = 1e300, context = 1e300,
           freeing = 1e300, getsCPU = 1e300, readerCPU = 1e300, firstCPU = 1e300, secondCPU = 1e300;
    std::size_t entries = 0, secondReads = 0, cacheBytes = 0;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            std::atomic<std::size_t> next{0}, fetched{0};
            double cpuBefore = processCPU();
            gets = std::min(gets, bench::seconds([&] {
                                std::vector<std::jthread> workers;
                                for (int w = 0; w < atOnce; ++w)
                                    workers.emplace_back([&] {
                                        for (std::size_t i; (i = next.fetch_add(1)) < keys.size();)
                                            fetched +=
                                                conditionalRead(server.url(keys[i]), keys[i], std::nullopt).data.size();
                                    });
                            }));
            getsCPU = std::min(getsCPU, processCPU() - cpuBefore);
            benchmark::DoNotOptimize(fetched.load());

            // A budget that holds the fortnight (about 85 MiB of entries; the
            // default 64 MiB holds three quarters of it).
            TarnuCollaborationService service(teams, std::size_t{256} << 20);
            // The landed reader alone over the same keys: what the feed adds to
            // it. Each result is kept past its timing, as a screen keeps a
            // feed; freeing the fortnight's entries is timed on its own.
            Workspace::ActivityRead read;
            cpuBefore = processCPU();
            reader = std::min(reader,
                              bench::seconds([&] { read = reading.readActivityAndHeads(keys, reading.logSigners); }));
            readerCPU = std::min(readerCPU, processCPU() - cpuBefore);
            std::vector<ActivityEntry> feed;
            cpuBefore = processCPU();
            first = std::min(first, bench::seconds([&] { feed = service.activity(team, since, std::nullopt); }));
            firstCPU = std::min(firstCPU, processCPU() - cpuBefore);
            entries = feed.size();
            if (entries != keys.size() * eventsPerBatch) state.SkipWithError("not every event reached the feed");
            cacheBytes = service.cachedBytes();
            const std::size_t before = store->batchReads;
            std::vector<ActivityEntry> again;
            cpuBefore = processCPU();
            second = std::min(second, bench::seconds([&] { again = service.activity(team, since, std::nullopt); }));
            secondCPU = std::min(secondCPU, processCPU() - cpuBefore);
            secondReads = store->batchReads - before;
            freeing = std::min(freeing, bench::seconds([&] { again = {}; }));
            benchmark::DoNotOptimize(read);
            context = std::min(context, bench::seconds([&] { benchmark::DoNotOptimize(teams->context(team)); }));
            listing = std::min(listing, bench::seconds([&] {
                                   std::size_t rows = 0;
                                   for (const auto& day : api->activityDays(teamId))
                                       rows += api->activityBatches(teamId, day).size();
                                   rows += api->membershipEvents(teamId, since).size();
                                   benchmark::DoNotOptimize(rows);
                               }));
        }
    }
    state.counters["batches"] = double(keys.size());
    state.counters["entries"] = double(entries);
    state.counters["getMs"] = gets * 1e3;
    state.counters["firstMs"] = first * 1e3;
    state.counters["vsGets"] = gets / first;
    state.counters["readerMs"] = reader * 1e3;
    state.counters["readerVsGets"] = gets / reader;
    state.counters["batchReads"] = double(secondReads);
    state.counters["cacheMiB"] = double(cacheBytes) / (1 << 20);
    state.counters["secondMs"] = second * 1e3;
    state.counters["listingMs"] = listing * 1e3;
    state.counters["vsListing"] = second / listing;
    state.counters["freeMs"] = freeing * 1e3;
    state.counters["contextMs"] = context * 1e3;
    const double perBatch = 1e6 / double(keys.size());
    state.counters["getCpuUs"] = getsCPU * perBatch;
    state.counters["readerCpuUs"] = readerCPU * perBatch;
    state.counters["firstCpuUs"] = firstCPU * perBatch;
    state.counters["secondCpuUs"] = secondCPU * perBatch;
    server.stop();
    std::error_code ignored;
    fs::remove_all(root, ignored);
}
BENCHMARK(BM_FirstFeed)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- A file's comment thread ------------------------------------------------------------

// The team's own objects in memory; the thread's objects from the loopback
// server.
class ThreadStore : public test::InMemoryObjectStore {
  public:
    ThreadStore(const bench::LoopbackNginx& server, std::string prefix) : server_(server), prefix_(std::move(prefix)) {}
    StoredObject getObject(const std::string& key, const std::optional<std::string>& tag) override {
        if (key.rfind(prefix_, 0) != 0) return InMemoryObjectStore::getObject(key, tag);
        return ObjectStore::getObject(key, tag);
    }
    std::string downloadURL(const std::string& key, std::int64_t expires) override {
        if (key.rfind(prefix_, 0) != 0) return InMemoryObjectStore::downloadURL(key, expires);
        return server_.url(key);
    }

  private:
    const bench::LoopbackNginx& server_;
    const std::string prefix_;
};

void BM_Thread(benchmark::State& state) {
    constexpr int commentCount = 200, atOnce = 8;
    const std::string me = "user-1", other = "user-2";
    const IdentityKey identity = bench::identityOf(0x17);
    const IdentityKey otherIdentity = bench::identityOf(0x18);
    const SymmetricKey teamKey(Bytes(32, 0x44));
    const SyncDevice device{"6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", "Here", std::nullopt};
    const bench::Team made = bench::makeTeam(1, identity, teamKey);
    const std::string& teamId = made.id;
    const std::string base = "/v1/workspaces/" + teamId;
    const UUID drive = UUID::derived("bench drive"), item = UUID::derived("bench item");

    // 200 comments by the team's one member, each with its reactions and
    // another person's, sealed in memory and laid out where nginx serves them.
    const TeamSigner signer{me, identity, device, LogHead{1, Bytes(32, 3)}, {}};
    const TeamSigner otherSigner{other, otherIdentity, device, std::nullopt, {}};
    auto written = std::make_shared<test::InMemoryObjectStore>();
    const Workspace writer = Workspace::shared(teamId, written, {{1, Bytes(32, 0x44)}});
    nlohmann::json rows = nlohmann::json::array();
    std::vector<std::string> keys;
    const Date start = Date(std::chrono::seconds(1'714'521'600));
    for (int n = 0; n < commentCount; ++n) {
        Comment comment;
        comment.id = CommentKeys::newId();
        comment.driveId = drive;
        comment.itemId = item;
        comment.author = me;
        comment.created = start + std::chrono::seconds(n);
        comment.text = "Comment " + std::to_string(n) + ": " + std::string(200, 'x');
        const std::string key = CommentKeys::key(teamId, drive, item, comment.id);
        written->putObject(key, writer.sealComment(comment, signer));
        keys.push_back(key);
        for (const auto* by : {&signer, &otherSigner}) {
            const std::string reactionKey = CommentKeys::reactionKey(teamId, drive, item, comment.id, by->userId);
            written->putObject(
                reactionKey, writer.sealReactions({Reaction::thumbsUp, Reaction::love}, comment, *by, comment.created));
            keys.push_back(reactionKey);
        }
        rows.push_back({{"id", comment.id},
                        {"drive", drive.lowercased()},
                        {"item", item.lowercased()},
                        {"author", me},
                        {"createdAt", 1'714'521'600 + n},
                        {"updatedAt", 1'714'521'600 + n},
                        {"deleted", false},
                        {"reactions", {me, other}}});
    }
    const fs::path root = fs::temp_directory_path() / ("bench-thread-" + std::to_string(::getpid()));
    copyObjects(*written, keys, root / "objects");
    bench::LoopbackNginx server(root);
    server.start(keys.front());

    test::ServiceFixture fake;
    fake.signIn(86400);
    fake.model.serveTeams();
    bench::serveTeam(fake, teamId, made.objects, identity, teamKey);
    fake.service.on("GET", base + "/activity", test::reply(200, R"({"days":[]})"));
    const std::string commentsReply = nlohmann::json{{"comments", rows}}.dump();
    fake.service.on("GET", base + "/comments", test::reply(200, commentsReply));
    serveLinks(fake, server);

    auto api = fake.makeClient(false);
    auto store = std::make_shared<ThreadStore>(server, "workspaces/" + teamId + "/c/");
    test::TemporaryFolder folder;
    auto teams = bench::signedInService(api, store, identity, device, folder.path() / "Thread");
    const TeamWorkspace team{teamId, "Field notes", TeamWorkspace::Role::owner};
    teams->context(team);
    TarnuCollaborationService service(teams);
    const CommentTarget target{drive, item, std::nullopt, std::nullopt};

    double gets = 1e300, thread = 1e300, cpu = 1e300;
    std::size_t verified = 0;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            std::atomic<std::size_t> next{0}, fetched{0};
            gets = std::min(gets, bench::seconds([&] {
                                std::vector<std::jthread> workers;
                                for (int w = 0; w < atOnce; ++w)
                                    workers.emplace_back([&] {
                                        for (std::size_t i; (i = next.fetch_add(1)) < keys.size();)
                                            fetched +=
                                                conditionalRead(server.url(keys[i]), keys[i], std::nullopt).data.size();
                                    });
                            }));
            benchmark::DoNotOptimize(fetched.load());
            const double cpuBefore = processCPU();
            std::vector<Comment> read;
            thread = std::min(thread, bench::seconds([&] { read = service.comments(target, team); }));
            cpu = std::min(cpu, processCPU() - cpuBefore);
            verified = std::size_t(std::count_if(read.begin(), read.end(), [](const Comment& c) {
                return c.trust == Trust::verified && c.reactions.size() == 2;
            }));
            if (verified != std::size_t(commentCount)) state.SkipWithError("not every comment read verified");
        }
    }
    state.counters["objects"] = double(keys.size());
    state.counters["verified"] = double(verified);
    state.counters["getMs"] = gets * 1e3;
    state.counters["threadMs"] = thread * 1e3;
    state.counters["vsGets"] = thread / gets;
    state.counters["cpuUsPerComment"] = cpu * 1e6 / commentCount;
    server.stop();
    std::error_code ignored;
    fs::remove_all(root, ignored);
}
BENCHMARK(BM_Thread)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
