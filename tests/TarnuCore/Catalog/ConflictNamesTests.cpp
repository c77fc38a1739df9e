/*
 * Checks how names are built when two files, or two computers, would otherwise share one. A name
 * is split into stem and extension, and the conflict text or a number goes between the two. The
 * same numbering serves computer names, where the stamps in a catalogue decide who keeps the plain
 * one. Names are compared in composed form and split by visible characters, so many cases spell
 * accents both ways. Most tests run a table of inputs and expected names in memory; the last one
 * writes a small file into a temporary folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCore/Catalog/DeviceNames.h"
#include "TarnuCore/Catalog/DriveSync.h"
#include "TarnuCore/Platform/ComputerName.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

// U+0301 combining acute accent, U+00E9 precomposed e with acute.
constexpr std::string_view acute = "\xCC\x81";
constexpr std::string_view precomposedE = "\xC3\xA9";

// Joins pieces that must not be written as one literal: a hex escape takes in every hex digit
// after it, so an accent followed directly by the letter c would be read as a single, larger
// escape.
std::string s(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto part : parts) out += part;
    return out;
}

// Stem and extension put together give the name back, with the dot on the extension's side.
// Folders are not split, and neither is a name whose only dot is its first or last character.
TEST(ConflictNames, SplitExtension) {
    struct Case {
        std::string name;
        bool folder;
        std::string stem, extension;
    };
    // A family emoji is one cluster of several code points joined by U+200D.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    for (auto& c : std::vector<Case>{
             {"report.pdf", false, "report", ".pdf"},
             {"archive.tar.gz", false, "archive.tar", ".gz"},
             {"Photos.2024", true, "Photos.2024", ""},
             {".profile", false, ".profile", ""},
             {"notes", false, "notes", ""},
             {"memo.", false, "memo.", ""},
             {"", false, "", ""},
             {".", false, ".", ""},
             // A dot carrying a combining mark is not a dot: the split falls
             // back to the dot before it, or to none.
             {s({"a.b.", acute, "c"}), false, "a", s({".b.", acute, "c"})},
             {s({"name.", acute}), false, s({"name.", acute}), ""},
             {s({"caf", precomposedE, ".txt"}), false, s({"caf", precomposedE}), ".txt"},
             {s({"cafe", acute, ".txt"}), false, s({"cafe", acute}), ".txt"},
             {s({family, ".", family}), false, family, s({".", family})},
         }) {
        auto [stem, extension] = DriveSync::splitExtension(c.name, c.folder);
        EXPECT_EQ(stem, c.stem) << c.name;
        EXPECT_EQ(extension, c.extension) << c.name;
    }
}

TEST(ConflictNames, LongDecomposedNameSplitsAtItsLastDot) {
    // 251 clusters of e + combining accent and ".txt": 255 characters as
    // people see them, 506 code points.
    std::string stem;
    for (int i = 0; i < 251; ++i) stem += s({"e", acute});
    // There are 251 + 4 = 255 clusters, and the boundaries include both the start and the end of
    // the text, which makes 256.
    EXPECT_EQ(graphemeBoundaries(stem + ".txt").size(), 256u);
    auto [split, extension] = DriveSync::splitExtension(stem + ".txt", false);
    EXPECT_EQ(split, stem);
    EXPECT_EQ(extension, ".txt");
    // The conflict text is added without shortening the stem, even for a name this long.
    EXPECT_EQ(DriveSync::conflictName(stem + ".txt", "", false), stem + " (another computer).txt");
}

TEST(ConflictNames, ConflictName) {
    struct Case {
        std::string name, device;
        bool folder;
        std::string expected;
    };
    // An empty device name becomes "another computer". A slash would split the name into two path
    // parts, so it turns into a dash, while spaces around the device name are kept.
    for (auto& c : std::vector<Case>{
             {"report.pdf", "Studio Mac", false, "report (Studio Mac).pdf"},
             {"report.pdf", "", false, "report (another computer).pdf"},
             {"report.pdf", "Lab/Studio", false, "report (Lab-Studio).pdf"},
             {"report.pdf", " /x/ ", false, "report ( -x- ).pdf"},
             {"Photos.2024", "Studio Mac", true, "Photos.2024 (Studio Mac)"},
             {"archive.tar.gz", "", false, "archive.tar (another computer).gz"},
             {".profile", "", false, ".profile (another computer)"},
             {"notes", "", false, "notes (another computer)"},
             {"memo.", "", false, "memo. (another computer)"},
             {s({"r", precomposedE, "sum", precomposedE, ".doc"}), s({"Jos", precomposedE}), false,
              s({"r", precomposedE, "sum", precomposedE, " (Jos", precomposedE, ").doc"})},
         })
        EXPECT_EQ(DriveSync::conflictName(c.name, c.device, c.folder), c.expected) << c.name << " / " << c.device;
}

TEST(ConflictNames, UniqueName) {
    struct Case {
        std::string name;
        bool folder;
        NameSet taken;
        std::string expected;
    };
    // A free name comes back unchanged, even if a numbered one is taken. Otherwise the lowest free
    // number from 2 up is used, so gaps are filled: with "a.txt" and "a 3.txt" taken the answer is
    // "a 2.txt". A number already in the name is part of the stem, hence "file 2 2.txt".
    for (auto& c : std::vector<Case>{
             {"a.txt", false, {}, "a.txt"},
             {"a.txt", false, {"b.txt", "a 2.txt"}, "a.txt"},
             {"a.txt", false, {"a.txt"}, "a 2.txt"},
             {"a.txt", false, {"a.txt", "a 2.txt"}, "a 3.txt"},
             {"a.txt", false, {"a.txt", "a 3.txt"}, "a 2.txt"},
             {"Docs.old", true, {"Docs.old"}, "Docs.old 2"},
             {"file 2.txt", false, {"file 2.txt"}, "file 2 2.txt"},
             {".profile", false, {".profile"}, ".profile 2"},
         })
        EXPECT_EQ(DriveSync::uniqueName(c.name, c.folder, c.taken), c.expected) << c.name;

    // Taken in decomposed form counts as taken in precomposed form, and the
    // numbered names are compared the same way.
    NameSet taken{s({"cafe", acute, ".txt"}), s({"cafe", acute, " 2.txt"})};
    // The plain name and number 2 are both taken in the other spelling, so the answer is 3. It
    // keeps the precomposed spelling that was asked for.
    EXPECT_EQ(DriveSync::uniqueName(s({"caf", precomposedE, ".txt"}), false, taken),
              s({"caf", precomposedE, " 3.txt"}));
    EXPECT_TRUE(sameName(s({"caf", precomposedE}), s({"cafe", acute})));
    // Only the spelling of an accent is ignored; a letter without its accent is a different name.
    EXPECT_FALSE(sameName("cafe", s({"caf", precomposedE})));
}

TEST(ConflictNames, ManyTakenNumbers) {
    NameSet taken{"a.txt"};
    // Takes the plain name and the numbers 2 to 999, so the search has to go on into four digits.
    for (int n = 2; n < 1000; ++n) taken.insert("a " + std::to_string(n) + ".txt");
    EXPECT_EQ(DriveSync::uniqueName("a.txt", false, taken), "a 1000.txt");
}

TEST(ConflictNames, TextOrderComparesComposedForms) {
    // Decomposed e + accent (0x65 ...) would sort before "f" as bytes; composed
    // U+00E9 sorts after every ASCII letter.
    EXPECT_TRUE(textBefore("f", s({"e", acute})));
    // A prefix sorts before the longer text. Two spellings of the same text are equal, so neither
    // comes before the other, as a strict ordering requires.
    EXPECT_TRUE(textBefore("a", "ab"));
    EXPECT_FALSE(textBefore("ab", "a"));
    EXPECT_FALSE(textBefore(s({"e", acute}), precomposedE));
}

// A computer's name is its own while no other device of the catalogue
// stamped under it earlier; otherwise it is numbered, the first free number
// by the same rule. Unstamped entries and kept versions count as stamps.
TEST(ConflictNames, DeviceNamesAreNumberedAfterAnotherComputersEarlierUse) {
    const CatalogTime t0 = CatalogClock::fromSys(std::chrono::sys_days{std::chrono::January / 1 / 2025});
    // Works on a copy of the item, so the same blank file can be stamped again for each case.
    auto stamp = [](SyncItem item, std::string device, std::string name, CatalogTime at) {
        item.device = std::move(device);
        item.deviceName = std::move(name);
        item.modified = at;
        return item;
    };
    auto catalogue = [](std::vector<SyncItem> items) {
        SyncManifest manifest;
        for (auto& item : items) {
            // The items are copies of one blank file and would share its id. Without a fresh one,
            // emplace would keep the first and silently drop the others.
            item.id = UUID::random();
            manifest.items.emplace(item.id, item);
        }
        return manifest;
    };
    const SyncItem file{};
    using namespace std::chrono_literals;
    // This computer stamped the current content 5 s after t0, but the kept version carries another
    // computer's stamp from t0. The earlier use sits only in the history, so it is missed unless
    // versions are searched too.
    SyncItem withVersion = stamp(file, "mine", "Laptop", t0 + 5s);
    SyncVersion older;
    older.device = "theirs";
    older.deviceName = "Laptop";
    older.saved = t0;
    withVersion.history.push_back(older);
    struct Case {
        const char* what;
        SyncManifest catalogue;
        const char* answer;
    };
    // The asking computer is "mine" and wants "Laptop" in each case. An entry with an empty device
    // id does not take the name away. A computer with no stamp yet loses to any other device that
    // used the name, and the number it gets must be free as well: with "Laptop", "Laptop 2" and
    // "Laptop 3" in use it becomes "Laptop 4".
    const Case cases[] = {
        {"an empty catalogue", catalogue({}), "Laptop"},
        {"only this computer's stamps", catalogue({stamp(file, "mine", "Laptop", t0)}), "Laptop"},
        {"unstamped entries", catalogue({stamp(file, "", "Laptop", t0)}), "Laptop"},
        {"another computer's other name", catalogue({stamp(file, "theirs", "Desk", t0)}), "Laptop"},
        {"a newcomer", catalogue({stamp(file, "theirs", "Laptop", t0)}), "Laptop 2"},
        {"the earlier of two", catalogue({stamp(file, "mine", "Laptop", t0), stamp(file, "theirs", "Laptop", t0 + 1s)}),
         "Laptop"},
        {"the later of two", catalogue({stamp(file, "mine", "Laptop", t0 + 1s), stamp(file, "theirs", "Laptop", t0)}),
         "Laptop 2"},
        {"a kept version's stamp", catalogue({withVersion}), "Laptop 2"},
        {"numbers taken too",
         catalogue(
             {stamp(file, "a", "Laptop", t0), stamp(file, "b", "Laptop 2", t0), stamp(file, "c", "Laptop 3", t0)}),
         "Laptop 4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DriveSync::uniqueDeviceName("Laptop", "mine", c.catalogue), c.answer) << c.what;
    // At the same time the lower device id keeps the name.
    const auto tie = catalogue({stamp(file, "aaa", "Laptop", t0), stamp(file, "zzz", "Laptop", t0)});
    // Both ask about the same catalogue and get different answers, so two computers with equal
    // stamps do not both keep the name or both give it up.
    EXPECT_EQ(DriveSync::uniqueDeviceName("Laptop", "aaa", tie), "Laptop");
    EXPECT_EQ(DriveSync::uniqueDeviceName("Laptop", "zzz", tie), "Laptop 2");
}

TEST(ConflictNames, TheComputersOwnNameBeforeItsHostName) {
    test::TemporaryFolder folder;
    const auto info = folder.path() / "machine-info";
    struct Case {
        const char* file;  // nullptr: no machine-info
        const char* host;
        const char* name;
    };
    // The pretty name wins wherever its line stands, with or without quotes, and escaped quotes
    // inside it are resolved. An empty value or an absent file falls back to the host name, and an
    // empty host name to "Computer".
    const Case cases[] = {
        {"PRETTY_HOSTNAME=\"Ada's \\\"work\\\" laptop\"\nCHASSIS=laptop\n", "ada-x1", "Ada's \"work\" laptop"},
        {"CHASSIS=laptop\nPRETTY_HOSTNAME=Studio\n", "ada-x1", "Studio"},
        {"PRETTY_HOSTNAME=\n", "ada-x1", "ada-x1"},
        {nullptr, "ada-x1", "ada-x1"},
        {nullptr, "", "Computer"},
    };
    for (const auto& c : cases) {
        // Clears what the previous case wrote, so that the cases with a null file really run
        // without one. Removing a file that is not there is no error.
        std::filesystem::remove(info);
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before computerName reads it.
        if (c.file) std::ofstream(info) << c.file;
        // A null pointer must not be streamed as text, hence the stand-by word in the message.
        EXPECT_EQ(computerName(info, c.host), c.name) << (c.file ? c.file : "none");
    }
}

}  // namespace
}  // namespace tarnu
