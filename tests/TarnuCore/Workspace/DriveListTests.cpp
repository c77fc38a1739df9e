/*
 * Checks drive lists and drive names purely on values in memory; no object store takes part. The
 * list tests send hand-built drives through normalized(), encode() and decode(), or ask live() and
 * recentlyDeleted() for an order. Normalising puts the main drive at index 0, so a test that adds
 * one drive of its own finds it at index 1. The name tests pass a list or vector to static
 * Workspace functions, which check, invent or look up names against it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TarnuCore/Workspace/DriveList.h"
#include "TarnuCore/Workspace/Workspace.h"

namespace tarnu {
namespace {

using namespace std::chrono;
using Date = system_clock::time_point;

// Reads its arguments as UTC, so at(2024, 5, 1, 12) is 2024-05-01T12:00:00Z on any machine,
// whatever its time zone.
Date at(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0) {
    return sys_days(year_month_day(std::chrono::year(year), std::chrono::month(month), std::chrono::day(day))) +
           hours(hour) + minutes(minute) + seconds(second);
}

// Dereferences the parse result unchecked, so the text must be a well-formed UUID.
UUID id(const char* text) { return *UUID::parse(text); }

const WorkspaceID team{"T", false};

TEST(DriveList, FreshListIsWrittenExactly) {
    // Compared as text rather than as parsed JSON, so key order, spacing and left-out optional
    // keys all count. The workspace id has to turn up twice, on the list and on its drive.
    auto plaintext = toString(DriveList::initial().normalized({"abc", true}).encode());
    EXPECT_EQ(plaintext, R"({"drives":[{"created":"1970-01-01T00:00:00Z","id":"00000000-0000-4000-8000-000000000001",)"
                         R"("modified":"1970-01-01T00:00:00Z","name":"Tarnu","workspaceId":"abc"}],"format":1,)"
                         R"("workspaceId":"abc"})");
}

TEST(DriveList, WholeSecondsRestrictingAndOptionalsRoundTrip) {
    // The 700 ms are there to be lost: encoding writes 12:00:00Z, and decoding gives back exactly
    // noon, not the value set here.
    DriveInfo drive(id("aaaaaaaa-0000-4000-8000-00000000000a"), "Photos", std::nullopt,
                    at(2024, 5, 1, 12) + milliseconds(700));
    // False is stored by leaving the key out, just like an unset value, so a reader cannot tell
    // the two apart.
    drive.restricting = false;
    drive.icon = "star";
    DriveList list({drive});
    auto json = nlohmann::json::parse(toString(list.normalized(team).encode()));
    const auto& written = json["drives"][1];
    EXPECT_EQ(written["created"], "2024-05-01T12:00:00Z");
    EXPECT_FALSE(written.contains("restricting"));
    EXPECT_FALSE(written.contains("deleted"));
    // JSON holds ids in upper case whatever case they were parsed from; object keys use lower
    // case, as the ManifestKeys test shows.
    EXPECT_EQ(written["id"], "AAAAAAAA-0000-4000-8000-00000000000A");
    auto read = DriveList::decode(list.normalized(team).encode());
    EXPECT_EQ(read.drives[1].created, at(2024, 5, 1, 12));
    EXPECT_EQ(read.drives[1].icon, "star");

    drive.restricting = true;
    auto kept = nlohmann::json::parse(toString(DriveList({drive}).normalized(team).encode()));
    EXPECT_EQ(kept["drives"][1]["restricting"], true);
}

TEST(DriveList, DecodingRefusesWhatIsNotADriveList) {
    // A drive with nothing but its four required keys. It decodes without a workspaceId on the
    // drive or on the list, so the cases below fail for their own defect and not for that.
    const std::string good = R"({"created":"2024-05-01T12:00:00Z","id":"AAAAAAAA-0000-4000-8000-00000000000A",)"
                             R"("modified":"2024-05-01T12:00:00Z","name":"x"})";
    EXPECT_NO_THROW(DriveList::decode(toBytes(R"({"format":1,"drives":[)" + good + "]}")));
    // In turn: no format, no drives, no modified date, a malformed id, a fractional second, a day
    // that doesn't exist, dates out of range, two formats that are not integers, and text that
    // isn't JSON.
    for (std::string bad : {
             R"({"drives":[]})",
             R"({"format":1})",
             R"({"format":1,"drives":[{"id":"AAAAAAAA-0000-4000-8000-00000000000A","name":"x",)"
             R"("created":"2024-05-01T12:00:00Z"}]})",
             R"({"format":1,"drives":[{"id":"not-a-uuid","name":"x","created":"2024-05-01T12:00:00Z",)"
             R"("modified":"2024-05-01T12:00:00Z"}]})",
             R"({"format":1,"drives":[{"id":"AAAAAAAA-0000-4000-8000-00000000000A","name":"x",)"
             R"("created":"2024-05-01T12:00:00.5Z","modified":"2024-05-01T12:00:00Z"}]})",
             R"({"format":1,"drives":[{"id":"AAAAAAAA-0000-4000-8000-00000000000A","name":"x",)"
             R"("created":"2024-02-30T12:00:00Z","modified":"2024-05-01T12:00:00Z"}]})",
             // Beyond what the clock holds: bad data, not an overflow.
             R"({"format":1,"drives":[{"id":"AAAAAAAA-0000-4000-8000-00000000000A","name":"x",)"
             R"("created":"4048-03-13T00:00:00Z","modified":"0024-02-29T00:00:00Z"}]})",
             // Too large for an integer, so read as a float.
             R"({"format":111111111111111111111111111111,"drives":[]})",
             R"({"format":1.5,"drives":[]})",
             "not json",
         }) {
        // One exception type covers them all, even bad ids and dates, which are ordinary strings
        // to the JSON parser.
        EXPECT_THROW(DriveList::decode(toBytes(bad)), nlohmann::json::exception) << bad;
    }
}

TEST(DriveList, NormalisationRepairsTheMainDrive) {
    Date may = at(2024, 5, 1);
    DriveInfo gone(id("bbbbbbbb-0000-4000-8000-00000000000b"), "Old", std::nullopt, may, may);
    // The given list has no main drive, so normalising must add one in front of "Old", named
    // "Tarnu" and created at the epoch, and stamp the workspace id on the list and on the drive
    // already there.
    auto repaired = DriveList({gone}).normalized(team);
    ASSERT_EQ(repaired.drives.size(), 2u);
    EXPECT_TRUE(repaired.drives[0].isMain());
    EXPECT_EQ(repaired.drives[0].name, "Tarnu");
    EXPECT_EQ(repaired.drives[0].created, Date{});
    EXPECT_EQ(repaired.drives[1].workspaceId, "T");
    EXPECT_EQ(repaired.workspaceId, "T");

    // A main drive that is present is corrected, not replaced: deletion, fork origin and access
    // restriction are cleared, while name, icon and colour stay as the user set them.
    DriveInfo main = DriveInfo::main("Home");
    main.deleted = may;
    main.forkedFrom = gone.id;
    main.access = gone.id;
    main.restricting = true;
    main.icon = "house";
    main.color = "blue";
    auto fixed = DriveList({main}).normalized(team).drives.at(0);
    EXPECT_EQ(fixed.deleted, std::nullopt);
    EXPECT_EQ(fixed.forkedFrom, std::nullopt);
    EXPECT_EQ(fixed.access, std::nullopt);
    EXPECT_EQ(fixed.restricting, std::nullopt);
    EXPECT_EQ(fixed.name, "Home");
    EXPECT_EQ(fixed.icon, "house");
    EXPECT_EQ(fixed.color, "blue");
}

TEST(DriveList, LiveAndRecentlyDeletedOrders) {
    Date noon = at(2024, 5, 1, 12);
    // The names run against the expected order: "b" must come before "a", because the created
    // times are equal and id text starting 00 sorts before 0A.
    DriveInfo late(id("00000000-0000-4000-8000-0000000000ff"), "b", std::nullopt, noon);
    DriveInfo early(id("ffffffff-0000-4000-8000-000000000000"), "a", std::nullopt, noon);
    early.id.bytes[0] = 0x0A;  // same second: the id text decides
    // Before 1970, so its time is negative and must still sort as the earliest.
    DriveInfo old(id("cccccccc-0000-4000-8000-00000000000c"), "c", std::nullopt, at(1960, 1, 1));
    DriveInfo main = DriveInfo::main("Tarnu");
    // Created last of all, yet expected first: the main drive leads whatever its date.
    main.created = at(2030, 1, 1);
    auto live = DriveList({late, early, old, main}).live();
    ASSERT_EQ(live.size(), 4u);
    EXPECT_TRUE(live[0].isMain());
    EXPECT_EQ(live[1].name, "c");
    EXPECT_EQ(live[2].id, late.id);
    EXPECT_EQ(live[3].id, early.id);

    auto deletedOn = [&](unsigned day, const char* name) {
        DriveInfo drive(UUID::random(), name, std::nullopt, noon, at(2024, 5, day));
        return drive;
    };
    // Newest deletion first, and equal times keep list order, so "2" stays ahead of "2b". The ids
    // are random, so breaking the tie by id would fail in some runs.
    auto deleted =
        DriveList({deletedOn(3, "3"), deletedOn(1, "1"), deletedOn(2, "2"), deletedOn(2, "2b")}).recentlyDeleted();
    std::vector<std::string> names;
    for (const auto& drive : deleted) names.push_back(drive.name);
    EXPECT_THAT(names, ::testing::ElementsAre("3", "2", "2b", "1"));
}

TEST(DriveInfo, ManifestKeys) {
    UUID other = id("ABCDEF00-0000-4000-8000-00000000000A");
    // The main drive keeps the bare key when there is no workspace or the WorkspaceID flag is
    // true. With the flag false, as in team, even the main drive gets a path under workspaces/.
    EXPECT_EQ(DriveInfo::manifestKey(DriveInfo::mainId, std::nullopt), "manifest.enc");
    EXPECT_EQ(DriveInfo::manifestKey(DriveInfo::mainId, WorkspaceID{"k", true}), "manifest.enc");
    EXPECT_EQ(DriveInfo::manifestKey(DriveInfo::mainId, team),
              "workspaces/T/drives/00000000-0000-4000-8000-000000000001/manifest.enc");
    EXPECT_EQ(DriveInfo::manifestKey(other, std::nullopt), "drives/abcdef00-0000-4000-8000-00000000000a/manifest.enc");
    // No modified date is passed, so it takes the value of created.
    DriveInfo drive(other, "x", std::nullopt, Date{});
    EXPECT_EQ(drive.modified, drive.created);
    EXPECT_EQ(drive.manifestKey(), "drives/abcdef00-0000-4000-8000-00000000000a/manifest.enc");
}

// ---- names ----

TEST(DriveNames, CheckedName) {
    struct Case {
        std::string given;
        std::optional<std::string> stored;  // none: badName
    };
    // The limit counts characters, not bytes: each emoji takes four bytes, so 64 of them make 256
    // bytes and still pass, while a 65th is refused.
    std::string emoji64, letters64(64, 'a');
    for (int i = 0; i < 64; ++i) emoji64 += "\xF0\x9F\x98\x80";
    // Trimming comes before the checks, so a name of spaces counts as empty, and it covers the
    // wide space U+3000 too. Only the exact names "." and ".." are refused, not every name that
    // starts with a dot. The byte FF never occurs in valid UTF-8.
    std::vector<Case> cases = {
        {"  Photos \n", "Photos"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {letters64, letters64},
        {letters64 + "a", std::nullopt},
        {emoji64, emoji64},
        {emoji64 + "\xF0\x9F\x98\x80", std::nullopt},
        {"a/b", std::nullopt},
        {"a:b", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"...", "..."},
        {".hidden", ".hidden"},
        {"\xE3\x80\x80Wide space\xE3\x80\x80", "Wide space"},
        {"bad \xFF utf-8", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.stored) {
            EXPECT_EQ(Workspace::checkedName(c.given), *c.stored) << c.given;
        } else {
            EXPECT_THROW(Workspace::checkedName(c.given), WorkspaceError) << c.given;
        }
    }
    // The table above already proves that this name throws; here only the wording shown to the
    // user is pinned.
    try {
        Workspace::checkedName("a/b");
    } catch (const WorkspaceError& error) {
        EXPECT_STREQ(error.what(), "Drive names can't be empty, contain \"/\" or be longer than 64 characters.");
    }
}

// Each call draws a new id, so two drives made with the same name are different drives.
DriveInfo named(const std::string& name, bool deleted = false) {
    DriveInfo drive(UUID::random(), name, std::nullopt, at(2024, 1, 1));
    if (deleted) drive.deleted = at(2024, 2, 1);
    return drive;
}

TEST(DriveNames, ClashesIgnoreCaseAndCompositionButNotDeletedDrives) {
    std::vector<DriveInfo> drives = {DriveInfo::main("Tarnu"), named("Photos"), named("Caf\xC3\xA9"),
                                     named("Old", true)};
    // Asks on behalf of a new drive, so the exemption for a drive's own name can't hide a clash.
    // The error must carry the name as asked for, "photos" rather than the stored "Photos".
    auto clash = [&](const std::string& name) {
        try {
            Workspace::checkNameFree(named(name), drives);
            return false;
        } catch (const WorkspaceError& error) {
            EXPECT_EQ(error, WorkspaceError::nameTaken(name));
            return true;
        }
    };
    EXPECT_TRUE(clash("photos"));
    EXPECT_TRUE(clash("CAFE\xCC\x81"));  // decomposed accent, other case
    EXPECT_FALSE(clash("Old"));
    EXPECT_FALSE(clash("Photo"));
    // A drive never clashes with itself.
    EXPECT_NO_THROW(Workspace::checkNameFree(drives[1], drives));
}

TEST(DriveNames, UniqueAndForkNames) {
    DriveInfo photos = named("Photos");
    // "Photos copy" and "Photos copy 2" are both taken, so counting goes on to 3.
    DriveList list({DriveInfo::main("Tarnu"), photos, named("Photos copy"), named("Photos copy 2")});
    EXPECT_EQ(Workspace::forkName(photos, list), "Photos copy 3");
    // A copy name in other letter case also counts as taken, which pushes the fork on to 2.
    DriveList shouting({photos, named("photos COPY")});
    EXPECT_EQ(Workspace::forkName(photos, shouting), "Photos copy 2");
    EXPECT_EQ(Workspace::uniqueDriveName("Free", list.drives), "Free");
}

TEST(DriveNames, Find) {
    DriveInfo photos = named("Photos");
    DriveInfo other = named("x");
    // Bears another drive's id as its name, so one search text fits two drives.
    DriveInfo impostor = named(other.id.lowercased());
    DriveInfo gone = named("Gone", true);
    DriveList list({DriveInfo::main("Home"), photos, other, impostor, gone});
    EXPECT_EQ(Workspace::find(std::nullopt, list).name, "Home");
    EXPECT_EQ(Workspace::find(std::string(), list).name, "Home");
    EXPECT_EQ(Workspace::find("PHOTOS", list).id, photos.id);
    EXPECT_EQ(Workspace::find(photos.id.uppercased(), list).id, photos.id);
    // The name wins over the id: the upper-case id matches the impostor's name once case is
    // ignored, and that drive is returned rather than the one with the id.
    EXPECT_EQ(Workspace::find(other.id.uppercased(), list).id, impostor.id);
    EXPECT_THROW(Workspace::find("Gone", list), WorkspaceError);
    // Even a list without a main drive answers with one when no name is given.
    EXPECT_EQ(Workspace::find(std::nullopt, DriveList({photos})).id, DriveInfo::mainId);
    try {
        Workspace::find(" Nope", list);
    } catch (const WorkspaceError& error) {
        // The text is quoted untrimmed, hence the two spaces before Nope.
        EXPECT_STREQ(error.what(), "There's no drive called  Nope.");
    }
}

}  // namespace
}  // namespace tarnu
