/*
 * Pins down who may open, edit and manage a drive, and the exact wording shown about it, without
 * any widgets. Most tests are tables of inputs and expected results run through one expectation,
 * so a new rule is usually one more row. The access rules combine a person's team role with the
 * drive's list of people, and that list may be missing, empty or filled, each with its own
 * meaning. The text tests build on the same states and compare whole sentences, so any change of
 * wording shows up here.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Tarnu/DriveAccess/DriveAccess.h"
#include "Tarnu/DriveAccess/DriveAccessText.h"

namespace tarnu::test {
namespace {

using Role = TeamWorkspace::Role;
// The roles and the spelling matter: ann is the only viewer, and bob's capital B tests that
// sorting ignores case.
const DrivePerson me{"me", "me@x.co", DriveRole::editor};
const DrivePerson ann{"ann", "ann@x.co", DriveRole::viewer};
const DrivePerson bob{"bob", "Bob@x.co", DriveRole::editor};

// Without a value the drive is restricted but its list isn't known, which is not the same as an
// empty list. The tests below pass both.
DriveAccessState restricted(std::optional<std::vector<DrivePerson>> people) {
    DriveAccessState state;
    state.people = std::move(people);
    state.isRestricted = true;
    return state;
}

TEST(DriveAccessRules, EffectiveRoleOnOpenAndRestrictedDrives) {
    // Bob is left out on purpose and serves as the person who is not on the list.
    const auto listed = restricted(std::vector<DrivePerson>{me, ann});
    struct Case {
        DriveAccessState state;
        std::optional<std::string> who;
        Role teamRole;
        // No value means the person can't open the drive at all.
        std::optional<DriveRole> role;
    };
    // On a restricted drive the lower of the two roles wins: ann is a team owner but listed as a
    // viewer, so she views. Me is listed as an editor but views as a team viewer. Being an owner
    // doesn't help someone who isn't listed.
    for (const auto& c : std::vector<Case>{
             // Open: by team role alone, listed or not.
             {DriveAccessState::open, "anyone", Role::owner, DriveRole::editor},
             {DriveAccessState::open, "anyone", Role::admin, DriveRole::editor},
             {DriveAccessState::open, "anyone", Role::member, DriveRole::editor},
             {DriveAccessState::open, std::nullopt, Role::viewer, DriveRole::viewer},
             // Restricted: the listed role, but a team viewer never edits.
             {listed, "me", Role::member, DriveRole::editor},
             {listed, "ann", Role::owner, DriveRole::viewer},
             {listed, "me", Role::viewer, DriveRole::viewer},
             {listed, "bob", Role::owner, std::nullopt},
             {listed, std::nullopt, Role::owner, std::nullopt},
             {restricted(std::nullopt), "me", Role::owner, std::nullopt},
         })
        EXPECT_EQ(c.state.role(c.who, c.teamRole), c.role) << c.who.value_or("none");
}

TEST(DriveAccessRules, WhoChangesPeopleAndWhoMakesTheNewKey) {
    const auto listed = restricted(std::vector<DrivePerson>{me, ann});
    for (Role role : {Role::member, Role::viewer}) {
        EXPECT_FALSE(DriveAccessState::open.canChangePeople("me", role));
        // Being an editor on the drive isn't enough, since `me` is one here. Changing people takes
        // an owner or admin.
        EXPECT_FALSE(listed.canChangePeople("me", role));
    }
    EXPECT_TRUE(DriveAccessState::open.canChangePeople("me", Role::owner));
    EXPECT_TRUE(listed.canChangePeople("me", Role::admin));
    // On a restricted drive the owner or admin must also be on the list. An unknown person and an
    // unknown list are both refused.
    EXPECT_FALSE(listed.canChangePeople("bob", Role::admin));
    EXPECT_FALSE(listed.canChangePeople(std::nullopt, Role::owner));
    EXPECT_FALSE(restricted(std::nullopt).canChangePeople("me", Role::owner));

    // A copy of the listed state, so each check below differs from it in one condition.
    auto due = listed;
    due.rotationNeeded = true;
    // Unlike changing people, a new key needs no managing role: a plain member who can edit the
    // drive may make one.
    EXPECT_TRUE(due.needsNewKey("me", Role::member));
    EXPECT_FALSE(due.needsNewKey("ann", Role::owner));  // a drive viewer
    EXPECT_FALSE(due.needsNewKey("me", Role::viewer));  // a team viewer
    auto restricting = due;
    restricting.restricting = RestrictProgress{.running = true};
    // While the drive is still being made private, no new key is asked for, not even from an owner
    // who edits it.
    EXPECT_FALSE(restricting.needsNewKey("me", Role::owner));
    EXPECT_FALSE(listed.needsNewKey("me", Role::owner));
}

TEST(DriveAccessRules, AudienceSummaries) {
    struct Case {
        DriveAccessState state;
        std::optional<std::string> me;
        std::optional<std::string> text;
    };
    // An open drive has no summary. "Only you" needs a single entry that is known to be me, so the
    // same list without a known me counts as 1 person. An empty list takes the plural.
    for (const auto& c : std::vector<Case>{
             {DriveAccessState::open, "me", std::nullopt},
             {restricted(std::nullopt), "me", "Only some people"},
             {restricted(std::vector<DrivePerson>{}), "me", "Only 0 people"},
             {restricted(std::vector<DrivePerson>{me}), "me", "Only you"},
             {restricted(std::vector<DrivePerson>{me}), std::nullopt, "Only 1 person"},
             {restricted(std::vector<DrivePerson>{ann}), "me", "Only 1 person"},
             {restricted(std::vector<DrivePerson>{me, ann, bob}), "me", "Only 3 people"},
         })
        EXPECT_EQ(c.state.audienceSummary(c.me), c.text) << c.text.value_or("none");
}

TEST(DriveAccessRules, PeopleRules) {
    // No list at all passes while an empty list fails, so a caller must not turn one into the
    // other.
    EXPECT_TRUE(DrivePersonRules::hasEditor(std::nullopt));
    EXPECT_FALSE(DrivePersonRules::hasEditor(std::vector<DrivePerson>{}));
    EXPECT_FALSE(DrivePersonRules::hasEditor(std::vector<DrivePerson>{ann}));
    EXPECT_TRUE(DrivePersonRules::hasEditor(std::vector<DrivePerson>{ann, bob}));

    // Without me; the first role of a repeated id stands.
    const std::vector<DrivePerson> repeated{me, {"a", "a@x.co", DriveRole::viewer}, {"a", "a@x.co", DriveRole::editor}};
    // Me is left out when named, and `a` stays a viewer although a later entry says editor. With
    // nobody named, me is granted like the rest.
    EXPECT_EQ(DrivePersonRules::grants(repeated, "me"), (std::map<std::string, DriveRole>{{"a", DriveRole::viewer}}));
    EXPECT_EQ(DrivePersonRules::grants(repeated, std::nullopt),
              (std::map<std::string, DriveRole>{{"me", DriveRole::editor}, {"a", DriveRole::viewer}}));

    EXPECT_TRUE(DrivePersonRules::onlyMe(std::nullopt).empty());
    // The drive role follows the team role: a team viewer starts as a viewer, and an admin as an
    // editor.
    TeamMember member{.id = "me", .email = "me@x.co", .role = Role::viewer};
    EXPECT_EQ(DrivePersonRules::onlyMe(member), (std::vector<DrivePerson>{{"me", "me@x.co", DriveRole::viewer}}));
    member.role = Role::admin;
    EXPECT_EQ(DrivePersonRules::onlyMe(member), (std::vector<DrivePerson>{{"me", "me@x.co", DriveRole::editor}}));
}

TEST(DriveAccessRules, RowsListMeThenEditorsThenEmailsIgnoringCase) {
    const DrivePerson carl{"carl", "carl@x.co", DriveRole::editor};
    // A viewer with the last address would sort to the very end, so the first place can only come
    // from being me.
    const DrivePerson viewerMe{"me", "zed@x.co", DriveRole::viewer};
    std::vector<DrivePerson> rows{ann, carl, viewerMe, bob};
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return DrivePersonRules::listsBefore(a, b, "me"); });
    // "Bob@" before "carl@": case does not put capitals first.
    EXPECT_EQ(rows, (std::vector<DrivePerson>{viewerMe, bob, carl, ann}));
    // Without me, only roles and e-mails count; equal e-mails order neither way.
    EXPECT_TRUE(DrivePersonRules::listsBefore(bob, viewerMe, std::nullopt));
    // Two addresses that differ only in case count as equal. `std::sort` requires the comparison
    // to be false both ways for equals, or its behaviour is undefined.
    EXPECT_FALSE(DrivePersonRules::listsBefore(bob, {"b2", "bob@x.co", DriveRole::editor}, std::nullopt));
}

TEST(DriveAccessRules, VisibleActivityHidesOnlyEntriesOfTheHiddenDrives) {
    const UUID hidden = *UUID::parse("00000000-0000-4000-8000-000000000003");
    const UUID shown = *UUID::parse("00000000-0000-4000-8000-000000000004");
    std::vector<ActivityEntry> entries(3);
    entries[0].id = "team-wide";
    // This entry gets no drive id, so it belongs to no drive and stays whatever is hidden.
    entries[1].id = "hidden";
    entries[1].event.driveId = hidden;
    entries[2].id = "shown";
    entries[2].event.driveId = shown;
    auto ids = [](const std::vector<ActivityEntry>& kept) {
        std::vector<std::string> out;
        for (const auto& entry : kept) out.push_back(entry.id);
        return out;
    };
    EXPECT_EQ(ids(DriveAccessState::visibleActivity(entries, {hidden})),
              (std::vector<std::string>{"team-wide", "shown"}));
    // An empty set hides nothing, and the entries keep their order.
    EXPECT_EQ(ids(DriveAccessState::visibleActivity(entries, {})),
              (std::vector<std::string>{"team-wide", "hidden", "shown"}));
}

TEST(DriveAccessText, NumbersSizesAndProgress) {
    struct Case {
        std::string got, expected;
    };
    // Numbers round to one decimal and drop a zero after the point. Sizes use steps of 1000:
    // 999'960 bytes are 999.96 thousand, which rounds to 1000 and so moves up to 1 MB. In a
    // progress text both numbers share the total's unit.
    for (const auto& c : std::vector<Case>{
             {DriveAccessText::number(1.25), "1.3"},
             {DriveAccessText::number(0.04), "0"},
             {DriveAccessText::number(2), "2"},
             {DriveAccessText::number(0.3), "0.3"},
             {DriveAccessText::size(1'500'000'000), "1.5 GB"},
             {DriveAccessText::size(999), "999 bytes"},
             {DriveAccessText::size(-5), "-5 bytes"},
             // The unit is chosen after rounding, as on every screen.
             {DriveAccessText::size(999'960), "1 MB"},
             {DriveAccessText::size(1'000'000), "1 MB"},
             {DriveAccessText::size(2'000'000'000'000), "2 TB"},
             {DriveAccessText::progress(1'200'000'000, 3'400'000'000), "1.2 of 3.4 GB"},
             // Done never shows above the total.
             {DriveAccessText::progress(5'000'000'000, 3'000'000'000), "3 of 3 GB"},
             {DriveAccessText::progress(0, 0), "0 of 0 bytes"},
         })
        EXPECT_EQ(c.got, c.expected);
}

TEST(DriveAccessText, WarningsAndExplanations) {
    EXPECT_EQ(DriveAccessText::unconfirmed("Plans", true),
              "Plans was private, but its drive list now says everyone can open it. It stays private on this "
              "computer until that's settled.");
    EXPECT_EQ(DriveAccessText::unconfirmed("Plans", false),
              "Who can open Plans couldn't be confirmed: Tarnu's service says it's private, but its drive list "
              "doesn't. New files wait here until that's settled.");
    // Without a reason the sentence ends at once. With one, a colon follows and the reason brings
    // its own full stop.
    EXPECT_EQ(DriveAccessText::couldntFinish("Plans", std::nullopt), "Couldn't finish making Plans private.");
    EXPECT_EQ(DriveAccessText::couldntFinish("Plans", "The connection dropped."),
              "Couldn't finish making Plans private: The connection dropped.");
    // When the size isn't known the text says "everything on Plans" instead of leaving a gap, and
    // with a size it names the 2.4 GB.
    EXPECT_EQ(DriveAccessText::makePrivate("Plans", "Design", std::nullopt),
              "Only the people you pick can open Plans. This computer re-encrypts everything on Plans in the "
              "background; until it's done, everyone in Design can still open it.");
    EXPECT_EQ(DriveAccessText::makePrivate("Plans", "Design", 2'400'000'000),
              "Only the people you pick can open Plans. This computer re-encrypts all 2.4 GB of Plans in the "
              "background; until it's done, everyone in Design can still open it.");
}

TEST(DriveAccessText, ForkTexts) {
    const auto three = restricted(std::vector<DrivePerson>{me, ann, bob});
    const auto one = restricted(std::vector<DrivePerson>{ann});
    // The same person with another role, to show that the roles are compared and not just the ids.
    auto changed = ann;
    changed.role = DriveRole::editor;
    const std::string keeps = "Keeps Plans's 3 people. Made instantly.";
    const std::string copy = "This makes a copy (2.4 GB), with its own key.";
    struct Case {
        DriveAccessState source;
        DriveAudience audience;
        // When this is empty, the text drops the brackets with the size.
        std::optional<std::int64_t> size;
        std::string text;
    };
    // Nothing is copied when the new audience matches the source, whether both are open or both
    // hold the same people and roles. Bob listed twice still makes 3 people. Any other pairing
    // needs a copy with its own key, also when an open drive is narrowed to one person.
    for (const auto& c : std::vector<Case>{
             // The same people in another order, repeats included.
             {three, DriveAudience::only({bob, me, ann, bob}), 2'400'000'000, keeps},
             {one, DriveAudience::only({ann}), std::nullopt, "Keeps Plans's person. Made instantly."},
             {restricted(std::nullopt), DriveAudience::only({}), std::nullopt,
              "Keeps Plans's 0 people. Made instantly."},
             // One role changed.
             {three, DriveAudience::only({me, changed, bob}), 2'400'000'000, copy},
             {DriveAccessState::open, DriveAudience::everyone(), 2'400'000'000, "Made instantly. Nothing is copied."},
             // A private source opened to everyone is copied.
             {three, DriveAudience::everyone(), 2'400'000'000, copy},
             {DriveAccessState::open, DriveAudience::only({ann}), std::nullopt, "This makes a copy, with its own key."},
         })
        EXPECT_EQ(DriveAccessText::fork("Plans", c.source, c.audience, c.size), c.text);
}

}  // namespace
}  // namespace tarnu::test
