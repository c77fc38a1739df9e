#include <gtest/gtest.h>

#include <QCoreApplication>
#include <fstream>

#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Settings/Kit/CatalogStats.h"
#include "Tarnu/Store/CatalogJournal.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveLabels.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

using State = DriveEntry::State;

void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

DriveEntry entry(const std::string& name, State state, std::uint64_t size, std::optional<UUID> parent = std::nullopt) {
    DriveEntry made = state == State::folder ? DriveEntry::newFolder(UUID::random(), name, parent, {})
                                             : DriveEntry::newFile(UUID::random(), name, parent, {});
    made.state = state;
    made.size = size;
    return made;
}

class CatalogStatsTest : public ::testing::Test {
  protected:
    TemporaryFolder folder;
    std::filesystem::path catalog = folder.path() / "catalog.json";
    std::filesystem::path labels = folder.path() / "labels.json";

    // A folder named proxy in lower case, one file of each unfinished state,
    // two uploaded files (the second inside that folder), one deleting and
    // one local-only entry, and a file in the folder still being written.
    void writeCatalogue() {
        DriveCatalog made;
        auto proxy = entry("proxy", State::folder, 0);
        // Fields the figures do not need, lists and objects among them, are
        // passed over.
        auto uploaded = entry("a.mov", State::uploaded, 10);
        uploaded.replacedContentIds = std::vector{UUID::random()};
        uploaded.rechunk = DriveEntry::Rechunk{UUID::random(), UUID::random(), {}};
        uploaded.url = "https://example.com/a";
        made.entries = {proxy,
                        entry("writing.mov", State::writing, 5),
                        entry("pending.mov", State::pending, 7, proxy.fileId),
                        uploaded,
                        entry("b.mov", State::uploaded, 20, proxy.fileId),
                        entry("gone.mov", State::deleting, 40),
                        entry(".DS_Store", State::localOnly, 80)};
        write(catalog, made.encode());
    }
};

TEST_F(CatalogStatsTest, FiguresOfTheCatalogueAndTheLabels) {
    writeCatalogue();
    write(labels, R"({"entries": {
        "a": {"labels": ["beach", "sea"]},
        "b": {"labels": [], "text": ""},
        "c": {"labels": [], "text": "receipt 12.50"}}})");
    const CatalogStats stats = CatalogStats::load(catalog, labels);
    EXPECT_EQ(stats.uploadedFiles, 2);
    EXPECT_EQ(stats.uploadedBytes, 30u);
    // The pending file inside the folder adds nothing: only uploaded ones count.
    EXPECT_EQ(stats.proxyBytes, 20u);
    EXPECT_EQ(stats.pending, 2);
    EXPECT_EQ(stats.indexed, 5);
    EXPECT_EQ(stats.labelled, 2);
    EXPECT_TRUE(stats.updated.has_value());
    // Two reads of an unchanged drive are equal.
    EXPECT_EQ(CatalogStats::load(catalog, labels), stats);
}

// A file copied a moment ago is in the drive's journal until its batch is
// saved; it counts as waiting already.
TEST_F(CatalogStatsTest, FilesTheJournalKeepsCount) {
    writeCatalogue();
    write(folder.path() / "catalog.journal", *CatalogJournal::putLine(entry("copied.mov", State::pending, 3)));
    const CatalogStats stats = CatalogStats::load(catalog, std::nullopt);
    EXPECT_EQ(stats.pending, 3);
    EXPECT_EQ(stats.indexed, 6);
}

TEST_F(CatalogStatsTest, UnreadableInputsCountAsEmpty) {
    EXPECT_EQ(CatalogStats::load(std::nullopt, std::nullopt), CatalogStats{});
    EXPECT_EQ(CatalogStats::load(catalog, labels), CatalogStats{});  // neither file exists

    write(catalog, "{not json");
    write(labels, R"({"entries": {"a": {"text": "no labels list"}}})");
    CatalogStats broken = CatalogStats::load(catalog, labels);
    EXPECT_TRUE(broken.updated.has_value());  // read apart from decoding
    broken.updated.reset();
    EXPECT_EQ(broken, CatalogStats{});

    // One entry that does not read leaves no entries, never a partial count.
    write(catalog, R"({"entries": [{"fileId": "00000000-0000-4000-8000-000000000009", "name": "a",
                                    "size": 1, "state": "uploaded"}, {"name": "b"}]})");
    EXPECT_EQ(CatalogStats::load(catalog, std::nullopt).uploadedFiles, 0);
}

TEST_F(CatalogStatsTest, ReaderWritesOnAppearingAndOnlyChangesOnTicks) {
    ManualViewClock clock;
    ViewClock::setShared(&clock);
    writeCatalogue();
    std::vector<std::thread::id> readers;
    CatalogStatsReader reader(nullptr, [&] {
        readers.push_back(std::this_thread::get_id());
        return CatalogStats::load(catalog, labels);
    });
    int writes = 0;
    QObject::connect(&reader, &CatalogStatsReader::statsChanged, [&] { ++writes; });
    auto settle = [&](int reads) { ASSERT_TRUE(runUntil([&] { return reader.completedReads() == reads; })); };

    reader.appear();
    settle(1);
    EXPECT_EQ(writes, 1);  // written even though it equals nothing new
    EXPECT_EQ(reader.stats().uploadedFiles, 2);
    EXPECT_NE(readers.front(), std::this_thread::get_id());

    clock.advance(CatalogStatsReader::interval);
    settle(2);
    EXPECT_EQ(writes, 1);  // an unchanged catalogue is not written again

    DriveCatalog replaced;
    replaced.entries = {entry("c.mov", State::uploaded, 1)};
    const auto temporary = folder.path() / "catalog.new";
    write(temporary, replaced.encode());
    std::filesystem::last_write_time(temporary,
                                     std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
    std::filesystem::rename(temporary, catalog);
    clock.advance(CatalogStatsReader::interval);
    settle(3);
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(reader.stats().uploadedFiles, 1);

    // Off screen nothing reads.
    reader.disappear();
    clock.advance(CatalogStatsReader::interval * 3);
    drain();
    EXPECT_EQ(reader.completedReads(), 3);
    ViewClock::setShared(nullptr);
}

}  // namespace
}  // namespace tarnu::test
