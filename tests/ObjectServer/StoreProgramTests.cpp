// The real tarnu-store program on a kernel-chosen loopback port, driven by
// the project's own store client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include "TarnuCore/ObjectStore/EncryptedUploader.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/ObjectStore/R2Error.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/Vault.h"
#include "support/TemporaryFolder.h"
#include "tests/TarnuCore/ObjectStore/UploadTestData.h"

// Handed to posix_spawn so that the program inherits the test's environment.
extern char** environ;

namespace tarnu {
namespace {

// What start() hands back. The line has no newline and stays empty when the program ends without
// printing, which is how the refusal tests recognise a program that never began to listen.
struct Started {
    pid_t pid = -1;
    std::string line;  // the first line it printed
};

// Starts tarnu-store with `arguments`; waits for its first line or its end.
Started start(const std::vector<std::string>& arguments) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of other programs spawned by this process. A stray
    // copy of the write end would hold back the end-of-file that the read loop waits for.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made at descriptor 1 does not carry the close-on-exec flag, so the program's
    // standard output survives the exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> all{TARNU_STORE_PROGRAM};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of `all`, so `all` must not change before the spawn.
    // The null added at the end marks where the arguments stop.
    std::vector<char*> argv;
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    Started started;
    EXPECT_EQ(::posix_spawn(&started.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char c;
    // The parent's write end is closed by now, so a program that exits silently gives end-of-file
    // at once instead of using up the 30 seconds. Reading one byte at a time stops exactly at the
    // newline.
    pollfd wait{out[0], POLLIN, 0};
    while (::poll(&wait, 1, 30000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') started.line.push_back(c);
    ::close(out[0]);
    // The read end is closed too, so whatever the program prints to standard output after its
    // first line has no reader.
    return started;
}

// Sends the signal, then waits without a time limit and reaps the process. The result is its exit
// code, or -1 if a signal ended it, so a 0 after SIGTERM means the program handled the signal and
// left by itself.
int stop(pid_t pid, int signal = SIGTERM) {
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// For a program expected to end by itself: no signal is sent, and the call blocks until it has
// ended. Death by a signal gives -1.
int exitStatus(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A raw loopback connection, for requests no client library would send.
struct RawConnection {
    // Owned by this object and closed by its destructor, so the end of scope is what the server
    // sees as the client leaving. Code that needs many connections keeps them behind unique_ptr.
    int fd = -1;
    explicit RawConnection(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~RawConnection() { ::close(fd); }
    void send(const std::string& text) {
        // MSG_NOSIGNAL turns a write to a connection the server has closed into an error result;
        // without it SIGPIPE could end the whole test run.
        EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size());
    }
    // What arrives until the server closes or `wait` passes with nothing new.
    std::string receive(int wait = 5000) {
        std::string got;
        char buffer[4096];
        // The wait starts afresh with each chunk. This suits connections the server closes; on one
        // that stays open the call returns after a full idle `wait`.
        pollfd ready{fd, POLLIN, 0};
        while (::poll(&ready, 1, wait) == 1) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    // One answer: its head, then the bytes its Content-Length names (none
    // for a HEAD's).
    std::string answer(bool toHead = false, int wait = 5000) {
        std::string got;
        char buffer[4096];
        pollfd ready{fd, POLLIN, 0};
        // While headEnd is npos the head is incomplete. Length stays 0 for an answer without
        // Content-Length or to a HEAD, so the loop then ends with the head. With a 120-byte head
        // and a length of 2 it runs until 122 bytes have arrived.
        std::size_t headEnd = std::string::npos, length = 0;
        while (headEnd == std::string::npos || got.size() < headEnd + length) {
            if (::poll(&ready, 1, wait) != 1) break;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
            // Goes on reading if the head was handled earlier or is still incomplete. The search
            // covers everything received so far, so a blank line split between two reads is still
            // found.
            if (headEnd != std::string::npos || (headEnd = got.find("\r\n\r\n")) == std::string::npos) continue;
            headEnd += 4;
            std::string head = got.substr(0, headEnd);
            // Header names may come in any letter case, so a lowered copy is searched and `got`
            // keeps the bytes as sent.
            std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
            // The searched text is 17 characters long, counting the line break before it, and
            // stoull skips the blank after the colon. The leading line break keeps a longer header
            // name with the same ending from matching.
            if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos && !toHead)
                length = std::stoull(head.substr(at + 17));
        }
        return got;
    }
    // Whether the server closes the connection within `wait`.
    bool closes(int wait = 5000) {
        pollfd ready{fd, POLLIN, 0};
        char c;
        // End-of-file and a reset both count as closed. A byte of data or a timeout gives false,
        // so the previous answer must have been read in full before this is called.
        return ::poll(&ready, 1, wait) == 1 && ::recv(fd, &c, 1, 0) <= 0;
    }
};

// A request head as the store client signs it, in raw form.
std::string signedHead(const SigV4& signer, const std::string& method, int port, const std::string& path,
                       HTTPHeaders headers) {
    HTTPRequest request{
        .method = method, .url = "http://127.0.0.1:" + std::to_string(port) + path, .headers = std::move(headers)};
    // The signature does not cover the body, so callers can announce a length and send other
    // bytes, fewer bytes or none, and the head still passes the signature check.
    signer.sign(request, SigV4::unsignedPayload);
    // The Host line is part of what is signed, so it must name the same host and port as the URL
    // above.
    std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
    return head + "\r\n";
}

// Gives each test its own folder, key file and credentials. Most of the work hangs on
// startWithBucket(), which launches the program, records it in `server` and points the credentials
// at its port; TearDown stops whatever `server` still names. Clients must be built after that
// call, since the port is unknown before it.
class StoreProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        // The access key goes on the first line and the secret on the second. The temporary stream
        // closes at the end of the statement, so the file is complete before its mode is narrowed
        // to what the program accepts.
        std::ofstream(keys) << credentials.accessKeyId << "\n" << credentials.secretAccessKey << "\n";
        ::chmod(keys.c_str(), 0600);
    }

    // The program on a fresh port with the bucket made; its port.
    int startWithBucket() {
        // Port 0 lets the kernel choose, and the printed line is the only way to learn the choice:
        // a line ending in ":40123" gives 40123.
        server = start({"--data", data.string(), "--keys", keys.string(), "--port", "0"});
        const std::string prefix = "tarnu-store listening on http://127.0.0.1:";
        EXPECT_TRUE(server.line.starts_with(prefix)) << server.line;
        // EXPECT_TRUE records the failure but does not leave the function. Returning 0 lets
        // callers stop with ASSERT_NE before they use a port that does not exist.
        if (!server.line.starts_with(prefix)) return 0;
        int port = std::stoi(server.line.substr(prefix.size()));
        credentials.explicitEndpoint = R2Endpoint{"http", "127.0.0.1", port};
        HTTPRequest create{.method = "PUT", .url = credentials.endpoint() + "/tarnu-test"};
        signer.sign(create, SigV4::emptyPayloadSHA256());
        // A restart over the same data sends this again for a bucket that already exists, and 200
        // is expected then too.
        EXPECT_EQ(HTTPSession::shared().send(std::move(create)).status, 200);
        return port;
    }
    void TearDown() override {
        // The guard matters beyond tidiness: kill() with -1 or 0 would signal many processes, the
        // test's own group included. -1 means nothing was started, and a test that has reaped the
        // program itself sets 0.
        if (server.pid > 0) {
            EXPECT_EQ(stop(server.pid), 0);
        }
    }

    // Declaration order counts here: the paths are built from `folder`, and `signer` from
    // `credentials`.
    test::TemporaryFolder folder;
    std::filesystem::path data = folder.path() / "store";
    std::filesystem::path keys = folder.path() / "keys";
    R2Credentials credentials{"", "AKIDTARNUSTORE000001", "a-secret-of-forty-characters-0123456789x", "tarnu-test",
                              std::nullopt};
    // Made once from the key and secret. Tests using it change only the endpoint in `credentials`,
    // so it stays valid across restarts.
    const SigV4 signer{credentials.accessKeyId, credentials.secretAccessKey, "auto", "s3"};
    Started server;
};

TEST_F(StoreProgram, AMultipartCompletionKilledLeavesTheObjectWholeOrAsItWas) {
    // Each round completes an upload of three parts over the last round's
    // object and kills the store with SIGKILL part of the way; after a
    // restart the object is one round's bytes whole, and nothing is left
    // that no object names. The completion sent again, as a client whose
    // answer was lost does, then answers 200 whether or not the first one
    // got through, and the object is that round's.
    const std::uint64_t partBytes = 5 * test::MiB;
    // An object's files lie in a folder named by the first two hex digits of the SHA-256 of its
    // key, so counting here covers whatever "big" leaves behind.
    const std::filesystem::path fan =
        data / "buckets/tarnu-test" / SigV4::sha256Hex(asBytes(std::string("big"))).substr(0, 2);
    int held = 0;    // the round whose bytes the object holds
    std::string id;  // the last round's upload and its parts
    std::vector<CompletedPart> parts;
    std::chrono::steady_clock::duration took{};
    // Round 0 creates and times the first object, rounds 1 to 7 kill the store, and round 8 only
    // checks what round 7 left.
    for (int round = 0; round <= 8; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NE(startWithBucket(), 0);
        R2Client client(credentials);
        if (round > 0) {
            auto got = client.getObject("big", std::nullopt).data;
            ASSERT_EQ(got.size(), 2 * partBytes + 3);
            // Each round fills its parts with one letter of its own, so a second letter anywhere
            // would show a mix of two rounds.
            EXPECT_TRUE(std::all_of(got.begin(), got.end(), [&](std::uint8_t b) { return b == got[0]; }));
            // In round 3 the object may hold 'b', kept from before, or 'c', from the completion
            // that was killed.
            EXPECT_TRUE(got[0] == 'a' + held || got[0] == 'a' + round - 1) << got[0];
            held = got[0] - 'a';
            // Counted before the completion is sent again, so it shows what the kill and the
            // restart left behind.
            std::size_t files = 0;
            for (const auto& entry : std::filesystem::directory_iterator(fan)) files += entry.is_regular_file();
            EXPECT_EQ(files, 4u);  // the object and its three parts
            EXPECT_NO_THROW(client.completeMultipartUpload("big", id, parts));
            got = client.getObject("big", std::nullopt).data;
            ASSERT_EQ(got.size(), 2 * partBytes + 3);
            EXPECT_EQ(got[0], 'a' + round - 1);
            held = round - 1;
        }
        // The program is left running here, and TearDown ends it with SIGTERM.
        if (round == 8) break;
        const std::uint8_t fill = static_cast<std::uint8_t>('a' + round);
        id = client.createMultipartUpload("big");
        parts.clear();
        // Two parts of 5 MiB and a last one of 3 bytes: S3 exempts only the last part from its
        // minimum size. Together they make the 10,485,763 bytes checked above.
        for (int n = 1; n <= 3; ++n)
            parts.push_back({n, client.uploadPart("big", id, n, Bytes(n < 3 ? partBytes : 3, fill))});
        const auto started = std::chrono::steady_clock::now();
        // The kill can break the connection under this call, and an exception leaving a thread's
        // function would end the test process, so it is swallowed. The thread reads `id` and
        // `parts` by reference and must be joined before the next round replaces them.
        std::thread completing([&] {
            try {
                client.completeMultipartUpload("big", id, parts);
            } catch (const std::exception&) {
            }
        });
        // The first round's completion is whole (there is an object to keep)
        // and timed; the others are killed from a fifth of that time to
        // past it, so some are cut and some are done.
        if (round == 0) {
            completing.join();
            took = std::chrono::steady_clock::now() - started;
        } else {
            // Round 1 waits a fifth of the measured time, round 5 all of it and round 7 seven
            // fifths.
            std::this_thread::sleep_for(took * round / 5);
        }
        ::kill(server.pid, SIGKILL);
        ::waitpid(server.pid, nullptr, 0);
        // The process is already reaped, so its number may be reused and must not be signalled
        // again by TearDown.
        server.pid = 0;
        // Joined after the kill, since joining first would let the completion finish every time.
        // Round 0 has already joined.
        if (completing.joinable()) completing.join();
    }
}

TEST_F(StoreProgram, ServesTheProjectsClient) {
    // This local variable hides the fixture's `server`, whose pid stays -1. TearDown therefore has
    // nothing to stop, and the test ends the program itself in its last line.
    Started server = start({"--data", data.string(), "--keys", keys.string(), "--port", "0"});
    const std::string prefix = "tarnu-store listening on http://127.0.0.1:";
    ASSERT_TRUE(server.line.starts_with(prefix)) << server.line;
    int port = std::stoi(server.line.substr(prefix.size()));
    // Nothing has made the data folder before this point, so both the folder and its owner-only
    // mode are the program's work.
    EXPECT_EQ(::access((data / "buckets").c_str(), F_OK), 0);
    struct stat info {};
    ASSERT_EQ(::stat(data.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    credentials.explicitEndpoint = R2Endpoint{"http", "127.0.0.1", port};
    const SigV4 signer{credentials.accessKeyId, credentials.secretAccessKey, "auto", "s3"};
    HTTPRequest create{.method = "PUT", .url = credentials.endpoint() + "/tarnu-test"};
    signer.sign(create, SigV4::emptyPayloadSHA256());
    ASSERT_EQ(HTTPSession::shared().send(std::move(create)).status, 200);

    auto client = std::make_shared<R2Client>(credentials);
    Bytes small(1000);
    // Since 7 is odd, the values run through all 256 bytes before repeating, so a range served
    // from the wrong offset would not match.
    for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<std::uint8_t>(i * 7);
    // Dots, a space, a plus and a non-ASCII letter: client and store must encode the key alike for
    // the signature to hold, and the key must not be followed as a path.
    client->putObject("dir/../odd key+\xC3\xA9", small);
    EXPECT_EQ(client->headObject("dir/../odd key+\xC3\xA9"), 1000u);
    EXPECT_EQ(client->getObject("dir/../odd key+\xC3\xA9", std::nullopt).data, small);

    auto ranged = HTTPSession::shared().send(
        HTTPRequest{.url = client->presignedGET("dir/../odd key+\xC3\xA9", 60), .headers = {{"Range", "bytes=10-19"}}});
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.header("Content-Range"), "bytes 10-19/1000");
    // Both ends of an HTTP range are included, so 10-19 is ten bytes, while the iterator end of 20
    // is not.
    EXPECT_EQ(ranged.body, Bytes(small.begin() + 10, small.begin() + 20));
    auto past = HTTPSession::shared().send(
        HTTPRequest{.url = client->presignedGET("dir/../odd key+\xC3\xA9", 60), .headers = {{"Range", "bytes=1000-"}}});
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(past.header("Content-Range"), "bytes */1000");

    // Conditional writes, and the catalogue's compare-and-swap over them.
    EXPECT_TRUE(client->putObject("record", toBytes("v1"), WriteCondition::ifNoneExists()));
    EXPECT_THROW(client->putObject("record", toBytes("v2"), WriteCondition::ifNoneExists()), WriteConflict);
    EXPECT_THROW(client->putObject("record", toBytes("v2"), WriteCondition::ifMatch("\"other\"")), WriteConflict);
    // Starting from "v1" and ending with "v1+" also shows that neither refused "v2" was stored.
    client->update("record", 3, [](const std::optional<Bytes>& current) -> std::optional<Bytes> {
        Bytes next = current.value_or(Bytes{});
        next.push_back('+');
        return next;
    });
    EXPECT_EQ(client->getObject("record", std::nullopt).data, toBytes("v1+"));

    // A multipart upload of sealed parts.
    auto bytes = test::pattern(11 * test::MiB + 5, 3);
    test::writeBytes(folder.path() / "file", bytes);
    Vault vault = Vault::generate();
    UUID fileId = UUID::random();
    auto cipher = vault.cipher(fileId, bytes.size(), 4 * test::MiB);
    EncryptedUploader uploader(folder.path() / "file", cipher, client, "v/" + fileId.lowercased(),
                               folder.path() / "state.json", 1, 2);
    EXPECT_EQ(uploader.upload(), cipher.layout().ciphertextSize());
    auto stored = client->getObject("v/" + fileId.lowercased(), std::nullopt);
    EXPECT_TRUE(test::decrypt(cipher, stored.data) == bytes);

    // A stranger's signature changes nothing.
    R2Credentials stranger = credentials;
    // The access key stays known and only the secret differs, so it is the signature that must be
    // refused.
    stranger.secretAccessKey = "not the secret";
    try {
        R2Client(stranger).deleteObject("record");
        ADD_FAILURE() << "a wrong signature was accepted";
    } catch (const R2Error& error) {
        EXPECT_EQ(error.status(), 403);
    }
    // Still the three bytes of "v1+", so the refused delete did nothing.
    EXPECT_EQ(client->headObject("record"), 3u);
    client->deleteObject("record");
    EXPECT_EQ(client->headObject("record"), std::nullopt);

    EXPECT_EQ(stop(server.pid), 0);
}

TEST_F(StoreProgram, RefusesUnsafeSettings) {
    ::chmod(keys.c_str(), 0644);
    // Each case spoils one setting and leaves the others acceptable, which is why the key file's
    // mode is put back afterwards. An empty line means the program ended before announcing an
    // address.
    Started openKeys = start({"--data", data.string(), "--keys", keys.string()});
    EXPECT_EQ(openKeys.line, "");
    EXPECT_NE(exitStatus(openKeys.pid), 0);
    ::chmod(keys.c_str(), 0600);

    Started anyAddress = start({"--data", data.string(), "--keys", keys.string(), "--address", "0.0.0.0"});
    EXPECT_EQ(anyAddress.line, "");
    EXPECT_NE(exitStatus(anyAddress.pid), 0);

    // The mode is then set explicitly because the one given at creation depends on the umask.
    std::filesystem::create_directories(folder.path() / "shared");
    ::chmod((folder.path() / "shared").c_str(), 0755);
    Started sharedData = start({"--data", (folder.path() / "shared").string(), "--keys", keys.string()});
    EXPECT_EQ(sharedData.line, "");
    EXPECT_NE(exitStatus(sharedData.pid), 0);
}

TEST_F(StoreProgram, RefusesFromTheHeadWithoutReadingTheBody) {
    int port = startWithBucket();
    ASSERT_NE(port, 0);
    // Unsigned, announcing 100 GB and waiting for "100 Continue".
    RawConnection stranger(port);
    stranger.send(
        "PUT /tarnu-test/huge HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 107374182400\r\n"
        "Expect: 100-continue\r\n\r\n");
    // Nothing follows the head, so an answer can come only from the head itself. It must be the
    // refusal, not "100 Continue".
    std::string refused = stranger.receive();
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 403")) << refused;
    // Signed, but larger than any object may be.
    RawConnection large(port);
    // 6 GiB does not fit a 32-bit int, hence the ull before the shift.
    large.send(signedHead(signer, "PUT", port, "/tarnu-test/huge",
                          {{"Content-Length", std::to_string(6ull << 30)}, {"Expect", "100-continue"}}));
    std::string tooLarge = large.receive();
    EXPECT_TRUE(tooLarge.starts_with("HTTP/1.1 400")) << tooLarge;
    EXPECT_NE(tooLarge.find("<Code>EntityTooLarge</Code>"), std::string::npos) << tooLarge;
    // A sub-resource the store does not offer, whatever the body.
    RawConnection tagging(port);
    // No Expect header this time: the client announces a body and the store must refuse without
    // waiting for it.
    tagging.send(signedHead(signer, "PUT", port, "/tarnu-test/huge?tagging", {{"Content-Length", "1000000"}}));
    std::string notOffered = tagging.receive();
    EXPECT_TRUE(notOffered.starts_with("HTTP/1.1 501")) << notOffered;
}

TEST_F(StoreProgram, AConnectionCarriesTheNextRequestUntilABodyGoesUnread) {
    int port = startWithBucket();
    ASSERT_NE(port, 0);
    std::make_shared<R2Client>(credentials)->putObject("kept", toBytes("v1"));
    // Answers known from the head, none announcing a body; each is followed
    // by another request on the same connection.
    struct Case {
        std::string method;
        std::string path;
        std::string status;
    };
    // The last case repeats the first, showing that the connection still works after a HEAD, a
    // listing and a 404.
    const std::vector<Case> cases{{"GET", "/tarnu-test/kept", "200"},
                                  {"HEAD", "/tarnu-test/kept", "200"},
                                  {"GET", "/tarnu-test?list-type=2", "200"},
                                  {"GET", "/tarnu-test/missing", "404"},
                                  {"GET", "/tarnu-test/kept", "200"}};
    RawConnection connection(port);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        connection.send(signedHead(signer, c.method, port, c.path, {}));
        std::string answer = connection.answer(c.method == "HEAD");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << answer;
        if (c.path.ends_with("kept")) {
            // A HEAD must end at the blank line. Body bytes sent after it would also be taken for
            // the start of the next answer.
            EXPECT_EQ(answer.ends_with("\r\n\r\nv1"), c.method == "GET") << answer;
        }
    }
    // A refusal whose announced body is never read ends the connection.
    connection.send(signedHead(signer, "PUT", port, "/tarnu-test/kept?tagging", {{"Content-Length", "1000000"}}));
    std::string refused = connection.answer();
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 501")) << refused;
    // The announced million bytes never came, so the store could not tell where another request
    // begins. answer() has read the refusal to its end, leaving just the close to be seen.
    EXPECT_TRUE(connection.closes());
}

TEST_F(StoreProgram, MetadataWithAnEmptyValueComesBack) {
    int port = startWithBucket();
    ASSERT_NE(port, 0);
    RawConnection connection(port);
    // The one-byte body goes out directly behind the head.
    connection.send(signedHead(signer, "PUT", port, "/tarnu-test/described",
                               {{"Content-Length", "1"}, {"x-amz-meta-empty", ""}, {"x-amz-meta-kept", "v"}}) +
                    "x");
    std::string stored = connection.answer();
    ASSERT_TRUE(stored.starts_with("HTTP/1.1 200")) << stored;
    for (std::string method : {"HEAD", "GET"}) {
        SCOPED_TRACE(method);
        connection.send(signedHead(signer, method, port, "/tarnu-test/described", {}));
        std::string answer = connection.answer(method == "HEAD");
        // Keeps the line break of the last header, so the patterns below, which need one at the
        // end, match in any position.
        std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
        // An empty value, with the blank HTTP allows around one.
        EXPECT_TRUE(std::regex_search(head, std::regex("\r\nx-amz-meta-empty:[ \t]*\r\n"))) << head;
        EXPECT_NE(head.find("\r\nx-amz-meta-kept: v\r\n"), std::string::npos) << head;
    }
}

// Large bodies in flight at once, their digests shared by a few threads:
// each stored whole under the MD5 of its own bytes, while clients that go
// away with their digests behind leave no file and hold nothing up.
TEST_F(StoreProgram, LargeBodiesCutOffWhileOthersArriveLeaveNothing) {
    int port = startWithBucket();
    ASSERT_NE(port, 0);
    constexpr std::size_t MiB = 1024 * 1024;
    std::vector<Bytes> bodies;
    // Lengths and seeds both differ, so bytes or digests exchanged between uploads would show.
    for (int i = 0; i < 4; ++i) bodies.push_back(test::pattern(6 * MiB + static_cast<std::size_t>(i) * 4099, i + 1));
    const Bytes cut = test::pattern(16 * MiB, 9);
    std::vector<std::thread> writers;
    // `i` is copied because the loop changes it while the threads run. The rest is shared by
    // reference and outlives them, as they are joined below.
    for (int i = 0; i < 4; ++i)
        writers.emplace_back([&, i] {
            try {
                R2Client(credentials).putObject("whole-" + std::to_string(i), bodies[static_cast<std::size_t>(i)]);
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
            }
        });
    for (int i = 0; i < 2; ++i)
        writers.emplace_back([&, i] {
            // Announces 32 MiB, sends 16 and closes when the connection goes out of scope.
            RawConnection leaving(port);
            leaving.send(signedHead(signer, "PUT", port, "/tarnu-test/cut-" + std::to_string(i),
                                    {{"Content-Length", std::to_string(2 * cut.size())}}));
            leaving.send(std::string(reinterpret_cast<const char*>(cut.data()), cut.size()));
        });
    for (auto& writer : writers) writer.join();

    R2Client client(credentials);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Bytes& body = bodies[static_cast<std::size_t>(i)];
        auto got = client.getObject("whole-" + std::to_string(i), std::nullopt);
        EXPECT_TRUE(got.data == body);
        unsigned char md5[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(body.data(), body.size(), md5, &length, EVP_md5(), nullptr);
        // The ETag is the MD5 in lowercase hex, with the quotes as part of the value.
        EXPECT_EQ(got.etag, "\"" + hexLower(ByteView(md5, length)) + "\"");
    }
    for (int i = 0; i < 2; ++i) EXPECT_EQ(client.headObject("cut-" + std::to_string(i)), std::nullopt);
    // The store lets a cut body's file go once it has seen the close.
    auto leftovers = [&] {
        int found = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(data))
            if (entry.path().filename().string().starts_with(".tmp-")) ++found;
        return found;
    };
    // Looks again every 50 ms, up to 100 times, so about five seconds at most, and stops as soon
    // as nothing is left.
    for (int wait = 0; wait < 100 && leftovers() > 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(leftovers(), 0);
    // A key whose upload was cut off must still accept a new object.
    client.putObject("cut-0", toBytes("after"));
    EXPECT_EQ(client.getObject("cut-0", std::nullopt).data, toBytes("after"));
}

TEST_F(StoreProgram, ConnectionsThatStallCannotLockOthersOut) {
    int port = startWithBucket();
    ASSERT_NE(port, 0);
    auto client = std::make_shared<R2Client>(credentials);
    client->putObject("kept", toBytes("v1"));
    // More stalled heads than the server takes connections.
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < 300; ++i) {
        stalled.push_back(std::make_unique<RawConnection>(port));
        // The blank line that ends a head is missing, so the store is kept waiting for the rest.
        stalled.back()->send("GET /tarnu-test/kept HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    const auto started = std::chrono::steady_clock::now();
    // A signed request on a connection of its own, and the store client's.
    RawConnection fresh(port);
    std::string head = signedHead(signer, "GET", port, "/tarnu-test/kept", {});
    // Cuts off the final blank line to add one more header, which the signature does not cover.
    // With the connection closed after the answer, receive() returns at once instead of idling for
    // its 8 seconds, which would break the limit below.
    fresh.send(head.substr(0, head.size() - 2) + "Connection: close\r\n\r\n");
    std::string answer = fresh.receive(8000);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("v1")) << answer;
    EXPECT_EQ(client->getObject("kept", std::nullopt).data, toBytes("v1"));
    client->putObject("written", toBytes("while others stall"));
    EXPECT_EQ(client->headObject("written"), 18u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

}  // namespace
}  // namespace tarnu
