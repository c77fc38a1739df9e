// Editing proxies as people meet them, on two computers that share the main
// drive against one bucket of the S3 test server. Computer A is this test:
// its home and container, ~/Tarnu mounted by the mounter with the real
// tarnu-fs, and an upload engine. Computer B is a container of its own, its
// own tarnu-fs mount and its own upload engine in a child process (drive
// folders follow $TARNU_CONTAINER), whose store is reached through a relay
// the test can stop. Both engines run a pass at a time on the test's word,
// on test clocks, so the 30-second wait after a claim lasts exactly until
// the test has seen what it waits for (the other computer's claim arrive, a
// transcode under way) and no longer. The clips are two seconds long: the
// steps are the same as for a long one.
//
// - A 4K clip copied in on A, both computers claiming it at once: one proxy,
//   made by the earlier claim, hidden, marked made and uploaded as a proxy;
//   the other computer gives way and its claim leaves nothing behind.
// - The store stopped while B reads the original of a clip: a failure with
//   no proxy and no partial file; a later try makes the proxy.
// - Proxies switched off on A while the proxy is being encoded: "stopped",
//   no proxy, no marker and no local file left.
#include <fcntl.h>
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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "Tarnu/Proxies/Proxier.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/ProxyLedgerFile.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/Drive/ProxyClaims.h"
#include "TarnuCore/Drive/ProxyRules.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Service/ProxyUploads.h"

#ifdef TARNU_FS_PROGRAM
#include "tests/TarnuUploads/RealMainDrive.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* otherComputerVariable = "TARNU_PROXY_OTHER_COMPUTER";

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<DriveEntry> catalogEntries() {
    auto catalog = DriveCatalog::load(DriveScope::main);
    return catalog ? catalog->entries : std::vector<DriveEntry>{};
}

std::optional<DriveEntry> entryAt(const std::string& path) {
    const auto entries = catalogEntries();
    for (const auto& entry : entries)
        if (DriveCatalog::path(entry, entries) == path) return entry;
    return std::nullopt;
}

std::string linesWith(const fs::path& log, std::string_view word) {
    std::ifstream in(log);
    std::string text, line;
    while (std::getline(in, line))
        if (line.find(word) != std::string::npos) text += line + "\n";
    return text;
}

std::size_t lineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The volume took every result and remote change the engine left it.
bool volumeCaughtUp() {
    std::error_code error;
    auto folder = DriveScope::main.resultsFolder();
    if (folder && fs::exists(*folder, error) && !fs::is_empty(*folder, error)) return false;
    return !fs::exists(*DriveScope::main.remoteChangesURL(), error);
}

void pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// A computer's clock: a test clock whose time moves on a pass at a time,
// except that the wait after a claim (the one sleep as long as the settle
// time) lasts until the test releases it, however far the clock moves
// meanwhile, so the engine keeps syncing while the attempt waits.
class HeldClock final : public Clock {
  public:
    explicit HeldClock(Date start) : time_(start) {}

    Instant now() const override { return time_.now(); }
    Date date() const override { return time_.date(); }
    void sleepUntil(Instant deadline, std::stop_token stop) override {
        if (deadline - now() < ProxyClaims::settle) return time_.sleepUntil(deadline, std::move(stop));
        std::unique_lock lock(mutex_);
        throwIfCancelled(stop);
        ++held_;
        changed_.notify_all();
        const bool released = changed_.wait(lock, stop, [&] { return releases_ > 0; });
        --held_;
        if (released) --releases_;
        changed_.notify_all();
        if (!released) throw CancellationError();
    }

    void advance(ContinuousClock::duration interval) { time_.advance(interval); }
    // Ends the wait after a claim once an attempt is in it; false when none
    // began within two minutes.
    bool release() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 120s, [&] { return held_ > 0; })) return false;
        ++releases_;
        changed_.notify_all();
        return true;
    }

  private:
    TestClock time_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    int held_ = 0;      // guarded by mutex_
    int releases_ = 0;  // guarded by mutex_
};

// One pass of a computer's engine, 31 seconds later on its clock so that
// every drive is due and the drives count as idle.
void pass(UploadEngine& engine, HeldClock& clock) {
    clock.advance(31s);
    engine.tick();
    pumpUntil([&] { return !engine.busyWorkers() && engine.uploadsUnderWay() == 0; }, 120s);
    // The volume takes results and remote changes once a second.
    pumpUntil(volumeCaughtUp, 10s);
}

