// Two computers that share the main drive, end to end: each is a container
// folder of its own with its own tarnu-fs mount and its own upload engine (a
// child process, since drive folders follow $TARNU_CONTAINER), against one
// bucket of the S3 test server. The test drives both mounts with ordinary
// file operations and tells the engines when to run their passes; after every
// step both mounts must list the same tree with the same bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/Digest.h"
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

// Whether a Results folder holds what the volume takes: a record or a claim.
// An engine killed in an atomic write leaves that write's hidden temporary
// file behind, which the volume rightly never takes.
bool resultsWaiting(const fs::path& folder) {
    std::error_code error;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const auto name = it->path().filename().string();
        if (name.ends_with(".json") || name.ends_with(".claimed")) return true;
    }
    return false;
}

// The volume took every result and remote change the engine left it. (A
// change made through the mount is in the catalogue the engine reads at
// once, its batch saved or not.)
bool volumeCaughtUp() {
    auto folder = DriveScope::main.resultsFolder();
    std::error_code error;
    if (folder && resultsWaiting(*folder)) return false;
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
    const fs::path mount = std::getenv("TARNU_TWO_COMPUTERS_MOUNT");
    // The parent closes what it hands down (closeInheritedFiles); a file of
    // any computer's mount open here now came through anyway, and would
    // turn that computer's next write into a conflict copy.
    const auto computers = mount.parent_path().parent_path();
    for (const auto& held : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = fs::read_symlink(held.path(), error);
        const auto within = target.lexically_relative(computers);
        if (error || within.empty() || *within.begin() == ".." || std::distance(within.begin(), within.end()) < 2)
            continue;
        if (*std::next(within.begin()) == "mnt")
            FAIL() << "the engine began holding " << target << " (descriptor " << held.path().filename() << ")";
    }
    auto clock = std::make_shared<TestClock>(std::chrono::system_clock::now());
    UploadEngine::Environment environment;
    environment.container = container;
    environment.clock = clock;
    environment.clocks = false;
    const std::string environmentName = std::getenv("TARNU_TWO_COMPUTERS_NAME");
    environment.deviceName = environmentName;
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
        // What the mount holds when a sync is asked for is what its passes
        // must take.
        pump(volumeCaughtUp, 10s);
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

// In a forked child before its exec: every descriptor from `first` on is
// closed. The parent's threads hold files of the mounts open as they read
// and write them, and a stream's descriptor survives an exec: a child that
// kept one would hold that file open on a computer's mount for its whole
// life. The volume then defers the other computers' new versions of it, and
// a write there keeps them as conflict copies, as it must for a file that a
// program holds open.
void closeInheritedFiles(unsigned first) { ::close_range(first, ~0U, 0); }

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
            closeInheritedFiles(3);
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
            closeInheritedFiles(4);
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
            return !resultsWaiting(drive / "Results") && !fs::exists(drive / "remote-changes.json", error);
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
    // Whether the passes asked for have answered, waiting at most `wait`.
    bool syncAnswered(std::chrono::milliseconds wait) const {
        pollfd ready{::fileno(replies_), POLLIN, 0};
        return ::poll(&ready, 1, static_cast<int>(wait.count())) > 0;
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

// ---- Every closed write, with the computers at work at once ---------------

// A loopback relay in front of the S3 test server that can stop passing
// bytes for a while: a store that takes requests and does not answer.
class StallingRelay {
  public:
    explicit StallingRelay(int target) : target_(target) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the relay cannot listen");
        port_ = ntohs(address.sin_port);
        acceptor_ = std::jthread([this](std::stop_token stop) { acceptAll(stop); });
    }
    ~StallingRelay() {
        acceptor_ = {};
        std::lock_guard guard(mutex_);
        pumps_.clear();
        ::close(listener_);
    }
    int port() const { return port_; }
    void stall(bool on) { stalled_ = on; }

  private:
    void acceptAll(std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(target_));
            if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            std::lock_guard guard(mutex_);
            std::erase_if(pumps_, [](const Pump& pump) { return pump.done->load(); });
            auto done = std::make_shared<std::atomic<bool>>(false);
            pumps_.push_back({done, std::jthread([this, client, server, done](std::stop_token pumping) {
                                  pump(client, server, pumping);
                                  *done = true;
                              })});
        }
    }
    void pump(int client, int server, std::stop_token stop) {
        std::vector<char> buffer(1 << 16);
        bool open = true;
        while (open && !stop.stop_requested()) {
            if (stalled_) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(ends, 2, 100) <= 0) continue;
            for (int side = 0; side < 2 && open; ++side) {
                if (!(ends[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const auto got = ::read(ends[side].fd, buffer.data(), buffer.size());
                open = got > 0;
                for (ssize_t sent = 0; open && sent < got;) {
                    const auto n = ::send(side == 0 ? server : client, buffer.data() + sent,
                                          static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
                    open = n > 0;
                    sent += std::max<ssize_t>(n, 0);
                }
            }
        }
        ::close(client);
        ::close(server);
    }

    struct Pump {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    int target_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stalled_{false};
    std::mutex mutex_;
    std::vector<Pump> pumps_;  // guarded by mutex_
    std::jthread acceptor_;
};

std::string digestOf(std::string_view content) {
    auto digest = sha256(ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (auto byte : digest) {
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

// The drive's files under a mount by path, each as its content's digest.
std::map<std::string, std::string> digestsIn(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (!it->is_directory() && !outsideTheDrive(root, it->path()))
            files[fs::relative(it->path(), root).string()] = digestOf(readAll(it->path()));
    return files;
}

int environmentNumber(const char* name, int fallback) {
    const char* given = std::getenv(name);
    return given ? std::stoi(given) : fallback;
}

// Two or three computers at work on one drive at the same time, each with
// its own mount and engine, over a store that stalls now and then: each
// computer runs a seeded random workload (creates, overwrites, appends,
// truncating writes, renames, moves, deletes of files and folders, opens for
// writing closed without a byte, reads), passes of its engine come at random
// moments (while a pass runs there it only adds, opens, reads and renames,
// so what it held at the pass's start is what the drive must keep), engines
// are killed mid-pass, and every little while all computers make one new
// name within a second or two of each other.
//
// The oracle follows every closed write by its content's digest through
// renames, moves and deletes: each one a computer held when its engine
// started a pass is, at the end, in the tree, a kept version, a deleted item
// or a conflict copy of the stored catalogue; each name all computers made is
// kept by one of them; the mounts agree and nothing waits for an upload once
// the engines are idle. A failure prints the seed and the operation log.
// TARNU_EVERY_CLOSED_WRITE_SEED, _COMPUTERS (2 or 3) and _SECONDS set a run;
// scripts/every-closed-write runs many long ones.
TEST(EveryClosedWrite, ComputersAtWorkAtOnce) {
    if (auto why = test::whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
    const unsigned seed = static_cast<unsigned>(environmentNumber("TARNU_EVERY_CLOSED_WRITE_SEED", 1));
    const int count = std::clamp(environmentNumber("TARNU_EVERY_CLOSED_WRITE_COMPUTERS", 2), 2, 3);
    const auto duration = std::chrono::seconds(environmentNumber("TARNU_EVERY_CLOSED_WRITE_SECONDS", 60));
    std::cerr << "every closed write: seed " << seed << ", " << count << " computers, " << duration.count()
              << " s of work\n";

    test::TemporaryFolder folder;
    const auto credentials = test::S3TestServer::get().presignCredentialsInNewBucket();
    ASSERT_TRUE(credentials.explicitEndpoint);
    StallingRelay relay(credentials.explicitEndpoint->port);
    auto relayed = credentials;
    relayed.explicitEndpoint->port = relay.port();
    const std::vector<std::string> names = {"Laptop", "Desk", "Studio"};
    std::vector<std::unique_ptr<Computer>> computers;
    for (int i = 0; i < count; ++i)
        computers.push_back(std::make_unique<Computer>(folder.path() / names[i], names[i], relayed));
    for (auto& computer : computers) {
        ASSERT_TRUE(computer->mountVolume());
        computer->startEngine();
        ASSERT_EQ(computer->sync(), "");
    }

    // The operation log, the oracle's books and the clash schedule, shared
    // by the computers' threads.
    std::mutex mutex;
    const auto began = std::chrono::steady_clock::now();
    std::string log;
    std::map<std::string, std::string> described;  // digest: what it is
    std::set<std::string> everWritten;             // digests
    std::map<std::string, std::string> mustKeep;   // digest: when it became so
    std::map<std::string, int> operations;         // by kind, each made as asked
    std::vector<std::string> failures;
    auto note = [&](const std::string& who, const std::string& what) {
        const auto at = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        std::lock_guard guard(mutex);
        log += fmt::format("{:8.3f} {}: {}\n", at, who, what);
    };
    auto fail = [&](const std::string& who, const std::string& what) {
        note(who, "FAILED: " + what);
        std::lock_guard guard(mutex);
        failures.push_back(who + ": " + what);
    };
    auto tally = [&](const std::string& kind) {
        std::lock_guard guard(mutex);
        ++operations[kind];
    };
    // A new name every few seconds, made on every computer; each makes it on
    // its own clock, within two seconds of the first.
    struct Clash {
        std::string name;
        bool folder = false;
        std::vector<std::chrono::steady_clock::time_point> due;
        std::set<std::string> madeBy;  // guarded by `mutex`
    };
    std::vector<Clash> clashes;
    {
        std::mt19937 plan(seed);
        auto at = began + 5s;
        for (int n = 0; at < began + duration; ++n) {
            Clash clash{fmt::format("clash-{}{}", n, n % 2 ? "" : ".txt"), n % 2 == 1, {}};
            for (int i = 0; i < count; ++i) clash.due.push_back(at + std::chrono::milliseconds(plan() % 2000));
            clashes.push_back(std::move(clash));
            at += std::chrono::milliseconds(6000 + plan() % 8000);
        }
    }

    auto work = [&](int index) {
        Computer& side = *computers[index];
        const std::string& who = side.name();
        std::mt19937 random(seed * 7919u + static_cast<unsigned>(index));
        auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random() % n); };
        const std::vector<std::string> fileNames = {"a.txt", "b.txt", "c.md", "d", "e.bin", "f.log"};
        const std::vector<std::string> folders = {"", "x", "y", "x/z"};
        // What this computer holds as it last wrote and closed it, by path.
        std::map<std::string, std::string> held;
        std::size_t clashNext = 0;
        int written = 0;
        std::error_code error;
        struct Content {
            std::string bytes, digest, description;
        };
        // A content written once: its digest and what the log calls it.
        auto remember = [&](std::string bytes, std::string description) {
            Content content{std::move(bytes), {}, std::move(description)};
            content.digest = digestOf(content.bytes);
            std::lock_guard guard(mutex);
            everWritten.insert(content.digest);
            described[content.digest] = content.description;
            return content;
        };
        auto newContent = [&](std::size_t size) {
            std::string bytes = fmt::format("content {}-{} ", who, ++written);
            bytes += std::string(size, static_cast<char>('a' + pick(26)));
            auto description = fmt::format("content {}-{} ({} bytes)", who, written, bytes.size());
            return remember(std::move(bytes), std::move(description));
        };
        std::string lastWritten;
        auto size = [&] {
            // Mostly small, now and then big enough for a multipart upload.
            switch (pick(40)) {
                case 0:
                case 1:
                    return std::size_t{0};
                case 2:
                    return 6 * 1'048'576 + pick(1'048'576);
                default:
                    return pick(pick(4) == 0 ? 300'000 : 4000);
            }
        };
        // The computer's own files, clash names left alone.
        auto own = [&] {
            std::vector<std::string> paths;
            for (const auto& [path, digest] : held)
                if (!path.starts_with("clash-")) paths.push_back(path);
            return paths;
        };
        auto freshName = [&](const std::string& in, const std::string& base) {
            for (int n = 0;; ++n) {
                auto path = (in.empty() ? "" : in + "/") + (n ? fmt::format("{}-{}", n, base) : base);
                if (!held.count(path) && !fs::exists(side.at(path), error)) return path;
            }
        };
        // Between passes the mount shows what was last closed on it.
        auto check = [&](const std::string& when) {
            auto actual = digestsIn(side.mount());
            if (actual == held) return;
            std::string text;
            for (const auto& [path, digest] : held)
                if (!actual.count(path) || actual[path] != digest) text += " " + path;
            for (const auto& [path, digest] : actual)
                if (!held.count(path)) text += " +" + path;
            fail(who, when + ": the mount differs from what was written and closed here:" + text);
            held = std::move(actual);
        };
        // After a pass: what the other computers changed is taken as it is,
        // provided somebody wrote it.
        auto takeMount = [&] {
            held = digestsIn(side.mount());
            std::lock_guard guard(mutex);
            for (const auto& [path, digest] : held)
                if (!everWritten.count(digest)) failures.push_back(who + ": " + path + " holds bytes nobody wrote");
        };
        auto write = [&](const std::string& path, bool truncating) {
            auto content = newContent(size());
            fs::create_directories(side.at(path).parent_path(), error);
            const bool existed = fs::exists(side.at(path), error);
            note(who, fmt::format("write {} to {}{}", content.description, path, truncating ? " (O_TRUNC)" : ""));
            if (truncating) {
                if (!writeTruncating(side.at(path), content.bytes))
                    return fail(who, "writing " + path + ": " + std::strerror(errno));
            } else {
                writeAll(side.at(path), content.bytes);
            }
            tally(!existed ? "create" : truncating ? "O_TRUNC write" : "overwrite");
            held[path] = content.digest;
            lastWritten = path;
        };
        // One operation; `passing` while this computer's engine runs a pass,
        // whose merge may move this computer's files meanwhile (a folder
        // made on two computers at once is renamed on one): a file gone
        // from its path then is noted, not failed, and the pass's end reads
        // the mount afresh.
        auto operate = [&](bool passing) {
            auto movedAway = [&](const std::string& path) {
                if (!passing || fs::exists(side.at(path), error)) return false;
                note(who, path + " was moved by the pass meanwhile");
                return true;
            };
            const auto in = folders[pick(folders.size())];
            const auto paths = own();
            // Half the time the file written last, which may be uploading.
            auto chosen = paths.empty() ? std::string() : paths[pick(paths.size())];
            if (held.count(lastWritten) && !lastWritten.starts_with("clash-") && pick(2) == 0) chosen = lastWritten;
            switch (pick(passing ? 4 : 11)) {
                case 0:  // open for writing, close without a byte
                    if (chosen.empty()) break;
                    note(who, "open for writing and close " + chosen);
                    if (const int fd = ::open(side.at(chosen).c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
                        ::close(fd);
                        tally("open closed without a write");
                    } else if (!movedAway(chosen)) {
                        fail(who, "opening " + chosen + ": " + std::strerror(errno));
                    }
                    break;
                case 1:  // a new file
                    write(freshName(in, fileNames[pick(fileNames.size())]), false);
                    break;
                case 2: {  // rename or move, never over another file
                    if (chosen.empty()) break;
                    const auto to = freshName(pick(2) ? fs::path(chosen).parent_path().string() : in,
                                              fmt::format("r{}-{}", written, fs::path(chosen).filename().string()));
                    fs::create_directories(side.at(to).parent_path(), error);
                    note(who, "move " + chosen + " to " + to);
                    fs::rename(side.at(chosen), side.at(to), error);
                    if (error && movedAway(chosen)) break;
                    if (error) return fail(who, "moving " + chosen + ": " + error.message());
                    tally(fs::path(to).parent_path() == fs::path(chosen).parent_path() ? "rename" : "move");
                    held[to] = held[chosen];
                    held.erase(chosen);
                    break;
                }
                case 3:  // read
                    if (chosen.empty()) break;
                    note(who, "read " + chosen);
                    // A pass may bring another computer's version meanwhile.
                    if (digestOf(readAll(side.at(chosen))) != held[chosen] && !passing)
                        fail(who, chosen + " reads other bytes");
                    tally("read");
                    break;
                case 4:
                case 5:  // overwrite
                    write(chosen.empty() ? freshName(in, "w.txt") : chosen, pick(2) == 0);
                    break;
                case 6: {  // append
                    if (chosen.empty()) break;
                    auto added = newContent(pick(100));
                    note(who, "append " + added.description + " to " + chosen);
                    auto whole = remember(readAll(side.at(chosen)) + added.bytes,
                                          fmt::format("{} with {} appended", chosen, added.description));
                    std::ofstream(side.at(chosen), std::ios::app) << added.bytes;
                    tally("append");
                    held[chosen] = whole.digest;
                    lastWritten = chosen;
                    break;
                }
                case 7:  // delete a file
                    if (chosen.empty()) break;
                    note(who, "delete " + chosen);
                    if (!fs::remove(side.at(chosen), error)) return fail(who, "deleting " + chosen);
                    tally("delete");
                    held.erase(chosen);
                    break;
                case 8:  // delete a folder and what it holds
                    if (in.empty() || pick(3) != 0 || !fs::exists(side.at(in), error)) break;
                    note(who, "delete folder " + in);
                    fs::remove_all(side.at(in), error);
                    if (error) return fail(who, "deleting folder " + in + ": " + error.message());
                    tally("folder delete");
                    std::erase_if(held, [&](const auto& file) { return file.first.starts_with(in + "/"); });
                    break;
                default:  // another new file
                    write(freshName(in, fileNames[pick(fileNames.size())]), false);
                    break;
            }
        };
        auto clashIfDue = [&] {
            while (clashNext < clashes.size() && clashes[clashNext].due[index] <= std::chrono::steady_clock::now()) {
                auto& clash = clashes[clashNext++];
                note(who, "make " + clash.name);
                {
                    std::lock_guard guard(mutex);
                    clash.madeBy.insert(who);
                }
                if (clash.folder) {
                    if (fs::create_directory(side.at(clash.name), error)) tally("folder make");
                    if (error) fail(who, "making " + clash.name + ": " + error.message());
                    write(clash.name + "/from-" + who + ".txt", false);
                } else {
                    write(clash.name, false);
                }
            }
        };

        int passes = 0;
        while (std::chrono::steady_clock::now() < began + duration) {
            for (int n = 1 + static_cast<int>(pick(8)); n > 0; --n) {
                clashIfDue();
                operate(false);
                std::this_thread::sleep_for(std::chrono::milliseconds(pick(300)));
            }
            // A pass: what this computer holds now must reach the drive,
            // unless the engine is killed in it (the next pass counts what
            // is still here then, as a content saved over between two
            // passes may never be stored).
            check("before pass " + std::to_string(passes));
            const bool kill = pick(8) == 0;
            if (!kill) {
                std::lock_guard guard(mutex);
                for (const auto& [path, digest] : held)
                    mustKeep.try_emplace(digest, fmt::format("{} in {} at pass {}", who, path, passes));
            }
            note(who, "pass " + std::to_string(passes));
            tally("pass");
            side.startSync();
            const auto killAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(pick(3000));
            int during = 0;
            while (!side.syncAnswered(200ms)) {
                if (kill && std::chrono::steady_clock::now() >= killAt) break;
                if (during < 3 && pick(2) == 0) {
                    ++during;
                    operate(true);
                }
            }
            if (kill && !side.syncAnswered(0ms)) {
                note(who, "engine killed in pass " + std::to_string(passes));
                tally("engine kill");
                side.stopEngine();
                side.startEngine();
                if (!side.waitForVolume()) fail(who, "the volume did not take what the killed engine left");
            } else if (auto answer = side.finishSync(); !answer.empty()) {
                fail(who, "pass " + std::to_string(passes) + ": " + answer);
            }
            ++passes;
            takeMount();
        }
        // What it holds at the end, the last passes take.
        check("at the end");
        std::lock_guard guard(mutex);
        for (const auto& [path, digest] : held)
            mustKeep.try_emplace(digest, fmt::format("{} in {} at the end", who, path));
    };

    // The store stops answering for a few seconds now and then.
    std::jthread stalls([&](std::stop_token stop) {
        std::mt19937 random(seed + 1);
        while (sleepFor(std::chrono::milliseconds(8000 + random() % 12000), stop)) {
            const auto length = std::chrono::milliseconds(2000 + random() % 4000);
            note("store", fmt::format("stalls for {} ms", length.count()));
            tally("store stall");
            relay.stall(true);
            sleepFor(length, stop);
            relay.stall(false);
        }
    });
    {
        std::vector<std::jthread> workers;
        for (int i = 0; i < count; ++i) workers.emplace_back(work, i);
    }
    stalls = {};

    // Idle: passes in turn until every mount shows one tree.
    auto listing = [&](Computer& computer) { return digestsIn(computer.mount()); };
    bool agree = false;
    for (int round = 0; round < 5 && !agree; ++round) {
        for (auto& computer : computers)
            if (auto answer = computer->sync(); !answer.empty()) fail(computer->name(), "final pass: " + answer);
        agree = true;
        for (auto& computer : computers) agree = agree && listing(*computer) == listing(*computers[0]);
    }
    if (!agree) {
        std::string text;
        for (auto& computer : computers) {
            text += computer->name() + ":\n";
            for (const auto& [path, digest] : listing(*computer))
                text += "  " + path + " " + digest.substr(0, 8) + "\n";
        }
        fail("end", "the mounts differ\n" + text);
    }
    const auto final = listing(*computers[0]);

    // Nothing waits for an upload or a deletion.
    for (auto& computer : computers) {
        test::ScopedEnvironment container("TARNU_CONTAINER", computer->container().string());
        auto catalog = DriveCatalog::load(DriveScope::main);
        for (const auto& entry : catalog ? catalog->entries : std::vector<DriveEntry>{})
            if (entry.state == DriveEntry::State::writing || entry.state == DriveEntry::State::pending ||
                entry.state == DriveEntry::State::deleting)
                fail(computer->name(),
                     fmt::format("{} is still {} at v{} once idle", entry.name, rawValue(entry.state), entry.version));
    }
    // Every name all computers made is kept by one of them.
    for (const auto& clash : clashes) {
        if (clash.madeBy.empty()) continue;
        bool made = std::any_of(final.begin(), final.end(), [&](const auto& file) {
            return file.first == clash.name || file.first.starts_with(clash.name + "/");
        });
        if (!made)
            fail("end", fmt::format("{}, made on {} computer(s), is kept by none", clash.name, clash.madeBy.size()));
    }
    // Every closed write a pass saw is stored somewhere, and every file of
    // the tree holds bytes somebody wrote.
    auto stored = storedContents(credentials);
    std::set<std::string> storedDigests;
    for (const auto& content : stored.contents) storedDigests.insert(digestOf(content));
    for (const auto& wrong : stored.wrongSizes) fail("store", wrong);
    for (const auto& [digest, when] : mustKeep)
        if (!storedDigests.count(digest)) fail("end", "lost " + described[digest] + ", held by " + when);
    for (const auto& [path, digest] : final)
        if (!everWritten.count(digest)) fail("end", path + " holds bytes nobody wrote");
    // What the run made, for its report: the file operations in one number
    // and by kind, then the passes, kills and stalls around them.
    static const std::set<std::string> aside = {"pass", "engine kill", "store stall"};
    int fileOperations = 0;
    std::string kinds;
    for (const auto& [kind, times] : operations) {
        if (aside.count(kind)) continue;
        fileOperations += times;
        kinds += fmt::format("{}{} {}", kinds.empty() ? "" : ", ", times, kind);
    }
    std::cerr << fmt::format(
        "every closed write: seed {}, {} computers, {} s: {} operations ({}); {} passes, {} engine kills, {} store "
        "stalls; {} closed writes followed, {} names made at once, {} files at the end\n",
        seed, count, duration.count(), fileOperations, kinds, operations["pass"], operations["engine kill"],
        operations["store stall"], mustKeep.size(), clashes.size(), final.size());

    if (!failures.empty()) {
        std::string text;
        for (const auto& failure : failures) text += "  " + failure + "\n";
        ADD_FAILURE() << failures.size() << " failure(s) with seed " << seed << ", " << count << " computers, "
                      << duration.count() << " s (TARNU_EVERY_CLOSED_WRITE_SEED=" << seed
                      << " TARNU_EVERY_CLOSED_WRITE_COMPUTERS=" << count << " repeat it):\n"
                      << text << "the operations:\n"
                      << log;
    }
}

}  // namespace
}  // namespace tarnu
