// tarnu-service's endpoints through its own HTTP front, against the same
// front answering a fixed body, in the same run:
//
// - BM_FixedBody: the baseline, POSTs to a front whose handler answers one
//   fixed JSON refusal at once (no database, no tokens).
// - BM_SignInPoll: device-code polls of pending sign-ins (each a read and a
//   write of the code's row), answered "authorization_pending".
// - BM_SessionRenewal: refresh-token renewals, each turning in the token the
//   last one gave (a rotating write of the session and its spent token).
// - BM_LinkBatch: object-link batches of 100 download links, presigned.
// - BM_FixedBatchAnswer: a second baseline for the batches, the same front
//   answering, at once, the bytes of a real batch's answer (about 40 kB), so
//   the figure shows what the signing costs beside what moving the answer
//   costs.
// - BM_TeamLogAppend: signed entries appended to a team of 1,000 members,
//   each on the head (each thread its own team; entries signed beforehand).
// - BM_TeamListing: GET /v1/workspaces for a member of such a team, and
//   BM_TeamMembers its member list of 1,000 rows.
//
// - BM_PresignBatch: one thread signing a batch's 100 download links, no
//   HTTP: the signing's share of a batch, per batch.
// - BM_LinkHandle: one thread answering such a batch through the service's
//   own steps, no HTTP: the service's whole share of a batch.
// - BM_PollHandle, BM_RenewalHandle: one thread answering a pending poll or a
//   renewal through the service's own steps, no HTTP: `us_per_request` is
//   the service's whole share of one, `writer_us` the part of it spent in
//   the database's transactions (holding SQLite's one writer, which four
//   clients take in turn) and `rest_us` the rest (the body, the digests and
//   tokens, the answer), which runs beside other requests' transactions.
//
// Callers beside hostile load, on the service's front with its own limits:
//
// - BM_HonestAlone: one caller's GET /v1/me on a new connection each time,
//   nothing else running: the figure the two below are held against.
// - BM_HonestBesideSlowHeads: the same while 1,000 connections from 17
//   loopback addresses send a request head a byte every 5 seconds; with
//   argument 1 each is opened again at once when the front lets it go (so
//   they churn as fast as the front lets them), with 0 it stays closed.
// - BM_HonestBesideDeepBodies: GET /v1/me on a kept connection while 16
//   connections send 4 MB of "[" to PUT /v1/vault, signed in, one after
//   another; and BM_HonestKept the same caller alone.
// Each reports the caller's median, 99th percentile and longest wait in
// milliseconds and the share of its requests answered 200, beside the load
// it ran with (slow connections open at the end and opened again per
// second, bad bodies answered per second).
//
// Four client threads on warm keep-alive connections (libcurl, one handle per
// thread), the service over SQLite in a temporary folder. `ratio` is the
// endpoint's requests per second over the fixed-body baseline's run just
// before it (target at least 0.5), `ratio_same_bytes` the batches' over the
// same-bytes baseline;
// `cpu_us_per_request` is this process's CPU time (client and service,
// user and system) per request.
//
// The ceilings say how far the ratio could rise at most, from what the same
// run measured (present when the one-thread measures ran first):
// - a renewal's `writer_ceiling`: as many renewals a second as the one writer
//   allows when it is never idle and each holds it no longer than alone
//   (`BM_RenewalHandle`'s `writer_us`), over the baseline;
// - `cpu_ceiling`: the baseline's CPU per request over the least a request of
//   the endpoint can take, with the cores busy alike in both (they are: the
//   clients keep them so). For a renewal the baseline's own share and the
//   service's alone (`BM_RenewalHandle`); for a batch the same bytes answered
//   at once and its signing alone (`BM_PresignBatch`).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ServiceServer/Front/ServiceFront.h"
#include "ServiceServer/Server/ServiceServer.h"
#include "TarnuCore/Teams/TeamLog.h"
#include "TarnuCore/Teams/TeamLogEntry.h"
#include "TarnuCrypto/SecureRandom.h"

