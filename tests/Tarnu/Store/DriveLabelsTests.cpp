/*
 * Pins how a picture or video kind is told from a file name, and how label entries are loaded,
 * saved and edited in labels.json. The kind cases call DriveLabels directly, while the other tests
 * work on the file in the fixture's drive folder. They change it through save, remove or setEntry
 * and read it back with load. Where a call should leave the file alone, the test compares inode
 * values, since a replaced file gets a new one.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "StoreFixture.h"
#include "Tarnu/Store/DriveLabels.h"

namespace tarnu::test {
namespace {

using Kind = DriveLabels::Kind;

// The extension chooses between photo and video, and only a photo can then become a screenshot, by
// the start of its name in either case. So "scan.mov" stays a video, "scandinavia.jpg" is a
// screenshot because it begins with "scan", and "My screenshot.png" is a plain photo. A name that
// is nothing but ".jpg" has no kind.
TEST(DriveLabelsKindTest, KindsFollowTheExtensionAndTheNameStart) {
    struct Case {
        const char* name;
        std::optional<Kind> kind;
    } cases[] = {
        {"README", std::nullopt},
        {"notes.xyzzy", std::nullopt},
        {"report.pdf", std::nullopt},
        {"IMG_2231.HEIC", Kind::photo},
        {"My screenshot.png", Kind::photo},
        {"Screen Shot 2019-05-04 at 10.22.31.png", Kind::screenshot},
        {"scan0004.jpg", Kind::screenshot},
        {"scandinavia.jpg", Kind::screenshot},
        {"SCREENSHOT.JPG", Kind::screenshot},
        {"clip.mov", Kind::video},
        {"stream.m2ts", Kind::video},
        {"scan.mov", Kind::video},
        {".jpg", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(DriveLabels::kind(c.name), c.kind) << c.name;
}

class DriveLabelsTest : public StoreTest {};

TEST_F(DriveLabelsTest, MissingOrBrokenFilesReadAsEmpty) {
    EXPECT_TRUE(DriveLabels::load().entries.empty());
    // Valid JSON, but the entry lacks its labels member, and that one entry makes the whole file
    // read as empty.
    writeText(driveFolder() / "labels.json", "{\"entries\": {\"k\": {\"text\": \"no labels\"}}}");
    EXPECT_TRUE(DriveLabels::load().entries.empty());
    writeText(driveFolder() / "labels.json", "not json");
    EXPECT_TRUE(DriveLabels::load().entries.empty());
}

TEST_F(DriveLabelsTest, TextIsWrittenOnlyWhenPresent) {
    DriveLabels labels;
    labels.entries["aaaaaaaa-0000-4000-8000-000000000001"] = {{"beach", "sky"}, "SALE"};
    // With no text and no labels, this entry would show up as "null" in the file if the missing
    // text were written out.
    labels.entries["aaaaaaaa-0000-4000-8000-000000000002"] = {{}, std::nullopt};
    labels.save();
    auto text = readText(driveFolder() / "labels.json");
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_EQ(DriveLabels::load(), labels);
    EXPECT_TRUE(labels.entries["aaaaaaaa-0000-4000-8000-000000000002"].isEmpty());
    EXPECT_TRUE((DriveLabels::Entry{{}, ""}).isEmpty());
}

TEST_F(DriveLabelsTest, RemoveWritesOnlyWhenSomethingWent) {
    auto kept = uuid("AAAAAAAA-0000-4000-8000-000000000001");
    DriveLabels labels;
    labels.entries[DriveLabels::key(kept)] = {{"cat"}, std::nullopt};
    // Upper-case keys are never found by readers.
    labels.entries["AAAAAAAA-0000-4000-8000-000000000009"] = {{"dog"}, std::nullopt};
    labels.save();
    auto before = inode(driveFolder() / "labels.json");
    // The id is looked up under its lower-case key, so the upper-case entry is not matched and the
    // file keeps its inode.
    DriveLabels::remove({uuid("aaaaaaaa-0000-4000-8000-000000000009")});
    EXPECT_EQ(inode(driveFolder() / "labels.json"), before);
    DriveLabels::remove({kept});
    EXPECT_NE(inode(driveFolder() / "labels.json"), before);
    EXPECT_EQ(DriveLabels::load().entries.size(), 1u);

    // The object in memory still holds both entries, since remove changed only the file, so the
    // count of one comes from keep.
    labels.keep({"AAAAAAAA-0000-4000-8000-000000000009"});
    EXPECT_EQ(labels.entries.size(), 1u);
}

// Uploads and the backfill set entries from worker threads of their own: no
// writer may drop another's entry by saving what it loaded before it.
TEST_F(DriveLabelsTest, EntriesSetFromSeveralThreadsAreAllKept) {
    constexpr int writers = 4, each = 15;
    {
        // The threads join when this block ends, so the load after it sees the file with every
        // writer finished.
        std::vector<std::jthread> threads;
        for (int writer = 0; writer < writers; ++writer)
            threads.emplace_back([writer] {
                for (int i = 0; i < each; ++i)
                    DriveLabels::setEntry(std::to_string(writer) + "-" + std::to_string(i), {{"label"}, std::nullopt});
            });
    }
    // The keys run from "0-0" to "3-14" without repeats, so 4 * 15 = 60 entries must be there, and
    // one lost update makes the count fall short.
    EXPECT_EQ(DriveLabels::load().entries.size(), std::size_t{writers * each});

    // Setting an entry to what it holds already writes nothing.
    auto before = inode(driveFolder() / "labels.json");
    DriveLabels::setEntry("0-0", {{"label"}, std::nullopt});
    EXPECT_EQ(inode(driveFolder() / "labels.json"), before);
}

}  // namespace
}  // namespace tarnu::test
