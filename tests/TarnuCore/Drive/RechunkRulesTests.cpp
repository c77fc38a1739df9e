/*
 * Checks how the next file to re-chunk is chosen and when work may begin. skip rules out files by
 * their own properties, and next applies it together with the ledger, an optional wanted path and
 * a caller's space test, then takes the smallest remaining file. remaining totals the candidates
 * without a ledger, fits supplies the disk arithmetic, and gate decides from recent drive activity
 * whether to go or wait.
 */
#include <gtest/gtest.h>

#include "TarnuCore/Drive/RechunkRules.h"
#include "TarnuCore/Platform/ContinuousClock.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using RechunkRules::Gate;
using RechunkRules::Skip;

constexpr std::int64_t target = 1'048'576;
constexpr std::uint64_t GiB = 1'073'741'824;

// Both ids are derived from the path, so the same path gives the same file each time. The chunk
// size is four times the target, which makes the result eligible until a test changes it.
RechunkFile candidate(const char* path, std::uint64_t size) {
    return RechunkFile{.fileId = UUID::derived(path),
                       .path = path,
                       .size = size,
                       .chunkSize = 4 * target,
                       .contentId = UUID::derived(std::string("content ") + path),
                       .state = RechunkFile::State::uploaded};
}

// A space test that accepts any size, for cases where disk space should play no part.
auto always = [](std::uint64_t) { return true; };

// Rows that set several flags fix the order of the checks: folder comes before localOnly,
// localOnly before pinned, and pinned before sharedContent. A chunk size equal to the target is
// already small; one byte more makes the file a candidate.
TEST(RechunkRules, SkipTable) {
    auto base = candidate("a", 100);
    struct Case {
        const char* name;
        // A plain function pointer is enough because none of the lambdas in the table captures
        // anything.
        void (*change)(RechunkFile&);
        std::optional<Skip> expected;
    } cases[] = {
        {"candidate", [](RechunkFile&) {}, std::nullopt},
        {"folder beats all", [](RechunkFile& f) { f.folder = f.localOnly = f.pinned = true; }, Skip::folder},
        {"local only", [](RechunkFile& f) { f.localOnly = f.pinned = true; }, Skip::localOnly},
        {"not uploaded", [](RechunkFile& f) { f.state = RechunkFile::State::other; }, Skip::notUploaded},
        {"empty before small",
         [](RechunkFile& f) {
             // Size 0 and chunk size 1 match both empty and alreadySmall, so the row shows that
             // empty is tested first.
             f.size = 0;
             f.chunkSize = 1;
         },
         Skip::empty},
        {"at the target", [](RechunkFile& f) { f.chunkSize = target; }, Skip::alreadySmall},
        {"one above the target", [](RechunkFile& f) { f.chunkSize = target + 1; }, std::nullopt},
        {"pinned", [](RechunkFile& f) { f.pinned = f.sharedContent = true; }, Skip::pinned},
        {"shared", [](RechunkFile& f) { f.sharedContent = true; }, Skip::sharedContent},
    };
    for (const auto& c : cases) {
        auto file = base;
        c.change(file);
        EXPECT_EQ(RechunkRules::skip(file, target), c.expected) << c.name;
    }
}

TEST(RechunkRules, NextIsTheSmallestThenFirstPath) {
    TestClock clock;
    RechunkLedger ledger;
    auto b = candidate("b", 500), a = candidate("a", 500), big = candidate("0-big", 900);
    auto pinned = candidate("0-pinned", 1);
    pinned.pinned = true;
    // Listed out of order on purpose. The pinned file is the smallest but is skipped; a and b tie
    // at 500, and the path breaks the tie.
    std::vector<RechunkFile> files{big, b, pinned, a};
    EXPECT_EQ(RechunkRules::next(files, target, ledger, std::nullopt, clock.date(), always), a);
    // A wanted path narrows the choice but lifts no rule: b wins over a here, while the pinned
    // file is refused even when asked for by name.
    EXPECT_EQ(RechunkRules::next(files, target, ledger, std::string("b"), clock.date(), always), b);
    EXPECT_EQ(RechunkRules::next(files, target, ledger, std::string("missing"), clock.date(), always), std::nullopt);
    EXPECT_EQ(RechunkRules::next(files, target, ledger, std::string("0-pinned"), clock.date(), always), std::nullopt);
    // The space test drops what does not fit.
    auto under600 = [](std::uint64_t size) { return size < 600; };
    auto onlyBig = std::vector<RechunkFile>{big};
    EXPECT_EQ(RechunkRules::next(onlyBig, target, ledger, std::nullopt, clock.date(), under600), std::nullopt);

    // The ledger: a failed file waits out its back-off, a done file never comes back.
    ledger.failures[a.fileId] = {1, clock.date(), "x"};
    ledger.done[b.fileId] = {b.contentId, UUID::random(), clock.date()};
    EXPECT_EQ(RechunkRules::next(files, target, ledger, std::nullopt, clock.date(), always), big);
    clock.advance(1h);
    EXPECT_EQ(RechunkRules::next(files, target, ledger, std::nullopt, clock.date(), always), a);
    // A running job blocks every file, not just its own.
    ledger.start(RechunkJob::make(UUID::random(), big, UUID::random(), target, clock.date()));
    EXPECT_EQ(RechunkRules::next(files, target, ledger, std::nullopt, clock.date(), always), std::nullopt);
}

