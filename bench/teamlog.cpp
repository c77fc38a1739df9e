// Replaying signed team and drive logs, against the work no replay can skip:
// decoding each object, parsing its canonical JSON, hashing it and checking
// its Ed25519 signatures (the baseline, measured here on the same entries).
//
// The logs: a team growing to 1,000 members, with role changes, removals and
// key changes for everyone, and a restricted drive beside it with a tenth as
// many entries. Before the timings, each size is replayed once in a child
// process that prints its peak resident memory against the log's own bytes.
//
//   bench_teamlog [--benchmark_filter=...]

#include "TarnuCore/Teams/TeamLog.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "TarnuCore/Teams/DriveLog.h"
#include "TarnuCore/Teams/LogJSON.h"
#include "TarnuCore/Teams/LogKeys.h"
#include "TarnuCrypto/HPKE.h"
#include "TarnuCrypto/JCS.h"

namespace tarnu {
namespace {

// Builds signed logs from generated people and measures what it costs to check them and to query
// the result. makeLogs writes the team log first and then a drive log that names the team's last
// entry, so the two belong together and are passed around as one Logs value. The timings get
// theirs from logsOf, which keeps one per size, so baseline and replay work on identical entries.
// main takes the memory readings in child processes before the first timing, while the parent has
// no logs of its own yet.
constexpr std::size_t teamSize = 1000;
// Goes into each drive entry and is also the id given to DriveLog::check, so both sides have to
// use this one constant.
const std::string accessId = "3f2a9c4e-8b1d-4f6a-9e2c-5d7b8a1c0e4f";

// key is the private half that signs entries; log is the public record that Genesis and Add
// entries carry.
struct Person {
    std::string userId;
    Ed25519PrivateKey key;
    LogPerson log;
};

// Derives the keys from the index alone, so person(0) gives the same owner key wherever it is
// called. The index fills the first four seed bytes, lowest byte first: 258 gives 02 01 00 00.
// Flipping the last byte gives the X25519 key a seed different from the Ed25519 one. The padded id
// makes text order follow number order up to user-99999.
Person person(std::size_t i) {
    Bytes seed(32, 0x5c);
    for (int b = 0; b < 4; ++b) seed[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
    auto key = *Ed25519PrivateKey::fromRaw(seed);
    seed[31] ^= 0xff;
    auto x25519 = X25519PrivateKey::fromRaw(seed)->publicKey();
    auto id = fmt::format("user-{:05}", i);
    return {id, key, {id, id + "@example.com", x25519, key.publicKey()}};
}

// Both vectors are in log order, so the entry at index n has seq n + 1.
struct Logs {
    std::string workspaceId;
    std::vector<LogObject> team;
    std::vector<LogObject> drive;
    std::size_t signatures = 0;  // every Ed25519 signature the entries carry
    std::size_t bytes = 0;       // the objects' own text
};

// Hashes the decoded entry bytes, without the signature, to get the value the following entry
// stores as prev. It dereferences decoded() directly, so it is meant for objects that decode.
Bytes hashOf(const LogObject& object) {
    auto digest = LogSignature::hash(object.decoded()->first);
    return Bytes(digest.begin(), digest.end());
}

// Needs a count of at least 1 and yields exactly count team entries and, from 10 up, count / 10
// drive entries: a step that writes several entries is taken only if all of them fit. The fixed
// random seed makes repeated calls pick the same targets, so the child's logs have the same course
// as the timed ones.
Logs makeLogs(std::size_t count) {
    std::vector<Person> people;
    for (std::size_t i = 0; i < count + teamSize; ++i) people.push_back(person(i));
    std::mt19937 random(42);
    Logs logs;
    std::set<std::string, LogKeyLess> members;
    std::map<std::string, TeamRole, LogKeyLess> roles;
    std::int64_t at = 1'700'000'000;
    Bytes prev;
    std::size_t next = 1;

    // Fills in the chain fields, so callers leave placeholders for team, seq, prev, at and by. The
    // first entry gets neither team nor prev, as the team's id is computed from that very entry.
    // prev has to be updated after signing, ready for the next call.
    auto put = [&](TeamLogEntry entry, const Person& by) {
        entry.seq = static_cast<std::int64_t>(logs.team.size()) + 1;
        if (!logs.team.empty()) {
            entry.team = logs.workspaceId;
            entry.prev = prev;
        }
        entry.at = at++;
        entry.by = by.userId;
        auto object = entry.signedWith(by.key);
        prev = hashOf(object);
        logs.team.push_back(object);
        ++logs.signatures;
    };
    const auto& owner = people[0];
    put({std::nullopt,
         1,
         std::nullopt,
         0,
         "",
         {TeamOp::Genesis{Bytes(32, 1), owner.log, {{1, Bytes(32, 2)}}, "Bench", std::nullopt, std::nullopt}}},
        owner);
    // Must come between the genesis and the next put, which copies this id into its entry.
    logs.workspaceId = TeamLog::workspaceId(logs.team[0].decoded()->first);
    members.insert(owner.userId);
    roles[owner.userId] = TeamRole::owner;
    std::int64_t version = 1;
    // Writes two entries: a pending change that lists the current members as recipients, then the
    // Key entry with the same version and the same 16 bytes. A caller that removes someone has to
    // erase them from members first, or they would still be listed.
    auto keyChange = [&] {
        ++version;
        KeyPendingOp op{version, Bytes(32, static_cast<std::uint8_t>(version)),
                        std::vector<std::string>(members.begin(), members.end()), Bytes(16, 7)};
        put({std::nullopt, 0, std::nullopt, 0, "", {op}}, owner);
        put({std::nullopt, 0, std::nullopt, 0, "", {TeamOp::Key{version, Bytes(16, 7)}}}, owner);
    };
    // Skips the first id in the set, the owner's user-00000, so the owner is not removed or given
    // another role. It needs at least two members, because the modulus would otherwise be zero.
    // Returning a copy lets the caller erase the member and still use the id.
    auto anyMember = [&]() -> std::string {
        auto it = members.begin();
        std::advance(it, 1 + random() % (members.size() - 1));
        return *it;
    };
    while (logs.team.size() < count) {
        auto i = logs.team.size();
        // A removal takes three entries: Remove and the two of keyChange. With count 1,000 it
        // happens at sizes 100, 200 and so on to 900. Each such hundred has 97 joins and one
        // removal, so the team goes from 100 members to 964 and stays below teamSize, which leaves
        // the role branch to longer logs.
        if (i % 100 == 0 && members.size() > 2 && i + 3 <= count) {
            auto target = anyMember();
            put({std::nullopt, 0, std::nullopt, 0, "", {TeamOp::Remove{target}}}, owner);
            members.erase(target);
            roles.erase(target);
            keyChange();
        } else if (members.size() < teamSize) {
            const auto& joiner = people[next++];
            // next has already moved on here, so the first admin is user-00049, whose turn leaves
            // next at 50.
            auto role = next % 50 == 0 ? TeamRole::admin : TeamRole::member;
            put({std::nullopt, 0, std::nullopt, 0, "", {TeamOp::Add{joiner.log, role, std::nullopt}}}, owner);
            members.insert(joiner.userId);
            roles[joiner.userId] = role;
        } else {
            auto target = anyMember();
            // A viewer becomes a member, and a member or an admin becomes a viewer, so the new
            // role differs from the old one.
            auto role = roles[target] == TeamRole::viewer ? TeamRole::member : TeamRole::viewer;
            if (roles[target] == TeamRole::admin) role = TeamRole::admin == role ? TeamRole::member : role;
            put({std::nullopt, 0, std::nullopt, 0, "", {TeamOp::Role{target, role}}}, owner);
            // Has to be read before the map is overwritten. Losing the admin role brings a key
            // change if two more entries fit; those extra entries can carry the size past a
            // multiple of 100, and that removal is then left out.
            bool demoted = roles[target] == TeamRole::admin;
            roles[target] = role;
            if (demoted && logs.team.size() + 2 <= count) keyChange();
        }
    }

    // The drive: everyone on it refers to the final team head, except the
    // genesis, which is written early.
    std::vector<LogObject> team(logs.team.begin(), logs.team.end());
    // prev still holds the hash of the last team entry, so this describes the finished team log.
    // drivePut stamps it on each drive entry, the genesis included.
    LogHead finalHead{static_cast<std::int64_t>(team.size()), prev};
    Bytes drivePrev;
    std::int64_t driveVersion = 1;
    std::set<std::string, LogKeyLess> onDrive;
    // Chains the drive log as put does the team log, with its own seq and prev. The clock at runs
    // on from the team's entries, so drive entries are dated later.
    auto drivePut = [&](DriveOp op) {
        DriveLogEntry entry{logs.workspaceId, accessId,     static_cast<std::int64_t>(logs.drive.size()) + 1,
                            std::nullopt,     at++,         owner.userId,
                            finalHead,        std::move(op)};
        if (!logs.drive.empty()) entry.prev = drivePrev;
        auto object = entry.signedWith(owner.key);
        drivePrev = hashOf(object);
        logs.drive.push_back(object);
        ++logs.signatures;
    };
    drivePut({DriveOp::Genesis{Bytes(32, 3), {{owner.userId, DriveRole::editor}}, Bytes(32, 4)}});
    onDrive.insert(owner.userId);
    std::vector<std::string> finalMembers(members.begin(), members.end());
    // Starts at 1 to pass over the owner, who is on the drive from its genesis. It only moves
    // forward, so someone removed from the drive is not added again.
    std::size_t candidate = 1;
    while (logs.drive.size() < count / 10) {
        if (logs.drive.size() % 20 == 0 && onDrive.size() > 2 && logs.drive.size() + 3 <= count / 10) {
            auto it = std::next(onDrive.begin(), 1 + static_cast<long>(random() % (onDrive.size() - 1)));
            // Copied because the erase below destroys the string in the set. Erasing before the
            // pending change keeps the removed user out of its recipients.
            auto target = *it;
            onDrive.erase(it);
            drivePut({DriveOp::Remove{target}});
            ++driveVersion;
            drivePut({KeyPendingOp{driveVersion, Bytes(32, 9), std::vector<std::string>(onDrive.begin(), onDrive.end()),
                                   Bytes(16, 8)}});
            drivePut({DriveOp::Key{driveVersion, Bytes(16, 8)}});
        } else if (candidate < finalMembers.size()) {
            const auto& id = finalMembers[candidate++];
            if (onDrive.contains(id)) continue;
            auto role = roles[id] == TeamRole::viewer ? DriveRole::viewer : DriveRole::editor;
            drivePut({DriveOp::Add{id, role}});
            onDrive.insert(id);
        } else {
            // Once the members run out, forks fill the log, so the loop still reaches its length.
            drivePut({DriveOp::Fork{fmt::format("fork-{}", logs.drive.size())}});
        }
    }
    for (const auto* list : {&logs.team, &logs.drive})
        for (const auto& object : *list) logs.bytes += object.entry.size() + object.sig.size();
    return logs;
}

// The first call for a size builds the logs, which is slow, so benchmarks call this ahead of their
// timed loop. The returned reference stays valid when another size is added, since a std::map does
// not move its elements. The cache has no lock and expects one thread.
const Logs& logsOf(std::size_t count) {
    static std::map<std::size_t, Logs> cache;
    auto found = cache.find(count);
    if (found == cache.end()) found = cache.emplace(count, makeLogs(count)).first;
    return found->second;
}

// What every replay of these objects must do at the least.
void baseline(benchmark::State& state) {
    // One key is enough for both logs, because makeLogs signs each entry as the owner, person(0).
    const auto& logs = logsOf(static_cast<std::size_t>(state.range(0)));
    // The key each signature is checked with; looking it up is the replay's work.
    const auto ownerKey = person(0).key.publicKey();
    for (auto _ : state) {
        for (const auto* list : {&logs.team, &logs.drive}) {
            for (const auto& object : *list) {
                auto decoded = object.decoded();
                benchmark::DoNotOptimize(LogSignature::hash(decoded->first));
                benchmark::DoNotOptimize(JCS::parseCanonical(decoded->first));
                benchmark::DoNotOptimize(
                    LogSignature::verify(decoded->second, decoded->first, LogPurpose::entry, ownerKey));
            }
        }
    }
    state.counters["entries"] = static_cast<double>(logs.team.size() + logs.drive.size());
    // The rate is entries times iterations over the elapsed time, and kInvert turns it into
    // seconds per entry. With 1,100 entries and 0.11 s per iteration, that is 10,000 entries a
    // second, shown as 100 microseconds.
    state.counters["per_entry"] =
        benchmark::Counter(static_cast<double>(logs.team.size() + logs.drive.size()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Checks the team log first, because DriveLog::check takes the checked team as input. Each
// iteration starts again from the encoded objects, so per_entry can be set against the figure from
// baseline.
void replay(benchmark::State& state) {
    const auto& logs = logsOf(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto team = TeamLog::check(logs.team, logs.workspaceId);
        auto drive = DriveLog::check(logs.drive, std::move(team), accessId);
        if (team.failure() || drive.failure()) state.SkipWithError("the log did not verify");
        benchmark::DoNotOptimize(drive);
    }
    state.counters["entries"] = static_cast<double>(logs.team.size() + logs.drive.size());
    state.counters["per_entry"] =
        benchmark::Counter(static_cast<double>(logs.team.size() + logs.drive.size()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The team is checked once, outside the timed loop, so only the recipient query is measured.
// missing is reset in each iteration and so ends as the count for one result, not a sum over
// iterations.
void teamRecipients(benchmark::State& state) {
    const auto& logs = logsOf(static_cast<std::size_t>(state.range(0)));
    auto team = TeamLog::check(logs.team, logs.workspaceId);
    std::size_t missing = 0;
    for (auto _ : state) {
        auto result = LogKeys::teamRecipients(team);
        missing = 0;
        for (const auto& [userId, versions] : result) missing += versions.size();
        benchmark::DoNotOptimize(result);
    }
    // The answer itself grows with members times key versions.
    state.counters["missing"] = static_cast<double>(missing);
    // The work grows with the recipients the key changes list: each lists
    // every member, so a log whose team has grown lists more per change.
    double listed = 0;
    // For 1,000 entries makeLogs writes nine key changes, listing 99, 195 and so on up to 867
    // members, which is 4,347 in all.
    for (const auto& entry : team.entries())
        if (const auto* op = std::get_if<KeyPendingOp>(&entry.content.op.payload)) listed += op->recipients.size();
    state.counters["listed"] = listed;
    state.counters["per_listed"] =
        benchmark::Counter(listed, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["per_entry"] =
        benchmark::Counter(static_cast<double>(logs.team.size()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Like teamRecipients, leaves the replay out of the timing, but divides by the team entries alone.
void memberList(benchmark::State& state) {
    const auto& logs = logsOf(static_cast<std::size_t>(state.range(0)));
    auto team = TeamLog::check(logs.team, logs.workspaceId);
    for (auto _ : state) benchmark::DoNotOptimize(LogKeys::memberList(team));
    state.counters["per_entry"] =
        benchmark::Counter(static_cast<double>(logs.team.size()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The argument is the length of the team log; the drive log adds a tenth to it.
BENCHMARK(baseline)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(replay)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(teamRecipients)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(memberList)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// On Linux ru_maxrss is in KiB, which the divisions by 1024 below rely on. It is a high-water mark
// that does not fall when memory is freed, so a difference between two readings shows only growth
// beyond the earlier peak.
long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// In a child of its own, so that one size's peak does not hide the other's.
void printMemory(std::size_t count) {
    // Text still buffered at the fork would be copied into the child and printed twice.
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        auto logs = makeLogs(count);
        auto before = peakKiB();
        // What the verified team entries alone hold (bytes, parsed JSON,
        // content), to tell the states' share of the replay apart.
        {
            std::vector<SignedEntry<TeamLogEntry>> parsed;
            for (const auto& object : logs.team) {
                auto stored = LogJSON::decode(object);
                // Has to read stored.json before the next line moves it away.
                auto content = TeamLogEntry::fromJSON(stored.json);
                parsed.push_back({std::move(stored.bytes), std::move(stored.sig), std::move(stored.json), content});
            }
            auto entriesOnly = peakKiB() - before;
            fmt::print("memory {:>6} team entries parsed alone: +{:.1f} MiB\n", logs.team.size(), entriesOnly / 1024.0);
        }
        // Read again so that growth caused by the parsed entries above is not charged to the
        // replay.
        before = peakKiB();
        auto team = TeamLog::check(logs.team, logs.workspaceId);
        auto drive = DriveLog::check(logs.drive, team, accessId);
        auto after = peakKiB();
        // Peaks are in KiB and the log text in bytes, hence the different divisors. Growth of
        // 10,240 KiB over 5,242,880 bytes of text prints as +10.0 MiB and 2.0x. A log that does
        // not verify is marked at the end of the line, and the child still exits with 0.
        fmt::print(
            "memory {:>6} team + {:>5} drive entries: log text {:>7.1f} MiB, peak RSS {:>7.1f} MiB before "
            "replay, {:>7.1f} MiB after (+{:.1f} MiB, {:.1f}x the log text){}\n",
            logs.team.size(), logs.drive.size(), logs.bytes / 1048576.0, before / 1024.0, after / 1024.0,
            (after - before) / 1024.0, (after - before) * 1024.0 / static_cast<double>(logs.bytes),
            team.failure() || drive.failure() ? " FAILED TO VERIFY" : "");
        // _exit does not flush stdio, so the lines would be lost without this. It also skips the
        // exit handlers and static destructors the child inherited from the parent.
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    // Waiting here keeps the sizes from running side by side and their output in order.
    waitpid(child, &status, 0);
}

}  // namespace
}  // namespace tarnu

// The memory lines come before the arguments are parsed, so they appear whatever filter is given,
// and even when an unknown argument then ends the run with 1.
int main(int argc, char** argv) {
    tarnu::printMemory(1000);
    tarnu::printMemory(10000);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
