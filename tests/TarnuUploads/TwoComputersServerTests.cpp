// Two computers that share the main drive, end to end: each is a container
// folder of its own with its own tarnu-fs mount and its own upload engine (a
// child process, since drive folders follow $TARNU_CONTAINER), against one
// bucket of the S3 test server. The test drives both mounts with ordinary
// file operations and tells the engines when to run their passes; after every
// step both mounts must list the same tree with the same bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/Vault.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* childVariable = "TARNU_TWO_COMPUTERS_CHILD";
const Bytes master(32, 11);

// The volume took every result and remote change the engine left it.
bool volumeCaughtUp() {
    auto folder = DriveScope::main.resultsFolder();
    std::error_code error;
    if (folder && fs::exists(*folder, error) && !fs::is_empty(*folder, error)) return false;
    return !fs::exists(*DriveScope::main.remoteChangesURL(), error);
}

// No file waits for an upload or a deletion.
bool nothingWaiting(const std::vector<DriveEntry>& entries) {
    return std::none_of(entries.begin(), entries.end(), [](const DriveEntry& entry) {
        return entry.state == DriveEntry::State::writing || entry.state == DriveEntry::State::pending ||
               entry.state == DriveEntry::State::deleting;
    });
}

std::string signature(const std::vector<DriveEntry>& entries) {
    std::string text;
    for (const auto& entry : entries)
        text += entry.fileId.lowercased() + entry.contentIdentifier().lowercased() + entry.name +
                (entry.parentId ? entry.parentId->lowercased() : "") + std::string(rawValue(entry.state)) + "\n";
    return text;
}

// The child: one computer's upload engine, run a pass at a time on the
// parent's word ("sync" on standard input; "done" answered on descriptor 3).
// Each pass comes 31 seconds later on the engine's clock, so every drive is
// due; the child keeps passing until its catalogue stays the same over a
// pass with nothing waiting.
TEST(TwoComputers, Child) {
    const char* container = std::getenv(childVariable);
    if (!container) GTEST_SKIP() << "runs as a computer of the two-computer tests";
    auto clock = std::make_shared<TestClock>(std::chrono::system_clock::now());
    UploadEngine::Environment environment;
    environment.container = container;
    environment.clock = clock;
    environment.clocks = false;
    const std::string environmentName = std::getenv("TARNU_TWO_COMPUTERS_NAME");
    environment.deviceName = environmentName;
    const fs::path mount = std::getenv("TARNU_TWO_COMPUTERS_MOUNT");
    environment.mountOf = [mount](const UUID& drive) -> std::optional<fs::path> {
        if (drive == DriveScope::main.id) return mount;
        return std::nullopt;
    };
    environment.syncSleep = [](std::chrono::milliseconds wait, std::stop_token) {
        std::this_thread::sleep_for(wait);
        return true;
    };
    UploadEngine engine(std::move(environment));
    auto pump = [](const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    };
    auto entries = [] {
        auto catalog = DriveCatalog::load(DriveScope::main);
        return catalog ? catalog->entries : std::vector<DriveEntry>{};
    };

    std::string command;
    while (std::getline(std::cin, command)) {
        if (command != "sync") break;
        engine.lastError.reset();
        const auto started = std::chrono::steady_clock::now();
        std::string before = "-";
        int pass = 0;
        for (; pass < 40; ++pass) {
            clock->advance(31s);
            engine.tick();
            // An upload's outcome, its result record among them, is taken
            // on this thread after its worker ends.
            pump([&] { return !engine.busyWorkers() && engine.uploadsUnderWay() == 0; }, 120s);
            // The volume takes results and remote changes once a second.
            pump(volumeCaughtUp, 10s);
            // One reading for both tests: the volume lets a result record go
            // before it saves the catalogue that takes it in.
            const auto current = entries();
            auto now = signature(current);
            if (now == before && nothingWaiting(current) && volumeCaughtUp()) break;
            before = now;
        }
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::cerr << "computer " << environmentName << ": " << pass + 1 << " passes in " << took << " s"
                  << (volumeCaughtUp() ? "" : ", the volume has not caught up")
                  << (nothingWaiting(entries()) ? "" : ", files still wait") << "\n";
        std::string reply = engine.lastError ? "error " + *engine.lastError + "\n" : "done\n";
        if (::write(3, reply.data(), reply.size()) < 0) break;
    }
}