// Computer B's engine in the child process, one command a line on standard
// input, "done" answered on descriptor 3 after each: "pass", "release",
// "finish" (until the attempt under way has ended and been recorded) and
// "advance <seconds>" (the clock moves on, as an hour passing).
TEST(ProxyMountOtherComputer, Engine) {
    const char* container = std::getenv(otherComputerVariable);
    if (!container) GTEST_SKIP() << "runs as the other computer of the proxy mount flow";
    // An hour ahead of computer A's clock, well within a claim's life.
    auto clock = std::make_shared<HeldClock>(std::chrono::system_clock::now() + 1h);
    UploadEngine::Environment environment;
    environment.container = container;
    environment.clock = clock;
    environment.clocks = false;
    environment.deviceName = "Desk";
    const fs::path mount = std::getenv("TARNU_PROXY_OTHER_MOUNT");
    environment.mountOf = [mount](const UUID& drive) -> std::optional<fs::path> {
        if (drive == DriveScope::main.id) return mount;
        return std::nullopt;
    };
    environment.syncSleep = [](std::chrono::milliseconds wait, std::stop_token) {
        std::this_thread::sleep_for(wait);
        return true;
    };
    UploadEngine engine(std::move(environment));
    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "pass")
            pass(engine, *clock);
        else if (command == "release") {
            if (!clock->release()) break;
        } else if (command == "finish")
            pumpUntil([&] { return !engine.proxier()->working(); }, 180s);
        else if (command.rfind("advance ", 0) == 0)
            clock->advance(std::chrono::seconds(std::stoll(command.substr(8))));
        else
            break;
        const std::string reply = "done\n";
        if (::write(3, reply.data(), reply.size()) < 0) break;
    }
}

// A TCP relay on a loopback port to the S3 test server: computer B's store.
// Stopping it closes the port and every connection through it, as a store
// that went away; starting it again opens the same port.
class StoreRelay {
  public:
    explicit StoreRelay(int target) : target_(target) { start(); }
    ~StoreRelay() { stop(); }

    int port() const { return port_; }

    void start() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // The first start takes a free port; later ones take it again.
        sockaddr_in address = loopback(port_);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0)
            ADD_FAILURE() << "the relay could not listen on port " << port_;
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        stopping_ = false;
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    void stop() {
        if (listener_ < 0) return;
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        listener_ = -1;
        std::vector<std::thread> pumps;
        {
            std::lock_guard guard(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
            pumps.swap(pumps_);
        }
        for (auto& pump : pumps) pump.join();
    }

  private:
    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        return address;
    }

    void acceptLoop() {
        while (!stopping_) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR) continue;
                return;
            }
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address = loopback(target_);
            if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(server);
                ::close(client);
                continue;
            }
            std::lock_guard guard(mutex_);
            open_.insert(client);
            open_.insert(server);
            pumps_.emplace_back([this, client, server] { relay(client, server); });
        }
    }

    void relay(int client, int server) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        char buffer[65'536];
        for (bool open = true; open;) {
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            for (int i = 0; i < 2 && open; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                if (got <= 0) {
                    open = false;
                    break;
                }
                for (ssize_t sent = 0; sent < got;) {
                    const ssize_t wrote =
                        ::send(fds[1 - i].fd, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
                    if (wrote <= 0) {
                        open = false;
                        break;
                    }
                    sent += wrote;
                }
            }
        }
        std::lock_guard guard(mutex_);
        open_.erase(client);
        open_.erase(server);
        ::close(client);
        ::close(server);
    }

    int target_;
    int port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::set<int> open_;              // guarded by mutex_
    std::vector<std::thread> pumps_;  // guarded by mutex_
};

// Computer B as the test sees it: its folders, its mount and its engine.
class OtherComputer {
  public:
    explicit OtherComputer(const fs::path& root) : root_(root) {
        fs::create_directories(container());
        fs::create_directories(source());
        fs::create_directories(mount());
    }
    ~OtherComputer() {
        stopEngine();
        test::unmountAndWait({mount()});
    }