namespace tarnu::bench {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int threads = 4;

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

FrontOptions loopback() {
    FrontOptions options;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&options.address, &v4, sizeof v4);
    return options;
}

// Times the transactions of the service over it: with one caller at a time
// nothing waits for the writer, so that is the time the writer is held.
class TimedDatabase final : public ServiceDatabase {
  public:
    explicit TimedDatabase(std::shared_ptr<ServiceDatabase> inner) : inner_(std::move(inner)) {}
    void transact(const std::function<void(SQLTransaction&)>& work) override {
        const auto start = std::chrono::steady_clock::now();
        inner_->transact(work);
        writing += std::chrono::steady_clock::now() - start;
    }
    void read(const std::function<void(SQLTransaction&)>& work) override { inner_->read(work); }
    bool readsBesideWriter() const override { return inner_->readsBesideWriter(); }

    std::chrono::steady_clock::duration writing{};

  private:
    std::shared_ptr<ServiceDatabase> inner_;
};

struct Setup {
    fs::path folder;
    std::shared_ptr<ServiceDatabase> database;
    std::shared_ptr<ServiceServer> server;
    std::unique_ptr<ServiceFront> service;
    std::unique_ptr<ServiceFront> fixed;
    std::vector<std::string> pendingCodes;   // one per thread
    std::vector<std::string> refreshTokens;  // one per thread, replaced as used
    std::vector<std::string> accessTokens;
    // The one-thread measures' own server over the same file, timed, with a
    // pending code and a session of their own.
    std::shared_ptr<TimedDatabase> timed;
    std::shared_ptr<ServiceServer> timedServer;
    std::string timedPendingCode;
    std::string timedRefreshToken;
    std::string linkBatch;        // the body of a batch of 100 download links
    std::string linkBatchAnswer;  // and the service's answer to it

