// The trust rules: a team's one status line, chosen in a fixed order of
// precedence, and the sentences and small text forms of the trust sheets,
// including the parsers of what people paste.

#include <gtest/gtest.h>

#include "Tarnu/Trust/TeamTrust.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {
namespace {

using namespace TeamTrust;
using Tone = Status::Tone;
using Action = Status::Action;
using Fork = TeamTrustState::Fork;

const std::string team = "Design";
// Both sentences serve twice: as the tail of a status detail when files are held, and as the
// direct results of waitingText(1) and waitingText(3). Verb and pronoun change with the count, so
// one can't be made from the other by swapping the number.
const std::string oneFile = "1 file waits on this computer. It's saved, and goes up once this clears.";
const std::string threeFiles = "3 files wait on this computer. They're saved, and go up once this clears.";
// Expected in the waits for a check and for an upgrade to finish. It holds no count, so it appears
// even with nothing queued; when files are queued, the counted sentence follows it after one
// space.
const std::string filesWait = "You can read; files you save wait on this computer.";
const UUID driveA = UUID::derived("drive a");
const UUID driveB = UUID::derived("drive b");

// A team that has already migrated. With checked false, a wait for a check becomes the upgrade's
// own line; confirmed then picks which detail that line gives, and ownerEmail is quoted in it.
TeamTrustState::Migration upgraded(bool confirmed, bool checked) {
    TeamTrustState::Migration m;
    m.migrated = true;
    m.confirmed = confirmed;
    m.checked = checked;
    m.ownerEmail = "owner@example.com";
    return m;
}

// withCode fills code and seq together, otherwise both stay empty. The drive rows depend on this:
// a first drive with a code gets a check on its own id, one without a code gets no action.
TeamTrustState::DriveWait driveWait(const UUID& id, const std::string& name, TeamError reason, bool withCode) {
    TeamTrustState::DriveWait d{id, name, std::move(reason), std::nullopt, std::nullopt};
    if (withCode) {
        // Eleven bytes are 88 bits, which is eight words of 11 bits, the same length CodeForms
        // reads. The byte value shows up in no expected line.
        d.code = TrustCode{Bytes(11, 3)};
        d.seq = 4;
    }
    return d;
}

// One row of the precedence table. set edits a default state and may be empty, records is passed
// separately because it isn't part of that state, and an empty expected means no line is shown.
struct StatusCase {
    std::string name;
    std::function<void(TeamTrustState&)> set;
    RecordsState records = RecordsState::ok;
    std::optional<Status> expected;
};

// Rows set a winning condition together with ones that must lose to it, which is what fixes the
// order: records, then rejoin, then a fork finding, then the team's own wait, then its drives,
// then held files. A rule moved up or down in status should break one of these mixed rows, so keep
// the extra conditions when editing a row.
TEST(TeamTrustStatus, FirstRuleThatAppliesGivesTheLine) {
    // Shared by the service trouble finding and by two team waits, which must read alike in the
    // title though their details differ.
    const std::string serviceTitle = "Tarnu's service isn't answering correctly for Design";
    // The whole detail when records are missing; for rolled back records it follows a sentence on
    // what happened.
    const std::string restore = "Restore from another computer, or start over (admins will need to add you again).";
    // Used with two record states to show opposite results: rolled back records hide the three
    // held files, while a state of not set up reports them just as ok would.
    auto queued3 = [](TeamTrustState& s) { s.queued = 3; };
    const std::vector<StatusCase> cases = {
        {"records missing beat everything, unsigned and rejoin included",
         [](TeamTrustState& s) {
             // An unsigned team normally shows nothing, and rejoin has a line of its own, so this
             // row passes only if the records are looked at before either. The three held files
             // must not be mentioned.
             s.signed_ = false;
             s.fork.rejoin = true;
             s.queued = 3;
         },
         RecordsState::missing,
         Status{"Tarnu can't find your Teams keys for this account", restore, Tone::trouble, Action::none()}},
        {"records rolled back", queued3, RecordsState::rolledBack,
         Status{"Tarnu can't find your Teams keys for this account",
                "This computer was given an older copy of them, with keys a team has since replaced. " + restore,
                Tone::trouble, Action::none()}},
        {"records elsewhere",
         {},
         RecordsState::elsewhere,
         Status{"This account already has Teams keys on another computer",
                "Restore from it, or ask an admin to add you again. Files you could open stay readable.", Tone::trouble,
                Action::none()}},
        {"not set up reads like ok", queued3, RecordsState::notSetUp,
         Status{"Uploading files that waited", threeFiles, Tone::wait, Action::none()}},
        {"rejoin, even unsigned, held files not told",
         [](TeamTrustState& s) {
             // Being unsigned doesn't silence rejoin, and the service trouble finding set below
             // loses to it. The detail also leaves out the held files, unlike the lines for waits.
             s.signed_ = false;
             s.fork.rejoin = true;
             s.queued = 3;
             s.fork.finding = Fork::ServiceTrouble{};
         },
         RecordsState::ok,
         Status{"Your keys for Design changed on this computer",
                "Ask an admin of Design to take you out and add you again, or to send you a new link. Files you "
                "could open stay readable.",
                Tone::trouble, Action::none()}},
        {"service trouble finding",
         [](TeamTrustState& s) {
             // The finding wins over the wait for a new key. Its detail has a sentence about saved
             // files waiting that the plain service trouble wait further down lacks, then adds the
             // count for the one queued file.
             s.fork.finding = Fork::ServiceTrouble{};
             s.queued = 1;
             s.waiting = TeamError::waitingForNewKey(team);
         },
         RecordsState::ok,
         Status{serviceTitle,
                "Your files are safe; nothing was changed. Files you save wait on this computer. " + oneFile,
                Tone::trouble, Action::check(CheckMode::history())}},
        {"histories differ finding",
         [](TeamTrustState& s) {
             // Only a finding leads to the action that opens the histories. The same reason as a
             // plain wait, without a finding, is tested below and gives the service line with a
             // history check instead.
             s.fork.finding = Fork::HistoriesDiffer{5, std::nullopt, std::nullopt};
         },
         RecordsState::ok,
         Status{"Design's history doesn't match",
                "Other members' computers verified another one. Your files are safe and readable; nothing new is "
                "saved to Design until its owner or admins keep one history.",
                Tone::trouble, Action::histories()}},
        {"unsigned with held files shows nothing",
         [](TeamTrustState& s) {
             // Both a wait and held files would give a line for a signed team. Here neither may,
             // so the test for signed has to come before the team's wait and the queue.
             s.signed_ = false;
             s.queued = 3;
             s.waiting = TeamError::waitingForCheck(team);
         },
         RecordsState::ok, std::nullopt},
        {"waiting for a new key, drives ignored",
         [](TeamTrustState& s) {
             // The team's wait hides the drive's, even though the drive reports service trouble
             // and has a code that could be checked. The action therefore stays none instead of
             // pointing at driveA.
             s.waiting = TeamError::waitingForNewKey(team);
             s.drives = {driveWait(driveA, "Plans", TeamError::serviceTrouble("Plans"), true)};
             s.queued = 3;
         },
         RecordsState::ok,
         Status{"Waiting for a new key for Design",
                "Someone left or was taken out. An admin's Tarnu makes the new key when it next opens. " + threeFiles,
                Tone::wait, Action::none()}},
        {"waiting for the newest key", [](TeamTrustState& s) { s.waiting = TeamError::waitingForNewestKey(team); },
         RecordsState::ok,
         Status{"Waiting for Design's newest key", "An admin's Tarnu adds it for you the next time it opens.",
                Tone::wait, Action::none()}},
        {"waiting on service trouble", [](TeamTrustState& s) { s.waiting = TeamError::serviceTrouble(team); },
         RecordsState::ok,
         Status{serviceTitle, "Your files are safe; nothing was changed.", Tone::trouble,
                Action::check(CheckMode::history())}},
        {"waiting on histories differ without a finding checks the history",
         [](TeamTrustState& s) { s.waiting = TeamError::historiesDiffer(team); }, RecordsState::ok,
         Status{serviceTitle, "Your files are safe; nothing was changed.", Tone::trouble,
                Action::check(CheckMode::history())}},
        {"waiting for confirmation", [](TeamTrustState& s) { s.waiting = TeamError::waitingForConfirmation(team); },
         RecordsState::ok,
         Status{"Waiting for Design's new key to be confirmed",
                "The owner or another admin confirms it when their Tarnu opens, usually within minutes. Or check the "
                "history code with one of them now.",
                Tone::wait, Action::check(CheckMode::history())}},
        {"waiting for a check, no migration", [](TeamTrustState& s) { s.waiting = TeamError::waitingForCheck(team); },
         RecordsState::ok,
         Status{"Waiting for a check",
                "You joined Design by email: read its codes to the owner or an admin. " + filesWait, Tone::wait,
                Action::check(CheckMode::team())}},
        {"waiting for a check, confirmed unchecked upgrade",
         [](TeamTrustState& s) {
             // The reason is the ordinary wait for a check, but a migration that isn't checked yet
             // turns it into the upgrade's line and check mode. Since the owner confirmed it, the
             // user is sent to the owner's email.
             s.waiting = TeamError::waitingForCheck(team);
             s.migration = upgraded(true, false);
             s.queued = 1;
         },
         RecordsState::ok,
         Status{"Check Design's upgrade",
                "Design now has signed history. Check its history code with owner@example.com once. " + filesWait +
                    " " + oneFile,
                Tone::wait, Action::check(CheckMode::upgrade())}},
        {"waiting for the upgrade check, unconfirmed upgrade",
         [](TeamTrustState& s) {
             // The owner hasn't confirmed here, so the detail names them as the one being waited
             // for and sends the user to an admin. With no queue, the detail ends after the
             // general sentence.
             s.waiting = TeamError::waitingForUpgradeCheck(team);
             s.migration = upgraded(false, false);
         },
         RecordsState::ok,
         Status{"Check Design's upgrade",
                "owner@example.com hasn't confirmed Design's upgrade yet. Until then, you can check its history code "
                "with an admin. " +
                    filesWait,
                Tone::wait, Action::check(CheckMode::upgrade())}},
        {"waiting for a check, upgrade already checked falls back",
         [](TeamTrustState& s) {
             // Once checked, the upgrade no longer claims this wait. The text goes back to the one
             // for joining by email, and the check mode goes from upgrade to team.
             s.waiting = TeamError::waitingForCheck(team);
             s.migration = upgraded(true, true);
         },
         RecordsState::ok,
         Status{"Waiting for a check",
                "You joined Design by email: read its codes to the owner or an admin. " + filesWait, Tone::wait,
                Action::check(CheckMode::team())}},
        {"unverified legacy", [](TeamTrustState& s) { s.waiting = TeamError::unverifiedLegacy(team); },
         RecordsState::ok,
         Status{"Files you save in Design wait on this computer", TeamError::unverifiedLegacy(team).what(), Tone::wait,
                Action::none()}},
        {"upgrade in progress",
         [](TeamTrustState& s) {
             // The general sentence and the counted one appear together here, in that order, and
             // there is no action to offer.
             s.waiting = TeamError::upgradeInProgress(team);
             s.queued = 3;
         },
         RecordsState::ok,
         Status{"Waiting for the upgrade of Design to finish", filesWait + " " + threeFiles, Tone::wait,
                Action::none()}},
        {"any other wait: its message, held files alone",
         [](TeamTrustState& s) {
             // A reason with no title of its own uses the error's message as the title, and the
             // detail is just the held files sentence. With nothing queued, the next row expects
             // no detail at all, not an empty string.
             s.waiting = TeamError::notFresh(team);
             s.queued = 1;
         },
         RecordsState::ok, Status{TeamError::notFresh(team).what(), oneFile, Tone::wait, Action::none()}},
        {"any other wait, nothing held: no detail", [](TeamTrustState& s) { s.waiting = TeamError::readOnly(team); },
         RecordsState::ok, Status{TeamError::readOnly(team).what(), std::nullopt, Tone::wait, Action::none()}},
        {"first of three drives, with a code",
         [](TeamTrustState& s) {
             // The first drive in the list is taken as it stands: Books would win by name and
             // Notes by severity, yet Plans is expected. Its code makes the action a check on
             // driveA, and the team's three held files are added after the sentence on the other
             // drives.
             s.drives = {driveWait(driveA, "Plans", TeamError::waitingForConfirmation("Plans"), true),
                         driveWait(driveB, "Books", TeamError::waitingForNewKey("Books"), true),
                         driveWait(driveB, "Notes", TeamError::serviceTrouble("Notes"), false)};
             s.queued = 3;
         },
         RecordsState::ok,
         Status{"Waiting for Plans's new key to be confirmed",
                "Files in Design's other drives go up as usual. " + threeFiles, Tone::wait,
                Action::check(CheckMode::of(driveA))}},
        {"first drive without a code offers no check",
         [](TeamTrustState& s) { s.drives = {driveWait(driveA, "Plans", TeamError::historiesDiffer("Plans"), false)}; },
         RecordsState::ok,
         Status{"Tarnu's service isn't answering correctly for Plans", "Files in Design's other drives go up as usual.",
                Tone::wait, Action::none()}},
        {"drive waiting for a new key",
         [](TeamTrustState& s) {
             // The title is worded as for a team's wait, with the drive's name in place of the
             // team's. The tone of a drive line stays wait even when its reason would be trouble
             // for a team, as the row above with differing histories shows.
             s.drives = {driveWait(driveA, "Plans", TeamError::waitingForNewKey("Plans"), false)};
         },
         RecordsState::ok,
         Status{"Waiting for a new key for Plans", "Files in Design's other drives go up as usual.", Tone::wait,
                Action::none()}},
        {"drive waiting for another reason: its message",
         [](TeamTrustState& s) { s.drives = {driveWait(driveA, "Plans", TeamError::notFresh("Plans"), false)}; },
         RecordsState::ok,
         Status{TeamError::notFresh("Plans").what(), "Files in Design's other drives go up as usual.", Tone::wait,
                Action::none()}},
        {"one queued file", [](TeamTrustState& s) { s.queued = 1; }, RecordsState::ok,
         Status{"Uploading files that waited", oneFile, Tone::wait, Action::none()}},
        {"codes, freshness and checks never change it",
         [](TeamTrustState& s) {
             // These fields belong to the sheets and not to the line. All five are set to telling
             // values at once, so a status that began to read one of them could produce a line
             // here.
             s.checked = false;
             s.freshness = TrustRules::Freshness::quiet;
             s.teamCode = TrustCode{Bytes(11, 1)};
             s.trustsService = true;
             s.seq = 9;
         },
         RecordsState::ok, std::nullopt},
        {"nothing", {}, RecordsState::ok, std::nullopt},
    };
    // Each row gets its own default state, so nothing set by one row can leak into the next.
    for (const auto& c : cases) {
        TeamTrustState state;
        // Rows that write {} leave the function empty, and calling an empty std::function throws
        // std::bad_function_call.
        if (c.set) c.set(state);
        // The comparison covers the whole optional Status, so a wrong tone or action fails as
        // surely as a wrong word. The row's name is what identifies it in the output.
        EXPECT_EQ(status(state, team, c.records), c.expected) << c.name;
    }
}

// Counts of zero and below are treated alike: no sentence from waitingText, and the bare name from
// waitingLabel. Callers therefore needn't test the count before they ask.
TEST(TeamTrustTexts, HeldFilesLabelsAndFreshness) {
    EXPECT_EQ(waitingText(0), std::nullopt);
    EXPECT_EQ(waitingText(-2), std::nullopt);
    EXPECT_EQ(waitingText(1), oneFile);
    EXPECT_EQ(waitingText(3), threeFiles);

    EXPECT_EQ(waitingLabel("Design", 0), "Design");
    EXPECT_EQ(waitingLabel("Design", -1), "Design");
    EXPECT_EQ(waitingLabel("Design", 1), "Design (1 file)");
    EXPECT_EQ(waitingLabel("Design", 3), "Design (3 files)");

    using F = TrustRules::Freshness;
    // A service that is behind and one with a key mismatch give the user the same sentence, so
    // both rows below share it.
    const std::string service =
        "Tarnu's service isn't answering correctly for Design, so your computer won't add anyone or change keys for "
        "now.";
    const std::vector<std::pair<F, std::optional<std::string>>> freshness = {
        {F::fresh, std::nullopt},
        {F::alone, "You're the only one in Design, so adding people goes ahead without a check."},
        {F::quiet,
         "Nobody has confirmed what your computer sees of Design lately. Before you add anyone, check the history "
         "code with the owner or an admin."},
        {F::behind, service},
        {F::keyMismatch, service},
    };
    // The enumerator is streamed as a number because a scoped enum has no printed form of its own.
    for (const auto& [f, text] : freshness) EXPECT_EQ(freshnessText(f, team), text) << static_cast<int>(f);
}

// Sets just the fields that olderApps and checkers are tested on. olderTarnu is off by default, so
// the checkers tests can leave it out.
TeamMember person(const std::string& id, const std::string& email, TeamWorkspace::Role role, bool older = false) {
    TeamMember m;
    m.id = id;
    m.email = email;
    m.role = role;
    m.olderTarnu = older;
    return m;
}

TEST(TeamTrustTexts, OlderAppsListFourSortedAndCountTheRest) {
    using Role = TeamWorkspace::Role;
    // Added out of order on purpose: f, b, e, a, d, c must come out as a, b, c, d, and the
    // remaining 6 - 4 = 2 are only counted.
    std::vector<TeamMember> six;
    for (const char* email : {"f@x", "b@x", "e@x", "a@x", "d@x", "c@x"})
        six.push_back(person(email, email, Role::member, true));
    // This address would sort before all the others, so its absence from the list, and a title of
    // 6 and not 7, show that people on a current app are filtered out first.
    six.push_back(person("new", "0@x", Role::member, false));
    const std::string ask = " Ask them to update: until they do, they don't check who's in Design.";

    // The request to update needs both flags. The next two checks turn off one each, and the names
    // stay while the request goes.
    EXPECT_EQ(olderApps(six, team, true, true),
              (Notice{"6 people are on an older Tarnu", "a@x, b@x, c@x, d@x and 2 more." + ask}));
    EXPECT_EQ(olderApps(six, team, false, true)->detail, "a@x, b@x, c@x, d@x and 2 more.");
    EXPECT_EQ(olderApps(six, team, true, false)->detail, "a@x, b@x, c@x, d@x and 2 more.");
    // Takes f, b, e and a. Four names fit exactly, so the sentence ends without a count of more
    // people.
    std::vector<TeamMember> four(six.begin(), six.begin() + 4);
    EXPECT_EQ(olderApps(four, team, false, true)->detail, "a@x, b@x, e@x, f@x.");
    // One person changes the noun and the verb in the title. The last member alone isn't on an
    // older app, which gives no notice instead of one about 0 people.
    EXPECT_EQ(olderApps({six[0]}, team, true, true), (Notice{"1 person is on an older Tarnu", "f@x." + ask}));
    EXPECT_EQ(olderApps({six[6]}, team, true, true), std::nullopt);

    // Canonically equivalent spellings sort as one; order is by code point,
    // so upper case comes before lower case.
    std::vector<TeamMember> accents{person("1", "e\xcc\x81z@x", Role::member, true),  // e + combining acute
                                    person("2",
                                           "\xc3\xa9"
                                           "a@x",
                                           Role::member, true),  // precomposed é
                                    person("3", "Zed@x", Role::member, true)};
    // By raw bytes the plain e (0x65) would come before the precomposed letter (0xc3). Once the
    // spellings are treated as equal, the a and z after them decide, so éa precedes éz. The output
    // keeps each address as it was spelled. The literals are split because a hex escape takes in
    // every hex digit after it, here the a.
    EXPECT_EQ(olderApps(accents, team, false, false)->detail,
              "Zed@x, \xc3\xa9"
              "a@x, e\xcc\x81z@x.");
}

// An absent owner means the owner changed since the split; an absent number means the admins can't
// decide. The four combinations each have their own sentence, and without a number the eligible
// admins aren't listed even though two are passed.
TEST(TeamTrustTexts, WhoChoosesAHistory) {
    const std::vector<std::string> eligible{"a@x", "b@x"};
    EXPECT_EQ(whoChooses("o@x", 2, eligible), "The owner, o@x, or 2 of: a@x, b@x.");
    EXPECT_EQ(whoChooses("o@x", std::nullopt, eligible), "Only the owner, o@x, can choose.");
    EXPECT_EQ(whoChooses(std::nullopt, 2, eligible),
              "2 of: a@x, b@x. The owner changed since the histories split, so the admins choose.");
    EXPECT_EQ(whoChooses(std::nullopt, std::nullopt, eligible),
              "The owner changed since the histories split, and there aren't 2 admins from before it to choose. Ask "
              "Tarnu support.");
}

TEST(TeamTrustTexts, CheckersAndTheirAdvice) {
    using Role = TeamWorkspace::Role;
    // Neither sorted nor grouped, and a-member would come before c-admin by email alone. The
    // expected lists therefore prove that role is compared first, admins then members then
    // viewers, and email only within a role.
    const std::vector<TeamMember> members{
        person("me", "me@x", Role::admin),        person("v", "v@x", Role::viewer),
        person("o", "o@x", Role::owner),          person("m2", "b-member@x", Role::member),
        person("a2", "z-admin@x", Role::admin),   person("a1", "c-admin@x", Role::admin),
        person("m1", "a-member@x", Role::member),
    };
    // The owner is returned apart from the others, and the user's own entry is dropped. Team mode
    // is the one here that admits members and viewers; history mode, next, keeps admins alone.
    EXPECT_EQ(checkers(members, std::string("me"), CheckMode::team()),
              (Checkers{"o@x", {"c-admin@x", "z-admin@x", "a-member@x", "b-member@x", "v@x"}}));
    EXPECT_EQ(checkers(members, std::string("me"), CheckMode::history()),
              (Checkers{"o@x", {"c-admin@x", "z-admin@x"}}));
    // Without a known identifier the user counts among the others.
    EXPECT_EQ(checkers(members, std::nullopt, CheckMode::of(driveA)),
              (Checkers{"o@x", {"c-admin@x", "me@x", "z-admin@x"}}));
    // Here the user is the owner, so there is no owner to read to and the field is empty. The
    // person whose id is "me" is then just another admin.
    EXPECT_EQ(checkers({members[2], members[0]}, std::string("o"), CheckMode::upgrade()),
              (Checkers{std::nullopt, {"me@x"}}));

    // One more than the advice names: both sentences that use this list stop at c@x, with no
    // mention that others exist.
    const std::vector<std::string> four{"a@x", "b@x", "c@x", "d@x"};
    EXPECT_EQ(checkAdvice("o@x", four, CheckMode::team()),
              "Read them to o@x, the owner, on a call or in person. If they aren't around, someone else in the team: "
              "a@x, b@x, c@x.");
    EXPECT_EQ(checkAdvice("o@x", {"a@x"}, CheckMode::history()),
              "Read them to o@x, the owner, on a call or in person. If they aren't around, an admin: a@x.");
    // With nobody else to turn to, the fallback sentence is replaced by a request to have the
    // codes read back.
    EXPECT_EQ(checkAdvice("o@x", {}, CheckMode::team()),
              "Read them to o@x, the owner, on a call or in person, and ask them to read theirs back.");
    // With no owner, the others become the main choice. The mode picks the words for them: an
    // admin for an upgrade, someone else in the team for a team check.
    EXPECT_EQ(checkAdvice(std::nullopt, four, CheckMode::upgrade()),
              "Read them to an admin, on a call or in person: a@x, b@x, c@x.");
    EXPECT_EQ(checkAdvice(std::nullopt, {"a@x"}, CheckMode::team()),
              "Read them to someone else in the team, on a call or in person: a@x.");
    EXPECT_EQ(checkAdvice(std::nullopt, {}, CheckMode::history()),
              "There's nobody else in the team to check with yet.");
}

TEST(TeamTrustTexts, CodeForms) {
    const TrustCode code{Bytes(11, 0)};  // eight times word 0, "abandon"
    EXPECT_EQ(codeLines(code),
              (std::vector<std::string>{"abandon abandon abandon abandon", "abandon abandon abandon abandon"}));
    // Four bytes are 32 bits: two words use 22 and the 10 left over make no word. A second line is
    // still returned, empty, so there are two lines even for a short code.
    EXPECT_EQ(codeLines(TrustCode{Bytes(4, 0)}), (std::vector<std::string>{"abandon abandon", ""}));

    // Groups count from the left and the last may be shorter, with no space after it: 22
    // characters give five groups of four and one of two.
    const std::vector<std::pair<std::string, std::string>> groups = {
        {"", ""},
        {"abc", "abc"},
        {"abcd", "abcd"},
        {"abcdefghij", "abcd efgh ij"},
        {std::string(22, 'f'), "ffff ffff ffff ffff ffff ff"}};
    for (const auto& [in, out] : groups) EXPECT_EQ(grouped(in), out) << in;

    // Separators are dropped and the space put in the middle only when six digits result, so 12-34
    // 56 becomes 123 456 while five or seven digits come back as typed. The full-width digit takes
    // three bytes but counts as one, so the code can't be cut by byte position.
    const std::vector<std::pair<std::string, std::string>> spaced = {
        {"12-34 56", "123 456"},
        {"12345", "12345"},
        {"1234567", "1234567"},
        {"\xef\xbc\x91"
         "23456",
         "\xef\xbc\x91"
         "23 456"},  // a full-width one is a number too
        {"abc", "abc"},
    };
    for (const auto& [in, out] : spaced) EXPECT_EQ(spacedCode(in), out) << in;

    // Sixteen hex digits in either case, after hyphens and white space are removed. Fifteen and
    // seventeen fail, and so does a full-width zero: unlike spacedCode, this check takes ASCII
    // alone.
    const std::vector<std::pair<std::string, bool>> fingerprints = {
        {"0123-4567 89ab CDEF", true}, {"0123456789abcde", false},
        {"0123456789abcdef0", false},  {"0123456789abcde\xef\xbc\x90", false},  // full-width zero
        {"0123456789abcdeg", false},   {"\t0123456789ABCDEF\n", true},
    };
    for (const auto& [in, out] : fingerprints) EXPECT_EQ(isFingerprint(in), out) << in;

    // Spaces and hyphens are ignored, then exactly six ASCII digits are needed. The last row
    // starts with an Arabic-Indic one, which is a digit in Unicode but not accepted here.
    const std::vector<std::pair<std::string, bool>> codes = {{" 123-456 ", true},
                                                             {"12345a", false},
                                                             {"12345", false},
                                                             {"1234567", false},
                                                             {"\xd9\xa1"
                                                              "23456",
                                                              false}};
    for (const auto& [in, out] : codes) EXPECT_EQ(isApprovalCode(in), out) << in;
}

TEST(TeamTrustTexts, CodeStepSentences) {
    EXPECT_EQ(codeStepText(EmailCodeStep::waitingForJoiner(), "ana@x"),
              "Waiting for ana@x's Tarnu. Ask them to open their invite again, then to read you the six digits it "
              "shows.");
    EXPECT_EQ(codeStepText(EmailCodeStep::typeCode(), "ana@x"),
              "Type the six digits ana@x's Tarnu shows, as they read them to you on a call, in person, or by message.");
    EXPECT_EQ(codeStepText(EmailCodeStep::startedElsewhere(), "ana@x"),
              "Another admin's Tarnu started ana@x's code. Add them from there.");
    // An app that sends no commit is reported with the error's own message, so the two texts can't
    // drift apart.
    EXPECT_EQ(codeStepText(EmailCodeStep::noCommit(), "ana@x"), TeamError::olderTarnu("ana@x").what());
    // The last two steps have no sentence in this function and give an empty string, not a missing
    // value.
    EXPECT_EQ(codeStepText(EmailCodeStep::waitingForAdmin(), "ana@x"), "");
    EXPECT_EQ(codeStepText(EmailCodeStep::showing("123456"), "ana@x"), "");
}

TEST(TeamTrustPasted, ItemsSplitAtEverySeparatorButTabs) {
    // The first row covers the ASCII separators, with \r\n yielding no empty item between g and h.
    // The second covers the next line, line separator and paragraph separator characters in UTF-8.
    // A tab stays inside its item, and input of separators alone gives an empty list.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"a,b c\nd\ve\ff\rg\r\nh", {"a", "b", "c", "d", "e", "f", "g", "h"}},
        {"a\xc2\x85"
         "b\xe2\x80\xa8"
         "c\xe2\x80\xa9"
         "d",
         {"a", "b", "c", "d"}},
        {"a\tb", {"a\tb"}},
        {",, \n,", {}},
        {"", {}},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(pastedItems(in), out) << in;
}

// The result tells apart nothing pasted, an empty list, from something malformed, no value. One
// bad item rejects the whole paste, so a caller can't end up with part of the approvals.
TEST(TeamTrustPasted, ApprovalsAreIdColonSignature) {
    const Bytes sigA(64, 0xa1), sigB(64, 0xb2);
    // A 64-byte signature is 88 base64 characters, the last two being padding. The broken row cut
    // to 86 characters loses just that padding.
    const std::string a = "alice:" + base64Encode(sigA), b = "bob:" + base64Encode(sigB);
    EXPECT_EQ(approvals(a + ", " + b), (std::vector<LogApproval>{{"alice", sigA}, {"bob", sigB}}));
    EXPECT_EQ(approvals("::" + a), (std::vector<LogApproval>{{"alice", sigA}}));  // leading colons skipped
    EXPECT_EQ(approvals(""), std::vector<LogApproval>{});
    // In the last entry the spaces are separators and would otherwise be skipped, leaving a valid
    // approval. It fails only because the length limit is applied to the whole text first.
    const std::vector<std::string> broken = {
        a + ", alice" + base64Encode(sigA),               // an item without a colon spoils all
        "alice:",                                         // empty signature
        "alice:" + base64Encode(Bytes(63, 1)),            // 63 bytes
        "alice:" + base64Encode(sigA).substr(0, 86),      // padding missing
        "alice:" + base64Encode(sigA) + "\t",             // a tab is not a separator
        "alice::" + base64Encode(sigA),                   // the second piece starts with a colon
        std::string(TeamTrust::maxPastedBytes, ' ') + a,  // too long to look at
    };
    for (const auto& text : broken) EXPECT_EQ(approvals(text), std::nullopt) << text.substr(0, 100);
}

TEST(TeamTrustPasted, KeyHashesAreVersionEqualsHash) {
    // A 32-byte hash encodes to 44 characters ending in one equals sign. The item must therefore
    // be split at its first equals sign, or the padding would be taken for the divider.
    const Bytes h1(32, 1), h2(32, 2), h3(32, 3);
    using Table = std::map<std::int64_t, Bytes>;
    EXPECT_EQ(keyHashes("2=" + base64Encode(h1) + "\n+3=" + base64Encode(h3)), (Table{{2, h1}, {3, h3}}));
    // A repeated version isn't an error: the second hash replaces the first, so order in the
    // pasted text matters.
    EXPECT_EQ(keyHashes("2=" + base64Encode(h1) + " 2=" + base64Encode(h2)), (Table{{2, h2}}));  // later wins
    // The largest signed 64-bit version is accepted, and the broken list holds the number one
    // above it, which must be refused and not wrap to a negative.
    EXPECT_EQ(keyHashes("9223372036854775807=" + base64Encode(h1)), (Table{{INT64_MAX, h1}}));
    EXPECT_EQ(keyHashes(" \n"), Table{});
    // Versions must be 1 or more, with at most one plus sign and nothing but digits after it. In
    // the row without a divider, the first equals sign is the hash's padding, so no version can be
    // read. The last row shows that a good first item doesn't save a bad second one.
    const std::vector<std::string> broken = {
        "0=" + base64Encode(h1),
        "-2=" + base64Encode(h1),
        "+=" + base64Encode(h1),
        "++2=" + base64Encode(h1),
        "2a=" + base64Encode(h1),
        "9223372036854775808=" + base64Encode(h1),  // overflow
        "2=" + base64Encode(Bytes(31, 1)),
        "2" + base64Encode(h1),
        "2=" + base64Encode(h1) + ",3",
    };
    for (const auto& text : broken) EXPECT_EQ(keyHashes(text), std::nullopt) << text;
}

}  // namespace
}  // namespace tarnu
