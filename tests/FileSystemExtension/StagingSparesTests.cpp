#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "FileSystemExtension/StagingSpares.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

bool waitForSpares(const StagingSpares& spares, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (spares.ready() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

std::string readWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A spare taken is an empty private file under the name asked for, open for
// writing; those not taken never show in the folder, not even after the
// spares go; and the batch's sync learns that a name was given.
TEST(StagingSpares, TakenSparesAreNamedEmptyPrivateFilesAndTheRestLeaveNothing) {
    TemporaryFolder folder;
    {
        StagingSpares spares(folder.path(), 4);
        ASSERT_TRUE(waitForSpares(spares, 4));
        EXPECT_TRUE(namesIn(folder.path()).empty()) << "spares have no names";
        EXPECT_FALSE(spares.namedSinceLastAsked());

        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(waitForSpares(spares, 1));
            auto name = "file" + std::to_string(i);
            auto fd = spares.take(folder.path() / name);
            ASSERT_TRUE(fd) << name;
            struct stat info {};
            ASSERT_EQ(::fstat(fd.get(), &info), 0);
            EXPECT_EQ(info.st_size, 0);
            EXPECT_TRUE(S_ISREG(info.st_mode));
            EXPECT_EQ(info.st_mode & 077, 0u) << "only its owner reaches it";
            const std::string text = "bytes of " + name;
            ASSERT_EQ(::pwrite(fd.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
            EXPECT_EQ(readWhole(folder.path() / name), text) << "the name and the descriptor are one file";
        }
        EXPECT_TRUE(spares.namedSinceLastAsked());
        EXPECT_FALSE(spares.namedSinceLastAsked()) << "asked again with no take between";
        ASSERT_TRUE(waitForSpares(spares, 4)) << "taken spares are made again";
    }
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"file0", "file1", "file2", "file3", "file4", "file5"}));
}

// A name already taken keeps its file: the spare is not put there, and the
// caller opens what is there itself. A folder taken away gives no spares,
// and they come again once it is back.
TEST(StagingSpares, AnExistingNameOrAMissingFolderGivesNoSpare) {
    TemporaryFolder folder;
    const auto staging = folder.path() / "Staging";
    fs::create_directories(staging);
    StagingSpares spares(staging, 2);
    ASSERT_TRUE(waitForSpares(spares, 2));
    std::ofstream(staging / "kept") << "kept bytes";
    EXPECT_FALSE(spares.take(staging / "kept"));
    EXPECT_EQ(readWhole(staging / "kept"), "kept bytes");
    EXPECT_FALSE(spares.namedSinceLastAsked());

    fs::remove_all(staging);
    while (spares.ready() > 0) EXPECT_FALSE(spares.take(staging / "lost")) << "no folder to name it in";
    fs::create_directories(staging);
    ASSERT_TRUE(waitForSpares(spares, 2));
    EXPECT_TRUE(spares.take(staging / "back"));
    EXPECT_EQ(namesIn(staging), std::set<std::string>{"back"});
}

}  // namespace
}  // namespace tarnu::test