    Setup() {
        std::string pattern = (fs::temp_directory_path() / "tarnu-bench-service-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
        folder = pattern;
        database = ServiceDatabase::open((folder / "service.db").string());
        ServiceConfig config;
        config.devicePollInterval = 0;
        config.startsPerWindow = config.pollsPerWindow = config.approvalsPerWindow = 1 << 24;
        R2Credentials keys{"", "BENCHKEY", "bench-secret", "bench", R2Endpoint{"http", "127.0.0.1", 9}};
        server = std::make_shared<ServiceServer>(database, std::make_shared<S3ObjectBroker>(keys), config);
        service = std::make_unique<ServiceFront>(server, loopback());
        for (int i = 0; i < threads; ++i) {
            pendingCodes.push_back(start("Pending")["deviceCode"]);
            json started = start("Signed in");
            approveOnHost(*database, started["userCode"], "bench" + std::to_string(i) + "@example.com", config.now());
            json session = call("POST", "/v1/auth/device/token", json{{"deviceCode", started["deviceCode"]}});
            refreshTokens.push_back(session["refreshToken"]);
            accessTokens.push_back(session["accessToken"]);
        }
        timed = std::make_shared<TimedDatabase>(database);
        timedServer = std::make_shared<ServiceServer>(timed, std::make_shared<S3ObjectBroker>(keys), config);
        timedPendingCode = start("Pending alone")["deviceCode"];
        json started = start("Alone");
        approveOnHost(*database, started["userCode"], "alone@example.com", config.now());
        timedRefreshToken =
            call("POST", "/v1/auth/device/token", json{{"deviceCode", started["deviceCode"]}})["refreshToken"];
        json chunks = json::array();
        for (int i = 0; i < 100; ++i) chunks.push_back("c/" + std::to_string(i) + "/chunk");
        linkBatch = json{{"get", chunks}}.dump();
        ServiceRequest links{
            "POST", "/v1/links", {{"Authorization", "Bearer " + accessTokens[0]}}, linkBatch, "127.0.0.1"};
        linkBatchAnswer = server->handle(links).body;
        const std::string pending = R"({"error":"authorization_pending"})";
        fixed = std::make_unique<ServiceFront>(
            [](const ServiceRequest&) {
                ServiceServer::Admission admission;
                admission.bodyLimit = 1 << 20;
                return admission;
            },
            [pending, batch = linkBatchAnswer](ServiceServer::Admission&, const ServiceRequest& request) {
                ServiceResponse response;
                const bool links = request.target == "/v1/links";
                response.status = links ? 200 : 400;
                response.body = links ? batch : pending;
                response.headers = {{"Content-Type", "application/json"}, {"X-Tarnu-Build", "1"}};
                return response;
            },
            loopback());
    }
    // Per thread: a team of `teamMembers` whose owner holds accessTokens[i],
    // and entries signed in order from seq 2, ready to append.
    static constexpr int teamMembers = 1000;
    static constexpr int preparedEntries = 30000;
    std::vector<std::string> teams;
    std::vector<std::vector<std::string>> entries;  // request bodies
    std::vector<std::atomic<std::size_t>> nextEntry = std::vector<std::atomic<std::size_t>>(threads);

    // The teams are made the first time a team benchmark asks, so the other
    // benchmarks do not wait for thousands of signed entries and rows.
    std::once_flag teamsMade;
    void ensureTeams() {
        std::call_once(teamsMade, [this] { makeTeams(); });
    }

    void makeTeams() {
        for (int i = 0; i < threads; ++i) {
            // Earlier benchmarks renewed the sessions: each owner's token afresh.
            json session = call("POST", "/v1/auth/refresh", json{{"refreshToken", refreshTokens[i]}});
            refreshTokens[i] = session["refreshToken"];
            accessTokens[i] = session["accessToken"];
            const std::string owner = call("GET", "/v1/me", json(), accessTokens[i])["user"]["id"];
            const auto signing = Ed25519PrivateKey::generate();
            const LogPerson person{owner, "bench" + std::to_string(i) + "@example.com", SecureRandom::bytes(32),
                                   signing.publicKey()};
            TeamLogEntry genesis;
            genesis.seq = 1;
            genesis.at = 1'700'000'000;
            genesis.by = owner;
            genesis.op.payload =
                TeamOp::Genesis{SecureRandom::bytes(32),      person,       {{1, SecureRandom::bytes(32)}},
                                "Bench " + std::to_string(i), std::nullopt, std::nullopt};
            const LogObject first = genesis.signedWith(signing);
            json made = call("POST", "/v1/workspaces", json{{"genesis", {{"entry", first.entry}, {"sig", first.sig}}}},
                             accessTokens[i]);
            const std::string team = made["workspace"]["id"];
            teams.push_back(team);
            database->transaction([&](SQLTransaction& sql) {
                for (int m = 1; m < teamMembers; ++m) {
                    const std::string id = "bench-" + std::to_string(i) + "-" + std::to_string(m);
                    sql.execute("INSERT INTO accounts (id, email, created_at) VALUES (?, ?, 0)",
                                {id, id + "@example.com"});
                    sql.execute(
                        "INSERT INTO team_members (team_id, account_id, role, joined_at) VALUES (?, ?, 'member', ?)",
                        {team, id, std::int64_t{m}});
                }
            });
            std::vector<std::string> bodies;
            Bytes previous = [&] {
                auto digest = LogSignature::hash(genesis.bytes());
                return Bytes(digest.begin(), digest.end());
            }();
            for (int n = 0; n < preparedEntries; ++n) {
                TeamLogEntry entry;
                entry.team = team;
                entry.seq = n + 2;
                entry.prev = previous;
                entry.at = 1'700'000'000 + n;
                entry.by = owner;
                entry.op.payload = TeamOp::Identity{owner, person.x25519, person.ed25519};
                const LogObject object = entry.signedWith(signing);
                auto digest = LogSignature::hash(entry.bytes());
                previous = Bytes(digest.begin(), digest.end());
                bodies.push_back(json{{"entry", object.entry}, {"sig", object.sig}}.dump());
            }
            entries.push_back(std::move(bodies));
        }
    }

    ~Setup() {
        service.reset();
        fixed.reset();
        server.reset();
        timedServer.reset();
        timed.reset();
        database.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    json call(const std::string& method, const std::string& target, const json& body, const std::string& token = {}) {
        ServiceRequest request{method, target, {}, body.is_null() ? std::string() : body.dump(), "127.0.0.1"};
        if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
        return json::parse(server->handle(request).body);
    }
    json start(const std::string& name) { return call("POST", "/v1/auth/device", json{{"deviceName", name}}); }
    // An access token of a computer of its own, signed in to `email`.
    std::string signedIn(const std::string& email) {
        json started = start("Beside " + email);
        approveOnHost(*database, started["userCode"], email, ServiceConfig{}.now());
        return call("POST", "/v1/auth/device/token", json{{"deviceCode", started["deviceCode"]}})["accessToken"];
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

// One client thread's keep-alive connection.
class Client {
  public:
    explicit Client(unsigned port) : base_("http://127.0.0.1:" + std::to_string(port)), curl_(curl_easy_init()) {
        curl_easy_setopt(
            curl_, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
                static_cast<std::string*>(out)->append(data, size * count);
                return size * count;
            });
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer_);
    }
    ~Client() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(curl_);
    }

    // The answer's body; aborts the benchmark on a transport failure.
    const std::string& get(const std::string& path, const std::string& token) {
        answer_.clear();
        curl_slist_free_all(headers_);
        headers_ = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
        curl_easy_setopt(curl_, CURLOPT_URL, (base_ + path).c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        if (curl_easy_perform(curl_) != CURLE_OK) throw std::runtime_error("the request failed");
        return answer_;
    }
    // A POST, or with `method` that method with the body.
    const std::string& post(const std::string& path, const std::string& body, const std::string& token = {},
                            const char* method = nullptr) {
        answer_.clear();
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
        curl_slist_free_all(headers_);
        headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
        headers_ = curl_slist_append(headers_, "X-Tarnu-Build: 1");
        if (!token.empty()) headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + token).c_str());
        curl_easy_setopt(curl_, CURLOPT_URL, (base_ + path).c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl_, CURLOPT_COPYPOSTFIELDS, body.c_str());
        if (curl_easy_perform(curl_) != CURLE_OK) throw std::runtime_error("the request failed");
        return answer_;
    }

