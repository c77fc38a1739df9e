/*
 * Pins down the drive catalogue: its exact JSON text, what decoding accepts or refuses, the keys,
 * cache names and paths derived from entries, and saving and loading through a DriveScope. One
 * fully filled entry and one folder serve as the common sample, both as a value and as golden
 * text. Decoding throws StoreError on faulty input, whereas load turns the same faults into an
 * empty result.
 */
#include <gtest/gtest.h>

#include "Tarnu/Store/DriveCatalog.h"
#include "tests/Tarnu/Store/StoreFixture.h"

namespace tarnu {
namespace {

using nlohmann::json;
using test::date;
using test::uuid;

const UUID fileId = uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF");
const UUID access = uuid("0E984725-C51C-4BF4-9960-E1C80E27ABA0");
const UUID contentId = uuid("11111111-2222-4333-8444-555555555555");
const UUID folderId = uuid("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");

// Sets the optional fields too, so the golden text covers them. The name holds a slash to show the
// escaping.
DriveEntry uploadedEntry() {
    DriveEntry e;
    e.fileId = fileId;
    e.name = "Report/Q1.pdf";
    e.parentId = folderId;
    // Larger than 4,294,967,295, so a size squeezed into 32 bits would not survive the round trip.
    e.size = 5'000'000'000;
    e.version = 3;
    e.state = DriveEntry::State::uploaded;
    e.created = date("2024-03-05T07:08:09Z");
    e.modified = date("2024-03-06T00:00:00Z");
    e.chunkSize = 4'194'304;
    e.url = "https://bucket.example.com/v/x?sig=1";
    e.urlExpires = date("2024-03-13T00:00:00Z");
    e.contentId = contentId;
    e.replacedContentIds = std::vector<UUID>{fileId, access};
    e.keyVersion = 2;
    e.keyScope = "restricted";
    e.keyAccess = access;
    e.rechunk = DriveEntry::Rechunk{fileId, contentId, date("2024-03-07T01:02:03Z")};
    return e;
}

// Compared byte for byte, so layout counts: sorted keys, two-space indents, a space before each
// colon, escaped slashes, upper-case ids and no newline at the end. Fields without a value are
// left out, as the folder entry shows, which has neither parentId nor url.
const char* goldenCatalog = R"({
  "entries" : [
    {
      "chunkSize" : 4194304,
      "contentId" : "11111111-2222-4333-8444-555555555555",
      "created" : "2024-03-05T07:08:09Z",
      "fileId" : "6F9619FF-8B86-D011-B42D-00C04FC964FF",
      "keyAccess" : "0E984725-C51C-4BF4-9960-E1C80E27ABA0",
      "keyScope" : "restricted",
      "keyVersion" : 2,
      "modified" : "2024-03-06T00:00:00Z",
      "name" : "Report\/Q1.pdf",
      "parentId" : "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE",
      "rechunk" : {
        "at" : "2024-03-07T01:02:03Z",
        "from" : "6F9619FF-8B86-D011-B42D-00C04FC964FF",
        "to" : "11111111-2222-4333-8444-555555555555"
      },
      "replacedContentIds" : [
        "6F9619FF-8B86-D011-B42D-00C04FC964FF",
        "0E984725-C51C-4BF4-9960-E1C80E27ABA0"
      ],
      "size" : 5000000000,
      "state" : "uploaded",
      "url" : "https:\/\/bucket.example.com\/v\/x?sig=1",
      "urlExpires" : "2024-03-13T00:00:00Z",
      "version" : 3
    },
    {
      "chunkSize" : 0,
      "created" : "2024-03-05T07:08:09Z",
      "fileId" : "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE",
      "modified" : "2024-03-05T07:08:09Z",
      "name" : "Docs",
      "size" : 0,
      "state" : "folder",
      "version" : 1
    }
  ]
})";

DriveCatalog goldenValue() {
    return DriveCatalog{
        {uploadedEntry(), DriveEntry::newFolder(folderId, "Docs", std::nullopt, date("2024-03-05T07:08:09Z"))}};
}

TEST(DriveCatalogFormat, GoldenTextAndBack) {
    // Both directions are checked against fixed data. A round trip alone would also pass if
    // encoder and decoder changed together, and catalogues already written would then stop
    // reading.
    EXPECT_EQ(goldenValue().encode(), goldenCatalog);
    EXPECT_EQ(DriveCatalog::decode(json::parse(goldenCatalog)), goldenValue());
}