// One computer as the parent sees it.
class Computer {
  public:
    Computer(const fs::path& root, std::string name, const R2Credentials& credentials)
        : root_(root), name_(std::move(name)) {
        fs::create_directories(container());
        fs::create_directories(source());
        fs::create_directories(mount());
        SharedKeychain keychain(container());
        EXPECT_EQ(keychain.write(master, personalKeyAccount), 0);
        EXPECT_EQ(keychain.write(asBytes(nlohmann::json(credentials).dump()), "r2-credentials"), 0);
    }
    ~Computer() {
        stopEngine(SIGTERM);
        test::unmountAndWait({mount()});
    }

    fs::path container() const { return root_ / "container"; }
    fs::path source() const { return root_ / "source"; }
    fs::path mount() const { return root_ / "mnt"; }
    fs::path at(const std::string& path) const { return mount() / path; }
    const std::string& name() const { return name_; }

    bool mountVolume() {
        const std::string program = TARNU_FS_PROGRAM;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("TARNU_CONTAINER", container().c_str(), 1);
            ::execl(program.c_str(), program.c_str(), source().c_str(), mount().c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    void startEngine() {
        int commands[2], replies[2];
        ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(replies, O_CLOEXEC), 0);
        engine_ = ::fork();
        if (engine_ == 0) {
            ::dup2(commands[0], 0);
            ::dup2(replies[1], 3);
            ::setenv("TARNU_CONTAINER", container().c_str(), 1);
            ::setenv(childVariable, container().c_str(), 1);
            ::setenv("TARNU_TWO_COMPUTERS_NAME", name_.c_str(), 1);
            ::setenv("TARNU_TWO_COMPUTERS_MOUNT", mount().c_str(), 1);
            char filter[] = "--gtest_filter=TwoComputers.Child";
            char* argv[] = {const_cast<char*>("/proc/self/exe"), filter, nullptr};
            ::execv("/proc/self/exe", argv);
            ::_exit(127);
        }
        ::close(commands[0]);
        ::close(replies[1]);
        commands_ = commands[1];
        replies_ = ::fdopen(replies[0], "r");
    }

    // Kills the engine where it stands (SIGKILL) or asks it to end.
    void stopEngine(int signal = SIGKILL) {
        if (engine_ <= 0) return;
        ::close(commands_);
        if (signal == SIGKILL) ::kill(engine_, SIGKILL);
        ::waitpid(engine_, nullptr, 0);
        std::fclose(replies_);
        engine_ = -1;
    }

    // Whether the volume took every result and remote change left for it
    // within ten seconds (it looks once a second).
    bool waitForVolume() const {
        const auto drive = container() / "Drive";
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::error_code error;
        auto caughtUp = [&] {
            const bool results = !fs::exists(drive / "Results", error) || fs::is_empty(drive / "Results", error);
            return results && !fs::exists(drive / "remote-changes.json", error);
        };
        while (!caughtUp() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
        return caughtUp();
    }

    // Passes until the drive is settled; the engine's last error, if any.
    std::string sync() {
        startSync();
        return finishSync();
    }

    // Asks for passes without waiting for them; `finishSync` collects the answer.
    void startSync() {
        const std::string command = "sync\n";
        (void)!::write(commands_, command.data(), command.size());
    }
    std::string finishSync() {
        char line[1024];
        if (!std::fgets(line, sizeof line, replies_)) return "the engine ended";
        std::string reply = line;
        return reply == "done\n" ? std::string() : reply;
    }

  private:
    fs::path root_;
    std::string name_;
    pid_t engine_ = -1;
    int commands_ = -1;
    FILE* replies_ = nullptr;
};

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// Names that are not part of the drive: the volume's own greeting file at
// the top, and files that never leave a computer, such as the empty file the
// engine creates and removes again to make a folder's names looked up afresh.
bool outsideTheDrive(const fs::path& root, const fs::path& path) {
    const auto name = path.filename().string();
    return fs::relative(path, root) == "hello.txt" || name.starts_with("._") || name == ".DS_Store";
}

// Every folder and file of the drive under a mount, with each file's bytes.
std::map<std::string, std::optional<std::string>> tree(const fs::path& root) {
    std::map<std::string, std::optional<std::string>> listing;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        auto relative = fs::relative(it->path(), root).string();
        if (outsideTheDrive(root, it->path())) continue;
        if (it->is_directory())
            listing[relative] = std::nullopt;
        else
            listing[relative] = readAll(it->path());
    }
    return listing;
}

std::string describe(const std::map<std::string, std::optional<std::string>>& listing) {
    std::string text;
    for (const auto& [path, content] : listing)
        text += "  " + path + (content ? " (" + std::to_string(content->size()) + " bytes)" : "/") + "\n";
    return text;
}

class TwoComputersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = test::whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
        credentials = test::S3TestServer::get().presignCredentialsInNewBucket();
        a = std::make_unique<Computer>(folder.path() / "a", "Laptop", credentials);
        b = std::make_unique<Computer>(folder.path() / "b", "Desk", credentials);
        ASSERT_TRUE(a->mountVolume());
        ASSERT_TRUE(b->mountVolume());
        a->startEngine();
        b->startEngine();
        ASSERT_EQ(a->sync(), "");
        ASSERT_EQ(b->sync(), "");
    }
    void TearDown() override {
        a.reset();
        b.reset();
    }

    // Both engines pass in turn until the two mounts agree.
    void converge() {
        for (int round = 0; round < 4; ++round) {
            ASSERT_EQ(a->sync(), "");
            ASSERT_EQ(b->sync(), "");
            ASSERT_EQ(a->sync(), "");
            if (tree(a->mount()) == tree(b->mount())) return;
        }
        FAIL() << "the mounts differ\nLaptop:\n"
               << describe(tree(a->mount())) << "Desk:\n"
               << describe(tree(b->mount()));
    }

    test::TemporaryFolder folder;
    R2Credentials credentials;
    std::unique_ptr<Computer> a, b;
};