  private:
    std::string base_;
    CURL* curl_;
    curl_slist* headers_ = nullptr;
    std::string answer_;
};

std::atomic<double> cpuAtStart{0};
std::chrono::steady_clock::time_point wallAtStart;
double baselinePerSecond = 0;   // the last fixed-body baseline's, run just before each endpoint
double sameBytesPerSecond = 0;  // the same-bytes baseline's, run just before the batches
double baselineCpu = 0;         // their CPU per request, in microseconds
double sameBytesCpu = 0;
// From the one-thread measures, in microseconds: a batch's signing, and a
// renewal's whole share and its writer's part.
double presignMicros = 0;
double renewalMicros = 0;
double renewalWriterMicros = 0;

enum class Role { baseline, sameBytesBaseline, endpoint };

void begin(benchmark::State& state) {
    if (state.thread_index() != 0) return;
    cpuAtStart = cpuSeconds();
    wallAtStart = std::chrono::steady_clock::now();
}

void report(benchmark::State& state, Role role) {
    if (state.thread_index() != 0) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallAtStart).count();
    const double requests = static_cast<double>(state.iterations()) * threads;
    const double perSecond = requests / seconds;
    state.counters["requests_per_s"] = perSecond;
    const double cpu = (cpuSeconds() - cpuAtStart.load()) * 1e6 / requests;
    state.counters["cpu_us_per_request"] = cpu;
    if (role == Role::baseline) {
        baselinePerSecond = perSecond;
        baselineCpu = cpu;
    } else if (role == Role::sameBytesBaseline) {
        sameBytesPerSecond = perSecond;
        sameBytesCpu = cpu;
    } else if (baselinePerSecond > 0) {
        state.counters["ratio"] = perSecond / baselinePerSecond;
    }
}

