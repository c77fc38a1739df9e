/*
 * Fixes the wording, the declared order and the equality of TeamError. One table pairs errors with
 * their case and full sentence, and both the sentence test and the key-wait test walk it, so a
 * case added to the enum needs a row at the matching position and a decision whether it is a key
 * wait. The number and equality tests build their own errors, because they vary payloads that the
 * table holds only once.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "TarnuCore/Teams/TeamError.h"

namespace tarnu {
namespace {

using Case = TeamError::Case;

// One row of the table. The tests unpack it by position as error, kind and text, so reordering
// these members would change what those names mean in the loops.
struct Sentence {
    TeamError error;
    // Written out separately from the error, so a factory that builds the wrong case is caught
    // even when its sentence is right.
    Case kind;
    // Points at a string literal, which lives as long as the program, so rows can be copied
    // without owning the text.
    const char* text;
};

// Every case in its declared order, with the sentence a person reads.
const std::vector<Sentence>& sentences() {
    // Built on the first call and then shared by the tests that use it. Being local, it doesn't
    // depend on the order in which globals of different source files are initialised.
    static const std::vector<Sentence> table{
        {TeamError::noKey("Studio"), Case::noKey,
         "You don't have the key for Studio yet. Ask an admin to invite you again."},
        {TeamError::notFound("stu"), Case::notFound, "There's no team called stu."},
        {TeamError::readOnly("Studio"), Case::readOnly,
         "You can view Studio but not change it. Ask an admin to make you a member."},
        {TeamError::keyChanged("ana@example.com"), Case::keyChanged,
         "ana@example.com's key changed since it was shown. Check the new key with them before adding them."},
        {TeamError::waitingForNewKey("Studio"), Case::waitingForNewKey,
         "Waiting for a new key for Studio. Files can be read; changes can be made once an admin's Tarnu has made "
         "it."},
        {TeamError::waitingForNewestKey("Studio"), Case::waitingForNewestKey,
         "Waiting for Studio's newest key. An admin's Tarnu adds it for you the next time it opens."},
        {TeamError::serviceTrouble("Studio"), Case::serviceTrouble,
         "Tarnu's service isn't answering correctly for Studio. Your files are safe; nothing was changed."},
        {TeamError::notSigned("Studio"), Case::notSigned,
         "Studio's member list isn't signed yet. An admin can upgrade it."},
        {TeamError::waitingForConfirmation("Studio"), Case::waitingForConfirmation,
         "Waiting for Studio's new key to be confirmed."},
        {TeamError::waitingForCheck("Studio"), Case::waitingForCheck,
         "Waiting for a check: you joined Studio by email, so compare its team code with someone in Studio first. "
         "Until then you can read, and new files wait on this computer."},
        {TeamError::notFresh("Studio"), Case::notFresh,
         "Nobody has confirmed what this computer sees of Studio lately. Compare its history code with the owner or "
         "an admin first."},
        {TeamError::historiesDiffer("Studio"), Case::historiesDiffer,
         "Studio's history doesn't match what other members' computers verified. Your files are safe and readable; "
         "nothing new is saved to Studio until its owner or admins keep one history."},
        {TeamError::rejoinNeeded("Studio"), Case::rejoinNeeded,
         "Your keys for Studio changed on this computer. Ask an admin of Studio to take you out and add you again "
         "(or to send you a new link)."},
        {TeamError::codeNeeded("ana@example.com"), Case::codeNeeded,
         "Ask ana@example.com for the six-digit code their Tarnu shows, and type it to add them."},
        {TeamError::wrongCode("ana@example.com"), Case::wrongCode,
         "That isn't the code ana@example.com's Tarnu shows. Nobody was added; check the code with them again."},
        {TeamError::waitingForCode("ana@example.com"), Case::waitingForCode,
         "Waiting for ana@example.com's Tarnu: ask them to open their invite again, then read you the code it "
         "shows."},
        {TeamError::codeStartedElsewhere("ana@example.com"), Case::codeStartedElsewhere,
         "Another admin's Tarnu started ana@example.com's code. Add them from there."},
        {TeamError::olderTarnu("ana@example.com"), Case::olderTarnu,
         "ana@example.com is on an older Tarnu, which can't show a code. Ask them to update Tarnu and open their "
         "invite again, then add them with the code it shows."},
        {TeamError::keyNotTyped("ana@example.com"), Case::keyNotTyped,
         "Type all 16 characters of the key ana@example.com reads to you from their Tarnu."},
        {TeamError::waitingForUpgradeCheck("Studio"), Case::waitingForUpgradeCheck,
         "Waiting for a check: Studio now has signed history. Compare its history code with the owner once (or with "
         "an admin, if the owner hasn't confirmed the upgrade yet). Until then you can read, and new files wait on "
         "this computer."},
        {TeamError::unverifiedLegacy("Studio"), Case::unverifiedLegacy,
         "Studio's member list isn't signed, and this computer hasn't seen Studio before, so Tarnu can't check who's "
         "in it. You can read; new files wait on this computer until an admin upgrades Studio."},
        {TeamError::upgradeInProgress("Studio"), Case::upgradeInProgress,
         "Waiting for the upgrade of Studio to finish. You can read; new files wait on this computer."},
        {TeamError::upgradeRefused("Studio", "owner differs"), Case::upgradeRefused,
         "Studio's signed history doesn't match what this computer has (owner differs). Nothing was changed; ask an "
         "admin to redo the upgrade."},
        {TeamError::upgradeMissingKey("Studio", 3, "ab12"), Case::upgradeMissingKey,
         "This computer has a key version the upgrade of Studio didn't include (version 3, hash ab12). Send this to "
         "an admin so they can redo it."},
        {TeamError::upgradeRedone("Studio"), Case::upgradeRedone,
         "Studio's upgrade was redone by its owner or admins. Switch to the new history?"},
        {TeamError::badLink(), Case::badLink,
         "That isn't a complete invite link. Copy the whole link, including the part after #."},
        {TeamError::inviteGone(), Case::inviteGone, "This invite was used, revoked or has expired. Ask for a new one."},
        {TeamError::ownerRole(), Case::ownerRole, "A team has one owner. To leave, make an admin the owner first."},
        {TeamError::badName(), Case::badName, "Team names can't be empty or longer than 64 characters."},
        {TeamError::notSignedIn(), Case::notSignedIn, "Sign in to Tarnu first."},
        {TeamError::recordsMissing(), Case::recordsMissing,
         "Tarnu can't find your Teams keys for this account. Restore from another computer, or start over (admins "
         "will need to add you again)."},
        {TeamError::teamsNotSetUp(), Case::teamsNotSetUp,
         "Teams isn't set up on this computer yet. Make or join a team to set it up."},
        {TeamError::keysOnAnotherMac(), Case::keysOnAnotherMac,
         "This account already has Teams keys on another computer. Restore from it, or ask an admin to add you "
         "again."},
    };
    return table;
}

TEST(TeamError, EverySentenceWordForWord) {
    // A row missing at the end would leave the remaining positions correct, so only the count can
    // reveal it. It must be raised together with the table.
    ASSERT_EQ(sentences().size(), 33u);
    int position = 0;
    for (const auto& [error, kind, text] : sentences()) {
        EXPECT_EQ(error.kind(), kind) << text;
        // Row n must hold the case whose value is n: noKey is 0 and keysOnAnotherMac, the last of
        // 33, is 32. A case inserted in the middle of the enum makes each row after it fail until
        // its own row is added in the same place. The increment is fine inside the macro, which
        // evaluates its arguments once.
        EXPECT_EQ(static_cast<int>(kind), position++) << text;
        // Compares characters. EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(error.what(), text);
    }
}

TEST(TeamError, NumbersAreWrittenInPlainDecimal) {
    // The number must come out without digit grouping: 1234567 may not turn into 1,234,567. The
    // search includes the brackets and the hash, so it also fixes what surrounds the number.
    EXPECT_NE(std::string(TeamError::upgradeMissingKey("T", 1234567, "h").what()).find("(version 1234567, hash h)"),
              std::string::npos);
    // The version is a signed number, and its minus sign must reach the sentence. The search below
    // stops at the comma, so it checks the number alone and not the hash after it.
    auto negative = TeamError::upgradeMissingKey("T", -2, "h");
    EXPECT_NE(std::string(negative.what()).find("(version -2,"), std::string::npos);
}

TEST(TeamError, EqualWhenTheCaseAndEveryPayloadAgree) {
    // Two errors and whether they must compare equal.
    struct Pair {
        TeamError a, b;
        bool equal;
    };
    // Unequal rows change one thing at a time: the name, the case, the reason, the version or the
    // hash. A comparison that skipped one of these would pass the other rows and fail on that one.
    // The equal rows build both sides separately, so equality can't rest on the two being one
    // object. The temporary vector is the range itself and so lives until the loop ends.
    for (const auto& [a, b, equal] : std::vector<Pair>{
             {TeamError::serviceTrouble("A"), TeamError::serviceTrouble("B"), false},
             {TeamError::serviceTrouble("A"), TeamError::serviceTrouble("A"), true},
             {TeamError::serviceTrouble("A"), TeamError::historiesDiffer("A"), false},
             {TeamError::badLink(), TeamError::badLink(), true},
             {TeamError::badLink(), TeamError::badName(), false},
             {TeamError::upgradeRefused("A", "x"), TeamError::upgradeRefused("A", "y"), false},
             {TeamError::upgradeRefused("A", "x"), TeamError::upgradeRefused("A", "x"), true},
             {TeamError::upgradeMissingKey("A", 2, "h"), TeamError::upgradeMissingKey("A", 3, "h"), false},
             {TeamError::upgradeMissingKey("A", 2, "h"), TeamError::upgradeMissingKey("A", 2, "i"), false},
             {TeamError::upgradeMissingKey("A", 2, "h"), TeamError::upgradeMissingKey("A", 2, "h"), true},
             // The person cases hold an address where the others hold a name.
             {TeamError::keyChanged("a@x"), TeamError::keyNotTyped("a@x"), false},
         }) {
        // The rows have no names, so a failure prints both sentences to show which pair it was.
        EXPECT_EQ(a == b, equal) << a.what() << " / " << b.what();
    }
    // Three payloads of three different meanings in one error. Reading each back by its accessor
    // shows that the team name and the hash, both texts, haven't changed places.
    auto missing = TeamError::upgradeMissingKey("A", 2, "h");
    EXPECT_EQ(missing.teamName(), "A");
    EXPECT_EQ(missing.version(), 2);
    EXPECT_EQ(missing.hash(), "h");
    EXPECT_EQ(TeamError::upgradeRefused("A", "why").reason(), "why");
}

// The reasons a read-only store may give for its refusals while keys or
// checks are awaited; the rest are answers to one operation.
TEST(TeamError, OnlyTheWaitingReasonsAreKeyWaits) {
    // Nine of the 33 cases. Membership doesn't follow the names: waitingForCode isn't here,
    // because it concerns adding one person, while serviceTrouble and historiesDiffer are.
    std::set<Case> waits{Case::waitingForNewKey,       Case::waitingForNewestKey, Case::serviceTrouble,
                         Case::waitingForConfirmation, Case::waitingForCheck,     Case::historiesDiffer,
                         Case::waitingForUpgradeCheck, Case::unverifiedLegacy,    Case::upgradeInProgress};
    // Compares the answer for the whole table, so a case that wrongly counts as a wait fails just
    // as one that is left out does.
    for (const auto& [error, kind, text] : sentences()) EXPECT_EQ(error.isKeyWait(), waits.contains(kind)) << text;
}

}  // namespace
}  // namespace tarnu
