#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "VersionsTest.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Bytes readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned modeOf(const fs::path& file) {
    struct stat info {};
    ::stat(file.c_str(), &info);
    return info.st_mode & 07777;
}

std::size_t entriesIn(const fs::path& folder) {
    std::error_code error;
    if (!fs::exists(folder, error)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

const Date saved = std::chrono::sys_days(std::chrono::year(2025) / 3 / 4) + 15h + 4min;
const DateStyle usEnglish{"en_US", "UTC", false};

TEST(VersionCopy, CopyNamesKeepTheExtensionAndAreAlwaysOneFileName) {
    const std::string date = "Mar 4, 2025, 3.04 PM";
    EXPECT_EQ(formatDateTime(saved, usEnglish), "Mar 4, 2025, 3:04 PM");
    struct Case {
        std::string name;
        std::string copy;
    };
    const Case cases[] = {
        {"report.pdf", "report (" + date + ").pdf"},
        {"README", "README (" + date + ")"},
        {".config.json", ".config.json (" + date + ")"},
        {"archive.tar.gz", "archive.tar (" + date + ").gz"},
        {"trailing.", "trailing. (" + date + ")"},
        // A name from another computer never becomes a path.
        {"../up/evil.sh", "..-up-evil.sh (" + date + ")"},
        {"up/evil.sh", "up-evil (" + date + ").sh"},
        {"..", ".. (" + date + ")"},
    };
    for (const auto& c : cases) EXPECT_EQ(VersionCopy::copyName(c.name, saved, usEnglish), c.copy) << c.name;

    // A German locale writes its own date, with '/' and ':' made file-safe.
    const auto german = VersionCopy::copyName("a.txt", saved, {"de_DE", "UTC", false});
    EXPECT_EQ(german.find(':'), std::string::npos);
    EXPECT_NE(german.find("15.04"), std::string::npos) << german;

    const auto longName = VersionCopy::copyName(std::string(300, 'x') + ".mov", saved, usEnglish);
    EXPECT_EQ(longName.size(), 255u);
    EXPECT_TRUE(longName.ends_with(" (" + date + ").mov"));
}

TEST(VersionCopy, ChunksComeInBatchesOfFourAndTheCopyIsReadOnly) {
    struct Case {
        std::size_t size;
        std::vector<std::string> ranges;
        std::vector<double> progress;
    };
    // Chunks of 10 bytes are stored as 38.
    const Case cases[] = {
        {40, {"bytes=0-151"}, {1.0}},
        {41, {"bytes=0-151", "bytes=152-180"}, {0.8, 1.0}},
        {95, {"bytes=0-151", "bytes=152-303", "bytes=304-374"}, {4.0 / 10, 8.0 / 10, 1.0}},
    };
    for (const auto& c : cases) {
        test::TemporaryFolder folder;
        test::VersionStore store;
        const auto plaintext = test::counting(c.size);
        const auto version = store.add(plaintext, 10);
        std::vector<double> progress;
        const auto copy = VersionCopy::open(
            version, "clip.mov", store.keys, [&](double share) { progress.push_back(share); },
            store.environment(folder.path()));

        EXPECT_EQ(store.ranges, c.ranges) << c.size;
        EXPECT_EQ(progress, c.progress) << c.size;
        EXPECT_EQ(readAll(copy), plaintext);
        EXPECT_EQ(modeOf(copy), 0444u);
        EXPECT_EQ(copy.filename(), "clip (Mar 4, 2025, 3.04 PM).mov");
        EXPECT_EQ(copy.parent_path().parent_path(), folder.path());
        EXPECT_EQ(copy.parent_path().filename().string().size(), 8u);
        EXPECT_EQ(store.opened, std::vector<fs::path>{copy});
    }
}

TEST(VersionCopy, AnEmptyVersionIsAnEmptyReadOnlyFileWithoutAnyDownload) {
    test::TemporaryFolder folder;
    test::VersionStore store;
    const auto version = store.add({}, 10);
    const auto copy = VersionCopy::open(version, "empty.txt", store.keys, {}, store.environment(folder.path()));
    EXPECT_TRUE(store.ranges.empty());
    EXPECT_EQ(fs::file_size(copy), 0u);
    EXPECT_EQ(modeOf(copy), 0444u);
    EXPECT_EQ(store.opened.size(), 1u);
}

TEST(VersionCopy, AnswersThatCannotBeUsedFailTheCopy) {
    using Tamper = std::function<HTTPResponse(std::size_t, HTTPResponse, std::uint64_t)>;
    struct Case {
        const char* what;
        Tamper tamper;
        bool works;
    };
    const Case cases[] = {
        {"the whole object with 200 for the first batch",
         [](std::size_t, HTTPResponse honest, std::uint64_t lower) {
             if (lower == 0) honest.status = 200;
             return honest;
         },
         true},
        {"200 for a later batch",
         [](std::size_t index, HTTPResponse honest, std::uint64_t) {
             if (index == 1) honest.status = 200;
             return honest;
         },
         false},
        {"a body one byte short",
         [](std::size_t index, HTTPResponse honest, std::uint64_t) {
             if (index == 1) honest.body.pop_back();
             return honest;
         },
         false},
        {"a 403 for a link that expired",
         [](std::size_t, HTTPResponse honest, std::uint64_t) {
             honest.status = 403;
             return honest;
         },
         false},
    };
    for (const auto& c : cases) {
        test::TemporaryFolder folder;
        test::VersionStore store;
        const auto version = store.add(test::counting(70), 10);
        store.tamper = c.tamper;
        if (c.works) {
            EXPECT_NO_THROW(VersionCopy::open(version, "a.bin", store.keys, {}, store.environment(folder.path())))
                << c.what;
            continue;
        }
        try {
            VersionCopy::open(version, "a.bin", store.keys, {}, store.environment(folder.path()));
            ADD_FAILURE() << c.what;
        } catch (const VersionCopyError& error) {
            EXPECT_EQ(error.failure(), VersionCopyError::Case::download) << c.what;
            EXPECT_STREQ(error.what(), "Couldn't download that version. Check your connection and try again.");
        }
        EXPECT_TRUE(store.opened.empty()) << c.what;
    }
}

TEST(VersionCopy, AVersionGoneFromTheStoreLeavesNothingOnDisk) {
    test::TemporaryFolder folder;
    test::VersionStore store;
    const auto version = store.add(test::counting(30), 10);
    store.store->deleteObject(store.objectKey(version));
    const auto versions = folder.path() / "Tarnu Versions";
    try {
        VersionCopy::open(version, "a.bin", store.keys, {}, store.environment(versions));
        ADD_FAILURE();
    } catch (const VersionCopyError& error) {
        EXPECT_EQ(error.failure(), VersionCopyError::Case::gone);
        EXPECT_STREQ(error.what(), "That version isn't in the cloud anymore.");
    }
    EXPECT_FALSE(fs::exists(versions));
}

TEST(VersionCopy, WithoutAVaultForTheKeyTheCopyFailsBeforeAsking) {
    test::TemporaryFolder folder;
    test::VersionStore store;
    auto version = store.add(test::counting(30), 10);
    version.keyScope = KeyScope::folder;  // this computer holds no folder key
    try {
        VersionCopy::open(version, "a.bin", store.keys, {}, store.environment(folder.path()));
        ADD_FAILURE();
    } catch (const VersionCopyError& error) {
        EXPECT_EQ(error.failure(), VersionCopyError::Case::noKey);
        EXPECT_STREQ(error.what(), "This computer doesn't have the team key that version was saved with.");
    }
    EXPECT_EQ(entriesIn(folder.path()), 0u);
}

TEST(VersionCopy, TheVaultThatOpensTheFirstChunkOpensEveryChunk) {
    test::TemporaryFolder folder;
    test::VersionStore store;
    const auto older = SymmetricKey::generate();
    store.keys.workspace = store.keys.workspace.readingAlso({{1, Bytes(older.bytes().begin(), older.bytes().end())}});
    ASSERT_EQ(store.keys.vaults({KeyScope::team, 1}).size(), 2u);
    const auto plaintext = test::counting(55);
    const auto version = store.add(plaintext, 10, Vault(older));
    const auto copy = VersionCopy::open(version, "a.bin", store.keys, {}, store.environment(folder.path()));
    EXPECT_EQ(readAll(copy), plaintext);

    // Sealed by neither vault: the chunk's own failure reaches the caller.
    const auto foreign = store.add(plaintext, 10, Vault(SymmetricKey::generate()));
    EXPECT_THROW(VersionCopy::open(foreign, "b.bin", store.keys, {}, store.environment(folder.path())), std::exception);
}

TEST(VersionCopy, CopiesNeverReplaceAFileAndOldOnesAreSweptAfterADay) {
    test::TemporaryFolder folder;
    test::VersionStore store;
    const auto version = store.add(test::counting(25), 10);
    auto environment = store.environment(folder.path());
    Date now = std::chrono::system_clock::now();
    environment.now = [&] { return now; };

    const auto first = VersionCopy::open(version, "a.bin", store.keys, {}, environment);
    const auto second = VersionCopy::open(version, "a.bin", store.keys, {}, environment);
    EXPECT_NE(first.parent_path(), second.parent_path());
    EXPECT_EQ(first.filename(), second.filename());
    EXPECT_EQ(readAll(first), readAll(second));

    auto age = [](const fs::path& copy, std::chrono::hours hours) {
        fs::last_write_time(copy.parent_path(), fs::file_time_type::clock::now() - hours);
    };
    age(first, 25h);
    age(second, 23h);
    VersionCopy::open(version, "a.bin", store.keys, {}, environment);
    EXPECT_FALSE(fs::exists(first.parent_path()));  // read-only file and all
    EXPECT_TRUE(fs::exists(second));
    EXPECT_EQ(entriesIn(folder.path()), 2u);
}

}  // namespace
}  // namespace tarnu
