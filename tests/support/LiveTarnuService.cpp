/*
 * Sends HTTP requests through libcurl from a chosen loopback address to a running service, and
 * starts that service's program as a child process for steps taken on the host. The service's
 * address, program path and data locations are read once from a JSON state file, and the code here
 * takes them from that one shared object. A sign-in uses both routes: a request for a code, an
 * approval by the child process, then polls until the session arrives. The relay handler forwards
 * a fake service's requests through the same sending function.
 */
#include "support/LiveTarnuService.h"

#include <curl/curl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/SecureRandom.h"

extern char** environ;

namespace tarnu::test {

namespace {

// The outcome of one request. Names in `headers` keep the case they arrived in, so lookups must
// ignore case, and a multimap keeps a header that is sent twice.
struct Exchange {
    long status = 0;
    std::string body;
    std::multimap<std::string, std::string> headers;
};

// curl may deliver one body in several pieces, so each is appended. Returning anything but the
// number of bytes received makes curl abort the transfer.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// curl passes one header line per call, including the status line and the blank line that ends the
// block; neither normally holds a colon, so both are skipped. "Content-Type: text/plain\r\n" is
// stored as "Content-Type" and "text/plain".
std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* out) {
    std::string line(data, size * count);
    // Only the first colon splits the line, so a value may contain colons itself.
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.pop_back();
        static_cast<std::multimap<std::string, std::string>*>(out)->emplace(line.substr(0, colon), value);
    }
    return size * count;
}

// One request from the loopback address `from`; throws when no answer came.
Exchange send(const std::string& from, const std::string& method, const std::string& url,
              const std::vector<std::string>& headers, const std::string& body) {
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("no curl handle");
    Exchange answer;
    curl_slist* list = nullptr;
    // curl copies each string into the list, but the list itself must stay alive until the
    // transfer ends; it is freed after curl_easy_perform.
    for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
    // No "Expect: 100-continue" pause, and no type curl would add itself.
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps "/../" and "/./" in the path, which curl would otherwise resolve before sending.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Without this curl would wait for the body that a HEAD answer announces but does not carry.
    if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    // A POST, PUT or PATCH without content still takes this branch, so it is sent with a length of
    // zero.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        // The size must be set before the copy: curl then copies exactly that many bytes, where it
        // would otherwise stop at the first zero byte.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // The "host!" prefix makes curl read the rest as an address or host name, not as the name of a
    // network interface.
    const std::string interface = "host!" + from;
    curl_easy_setopt(curl, CURLOPT_INTERFACE, interface.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
    const CURLcode code = curl_easy_perform(curl);
    // An error status such as 404 still counts as CURLE_OK, so callers have to check `status`
    // themselves.
    if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    // Thrown only after the list and handle are freed, so a failed transfer leaks neither.
    if (code != CURLE_OK)
        throw std::runtime_error(std::string("the service did not answer: ") + curl_easy_strerror(code));
    return answer;
}

}  // namespace

// Looks only at whether the variable is set; a missing or broken state file shows up later, in
// get().
bool LiveTarnuService::available() { return std::getenv("TARNU_SERVICE_STATE") != nullptr; }

const LiveTarnuService& LiveTarnuService::get() {
    // Initialised once, even with several threads calling. If the lambda throws, nothing is stored
    // and the next call tries again.
    static const LiveTarnuService service = [] {
        const char* dir = std::getenv("TARNU_SERVICE_STATE");
        if (!dir) throw std::runtime_error("TARNU_SERVICE_STATE is not set (the TarnuService fixture)");
        std::ifstream in(std::string(dir) + "/state.json");
        auto state = nlohmann::json::parse(in);
        // The values must follow the order of the struct's fields. A key absent from the file
        // reads as null, and turning that into a string throws.
        return LiveTarnuService{state["baseURL"],  state["program"], state["data"],
                                state["database"], state["log"],     state["storeKeys"]};
    }();
    return service;
}

