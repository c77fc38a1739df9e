/*
 * Checks how a choice between two branches of a team's history is drafted, approved, put into the
 * log and passed along as text. A draft names the head to keep and the head to give up, and its id
 * is the hash of its unsigned bytes. Approvals are made and verified against one draft, then
 * gathered into a single entry that is signed and appended to the kept branch. For sending, a
 * message carries the draft with one approval as Base64 after a marker, and reading it back checks
 * its form but not its signature.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "TarnuCore/TeamService/HistorySplits.h"
#include "TarnuCore/Teams/ResolveDraft.h"
#include "TarnuCore/Teams/TeamLog.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/JCS.h"
#include "support/TestLogBuilder.h"

namespace tarnu {
namespace {

using test::LogPersonKeys;

const LogPersonKeys alice = test::logPerson("alice", 0x01);
const LogPersonKeys bob = test::logPerson("bob", 0x02);

ResolveDraft draft() {
    return ResolveDraft::make("0123456789abcdef0123456789abcdef", LogHead{7, Bytes(32, 7)}, 1'700'000'000, "alice",
                              LogHead{5, Bytes(32, 5)}, "keep ours");
}

TEST(ResolveDraft, IdKeptHeadAndApprovals) {
    const auto d = draft();
    // The entry will follow the kept head, so its number is 7 + 1, and `kept()` must lead back
    // from 8 to 7 with the same hash.
    EXPECT_EQ(d.seq, 8);
    EXPECT_EQ(d.kept(), (LogHead{7, Bytes(32, 7)}));
    const auto id = d.id();
    // A 32-byte hash written as hex digits.
    ASSERT_EQ(id.size(), 64u);
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
    // The request carrying the draft has the same id.
    EXPECT_EQ(hexLower(LogSignature::hash(d.unsignedBytes())), id);
    const ResolveRequest request{d, {}};
    EXPECT_EQ(request.id(), id);
    // Each function changes a single field, showing that the reason, the time, the losing head and
    // the author all count towards the id.
    for (auto change : std::vector<std::function<void(ResolveDraft&)>>{
             [](ResolveDraft& x) { x.reason += "!"; }, [](ResolveDraft& x) { x.at += 1; },
             [](ResolveDraft& x) { x.losing.seq = 6; }, [](ResolveDraft& x) { x.by = "bob"; }}) {
        auto other = d;
        change(other);
        EXPECT_NE(other.id(), id);
    }

    const auto mine = d.approve("alice", alice.signing), theirs = d.approve("Bob", bob.signing);
    const auto lower = d.approve("bob", bob.signing);
    // The order in which approvals arrive must not matter, so that people holding the same set
    // build the same entry.
    EXPECT_EQ(d.entry(std::vector{lower, mine, theirs}), d.entry(std::vector{theirs, lower, mine}));
    const auto entry = d.entry(std::vector{lower, mine, theirs});
    EXPECT_EQ(std::get<TeamOp::Resolve>(entry.op.payload).approvals[0].by,
              "Bob");  // upper case first: UTF-16 code units

    EXPECT_TRUE(d.verify(mine, alice.signing.publicKey()));
    EXPECT_FALSE(d.verify(mine, bob.signing.publicKey()));
    // An approval holds for the exact draft only: a new reason or a time one second later makes it
    // invalid.
    auto otherReason = d;
    otherReason.reason = "keep theirs";
    EXPECT_FALSE(otherReason.verify(mine, alice.signing.publicKey()));
    auto otherTime = d;
    otherTime.at += 1;
    EXPECT_FALSE(otherTime.verify(mine, alice.signing.publicKey()));
    // A signature of 3 bytes or a key of 31 gives false instead of an exception, so callers can
    // pass on what they received.
    EXPECT_FALSE(d.verify({"alice", Bytes(3, 1)}, alice.signing.publicKey()));
    EXPECT_FALSE(d.verify(mine, Bytes(31, 1)));
}

TEST(ResolveDraft, TheSignedEntryIsWhatTheReplayChecks) {
    test::TeamLogBuilder kept(alice);
    kept.add(alice, bob, TeamRole::admin);
    // Branches after two entries, the genesis and bob's add, which both sides share. Each side
    // then adds its own third entry, so the two heads have the same number but differ.
    auto losing = kept.branch(2);
    losing.add(alice, test::logPerson("carol", 3), TeamRole::member);
    kept.add(alice, test::logPerson("dave", 4), TeamRole::member);
    auto log = TeamLog::check(kept.objects(), kept.workspaceId());
    ASSERT_FALSE(log.failure());
    // Must be made after both sides have got their third entry, since it takes the heads as they
    // are now.
    const auto d = ResolveDraft::make(kept.workspaceId(), kept.head(), kept.now + 5, "alice", losing.head(), "ours");
    log.append(d.signedWith(std::vector{d.approve("alice", alice.signing)}, alice.signing));
    // Three entries on the kept side plus the resolve entry, which the log took as its fourth.
    EXPECT_EQ(log.entries().size(), 4u);
}

TEST(ResolveMessage, TextRoundTripAndWhatDoesNotRead) {
    const auto d = draft();
    const ResolveMessage request(ResolveMessage::Kind::draft, d, d.approve("alice", alice.signing));
    const auto text = request.text("Design");
    EXPECT_TRUE(text.starts_with(
        "Keeping Design's history at change 7 (the other one from change 5): keep ours\n\ntarnu-resolve-v1:"));
    EXPECT_EQ(ResolveMessage::fromText(text), request);
    const ResolveMessage approval(ResolveMessage::Kind::approval, d, d.approve("bob", bob.signing));
    EXPECT_TRUE(approval.text("Design").starts_with("Approved keeping Design's history at change 7 (request " +
                                                    d.id().substr(0, 16) + ")."));
    EXPECT_EQ(ResolveMessage::fromText(approval.text("Design")), approval);
    // Text may stand before the message and white space after it, as happens when it is pasted
    // into a comment.
    EXPECT_EQ(ResolveMessage::fromText("note first " + text + " \n\n\t"), request);
    // The reason puts a marker into the readable part, ahead of the real one, so a reader that
    // stopped at the first marker would fail on this message.
    auto markedReason = d;
    markedReason.reason = "see tarnu-resolve-v1:abc";
    const ResolveMessage marked(ResolveMessage::Kind::draft, markedReason,
                                markedReason.approve("alice", alice.signing));
    EXPECT_EQ(ResolveMessage::fromText(marked.text("Design")), marked);

    const std::string marker = "tarnu-resolve-v1:";
    // Searching for the first marker is enough here because this draft's reason, "keep ours",
    // doesn't contain one.
    const auto encoded = text.substr(text.find(marker) + marker.size());
    auto json = JCS::parse(*base64Decode(encoded));
    auto wrapped = [](const JSONValue& value) { return "tarnu-resolve-v1:" + base64Encode(JCS::encode(value)); };
    // Shows that `wrapped` itself gives a readable message, so the rows below are refused for the
    // field they change and not for the wrapping.
    EXPECT_EQ(ResolveMessage::fromText(wrapped(json)), request);
    std::string broken = text;
    // Ten characters from the end is inside the Base64, unlike the trailing white space accepted
    // above.
    broken.insert(broken.size() - 10, "\n");
    // Each row must come back as nothing, without an exception, since the text may come from
    // anywhere.
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"no marker", "Keeping Design's history"},
        {"line break inside", broken},
        {"v 2", wrapped(json.setting("v", 2))},
        {"kind unknown", wrapped(json.setting("kind", "veto"))},
        {"seq as text", wrapped(json.setting("draft", (*json["draft"]).setting("seq", "8")))},
        {"sig not base64", wrapped(json.setting("sig", "***"))},
        {"missing by", wrapped(json.removing("by"))},
        {"not JSON", "tarnu-resolve-v1:" + base64Encode(Bytes{'x'})},
        {"over 64 KiB", "tarnu-resolve-v1:" + std::string(64 * 1024 + 4, 'A')},
    };
    for (const auto& [name, body] : refused) EXPECT_EQ(ResolveMessage::fromText(body), std::nullopt) << name;
}

// A message read from a comment is only a claim: the approval it carries
// counts only once it verifies with the key the team state holds for the
// member it names.
TEST(ResolveMessage, AClaimedApprovalIsRefusedUntilItVerifies) {
    const auto d = draft();
    // The signature is made over an approval in bob's name but with alice's key, so only the key
    // is wrong.
    const ResolveMessage forged(ResolveMessage::Kind::approval, d, {"bob", d.approve("bob", alice.signing).sig});
    const auto read = ResolveMessage::fromText(forged.text("T"));
    // Reading succeeds because the form is right; the mismatch shows only when `verify` is given
    // bob's key.
    ASSERT_TRUE(read);
    EXPECT_EQ(read->approval().by, "bob");
    EXPECT_FALSE(read->draft.verify(read->approval(), bob.signing.publicKey()));
}

}  // namespace
}  // namespace tarnu
