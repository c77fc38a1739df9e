/*
 * Runs the service's program as a real process and checks what its command line refuses, its HTTPS
 * start and its stop on SIGTERM. startProgram spawns it with standard output on a pipe, urlOf
 * finds the address in the lines read, and waitFor turns its end into an exit code. connectTo,
 * sendAll and answerOn speak HTTP over bare sockets, so a test can stop in the middle of a
 * request. Tests that send a signal start a program of their own, because LiveService::get() is
 * used by other tests too.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "LiveService.h"
#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Net/URL.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

// The program started with arguments; its first line of output and its pid.
struct Started {
    pid_t pid = -1;
    // Whole lines without their newline; fewer than were asked for when the program ended or fell
    // silent first.
    std::vector<std::string> lines;
};

// The caller must ask for as many lines as it needs, since the pipe is closed once they are read
// and later output is lost to the test.
Started startProgram(const std::vector<std::string>& arguments, std::size_t lines = 1) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    std::vector<std::string> all{LiveService::get().program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of all, so all must be complete before this loop and
    // outlive the spawn.
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    Started started;
    EXPECT_EQ(::posix_spawn(&started.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    pollfd wait{out[0], POLLIN, 0};
    // One byte is read at a time, so nothing past the last wanted line is taken. The 30 seconds
    // bound each wait, not the whole start. A program that exits early makes read return 0, which
    // ends the loop and drops an unfinished line.
    while (started.lines.size() < lines && ::poll(&wait, 1, 30000) == 1 && ::read(out[0], &c, 1) == 1) {
        if (c == '\n') {
            started.lines.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    ::close(out[0]);
    return started;
}

// A program killed by a signal gives -1, so comparing with 0 tells a handled SIGTERM from a death
// by it.
int waitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string urlOf(const Started& started) {
    const std::string ready = "tarnu-service listening on ";
    // rfind from position 0 matches only at the line's start. Without such a line the result is
    // empty, and the callers' check of the scheme fails.
    for (const auto& line : started.lines)
        if (line.rfind(ready, 0) == 0) return line.substr(ready.size());
    return {};
}

TEST(ServiceProgram, RefusesPlainHTTPAwayFromLoopbackAndBadOptions) {
    TemporaryFolder folder;
    const std::string data = (folder.path() / "d").string();
    EXPECT_EQ(LiveService::run({"--help"}), 0);
    EXPECT_EQ(LiveService::run({"--data", data, "--listen", "0.0.0.0:0"}), 2);
    // Every address of the host, which links cannot name, without the web
    // address they name instead: refused before anything is made or heard.
    for (const char* every : {"0.0.0.0:0", "[::]:0"})
        EXPECT_EQ(LiveService::run({"--data", data, "--listen", every, "--make-certificate"}), 2) << every;
    // With --make-certificate given, a missing file shows that the refusal came before the
    // certificate was written.
    EXPECT_FALSE(std::filesystem::exists(data + "/tls-cert.pem"));
    EXPECT_EQ(LiveService::run({"--data", data, "--frobnicate"}), 2);
    // 99999 is above 65535, the highest port there is.
    EXPECT_EQ(LiveService::run({"--data", data, "--listen", "127.0.0.1:99999"}), 2);
    EXPECT_EQ(LiveService::run({"--data", data, "--sign-ins-per-minute", "0"}), 2);
    EXPECT_EQ(LiveService::run({"--data", data, "--sign-ins-per-minute", "ten"}), 2);
    EXPECT_EQ(LiveService::run({"approve", "BCDF-GHJK", "--data", data}), 2);  // no --email
    // Store keys open to others are refused.
    const std::string keys = (folder.path() / "keys").string();
    {
        // The unnamed stream closes at the end of this statement, so the text is on disk before
        // the mode is changed to one that lets group and others read.
        std::ofstream(keys)
            << "R2_ACCESS_KEY_ID=a\nR2_SECRET_ACCESS_KEY=b\nR2_BUCKET=c\nR2_ENDPOINT=http://127.0.0.1:9\n";
    }
    ::chmod(keys.c_str(), 0644);
    EXPECT_EQ(LiveService::run({"--data", data, "--store-keys", keys}), 2);
}

TEST(ServiceProgram, MakesACertificateServesHTTPSAndStopsCleanlyOnSIGTERM) {
    TemporaryFolder folder;
    const std::string data = (folder.path() / "d").string();
    // Port 0 lets the system pick a free port, so the real one is known only from the ready line.
    // With a made certificate the fingerprint line comes first, hence two lines.
    Started started = startProgram({"--data", data, "--listen", "127.0.0.1:0", "--make-certificate"}, 2);
    ASSERT_EQ(started.lines.size(), 2u);
    // 31 pairs with a colon and one without make 32 bytes, the length of a SHA-256 digest.
    EXPECT_TRUE(std::regex_match(
        started.lines[0], std::regex("tarnu-service certificate SHA-256 fingerprint ([0-9A-F]{2}:){31}[0-9A-F]{2}")))
        << started.lines[0];
    const std::string url = urlOf(started);
    ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
    struct stat info {};
    ASSERT_EQ(::stat((data + "/tls-key.pem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The certificate was made a moment ago and no system store knows it, so it has to be trusted
    // before the first request.
    trustAdditionalCertificates(data + "/tls-cert.pem");
    HTTPSession session;
    HTTPRequest request;
    request.url = url + "/v1/me";
    HTTPResponse response = session.send(request);
    // The request carries no credentials; a 401 shows that the TLS handshake passed and the
    // service itself answered.
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.header("X-Tarnu-Build"), "1");

    ::kill(started.pid, SIGTERM);
    EXPECT_EQ(waitFor(started.pid), 0);
}

// A connection to the program at `url` ("http://127.0.0.1:PORT").
int connectTo(const std::string& url) {
    auto parts = parseURL(url);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // A URL without a port gives 0, and the connect below then fails the test. htons and htonl put
    // port and address in network byte order.
    address.sin_port = htons(static_cast<uint16_t>(parts && parts->port ? *parts->port : 0));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

void sendAll(int fd, const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the whole test program. A partly accepted send counts as a failure.
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// What comes back until the answer's end: the connection closing, or the
// length its head declares; empty when the connection is cut first.
std::string answerOn(int fd) {
    std::string answer;
    char buffer[4096];
    pollfd wait{fd, POLLIN, 0};
    while (::poll(&wait, 1, 10000) == 1) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
        // The match points into answer and is void after the next append, so it is made anew in
        // each round.
        std::smatch length;
        auto end = answer.find("\r\n\r\n");
        // The length is looked for in the head alone, and the 4 is the blank line's own size. With
        // the head ending at 120 and a length of 30, the answer is whole at 154 bytes.
        if (end != std::string::npos &&
            std::regex_search(answer.cbegin(), answer.cbegin() + static_cast<std::ptrdiff_t>(end), length,
                              std::regex("Content-Length: ([0-9]+)", std::regex::icase)) &&
            answer.size() >= end + 4 + std::stoul(length[1]))
            break;
    }
    return answer;
}

// SIGTERM while a request's body is still arriving: it is answered, and a
// kept connection's next request is refused with an answer, not cut.
TEST(ServiceProgram, ARequestInFlightAtSIGTERMIsAnsweredAndTheNextIsRefused) {
    TemporaryFolder folder;
    Started started = startProgram({"--data", (folder.path() / "d").string(), "--listen", "127.0.0.1:0"});
    const std::string url = urlOf(started);
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;

    // Answered after its body, so the connection stays open for the next.
    const int kept = connectTo(url);
    const std::string renewal = R"({"refreshToken":"never-issued"})";
    sendAll(kept, "POST /v1/auth/refresh HTTP/1.1\r\nHost: service\r\nContent-Length: " +
                      std::to_string(renewal.size()) + "\r\n\r\n" + renewal);
    const std::string first = answerOn(kept);
    EXPECT_EQ(first.rfind("HTTP/1.1 401", 0), 0u) << first;
    // Without this header the connection may carry the second request, which the rest of the test
    // depends on.
    EXPECT_EQ(first.find("Connection: close"), std::string::npos) << first;

    const std::string body = R"({"deviceName":"Slow"})";
    const int slow = connectTo(url);
    // The head declares all 21 bytes of the body but only 5 follow, so the service has to wait for
    // the other 16.
    sendAll(slow,
            "POST /v1/auth/device HTTP/1.1\r\nHost: service\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5));
    // This pause lets the service take up the unfinished request before the signal; the one after
    // the signal lets the stop begin before the kept connection speaks again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(started.pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    sendAll(kept, "GET /v1/me HTTP/1.1\r\nHost: service\r\n\r\n");
    const std::string refused = answerOn(kept);
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    EXPECT_NE(refused.find("\"unavailable\""), std::string::npos) << refused;

    // The missing 16 bytes complete a request begun before the signal, so it must get its normal
    // answer and not the 503.
    sendAll(slow, body.substr(5));
    const std::string answered = answerOn(slow);
    EXPECT_EQ(answered.rfind("HTTP/1.1 200", 0), 0u) << answered;
    EXPECT_NE(answered.find("\"userCode\""), std::string::npos) << answered;
    ::close(kept);
    ::close(slow);
    EXPECT_EQ(waitFor(started.pid), 0);
}

// Forty connections that send a request head a byte at a time hold no
// worker: a request beside them is answered at once.
TEST(ServiceProgram, TricklingClientsDoNotHoldOthersOut) {
    auto parts = parseURL(LiveService::get().baseURL);
    ASSERT_TRUE(parts && parts->port);
    // The sockets stay open until the timed request is answered; closing them sooner would take
    // away the load being tested.
    std::vector<int> sockets;
    for (int i = 0; i < 40; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(*parts->port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // One letter is never a whole request head, so all forty connections are still unfinished
        // when the request below is sent.
        ASSERT_EQ(::send(fd, "P", 1, MSG_NOSIGNAL), 1);
        sockets.push_back(fd);
    }
    HTTPSession session;
    HTTPRequest request;
    request.url = LiveService::get().baseURL + "/v1/me";
    request.timeout = std::chrono::seconds(5);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(session.send(request).status, 401);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    for (int fd : sockets) ::close(fd);
}

}  // namespace
}  // namespace tarnu::test
