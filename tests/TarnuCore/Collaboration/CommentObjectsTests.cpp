// Comment and reaction objects: their keys, their bodies, how a reader
// judges them (a forged, moved or replayed object never reads verified) and
// how they are brought under a new key without losing an edit.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TarnuCore/Collaboration/CommentBody.h"
#include "TarnuCore/Collaboration/CommentKeys.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/Signatures.h"
#include "support/InMemoryObjectStore.h"

namespace tarnu::test {
namespace {

using namespace std::chrono_literals;

// As with any UUID here, the parse result is dereferenced unchecked. `access` is no item or drive
// but the id under which a restricted drive's key and log head are filed.
const UUID drive = *UUID::parse("7D1C2B3A-4F5E-4D6C-8B7A-9F8E7D6C5B4A");
const UUID item = *UUID::parse("1A2B3C4D-5E6F-4A0B-8C1D-2E3F4A5B6C7D");
const UUID otherItem = *UUID::parse("2B3C4D5E-6F70-4B1C-9D2E-3F4A5B6C7D8E");
const UUID access = *UUID::parse("0F1E2D3C-4B5A-4968-8776-655443322110");

// Gives the same key pair for the same seed on each run. Flipping the top bit keeps the two
// private keys different: seed 0x21 fills the signing key with 0x21 and the agreement key with
// 0xA1.
IdentityKey identity(std::uint8_t seed) {
    return IdentityKey(*X25519PrivateKey::fromRaw(Bytes(32, std::uint8_t(seed ^ 0x80))),
                       *Ed25519PrivateKey::fromRaw(Bytes(32, seed)));
}

// The signer carries the log heads that get sealed into a comment: the team's at sequence 7, and
// one for `access` at sequence 3. The tests look for that 3 again after opening.
TeamSigner signer(const std::string& user, std::uint8_t seed) {
    TeamSigner out{user, identity(seed), SyncDevice{"dev-" + user, "Desk", user}, LogHead{7, Bytes(32, 0x07)}, {}};
    out.driveHeads[access] = LogHead{3, Bytes(32, 0x03)};
    return out;
}

Date at(std::int64_t ms) { return Date(std::chrono::milliseconds(ms)); }

// GoogleTest builds a new fixture for each test, so the store starts empty and nothing sealed in
// one test is seen by another.
class CommentObjects : public ::testing::Test {
  public:
    // The text, author and creation time are fixed, so a test can build the same comment again
    // instead of passing it around. The creation time has a fraction of 250 ms, which the date
    // checks rely on.
    Comment comment(const std::string& id = "0123456789abcdef0123456789abcdef", const std::string& author = "alice") {
        Comment c;
        c.id = id;
        c.driveId = drive;
        c.itemId = item;
        c.author = author;
        c.created = at(1'700'000'000'250);
        c.text = "Looks good @bob";
        c.mentions = {"bob"};
        c.trust = Trust::verified;
        return c;
    }
    // The listed author is who the object's key says wrote it, and is passed apart from the author
    // in the body so that a test can make the two disagree. `forItem` likewise lets a test read
    // the object in another file's place.
    std::optional<Workspace::OpenedComment> open(const Workspace& reader, ByteView sealed, const Comment& c,
                                                 const std::string& listedAuthor, const UUID& forItem = item) {
        return reader.openComment(sealed, c.id, listedAuthor, drive, forItem, members);
    }

