/*
 * Pins down how an Anchor is written to and read from JSON, and how two copies of one are combined
 * by merging and unionWith. Small builders make teams and drives whose head hash follows from the
 * seq, so two anchors at the same seq agree unless a test passes another hash or genesis. Merging
 * consults an Accept callback about heads it would take over; the tests fix its answer with
 * always, log its questions with Asked, write a lambda, or use the key set of Anchor::accepting.
 * Many results are compared as whole values, so a field that changes by accident fails too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "TarnuCore/Teams/Anchor.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {
namespace {

using Team = Anchor::Team;
using Drive = Anchor::Drive;
using Legacy = Anchor::Legacy;
using Forks = std::set<std::string>;

// The letters in teamId matter: the acceptance test writes the same id in upper case and expects
// it not to match.
const std::string teamId = "0123456789abcdef0123456789abcdef";
const std::string otherTeam = "fedcba9876543210fedcba9876543210";
const std::string accessId = "3f2a9c4e-8b1d-4f6a-9e2c-5d7b8a1c0e4f";
const std::string otherAccess = "0b7c6d5e-4f3a-4b2c-9d1e-0f9a8b7c6d5e";

// Fills all 32 bytes with the low 8 bits of n, so 1 and 257 give the same hash. Seqs that must
// differ in hash have to stay below 256.
Bytes hashOf(int n) { return Bytes(32, static_cast<std::uint8_t>(n)); }

// A log anchored at `seq` whose entry hashes are their seq (or `hash`).
Team teamAt(std::int64_t seq, int hash = 0, int genesis = 0xa0) {
    // A hash of 0 means "derive it from seq": teamAt(5) has a head hash of 0x05 bytes and
    // teamAt(5, 0x55) one of 0x55 bytes at the same seq, which is how a fork is made.
    return Team(hashOf(genesis), AnchorHead(seq, hashOf(hash ? hash : int(seq))), false);
}
// Same scheme as teamAt, with a genesis default of its own. Passing 0xd1 gives a drive of another
// history.
Drive driveAt(std::int64_t seq, int hash = 0, int genesis = 0xd0) {
    return Drive(hashOf(genesis), AnchorHead(seq, hashOf(hash ? hash : int(seq))));
}

// Leaving out legacy makes the table absent, which is distinct from an empty one; the legacy tests
// below use both.
Anchor record(std::int64_t counter, std::map<std::string, Team> teams,
              std::optional<std::map<std::string, Legacy>> legacy = std::nullopt) {
    return {counter, std::move(teams), std::move(legacy)};
}

// Answers every question one way and records what was asked.
struct Asked {
    bool answer;
    std::vector<std::string> questions;

    // The callback holds a pointer to this object, so the Asked must stay in place and outlive
    // each merge it is handed to.
    Anchor::Accept accept() {
        return [this](const std::string& team, const std::optional<std::string>& access, const LogHead& head) {
            // Logged before answering, so a refused head is recorded as well. The key text carries
            // team, access, seq and hash, which lets a test compare a whole question as one
            // string.
            questions.push_back(Anchor::verifiedHeadKey(team, access, head));
            return answer;
        };
    }
};

// Captures the answer by value, so the callback stays valid after this function has returned.
Anchor::Accept always(bool answer) {
    return [answer](const auto&, const auto&, const auto&) { return answer; };
}

// A record with every optional field present.
Anchor fullRecord() {
    // The drive leaves no optional empty either, since the round trip and the strict reading test
    // edit fields at both levels.
    Drive drive = driveAt(4);
    drive.sealable = 2;
    drive.basis = Anchor::Basis{{"2", 3}};
    drive.made = AnchorMade{2, hashOf(0x62)};
    drive.check = AnchorCheck{4, hashOf(4), 1'700'000'400};
    Team team = teamAt(9);
    team.checked = true;
    team.trustService = true;
    team.drives.emplace(accessId, drive);
    team.sealable = 3;
    // Versions 3 and 12 sort differently as text and as numbers: "12" comes before "3". A reader
    // or writer that took the keys for numbers or reordered them would show up in the round trip.
    team.basis = Anchor::Basis{{"3", 8}, {"12", 9}};
    team.made = AnchorMade{3, hashOf(0x63)};
    team.check = AnchorCheck{9, hashOf(9), 1'700'000'900};
    // The legacy pair is since, then notYetSince, as the written form checked below confirms.
    return record(17, {{teamId, team}}, std::map<std::string, Legacy>{{otherTeam, {1'600'000'000, 1'650'000'000}}});
}

// The fields team and drive anchors share.
template <class From, class To>
void copyFields(const From& from, To& to) {
    // Works in both directions, team to drive and back. The flag checked is not among these
    // fields, so a caller that needs it has to set it separately.
    to.sealable = from.sealable;
    to.basis = from.basis;
    to.made = from.made;
    to.check = from.check;
}

// nlohmann::json keeps object members sorted by key, so the expected lists are alphabetical
// whatever order the writer used.
std::vector<std::string> keysOf(const nlohmann::json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

TEST(Anchor, WritesThePresentFieldsAndNoNulls) {
    // The third constructor argument is true here while trustService is still expected to be
    // false, so the two must not be confused.
    nlohmann::json team = Team(hashOf(1), AnchorHead(1, hashOf(1)), true);
    EXPECT_EQ(keysOf(team), (std::vector<std::string>{"checked", "drives", "genesis", "head", "trustService"}));
    EXPECT_EQ(team["drives"], nlohmann::json::object());
    EXPECT_EQ(team["trustService"], false);
    EXPECT_EQ(team["genesis"], base64Encode(hashOf(1)));
    EXPECT_EQ(team["head"], (nlohmann::json{{"hash", base64Encode(hashOf(1))}, {"seq", 1}}));
    EXPECT_EQ(keysOf(nlohmann::json(driveAt(1))), (std::vector<std::string>{"genesis", "head"}));

    // Compared as text to show that an absent legacy leaves no member behind, neither null nor an
    // empty object, while an empty teams map is still written.
    EXPECT_EQ(nlohmann::json(Anchor{}).dump(), R"({"counter":0,"teams":{}})");
    auto empty = nlohmann::json::parse(R"({"counter":0,"teams":{}})").get<Anchor>();
    EXPECT_EQ(empty, Anchor{});
    EXPECT_FALSE(empty.legacy.has_value());

    auto full = fullRecord();
    nlohmann::json written = full;
    EXPECT_EQ(keysOf(written["teams"][teamId]),
              (std::vector<std::string>{"basis", "check", "checked", "drives", "genesis", "head", "made", "sealable",
                                        "trustService"}));
    EXPECT_EQ(written["teams"][teamId]["basis"], (nlohmann::json{{"12", 9}, {"3", 8}}));
    EXPECT_EQ(written["legacy"][otherTeam], (nlohmann::json{{"notYetSince", 1'650'000'000}, {"since", 1'600'000'000}}));
    // Goes through text instead of converting the json value straight back, so numbers and base64
    // hashes are parsed afresh.
    EXPECT_EQ(nlohmann::json::parse(written.dump()).get<Anchor>(), full);
}

// The lookup key is the version printed in plain decimal, and it must match the stored text
// exactly. Version 2 asks for "2", so an entry under "02" is not found, while -3 finds "-3".
TEST(Anchor, BasisIsFoundOnlyUnderTheVersionsDecimalText) {
    Team team = teamAt(1);
    EXPECT_EQ(team.basisOf(2), std::nullopt);
    team.basis = Anchor::Basis{{"02", 7}, {"-3", 9}, {"12", 1}};
    EXPECT_EQ(team.basisOf(2), std::nullopt);
    EXPECT_EQ(team.basisOf(-3), 9);
    EXPECT_EQ(team.basisOf(12), 1);
    // With "2" added next to "02", the lookup returns 5 and not 7: the two texts are separate
    // entries.
    team.basis->emplace("2", 5);
    EXPECT_EQ(team.basisOf(2), 5);
    Drive drive = driveAt(1);
    drive.basis = Anchor::Basis{{"9223372036854775807", 4}};
    // The largest 64-bit version still has to print exactly; a detour through a floating-point
    // number would lose its last digits.
    EXPECT_EQ(drive.basisOf(std::numeric_limits<std::int64_t>::max()), 4);
    EXPECT_EQ(drive.basisOf(1), std::nullopt);
}

TEST(Anchor, ReadingIsStrict) {
    // Kept const so that each case below has to change a copy and no damage carries over to the
    // next one.
    const nlohmann::json full = fullRecord();
    // The explicit reference return type is essential. Without it the lambda would return a copy,
    // and erasing or assigning would leave the document under test unchanged.
    auto teamOf = [](nlohmann::json& json) -> nlohmann::json& { return json["teams"][teamId]; };
    auto driveOf = [&](nlohmann::json& json) -> nlohmann::json& { return teamOf(json)["drives"][accessId]; };
    struct Row {
        const char* name;
        std::function<void(nlohmann::json&)> change;
    };
    // Each row breaks one thing in a valid record. Numbers must be true integers: 2.0 is refused
    // although its value is whole, and 1 shifted left by 63 is 9223372036854775808, one above the
    // largest signed 64-bit value. Optional fields may be missing, but when present they need the
    // right type, so sealable as "3" is refused rather than ignored. "QUJD=" has a padding sign
    // after a complete group of four characters.
    const Row unreadable[] = {
        {"no counter", [](auto& j) { j.erase("counter"); }},
        {"no teams", [](auto& j) { j.erase("teams"); }},
        {"teams null", [](auto& j) { j["teams"] = nullptr; }},
        {"teams a list", [](auto& j) { j["teams"] = nlohmann::json::array(); }},
        {"a team without trustService", [&](auto& j) { teamOf(j).erase("trustService"); }},
        {"a team without checked", [&](auto& j) { teamOf(j).erase("checked"); }},
        {"a team without drives", [&](auto& j) { teamOf(j).erase("drives"); }},
        {"a team with a null head", [&](auto& j) { teamOf(j)["head"] = nullptr; }},
        {"a team not an object", [&](auto& j) { teamOf(j) = 3; }},
        {"checked as text", [&](auto& j) { teamOf(j)["checked"] = "true"; }},
        {"a drive without a head", [&](auto& j) { driveOf(j).erase("head"); }},
        {"a head without seq", [&](auto& j) { teamOf(j)["head"].erase("seq"); }},
        {"a hash that is not base64", [&](auto& j) { teamOf(j)["head"]["hash"] = "not*base64"; }},
        {"a genesis that is not base64", [&](auto& j) { driveOf(j)["genesis"] = "QUJD="; }},
        {"a check's hash that is not base64", [&](auto& j) { teamOf(j)["check"]["hash"] = "@@@@"; }},
        {"a made without version", [&](auto& j) { teamOf(j)["made"].erase("version"); }},
        {"a fraction", [](auto& j) { j["counter"] = 1.5; }},
        {"an integer written as a fraction", [](auto& j) { j["counter"] = 2.0; }},
        {"a counter beyond 64 bits", [](auto& j) { j["counter"] = std::uint64_t(1) << 63; }},
        {"a counter as text", [](auto& j) { j["counter"] = "17"; }},
        {"a basis value that is a fraction", [&](auto& j) { teamOf(j)["basis"]["3"] = 8.5; }},
        {"a basis that is a list", [&](auto& j) { driveOf(j)["basis"] = nlohmann::json::array({1}); }},
        {"a legacy entry without since", [](auto& j) { j["legacy"][otherTeam].erase("since"); }},
        {"a legacy table that is a list", [](auto& j) { j["legacy"] = nlohmann::json::array(); }},
        {"an optional of the wrong type", [&](auto& j) { teamOf(j)["sealable"] = "3"; }},
    };
    for (const auto& row : unreadable) {
        auto json = full;
        row.change(json);
        // Bad base64 has to surface as a json exception like a missing member or a wrong type, so
        // a caller can catch a single family of errors for an unreadable record.
        EXPECT_THROW(json.get<Anchor>(), nlohmann::json::exception) << row.name;
    }

    auto lowest = full;
    // The other end of the range: the smallest signed 64-bit value is a legal counter, so negative
    // numbers are not refused.
    lowest["counter"] = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(lowest.get<Anchor>().counter, std::numeric_limits<std::int64_t>::min());

    // An erased optional and a null one both read as absent, and an unknown member is skipped. The
    // basis next to them must come through untouched.
    auto withoutSealable = full;
    teamOf(withoutSealable).erase("sealable");
    driveOf(withoutSealable)["sealable"] = nullptr;
    teamOf(withoutSealable)["unknown"] = {{"anything", 1}};
    auto read = withoutSealable.get<Anchor>();
    EXPECT_FALSE(read.teams[teamId].sealable.has_value());
    EXPECT_FALSE(read.teams[teamId].drives[accessId].sealable.has_value());
    EXPECT_EQ(read.teams[teamId].basis, fullRecord().teams[teamId].basis);

    auto nullNotYet = full;
    nullNotYet["legacy"][otherTeam]["notYetSince"] = nullptr;
    auto legacy = nullNotYet.get<Anchor>();
    EXPECT_FALSE(legacy.legacy->at(otherTeam).notYetSince.has_value());
    // A null is read as absent and then left out on writing, so it does not survive a round trip.
    EXPECT_FALSE(nlohmann::json(legacy)["legacy"][otherTeam].contains("notYetSince"));

    auto hash = base64Encode(hashOf(1));
    // Two texts with the same values and differently ordered members must give equal anchors.
    auto one =
        nlohmann::json::parse(R"({"teams":{"t":{"trustService":false,"head":{"hash":")" + hash +
                              R"(","seq":1},"genesis":")" + hash + R"(","drives":{},"checked":true}},"counter":2})");
    auto other = nlohmann::json::parse(R"({"counter":2,"teams":{"t":{"checked":true,"drives":{},"genesis":")" + hash +
                                       R"(","head":{"seq":1,"hash":")" + hash + R"("},"trustService":false}}})");
    EXPECT_EQ(one.get<Anchor>(), other.get<Anchor>());
}

TEST(AnchorMerge, AnIdenticalCopyChangesNothingButTheCounter) {
    // The callback would say yes, so it could not hide a needless question; the empty list at the
    // end proves that equal heads are settled without asking. The counter still moves, from 17 to
    // 18.
    auto mine = fullRecord();
    Asked asked{true, {}};
    auto merged = mine.merging(mine, asked.accept());
    EXPECT_TRUE(merged.forks.empty());
    EXPECT_EQ(merged.anchor.teams, mine.teams);
    EXPECT_EQ(merged.anchor.legacy, mine.legacy);
    EXPECT_EQ(merged.anchor.counter, mine.counter + 1);
    EXPECT_TRUE(asked.questions.empty());
}

TEST(AnchorMerge, TeamsOnlyTheOtherCopyHas) {
    Team theirs = teamAt(5);
    theirs.checked = true;
    theirs.drives.emplace(accessId, driveAt(2));
    theirs.drives.emplace(otherAccess, driveAt(3));
    auto other = record(1, {{teamId, theirs}});

    // Starting from an empty record, their team is unknown to me. Refusing its head leaves out the
    // whole team, drives included, and that counts as a refusal and not as a fork.
    auto refused = Anchor{}.merging(other, always(false));
    EXPECT_TRUE(refused.anchor.teams.empty());
    EXPECT_TRUE(refused.forks.empty());

    // Accepted with only the drives whose heads are accepted.
    auto accepted = Anchor{}.merging(other, [](const auto&, const std::optional<std::string>& access, const auto&) {
        // For a team head, access is an empty optional, which compares unequal to any string. The
        // team and the first drive are therefore accepted and the drive under otherAccess is
        // refused.
        return access != otherAccess;
    });
    Team expected = theirs;
    expected.drives.erase(otherAccess);
    EXPECT_EQ(accepted.anchor.teams, (std::map<std::string, Team>{{teamId, expected}}));
    EXPECT_TRUE(accepted.forks.empty());
}

TEST(AnchorMerge, HeadsOfAKnownTeam) {
    Team mine = teamAt(5);
    mine.drives.emplace(accessId, driveAt(2));
    Team theirs = teamAt(7);
    theirs.checked = true;
    theirs.trustService = true;
    theirs.check = AnchorCheck{7, hashOf(7), 500};
    theirs.drives.emplace(accessId, driveAt(4));
    theirs.drives.emplace(otherAccess, driveAt(1));
    const auto myRecord = record(1, {{teamId, mine}});
    const auto newer = record(2, {{teamId, theirs}});

    // Newer but not accepted: all of their team entry is left out.
    Asked no{false, {}};
    auto refused = myRecord.merging(newer, no.accept());
    EXPECT_EQ(refused.anchor.teams, myRecord.teams);
    EXPECT_TRUE(refused.forks.empty());
    // One question in all: once the team head is refused, its two drives are not asked about.
    EXPECT_EQ(no.questions,
              (std::vector<std::string>{Anchor::verifiedHeadKey(teamId, std::nullopt, theirs.head.log())}));

    // Accepted: their head, their fields, and their drives as accepted.
    Asked yes{true, {}};
    // Taken by value because the merge result is a temporary; a reference into its map would
    // dangle after this statement.
    auto adopted = myRecord.merging(newer, yes.accept()).anchor.teams.at(teamId);
    EXPECT_EQ(adopted.head, theirs.head);
    EXPECT_TRUE(adopted.checked);
    // Their record has the higher counter, 2 against 1, and trustService follows the newer record.
    EXPECT_TRUE(adopted.trustService);
    EXPECT_EQ(adopted.check, theirs.check);
    EXPECT_EQ(adopted.drives, theirs.drives);
    // One question for the team head at 7, one for the known drive moving from 2 to 4, and one for
    // the new drive at 1.
    EXPECT_EQ(yes.questions.size(), 3u);

    // Older: my head stays, the rest merges, and the team head is not asked about.
    Team older = teamAt(3);
    older.checked = true;
    // My team has no check, so theirs is adopted even though its seq 3 lies behind my head at 5.
    older.check = AnchorCheck{3, hashOf(3), 900};
    // Answers no, so a merge that made the older fields depend on acceptance would lose them and
    // fail below.
    Asked unasked{false, {}};
    auto merged = record(5, {{teamId, mine}}).merging(record(1, {{teamId, older}}), unasked.accept());
    const auto& kept = merged.anchor.teams.at(teamId);
    EXPECT_EQ(kept.head, mine.head);
    EXPECT_TRUE(kept.checked);
    EXPECT_EQ(kept.check, older.check);
    EXPECT_TRUE(unasked.questions.empty());
    EXPECT_TRUE(merged.forks.empty());
}

TEST(AnchorMerge, ForksLeaveMyAnchorAsItWas) {
    Team mine = teamAt(5);
    mine.drives.emplace(accessId, driveAt(2));
    mine.drives.emplace(otherAccess, driveAt(2));

    // Both count as forks: the same seq 5 with another hash, and another genesis even though its
    // head at 9 is newer. The flag checked is set on the first to show that nothing leaks out of a
    // forked team.
    Team sameSeqOtherHash = teamAt(5, 0x55);
    sameSeqOtherHash.checked = true;
    Team otherGenesis = teamAt(9, 0, 0xa1);
    for (const auto& theirs : {sameSeqOtherHash, otherGenesis}) {
        // Accepting everything shows that a fork is decided before acceptance can matter; a yes
        // from the callback must not let another history in.
        auto merged = record(1, {{teamId, mine}}).merging(record(4, {{teamId, theirs}}), always(true));
        EXPECT_EQ(merged.forks, Forks{teamId});
        // Whole-team equality covers the two drives, which are missing from theirs and must still
        // be there.
        EXPECT_EQ(merged.anchor.teams.at(teamId), mine);
    }

    // One drive of another history: reported, kept; the rest merges.
    Team theirs = teamAt(5);
    theirs.checked = true;
    theirs.drives.emplace(accessId, driveAt(2, 0, 0xd1));
    Drive newer = driveAt(6);
    // Set so that the comparison below also covers a field of the adopted drive, besides its head.
    newer.sealable = 2;
    theirs.drives.emplace(otherAccess, newer);
    auto merged = record(1, {{teamId, mine}}).merging(record(1, {{teamId, theirs}}), always(true));
    // A drive fork is reported as team id, slash, access id, whereas a team fork is the bare team
    // id.
    EXPECT_EQ(merged.forks, Forks{teamId + "/" + accessId});
    const auto& team = merged.anchor.teams.at(teamId);
    EXPECT_TRUE(team.checked);
    EXPECT_EQ(team.drives.at(accessId), mine.drives.at(accessId));
    EXPECT_EQ(team.drives.at(otherAccess), newer);

    // The same seq with another hash on a drive.
    Team forkedDrive = teamAt(5);
    // Seq 2 would normally have a hash of 0x02 bytes; 0x22 makes it a different entry at the same
    // place.
    forkedDrive.drives.emplace(accessId, driveAt(2, 0x22));
    auto driveFork = record(1, {{teamId, mine}}).merging(record(1, {{teamId, forkedDrive}}), always(true));
    EXPECT_EQ(driveFork.forks, Forks{teamId + "/" + accessId});
    EXPECT_EQ(driveFork.anchor.teams.at(teamId), mine);

    // A newer drive head that is not accepted keeps my drive, fields too.
    Team refusedDrive = teamAt(5);
    Drive refusedNewer = driveAt(8);
    refusedNewer.sealable = 4;
    refusedDrive.drives.emplace(accessId, refusedNewer);
    // Team heads come without an access id, so this callback accepts them and refuses each drive
    // head. The refused drive keeps its head at 2 and must not pick up sealable 4 on its own.
    auto refused =
        record(1, {{teamId, mine}})
            .merging(record(1, {{teamId, refusedDrive}}), [](const auto&, const std::optional<std::string>& access,
                                                             const auto&) { return !access.has_value(); });
    EXPECT_TRUE(refused.forks.empty());
    EXPECT_EQ(refused.anchor.teams.at(teamId).drives.at(accessId), mine.drives.at(accessId));
}

TEST(AnchorMerge, FieldByField) {
    using Basis = Anchor::Basis;
    using Sealable = std::optional<std::int64_t>;
    const AnchorMade mineMade{2, hashOf(0x72)}, theirMade{3, hashOf(0x73)};
    // Same seq and hash, different times, so time alone can decide between them.
    const AnchorCheck early{5, hashOf(5), 100}, late{5, hashOf(5), 200};
    struct Row {
        const char* name;
        // Fills in both sides before the merge. Either may be left untouched to stand for an
        // absent field.
        std::function<void(Team& mine, Team& theirs)> set;
        // Takes a Team even for the drive pass, where the merged drive's fields are first copied
        // into one.
        std::function<void(const Team& merged)> expect;
    };
    // Rows come in pairs or more so that a rule such as "take theirs" cannot pass by luck. The
    // made rows are not a maximum: mine with version 2 stays against theirs with version 3, and
    // theirs counts just when mine is absent.
    const Row rows[] = {
        {"sealable, the larger", [](Team& m, Team& t) { m.sealable = 4, t.sealable = 6; },
         [](const Team& r) { EXPECT_EQ(r.sealable, Sealable(6)); }},
        {"sealable, mine larger", [](Team& m, Team& t) { m.sealable = 6, t.sealable = 4; },
         [](const Team& r) { EXPECT_EQ(r.sealable, Sealable(6)); }},
        {"sealable, mine absent", [](Team&, Team& t) { t.sealable = 2; },
         [](const Team& r) { EXPECT_EQ(r.sealable, Sealable(2)); }},
        {"sealable, theirs absent", [](Team& m, Team&) { m.sealable = 3; },
         [](const Team& r) { EXPECT_EQ(r.sealable, Sealable(3)); }},
        {"sealable, both absent", [](Team&, Team&) {}, [](const Team& r) { EXPECT_EQ(r.sealable, std::nullopt); }},
        {"basis, the smaller per version",
         [](Team& m, Team& t) {
             // Version 3 is in both tables and takes the smaller value, 7 out of 10 and 7. Version
             // 4 is in theirs alone and is added with its 12.
             m.basis = Basis{{"3", 10}}, t.basis = Basis{{"3", 7}, {"4", 12}};
         },
         [](const Team& r) {
             EXPECT_EQ(r.basis, (Basis{{"3", 7}, {"4", 12}}));
         }},
        {"basis, mine smaller",
         [](Team& m, Team& t) {
             m.basis = Basis{{"3", 2}}, t.basis = Basis{{"3", 7}};
         },
         [](const Team& r) {
             EXPECT_EQ(r.basis, (Basis{{"3", 2}}));
         }},
        {"basis, theirs absent",
         [](Team& m, Team&) {
             m.basis = Basis{{"3", 10}};
         },
         [](const Team& r) {
             EXPECT_EQ(r.basis, (Basis{{"3", 10}}));
         }},
        {"basis, both absent", [](Team&, Team&) {}, [](const Team& r) { EXPECT_EQ(r.basis, std::nullopt); }},
        {"basis, mine absent",
         [](Team&, Team& t) {
             t.basis = Basis{{"2", 1}};
         },
         [](const Team& r) {
             EXPECT_EQ(r.basis, (Basis{{"2", 1}}));
         }},
        {"made, mine stays", [&](Team& m, Team& t) { m.made = mineMade, t.made = theirMade; },
         [&](const Team& r) { EXPECT_EQ(r.made, mineMade); }},
        {"made, mine absent", [&](Team&, Team& t) { t.made = theirMade; },
         [&](const Team& r) { EXPECT_EQ(r.made, theirMade); }},
        {"check, the later", [&](Team& m, Team& t) { m.check = early, t.check = late; },
         [&](const Team& r) { EXPECT_EQ(r.check, late); }},
        {"check, mine later", [&](Team& m, Team& t) { m.check = late, t.check = early; },
         [&](const Team& r) { EXPECT_EQ(r.check, late); }},
        {"check, the same time keeps mine",
         [&](Team& m, Team& t) {
             // Seq and hash differ here while the time is 200 on both sides, so a tie leaves my
             // whole check in place instead of mixing the two.
             m.check = late, t.check = AnchorCheck{4, hashOf(4), 200};
         },
         [&](const Team& r) { EXPECT_EQ(r.check, late); }},
        {"check, mine absent", [&](Team&, Team& t) { t.check = early; },
         [&](const Team& r) { EXPECT_EQ(r.check, early); }},
        {"checked, either", [](Team&, Team& t) { t.checked = true; }, [](const Team& r) { EXPECT_TRUE(r.checked); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Equal heads at seq 5 take head adoption out of the picture, leaving the field rules as
        // the sole difference.
        Team mine = teamAt(5), theirs = teamAt(5);
        row.set(mine, theirs);
        auto myRecord = record(1, {{teamId, mine}}), theirRecord = record(1, {{teamId, theirs}});
        row.expect(myRecord.merging(theirRecord, always(true)).anchor.teams.at(teamId));

        // Drives merge the same fields the same way.
        Drive myDrive = driveAt(2), theirDrive = driveAt(2);
        copyFields(mine, myDrive);
        copyFields(theirs, theirDrive);
        // The holders are bare teams with equal heads, so whatever differs after the merge comes
        // from the drives inside them.
        Team myHolder = teamAt(5), theirHolder = teamAt(5);
        myHolder.drives.emplace(accessId, myDrive);
        theirHolder.drives.emplace(accessId, theirDrive);
        auto merged = record(1, {{teamId, myHolder}}).merging(record(1, {{teamId, theirHolder}}), always(true));
        // A fresh team serves as a carrier, letting the same expectation run on the drive's
        // fields.
        Team seen = teamAt(5);
        copyFields(merged.anchor.teams.at(teamId).drives.at(accessId), seen);
        // copyFields carries no checked, so it is worked out from the inputs; the merge of that
        // flag is tested by the team pass above.
        seen.checked = mine.checked || theirs.checked;
        row.expect(seen);
    }
}

TEST(AnchorMerge, CountersTrustAndLegacyNotes) {
    Team mine = teamAt(5);
    Team theirs = teamAt(5);
    theirs.trustService = true;
    using Table = std::map<std::string, Legacy>;
    // The key "mine only" stands in both tables, so its entry is combined too. The earlier time
    // wins for each part: since is 10 out of 10 and 20, notYetSince 30 out of 40 and 30. For
    // teamId, since is 50 out of 100 and 50, and a missing notYetSince gives way to 70.
    const Table myLegacy{{teamId, {100, std::nullopt}}, {"mine only", {10, 40}}};
    const Table theirLegacy{{teamId, {50, 70}}, {"mine only", {20, 30}}, {"theirs only", {5, std::nullopt}}};
    const Table mergedLegacy{{teamId, {50, 70}}, {"mine only", {10, 30}}, {"theirs only", {5, std::nullopt}}};

    auto equal =
        record(4, {{teamId, mine}}, myLegacy).merging(record(4, {{teamId, theirs}}, theirLegacy), always(true));
    // The result is one above the larger counter. On a tie of 4 and 4 it is 5, trustService stays
    // mine, and the legacy tables are still combined.
    EXPECT_EQ(equal.anchor.counter, 5);
    EXPECT_FALSE(equal.anchor.teams.at(teamId).trustService);
    EXPECT_EQ(equal.anchor.legacy, mergedLegacy);

    auto mineNewer =
        record(5, {{teamId, mine}}, myLegacy).merging(record(3, {{teamId, theirs}}, theirLegacy), always(true));
    EXPECT_EQ(mineNewer.anchor.counter, 6);
    EXPECT_FALSE(mineNewer.anchor.teams.at(teamId).trustService);
    EXPECT_EQ(mineNewer.anchor.legacy, myLegacy);

    auto theirsNewer = record(3, {{teamId, mine}}).merging(record(5, {{teamId, theirs}}), always(true));
    EXPECT_EQ(theirsNewer.anchor.counter, 6);
    EXPECT_TRUE(theirsNewer.anchor.teams.at(teamId).trustService);

    // The same inputs as the case above, but unionWith combines the legacy tables although my
    // counter is ahead.
    auto unioned = record(5, {{teamId, mine}}, myLegacy).unionWith(record(3, {{teamId, theirs}}, theirLegacy));
    EXPECT_EQ(unioned.counter, 6);
    EXPECT_EQ(unioned.legacy, mergedLegacy);

    // An empty or absent table of theirs leaves mine as it is, absent too.
    EXPECT_EQ(Anchor{}.merging(record(0, {}, Table{}), always(true)).anchor.legacy, std::nullopt);
    EXPECT_EQ(Anchor{}.unionWith(record(0, {})).legacy, std::nullopt);
    // Absent on my side and filled on theirs: the table is taken over whole.
    EXPECT_EQ(Anchor{}.merging(record(0, {}, theirLegacy), always(true)).anchor.legacy, theirLegacy);

    // A counter at the top of the range stays there.
    constexpr auto top = std::numeric_limits<std::int64_t>::max();
    // One more than the largest value would overflow a signed integer, which is undefined
    // behaviour, so the increment has to be skipped there.
    EXPECT_EQ(record(top, {}).merging(record(top, {}), always(true)).anchor.counter, top);
    EXPECT_EQ(record(1, {}).unionWith(record(top, {})).counter, top);
}

TEST(AnchorMerge, UnionTakesEveryHeadAndDropsForks) {
    Team mine = teamAt(5);
    Team theirs = teamAt(5, 0x55);
    auto unioned = record(1, {{teamId, mine}}).unionWith(record(1, {{teamId, theirs}, {otherTeam, teamAt(2)}}));
    EXPECT_EQ(unioned.teams, (std::map<std::string, Team>{{teamId, mine}, {otherTeam, teamAt(2)}}));
}

TEST(AnchorMerge, AnAcceptanceSetMatchesItsKeysExactly) {
    // A byte of 0xfb begins with the six bits 111110, value 62, which standard base64 writes as +
    // and the URL-safe alphabet as -. This makes the choice of alphabet visible in the key.
    const LogHead team{5, hashOf(0xfb)};
    const LogHead drive{3, hashOf(0xfc)};
    // A team key leaves the access part empty, hence the two slashes in a row.
    const std::string teamKey = teamId + "//5/" + base64Encode(team.hash);
    const std::string driveKey = teamId + "/" + accessId + "/3/" + base64Encode(drive.hash);
    EXPECT_EQ(Anchor::verifiedHeadKey(teamId, std::nullopt, team), teamKey);
    EXPECT_EQ(Anchor::verifiedHeadKey(teamId, accessId, drive), driveKey);
    EXPECT_NE(teamKey.find("+"), std::string::npos);  // standard base64, not the URL-safe kind

    auto accept = Anchor::accepting({teamKey, driveKey});
    EXPECT_TRUE(accept(teamId, std::nullopt, team));
    EXPECT_TRUE(accept(teamId, accessId, drive));
    EXPECT_FALSE(accept(otherTeam, std::nullopt, team));
    // Each near miss denotes almost the same head: a space as the access part, seq written as 05,
    // the team id in upper case, and the hash without its padding. 32 bytes encode to 44
    // characters, so cutting at 43 drops the final padding sign. Keys are compared as plain text
    // with no tidying up.
    for (const auto& near : {teamId + "/ /5/" + base64Encode(team.hash), teamId + "//05/" + base64Encode(team.hash),
                             "0123456789ABCDEF0123456789ABCDEF//5/" + base64Encode(team.hash),
                             teamId + "//5/" + base64Encode(team.hash).substr(0, 43)}) {
        EXPECT_FALSE(Anchor::accepting({near})(teamId, std::nullopt, team)) << near;
    }

    Team theirs = teamAt(5, 0xfb);
    theirs.drives.emplace(accessId, driveAt(3, 0xfc));
    // Same seq and hash as the accepted drive, under another access id. Since the id is part of
    // the key, acceptance does not carry over.
    theirs.drives.emplace(otherAccess, driveAt(3, 0xfc));
    auto merged = Anchor{}.merging(record(1, {{teamId, theirs}}), Anchor::accepting({teamKey, driveKey}));
    // Stops here if the team is missing, because the lookups below would otherwise throw.
    ASSERT_EQ(merged.anchor.teams.count(teamId), 1u);
    EXPECT_EQ(merged.anchor.teams.at(teamId).drives.size(), 1u);
    EXPECT_EQ(merged.anchor.teams.at(teamId).drives.count(accessId), 1u);
}

}  // namespace
}  // namespace tarnu
