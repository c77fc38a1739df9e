#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <unordered_map>

#include "Tarnu/Store/StoreJSON.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "support/SavedCatalog.h"
#include "tests/FileSystemExtension/VolumeTestSupport.h"

namespace tarnu::test {
namespace {

using State = DriveEntry::State;
using Mode = TarnuVolume::OpenMode;

// A volume that counts its saves of catalog.json and saves in batches.
class CatalogSavesTest : public VolumeOperationsTest {
  protected:
    std::vector<CatalogSave> saves;

    std::shared_ptr<TarnuVolume> loadBatching() {
        loadCounted();
        saves.clear();  // the save that ends loading
        return volume;
    }

    // Loads with every save counted, those of loading too.
    std::shared_ptr<TarnuVolume> loadCounted() {
        TarnuVolume::Options options;
        options.scope = scope;
        options.clock = clock;
        options.catalogSaved = [this](const CatalogSave& save) { saves.push_back(save); };
        std::filesystem::create_directories(folder.path() / "source");
        options.log = std::make_shared<RangeLog>(folder.path() / "source" / "ranges.log");
        volume = TarnuVolume::make(std::move(options));
        volume->batchCatalogSaves();
        return volume;
    }

    std::filesystem::path journalFile() const { return *scope.url("catalog.journal"); }

    // catalog.json alone, without the changes its journals keep.
    std::vector<DriveEntry> savedFile() const {
        auto document = StoreFiles::readJSON(*scope.catalogURL());
        return document ? DriveCatalog::decode(*document).entries : std::vector<DriveEntry>{};
    }
};

TEST_F(CatalogSavesTest, HundredFilesCreatedAndClosedMakeOneSave) {
    loadBatching();
    auto folderItem = create("photos", ItemType::directory);
    for (int i = 0; i < 100; ++i) writeFile(fmt::format("{:03}.jpg", i), fmt::format("bytes of {}", i), folderItem);
    EXPECT_TRUE(saves.empty()) << "nothing is saved before the batch ends";
    EXPECT_TRUE(savedFile().empty());
    EXPECT_EQ(saved().size(), 101u) << "readers see the changes the journal keeps";

    volume->flushCatalog();
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].stagedSynced, 100u) << "each closed file's staged copy is synced in the batch's one round";
    EXPECT_EQ(saves[0].entries, 101u);
    auto entries = saved();
    ASSERT_EQ(entries.size(), 101u);
    for (int i = 0; i < 100; ++i) {
        const auto& entry = entries[static_cast<std::size_t>(i) + 1];
        EXPECT_EQ(entry.name, fmt::format("{:03}.jpg", i));
        EXPECT_EQ(entry.state, State::pending);
        EXPECT_EQ(entry.size, fmt::format("bytes of {}", i).size());
        EXPECT_EQ(entry.parentId, entries[0].fileId);
    }
    EXPECT_FALSE(catalogUnsaved(scope)) << "the save takes in what the journal held";

    volume->flushCatalog();
    EXPECT_EQ(saves.size(), 1u) << "nothing changed since";
}