    // Order matters here, as members are initialised from top to bottom: the workspace takes the
    // store, and the member list takes both signers' identities.
    std::shared_ptr<InMemoryObjectStore> memory = std::make_shared<InMemoryObjectStore>();
    Workspace team = Workspace::shared("T", memory, {{1, Bytes(32, 0x11)}});
    TeamSigner alice = signer("alice", 0x21);
    TeamSigner bob = signer("bob", 0x22);
    std::optional<MemberList> members =
        MemberList::make("T", {MemberList::Entry::make("alice", "alice@x.org", alice.identity, {}),
                               MemberList::Entry::make("bob", "bob@x.org", bob.identity, {})});
};

TEST_F(CommentObjects, KeysAndTheirParsing) {
    // A new id is 32 lower-case hex digits, which keeps it free of the dots and slashes that
    // separate the parts of a key.
    const std::string id = CommentKeys::newId();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(id, CommentKeys::newId());

    const std::string base = "workspaces/T/c/" + drive.lowercased() + "/" + item.lowercased() + "/";
    EXPECT_EQ(CommentKeys::key("T", drive, item, "c1"), base + "c1.enc");
    EXPECT_EQ(CommentKeys::reactionKey("T", drive, item, "c1", "bob"), base + "c1.r.bob.enc");

    const std::vector<std::string> commentContext{"T", drive.lowercased(), item.lowercased(), "c1"};
    const std::vector<std::string> reactionContext{"T", drive.lowercased(), item.lowercased(), "c1", "bob"};
    struct Case {
        std::string key;
        std::optional<CommentKey> parsed;
    };
    // Keys are written with lower-case UUIDs but read in either case, and both must give the same
    // context, since the context is what a sealed object is bound to.
    const std::string upper = "workspaces/T/c/" + drive.uppercased() + "/" + item.uppercased() + "/";
    // Empty parts are skipped, so doubled slashes or dots still parse to the same comment. A
    // reaction needs the "r" part and exactly one person after it; a further dotted part, a
    // missing ".enc", an extra folder, another workspace or an id that is no UUID makes the key no
    // comment key at all.
    const std::vector<Case> cases{
        {base + "c1.enc", CommentKey{CommentKey::Purpose::comment, commentContext}},
        {upper + "c1.enc", CommentKey{CommentKey::Purpose::comment, commentContext}},
        {base + "c1.r.bob.enc", CommentKey{CommentKey::Purpose::reaction, reactionContext}},
        {"workspaces/T/c//" + drive.lowercased() + "//" + item.lowercased() + "/c1..enc",
         CommentKey{CommentKey::Purpose::comment, commentContext}},
        {"workspaces/U/c/" + drive.lowercased() + "/" + item.lowercased() + "/c1.enc", std::nullopt},
        {base + "extra/c1.enc", std::nullopt},
        {base + ".enc", std::nullopt},
        {base + "c1.bob.enc", std::nullopt},
        {base + "c1.r.bob.smith.enc", std::nullopt},
        {base + "c1.r.bob", std::nullopt},
        {base + "c1", std::nullopt},
        {"workspaces/T/c/not-a-uuid/" + item.lowercased() + "/c1.enc", std::nullopt},
        {"workspaces/T/activity/2024-01-01/u.d.1.enc", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(CommentKeys::parse(c.key, "T"), c.parsed) << c.key;

    // A dot or slash inside an id would be read as a separator, so such an id could not be parsed
    // back from its key.
    for (const char* bad : {"", "a/b", "a.b", ".", ".."}) EXPECT_FALSE(CommentKeys::isKeyPart(bad)) << bad;
    EXPECT_TRUE(CommentKeys::isKeyPart(id));
}

TEST_F(CommentObjects, BodiesAreCompactSortedAndLeaveOutWhatIsAbsent) {
    const Bytes sealed = team.sealComment(comment(), alice);
    const auto context = CommentKeys::commentContext("T", drive, item, comment().id);
    // Opening needs the same label and context that sealing used, and gives the plain body bytes,
    // which are checked here directly.
    auto envelope = SignedEnvelope::open(sealed, labels::comment, context, team.vault);
    const std::string text(envelope.body.begin(), envelope.body.end());
    auto json = nlohmann::json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    // nlohmann::json keeps object keys sorted by itself, so this list shows which keys are present
    // but not how they were written. The order and the lack of spaces are checked on the raw text
    // below.
    EXPECT_EQ(keys, (std::vector<std::string>{"author", "created", "driveId", "id", "itemId", "mentions", "teamHead",
                                              "text", "v", "workspaceId"}))
        << "no team, edited, replyTo, version or drive head on the team's own workspace";
    EXPECT_EQ(json["driveId"], drive.uppercased());
    EXPECT_EQ(json["created"], "2023-11-14T22:13:20.250Z");
    EXPECT_EQ(text.rfind("{\"author\":\"alice\",\"created\"", 0), 0u);

    // Reading: the form without a fraction, null as absent, lower-case
    // UUIDs, unknown keys ignored; other date forms fail with the sentence.
    json["created"] = "2023-11-14T22:13:20Z";
    json["edited"] = nullptr;
    json["driveId"] = drive.lowercased();
    json["future"] = 1;
    auto body = CommentBody::decode(toBytes(json.dump()));
    // Without a fraction the time is the whole second, 250 ms before the one that was sealed.
    EXPECT_EQ(body.created, at(1'700'000'000'000));
    EXPECT_FALSE(body.edited);
    EXPECT_EQ(body.driveId, drive);
    json["created"] = "14 Nov 2023";
    // Caught by hand and not with EXPECT_THROW because the message is checked as well.
    try {
        CommentBody::decode(toBytes(json.dump()));
        ADD_FAILURE() << "a date in no accepted form";
    } catch (const CommentBodyError& error) {
        EXPECT_STREQ(error.what(), "not an ISO 8601 date");
    }

    // Love appears twice, and what is decoded must still equal what was encoded.
    ReactionBody reactions{1, "T", "c1", "bob", {Reaction::love, Reaction::thumbsUp, Reaction::love}, at(5)};
    EXPECT_EQ(ReactionBody::decode(reactions.encode()), reactions);
    auto raw = nlohmann::json::parse(toString(reactions.encode()));
    raw["reactions"] = {"\xF0\x9F\x91\x8D", "\xE2\x9D\xA4"};  // a heart without its variation selector
    // One reaction text that isn't known fails the whole body; it is not dropped from the list.
    EXPECT_THROW(ReactionBody::decode(toBytes(raw.dump())), CommentBodyError);
}

TEST_F(CommentObjects, AVerifiedCommentGivesItsHeadsWithTheDriveHeadOnlyThroughTheDrivesView) {
    Comment c = comment();
    // The fraction of 999 ms tells cutting from rounding: the head's time below must be
    // 1'700'000'100, where rounding would give 101 at the end.
    c.edited = at(1'700'000'100'999);
    c.mentionsTeam = true;
    auto opened = open(team, team.sealComment(c, alice), c, "alice");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->comment.trust, Trust::verified);
    EXPECT_EQ(opened->comment.text, c.text);
    EXPECT_TRUE(opened->comment.mentionsTeam);
    // Alice's signer holds a head for the drive too, but the team's own view seals only the team's
    // head.
    ASSERT_EQ(opened->heads.size(), 1u);
    EXPECT_EQ(opened->heads[0].at, 1'700'000'100) << "the edit time, its fraction dropped";
    EXPECT_EQ(opened->heads[0].source, HeardHead::Source::comment);
    EXPECT_EQ(opened->heads[0].userId, "alice");

    // Adds a key for the drive and then a view that seals with it. value() throws if that view
    // can't be made, so a broken setup fails the test at once.
    const Workspace restricted = team.adding(SymmetricKey(Bytes(32, 0x55)), 1, access).sealingForAccess(access).value();
    auto throughDrive = open(restricted, restricted.sealComment(comment(), alice), comment(), "alice");
    ASSERT_TRUE(throughDrive);
    // The team's head comes first and the drive's second, which the indexes below depend on.
    ASSERT_EQ(throughDrive->heads.size(), 2u);
    EXPECT_EQ(throughDrive->heads[1].access, access.lowercased());
    EXPECT_EQ(throughDrive->heads[1].seq, 3);
    EXPECT_EQ(throughDrive->heads[0].at, 1'700'000'000) << "never edited: the creation time";
}

// There are two outcomes short of verified. An object that opens but whose signer or author can't
// be matched to the listed person is shown as unconfirmed, under the listed name. One that doesn't
// belong in the place it is read from gives no comment at all.
TEST_F(CommentObjects, ForgedMovedAndReplayedObjectsNeverReadVerified) {
    const Comment c = comment();
    const Bytes sealed = team.sealComment(c, alice);
    // Bob seals a body naming Alice under her comment's place with his key.
    const Bytes forged = team.sealComment(c, bob);
    // Bob holds the team key, so his object opens; it is his signature that doesn't match the
    // identity the member list has for Alice.
    auto byBob = open(team, forged, c, "alice");
    ASSERT_TRUE(byBob);
    EXPECT_EQ(byBob->comment.trust, Trust::unconfirmed);
    EXPECT_EQ(byBob->comment.author, "alice");
    // An unconfirmed comment must not contribute log heads, as they would be claims nobody is
    // known to have signed.
    EXPECT_TRUE(byBob->heads.empty());
    // Listed as Bob's while the body names Alice: unconfirmed, shows Bob.
    auto relisted = open(team, sealed, c, "bob");
    ASSERT_TRUE(relisted);
    EXPECT_EQ(relisted->comment.trust, Trust::unconfirmed);
    EXPECT_EQ(relisted->comment.author, "bob");
    // Without a member list nobody is confirmed.
    auto unlisted = team.openComment(sealed, c.id, "alice", drive, item, std::nullopt);
    ASSERT_TRUE(unlisted);
    EXPECT_EQ(unlisted->comment.trust, Trust::unconfirmed);
    // Copied to another file or another comment id, or into another team.
    EXPECT_FALSE(open(team, sealed, c, "alice", otherItem));
    EXPECT_FALSE(team.openComment(sealed, "fedcba9876543210fedcba9876543210", "alice", drive, item, members));
    // This team has the same key bytes, so the refusal comes from the workspace id in the context
    // and not from a key that fails to fit.
    const Workspace otherTeam = Workspace::shared("U", memory, {{1, Bytes(32, 0x11)}});
    EXPECT_FALSE(otherTeam.openComment(sealed, c.id, "alice", drive, item, members));
    // A body that names another item under this item's context, signed well.
    Comment elsewhere = c;
    elsewhere.itemId = otherItem;
    const auto context = CommentKeys::commentContext("T", drive, item, c.id);
    // The body is taken from a comment properly sealed for the other item, then sealed again by
    // Alice under this item's context. Envelope and signature therefore both hold, and just the
    // item id inside the body gives it away.
    CommentBody body =
        CommentBody::decode(SignedEnvelope::open(team.sealComment(elsewhere, alice), labels::comment,
                                                 CommentKeys::commentContext("T", drive, otherItem, c.id), team.vault)
                                .body);
    const Bytes misplaced =
        SignedEnvelope::seal(body.encode(), labels::comment, context, alice.identity.signingKey, team.vault);
    EXPECT_FALSE(open(team, misplaced, c, "alice"));

    // Reactions: Alice's set read as Bob's, with no member list, or with a
    // `by` other than the key's person gives nothing.
    const Bytes hers = team.sealReactions({Reaction::done, Reaction::love}, c, alice, at(9));
    EXPECT_EQ(team.openReactions(hers, c, "alice", members), (std::vector<Reaction>{Reaction::done, Reaction::love}));
    EXPECT_TRUE(team.openReactions(hers, c, "bob", members).empty());
    EXPECT_TRUE(team.openReactions(hers, c, "alice", std::nullopt).empty());
    Comment another = c;
    another.id = "fedcba9876543210fedcba9876543210";
    EXPECT_TRUE(team.openReactions(hers, another, "alice", members).empty());
    // The context and the signature are both Bob's, so the one mismatch left is `by`, which names
    // Alice.
    ReactionBody claimed{1, "T", c.id, "alice", {Reaction::done}, at(9)};
    const Bytes underBob = SignedEnvelope::seal(claimed.encode(), labels::reaction,
                                                CommentKeys::reactionContext("T", drive, item, c.id, "bob"),
                                                bob.identity.signingKey, team.vault);
    EXPECT_TRUE(team.openReactions(underBob, c, "bob", members).empty());
}

// Resealing moves an object to the workspace's newest key while the author's signature stays as it
// was, so no author has to be present.
TEST_F(CommentObjects, ResealingCountsOnceKeepsSignaturesAndListsWhatNoHeldKeyOpens) {
    const Comment c = comment();
    const std::string commentKey = CommentKeys::key("T", drive, item, c.id);
    const std::string reactionKey = CommentKeys::reactionKey("T", drive, item, c.id, "bob");
    memory->putObject(commentKey, team.sealComment(c, alice));
    memory->putObject(reactionKey, team.sealReactions({Reaction::looking}, c, bob, at(1)));
    // Sealed under a key the new workspace no longer holds.
    Comment lost = comment("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    const std::string lostKey = CommentKeys::key("T", drive, item, lost.id);
    // It has the same key number, 1, but other key bytes, so a matching number doesn't make it
    // open.
    memory->putObject(lostKey, Workspace::shared("T", memory, {{1, Bytes(32, 0x99)}}).sealComment(lost, alice));

    // Holds the old key to open with and key 2 to seal with. Without the old one nothing could be
    // brought over.
    const Workspace rotated = team.adding(SymmetricKey(Bytes(32, 0x12)), 2);
    // Two of these must be passed over quietly: a path that is no comment key, and a comment key
    // with nothing stored under it.
    const std::vector<std::string> keys{commentKey, "workspaces/T/notes.txt", reactionKey, lostKey,
                                        CommentKeys::key("T", drive, item, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb")};
    // Objects still under the old key are listed as well, although this workspace could open them.
    EXPECT_EQ(rotated.unopenedComments(keys), (std::vector<std::string>{commentKey, reactionKey, lostKey}));
    // Counts what was rewritten: the comment and the reaction. The lost object neither counts nor
    // stops the run, and a second run finds nothing left to do.
    EXPECT_EQ(rotated.resealComments(keys), 2);
    EXPECT_EQ(rotated.resealComments(keys), 0);
    EXPECT_EQ(rotated.unopenedComments(keys), (std::vector<std::string>{lostKey}));

    // Has key 2 alone, so opening the objects here proves that they no longer depend on the old
    // key.
    const Workspace newOnly = Workspace::shared("T", memory, {{2, Bytes(32, 0x12)}});
    auto opened =
        newOnly.openComment(memory->getObject(commentKey, std::nullopt).data, c.id, "alice", drive, item, members);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->comment.trust, Trust::verified) << "the author's signature survives";
    EXPECT_EQ(newOnly.openReactions(memory->getObject(reactionKey, std::nullopt).data, c, "bob", members),
              std::vector<Reaction>{Reaction::looking});
}

// Resealing reads, seals and writes back on the condition that nothing changed in between. A plain
// write would put the old text over the edit.
TEST_F(CommentObjects, AnEditStoredDuringAResealSurvivesIt) {
    const Comment c = comment();
    const std::string key = CommentKeys::key("T", drive, item, c.id);
    memory->putObject(key, team.sealComment(c, alice));
    const Workspace rotated = team.adding(SymmetricKey(Bytes(32, 0x12)), 2);
    Comment edited = c;
    edited.text = "Edited meanwhile";
    edited.edited = at(1'700'000'500'000);

    auto store = std::make_shared<FaultyObjectStore>(memory);
    Workspace through = rotated;
    // Only this copy goes through the store with the hook. The test's own writes and reads use the
    // plain store beneath, so they neither trigger the hook nor count as calls.
    through.store = store;
    int edits = 0;
    store->beforeCall = [&](int, const std::string& operation) {
        // Slips the edit in just before the first conditional write, which then fails. The retry
        // reads the edit, finds it under the new key and writes nothing, hence the count of 0.
        if (operation == "conditionalPut" && edits++ == 0) memory->putObject(key, rotated.sealComment(edited, alice));
    };
    EXPECT_EQ(through.resealComments({key}), 0) << "the edit is under the new key already";
    auto opened = rotated.openComment(memory->getObject(key, std::nullopt).data, c.id, "alice", drive, item, members);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->comment.text, "Edited meanwhile");

    // A store that keeps losing the race gives up after five attempts.
    memory->putObject(key, team.sealComment(c, alice));
    // Each attempt is now beaten by an object under the old key, so there is always something left
    // to reseal and the retries can't end early.
    store->beforeCall = [&](int, const std::string& operation) {
        if (operation == "conditionalPut") memory->putObject(key, team.sealComment(c, alice));
    };
    EXPECT_THROW(through.resealComments({key}), WriteConflict);
    std::size_t puts = 0;
    // Adds 1 for each call whose text starts with "conditionalPut". The list covers both halves of
    // the test: one write from the first reseal and five from the second.
    for (const auto& call : store->calls()) puts += call.rfind("conditionalPut", 0) == 0;
    EXPECT_EQ(puts, 1u + 5u);
}

}  // namespace
}  // namespace tarnu::test
