/*
 * Drives the real helper through its socket and compares both its answer and what it left on disk.
 * A call goes from prepare or remove through callAs to a forked client, over the socket to the
 * server thread, and back through a pipe as an encoded reply. The folders live under a temporary
 * root that the helper itself creates when needed. Some tests replace the server with one that has
 * other settings, speak to the socket directly, or call the program check without a server. Root
 * is required, because the tests change owners and the helper hands folders over.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "MountHelper/Service/MountHelperServer.h"
#include "Tarnu/Mounting/MountHelperClient.h"
#include "support/LogCapture.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"

namespace tarnu {
namespace {

constexpr uid_t user = 65534;  // nobody
constexpr gid_t group = 65534;
// A second unprivileged uid, for folders and calls that belong to neither root nor `user`.
constexpr uid_t otherUser = 65533;

// The forked clients never exec, so they run this same binary, and its resolved path is what the
// helper must have on its list to accept them.
std::filesystem::path selfExecutable() { return std::filesystem::canonical("/proc/self/exe"); }

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

struct Owner {
    uid_t uid;
    gid_t gid;
    // Permission bits with setuid, setgid and sticky, without the file type.
    mode_t mode;
};

// Uses lstat, so a symbolic link reports its own owner and not its target's. Nothing comes back
// when the path can't be examined, for example because it doesn't exist.
std::optional<Owner> ownerOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return Owner{info.st_uid, info.st_gid, info.st_mode & 07777};
}

// The helper serving in this process, as root, on a socket in a temporary
// folder; the application's side runs in forked children that drop to an
// unprivileged user before they connect.
class MountHelperServiceTest : public ::testing::Test {
  protected:
    // Skipping here keeps the test body from running, but TearDown still runs, so it has to cope
    // with a server that was never started.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper's tests run as root";
        auto exe = selfExecutable();
        // The program is checked against a list holding itself, so a refusal comes from the file's
        // owner, mode or kind. With such a binary the helper would turn away each client and the
        // tests would fail for the wrong reason.
        if (!isTrustedProgram(exe, {exe}))
            GTEST_SKIP() << exe << " must be root's and not writable by group or others to stand as the application";
        // The unprivileged client must reach the socket.
        std::filesystem::permissions(folder_.path(), std::filesystem::perms(0755));
        startServer({exe});
    }

    // folder_ is destroyed after this, so the volumes mounted below it are detached first.
    void TearDown() override {
        for (auto& mount : mounts_) test::unmountLazily(mount);
        stopServer();
    }

    // Replaces a running server, so a test can call it again for other settings on the same socket
    // path. Listening begins on the calling thread, before serve() gets its own: a client that
    // connects right after the return finds the socket there.
    void startServer(std::vector<std::filesystem::path> trusted,
                     std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        stopServer();
        std::error_code error;
        auto listening = MountHelperServer::listen(socket(), error);
        ASSERT_TRUE(listening) << error.message();
        server_ = std::make_unique<MountHelperServer>(
            HelperSettings{.root = root(), .trustedPrograms = trusted, .connectionDeadline = deadline},
            std::move(listening));
        // The thread holds a plain pointer to the server, which must therefore outlive it;
        // stopServer keeps that order.
        thread_ = std::thread([server = server_.get()] { server->serve(); });
    }

    // Stop makes serve() return, join waits for that, and just then may the server be destroyed.
    // Without a server it does nothing, so startServer and TearDown can call it freely.
    void stopServer() {
        if (!server_) return;
        server_->stop();
        thread_.join();
        server_.reset();
    }

    std::filesystem::path root() const { return folder_.path() / "media"; }
    std::filesystem::path socket() const { return folder_.path() / "helper.sock"; }
    std::string at(std::string_view name) const { return (root() / name).string(); }

    // One call of the real client in a child running as `uid`; what it got.
    std::optional<std::string> callAs(uid_t uid, const MountHelperRequest& request,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // The child's answer comes back through this pipe, as memory is no longer shared after the
        // fork.
        int pipeEnds[2];
        EXPECT_EQ(::pipe(pipeEnds), 0);
        pid_t pid = ::fork();
        // The child has just the forking thread, not the server's. It leaves through _exit, so it
        // runs no test teardown or destructors that belong to the parent.
        if (pid == 0) {
            ::close(pipeEnds[0]);
            // Exit code 3 means the uid couldn't be changed and 4 that the answer wasn't written
            // whole; the parent reports either as a failed child. The uid also serves as the gid,
            // which is why folders end up with group 65534.
            if (uid != 0 && !test::becomeUser(uid, uid)) ::_exit(3);
            MountHelperClient client({.socket = socket(), .timeout = timeout});
            // Encoding the result keeps success apart from silence: no error travels as "{}" and a
            // newline, while a child that died leaves an empty line.
            auto line = MountHelperReply{client.call(request)}.encode();
            bool written = ::write(pipeEnds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
            ::_exit(written ? 0 : 4);
        }
        ::close(pipeEnds[1]);
        std::string line;
        char buffer[4096];
        // Reads until the pipe ends, which needs the parent's own write end closed beforehand;
        // otherwise this loop would wait for ever.
        for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) line.append(buffer, got);
        ::close(pipeEnds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client child failed";
        auto reply = MountHelperReply::decode(line);
        EXPECT_TRUE(reply) << line;
        // A missing reply becomes a text and not nullopt, because nullopt would look like success
        // to the caller.
        return reply ? reply->error : std::optional<std::string>("<no reply>");
    }

    // Without a name the request is for the main mount point, the folder "Tarnu" under the root.
    std::optional<std::string> prepare(uid_t uid, std::optional<std::string> name = std::nullopt) {
        return callAs(uid, {MountHelperRequest::Operation::prepare, std::move(name)});
    }
    std::optional<std::string> remove(uid_t uid, std::optional<std::string> name = std::nullopt) {
        return callAs(uid, {MountHelperRequest::Operation::remove, std::move(name)});
    }

    void mountTestVolume(const std::filesystem::path& at, uid_t as) {
        ASSERT_TRUE(test::mountTestVolume(TARNU_TEST_FS, folder_.path() / "source", at, as)) << at;
        // Reached after a successful mount, since the assertion above returns from the function;
        // TearDown then has no failed mounts to detach.
        mounts_.push_back(at);
    }

    // Declared first and so destroyed last, after the server and the thread that work inside it.
    test::TemporaryFolder folder_;
    std::unique_ptr<MountHelperServer> server_;
    std::thread thread_;
    std::vector<std::filesystem::path> mounts_;
};

TEST_F(MountHelperServiceTest, PrepareMakesTheFolderForTheCallerAndLogsIt) {
    // Capturing starts after SetUp, so the exact comparison below sees the lines of these two
    // calls.
    test::LogCapture log;
    EXPECT_EQ(prepare(user), std::nullopt);
    auto owner = ownerOf(root() / "Tarnu");
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->uid, user);
    EXPECT_EQ(owner->gid, group);
    EXPECT_EQ(owner->mode, 0755u);
    EXPECT_EQ(ownerOf(root())->uid, 0u) << "the root is made as root's";

    EXPECT_EQ(prepare(user, "Team Photos"), std::nullopt);
    EXPECT_EQ(ownerOf(root() / "Team Photos")->uid, user);

    auto lines = log.lines();
    // A call without a name is logged without a path; a named one shows the full path.
    std::vector<std::string> expected{"[helper] prepare for uid 65534: ok",
                                      "[helper] prepare " + at("Team Photos") + " for uid 65534: ok"};
    EXPECT_EQ(lines, expected);
}

TEST_F(MountHelperServiceTest, PrepareAnswersEachSituationOfTheFolder) {
    std::filesystem::create_directories(root());
    // The mode is set by a separate chmod, because the umask would cut down the one given at
    // creation.
    auto make = [&](std::string_view name, uid_t owner, mode_t mode) {
        std::filesystem::create_directory(root() / name);
        ::chown((root() / name).c_str(), owner, owner);
        ::chmod((root() / name).c_str(), mode);
    };
    make("Own", user, 0700);
    // A file inside shows that the caller's own folder is accepted without being empty, unlike
    // root's "Hidden".
    std::ofstream(root() / "Own" / "kept") << "x";
    make("Others", otherUser, 0755);
    make("Empty", 0, 0700);
    make("Hidden", 0, 0755);
    // A dot file counts as content too, so this folder isn't handed over.
    std::ofstream(root() / "Hidden" / ".keep") << "x";
    std::ofstream(root() / "File") << "x";
    std::filesystem::create_directory_symlink(root() / "Empty", root() / "Link");
    // Its target doesn't exist, so following the link would report a missing folder and not
    // something in the way.
    std::filesystem::create_symlink(root() / "nowhere", root() / "Dangling");

    struct Case {
        std::string name;
        std::optional<std::string> answer;
    };
    // The order matters for "Link": "Empty" has been handed to the caller by then, so a helper
    // that followed the link would answer with success. The snowman takes three bytes, and 64 of
    // them make 192, within Linux's 255 bytes for a name; the 64 emoji make 256, one too many, so
    // that name passes the character limit and fails at lstat.
    const Case cases[] = {
        {"Own", std::nullopt},
        {"Others", at("Others") + " belongs to another user"},
        {"Empty", std::nullopt},
        {"Hidden", at("Hidden") + " isn't empty"},
        {"File", at("File") + " exists and isn't a folder"},
        {"Link", at("Link") + " exists and isn't a folder"},
        {"Dangling", at("Dangling") + " exists and isn't a folder"},
        {repeat("\xE2\x98\x83", 64), std::nullopt},
        // Each of these 64 characters takes four bytes: more than a Linux name may hold.
        {repeat("\xF0\x9F\x98\x80", 64), "lstat " + at(repeat("\xF0\x9F\x98\x80", 64)) + ": File name too long"},
    };
    for (const auto& c : cases) EXPECT_EQ(prepare(user, c.name), c.answer) << c.name;

    // A folder the caller owns is left as it is; a root-owned empty one is handed over.
    EXPECT_EQ(ownerOf(root() / "Own")->mode, 0700u);
    EXPECT_TRUE(std::filesystem::exists(root() / "Own" / "kept"));
    auto handedOver = ownerOf(root() / "Empty");
    EXPECT_EQ(handedOver->uid, user);
    EXPECT_EQ(handedOver->gid, group);
    EXPECT_EQ(handedOver->mode, 0755u);
    EXPECT_EQ(ownerOf(root() / "Hidden")->uid, 0u);
    EXPECT_EQ(ownerOf(root() / "Link")->uid, 0u) << "the link itself is untouched";
    EXPECT_EQ(ownerOf(root() / repeat("\xE2\x98\x83", 64))->uid, user);
}

TEST_F(MountHelperServiceTest, BadNamesAndRootAreRefusedBeforeAnythingIsTouched) {
    test::LogCapture log;
    const std::string refusal = "that name can't be a folder in " + root().string();
    // Names that would leave the root, such as "../etc", get the same answer as ones that are
    // merely malformed, and both operations share the check.
    for (std::string name : {std::string(), std::string(".hidden"), std::string(" Photos"), std::string("Photos "),
                             std::string("a/b"), std::string("a:b"), std::string("../etc"), repeat("a", 65)}) {
        EXPECT_EQ(prepare(user, name), refusal) << name;
        EXPECT_EQ(remove(user, name), refusal) << name;
    }
    EXPECT_EQ(prepare(0), "refusing to prepare a mount point for root");
    EXPECT_EQ(prepare(0, "Photos"), "refusing to prepare a mount point for root");
    // The root itself is created by a prepare that gets past the checks, so its absence shows that
    // none did.
    EXPECT_FALSE(std::filesystem::exists(root())) << "nothing was made";
    // Eight names with two operations make sixteen refusals that log nothing; the two lines come
    // from root's calls.
    EXPECT_EQ(log.lines().size(), 2u) << "named refusals write no log line";
}

TEST_F(MountHelperServiceTest, RemoveTakesAwayOnlyTheCallersEmptyFolder) {
    std::filesystem::create_directories(root());
    auto make = [&](std::string_view name, uid_t owner) {
        std::filesystem::create_directory(root() / name);
        ::chown((root() / name).c_str(), owner, owner);
    };
    make("Own", user);
    make("Full", user);
    // The helper must fail on this folder and not empty it; "kept" is looked for again at the end.
    std::ofstream(root() / "Full" / "kept") << "x";
    make("Others", otherUser);
    make("Roots", 0);
    std::ofstream(root() / "File") << "x";
    // Points to a folder the caller could remove, so the refusal can come just from the link
    // itself. Its case runs before "Own" is removed, while the target still exists.
    std::filesystem::create_directory_symlink(root() / "Own", root() / "Link");

    struct Case {
        uid_t caller;
        std::string name;
        std::optional<std::string> answer;
    };
    // A missing folder counts as success, so removing twice does no harm. "Roots" comes twice:
    // refused to the user, which leaves it in place for root's own call at the end.
    const Case cases[] = {
        {user, "Missing", std::nullopt},
        {user, "File", at("File") + " isn't a folder"},
        {user, "Link", at("Link") + " isn't a folder"},
        {user, "Others", at("Others") + " isn't yours to remove"},
        {user, "Roots", at("Roots") + " isn't yours to remove"},
        {user, "Full", "rmdir " + at("Full") + ": Directory not empty"},
        {user, "Own", std::nullopt},
        // Root has no refusal of its own: ownership alone decides.
        {0, "Roots", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(remove(c.caller, c.name), c.answer) << c.name;
    EXPECT_FALSE(std::filesystem::exists(root() / "Own"));
    EXPECT_FALSE(std::filesystem::exists(root() / "Roots"));
    EXPECT_TRUE(std::filesystem::exists(root() / "Full" / "kept"));
    EXPECT_TRUE(std::filesystem::is_symlink(root() / "Link"));
    EXPECT_EQ(remove(user), std::nullopt) << "no main mount point: nothing to remove";
}

TEST_F(MountHelperServiceTest, MountedPathsAreJudgedFromTheMountTable) {
    // Mounting can be impossible even for root, for instance in a container; the reason given
    // becomes the skip message.
    if (auto why = test::whyNoMounts(TARNU_TEST_FS)) GTEST_SKIP() << *why;
    std::filesystem::create_directories(folder_.path() / "source");
    // Both folders must exist before anything can be mounted on them.
    ASSERT_EQ(prepare(user), std::nullopt);
    ASSERT_EQ(prepare(user, "Photos"), std::nullopt);
    mountTestVolume(root() / "Tarnu", user);

    // The caller's own volume is fine for prepare and never removed.
    EXPECT_EQ(prepare(user), std::nullopt);
    // The folder's owner no longer decides once something is mounted there: the same path is fine
    // for the user who mounted it and refused to another.
    EXPECT_EQ(prepare(otherUser), "another volume is mounted at " + at("Tarnu"));
    // Even the user who mounted the volume can't remove its folder while it is mounted.
    EXPECT_EQ(remove(user), at("Tarnu") + " is still mounted");

    // A volume of another type at the path.
    ASSERT_EQ(::mount("tmpfs", (root() / "Photos").c_str(), "tmpfs", 0, "size=1m"), 0);
    // This mount bypasses mountTestVolume, so it is listed for TearDown by hand.
    mounts_.push_back(root() / "Photos");
    EXPECT_EQ(prepare(user, "Photos"), "another volume is mounted at " + at("Photos"));
    EXPECT_EQ(remove(user, "Photos"), at("Photos") + " is still mounted");

    // A root whose folders cannot be made.
    std::filesystem::create_directories(folder_.path() / "readonly");
    // Root ignores permission bits, so a folder without write permission wouldn't stop the helper;
    // a read-only file system does.
    ASSERT_EQ(::mount("tmpfs", (folder_.path() / "readonly").c_str(), "tmpfs", MS_RDONLY, "size=1m"), 0);
    mounts_.push_back(folder_.path() / "readonly");
    // startServer fixes the root to root(), so the server is set up by hand here. It reuses the
    // same socket path, where callAs looks for it.
    stopServer();
    std::error_code error;
    auto listening = MountHelperServer::listen(socket(), error);
    server_ = std::make_unique<MountHelperServer>(
        HelperSettings{.root = folder_.path() / "readonly", .trustedPrograms = {selfExecutable()}},
        std::move(listening));
    thread_ = std::thread([server = server_.get()] { server->serve(); });
    EXPECT_EQ(prepare(user, "Photos"),
              "mkdir " + (folder_.path() / "readonly" / "Photos").string() + ": Read-only file system");
}

TEST_F(MountHelperServiceTest, APeerThatIsNotTheApplicationIsRefused) {
    // The clients still run this test binary, which is now missing from the list.
    startServer({"/usr/bin/tarnu-not-this-program"});
    EXPECT_EQ(prepare(user), std::string(untrustedPeerText));
    EXPECT_EQ(prepare(0), std::string(untrustedPeerText)) << "root gets no exception";
    // The refusal comes before the request is acted on, so not even the root is made.
    EXPECT_FALSE(std::filesystem::exists(root()));
}

// A raw connection to the helper's socket from this process; -1 on failure.
int connectRaw(const std::filesystem::path& path) {
    // Zeroed first, which provides the NUL after the path, as the copy below leaves it out.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// More peers than the helper has connection slots, each sending a byte of a
// request now and then and never its end, and connecting again whenever the
// helper closes it: the way any local user can try to keep the helper busy.
// They are the application's own program here, so only the deadline ends them.
TEST_F(MountHelperServiceTest, TricklingPeersDoNotDelayARealRequestPastTheirDeadline) {
    // Half a second instead of the usual ten, so that slots come free well within the client's
    // five seconds.
    startServer({selfExecutable()}, std::chrono::milliseconds(500));
    std::atomic<bool> stop{false};
    std::atomic<int> closedByHelper{0};
    std::vector<std::thread> tricklers;
    // Eight more than there are slots, so freed slots are contested and the real request has to
    // get its turn among them.
    for (std::size_t i = 0; i < MountHelperServer::maxConnections + 8; ++i) {
        tricklers.emplace_back([&] {
            while (!stop) {
                int fd = connectRaw(socket());
                if (fd < 0) break;
                // Once the helper has closed the connection, send fails and ends the loop.
                // MSG_NOSIGNAL turns that into an error; SIGPIPE would otherwise kill the whole
                // test process.
                while (!stop && ::send(fd, "{", 1, MSG_NOSIGNAL) == 1)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // Counts connections ended by a failed send, not those this test ends itself
                // through `stop`.
                if (!stop) ++closedByHelper;
                ::close(fd);
            }
        });
    }
    // Every slot is taken before the real request comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The client gives up after five seconds; a slot held by a trickler
    // would keep the request waiting far longer.
    EXPECT_EQ(callAs(user, {MountHelperRequest::Operation::prepare}, std::chrono::seconds(5)), std::nullopt);
    // The tricklers see their connections end (the client's child, a fork of
    // this process, held copies of the helper's ends until it exited).
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The count may lag behind the reply, so it is given up to five seconds to leave zero.
    while (closedByHelper == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    // The threads use this function's variables and must be finished before it returns.
    for (auto& trickler : tricklers) trickler.join();
    EXPECT_TRUE(std::filesystem::is_directory(root() / "Tarnu"));
    EXPECT_GT(closedByHelper.load(), 0) << "the deadline ends a trickling connection";
}

// A peer that is not the application gets its answer and is closed at once,
// however it paces what it sends: it never holds a slot.
TEST_F(MountHelperServiceTest, ARefusedPeerIsClosedAtOnce) {
    startServer({"/usr/bin/tarnu-not-this-program"});
    int fd = connectRaw(socket());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "{", 1, MSG_NOSIGNAL), 1);
    std::string reply;
    bool closed = false;
    // Well below the ten seconds a connection may last here, so a close within this time comes
    // from the refusal and not from the deadline.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!closed && std::chrono::steady_clock::now() < limit) {
        pollfd entry{fd, POLLIN, 0};
        ASSERT_GE(::poll(&entry, 1, 100), 0);
        // Reading comes before the hang-up check: if both are reported in one poll, the reply is
        // still collected before the loop ends.
        if (entry.revents & POLLIN) {
            char buffer[256];
            ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) reply.append(buffer, static_cast<std::size_t>(got));
        }
        // Both directions shut: the helper closed its end, not only its writing.
        closed = (entry.revents & POLLHUP) != 0;
        // A byte now and then, never the request's end.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (void)::send(fd, "\"", 1, MSG_NOSIGNAL);
    }
    ::close(fd);
    EXPECT_TRUE(closed) << "the helper still held the refused connection after three seconds";
    // The whole answer arrived although the request never ended, so the peer is judged before its
    // request is complete.
    EXPECT_EQ(reply, MountHelperReply{std::string(untrustedPeerText)}.encode());
}

TEST_F(MountHelperServiceTest, TheClientSaysWhenTheHelperCannotBeReached) {
    // Nothing listens at this path, so connecting fails at once and the system's error text ends
    // up in the answer.
    MountHelperClient missing({.socket = folder_.path() / "none.sock"});
    EXPECT_EQ(missing.prepareMountPoint(), "the helper isn't available (No such file or directory)");

    // A helper that accepts but never answers.
    std::error_code error;
    // It listens but serve() is never called. The kernel still completes the connection, so the
    // client gets as far as waiting for a reply.
    auto silent = MountHelperServer::listen(folder_.path() / "silent.sock", error);
    ASSERT_TRUE(silent);
    MountHelperClient waiting({.socket = folder_.path() / "silent.sock", .timeout = std::chrono::milliseconds(200)});
    // The 200 milliseconds are given as a whole second, so a short timeout doesn't read as zero.
    EXPECT_EQ(waiting.prepareMountPoint("Photos"), "the helper isn't available (it didn't answer within 1 second)");
}

TEST(TrustedProgramTest, OnlyAListedRootProgramThatOthersCannotChangeIsTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own test programs";
    test::TemporaryFolder folder;
    // Sets the owner and then the exact mode, since the umask would strip the group and other
    // write bits these cases depend on.
    auto make = [&](std::string_view name, uid_t owner, mode_t mode) {
        auto path = folder.path() / name;
        std::ofstream(path) << "#!/bin/sh\n";
        ::chown(path.c_str(), owner, owner);
        ::chmod(path.c_str(), mode);
        return path;
    };
    auto good = make("tarnu", 0, 0755);
    auto groupWritable = make("group", 0, 0775);
    auto otherWritable = make("other", 0, 0757);
    auto usersOwn = make("users", user, 0755);
    std::filesystem::create_symlink(good, folder.path() / "link");
    // Each file is on this list, so when one is refused its own owner or mode is the reason.
    std::vector<std::filesystem::path> trusted{good, groupWritable, otherWritable, usersOwn, folder.path() / "link"};

    struct stat info {};
    ::stat(good.c_str(), &info);
    struct Case {
        std::filesystem::path executable;
        std::vector<std::filesystem::path> trusted;
        // Device and inode the executable must have; without a value they aren't compared.
        std::optional<std::pair<dev_t, ino_t>> identity;
        bool accepted;
    };
    // A listed link stands for the file it points to, so "link" admits "tarnu". The right path
    // with an inode one higher is refused, as the path then names another file than the one
    // expected. A root program missing from the list is refused, and so is a folder, even when
    // listed.
    const Case cases[] = {
        {good, trusted, std::nullopt, true},
        {good, {folder.path() / "link"}, std::nullopt, true},
        {good, trusted, std::pair{info.st_dev, info.st_ino}, true},
        {good, trusted, std::pair{info.st_dev, info.st_ino + 1}, false},
        {good, {groupWritable}, std::nullopt, false},
        {groupWritable, trusted, std::nullopt, false},
        {otherWritable, trusted, std::nullopt, false},
        {usersOwn, trusted, std::nullopt, false},
        {folder.path(), {folder.path()}, std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isTrustedProgram(c.executable, c.trusted, c.identity), c.accepted) << c.executable;
}

}  // namespace
}  // namespace tarnu
