/*
 * Checks the values used around a split team history: their text forms and ids, the exact
 * sentences of fork errors, and the readable history of a checked log. The first four tests build
 * their values in place and share nothing. The last one signs a short log as the two people
 * declared at file scope, passes it through TeamLog::check, and reads history() only once that
 * check has reported no failure.
 */
#include <gtest/gtest.h>

#include "TarnuCore/TeamService/HistorySplits.h"
#include "TarnuCore/Teams/ForkError.h"
#include "TarnuCore/Teams/ForkRules.h"
#include "TarnuCore/Teams/TeamLog.h"
#include "support/TestLogBuilder.h"

namespace tarnu {
namespace {

using namespace test;

TEST(SplitValues, HexTextIsTwoLowerCaseDigitsPerByte) {
    // The leading zero of 0x0f has to stay. With single digits allowed, the bytes 01 23 and 12 03
    // would both read "123".
    EXPECT_EQ(hexString(Bytes{0x00, 0x0f, 0xab}), "000fab");
    EXPECT_EQ(hexString(Bytes{}), "");
}

TEST(SplitValues, RequestIdIsTheFullDraftHashAndApprovalsDoNotMoveIt) {
    const auto draft =
        ResolveDraft::make("team", LogHead{4, Bytes(32, 1)}, 100, "alice", LogHead{3, Bytes(32, 2)}, "keep ours");
    ResolveRequest request{draft};
    // Taken before approvals are added, so the comparison further down is between the same request
    // without and with them.
    const std::string id = request.id();
    // Two hexadecimal digits for each of the 32 digest bytes, so nothing of the hash is cut off.
    EXPECT_EQ(id.size(), 64u);
    // The expected id is worked out separately, from the entry the draft makes with an empty list.
    // What is put into the request later therefore can't reach the hashed bytes.
    const auto digest = LogSignature::hash(draft.entry({}).bytes());
    EXPECT_EQ(id, hexString(Bytes(digest.begin(), digest.end())));
    request.approvals = {"alice", "bob"};
    request.complete = true;
    EXPECT_EQ(request.id(), id);
    // Differs from the first draft in its last argument alone, so that text must be part of what
    // is hashed.
    ResolveRequest other{
        ResolveDraft::make("team", LogHead{4, Bytes(32, 1)}, 100, "alice", LogHead{3, Bytes(32, 2)}, "keep theirs")};
    EXPECT_NE(other.id(), id);
}

TEST(SplitValues, BannerKindsReadOnlyTheirExactNames) {
    using K = TrustBanner::Kind;
    // Each pair is checked both ways, so a kind whose written name changes fails even if its
    // reader changes along with it.
    for (const auto& [kind, text] : std::vector<std::pair<K, std::string>>{{K::serviceTrouble, "serviceTrouble"},
                                                                           {K::historiesDiffer, "historiesDiffer"},
                                                                           {K::switchOffered, "switchOffered"},
                                                                           {K::rejoin, "rejoin"}}) {
        EXPECT_EQ(rawValue(kind), text);
        EXPECT_EQ(trustBannerKindFromRawValue(text), kind);
    }
    // Near misses must give no kind at all: letter case counts and a trailing space isn't trimmed.
    for (const char* text : {"Rejoin", "REJOIN", "", "rejoin "})
        EXPECT_EQ(trustBannerKindFromRawValue(text), std::nullopt);
}

TEST(SplitValues, EveryForkErrorSentence) {
    const std::string name = "Design";
    const std::vector<std::pair<ForkError, std::string>> cases = {
        {ForkError::noFork(name), "Design has one history here; there's nothing to resolve."},
        {ForkError::notAHistory(name),
         "That isn't one of Design's two histories on this computer. The team's trust section shows both heads."},
        {ForkError::notEligible(name),
         "Only Design's owner, or an admin since before the histories split who wasn't taken out or changed on "
         "either, can approve this."},
        {ForkError::noSuchRequest(name), "There's no such request in Design's resolve thread."},
        {ForkError::staleRequest(name),
         "That request keeps a history this computer doesn't have (it moved since). Ask for a new one."},
        {ForkError::noOffer(name),
         "There's nothing to switch to in Design, or the history its admins kept isn't confirmed yet by the owner "
         "or another admin."},
        {ForkError::serviceHasOther(name),
         "Tarnu's service holds Design's other history, so it won't take this one. Keep the history the service "
         "has, or ask Tarnu."},
        {ForkError::recordsPresent(), "This computer has your records; there's nothing to restore."},
        {ForkError::badRecords(), "Those records don't open with your vault (another account's, or damaged)."},
        {ForkError::recordsSuperseded(),
         "Those records have keys a team's history has since replaced. Export them again from a computer that's up "
         "to date."},
    };
    // The expected side is a std::string, so this compares characters although what() returns a
    // pointer.
    for (const auto& [error, sentence] : cases) EXPECT_EQ(error.what(), sentence);
    // This sentence doesn't mention the team, so the two texts match while the errors differ.
    // Equality therefore has to look at the name an error holds and can't be judged by its text.
    EXPECT_STREQ(ForkError::staleRequest("Other").what(), ForkError::staleRequest(name).what());
    EXPECT_NE(ForkError::staleRequest("Other"), ForkError::staleRequest(name));
}

// ---- Readable history ------------------------------------------------------------

const LogPersonKeys alice = logPerson("alice", 1), bob = logPerson("bob", 2);

TEST(TeamHistory, NewestFirstWithWritersNamedByTheStateBeforeAndChangesByTheStateTheyApplyTo) {
    // The builder starts with alice's genesis entry, so the three calls after it give entries 2, 3
    // and 4.
    TeamLogBuilder builder(alice);
    builder.add(alice, bob, TeamRole::admin);
    builder.invite(bob, "i1", TeamRole::member, LogInviteKind::email, 4'000'000'000);  // by bob, while listed
    // Has to come after bob's invite: from here on he is no longer listed and couldn't have
    // written it.
    builder.remove(alice, "bob");
    const TeamLog log = TeamLog::check(builder.objects(), builder.workspaceId());
    ASSERT_FALSE(log.failure());

    const auto lines = log.history();
    // Stops the test on another count, because the lines are read by fixed index below. Index 0 is
    // seq 4 and index 3 is seq 1.
    ASSERT_EQ(lines.size(), 4u);
    std::vector<std::int64_t> seqs;
    for (const auto& line : lines) seqs.push_back(line.seq);
    EXPECT_EQ(seqs, (std::vector<std::int64_t>{4, 3, 2, 1}));
    // The genesis: no state before it, so its writer's address is the one
    // the state after it lists.
    EXPECT_EQ(lines[3], (TeamHistoryEntry{1, Date(std::chrono::seconds(TeamLogBuilder::start)), "alice",
                                          "alice@example.com", "made the team", "genesis"}));
    EXPECT_EQ(lines[2].summary, "added bob@example.com as an admin");
    // Bob, removed later, keeps his address on the line he wrote and is
    // named by it on the line that takes him out.
    EXPECT_EQ(lines[1].byEmail, "bob@example.com");
    EXPECT_EQ(lines[0].summary, "took bob@example.com out");
    // The op keeps the log's own name for the change, while the summary is the sentence made from
    // it.
    EXPECT_EQ(lines[0].op, "remove");

    EXPECT_TRUE(TeamLog("empty").history().empty());
    // A copy that differs only in its summary must compare unequal, so equality covers the derived
    // text too.
    TeamHistoryEntry changed = lines[0];
    changed.summary = "other";
    EXPECT_NE(changed, lines[0]);
}

}  // namespace
}  // namespace tarnu
