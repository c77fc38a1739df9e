/*
 * Checks how a drive's catalog is read from catalog.json and its two journals, and how a save
 * takes the journals in. A save has two steps: rotate sets the journal aside as the saving file,
 * then replaceCatalog writes the new catalog and removes that file. The tests write journal lines
 * with putLine and dropLine and compare the resulting names as one string. The last test follows a
 * reader that keeps its copy and catches up from the journal.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "Tarnu/Store/CatalogJournal.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "tests/Tarnu/Store/StoreFixture.h"

namespace tarnu::test {
namespace {

// The number is padded with zeros to the twelve digits of the last group, so 3 ends in
// 000000000003. A negative number would put a minus sign there and give no valid id to
// dereference.
UUID idOf(int n) { return *UUID::parse(fmt::format("00000000-0000-4000-8000-{:012}", n)); }

// The date is fixed so that the same number and name give the same journal line each time, which
// the text comparisons after rotate depend on.
DriveEntry entryOf(int n, std::string name) {
    return DriveEntry::newFile(idOf(n), std::move(name), std::nullopt, date("2026-01-02T03:04:05Z"));
}

std::string put(int n, const std::string& name) { return *CatalogJournal::putLine(entryOf(n, name)); }
std::string drop(int n) { return CatalogJournal::dropLine(idOf(n)); }

// Each name is followed by a space, so the string shows order and number together, and an empty
// catalog gives an empty string that differs from "unreadable".
std::string namesOf(const std::vector<DriveEntry>& entries) {
    std::string names;
    for (const auto& entry : entries) names += entry.name + " ";
    return names;
}

class CatalogJournalTest : public StoreTest {
  protected:
    std::filesystem::path saving() const { return driveFolder() / "catalog.journal.saving"; }
    std::filesystem::path journal() const { return driveFolder() / "catalog.journal"; }
    // A failed ASSERT in here leaves only this function, not the test that called it.
    void seed(std::vector<DriveEntry> entries) { ASSERT_TRUE(DriveCatalog{std::move(entries)}.save(DriveScope::main)); }
    std::string loaded() const {
        auto catalog = DriveCatalog::load(DriveScope::main);
        return catalog ? namesOf(catalog->entries) : "unreadable";
    }
};

// catalog.json, then the set-aside journal of a save under way, then the
// journal; each file's replay ends at a line cut short or one that does not
// read, the next file's lines still applied.
TEST_F(CatalogJournalTest, ReadersApplyTheJournalsInOrder) {
    struct Case {
        const char* what;
        std::string saving, journal, expected;
    };
    // In the second case the set-aside lines turn a and b into a2 and c, then the journal adds d
    // and drops c, which leaves "a2 d ". A put for a known id keeps its place in the order, while
    // a drop followed by a put moves the entry to the end.
    const std::vector<Case> cases = {
        {"no journal", "", "", "a b "},
        {"renamed, removed, added", put(1, "a2") + drop(2) + put(3, "c"), put(4, "d") + drop(3), "a2 d "},
        {"removed and made again goes last", drop(1) + put(1, "a"), "", "b a "},
        {"a line cut short ends its file", put(3, "c") + R"({"put":{"fileId":)", put(4, "d"), "a b c d "},
        {"a line that does not read ends its file", "",
         R"({"what":1})"
         "\n" +
             put(3, "c"),
         "a b "},
        {"the journal alone", "", drop(1) + put(2, "b2"), "b2 "},
    };
    for (const auto& c : cases) {
        seed({entryOf(1, "a"), entryOf(2, "b")});
        // Lines left by the case before would be replayed too. An empty string in a case means
        // that the file is absent, not that it is empty.
        std::filesystem::remove(saving());
        std::filesystem::remove(journal());
        if (!c.saving.empty()) writeText(saving(), c.saving);
        if (!c.journal.empty()) writeText(journal(), c.journal);
        EXPECT_EQ(loaded(), c.expected) << c.what;
    }
}

TEST_F(CatalogJournalTest, SavesTakeTheJournalsInAndAFailedSaveKeepsBoth) {
    seed({entryOf(1, "a")});
    writeText(journal(), put(2, "b"));
    ASSERT_TRUE(CatalogJournal::rotate(DriveScope::main));
    EXPECT_FALSE(std::filesystem::exists(journal()));
    EXPECT_EQ(readText(saving()), put(2, "b"));
    // The save failed; later lines (after one cut short) join the batch.
    writeText(saving(), put(2, "b") + R"({"put":)");
    writeText(journal(), put(3, "c"));
    ASSERT_TRUE(CatalogJournal::rotate(DriveScope::main));
    // The half line has to go before the new lines are joined on. Otherwise c would be glued to it
    // and lost, as replay ends at a line that does not read.
    EXPECT_EQ(readText(saving()), put(2, "b") + put(3, "c"));
    EXPECT_EQ(loaded(), "a b c ");

    ASSERT_TRUE(CatalogJournal::replaceCatalog(DriveScope::main,
                                               DriveCatalog{{entryOf(1, "a"), entryOf(2, "b"), entryOf(3, "c")}}));
    // The new catalog already contains b and c, so the set-aside lines have done their work.
    EXPECT_FALSE(std::filesystem::exists(saving()));
    EXPECT_EQ(loaded(), "a b c ");
}

// A copy kept by a reader is current while the files are; lines added to
// the journal are read alone, anything else makes it read again.
TEST_F(CatalogJournalTest, AKeptCopyFollowsTheJournal) {
    seed({entryOf(1, "a")});
    writeText(journal(), put(2, "b"));
    auto files = CatalogFiles::open(DriveScope::main);
    ASSERT_TRUE(files);
    auto copy = files->read();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(files->unchanged());

    // Adds one whole line and the beginning of another. The drop takes effect at once, while the
    // unfinished line is left for a later read.
    std::ofstream(journal(), std::ios::app) << drop(1) << R"({"put":{)";
    EXPECT_FALSE(files->unchanged());
    ASSERT_TRUE(files->readMore(*copy));
    EXPECT_EQ(namesOf(copy->entries), "b ");
    // Completes the half line from above. It is now valid JSON but not a drive entry, so the put
    // for c behind it must not be applied.
    std::ofstream(journal(), std::ios::app) << R"("x":1}})"
                                               "\n"
                                            << put(3, "c");
    ASSERT_TRUE(files->readMore(*copy));
    EXPECT_EQ(namesOf(copy->entries), "b ") << "the line that does not read ends the journal, as for a new reader";
    EXPECT_EQ(loaded(), "b ");
    // Having stopped at a bad line still counts as up to date, so the reader does not go over the
    // same bytes again while the files stay as they are.
    EXPECT_TRUE(files->unchanged());

    ASSERT_TRUE(CatalogJournal::rotate(DriveScope::main));
    EXPECT_FALSE(files->unchanged());
    EXPECT_FALSE(files->readMore(*copy)) << "a save began: read again";
}

}  // namespace
}  // namespace tarnu::test