// The volume ends (killed) before its batch is saved: the next load takes
// every change from the journals, in order, a line cut short by the crash
// aside.
TEST_F(CatalogSavesTest, ChangesNotYetSavedSurviveTheProcessEnding) {
    seed({uploadedEntry("stored.pdf", 3)});
    loadBatching();
    writeFile("a.txt", "alpha");
    writeFile("b.txt", "beta");
    writeFile("gone.txt", "x");
    {
        // A save that copied the catalogue and set its journal aside, but
        // ended before catalog.json was written.
        std::lock_guard guard(volume->lock);
        volume->catalog.rotateJournal(scope);
    }
    auto renamed = find("b.txt");
    ASSERT_TRUE(volume->renameItem(renamed, std::string("b.txt"), std::string("c.txt"), volume->root, nullptr));
    ASSERT_TRUE(volume->removeItem(find("gone.txt"), std::string("gone.txt"), volume->root));
    ASSERT_TRUE(volume->removeItem(find("stored.pdf"), std::string("stored.pdf"), volume->root));
    auto open = create("open.txt");
    ASSERT_TRUE(volume->openItem(open, Mode::write));
    ASSERT_TRUE(write(open, "half"));
    EXPECT_EQ(savedFile().size(), 1u) << "catalog.json still holds only what was there";
    std::ofstream(journalFile(), std::ios::app) << R"({"put":{"fileId":)";
    volume.reset();

    load();
    auto entries = saved();
    auto stateOf = [&](std::string_view name) -> std::optional<State> {
        for (const auto& entry : entries)
            if (entry.name == name) return entry.state;
        return std::nullopt;
    };
    EXPECT_EQ(stateOf("a.txt"), State::pending);
    EXPECT_EQ(stateOf("c.txt"), State::pending);
    EXPECT_EQ(stateOf("b.txt"), std::nullopt);
    EXPECT_EQ(stateOf("gone.txt"), std::nullopt);
    EXPECT_EQ(stateOf("stored.pdf"), State::deleting) << "its stored object must still be deleted";
    EXPECT_EQ(stateOf("open.txt"), State::pending) << "a file cut off while written is recovered as at any load";
    ASSERT_TRUE(find("a.txt"));
    auto contentOf = [&](std::string_view name) {
        auto bytes = read(find(name), 0, 100);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    };
    EXPECT_EQ(contentOf("a.txt"), "alpha");
    EXPECT_EQ(contentOf("c.txt"), "beta");
    EXPECT_FALSE(catalogUnsaved(scope));
}

// A load that changes nothing leaves catalog.json as it is: writing the same
// bytes again would wait for the disk while the drive's first requests queue.
// What a load does change or take in is saved before it serves anything.
TEST_F(CatalogSavesTest, ALoadSavesOnlyWhatItChanged) {
    const auto entry = uploadedEntry("stored.pdf", 3);
    const auto catalogFile = *scope.catalogURL();
    struct Case {
        const char* name;
        std::function<void()> before;  // after one uploaded entry is seeded
        bool saved;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [] {}, false},
        {"an empty journal", [&] { std::ofstream(journalFile()); }, false},
        {"a journal line cut short", [&] { std::ofstream(journalFile()) << R"({"put":{"fileId":)"; }, true},
        {"catalog.json written another way",
         [&] {
             auto document = StoreFiles::readJSON(catalogFile);
             ASSERT_TRUE(document);
             std::ofstream(catalogFile, std::ios::trunc) << document->dump(2);
         },
         true},
        {"no catalog.json", [&] { std::filesystem::remove(catalogFile); }, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        volume.reset();
        std::filesystem::remove_all(*scope.folder());
        seed({entry});
        test.before();
        struct stat before {};
        const bool existed = ::stat(catalogFile.c_str(), &before) == 0;
        saves.clear();
        loadCounted();
        EXPECT_EQ(saves.size(), test.saved ? 1u : 0u);
        EXPECT_FALSE(catalogUnsaved(scope));
        struct stat after {};
        ASSERT_EQ(::stat(catalogFile.c_str(), &after), 0);
        if (!test.saved) EXPECT_TRUE(existed && after.st_ino == before.st_ino && after.st_size == before.st_size);
        auto entries = savedFile();
        ASSERT_EQ(entries.size(), test.name == std::string("no catalog.json") ? 0u : 1u);
        ASSERT_TRUE(find("stored.pdf") || entries.empty());
    }
}

// With its saver running the volume hands a closed file to the application
// on its own, soon after the copy goes quiet.
TEST_F(CatalogSavesTest, SaverSavesOnceTheVolumeIsQuiet) {
    load();
    volume->startCatalogSaver();
    writeFile("a.txt", "alpha");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!savedEntry("a.txt") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(savedEntry("a.txt"));
    EXPECT_EQ(savedEntry("a.txt")->state, State::pending);
}