void BM_FixedBody(benchmark::State& state) {
    Client client(setup().fixed->port());
    const std::string body = json{{"deviceCode", setup().pendingCodes[state.thread_index()]}}.dump();
    begin(state);
    for (auto _ : state) benchmark::DoNotOptimize(client.post("/v1/auth/device/token", body));
    report(state, Role::baseline);
}

void BM_FixedBatchAnswer(benchmark::State& state) {
    Client client(setup().fixed->port());
    begin(state);
    for (auto _ : state) {
        const std::string& answer = client.post("/v1/links", setup().linkBatch);
        if (answer.size() < 100 * 64) state.SkipWithError("no links");
    }
    report(state, Role::sameBytesBaseline);
}

void BM_SignInPoll(benchmark::State& state) {
    Client client(setup().service->port());
    const std::string body = json{{"deviceCode", setup().pendingCodes[state.thread_index()]}}.dump();
    begin(state);
    for (auto _ : state) {
        const std::string& answer = client.post("/v1/auth/device/token", body);
        if (answer.find("authorization_pending") == std::string::npos) state.SkipWithError("not pending");
    }
    report(state, Role::endpoint);
}

void BM_SessionRenewal(benchmark::State& state) {
    Client client(setup().service->port());
    std::string& refresh = setup().refreshTokens[state.thread_index()];
    begin(state);
    for (auto _ : state) {
        json session = json::parse(client.post("/v1/auth/refresh", json{{"refreshToken", refresh}}.dump()));
        if (!session.contains("refreshToken")) {
            state.SkipWithError("renewal refused");
            break;
        }
        refresh = session["refreshToken"];
    }
    report(state, Role::endpoint);
    if (state.thread_index() == 0 && renewalWriterMicros > 0 && baselinePerSecond > 0) {
        state.counters["writer_ceiling"] = 1e6 / renewalWriterMicros / baselinePerSecond;
        state.counters["cpu_ceiling"] = baselineCpu / (baselineCpu + renewalMicros);
    }
}

// A fresh access token of the thread's own account for the run.
std::string freshToken(Client& client, int thread) {
    std::string& refresh = setup().refreshTokens[thread];
    json session = json::parse(client.post("/v1/auth/refresh", json{{"refreshToken", refresh}}.dump()));
    refresh = session["refreshToken"];
    return session["accessToken"];
}

void BM_LinkBatch(benchmark::State& state) {
    Client client(setup().service->port());
    const std::string& body = setup().linkBatch;
    const std::string token = freshToken(client, state.thread_index());
    begin(state);
    for (auto _ : state) {
        const std::string& answer = client.post("/v1/links", body, token);
        if (answer.size() < 100 * 64) state.SkipWithError("no links");
    }
    report(state, Role::endpoint);
    if (state.thread_index() == 0 && sameBytesPerSecond > 0)
        state.counters["ratio_same_bytes"] = state.counters["requests_per_s"] / sameBytesPerSecond;
    if (state.thread_index() == 0 && presignMicros > 0 && sameBytesCpu > 0)
        state.counters["cpu_ceiling"] = baselineCpu / (sameBytesCpu + presignMicros);
}

void BM_TeamLogAppend(benchmark::State& state) {
    Client client(setup().service->port());
    setup().ensureTeams();
    const int thread = state.thread_index();
    const std::string token = freshToken(client, thread);
    const std::string path = "/v1/workspaces/" + setup().teams[thread] + "/log";
    const auto& bodies = setup().entries[thread];
    auto& next = setup().nextEntry[thread];
    begin(state);
    for (auto _ : state) {
        if (next >= bodies.size()) {
            state.SkipWithError("out of prepared entries");
            break;
        }
        const std::string& answer = client.post(path, bodies[next++], token);
        if (answer.find("\"head\"") == std::string::npos) {
            state.SkipWithError(answer.c_str());
            break;
        }
    }
    report(state, Role::endpoint);
}