// Blocks until the child ends. The result is its exit status, or -1 when it could not be started
// or was ended by a signal.
int LiveTarnuService::run(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{get().program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of `all`, which must not change until the child has
    // been spawned.
    std::vector<char*> argv;
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int LiveTarnuService::approve(const std::string& code, const std::string& email, const std::string& data) {
    std::vector<std::string> arguments{"approve", code, "--email", email, "--data", data};
    // The option is left out when the state names no database.
    if (!get().database.empty()) arguments.insert(arguments.end(), {"--database", get().database});
    return run(arguments);
}

std::string LiveTarnuService::uniqueEmail(const std::string& who) {
    return who + "-" + hexLower(SecureRandom::bytes(6)) + "@example.com";
}

std::string LiveTarnuService::ownAddress() {
    // The second and fourth numbers fall in 1 to 254, the third in 0 to 255: bytes 0, 7 and 255
    // give 127.1.7.2.
    auto bytes = SecureRandom::bytes(3);
    // 127.0.0.1 itself and the range's broadcast address are left out.
    return "127." + std::to_string(1 + bytes[0] % 254) + "." + std::to_string(bytes[1]) + "." +
           std::to_string(1 + bytes[2] % 254);
}

nlohmann::json LiveTarnuService::signInOnHost(const std::string& email, const std::string& deviceName,
                                              const std::string& from) {
    const std::vector<std::string> headers{"Content-Type: application/json"};
    const auto started = send(from, "POST", get().baseURL + "/v1/auth/device", headers,
                              nlohmann::json{{"deviceName", deviceName}}.dump());
    if (started.status != 200) throw std::runtime_error("no sign-in code: " + started.body);
    const auto code = nlohmann::json::parse(started.body);
    // The approval has to finish before the polling starts, since the polls ask for the session of
    // an approved code.
    if (approve(code["userCode"], email) != 0) throw std::runtime_error("the host did not approve the code");
    // The service answers "slow_down" to a poll before its interval, less a
    // second of slack, has passed: the first poll waits that long, and one
    // told to wait polls again a second later.
    std::this_thread::sleep_for(std::chrono::seconds(code["interval"].get<int>() - 1));
    // At most eleven polls, a second apart. Only the two answers that mean "not yet" lead to
    // another one; any other failure throws at once.
    for (int attempt = 0;; ++attempt) {
        const auto polled = send(from, "POST", get().baseURL + "/v1/auth/device/token", headers,
                                 nlohmann::json{{"deviceCode", code["deviceCode"]}}.dump());
        if (polled.status == 200) return nlohmann::json::parse(polled.body);
        const bool wait = polled.body.find("slow_down") != std::string::npos ||
                          polled.body.find("authorization_pending") != std::string::npos;
        if (!wait || attempt == 10) throw std::runtime_error("no session for the approved code: " + polled.body);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

FakeService::Handler relayTo(const std::string& baseURL, const std::string& from) {
    // Both strings are captured by value, so the handler may outlive the arguments it was made
    // from.
    return [baseURL, from](const FakeRequest& request) {
        std::vector<std::string> headers;
        // Only these three headers are forwarded, and one the client did not send stays absent.
        for (const char* name : {"Authorization", "Content-Type", "X-Tarnu-Build"})
            if (auto found = request.headers.find(name); found != request.headers.end())
                headers.push_back(std::string(name) + ": " + found->second);
        const auto answer = send(from, request.method, baseURL + request.target, headers, request.body);
        FakeResponse response;
        response.status = static_cast<int>(answer.status);
        response.body = answer.body;
        // The content type has a field of its own in the response. Apart from the two headers
        // copied below, the rest, such as Content-Length, is dropped.
        for (const auto& [name, value] : answer.headers) {
            if (strcasecmp(name.c_str(), "Content-Type") == 0)
                response.contentType = value;
            else if (strcasecmp(name.c_str(), "X-Tarnu-Build") == 0 || strcasecmp(name.c_str(), "Cache-Control") == 0)
                response.headers.emplace(name, value);
        }
        return response;
    };
}

}  // namespace tarnu::test