// Files whose staged copies come from spares made ahead (the first 64 here)
// and files that make their own after those ran out are staged, synced and
// saved alike, and the next load finds each with its bytes. Spares not
// taken leave nothing in the staging folder.
TEST_F(CatalogSavesTest, FilesStagedFromSparesAreSavedAndLoadedLikeAnyOther) {
    loadBatching();
    volume->useStagingSpares();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (volume->stagingSpares->ready() < StagingSpares::defaultDepth && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(volume->stagingSpares->ready(), StagingSpares::defaultDepth);
    constexpr int files = 100;
    for (int i = 0; i < files; ++i) writeFile(fmt::format("{:03}.bin", i), fmt::format("bytes of {}", i));
    volume->flushCatalog();
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].stagedSynced, static_cast<std::size_t>(files));
    EXPECT_FALSE(volume->stagingSpares->namedSinceLastAsked()) << "the batch's sync took in the names given";
    volume.reset();

    std::size_t staged = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(*scope.stagingFolder())) ++staged;
    EXPECT_EQ(staged, static_cast<std::size_t>(files));
    load();
    for (int i = 0; i < files; ++i) {
        auto name = fmt::format("{:03}.bin", i);
        auto entry = savedEntry(name);
        ASSERT_TRUE(entry) << name;
        EXPECT_EQ(entry->state, State::pending);
        auto bytes = read(find(name), 0, 100);
        ASSERT_TRUE(bytes) << name;
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), fmt::format("bytes of {}", i));
    }
}

TEST_F(CatalogSavesTest, UnmountSavesTheBatch) {
    loadBatching();
    writeFile("a.txt", "alpha");
    volume->unmount();
    EXPECT_EQ(saves.size(), 1u);
    EXPECT_EQ(savedEntry("a.txt")->state, State::pending);
}

// Readers of the drive's catalogue while the volume saves its batches and
// saves at once, in every interleaving the threads happen to take: each
// read must be a catalogue the volume really had, in its order, and no
// reader may go back to an earlier one. The files are made in order, a
// counter file is renamed after each and older files are removed, so a mix
// of two moments shows (file N+1 without file N, a counter behind its file,
// a removed file back, entries out of their order).
TEST_F(CatalogSavesTest, ReadersSeeOnlyCataloguesTheVolumeHad) {
    loadBatching();
    std::vector<std::string> states;  // the volume's entries' names after each step
    auto note = [&] {
        std::lock_guard guard(volume->lock);
        std::string names;
        for (const auto& entry : volume->catalog.entries()) names += entry.name + "/";
        states.push_back(std::move(names));
    };
    writeFile("counter-0", "0");
    note();

    std::atomic<bool> done{false};
    std::jthread flusher([&] {
        while (!done) volume->flushCatalog();
    });
    constexpr int readerCount = 3;
    std::vector<std::vector<std::string>> seen(readerCount);
    std::atomic<int> unreadable{0};
    std::vector<std::jthread> readers;
    for (int r = 0; r < readerCount; ++r)
        readers.emplace_back([&, r] {
            while (!done) {
                auto catalog = DriveCatalog::load(scope);
                if (!catalog) {
                    ++unreadable;
                    continue;
                }
                std::string names;
                for (const auto& entry : catalog->entries) names += entry.name + "/";
                if (seen[r].empty() || seen[r].back() != names) seen[r].push_back(std::move(names));
            }
        });

    constexpr int rounds = 300;
    for (int k = 1; k <= rounds; ++k) {
        writeFile(fmt::format("f{}", k), fmt::format("file {}", k));
        note();
        auto from = fmt::format("counter-{}", k - 1), to = fmt::format("counter-{}", k);
        ASSERT_TRUE(volume->renameItem(find(from), from, to, volume->root, nullptr));
        note();
        if (k > 3) {
            auto old = fmt::format("f{}", k - 3);
            ASSERT_TRUE(volume->removeItem(find(old), old, volume->root));
            note();
        }
        if (k % 5 == 0) {
            // As an upload result or a remote change saves.
            std::lock_guard guard(volume->lock);
            volume->saveCatalog();
        }
    }
    done = true;
    readers.clear();
    flusher = {};

    EXPECT_EQ(unreadable, 0);
    std::unordered_map<std::string, std::vector<std::size_t>> steps;
    for (std::size_t i = 0; i < states.size(); ++i) steps[states[i]].push_back(i);
    std::size_t reads = 0;
    for (const auto& list : seen) {
        std::size_t at = 0;
        for (const auto& names : list) {
            ++reads;
            auto found = steps.find(names);
            ASSERT_NE(found, steps.end()) << "a catalogue the volume never had: " << names;
            auto step = std::lower_bound(found->second.begin(), found->second.end(), at);
            ASSERT_NE(step, found->second.end()) << "a reader went back to: " << names;
            at = *step;
        }
    }
    EXPECT_GT(reads, static_cast<std::size_t>(rounds)) << "the readers saw the catalogue change as it went";
    EXPECT_EQ(saved().size(), 4u);
}