// A null field reads like an absent one, ids read in either case, and the unknown key "future" is
// ignored. The remaining values are what newFile sets by itself, so the two entries can be
// compared whole.
TEST(DriveCatalogFormat, NullAndLowerCaseReadLikeTheWrittenForm) {
    auto entry = json::parse(R"({"fileId":"6f9619ff-8b86-d011-b42d-00c04fc964ff","name":"a","parentId":null,
        "size":0,"version":1,"state":"writing","created":"2024-03-05T07:08:09Z",
        "modified":"2024-03-05T07:08:09Z","chunkSize":1048576,"url":null,"future":{"x":1}})");
    auto read = entry.get<DriveEntry>();
    EXPECT_EQ(read, DriveEntry::newFile(fileId, "a", std::nullopt, date("2024-03-05T07:08:09Z")));
    // Null is accepted when reading but not written back; the key disappears instead.
    EXPECT_FALSE(json(read).contains("parentId"));
}

TEST(DriveCatalogFormat, AnyFaultyEntryMakesTheWholeCatalogueUnreadable) {
    auto valid = json::parse(goldenCatalog);
    struct Case {
        const char* what;
        std::function<void(json&)> spoil;
    };
    // Each row breaks one field of an otherwise valid first entry. The second entry stays intact,
    // and decoding must still throw rather than return the part that reads.
    for (auto& [what, spoil] : std::initializer_list<Case>{
             {"unknown state", [](json& e) { e["state"] = "stale"; }},
             {"missing name", [](json& e) { e.erase("name"); }},
             {"null version", [](json& e) { e["version"] = nullptr; }},
             {"negative size", [](json& e) { e["size"] = -1; }},
             {"fractional size", [](json& e) { e["size"] = 1.5; }},
             {"fractional second", [](json& e) { e["modified"] = "2024-03-06T00:00:00.250Z"; }},
             {"numeric date", [](json& e) { e["created"] = 731000000; }},
             {"bad parent", [](json& e) { e["parentId"] = "folder"; }},
             {"bad replaced id", [](json& e) { e["replacedContentIds"] = json::array({"x"}); }},
             {"rechunk without at", [](json& e) { e["rechunk"].erase("at"); }},
             {"negative chunk size", [](json& e) { e["chunkSize"] = -4; }},
         }) {
        // A fresh copy for each row, because the changes would otherwise add up and a later row
        // could pass through an earlier fault.
        auto document = valid;
        spoil(document["entries"][0]);
        EXPECT_THROW(DriveCatalog::decode(document), StoreError) << what;
    }
    // A missing "entries" list is an error too, not an empty catalogue.
    EXPECT_THROW(DriveCatalog::decode(json::object()), StoreError);
}