TEST_F(TwoComputersTest, ChangesOnOneComputerAppearOnTheOther) {
    writeAll(a->at("notes.txt"), "first draft");
    fs::create_directories(a->at("Projects/2026"));
    writeAll(a->at("Projects/plan.md"), "plan");
    ASSERT_NO_FATAL_FAILURE(converge());
    EXPECT_EQ(readAll(b->at("notes.txt")), "first draft");
    EXPECT_EQ(readAll(b->at("Projects/plan.md")), "plan");
    EXPECT_TRUE(fs::is_directory(b->at("Projects/2026")));

    // Edit, rename and move on the other side come back.
    writeAll(b->at("notes.txt"), "second draft, longer");
    fs::rename(b->at("Projects/plan.md"), b->at("Projects/plan-v2.md"));
    fs::rename(b->at("Projects/plan-v2.md"), b->at("Projects/2026/plan-v2.md"));
    ASSERT_NO_FATAL_FAILURE(converge());
    EXPECT_EQ(readAll(a->at("notes.txt")), "second draft, longer");
    EXPECT_EQ(readAll(a->at("Projects/2026/plan-v2.md")), "plan");
    EXPECT_FALSE(fs::exists(a->at("Projects/plan.md")));

    // Deletes of a file and of a folder with contents.
    fs::remove(a->at("notes.txt"));
    fs::remove_all(a->at("Projects"));
    ASSERT_NO_FATAL_FAILURE(converge());
    EXPECT_TRUE(tree(b->mount()).empty()) << describe(tree(b->mount()));
}

TEST_F(TwoComputersTest, EditsAtOnceKeepBothVersions) {
    writeAll(a->at("report.txt"), "original");
    ASSERT_NO_FATAL_FAILURE(converge());
    writeAll(a->at("report.txt"), "the laptop's words");
    writeAll(b->at("report.txt"), "the desk's words");
    ASSERT_EQ(a->sync(), "");
    ASSERT_EQ(b->sync(), "");
    ASSERT_NO_FATAL_FAILURE(converge());

    auto listing = tree(a->mount());
    std::set<std::string> contents;
    for (const auto& [path, content] : listing)
        if (content) contents.insert(*content);
    EXPECT_EQ(contents, (std::set<std::string>{"the laptop's words", "the desk's words"})) << describe(listing);
    EXPECT_TRUE(listing.count("report.txt"));
    EXPECT_TRUE(listing.count("report (Laptop).txt") || listing.count("report (Desk).txt")) << describe(listing);
}

TEST_F(TwoComputersTest, ADeleteRacingAnEditKeepsTheEdit) {
    writeAll(a->at("draft.txt"), "v1");
    ASSERT_NO_FATAL_FAILURE(converge());
    fs::remove(a->at("draft.txt"));
    writeAll(b->at("draft.txt"), "v2 from the desk");
    ASSERT_EQ(a->sync(), "");
    ASSERT_EQ(b->sync(), "");
    ASSERT_NO_FATAL_FAILURE(converge());
    EXPECT_EQ(readAll(a->at("draft.txt")), "v2 from the desk");
}