void BM_TeamListing(benchmark::State& state) {
    Client client(setup().service->port());
    setup().ensureTeams();
    const std::string token = freshToken(client, state.thread_index());
    begin(state);
    for (auto _ : state) {
        const std::string& answer = client.get("/v1/workspaces", token);
        if (answer.find("\"members\":1000") == std::string::npos) {
            state.SkipWithError(answer.c_str());
            break;
        }
    }
    report(state, Role::endpoint);
}

void BM_TeamMembers(benchmark::State& state) {
    Client client(setup().service->port());
    setup().ensureTeams();
    const std::string token = freshToken(client, state.thread_index());
    const std::string path = "/v1/workspaces/" + setup().teams[state.thread_index()] + "/members";
    begin(state);
    for (auto _ : state) {
        const std::string& answer = client.get(path, token);
        if (answer.size() < 1000 * 40) {
            state.SkipWithError("short member list");
            break;
        }
    }
    report(state, Role::endpoint);
}

void BM_PresignBatch(benchmark::State& state) {
    const R2Credentials keys{"", "BENCHKEY", "bench-secret", "bench", R2Endpoint{"http", "127.0.0.1", 9}};
    const LinkSigner signer(keys);
    std::vector<std::string> batch;
    const std::string account = ServiceSecrets::identifier();
    for (int i = 0; i < 100; ++i) batch.push_back("accounts/" + account + "/c/" + std::to_string(i) + "/chunk");
    std::sort(batch.begin(), batch.end());
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(signer.presignAll("GET", batch, 900));
    presignMicros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
}

// One thread answering a batch of 100 download links through the service's
// own steps, no HTTP: the service's whole share of a batch (the caller's
// token, the body's parse, the keys' checks, the signing, the answer).
void BM_LinkHandle(benchmark::State& state) {
    auto& bench = setup();
    Client client(bench.service->port());
    const std::string token = freshToken(client, 0);
    const ServiceRequest request{
        "POST", "/v1/links", {{"Authorization", "Bearer " + token}}, bench.linkBatch, "127.0.0.1"};
    for (auto _ : state) {
        const ServiceResponse answer = bench.server->handle(request);
        if (answer.body.size() < 100 * 64) state.SkipWithError("no links");
    }
}

// The service's share of one request and its writer's part of it.
template <class Request>
void timedHandles(benchmark::State& state, Request&& next) {
    auto& bench = setup();
    const auto writingAtStart = bench.timed->writing;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!next(bench)) {
            state.SkipWithError("unexpected answer");
            break;
        }
    }
    const double count = static_cast<double>(state.iterations());
    const double whole = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    const double writing = std::chrono::duration<double, std::micro>(bench.timed->writing - writingAtStart).count();
    state.counters["us_per_request"] = whole / count;
    state.counters["writer_us"] = writing / count;
    state.counters["rest_us"] = (whole - writing) / count;
}

void BM_PollHandle(benchmark::State& state) {
    const ServiceRequest request{"POST",
                                 "/v1/auth/device/token",
                                 {{"Content-Type", "application/json"}, {"X-Tarnu-Build", "1"}},
                                 json{{"deviceCode", setup().timedPendingCode}}.dump(),
                                 "127.0.0.1"};
    timedHandles(state, [&](Setup& bench) {
        return bench.timedServer->handle(request).body.find("authorization_pending") != std::string::npos;
    });
}

