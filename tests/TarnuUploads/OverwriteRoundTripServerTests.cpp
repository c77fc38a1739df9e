// Shorter overwrites and truncates by path through a real mount, uploaded by
// the upload engine to the S3 test server: after a remount with neither
// staged copies nor cached chunks, every file reads back as last written,
// so the store holds the new content, not the old tail or the old bytes.
// The QCoreApplication of this executable comes from UploadEngineServerTests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "Tarnu/Mounter/SystemMounter.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Reader/DiskChunkCache.h"
#include "support/S3TestServer.h"
#include "support/SavedCatalog.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"
#include "tests/TarnuUploads/RealMainDrive.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string pattern(std::size_t size, unsigned seed) {
    std::string text(size, '\0');
    std::mt19937 random(seed);
    for (auto& c : text) c = static_cast<char>(random());
    return text;
}

std::optional<std::string> contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return buffer.str();
}

void writeLocal(const fs::path& file, const std::string& content) { std::ofstream(file, std::ios::binary) << content; }

// Compares without printing the bytes: a short description on failure.
void expectHolds(const fs::path& file, const std::string& content) {
    auto got = contentOf(file);
    EXPECT_TRUE(got == content) << file.filename() << " reads "
                                << (got ? std::to_string(got->size()) + " bytes" : std::string("nothing"))
                                << ", not the " << content.size() << " last written";
}

std::optional<DriveEntry> catalogEntry(const std::string& name) {
    auto catalog = tarnu::test::savedCatalog(DriveScope::main);
    if (!catalog) return std::nullopt;
    for (const auto& entry : catalog->entries)
        if (entry.name == name) return entry;
    return std::nullopt;
}

// Holds the first upload of one file after its bytes went up and before its
// result is written (the engine waits for the file's labels there), so a
// change can be made while that upload runs.
struct LabelGate {
    std::string name;
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;

    std::optional<DriveLabels::Entry> label(std::string_view file) {
        if (file != name) return std::nullopt;
        std::unique_lock lock(mutex);
        if (entered) return std::nullopt;
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, 120s, [&] { return released; });
        return std::nullopt;
    }
    bool isEntered() {
        std::lock_guard lock(mutex);
        return entered;
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// The fixture's name is the suite's.
class OverwriteRoundTrip : public test::RealMainDrive {};

TEST_F(OverwriteRoundTrip, ShorterOverwritesAndTruncatesByPathReachTheStoreAsTheNewContent) {
    const fs::path local = folder.path() / "local";
    fs::create_directories(local);
    ASSERT_TRUE(connect()) << mounter->state().lastOutput();

    auto gate = std::make_shared<LabelGate>();
    gate->name = "running.bin";
    UploadEngine::Environment environment;
    environment.container = container;
    environment.clocks = false;
    environment.labeller = [gate](const fs::path&, std::string_view name, std::uint64_t) { return gate->label(name); };
    UploadEngine engine(std::move(environment));
    bool failed = false;
    auto pass = [&] {
        if (!engine.failures().empty()) failed = true;
        if (!engine.busyWorkers() && engine.runningCount() == 0) engine.tick();
    };
    // What each file must hold; the engine passes until every one is
    // uploaded at its size, with no upload failing on the way.
    std::map<std::string, std::string> expected;
    auto uploadAll = [&] {
        return pollUntil(
            [&] {
                pass();
                for (const auto& [name, content] : expected) {
                    auto entry = catalogEntry(name);
                    if (!entry || entry->state != DriveEntry::State::uploaded || entry->size != content.size())
                        return false;
                }
                return true;
            },
            90s);
    };
    auto put = [&](const std::string& name, const std::string& content) {
        writeLocal(local / name, content);
        ASSERT_TRUE(shell("cp " + quoted(local / name) + " " + quoted(mountPoint / name))) << name;
        expected[name] = content;
    };

    // First versions, stored.
    ASSERT_TRUE(shell("sh -c \"printf 'hello world\\n' > " + quoted(mountPoint / "redirect.txt") + "\""));
    expected["redirect.txt"] = "hello world\n";
    put("opened.bin", pattern(3000, 1));
    put("copied.bin", pattern(1'048'576 + 5000, 2));
    put("stored-cut.bin", pattern(4000, 3));
    ASSERT_TRUE(uploadAll()) << (failed ? "an upload failed" : "not all uploaded");

    // A queued upload and a running one, each cut by path under it.
    put("queued.bin", pattern(5000, 4));
    put("running.bin", pattern(5000, 5));
    ASSERT_EQ(::truncate((mountPoint / "queued.bin").c_str(), 1234), 0);
    expected["queued.bin"].resize(1234);
    auto queued = catalogEntry("queued.bin");
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->size, 1234u) << "the cut is a version with no close";
    EXPECT_EQ(queued->state, DriveEntry::State::pending);
    ASSERT_TRUE(pollUntil([&] {
        pass();
        return gate->isEntered();
    }));
    ASSERT_EQ(::truncate((mountPoint / "running.bin").c_str(), 2345), 0);
    expected["running.bin"].resize(2345);
    gate->release();

    // Shorter overwrites of stored files: by a shell redirect, by
    // open(O_TRUNC) and by cp; and a stored file cut by path, with no open.
    ASSERT_TRUE(shell("sh -c \"printf 'bye\\n' > " + quoted(mountPoint / "redirect.txt") + "\""));
    expected["redirect.txt"] = "bye\n";
    {
        int fd = ::open((mountPoint / "opened.bin").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "short", 5), 5);
        ASSERT_EQ(::close(fd), 0);
        expected["opened.bin"] = "short";
    }
    put("copied.bin", pattern(3000, 6));
    ASSERT_EQ(::truncate((mountPoint / "stored-cut.bin").c_str(), 1000), 0);
    expected["stored-cut.bin"].resize(1000);
    EXPECT_TRUE(pollUntil(
        [&] {
            auto entry = catalogEntry("stored-cut.bin");
            return entry && entry->state == DriveEntry::State::pending && entry->size == 1000;
        },
        10s))
        << "a stored file cut by path waits for no close to be uploaded";
    // The same overwrite of a file not uploaded yet.
    ASSERT_TRUE(shell("sh -c \"printf 'hello world\\n' > " + quoted(mountPoint / "fresh.txt") + "; printf 'bye\\n' > " +
                      quoted(mountPoint / "fresh.txt") + "\""));
    expected["fresh.txt"] = "bye\n";
    for (const auto& [name, content] : expected) expectHolds(mountPoint / name, content);

    EXPECT_TRUE(uploadAll()) << (failed ? "an upload failed" : "not all uploaded at their new sizes");
    EXPECT_FALSE(failed) << (engine.failures().empty() ? "" : engine.failures().front().message);

    // With no staged copy and no cached chunk, the bytes come from the store.
    ASSERT_TRUE(pollUntil([&] { return !engine.busyWorkers(); }));
    ASSERT_TRUE(eject()) << mounter->state().lastOutput();
    fs::remove_all(DiskChunkCache::folderIn(container));
    for (const auto& [name, content] : expected) {
        auto entry = catalogEntry(name);
        ASSERT_TRUE(entry) << name;
        EXPECT_FALSE(fs::exists(*DriveScope::main.stagingFile(entry->fileId))) << name;
    }
    ASSERT_TRUE(connect()) << mounter->state().lastOutput();
    for (const auto& [name, content] : expected) expectHolds(mountPoint / name, content);

    ASSERT_TRUE(eject()) << mounter->state().lastOutput();
}

}  // namespace
}  // namespace tarnu