// Dates of other computers' catalogue times that the clock cannot hold are
// held to its ends, so the entry and the whole catalogue still read; text
// that is no date still fails.
TEST(DriveCatalogFormat, DatesTheClockCannotHoldReadAtItsEnds) {
    // With 64-bit nanosecond ticks the clock ends about 9,223,372,036.85 seconds either side of
    // 1970, so these are the last whole seconds it can hold.
    const auto earliest = std::chrono::system_clock::time_point(std::chrono::seconds(-9'223'372'036));
    const auto latest = std::chrono::system_clock::time_point(std::chrono::seconds(9'223'372'036));
    auto document = json::parse(goldenCatalog);
    // A reference into the document: what is assigned here stays in place for the decoding calls
    // further down.
    auto& entry = document["entries"][0];
    entry["created"] = "1600-02-29T00:00:00Z";
    entry["modified"] = "3000-02-28T12:00:00+02:00";
    // One second past the latest value, which is 23:47:16. The rechunk time below is likewise one
    // second before the earliest, 00:12:44, so both limits are tested right at the edge.
    entry["urlExpires"] = "2262-04-11T23:47:17Z";
    entry["rechunk"]["at"] = "1677-09-21T00:12:43Z";
    auto read = DriveCatalog::decode(document).entries.at(0);
    EXPECT_EQ(read.created, earliest);
    EXPECT_EQ(read.modified, latest);
    EXPECT_EQ(read.urlExpires, latest);
    EXPECT_EQ(read.rechunk->at, earliest);
    // The held values must themselves be writable as dates, or saving a catalogue read this way
    // would make it unreadable.
    EXPECT_EQ(DriveCatalog::decode(json::parse(DriveCatalog{{read}}.encode())).entries.at(0), read)
        << "written as dates that read back";
    // Being out of range does not excuse a malformed date: 1700 was no leap year, and month 13
    // fails in the year 3000 as well. Only "created" changes in this loop; the other far dates
    // still read, so the exception comes from it.
    for (const char* bad : {"1700-02-29T00:00:00Z", "3000-13-01T00:00:00Z", "+999-01-01T00:00:00Z", "30000-01-01"}) {
        entry["created"] = bad;
        EXPECT_THROW(DriveCatalog::decode(document), StoreError) << bad;
    }
}

TEST(DriveCatalogEntries, NewItemsStartAsTheFileSystemProgramMakesThem) {
    auto now = date("2024-03-05T07:08:09Z");
    auto file = DriveEntry::newFile(fileId, "x.txt", folderId, now);
    EXPECT_EQ(file.version, 1);
    EXPECT_EQ(file.size, 0u);
    EXPECT_EQ(file.chunkSize, 1'048'576);
    EXPECT_EQ(file.state, DriveEntry::State::writing);
    EXPECT_FALSE(file.contentId);
    EXPECT_FALSE(file.url);
    // The name alone decides this: a .DS_Store file starts as localOnly instead of writing.
    EXPECT_EQ(DriveEntry::newFile(fileId, ".DS_Store", std::nullopt, now).state, DriveEntry::State::localOnly);
    EXPECT_EQ(DriveEntry::newFolder(fileId, "f", std::nullopt, now).chunkSize, 0);
}

TEST(DriveCatalogEntries, StateTextsGoBothWays) {
    // The result is dereferenced unchecked, so these must be texts the parser knows. Matching is
    // exact, as the capitalised text below shows.
    for (auto text : {"writing", "pending", "uploaded", "deleting", "localOnly", "folder"})
        EXPECT_EQ(rawValue(*parseDriveEntryState(text)), text);
    EXPECT_FALSE(parseDriveEntryState("Writing"));
    EXPECT_FALSE(parseDriveEntryState("stale"));
}

TEST(DriveCatalogEntries, ObjectKeysAndCacheNames) {
    struct Case {
        std::optional<std::string> workspace;
        std::optional<UUID> contentId;
        std::optional<std::string> scope;
        std::optional<UUID> access;
        const char* objectKey;
        const char* cacheName;
    };
    // The content id, if set, replaces the file id in both names. A workspace adds its prefix with
    // its case kept, while ids are lower-cased. The "d/" part needs a workspace, the exact scope
    // "restricted" and an access together. The ".r" of the cache name depends on the scope only,
    // so the row without an access has the plain object key and still ends in ".r".
    for (auto& c : std::initializer_list<Case>{
             {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "v/6f9619ff-8b86-d011-b42d-00c04fc964ff",
              "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
             {std::nullopt, std::nullopt, "restricted", access, "v/6f9619ff-8b86-d011-b42d-00c04fc964ff",
              "6f9619ff-8b86-d011-b42d-00c04fc964ff.r"},
             {"ws1", std::nullopt, "restricted", access,
              "workspaces/ws1/d/0e984725-c51c-4bf4-9960-e1c80e27aba0/v/6f9619ff-8b86-d011-b42d-00c04fc964ff",
              "6f9619ff-8b86-d011-b42d-00c04fc964ff.r"},
             {"ws1", std::nullopt, "restricted", std::nullopt, "workspaces/ws1/v/6f9619ff-8b86-d011-b42d-00c04fc964ff",
              "6f9619ff-8b86-d011-b42d-00c04fc964ff.r"},
             {"ws1", std::nullopt, "team", access, "workspaces/ws1/v/6f9619ff-8b86-d011-b42d-00c04fc964ff",
              "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
             {"WS-Mixed", contentId, "drive", std::nullopt,
              "workspaces/WS-Mixed/v/11111111-2222-4333-8444-555555555555", "11111111-2222-4333-8444-555555555555"},
             {"ws1", contentId, "Restricted", access, "workspaces/ws1/v/11111111-2222-4333-8444-555555555555",
              "11111111-2222-4333-8444-555555555555"},
         }) {
        DriveEntry e = DriveEntry::newFile(fileId, "x", std::nullopt, {});
        e.contentId = c.contentId;
        e.keyScope = c.scope;
        e.keyAccess = c.access;
        EXPECT_EQ(e.objectKey(c.workspace), c.objectKey);
        EXPECT_EQ(e.cacheName(), c.cacheName);
    }
}

// An https link is handed out unchanged; the same entry with an http link gives none, although its
// url field is set.
TEST(DriveCatalogEntries, OnlySafeLinksAreFollowed) {
    auto e = uploadedEntry();
    EXPECT_EQ(e.downloadURL(), e.url);
    e.url = "http://bucket.example.com/v/x";
    EXPECT_FALSE(e.downloadURL());
}

// The path is built by following parentId upwards and putting each name in front. A parent that is
// not found ends the walk, so the orphaned B becomes the top and the path is "B/x.txt".
TEST(DriveCatalogPaths, WalkStopsAtMissingParentsAndLoops) {
    auto a = DriveEntry::newFolder(uuid("A0000000-0000-4000-8000-000000000000"), "A", std::nullopt, {});
    auto b = DriveEntry::newFolder(uuid("B0000000-0000-4000-8000-000000000000"), "B", a.fileId, {});
    auto c = DriveEntry::newFile(uuid("C0000000-0000-4000-8000-000000000000"), "x.txt", b.fileId, {});
    EXPECT_EQ(DriveCatalog::path(c, {a, b, c}), "A/B/x.txt");
    EXPECT_EQ(DriveCatalog::path(a, {a, b, c}), "A");

    auto orphan = b;
    orphan.parentId = uuid("D0000000-0000-4000-8000-000000000000");
    EXPECT_EQ(DriveCatalog::path(c, {a, orphan, c}), "B/x.txt");

    auto looped = a;
    // A and B are now each other's parent. The walk from x.txt takes B, then A, then meets B again
    // and stops, which gives the same path as without the loop.
    looped.parentId = b.fileId;
    EXPECT_EQ(DriveCatalog::path(c, {looped, b, c}), "A/B/x.txt");

    // The first entry with an id wins.
    auto shadow = b;
    shadow.name = "Shadow";
    EXPECT_EQ(DriveCatalog::path(c, {a, b, shadow, c}), "A/B/x.txt");
}

// Another computer's tree deeper than PATH_MAX: its paths count as unsafe.
TEST(DriveCatalogPaths, PathLongerThanPathMaxIsNone) {
    std::vector<DriveEntry> entries;
    std::optional<UUID> parent;
    // Each level uses 99 bytes and a slash, and hangs below the entry added just before it.
    for (int level = 0; level < 45; ++level) {
        entries.push_back(DriveEntry::newFolder(UUID::random(), std::string(99, 'n'), parent, {}));
        parent = entries.back().fileId;
    }
    // 40 folders make 3999 bytes with their slashes.
    auto fits = DriveEntry::newFile(UUID::random(), std::string(96, 'f'), entries[39].fileId, {});
    auto over = DriveEntry::newFile(UUID::random(), std::string(97, 'f'), entries[39].fileId, {});
    // Built once for the two calls that follow; path also accepts the entries themselves, as the
    // last check does.
    auto lookup = DriveCatalog::lookup(entries);
    // One more slash makes 4000, so 96 bytes of name reach exactly 4096, the longest path given.
    // With 97 it is 4097 and there is none. The deepest folder would need 45 * 100 - 1 = 4499.
    EXPECT_EQ(DriveCatalog::path(fits, lookup)->size(), 4096u);
    EXPECT_FALSE(DriveCatalog::path(over, lookup));
    EXPECT_FALSE(DriveCatalog::path(entries.back(), entries));
}

class DriveCatalogFile : public test::StoreTest {};

// Before the first save there is nothing to load, and that is no error. The file on disk must
// equal the golden text, in a folder named after the access in lower case.
TEST_F(DriveCatalogFile, SavesWholeAndLoadsBack) {
    DriveScope scope{access};
    EXPECT_FALSE(DriveCatalog::load(scope));
    goldenValue().save(scope);
    EXPECT_EQ(test::readText(driveFolder() / access.lowercased() / "catalog.json"), goldenCatalog);
    EXPECT_EQ(DriveCatalog::load(scope), goldenValue());
}

TEST_F(DriveCatalogFile, AnUnreadableFileIsNoCatalogue) {
    // Well-formed JSON with an incomplete entry; the second text below is cut off in the middle.
    // Neither may escape from load as an exception.
    test::writeText(*DriveScope::main.catalogURL(), R"({"entries":[{"fileId":"x"}]})");
    EXPECT_FALSE(DriveCatalog::load(DriveScope::main));
    test::writeText(*DriveScope::main.catalogURL(), R"({"entries":[)");
    EXPECT_FALSE(DriveCatalog::load(DriveScope::main));
}

TEST_F(DriveCatalogFile, AnEntryThatCannotBeEncodedLeavesTheOldFile) {
    goldenValue().save(DriveScope::main);
    auto bad = goldenValue();
    // A lone 0xFF byte is not valid UTF-8, so the JSON library refuses to write it. The save has
    // to absorb that without throwing and before it touches the file, so the earlier catalogue
    // still loads.
    bad.entries[0].name = "\xff";
    bad.save(DriveScope::main);
    EXPECT_EQ(DriveCatalog::load(DriveScope::main), goldenValue());
}

}  // namespace
}  // namespace tarnu
