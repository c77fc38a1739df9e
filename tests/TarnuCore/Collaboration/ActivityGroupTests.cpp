// Folding activity entries into lines and telling each line.

#include <gtest/gtest.h>

#include <cmath>

#include "TarnuCore/Collaboration/ActivityGroup.h"
#include "TarnuCore/Collaboration/TeamNotification.h"

namespace tarnu {
namespace {

using Kind = ActivityEvent::Kind;
using namespace std::chrono_literals;

// Entries in this file are dated at this instant or a few seconds or minutes after it, so the gap
// between two of them can be read straight off their offsets.
const Date ten = Date(std::chrono::seconds(1'714'557'600));  // 2024-05-01 10:00 UTC
// Both ids are dereferenced without a check, so the literals must stay well-formed UUIDs. They
// differ in their first byte alone, which is enough to make two drives.
const UUID driveA = *UUID::parse("0A5E1B2C-3D4E-4F50-8162-738495A6B7C8");
const UUID driveB = *UUID::parse("1B5E1B2C-3D4E-4F50-8162-738495A6B7C8");

// Builds one log entry without signing or storing anything. The defaults give a verified entry by
// u1 on driveA, so a test spells out just the property it varies. Passing std::nullopt for the
// drive makes an entry that belongs to no drive, as the team-level joins and role changes do.
ActivityEntry entry(std::string id, Kind kind, std::string path, Date at, Trust trust = Trust::verified,
                    std::string by = "u1", std::optional<UUID> drive = driveA,
                    std::optional<ActivityEvent::Details> details = std::nullopt) {
    ActivityEntry e;
    e.id = std::move(id);
    e.event.kind = kind;
    e.event.path = path;
    // The name is what follows the last slash: "Docs/one.txt" has its slash at 4, so the name
    // starts at 5 and is "one.txt". A path without a slash is its own name, and an empty path
    // gives an empty name.
    e.event.name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    e.event.by = std::move(by);
    e.event.at = at;
    e.event.driveId = drive;
    e.event.details = std::move(details);
    e.trust = trust;
    return e;
}

// Marks an entry as being about a folder and leaves the other details unset, which is what lets a
// sentence say "folders" or "items" in place of "files".
ActivityEvent::Details folder() {
    ActivityEvent::Details d;
    d.folder = true;
    return d;
}

// Stands in for the lookup from user id to display name that sentence() is given. An unknown id
// comes back with a leading question mark, so a sentence that asks for the wrong person shows that
// id in the failure.
std::string named(const std::string& id) { return id == "u1" ? "Ana" : id == "u2" ? "Bo" : "?" + id; }

// Each group as "count id", newest first.
std::vector<std::string> shape(const std::vector<ActivityGroup>& groups) {
    // The id in each string is that of the group's newest entry, so "3 c" says both how many were
    // folded and which entry leads.
    std::vector<std::string> out;
    for (const auto& g : groups) out.push_back(std::to_string(g.count()) + " " + g.id());
    return out;
}

// The entries are handed over out of order, so grouping has to sort by time first. The gaps are 4
// minutes each, 240 seconds: under a window of 300 they fold, under 200 they don't. The oldest and
// newest lie 480 seconds apart and still share a group at 300, so the window is measured between
// neighbours and not across the whole group.
TEST(ActivityGroupTest, foldsNeighboursWithinTheWindowOnly) {
    const std::vector<ActivityEntry> edits{entry("a", Kind::edit, "Docs/one.txt", ten),
                                           entry("c", Kind::edit, "Docs/three.txt", ten + 8min),
                                           entry("b", Kind::edit, "Docs/two.txt", ten + 4min)};
    auto five = ActivityGroup::group(edits, 300);
    ASSERT_EQ(shape(five), (std::vector<std::string>{"3 c"}));
    // A group carries the time of its newest entry.
    EXPECT_EQ(five[0].at(), ten + 8min);
    EXPECT_EQ(five[0].sentence(named), "Ana edited 3 files in Docs");
    EXPECT_EQ(shape(ActivityGroup::group(edits, 200)), (std::vector<std::string>{"1 c", "1 b", "1 a"}));
    EXPECT_TRUE(ActivityGroup::group({}, 300).empty());
    // A window that is not a number joins nothing.
    EXPECT_EQ(ActivityGroup::group(edits, std::nan("")).size(), 3u);
}

// Neighbours in these cases are at most 60 seconds apart while the window is 300, so a split is
// never caused by time. It has to come from the kind, person, drive, folder or trust of the
// entries.
TEST(ActivityGroupTest, whatKeepsEntriesApart) {
    struct Case {
        const char* name;
        std::vector<ActivityEntry> entries;
        std::vector<std::string> groups;
        // Left empty where a case is about the split alone, and the trust check is then skipped.
        std::optional<Trust> trust;  // of the first group
    };
    // A group grows only from its latest neighbour. In "no reaching back", c and a share kind,
    // person, drive and folder and are 120 seconds apart, yet b between them keeps them separate.
    // Trust splits verified from unconfirmed, but unconfirmed and unreadable may fold, and the
    // group then reports unreadable, the weaker of the two.
    const std::vector<Case> cases{
        {"equal times: greater id first",
         {entry("a", Kind::edit, "Docs/x", ten), entry("b", Kind::edit, "Docs/y", ten)},
         {"2 b"},
         Trust::verified},
        {"another kind between",
         {entry("a", Kind::edit, "Docs/x", ten), entry("b", Kind::remove, "Docs/y", ten + 1min),
          entry("c", Kind::edit, "Docs/z", ten + 2min)},
         {"1 c", "1 b", "1 a"},
         std::nullopt},
        {"joins at the same second stand alone",
         {entry("a", Kind::join, "", ten, Trust::service, "u1", std::nullopt),
          entry("b", Kind::join, "", ten, Trust::service, "u1", std::nullopt)},
         {"1 b", "1 a"},
         std::nullopt},
        {"verified never with unconfirmed",
         {entry("a", Kind::edit, "Docs/x", ten), entry("b", Kind::edit, "Docs/y", ten + 1min, Trust::unconfirmed)},
         {"1 b", "1 a"},
         Trust::unconfirmed},
        {"unconfirmed with unreadable, the weaker shown",
         {entry("a", Kind::edit, "Docs/x", ten, Trust::unreadable),
          entry("b", Kind::edit, "Docs/y", ten + 1min, Trust::unconfirmed)},
         {"2 b"},
         Trust::unreadable},
        {"two drives",
         {entry("a", Kind::edit, "Docs/x", ten),
          entry("b", Kind::edit, "Docs/y", ten + 1min, Trust::verified, "u1", driveB)},
         {"1 b", "1 a"},
         std::nullopt},
        {"a drive and none",
         {entry("a", Kind::edit, "Docs/x", ten),
          entry("b", Kind::edit, "Docs/y", ten + 1min, Trust::verified, "u1", std::nullopt)},
         {"1 b", "1 a"},
         std::nullopt},
        {"two people",
         {entry("a", Kind::edit, "Docs/x", ten), entry("b", Kind::edit, "Docs/y", ten + 1min, Trust::verified, "u2")},
         {"1 b", "1 a"},
         std::nullopt},
        {"two folders",
         {entry("a", Kind::edit, "Docs/x", ten), entry("b", Kind::edit, "Notes/y", ten + 1min)},
         {"1 b", "1 a"},
         std::nullopt},
        {"no reaching back",
         {entry("a", Kind::edit, "Docs/x", ten), entry("b", Kind::edit, "Notes/y", ten + 1min),
          entry("c", Kind::edit, "Docs/z", ten + 2min)},
         {"1 c", "1 b", "1 a"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto groups = ActivityGroup::group(c.entries, 300);
        EXPECT_EQ(shape(groups), c.groups) << c.name;
        // Groups come newest first, so front() is the one led by the latest entry; in the verified
        // and unconfirmed case that is b, the unconfirmed one.
        if (c.trust) EXPECT_EQ(groups.front().trust(), *c.trust) << c.name;
    }
    // The newest of two equal times names the group.
    auto tie = ActivityGroup::group({entry("a", Kind::edit, "Docs/x", ten), entry("b", Kind::edit, "Top/y", ten)}, 300);
    // Both entries have the same time but different folders, so they stay apart, and the greater
    // id, b, comes first with its folder Top.
    EXPECT_EQ(tie.front().folderPath(), "Top");
    EXPECT_EQ(tie.front().sentence(named), "Ana edited y");
}

// These groups are built directly and not through group(), so nothing sorts or checks them.
// Entries must be written newest first by hand.
TEST(ActivityGroupTest, sentences) {
    // Lets a case set one field on otherwise blank details inside the initializer list.
    auto details = [](auto fill) {
        ActivityEvent::Details d;
        fill(d);
        return d;
    };
    auto one = [](ActivityEntry e) { return ActivityGroup{{std::move(e)}}; };
    struct Case {
        ActivityGroup group;
        std::string sentence;
    };
    // The wording follows the contents: all files give "files", all folders "folders", a mix
    // "items". With no folder in the path the place is the drive, by name if the newest entry's
    // details hold one, else "the drive". A rename shows only the last part of the earlier path,
    // so "Docs/Old/old.txt" reads "old.txt". When a leave names another actor, `by` is the person
    // who left and `actor` the one who removed them. Missing details fall back to a vaguer phrase.
    const std::vector<Case> cases{
        {ActivityGroup{{entry("b", Kind::add, "b.txt", ten + 1s, Trust::verified, "u1", driveA,
                              details([](auto& d) { d.drive = "Design"; })),
                        entry("a", Kind::add, "a.txt", ten)}},
         "Ana added 2 files to Design"},
        {ActivityGroup{{entry("b", Kind::add, "b.txt", ten + 1s), entry("a", Kind::add, "a.txt", ten)}},
         "Ana added 2 files to the drive"},
        {ActivityGroup{{entry("c", Kind::add, "Docs/c", ten + 2s, Trust::verified, "u1", driveA, folder()),
                        entry("b", Kind::add, "Docs/b", ten + 1s), entry("a", Kind::add, "Docs/a", ten)}},
         "Ana added 3 items to Docs"},
        {ActivityGroup{{entry("b", Kind::remove, "Docs/b", ten + 1s, Trust::verified, "u1", driveA, folder()),
                        entry("a", Kind::remove, "Docs/a", ten, Trust::verified, "u1", driveA, folder())}},
         "Ana deleted 2 folders in Docs"},
        {one(entry("a", Kind::add, "Docs/a.txt", ten)), "Ana added a.txt"},
        {one(entry("a", Kind::edit, "Docs/a.txt", ten)), "Ana edited a.txt"},
        {one(entry("a", Kind::move, "a.txt", ten)), "Ana moved a.txt to the top of the drive"},
        {one(entry("a", Kind::move, "Docs/a.txt", ten)), "Ana moved a.txt to Docs"},
        {one(entry("a", Kind::rename, "Docs/new.txt", ten, Trust::verified, "u1", driveA,
                   details([](auto& d) { d.from = "Docs/Old/old.txt"; }))),
         "Ana renamed old.txt to new.txt"},
        {one(entry("a", Kind::rename, "Docs/new.txt", ten)), "Ana renamed a file to new.txt"},
        {ActivityGroup{{entry("b", Kind::rename, "Docs/b", ten + 1s), entry("a", Kind::rename, "Docs/a", ten)}},
         "Ana renamed 2 files in Docs"},
        {one(entry("a", Kind::restore, "Docs/a.txt", ten)), "Ana brought back a.txt"},
        {one(entry("a", Kind::versionRestore, "Docs/a.txt", ten)), "Ana restored a.txt to an earlier version"},
        {one(entry("a", Kind::fork, "Design 2", ten, Trust::verified, "u1", driveA,
                   details([](auto& d) { d.source = "Design"; }))),
         "Ana forked Design as Design 2"},
        {one(entry("a", Kind::fork, "Design 2", ten)), "Ana forked a drive as Design 2"},
        {one(entry("a", Kind::driveCreate, "Design", ten)), "Ana made the drive Design"},
        {one(entry("a", Kind::driveDelete, "Design", ten)), "Ana deleted the drive Design"},
        {one(entry("a", Kind::join, "", ten)), "Ana joined"},
        {one(entry("a", Kind::leave, "", ten)), "Ana left"},
        {one(entry("a", Kind::leave, "", ten, Trust::service, "u1", std::nullopt,
                   details([](auto& d) { d.actor = "u2"; }))),
         "Bo removed Ana"},
        {one(entry("a", Kind::role, "", ten, Trust::service, "u1", std::nullopt,
                   details([](auto& d) { d.role = "admin"; }))),
         "Ana is now an admin"},
        {one(entry("a", Kind::role, "", ten, Trust::service, "u1", std::nullopt,
                   details([](auto& d) { d.role = "viewer"; }))),
         "Ana is now a viewer"},
        {one(entry("a", Kind::role, "", ten, Trust::service, "u1", std::nullopt,
                   details([](auto& d) { d.role = "owner"; }))),
         "Ana is now the owner"},
        {one(entry("a", Kind::role, "", ten)), "Ana is now in another role"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.group.sentence(named), c.sentence);
}

// The first argument is the person's name and the second the place. The `added` sentence leaves
// the person out, so a new kind has to decide for itself which of the two it uses.
TEST(ActivityGroupTest, notificationSentences) {
    using NKind = TeamNotification::Kind;
    const std::vector<std::pair<NKind, std::string>> cases{
        {NKind::mention, "Ana mentioned you in Field notes"},
        {NKind::reply, "Ana replied to you in Field notes"},
        {NKind::comment, "Ana commented on your file in Field notes"},
        {NKind::team, "Ana mentioned @team in Field notes"},
        {NKind::inviteAccepted, "Ana accepted your invite to Field notes"},
        {NKind::added, "You're in Field notes"},
    };
    for (const auto& [kind, sentence] : cases) {
        // Nothing but the kind is set, so the sentence may depend on the kind and the two
        // arguments alone.
        TeamNotification notification;
        notification.kind = kind;
        EXPECT_EQ(notification.sentence("Ana", "Field notes"), sentence);
    }
}

}  // namespace
}  // namespace tarnu
