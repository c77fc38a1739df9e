// What a user does with the drive, end to end: the mounter connects the main
// drive at ~/Tarnu with the real tarnu-fs, a file copied in with cp uploads
// through the upload engine to the S3 test server, the volume takes in its
// result record, and after a remount the file streams back from the store.
// The QCoreApplication of this executable comes from UploadEngineServerTests.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <cstdlib>
#include <fstream>
#include <random>

#include "Tarnu/Mounter/SystemMounter.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Reader/DiskChunkCache.h"
#include "TarnuCrypto/Primitives.h"
#include "support/S3TestServer.h"
#include "support/SavedCatalog.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"
#include "tests/TarnuUploads/RealMainDrive.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1'048'576;

// Runs the main thread's queued work until `done` holds; false past `limit`.
bool pollUntil(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

std::string quoted(const fs::path& path) {
    std::string text = "'";
    for (char c : path.string()) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

// The first line a shell command prints, or nothing when it fails.
std::optional<std::string> output(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    if (::pclose(pipe) != 0) return std::nullopt;
    return text.substr(0, text.find('\n'));
}

std::optional<std::string> sha256(const fs::path& file) {
    auto line = output("sha256sum < " + quoted(file));
    if (!line) return std::nullopt;
    return line->substr(0, 64);
}

std::optional<DriveEntry> catalogEntry(const std::string& name) {
    auto catalog = tarnu::test::savedCatalog(DriveScope::main);
    if (!catalog) return std::nullopt;
    for (const auto& entry : catalog->entries)
        if (entry.name == name) return entry;
    return std::nullopt;
}

// The fixture's name is the suite's.
class DriveRoundTrip : public test::RealMainDrive {};

TEST_F(DriveRoundTrip, AFileCopiedIntoTheMountUploadsAndReadsBackFromTheStore) {
    ASSERT_TRUE(connect()) << mounter->state().lastOutput();

    // Several chunks of pseudo-random bytes and a ragged tail, copied in with cp.
    const fs::path local = folder.path() / "photo.raw";
    {
        std::ofstream out(local, std::ios::binary);
        std::mt19937 random(7);
        for (std::uint64_t i = 0; i < 3 * MiB + 4321; ++i) out.put(static_cast<char>(random()));
    }
    const auto expected = sha256(local);
    ASSERT_TRUE(expected);
    ASSERT_TRUE(output("cp " + quoted(local) + " " + quoted(mountPoint / "photo.raw")));

    std::optional<DriveEntry> closed;
    ASSERT_TRUE(pollUntil([&] {
        closed = catalogEntry("photo.raw");
        return closed && closed->state == DriveEntry::State::pending;
    }));
    EXPECT_EQ(closed->size, 3 * MiB + 4321);
    const auto staged = *DriveScope::main.stagingFile(closed->fileId);
    EXPECT_TRUE(fs::exists(staged));

    // The engine without clocks ("--test"): each pass is driven from here,
    // the next one once the previous pass's workers are done.
    UploadEngine::Environment environment;
    environment.container = container;
    environment.clocks = false;
    UploadEngine engine(std::move(environment));
    std::optional<DriveEntry> uploaded;
    ASSERT_TRUE(pollUntil(
        [&] {
            if (!engine.busyWorkers() && engine.runningCount() == 0) engine.tick();
            uploaded = catalogEntry("photo.raw");
            return uploaded && uploaded->state == DriveEntry::State::uploaded;
        },
        300s))
        << (engine.failures().empty() ? std::string("no failure") : engine.failures().front().message);
    EXPECT_EQ(uploaded->fileId, closed->fileId);
    EXPECT_EQ(uploaded->version, closed->version);
    EXPECT_EQ(uploaded->size, closed->size);
    // The next pass counts it among the uploads the application shows.
    ASSERT_TRUE(pollUntil([&] { return !engine.busyWorkers(); }));
    engine.tick();
    EXPECT_EQ(engine.uploadedCount(), 1);
    ASSERT_EQ(engine.recentUploads().size(), 1u);
    EXPECT_EQ(engine.recentUploads().front().path, "photo.raw");
    // The volume saves the catalogue before it lets the staged copy and the
    // result record go, so both may still be there a moment after the
    // catalogue says uploaded.
    const auto record = *DriveScope::main.resultURL(closed->fileId);
    EXPECT_TRUE(pollUntil([&] { return !fs::exists(staged); }, 30s)) << "the staged copy outlived the upload";
    EXPECT_TRUE(pollUntil([&] { return !fs::exists(record); }, 30s)) << "the result record was not taken in";

    // After a remount, with neither the staged copy nor cached chunks, the
    // bytes can only come from the object store.
    ASSERT_TRUE(eject()) << mounter->state().lastOutput();
    // The ejected volume's last cache writes may still be landing on a busy
    // machine: the folder is removed once nothing more comes into it.
    EXPECT_TRUE(pollUntil([&] {
        std::error_code error;
        fs::remove_all(DiskChunkCache::folderIn(container), error);
        return !error;
    }));
    ASSERT_FALSE(fs::exists(staged));
    ASSERT_TRUE(connect()) << mounter->state().lastOutput();
    EXPECT_EQ(fs::file_size(mountPoint / "photo.raw"), 3 * MiB + 4321);
    EXPECT_EQ(sha256(mountPoint / "photo.raw"), expected);

    ASSERT_TRUE(eject()) << mounter->state().lastOutput();
}

}  // namespace
}  // namespace tarnu