// Removing entries mends the index in place; every lookup must still find
// the first entry with its id, duplicates included.
TEST(VolumeCatalogIndex, RemovalsKeepLookupsOnTheFirstEntry) {
    auto id = [](int n) { return *UUID::parse(fmt::format("00000000-0000-4000-8000-{:012}", n)); };
    auto entryOf = [&](int n, std::string name) {
        DriveEntry entry;
        entry.fileId = id(n);
        entry.name = std::move(name);
        return entry;
    };
    struct Case {
        std::vector<std::pair<int, std::string>> entries;
        std::vector<int> removed;
    };
    const std::vector<Case> cases = {
        {{{1, "a"}, {2, "b"}, {1, "a2"}, {3, "c"}, {4, "d"}}, {2}},
        {{{1, "a"}, {2, "b"}, {1, "a2"}, {3, "c"}, {4, "d"}}, {1}},
        {{{1, "a"}, {2, "b"}, {3, "c"}, {2, "b2"}, {4, "d"}}, {1, 3}},
        {{{5, "e"}, {6, "f"}, {7, "g"}}, {7, 5, 6}},
        {{{1, "a"}, {2, "b"}}, {9}},
    };
    for (const auto& c : cases) {
        VolumeCatalog catalog;
        for (const auto& [n, name] : c.entries) catalog.append(entryOf(n, name));
        (void)catalog.find(id(1));  // indexed before the removals
        for (int n : c.removed) catalog.removeAll(id(n));
        for (int n = 1; n <= 9; ++n) {
            const DriveEntry* first = nullptr;
            for (const auto& entry : catalog.entries())
                if (entry.fileId == id(n)) {
                    first = &entry;
                    break;
                }
            EXPECT_EQ(catalog.find(id(n)), first) << "id " << n;
        }
    }
}

// The settings are read again only when their file changed, and then at once.
TEST_F(CatalogSavesTest, StagingLimitFollowsTheSettingsFile) {
    TarnuVolume::Options options;
    options.scope = scope;
    std::filesystem::create_directories(folder.path() / "container");
    auto defaults = std::make_shared<SharedDefaults>(folder.path() / "container");
    options.defaults = defaults;
    auto made = TarnuVolume::make(std::move(options));
    EXPECT_EQ(made->stagingLimit(), TarnuVolume::defaultStagingLimitMB * TarnuVolume::MiB);
    for (std::int64_t limit : {2048, 4096, 17}) {
        defaults->setInteger("stagingLimitMB", limit);
        EXPECT_EQ(made->stagingLimit(), static_cast<std::uint64_t>(limit) * TarnuVolume::MiB);
    }
    defaults->remove("stagingLimitMB");
    EXPECT_EQ(made->stagingLimit(), TarnuVolume::defaultStagingLimitMB * TarnuVolume::MiB);
}

// Folders are made once, but one taken away later is made again.
TEST_F(CatalogSavesTest, FoldersTakenAwayAreMadeAgain) {
    auto container = sharedContainerURL();
    ASSERT_TRUE(container);
    auto record = *container / "Drive" / "Results" / "r.json";
    StoreFiles::makeFolder(record.parent_path());
    ASSERT_TRUE(StoreFiles::writeWhole(record, "{}"));
    std::filesystem::remove_all(*container);
    ASSERT_EQ(sharedContainerURL(), container);
    EXPECT_TRUE(std::filesystem::is_directory(*container));
    StoreFiles::makeFolder(record.parent_path());
    EXPECT_TRUE(StoreFiles::writeWhole(record, "{}"));
    EXPECT_TRUE(std::filesystem::exists(record));
}

}  // namespace
}  // namespace tarnu::test
