/*
 * Checks two probes that report on picture labels as lines of text, using fake labelling functions
 * instead of real image analysis. The first test passes a command line and a scripted labeller to
 * labelFilesProbe and compares the returned lines. The second saves a catalogue into a temporary
 * container, runs labelExistingProbe over a LabelBackfill and waits for the lines to arrive
 * through a callback. Catalogue and labels pass through the store found by TARNU_CONTAINER, so
 * that variable has to be set before anything is saved.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Tarnu/App/LabelProbes.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/LabelBackfill.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"
#include "tests/TarnuApp/AppTest.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;

TEST(LabelFilesProbe, ReportsEachNamedFileFromACopyOfIt) {
    test::TemporaryFolder folder;
    // Returns the full path as a string, so a file can be created in place while the argument list
    // is built.
    const auto write = [&](const std::string& name, const std::string& text) {
        writeFileAtomically(folder.path() / name, asBytes(text), 0600);
        return (folder.path() / name).string();
    };
    // Three different outcomes: labels with text, an entry with neither, and no entry at all. They
    // print as a list, as nothing after the colon, and as "none". The expected line holds only
    // labelTextCharacters of the x's, which pins the cut of long text.
    const std::map<std::string, std::optional<DriveLabels::Entry>> answers{
        {"a.png", DriveLabels::Entry{{"cat", "dog"}, std::string(500, 'x')}},
        {"empty.png", DriveLabels::Entry{}},
        {"missing.png", std::nullopt},
    };
    std::vector<fs::path> copies;
    std::vector<std::optional<std::uint64_t>> sizes;
    const Labeller labeller = [&](const fs::path& copy, std::string_view name, std::optional<std::uint64_t> size) {
        copies.push_back(copy);
        sizes.push_back(size);
        if (name == "a.png") {
            // The content has to be read here, inside the call, because the copy is gone once the
            // probe has returned.
            std::ifstream in(copy);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");
        }
        // A name outside the table makes at() throw, so passing "--x" on as a file would fail the
        // test.
        return answers.at(std::string(name));
    };
    // Every reading of the clock is 7 ms after the one before.
    auto ticks = std::chrono::steady_clock::time_point{};
    // Two readings around a file differ by 7 ms, for example 7 and 14. An extra reading between
    // them would print 14 ms instead.
    const MonotonicNow clock = [&] { return ticks += std::chrono::milliseconds(7); };

    // Arguments that start with "--" among the files are skipped, so three files remain. The last
    // path is never written and stands for a file that does not exist.
    const LaunchArguments arguments{"tarnu",
                                    "--label",
                                    write("a.png", "abc"),
                                    "--x",
                                    "--label-existing",
                                    write("empty.png", ""),
                                    (folder.path() / "missing.png").string()};
    const std::vector<std::string> expected{
        "label:",
        "  a.png (7 ms): cat, dog | text: " + std::string(labelTextCharacters, 'x'),
        "  empty.png (7 ms): ",
        "  missing.png (7 ms): none",
    };
    // The 1 is the index of "--label" in the arguments; the files are taken from behind it.
    EXPECT_EQ(labelFilesProbe(arguments, 1, labeller, clock), expected);
    // An empty file has size 0 while a missing one has no size, so the two stay distinguishable.
    EXPECT_EQ(sizes, (std::vector<std::optional<std::uint64_t>>{3, 0, std::nullopt}));
    for (const auto& copy : copies) EXPECT_FALSE(fs::exists(copy)) << copy;

    // Without files the heading still comes, alone.
    EXPECT_EQ(labelFilesProbe({"tarnu", "--label"}, 1, labeller, clock), std::vector<std::string>{"label:"});
}

TEST(LabelExistingProbe, RunsTheBackfillAndCountsWhatIsLeft) {
    test::TemporaryFolder folder;
    // Declared after the folder and so destroyed before it: the variable does not outlive the
    // directory it points into.
    test::ScopedEnvironment container("TARNU_CONTAINER", (folder.path() / "container").string());
    const StoreDate now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // The photo lies inside "shots" and the other file at the top level, which gives the report
    // the paths "shots/photo.jpg" and "gone.jpg".
    auto shots = DriveEntry::newFolder(UUID::random(), "shots", std::nullopt, now);
    auto photo = DriveEntry::newFile(UUID::random(), "photo.jpg", shots.fileId, now);
    auto gone = DriveEntry::newFile(UUID::random(), "gone.jpg", std::nullopt, now);
    // Both files are given the uploaded state and a content id, and both are then counted as
    // pending.
    for (auto* entry : {&photo, &gone}) {
        entry->state = DriveEntry::State::uploaded;
        entry->contentId = UUID::random();
    }
    // The only size set here: the total is 0 + 2000 bytes, printed as "about 2 KB", and the photo
    // is listed with 0 bytes.
    gone.size = 2000;
    DriveCatalog{{shots, photo, gone}}.save(DriveScope::main);
    // The mount serves the photo; the other file cannot be read.
    const fs::path mountPoint = folder.path() / "mnt";
    // The folders below the mount point have to match the catalogue's paths, or the photo would be
    // unreadable too.
    fs::create_directories(mountPoint / "shots");
    writeFileAtomically(mountPoint / "shots" / "photo.jpg", asBytes("jpeg"), 0600);

    LabelAnalyzer analyzer;
    // Existence alone decides the result: "gone.jpg" is not below the mount point, comes back
    // unreadable and stays in the count of files left.
    analyzer.thumbnail = [](const fs::path& file, int) {
        if (!fs::exists(file)) return MediaAnalysis::PictureResult{MediaAnalysis::Read::unreadable, std::nullopt};
        return MediaAnalysis::PictureResult{MediaAnalysis::Read::ok, MediaAnalysis::Picture{1, 1, {0, 0, 0}}};
    };
    // The underscore matters: the stored label is expected as "tabby cat", with a space.
    analyzer.classify = [](const MediaAnalysis::Picture&) {
        return std::vector<MediaAnalysis::Observation>{{"tabby_cat", 0.9f}};
    };
    LabelBackfill backfill(analyzer, [](const std::string&) {});
    QObject context;
    std::optional<std::vector<std::string>> report;
    labelExistingProbe(backfill, mountPoint, &context, [&](std::vector<std::string> lines) { report = lines; });
    // Stops the test on a timeout, since the lines below dereference the report.
    ASSERT_TRUE(test::runUntil([&] { return report.has_value(); }));
    ASSERT_EQ(report->size(), 4u);
    EXPECT_EQ((*report)[0], "label-existing: 2 pending, about 2 KB");
    EXPECT_EQ((*report)[1], "  shots/photo.jpg (0 bytes)");
    EXPECT_EQ((*report)[2], "  gone.jpg (2 KB)");
    // This run uses no scripted clock, so the elapsed seconds vary and only the text around them
    // is compared.
    EXPECT_TRUE((*report)[3].starts_with("  done 1 in ")) << (*report)[3];
    EXPECT_TRUE((*report)[3].ends_with(" s; 1 left")) << (*report)[3];
    EXPECT_EQ(DriveLabels::load().entries.at(DriveLabels::key(photo)).labels, std::vector<std::string>{"tabby cat"});

    // Nothing left to read: the report comes at once.
    std::vector<std::string> idle;
    // With "gone.jpg" out of the catalogue only the photo remains, and its label is already
    // stored.
    DriveCatalog{{shots, photo}}.save(DriveScope::main);
    // A new backfill has no memory of the first run, so finding 0 pending shows that the saved
    // labels are consulted.
    LabelBackfill fresh(analyzer, [](const std::string&) {});
    // Start and end read the same instant, which makes "0.0 s" exact.
    const MonotonicNow frozen = [] { return std::chrono::steady_clock::time_point{}; };
    labelExistingProbe(
        fresh, mountPoint, &context, [&](std::vector<std::string> lines) { idle = lines; }, frozen);
    EXPECT_EQ(idle,
              (std::vector<std::string>{"label-existing: 0 pending, about 0 bytes", "  done 0 in 0.0 s; 0 left"}));
}

}  // namespace
}  // namespace tarnu