    fs::path container() const { return root_ / "container"; }
    fs::path source() const { return root_ / "source"; }
    fs::path mount() const { return root_ / "mnt"; }
    fs::path log() const { return container() / "Drive/uploader.log"; }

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
            ::setenv(otherComputerVariable, container().c_str(), 1);
            ::setenv("TARNU_PROXY_OTHER_MOUNT", mount().c_str(), 1);
            char filter[] = "--gtest_filter=ProxyMountOtherComputer.Engine";
            char* argv[] = {const_cast<char*>("/proc/self/exe"), filter, nullptr};
            ::execv("/proc/self/exe", argv);
            ::_exit(127);
        }
        ::close(commands[0]);
        ::close(replies[1]);
        commands_ = commands[1];
        replies_ = ::fdopen(replies[0], "r");
    }

    // Sends one command and waits for its answer; false when the engine ended.
    bool ask(const std::string& command) {
        const std::string line = command + "\n";
        if (::write(commands_, line.data(), line.size()) < 0) return false;
        char reply[64];
        return std::fgets(reply, sizeof reply, replies_) && std::string(reply) == "done\n";
    }

    // Proxies on or off for the main drive, as its settings say.
    void setProxies(bool on) {
        SharedDefaults defaults(container());
        defaults.setInteger("proxyIdleSeconds", 1);
        defaults.setValue("proxyDrives",
                          on ? nlohmann::json::array({DriveScope::main.id.uppercased()}) : nlohmann::json::array());
    }

    void stopEngine() {
        if (engine_ <= 0) return;
        ::close(commands_);
        ::waitpid(engine_, nullptr, 0);
        std::fclose(replies_);
        engine_ = -1;
    }

  private:
    fs::path root_;
    pid_t engine_ = -1;
    int commands_ = -1;
    FILE* replies_ = nullptr;
};

// The claim markers in a Proxy folder: their names and contents.
std::map<std::string, std::string> markersIn(const fs::path& folder) {
    std::map<std::string, std::string> markers;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(folder, error)) {
        const auto name = item.path().filename().string();
        if (name.starts_with(".") && name.ends_with(".tarnu")) markers.emplace(name, readText(item.path()));
    }
    return markers;
}

// Files in a folder other than markers.
std::set<std::string> filesIn(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(folder, error)) {
        const auto name = item.path().filename().string();
        if (!(name.starts_with(".") && name.ends_with(".tarnu"))) names.insert(name);
    }
    return names;
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(folder, error)) names.insert(item.path().filename().string());
    return names;
}

// What a failure shows of a folder: every path under it.
std::string tree(const fs::path& folder) {
    std::string text;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        text += "  " + fs::relative(it->path(), folder).string() + "\n";
    return text;
}

class ProxyMount : public test::RealMainDrive {
  protected:
    void SetUp() override {
        RealMainDrive::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // B is the same person: the same vault key, the same bucket, its
        // store reached through the relay.
        const auto endpoint = credentials.explicitEndpoint;
        ASSERT_TRUE(endpoint && endpoint->host == "127.0.0.1");
        relay.emplace(endpoint->port);
        b.emplace(folder.path() / "b");
        SharedKeychain mine(container), theirs(b->container());
        const auto master = mine.read(personalKeyAccount);
        ASSERT_TRUE(master.data);
        ASSERT_EQ(theirs.write(*master.data, personalKeyAccount), 0);
        R2Credentials relayed = credentials;
        relayed.explicitEndpoint->port = relay->port();
        ASSERT_EQ(theirs.write(asBytes(nlohmann::json(relayed).dump()), "r2-credentials"), 0);
    }
    void TearDown() override {
        b.reset();
        relay.reset();
        RealMainDrive::TearDown();
    }

    // Passes of both engines, one each in turn, until `done` holds.
    bool passBothUntil(UploadEngine& engine, const std::function<bool()>& done, int passes = 40) {
        for (int i = 0; i < passes && !done(); ++i) {
            pass(engine, *clock);
            if (!b->ask("pass")) return false;
        }
        return done();
    }
    bool passUntil(UploadEngine& engine, const std::function<bool()>& done, int passes = 40) {
        for (int i = 0; i < passes && !done(); ++i) pass(engine, *clock);
        return done();
    }
    bool passOtherUntil(const std::function<bool()>& done, int passes = 40) {
        for (int i = 0; i < passes && !done(); ++i)
            if (!b->ask("pass")) return false;
        return done();
    }