void BM_RenewalHandle(benchmark::State& state) {
    timedHandles(state, [](Setup& bench) {
        // The client's side (the body, the new token) kept small: tokens are
        // base64url, nothing in them to escape.
        const ServiceRequest request{"POST",
                                     "/v1/auth/refresh",
                                     {{"Content-Type", "application/json"}, {"X-Tarnu-Build", "1"}},
                                     R"({"refreshToken":")" + bench.timedRefreshToken + R"("})",
                                     "127.0.0.1"};
        const std::string answer = bench.timedServer->handle(request).body;
        constexpr std::string_view field = R"("refreshToken":")";
        const auto at = answer.find(field);
        if (at == std::string::npos) return false;
        const auto from = at + field.size();
        bench.timedRefreshToken = answer.substr(from, answer.find('"', from) - from);
        return true;
    });
    renewalMicros = state.counters["us_per_request"];
    renewalWriterMicros = state.counters["writer_us"];
}

// Connections that send a request head a byte at a time, from several
// loopback addresses, each opened again as soon as the front lets it go.
class SlowHeads {
  public:
    // `reopen`: each connection the front lets go is opened again at once.
    SlowHeads(unsigned port, int count, int addresses, bool reopen) : reopen_(reopen) {
        // Both ends of every connection are this process's.
        if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        for (int i = 0; i < count; ++i) connections_.push_back(Slow{open(port, i % addresses), {}});
        started_ = std::chrono::steady_clock::now();
        thread_ = std::jthread([this, port, addresses](std::stop_token stop) { run(stop, port, addresses); });
    }
    int openNow() const { return open_.load(); }
    double reopenedPerSecond() const {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        return static_cast<double>(reopened_.load()) / seconds;
    }
    ~SlowHeads() {
        thread_.request_stop();
        thread_.join();
        for (auto& slow : connections_)
            if (slow.fd >= 0) ::close(slow.fd);
    }

  private:
    struct Slow {
        int fd;
        std::chrono::steady_clock::time_point nextByte;
    };
    static int open(unsigned port, int address) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<unsigned>(address));
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        static constexpr std::string_view head = "GET /v1/me HTTP/1.1\r\nHost: service\r\nX-Slow: ";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        return fd;
    }
    void run(std::stop_token stop, unsigned port, int addresses) {
        std::vector<pollfd> waits(connections_.size());
        while (!stop.stop_requested()) {
            int live = 0;
            for (std::size_t i = 0; i < connections_.size(); ++i) {
                waits[i] = pollfd{connections_[i].fd, POLLIN, 0};
                live += connections_[i].fd >= 0;
            }
            open_ = live;
            ::poll(waits.data(), waits.size(), 100);
            const auto now = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < connections_.size(); ++i) {
                Slow& slow = connections_[i];
                char byte = 'x';
                bool gone = slow.fd < 0 || (waits[i].revents != 0 && ::recv(slow.fd, &byte, 1, MSG_DONTWAIT) <= 0);
                if (!gone && now >= slow.nextByte) {
                    gone = ::send(slow.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1;
                    slow.nextByte = now + std::chrono::seconds(5);
                }
                if (!gone || (slow.fd < 0 && !reopen_)) continue;
                if (slow.fd >= 0) ::close(slow.fd);
                slow.fd = -1;
                if (!reopen_) continue;
                slow.fd = open(port, static_cast<int>(i) % addresses);
                slow.nextByte = now + std::chrono::seconds(5);
                ++reopened_;
            }
        }
    }

    bool reopen_;
    std::vector<Slow> connections_;
    std::atomic<int> open_{0};
    std::atomic<long> reopened_{0};
    std::chrono::steady_clock::time_point started_;
    std::jthread thread_;
};

// Connections that send, signed in, bodies of nothing but "[" one after
// another, each on a kept connection of its own.
class DeepBodies {
  public:
    DeepBodies(unsigned port, const std::string& token, int count) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, port, token](std::stop_token stop) {
                Client client(port);
                const std::string body(4 << 20, '[');
                while (!stop.stop_requested()) {
                    try {
                        // Read and refused, not turned away on the head.
                        if (client.post("/v1/vault", body, token, "PUT").find("bad_request") != std::string::npos)
                            ++answered_;
                    } catch (const std::exception&) {
                    }
                }
            });
        started_ = std::chrono::steady_clock::now();
    }
    double answeredPerSecond() const {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        return static_cast<double>(answered_.load()) / seconds;
    }

  private:
    std::atomic<long> answered_{0};
    std::chrono::steady_clock::time_point started_;
    std::vector<std::jthread> threads_;  // last: stopped and joined first
};