TEST(RechunkRules, PathsCompareAsCanonicalText) {
    RechunkLedger ledger;
    // "é" composed and decomposed are the same path; a decomposed name
    // sorts by its composed form.
    auto decomposed = candidate("cafe\xCC\x81.mov", 10);
    auto zed = candidate("cafz.mov", 10);
    std::vector<RechunkFile> files{zed, decomposed};
    // The braces give a default time point, which is harmless here because the ledger is empty and
    // has no back-off to measure.
    EXPECT_EQ(RechunkRules::next(files, target, ledger, std::string("caf\xC3\xA9.mov"), {}, always), decomposed);
    // U+00E9 sorts after "z".
    EXPECT_EQ(RechunkRules::next(files, target, ledger, std::nullopt, {}, always), zed);
}

TEST(RechunkRules, RemainingCountsCandidatesRegardlessOfLedger) {
    auto small = candidate("s", 7);
    small.chunkSize = target;
    // The file already at the target is left out, so two files with 10 + 32 = 42 bytes remain.
    auto remaining = RechunkRules::remaining({candidate("a", 10), small, candidate("b", 32)}, target);
    EXPECT_EQ(remaining, (RechunkRules::Remaining{2, 42}));
    EXPECT_EQ(RechunkRules::remaining({}, target), (RechunkRules::Remaining{0, 0}));
}

// Two conditions must hold, both inclusive: staged plus size stays within the limit, and free
// space minus size leaves at least the floor. With 6 GiB free, a 2 GiB file leaves exactly the 4
// GiB floor and fits; one byte less free and it doesn't. An unknown free-space figure counts as no
// fit.
TEST(RechunkRules, FitsTable) {
    constexpr std::uint64_t limit = 10 * GiB, floor = 4 * GiB;
    auto free = [](std::uint64_t bytes) { return std::optional<std::int64_t>(static_cast<std::int64_t>(bytes)); };
    struct Case {
        const char* name;
        std::uint64_t size, staged;
        std::optional<std::int64_t> freeDisk;
        bool expected;
    } cases[] = {
        {"no free-disk figure", 1, 0, std::nullopt, false},
        {"bigger than the limit", limit + 1, 0, free(100 * GiB), false},
        {"exactly the limit", limit, 0, free(100 * GiB), true},
        {"staging would pass the limit", 2 * GiB, 9 * GiB, free(100 * GiB), false},
        {"staging reaches the limit", 1 * GiB, 9 * GiB, free(100 * GiB), true},
        {"free is size plus floor", 2 * GiB, 0, free(6 * GiB), true},
        {"one byte short", 2 * GiB, 0, free(6 * GiB - 1), false},
        {"free below size", 2 * GiB, 0, free(1 * GiB), false},
        {"negative free space", 1, 0, std::optional<std::int64_t>(-5), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RechunkRules::fits(c.size, c.staged, limit, c.freeDisk, floor), c.expected) << c.name;
    // A size beyond the signed range counts as the largest signed value.
    constexpr auto huge = std::numeric_limits<std::uint64_t>::max();
    constexpr auto maxFree = std::numeric_limits<std::int64_t>::max();
    // The size is capped at the largest signed value, equal to the free space, so exactly 0 bytes
    // are left: enough for a floor of 0 but not for 1.
    EXPECT_TRUE(RechunkRules::fits(huge, 0, huge, maxFree, 0));
    EXPECT_FALSE(RechunkRules::fits(huge, 0, huge, maxFree, 1));
}

TEST(RechunkRules, GateTable) {
    TestClock clock;
    auto now = clock.date();
    using Activity = RechunkRules::Activity;
    struct Case {
        const char* name;
        Activity activity;
        double idle;
        Gate expected;
    } cases[] = {
        {"blocked and metered", {now - 1h, 2, true, true}, 120, Gate::wait("uploads are off")},
        {"metered", {now - 1h, 2, true, false}, 120, Gate::wait("network is metered")},
        {"one upload", {now - 1h, 1, false, false}, 120, Gate::wait("1 upload(s) in progress")},
        {"twelve uploads", {std::nullopt, 12, false, false}, 120, Gate::wait("12 upload(s) in progress")},
        {"never used", {std::nullopt, 0, false, false}, 120, Gate::go()},
        {"used 119.9 s ago", {now - 119'900ms, 0, false, false}, 120, Gate::wait("drive used 119 s ago")},
        {"used exactly idle ago", {now - 120s, 0, false, false}, 120, Gate::go()},
        {"fractional idle", {now - 5s, 0, false, false}, 5.5, Gate::wait("drive used 5 s ago")},
        {"used in the future", {now + 3'500ms, 0, false, false}, 120, Gate::wait("drive used -3 s ago")},
    };
    for (const auto& c : cases) EXPECT_EQ(RechunkRules::gate(c.activity, now, c.idle), c.expected) << c.name;
    EXPECT_TRUE(Gate::go().isGo());
}

TEST(RechunkRules, SkipTexts) {
    EXPECT_EQ(rawValue(Skip::sharedContent), "sharedContent");
    EXPECT_EQ(parseRechunkSkip("tooBig"), Skip::tooBig);
    // Parsing is case-sensitive, and an unknown text gives an empty result, not a default reason.
    EXPECT_EQ(parseRechunkSkip("toobig"), std::nullopt);
}

}  // namespace
}  // namespace tarnu