// What the stored catalogue holds: the contents of its files, kept versions
// and deleted files, and every recorded size that is not its object's.
struct StoredContents {
    std::set<std::string> contents;
    std::vector<std::string> wrongSizes;
};

StoredContents storedContents(const R2Credentials& credentials) {
    R2Client store(credentials);
    const Vault vault{SymmetricKey(master)};
    StoredContents found;
    auto object = store.getObject("manifest.enc", std::nullopt);
    if (object.kind != StoredObject::Kind::found) return found;
    auto manifest = SyncManifest::open(object.data, vault);
    // The plaintext's length comes from the object alone (every chunk adds
    // its nonce and tag), so a size the catalogue records wrongly shows.
    auto add = [&](const SyncItem& item, const std::string& what, const UUID& id, std::uint64_t size,
                   std::int64_t chunkSize) {
        auto stored = store.getObject("v/" + id.lowercased(), std::nullopt);
        if (stored.kind != StoredObject::Kind::found || chunkSize <= 0) return;
        const std::size_t stride = static_cast<std::size_t>(chunkSize + ChunkLayout::overhead);
        const std::size_t chunks = (stored.data.size() + stride - 1) / stride;
        const std::uint64_t plainSize = stored.data.size() - chunks * ChunkLayout::overhead;
        if (plainSize != size)
            found.wrongSizes.push_back(what + " " + id.lowercased() + " of " + item.name + " records " +
                                       std::to_string(size) + " bytes; its object holds " + std::to_string(plainSize));
        ChunkCipher cipher(vault.fileKey(id), id, ChunkLayout(plainSize, chunkSize));
        std::string plain;
        for (std::size_t offset = 0, chunk = 0; offset < stored.data.size(); offset += stride, ++chunk) {
            auto part = cipher.open(
                ByteView(stored.data).subspan(offset, std::min(stride, stored.data.size() - offset)), chunk);
            plain.append(part.begin(), part.end());
        }
        found.contents.insert(plain);
    };
    for (const auto& [id, item] : manifest.items) {
        if (item.folder) continue;
        if (item.contentId) add(item, "content", *item.contentId, item.size, item.chunkSize);
        for (const auto& version : item.history)
            add(item, "kept version", version.contentId, version.size, version.chunkSize);
    }
    return found;
}

// The files of the drive under a mount with their bytes, folders left out.
std::map<std::string, std::string> filesIn(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& [path, content] : tree(root))
        if (content) files[path] = *content;
    return files;
}

// Writes over a file as a shell redirect does: open with O_TRUNC, write, close.
bool writeTruncating(const fs::path& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && written;
}

