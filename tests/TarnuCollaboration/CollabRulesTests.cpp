/*
 * Pins down the exact wording and grouping that CollabRules produces for activity lines, names,
 * times, mentions, comments and notifications. The tests call its free functions directly and
 * compare whole strings, so a change of punctuation or spacing fails here. The current moment and
 * the calendar are passed in as arguments, which keeps the expected texts independent of the
 * machine's clock and time zone. Two small builders make members and activity entries with
 * defaults, and a test overrides just the fields its case depends on. The shared fixtures are
 * constants, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include "Tarnu/Collaboration/CollabRules.h"

using namespace tarnu;
using namespace std::chrono_literals;
namespace R = tarnu::CollabRules;
using Kind = ActivityEvent::Kind;

namespace {

// The zone decides which calendar day an instant falls on, and the expected short date "9 Jan" has
// the day-first form of this locale. London is on UTC in January, so clock times around noon read
// the same in both.
const R::Calendar london{"Europe/London", "en_GB"};
// Wednesday 15 January 2025, 12:00 UTC (also London time).
const Date noon = Date(std::chrono::seconds(1'736'942'400));

// Leaves the name unset by default, so the display name has to come from the email. An empty
// string is a different case: it is a name that is present.
TeamMember member(std::string id, std::string email, std::optional<std::string> name = std::nullopt) {
    TeamMember m;
    m.id = std::move(id);
    m.email = std::move(email);
    m.name = std::move(name);
    return m;
}

// The parse result is dereferenced without a check, so these literals must stay well-formed UUIDs.
const UUID driveA = *UUID::parse("11111111-1111-4111-8111-111111111111");
const UUID driveB = *UUID::parse("22222222-2222-4222-8222-222222222222");

// Builds one activity entry whose item name and item id follow from the other arguments. The
// defaults describe a verified entry for Docs/a.txt in driveA, so two calls that differ in a
// single argument give entries that differ in that respect, plus their ids.
ActivityEntry entry(std::string id, Kind kind, std::string by, Date at, std::string path = "Docs/a.txt",
                    Trust trust = Trust::verified, std::optional<UUID> drive = driveA) {
    ActivityEntry e;
    e.id = std::move(id);
    e.event.kind = kind;
    e.event.by = std::move(by);
    e.event.at = at;
    // Copied and not moved, because the next line still reads path.
    e.event.path = path;
    // The name is the last path component: for "Docs/a.txt" the slash is at 4, so the name starts
    // at 5 and is "a.txt". A path without a slash, such as "a", is used whole.
    e.event.name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    e.event.driveId = drive;
    // Reads e.id because the parameter id has already been moved from. Deriving the item id from
    // the entry id lets a test work out the expected value again, as with UUID::derived("b1").
    e.event.itemId = UUID::derived(e.id);
    e.trust = trust;
    return e;
}

// Ann has a name of her own and Bob has none, so "Bob Smith" in an expected text shows that the
// name was made from bob_smith.
const std::vector<TeamMember> team{member("u-ann", "ann.lee@example.com", "Ann"),
                                   member("u-bob", "bob_smith@example.com")};

}  // namespace

TEST(CollabRulesNames, FromEmailAndHandle) {
    struct Case {
        std::string email, name, handle;
    };
    const std::vector<Case> cases{
        {"first.last+tag@example.com", "First Last Tag", "first.last+tag"},
        {"ABC_def@example.com", "ABC Def", "abc_def"},
        {"@bob@example.com", "Bob", "bob"},
        {"..@example.com", "..@example.com", ".."},
        {"First.Last@example.com", "First Last", "first.last"},
        {"\u00dfa-\u01c6b@x", "SSa \u01c4b", "\u00dfa-\u01c6b"},  // upper-casing may give more than one character
        {"", "", ""},
        {"@", "@", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(R::name(c.email), c.name) << c.email;
        EXPECT_EQ(R::handle(c.email), c.handle) << c.email;
    }
}

// The lookup order is the signed-in user, the current team, former members, the event itself, then
// "Someone". The two events differ only in kind: the name in a leave event is the person's
// address, while in an edit it belongs to the item, so it must not be shown as the actor.
TEST(CollabRulesNames, ActorNameFallsBackThroughMembersFormerAndEvent) {
    ActivityEvent leave;
    leave.kind = Kind::leave;
    leave.by = "u-gone";
    leave.name = "gone.person@example.com";
    ActivityEvent edit = leave;
    edit.kind = Kind::edit;
    const R::Former former{{"u-left", "left.member@example.com"}};
    EXPECT_EQ(R::actorName("u-ann", team, "u-ann", former, edit), "You");
    EXPECT_EQ(R::actorName("u-ann", team, std::nullopt, former, edit), "Ann");
    EXPECT_EQ(R::actorName("u-bob", team, std::nullopt, former, edit), "Bob Smith");
    EXPECT_EQ(R::actorName("u-left", team, std::nullopt, former, edit), "Left Member");
    EXPECT_EQ(R::actorName("u-gone", team, std::nullopt, former, leave), "Gone Person");
    EXPECT_EQ(R::actorName("u-gone", team, std::nullopt, former, edit), "Someone");
    EXPECT_EQ(R::displayName(member("x", "a@b", "")), "");  // an empty name still counts
}

// The gap is measured from the neighbouring entry of the group and not from its newest one: a3 is
// 100 s older than a1 but only 50 s older than a2, so it joins. From a3 to a4 is 161 - 100 = 61 s,
// which is too long. Bob's entry in between doesn't end Ann's group.
TEST(CollabRulesLines, BurstsGroupAcrossOthersAndBreakAfterSixtyOneSeconds) {
    // Ann's uploads into Docs, 50 s apart, with Bob's entry between them; a
    // fourth 61 s before the third starts a new line.
    const std::vector<ActivityEntry> entries{
        entry("a1", Kind::add, "u-ann", noon, "Docs/1.txt"),
        entry("b1", Kind::add, "u-bob", noon - 20s, "Docs/x.txt"),
        entry("a2", Kind::add, "u-ann", noon - 50s, "Docs/2.txt"),
        entry("a3", Kind::add, "u-ann", noon - 100s, "Docs/3.txt"),
        entry("a4", Kind::add, "u-ann", noon - 161s, "Docs/4.txt"),
    };
    const auto lines = R::lines(entries, team, std::nullopt, {{driveA, "Shared"}}, {}, noon, london);
    ASSERT_EQ(lines.size(), 3u);
    // A group is known by its newest entry's id and takes that entry's place in the list, ahead of
    // Bob's line.
    EXPECT_EQ(lines[0].id, "a1");
    EXPECT_EQ(lines[0].count, 3);
    EXPECT_EQ(lines[0].text, "Ann added 3 files to Shared/Docs");
    // A line for several files has no single item to open, so it carries no item id; Bob's line
    // for one file does.
    EXPECT_FALSE(lines[0].itemId);
    EXPECT_EQ(lines[1].text, "Bob Smith added x.txt");
    EXPECT_EQ(lines[1].itemId, UUID::derived("b1"));
    EXPECT_EQ(lines[2].id, "a4");
    EXPECT_EQ(lines[2].count, 1);
}

// Each second entry is 10 s older than the first, well within the grouping time, so the gap can't
// be what separates them. The result must be two lines in each case.
TEST(CollabRulesLines, WhatKeepsEntriesApart) {
    struct Case {
        const char* what;
        ActivityEntry second;
    };
    const std::vector<Case> cases{
        {"another person", entry("2", Kind::add, "u-bob", noon - 10s)},
        {"another folder", entry("2", Kind::add, "u-ann", noon - 10s, "Other/a.txt")},
        {"another drive", entry("2", Kind::add, "u-ann", noon - 10s, "Docs/a.txt", Trust::verified, driveB)},
        {"verified apart", entry("2", Kind::add, "u-ann", noon - 10s, "Docs/a.txt", Trust::unconfirmed)},
        {"a rename", entry("2", Kind::rename, "u-ann", noon - 10s)},
    };
    for (const auto& c : cases) {
        // For the rename case the first entry is a rename too. Otherwise the pair would split just
        // for having different kinds, and the test wouldn't show that two renames by one person
        // stay apart.
        const auto first = c.second.event.kind == Kind::rename ? entry("1", Kind::rename, "u-ann", noon)
                                                               : entry("1", Kind::add, "u-ann", noon);
        EXPECT_EQ(R::lines({first, c.second}, team, {}, {}, {}, noon, london).size(), 2u) << c.what;
    }
    // Equal times: the greater id comes first and the group takes its id;
    // trust is the weakest of the group's.
    const auto same = R::lines({entry("a", Kind::edit, "u-ann", noon, "Docs/a.txt", Trust::service),
                                entry("b", Kind::edit, "u-ann", noon, "Docs/a.txt", Trust::service)},
                               team, {}, {}, {}, noon, london);
    ASSERT_EQ(same.size(), 1u);
    // The input lists "a" before "b", so getting "b" shows that lines orders entries itself and
    // doesn't rely on the caller for ties.
    EXPECT_EQ(same[0].id, "b");
    EXPECT_EQ(same[0].trust, Trust::service);
    const auto mixed = R::lines({entry("a", Kind::edit, "u-ann", noon, "Docs/a.txt", Trust::unreadable),
                                 entry("b", Kind::edit, "u-ann", noon - 1s, "Docs/a.txt", Trust::unconfirmed)},
                                team, {}, {}, {}, noon, london);
    ASSERT_EQ(mixed.size(), 1u);
    // Unreadable and unconfirmed entries may share a line, unlike verified and unconfirmed ones
    // above. The group must then report unreadable, so that the weaker state isn't hidden by the
    // better one.
    EXPECT_EQ(mixed[0].trust, Trust::unreadable);
}

// A single event names its item, while a group gives a count and a place. Optional details have a
// plainer wording to fall back on when they are absent, such as a rename without its old path or a
// fork without its source.
TEST(CollabRulesLines, EverySentence) {
    auto event = [](Kind kind, std::string name = "a.txt", std::string path = "Docs/a.txt") {
        ActivityEvent e;
        e.kind = kind;
        e.by = "u-ann";
        e.name = std::move(name);
        e.path = std::move(path);
        e.at = noon;
        return e;
    };
    // Takes the event by value, so the details are added to a copy and the result can be used
    // inside the case table.
    auto with = [](ActivityEvent e, ActivityEvent::Details details) {
        e.details = details;
        return e;
    };
    auto folder = [&](Kind kind) { return with(event(kind), {.folder = true}); };
    struct Case {
        std::vector<ActivityEvent> events;
        std::optional<std::string> drive;
        std::string text;
    };
    const Date threeDaysAgo = noon - 72h;  // Sunday
    // The noun depends on the whole group: all files give "files", all folders give "folders", and
    // a mix gives "items". For leave and role events, by is the person concerned, and a separate
    // actor means that somebody else removed them. An unknown role such as "boss" gets a neutral
    // phrase and isn't printed.
    const std::vector<Case> cases{
        {{event(Kind::add)}, "D", "Ann added a.txt"},
        {{event(Kind::add), event(Kind::add)}, "D", "Ann added 2 files to D/Docs"},
        {{folder(Kind::add), folder(Kind::add), event(Kind::add)}, "D", "Ann added 3 items to D/Docs"},
        {{folder(Kind::add), folder(Kind::add), folder(Kind::add)}, "D", "Ann added 3 folders to D/Docs"},
        {{event(Kind::edit)}, "D", "Ann edited a.txt"},
        {{event(Kind::edit), event(Kind::edit)}, std::nullopt, "Ann edited 2 files in Docs"},
        {{event(Kind::move, "a.txt", "a.txt")}, std::nullopt, "Ann moved a.txt to the drive"},
        {{event(Kind::move), event(Kind::move)}, "D", "Ann moved 2 files to D/Docs"},
        {{event(Kind::remove)}, "D", "Ann deleted a.txt"},
        {{event(Kind::remove), event(Kind::remove)}, "D", "Ann deleted 2 files from D/Docs"},
        {{event(Kind::restore)}, "D", "Ann brought back a.txt from Recently deleted"},
        {{event(Kind::restore), event(Kind::restore)}, "D", "Ann brought back 2 files in D/Docs"},
        {{with(event(Kind::rename, "b.txt"), {.from = "Docs/old.txt"})}, "D", "Ann renamed old.txt to b.txt"},
        {{with(event(Kind::rename, "b.txt"), {.from = "Docs/Old/"})}, "D", "Ann renamed Old to b.txt"},
        {{event(Kind::rename, "b.txt")}, "D", "Ann renamed b.txt"},
        {{with(event(Kind::versionRestore), {.versionSaved = threeDaysAgo})},
         "D",
         "Ann restored a.txt to Sunday's version"},
        {{with(event(Kind::versionRestore), {.versionSaved = noon - 1h})},
         "D",
         "Ann restored a.txt to today's version"},
        {{event(Kind::versionRestore)}, "D", "Ann restored an earlier version of a.txt"},
        {{with(event(Kind::fork, "Copy"), {.source = "Main"})}, "D", "Ann forked Main as Copy"},
        {{event(Kind::fork, "Copy")}, "D", "Ann made the fork Copy"},
        {{event(Kind::driveCreate, "Design")}, "D", "Ann made the drive Design"},
        {{event(Kind::driveDelete, "Design")}, "D", "Ann deleted the drive Design"},
        {{event(Kind::join)}, "D", "Ann joined"},
        {{event(Kind::leave)}, "D", "Ann left"},
        {{with(event(Kind::leave), {.actor = "u-bob"})}, "D", "Bob Smith removed Ann"},
        {{with(event(Kind::role), {.role = "admin"})}, "D", "Ann is now an admin"},
        {{with(event(Kind::role), {.role = "boss"})}, "D", "Ann is now in a new role"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(R::sentence(c.events, c.drive, team, std::nullopt, {}, noon, london), c.text) << c.text;
    // The signed-in user.
    EXPECT_EQ(R::sentence({with(event(Kind::leave), {.actor = "u-bob"})}, {}, team, "u-ann", {}, noon, london),
              "Bob Smith removed you");
    // The signed-in user needs a different verb as well as a different name: "You're now", where
    // others get "is now".
    EXPECT_EQ(R::sentence({with(event(Kind::role), {.role = "admin"})}, {}, team, "u-ann", {}, noon, london),
              "You're now an admin");
}

TEST(CollabRulesLines, PlacesFilterAndOpening) {
    // An empty drive name counts as no drive name, so no stray slash appears in front of the path.
    // "the drive" is used only when both parts are empty.
    EXPECT_EQ(R::place("", std::nullopt), "the drive");
    EXPECT_EQ(R::place("", ""), "the drive");
    EXPECT_EQ(R::place("A/B", ""), "A/B");
    EXPECT_EQ(R::place("", "D"), "D");
    EXPECT_EQ(R::place("A/B", "D"), "D/A/B");

    // The third entry belongs to no drive, so a drive filter drops it, while a filter on the
    // person alone keeps it.
    const std::vector<ActivityEntry> entries{entry("1", Kind::add, "u-ann", noon),
                                             entry("2", Kind::add, "u-bob", noon, "a", Trust::verified, driveB),
                                             entry("3", Kind::join, "u-bob", noon, "a", Trust::service, std::nullopt)};
    auto ids = [](const std::vector<ActivityEntry>& kept) {
        std::string out;
        for (const auto& e : kept) out += e.id;
        return out;
    };
    EXPECT_EQ(ids(R::filter(entries, std::nullopt, std::nullopt)), "123");
    EXPECT_EQ(ids(R::filter(entries, "u-bob", std::nullopt)), "23");
    EXPECT_EQ(ids(R::filter(entries, std::nullopt, driveB)), "2");
    // The two filters are combined, so an entry must match both: Ann has an entry, but it is in
    // driveA.
    EXPECT_EQ(ids(R::filter(entries, "u-ann", driveB)), "");

    for (Kind k : {Kind::add, Kind::edit, Kind::move, Kind::rename, Kind::restore, Kind::versionRestore})
        EXPECT_TRUE(R::opensItem(k));
    for (Kind k : {Kind::remove, Kind::fork, Kind::driveCreate, Kind::driveDelete, Kind::join, Kind::leave, Kind::role})
        EXPECT_FALSE(R::opensItem(k));
}

// Units are rounded down: 3,599 s is 59 min and 86,399 s is 23 h. Below 24 hours the elapsed time
// wins over the calendar, so Tuesday 12:00:01 is "23 h ago" and not "yesterday". Weekdays stop at
// exactly six days: Thursday 9 January at 12:00:01 reads "Thursday", and one second earlier reads
// "9 Jan".
TEST(CollabRulesTimes, AgoAtItsBoundaries) {
    struct Case {
        std::chrono::milliseconds before;
        std::string text;
    };
    const std::vector<Case> cases{
        {-5s, "just now"},      {59'900ms, "just now"},  {60s, "1 min ago"},
        {3'599s, "59 min ago"}, {3'600s, "1 h ago"},     {86'399s, "23 h ago"},
        {86'400s, "yesterday"}, {5 * 86'400s, "Friday"}, {6 * 86'400s - 1s, "Thursday"},
        {6 * 86'400s, "9 Jan"},
    };
    // The offset is subtracted, so the -5 s case lies in the future and must still read "just
    // now".
    for (const auto& c : cases) EXPECT_EQ(R::ago(noon - c.before, noon, london), c.text) << c.before.count();
}

TEST(CollabRulesTimes, DaysCountInTheGivenZoneAndAcrossDaylightSaving) {
    // 00:30 on Sunday 30 March 2025 in London (before the clocks go forward
    // at 01:00 UTC), and 23:30 the night before.
    const Date sunday = Date(std::chrono::seconds(1'743'294'600));  // 2025-03-30 00:30 UTC = 00:30 GMT
    const Date monday = sunday + 24h + 30min;                       // 2025-03-31 01:00 UTC = 02:00 BST
    // Only an hour apart, but midnight lies between them. Days are counted by date and not by
    // elapsed time.
    EXPECT_EQ(R::dayText(sunday - 1h, sunday, london), "yesterday");
    EXPECT_EQ(R::dayText(sunday, monday, london), "yesterday");
    // This instant is 23:30 UTC on Sunday, so counting days in UTC, or with the winter offset,
    // would give "yesterday".
    EXPECT_EQ(R::dayText(monday - 90min, monday, london), "today");  // 00:30 BST
    // The same instants in another zone fall on other days.
    const R::Calendar tokyo{"Asia/Tokyo", "en_GB"};
    EXPECT_EQ(R::dayText(sunday - 1h, sunday, tokyo), "today");  // 08:30 and 09:30 on Sunday
    // A future date reads as within six days.
    EXPECT_EQ(R::dayText(noon + 3 * 24h, noon, london), "Saturday");

    EXPECT_EQ(R::timeText(noon - 2h, noon, london), "2 h ago");
    // Only 23 h 55 min have passed, but the instant falls on Tuesday, so the clock time is shown
    // in place of the hours. In Tokyo, nine hours ahead, the same instant reads 21:05.
    EXPECT_EQ(R::timeText(noon - 24h + 5min, noon, london), "12:05");
    EXPECT_EQ(R::timeText(noon - 24h + 5min, noon, tokyo), "21:05");

    Comment comment;
    comment.created = noon - 10min;
    EXPECT_EQ(R::commentMeta(comment, noon, london), "10 min ago");
    // Editing adds a mark but leaves the age alone: it still counts from the creation time, ten
    // minutes earlier.
    comment.edited = noon;
    EXPECT_EQ(R::commentMeta(comment, noon, london), "10 min ago \u00b7 edited");
}

// A mention is active when the draft's last word starts with @, at the very start or after white
// space, including a no-break space. An empty result means that @ was typed with nothing after it
// yet, which is different from no mention at all, so callers must tell "" from nullopt.
TEST(CollabRulesMentions, ActiveMention) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"hi @ab", "ab"}, {"hi @ab x", std::nullopt},   {"mail a@b", std::nullopt}, {"hi @", ""},
        {"@", ""},        {"no mention", std::nullopt}, {"hi\u00a0@x", "x"},        {"@a @b", "b"},
    };
    for (const auto& [draft, partial] : cases) EXPECT_EQ(R::activeMention(draft), partial) << draft;
}

TEST(CollabRulesMentions, SuggestionsSortLimitAndOfferTheTeamToManagers) {
    std::vector<TeamMember> many;
    for (const char* n : {"hal", "gus", "fay", "eve", "dan", "cat", "bea", "al"})
        many.push_back(member(std::string("u-") + n, std::string(n) + "@example.com"));
    many.push_back(member("u-me", "me@example.com"));

    // The input is in reverse order, so al in first place shows the sorting, and six of the eight
    // names show the limit.
    const auto forMember = R::suggestions("", many, "u-me", TeamWorkspace::Role::member);
    ASSERT_EQ(forMember.size(), 6u);
    EXPECT_EQ(forMember[0].member.email, "al@example.com");
    EXPECT_EQ(forMember[5].member.email, "fay@example.com");
    const auto forAdmin = R::suggestions("", many, "u-me", TeamWorkspace::Role::admin);
    ASSERT_EQ(forAdmin.size(), 6u);
    EXPECT_EQ(forAdmin[0], R::Suggestion::team());
    // The team entry uses one of the six places, so the people end at eve and not at fay.
    EXPECT_EQ(forAdmin[5].member.email, "eve@example.com");

    // The first member's name and address start with different letters, which shows that matching
    // and sorting go by the display name: "Ted" sorts before "Tess Ray", though "zed" would come
    // last either way.
    const std::vector<TeamMember> people{member("1", "zed@x.com", "Tess Ray"), member("2", "ted@x.com"),
                                         member("3", "amy@x.com", "amy")};
    auto emails = [](const std::vector<R::Suggestion>& list) {
        std::string out;
        for (const auto& s : list) out += s.kind == R::Suggestion::Kind::team ? "@team," : s.member.email + ",";
        return out;
    };
    EXPECT_EQ(emails(R::suggestions("Te", people, std::nullopt, TeamWorkspace::Role::owner)),
              "@team,ted@x.com,zed@x.com,");
    EXPECT_EQ(emails(R::suggestions("te", people, std::nullopt, TeamWorkspace::Role::member)), "ted@x.com,zed@x.com,");
    // The text can match a later word of a name. The team entry is filtered as well, so even an
    // owner isn't offered it for "ray".
    EXPECT_EQ(emails(R::suggestions("ray", people, std::nullopt, TeamWorkspace::Role::owner)), "zed@x.com,");
    EXPECT_EQ(emails(R::suggestions("", people, std::nullopt, TeamWorkspace::Role::viewer)),
              "amy@x.com,ted@x.com,zed@x.com,");  // "amy" before "Ted", whatever the case
}

// A handle stands for a person only while one member has it. Both first members have the handle
// abc, so a mention written for either must carry the full address, or it couldn't be traced back
// to one of them.
TEST(CollabRulesMentions, SharedHandlesUseFullAddresses) {
    const TeamMember one = member("1", "abc@one.com"), two = member("2", "abc@two.com", "Second");
    const TeamMember lone = member("3", "Abc@solo.com", "Abby Cole");
    const std::vector<TeamMember> both{one, two};
    const std::vector<TeamMember> single{lone, member("4", "zed@solo.com")};

    EXPECT_EQ(R::mentionText(R::Suggestion::person(one), both), "@abc@one.com");
    EXPECT_EQ(R::mentionText(R::Suggestion::person(lone), single), "@abc");
    EXPECT_EQ(R::mentionText(R::Suggestion::team(), both), "@team");
    // The unfinished "@Ab" is replaced, not added to, and a space follows so that typing can go
    // on. With no active mention, as in the next check, the text is appended to the draft as it
    // is.
    EXPECT_EQ(R::insert(R::Suggestion::person(lone), "hi @Ab", single), "hi @abc ");
    EXPECT_EQ(R::insert(R::Suggestion::team(), "hi", single), "hi@team ");

    // Two members share this handle, so the text is left as written and no name is guessed.
    EXPECT_EQ(R::displayText("@abc look", both), "@abc look");
    EXPECT_EQ(R::displayText("@abc@two.com look", both), "@Second look");
    EXPECT_EQ(R::displayText("see @Abc. now", single), "see @Abby Cole. now");
    // Matching ignores case, and the punctuation after a mention stays outside it. The full
    // address must be taken as one mention, or "@SOLO.COM" would be left behind the name.
    EXPECT_EQ(R::displayText("@abc, and @abc@SOLO.COM!", single), "@Abby Cole, and @Abby Cole!");
    EXPECT_EQ(R::displayText("a  @zed)  b", single), "a  @Zed)  b");
    // A longer address that ends with a shorter one is replaced whole.
    const std::vector<TeamMember> nested{member("5", "x.com", "Short"), member("6", "b@x.com", "Long")};
    // Replacing the shorter address first would find "@x.com" inside the text and give "@b@Short".
    EXPECT_EQ(R::displayText("@b@x.com", nested), "@Long");
}

// Comment text may have 60 characters, not counting the author's name; anything longer keeps 59
// and gets an ellipsis. Here a line break becomes a space and counts as one: 30 + 1 + 28 = 59.
TEST(CollabRulesLines, CommentAndNotificationCuts) {
    Comment comment;
    comment.author = "u-ann";
    comment.trust = Trust::verified;
    comment.text = std::string(60, 'x');
    EXPECT_EQ(R::commentLine(comment, team, std::nullopt, {}), "Ann: " + std::string(60, 'x'));
    comment.text = std::string(30, 'x') + "\n" + std::string(30, 'y');
    EXPECT_EQ(R::commentLine(comment, team, std::nullopt, {}),
              "Ann: " + std::string(30, 'x') + " " + std::string(28, 'y') + "\u2026");
    comment.text = std::string(61, 'e');
    // The text is now 61 characters but 62 bytes. Counting bytes would keep one "e" too few, and a
    // cut could fall inside a character.
    comment.text.replace(0, 1, "\u00e9");  // one character of two bytes
    EXPECT_EQ(R::commentLine(comment, team, "u-ann", {}), "You: \u00e9" + std::string(58, 'e') + "\u2026");
    comment.author = "u-left";
    comment.text = "hi";
    EXPECT_EQ(R::commentLine(comment, team, std::nullopt, {{"u-left", "left.one@x"}}), "Left One: hi");
    EXPECT_EQ(R::commentLine(comment, team, std::nullopt, {}), "Someone: hi");
    comment.deleted = true;
    EXPECT_EQ(R::commentLine(comment, team, std::nullopt, {}), "Comment deleted");
    EXPECT_EQ(R::commentLine(std::nullopt, team, std::nullopt, {}), "A comment that's gone");

    // The deleted flag is cleared so that the checks below depend on author and trust alone. Being
    // the author isn't enough: once the comment is unreadable, Ann can't change it either.
    comment.deleted = false;
    comment.author = "u-ann";
    EXPECT_TRUE(R::canChange(comment, "u-ann"));
    EXPECT_FALSE(R::canChange(comment, std::nullopt));
    EXPECT_FALSE(R::canChange(comment, "u-bob"));
    comment.trust = Trust::unreadable;
    EXPECT_FALSE(R::canChange(comment, "u-ann"));

    TeamNotification notification;
    notification.read = true;
    // The limit here covers title and body together: "T: " plus 69 is 72 characters and fits. With
    // 70 the body is cut to 68, and the ellipsis brings the total back to 72.
    EXPECT_EQ(R::notificationText(notification, R::Line{"T", std::string(69, 'b')}), "T: " + std::string(69, 'b'));
    EXPECT_EQ(R::notificationText(notification, R::Line{"T", std::string(70, 'b')}),
              "T: " + std::string(68, 'b') + "\u2026");
    notification.read = false;
    // The unread mark comes on top of the limit, so the body is cut at the same point as in the
    // read notification.
    EXPECT_EQ(R::notificationText(notification, R::Line{"T", std::string(70, 'b')}),
              "\u25cf T: " + std::string(68, 'b') + "\u2026");
    const std::vector<std::pair<TeamNotification::Kind, std::string>> phrases{
        {TeamNotification::Kind::mention, "mentioned you"},
        {TeamNotification::Kind::reply, "replied to you"},
        {TeamNotification::Kind::comment, "commented on your file"},
        {TeamNotification::Kind::team, "mentioned everyone"},
        {TeamNotification::Kind::inviteAccepted, "accepted your invite"},
        {TeamNotification::Kind::added, "added you"},
    };
    // Marked as read so that the phrases are compared without the unread mark. With no line to
    // show, the text depends on the notification's kind.
    notification.read = true;
    for (const auto& [kind, phrase] : phrases) {
        notification.kind = kind;
        EXPECT_EQ(R::notificationText(notification, std::nullopt), phrase);
    }
}