    fs::path makeClip(const std::string& name) {
        const fs::path clip = folder.path() / name;
        EXPECT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=3840x2160:rate=24:duration=2 "
                               "-f lavfi -i sine=duration=2 -c:v libx264 -preset ultrafast -b:v 100M -minrate 100M "
                               "-maxrate 100M -bufsize 4M -x264-params nal-hrd=cbr -c:a aac " +
                               clip.string())
                                  .c_str()),
                  0);
        return clip;
    }

    std::shared_ptr<HeldClock> clock = std::make_shared<HeldClock>(std::chrono::system_clock::now());
    std::optional<StoreRelay> relay;
    std::optional<OtherComputer> b;
};

TEST_F(ProxyMount, TwoComputersMakeOneHiddenUploadedProxyAndNoFailureLeavesAFile) {
    const fs::path clip = makeClip("a.mov");
    ASSERT_GE(fs::file_size(clip), ProxyRules::minSize);
    SharedDefaults(container).setInteger("proxyIdleSeconds", 1);

    ASSERT_TRUE(connect()) << mounter->state().lastOutput();
    ASSERT_TRUE(b->mountVolume());
    b->setProxies(false);
    b->startEngine();

    UploadEngine::Environment environment;
    environment.container = container;
    environment.clock = clock;
    environment.clocks = false;
    environment.deviceName = "Laptop";
    environment.mountOf = [this](const UUID& drive) -> std::optional<fs::path> {
        if (drive == DriveScope::main.id) return mountPoint;
        return std::nullopt;
    };
    UploadEngine engine(std::move(environment));
    Proxier& proxier = *engine.proxier();
    proxier.setEnabled(DriveScope::main.id, true);

    const fs::path log = *sharedDriveFolder() / "uploader.log";
    const fs::path ours = mountPoint / "Clips/Proxy", theirs = b->mount() / "Clips/Proxy";
    auto logs = [&] {
        return "A:\n" + linesWith(log, "proxy: ") + tree(mountPoint / "Clips") + "B:\n" +
               linesWith(b->log(), "proxy: ") + tree(b->mount() / "Clips");
    };

    // ---- A claims a.mov; B, asked for proxies once that claim reached it,
    // leaves the clip to A.
    fs::create_directories(mountPoint / "Clips");
    fs::copy_file(clip, mountPoint / "Clips/a.mov");
    // A uploads the clip and claims it; the attempt then waits.
    ASSERT_TRUE(passUntil(engine, [&] { return markersIn(ours).size() == 1; })) << logs();
    ASSERT_TRUE(passBothUntil(engine, [&] { return markersIn(theirs) == markersIn(ours); })) << logs();
    b->setProxies(true);
    ASSERT_TRUE(passOtherUntil([&] { return linesWith(b->log(), "proxy: Clips/a.mov: ") != ""; })) << logs();
    EXPECT_NE(linesWith(b->log(), "proxy: Clips/a.mov: another computer is making its proxy"), "") << logs();
    ASSERT_TRUE(clock->release());
    pumpUntil([&] { return !proxier.working(); }, 180s);
    // A made the proxy; it uploads it and B sees it.
    ASSERT_TRUE(passBothUntil(engine, [&] {
        auto entry = entryAt("Clips/Proxy/a.mov");
        return (entry && entry->state == DriveEntry::State::uploaded && fs::exists(theirs / "a.mov")) ||
               linesWith(log, "proxy: failed") != "";
    })) << logs();
    EXPECT_NE(linesWith(log, "proxy: made Clips/Proxy/a.mov"), "") << logs();
    EXPECT_NE(linesWith(b->log(), "proxy: Clips/a.mov: another computer is making its proxy"), "") << logs();
    EXPECT_EQ(linesWith(b->log(), "proxy: made"), "") << logs();
    // One proxy, the same on both computers, hidden, its marker A's and made.
    ASSERT_TRUE(passBothUntil(engine, [&] { return filesIn(ours) == filesIn(theirs); }));
    EXPECT_EQ(filesIn(ours), std::set<std::string>{"a.mov"});
    EXPECT_EQ(readText(mountPoint / "Clips/.hidden"), "Proxy\n");
    const auto marker = decodeProxyMarker(readText(ours / ".a.mov.tarnu"));
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->state, ProxyMarker::State::made);
    EXPECT_EQ(marker->mac, proxier.macID());
    const auto record = proxier.ledger().record(DriveScope::main.id, entryAt("Clips/a.mov")->fileId);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->outcome, ProxyLedger::Outcome::made);
    // Uploaded like any file written to the volume, and flagged as a proxy
    // to the service that hands out its upload links.
    const auto proxy = entryAt("Clips/Proxy/a.mov");
    ASSERT_TRUE(proxy);
    const std::string key = "v/" + proxy->contentIdentifier().lowercased();
    EXPECT_NE(linesWith(log, "uploaded " + key), "");
    EXPECT_EQ(ProxyUploads::flag(key), std::optional<bool>(true));
    EXPECT_EQ(ProxyUploads::flag("v/" + entryAt("Clips/a.mov")->contentIdentifier().lowercased()), std::nullopt);
    // The proxy reads back through B's volume as a QuickTime movie.
    EXPECT_EQ(readText(theirs / "a.mov").substr(4, 4), "ftyp");

    // ---- The store stops while B reads the original of b.mov.
    proxier.setEnabled(DriveScope::main.id, false);
    fs::copy_file(clip, mountPoint / "Clips/b.mov");
    // A uploads it and its catalogue; B reads the clip's header from the
    // store and claims it.
    ASSERT_TRUE(passBothUntil(engine, [&] { return markersIn(theirs).count(".b.mov.tarnu"); })) << logs();
    relay->stop();
    ASSERT_TRUE(b->ask("release"));
    ASSERT_TRUE(b->ask("finish"));
    EXPECT_NE(linesWith(b->log(), "proxy: failed Clips/b.mov"), "") << logs();
    EXPECT_FALSE(fs::exists(theirs / "b.mov"));
    EXPECT_FALSE(fs::exists(theirs / ".b.mov.partial"));
    EXPECT_FALSE(fs::exists(theirs / ".b.mov.tarnu"));
    EXPECT_EQ(namesIn(b->container() / "Drive/Proxies"), std::set<std::string>{}) << "an original or proxy left";
    // The store comes back; an hour later B tries again and makes it.
    relay->start();
    ASSERT_TRUE(b->ask("advance 3601"));
    ASSERT_TRUE(passOtherUntil([&] { return markersIn(theirs).count(".b.mov.tarnu"); })) << logs();
    ASSERT_TRUE(b->ask("release"));
    ASSERT_TRUE(b->ask("finish"));
    EXPECT_NE(linesWith(b->log(), "proxy: made Clips/Proxy/b.mov"), "") << logs();
    EXPECT_EQ(lineCount(linesWith(b->log(), "proxy: failed Clips/b.mov")), 1u) << logs();
    EXPECT_EQ(readText(theirs / "b.mov").substr(4, 4), "ftyp");
    b->setProxies(false);

    // ---- Proxies switched off on A while c.mov's proxy is being encoded.
    proxier.setEnabled(DriveScope::main.id, true);
    fs::copy_file(clip, mountPoint / "Clips/c.mov");
    ASSERT_TRUE(passUntil(engine, [&] { return markersIn(ours).count(".c.mov.tarnu"); })) << logs();
    const auto c = entryAt("Clips/c.mov");
    ASSERT_TRUE(c);
    const fs::path staging = *Proxier::proxiesFolder() / (c->fileId.uppercased() + ".mov");
    ASSERT_TRUE(clock->release());
    // The encoder's output is open: the transcode is under way (the encoder
    // looks ahead, so it writes little before the end of a short clip).
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!fs::exists(staging) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(fs::exists(staging)) << logs();
    // Switched off; the pass's next tick (given the drive as the engine
    // gives it, at once rather than after an upload pass) stops the attempt.
    proxier.setEnabled(DriveScope::main.id, false);
    Proxier::Context context;
    // No key is needed to stop.
    context.drives.push_back(
        {DriveScope::main, catalogEntries(), mountPoint,
         DriveKeys{DriveInfo::main("Tarnu"), Workspace(nullptr, Vault{SymmetricKey::generate()})}});
    proxier.tick(context);
    pumpUntil([&] { return !proxier.working(); }, 120s);
    EXPECT_NE(linesWith(log, "proxy: stopped Clips/c.mov"), "") << logs();
    EXPECT_FALSE(fs::exists(ours / "c.mov"));
    EXPECT_FALSE(fs::exists(ours / ".c.mov.partial"));
    EXPECT_FALSE(fs::exists(ours / ".c.mov.tarnu"));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(proxier.ledger().record(DriveScope::main.id, c->fileId));

    b->stopEngine();
    ASSERT_TRUE(eject()) << mounter->state().lastOutput();
}

// The suite's application object is made in RechunkMountServerTests.cpp.

}  // namespace
}  // namespace tarnu

#endif