// A few hundred operations split over the two computers, passes at random
// moments and one engine killed in the middle of a pass. Each computer's
// files are held to what the test last wrote and closed there, and between
// passes a mount must show exactly that; a pass may bring only contents that
// some computer wrote. In the end both mounts agree, every content that was
// on a computer when its engine ran is kept by the drive (in a file, a kept
// version or a deleted file), and every recorded size is its object's.
TEST_F(TwoComputersTest, RandomOperationsConverge) {
    std::random_device device;
    unsigned seed = device();
    if (const char* given = std::getenv("TARNU_TWO_COMPUTERS_SEED")) seed = static_cast<unsigned>(std::stoul(given));
    SCOPED_TRACE("seed " + std::to_string(seed) + " (set TARNU_TWO_COMPUTERS_SEED to repeat)");
    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const std::vector<std::string> names = {"a.txt", "b.txt", "c.md", "d", "e.bin"};
    const std::vector<std::string> folders = {"", "x", "y", "x/z"};
    std::vector<Computer*> sides = {a.get(), b.get()};
    std::set<std::string> mustKeep;
    int written = 0;
    // A loss is found only at the end: the run's steps and where each kept
    // content was first seen say which pass had it.
    std::string steps;
    std::map<std::string, std::string> firstSeen;
    auto note = [&](int step, const Computer& side, const std::string& what) {
        steps += "step " + std::to_string(step) + " " + side.name() + ": " + what + "\n";
    };

    // Each computer's files as the test last wrote and closed them there, or
    // as the last pass left them; and every content the test wrote.
    std::map<const Computer*, std::map<std::string, std::string>> expected;
    std::set<std::string> everWritten;
    // Between passes a mount shows what was last written and closed on it.
    // A difference is told once; the mount's files are then taken as they are.
    auto check = [&](const Computer& side, int step) {
        auto actual = filesIn(side.mount());
        auto& wanted = expected[&side];
        if (actual == wanted) return;
        std::string text;
        for (const auto& [path, content] : wanted) {
            auto found = actual.find(path);
            if (found == actual.end())
                text += "  " + path + ": missing (wrote " + std::to_string(content.size()) + " bytes)\n";
            else if (found->second != content)
                text += "  " + path + ": reads " + std::to_string(found->second.size()) + " bytes, wrote " +
                        std::to_string(content.size()) + "\n";
        }
        for (const auto& [path, content] : actual)
            if (!wanted.count(path)) text += "  " + path + ": not written (" + std::to_string(content.size()) + ")\n";
        ADD_FAILURE() << "step " << step << " on " << side.name() << ": the mount differs from what was written\n"
                      << text;
        for (const auto& [path, content] : actual) everWritten.insert(content);
        wanted = std::move(actual);
    };
    // After a pass: whatever changed came from a computer that wrote it.
    auto take = [&](const Computer& side, int step) {
        auto actual = filesIn(side.mount());
        for (const auto& [path, content] : actual)
            if (!everWritten.count(content))
                ADD_FAILURE() << "step " << step << " on " << side.name() << ": " << path << " holds " << content.size()
                              << " bytes nobody wrote: " << content.substr(0, 40);
        expected[&side] = std::move(actual);
    };
    // What a computer holds when its engine runs must reach the drive.
    auto keepContents = [&](const Computer& side, int step, const std::string& when) {
        check(side, step);
        for (const auto& [path, content] : expected[&side])
            if (mustKeep.insert(content).second)
                firstSeen.emplace(content, when + " on " + side.name() + " in " + path);
    };
    auto syncSide = [&](Computer& side, int step) {
        keepContents(side, step, "step " + std::to_string(step));
        note(step, side, "sync");
        ASSERT_EQ(side.sync(), "");
        take(side, step);
    };
    // Plain files of the drive under a mount, as paths relative to it; their bytes are not read.
    auto files = [](Computer& side) {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(side.mount())) {
            if (!entry.is_directory() && !outsideTheDrive(side.mount(), entry.path()))
                found.push_back(fs::relative(entry.path(), side.mount()).string());
        }
        return found;
    };
    auto newContent = [&](std::size_t length) {
        return "content " + std::to_string(++written) + " " + std::string(length, static_cast<char>('a' + pick(26)));
    };
    // Renames and moves follow the file, and replace what stood at the target.
    auto moved = [&](const Computer& side, const fs::path& from, const fs::path& to) {
        auto& files = expected[&side];
        const auto source = fs::relative(from, side.mount()).string();
        const auto target = fs::relative(to, side.mount()).string();
        auto found = files.find(source);
        if (source == target || found == files.end()) return;
        files[target] = found->second;
        files.erase(source);
    };

    int operations = 200;
    if (const char* given = std::getenv("TARNU_TWO_COMPUTERS_STEPS")) operations = std::stoi(given);
    const int killAt = pick(operations);
    for (int step = 0; step < operations; ++step) {
        Computer& side = *sides[pick(2)];
        if (step == killAt) {
            // Killed somewhere in a pass: uploading, merging or writing. What
            // the mount holds now is not counted: this step's operation runs
            // on it before any pass completes, and a content it replaces or
            // deletes may never have been stored, like one saved over between
            // two passes. What is still there is counted at the next pass.
            check(side, step);
            side.startSync();
            const int killAfter = pick(2000);
            note(step, side, "engine killed " + std::to_string(killAfter) + " ms into a sync");
            std::this_thread::sleep_for(std::chrono::milliseconds(killAfter));
            side.stopEngine();
            side.startEngine();
            // What the killed engine left, the volume takes on its own timer:
            // the step's operation reads the tree only once it has.
            ASSERT_TRUE(side.waitForVolume());
            take(side, step);
        }
        const std::string folderName = folders[pick(static_cast<int>(folders.size()))];
        std::error_code error;
        if (!folderName.empty()) fs::create_directories(side.at(folderName), error);
        const fs::path place = folderName.empty() ? side.mount() : side.at(folderName);
        const auto existing = files(side);
        auto& mine = expected[&side];
        switch (pick(12)) {
            case 0:
            case 1:
            case 2: {  // create or overwrite
                const std::string content = newContent(pick(3000));
                const auto file = place / names[pick(static_cast<int>(names.size()))];
                note(step, side,
                     "content " + std::to_string(written) + " to " + fs::relative(file, side.mount()).string());
                writeAll(file, content);
                mine[fs::relative(file, side.mount()).string()] = content;
                everWritten.insert(content);
                break;
            }
            case 3: {  // overwrite with fewer bytes, as a shell redirect does
                if (existing.empty()) break;
                const auto& file = existing[pick(static_cast<int>(existing.size()))];
                auto known = mine.find(file);
                const std::size_t before = known == mine.end() ? 0 : known->second.size();
                if (before < 24) break;
                const std::string content = newContent(pick(static_cast<int>(before) - 20));
                note(step, side,
                     "content " + std::to_string(written) + " over " + file + " (" + std::to_string(before) + " to " +
                         std::to_string(content.size()) + " bytes)");
                EXPECT_TRUE(writeTruncating(side.at(file), content)) << file << ": " << std::strerror(errno);
                mine[file] = content;
                everWritten.insert(content);
                break;
            }
            case 4: {  // edit in place (append)
                if (existing.empty()) break;
                const auto& file = existing[pick(static_cast<int>(existing.size()))];
                note(step, side, "edit " + std::to_string(written + 1) + " of " + file);
                const std::string edit = " edit " + std::to_string(++written);
                std::ofstream(side.at(file), std::ios::app) << edit;
                mine[file] += edit;
                everWritten.insert(mine[file]);
                break;
            }
            case 5: {  // rename in its folder
                if (existing.empty()) break;
                fs::path from = side.at(existing[pick(static_cast<int>(existing.size()))]);
                const auto to = from.parent_path() / ("r" + std::to_string(step) + "-" + from.filename().string());
                note(step, side,
                     "rename " + fs::relative(from, side.mount()).string() + " to " + to.filename().string());
                fs::rename(from, to, error);
                if (!error) moved(side, from, to);
                break;
            }
            case 6: {  // move to another folder
                if (existing.empty()) break;
                fs::path from = side.at(existing[pick(static_cast<int>(existing.size()))]);
                note(step, side, "move " + fs::relative(from, side.mount()).string() + " to /" + folderName);
                fs::rename(from, place / from.filename(), error);
                if (!error) moved(side, from, place / from.filename());
                break;
            }
            case 7: {  // delete a file
                if (existing.empty()) break;
                const auto& file = existing[pick(static_cast<int>(existing.size()))];
                note(step, side, "delete " + file);
                if (fs::remove(side.at(file), error)) mine.erase(file);
                break;
            }
            case 8: {  // delete a folder and what it holds
                if (!folderName.empty() && pick(3) == 0) {
                    note(step, side, "delete folder " + folderName);
                    fs::remove_all(place, error);
                    if (!error)
                        std::erase_if(mine, [&](auto& file) { return file.first.starts_with(folderName + "/"); });
                }
                break;
            }
            case 9: {  // both engines at once: their catalogue writes race
                for (auto* each : sides) keepContents(*each, step, "step " + std::to_string(step) + " (both)");
                note(step, side, "sync of both");
                a->startSync();
                b->startSync();
                ASSERT_EQ(a->finishSync(), "");
                ASSERT_EQ(b->finishSync(), "");
                for (auto* each : sides) take(*each, step);
                break;
            }
            default:  // a pass of this computer's engine
                ASSERT_NO_FATAL_FAILURE(syncSide(side, step));
                break;
        }
    }
    ASSERT_NO_FATAL_FAILURE(syncSide(*a, operations));
    ASSERT_NO_FATAL_FAILURE(syncSide(*b, operations));
    ASSERT_NO_FATAL_FAILURE(converge());

    auto stored = storedContents(credentials);
    bool lost = false;
    for (const auto& content : mustKeep) {
        if (stored.contents.count(content)) continue;
        lost = true;
        // "content N", the edits appended to it and its size name it.
        const auto edits = content.find(" edit ");
        ADD_FAILURE() << "lost: " << content.substr(0, content.find(' ', 8))
                      << (edits == std::string::npos ? "" : content.substr(edits)) << " (" << content.size()
                      << " bytes), first seen at " << firstSeen[content];
    }
    for (const auto& wrong : stored.wrongSizes) {
        lost = true;
        ADD_FAILURE() << wrong;
    }
    if (lost) ADD_FAILURE() << "the steps:\n" << steps;
}

}  // namespace
}  // namespace tarnu