// One caller's GET /v1/me per iteration, on a connection of its own each
// time or on one kept; the waits' median, 99th percentile and longest.
void honestCalls(benchmark::State& state, bool newConnections, const std::function<void()>& reportLoad) {
    auto& bench = setup();
    static std::atomic<int> callers{0};
    const std::string token = bench.signedIn("honest-" + std::to_string(++callers) + "@example.com");
    const std::string url = "http://127.0.0.1:" + std::to_string(bench.service->port()) + "/v1/me";
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    CURL* kept = curl_easy_init();
    std::vector<double> waits;
    int answered = 0;
    for (auto _ : state) {
        CURL* curl = newConnections ? curl_easy_init() : kept;
        std::string answer;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
                static_cast<std::string*>(out)->append(data, size * count);
                return size * count;
            });
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
        const auto start = std::chrono::steady_clock::now();
        long status = 0;
        if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        answered += status == 200;
        if (newConnections) curl_easy_cleanup(curl);
    }
    curl_easy_cleanup(kept);
    curl_slist_free_all(headers);
    std::sort(waits.begin(), waits.end());
    auto at = [&](double share) {
        return waits[std::min(waits.size() - 1, static_cast<std::size_t>(share * waits.size()))];
    };
    state.counters["median_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = waits.back();
    state.counters["answered"] = static_cast<double>(answered) / static_cast<double>(waits.size());
    reportLoad();
}

void BM_HonestAlone(benchmark::State& state) {
    honestCalls(state, true, [] {});
}

void BM_HonestBesideSlowHeads(benchmark::State& state) {
    SlowHeads load(setup().service->port(), 1000, 17, state.range(0) != 0);
    // The load's connections in place before the caller starts.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    honestCalls(state, true, [&] {
        state.counters["slow_open"] = load.openNow();
        state.counters["slow_reopened_per_s"] = load.reopenedPerSecond();
    });
}

void BM_HonestKept(benchmark::State& state) {
    honestCalls(state, false, [] {});
}

void BM_HonestBesideDeepBodies(benchmark::State& state) {
    DeepBodies load(setup().service->port(), setup().signedIn("deep@example.com"), 16);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    honestCalls(state, false, [&] { state.counters["bad_bodies_per_s"] = load.answeredPerSecond(); });
}

BENCHMARK(BM_PresignBatch);
BENCHMARK(BM_LinkHandle);
BENCHMARK(BM_PollHandle)->MinTime(1.0);
BENCHMARK(BM_RenewalHandle)->MinTime(1.0);
BENCHMARK(BM_FixedBody)->Threads(threads)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SignInPoll)->Threads(threads)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FixedBody)->Threads(threads)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SessionRenewal)->Threads(threads)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FixedBody)->Threads(threads)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FixedBatchAnswer)->Threads(threads)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LinkBatch)->Threads(threads)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FixedBody)->Threads(threads)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TeamLogAppend)->Threads(threads)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FixedBody)->Threads(threads)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TeamListing)->Threads(threads)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FixedBody)->Threads(threads)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TeamMembers)->Threads(threads)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HonestAlone)->Iterations(300)->UseRealTime();
BENCHMARK(BM_HonestBesideSlowHeads)->Arg(0)->Arg(1)->Iterations(300)->UseRealTime();
BENCHMARK(BM_HonestKept)->Iterations(300)->UseRealTime();
BENCHMARK(BM_HonestBesideDeepBodies)->Iterations(300)->UseRealTime();

}  // namespace
}  // namespace tarnu::bench

BENCHMARK_MAIN();
