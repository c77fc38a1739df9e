#pragma once

// What the read and upload benchmarks share: a loopback nginx that serves
// the files of a folder with ranges on (its own nginx.conf in a temporary
// folder, a free port, started with -p and -c and stopped at the end),
// optionally over https too with a self-signed certificate made at start by
// `openssl req`, or that takes uploads and throws their bodies away (or keeps PUTs in its folder); objects
// sealed chunk by chunk straight to that folder, a plain libcurl GET as the
// baseline, and timing helpers.

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCrypto/ChunkCipher.h"

namespace tarnu::bench {

inline double seconds(auto&& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The p-th quantile of sorted samples, nearest rank.
inline double quantile(const std::vector<double>& sorted, double p) {
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

inline int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(fd);
    return ntohs(address.sin_port);
}

// A self-signed certificate for 127.0.0.1 and its key, made in `folder` by
// `openssl req`: what a test store with a certificate of its own presents.
struct Certificate {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

inline Certificate makeSelfSignedCertificate(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    Certificate made{folder / "certificate.pem", folder / "key.pem"};
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        made.key.string() + " -out " + made.certificate.string() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    return made;
}

class LoopbackNginx {
  public:
    // Serves <root>/objects; nginx keeps its files in `root` too.
    explicit LoopbackNginx(std::filesystem::path root, int workers = 2) : root_(std::move(root)), workers_(workers) {}
    // Stops what start() started, so that a benchmark that throws leaves no
    // nginx running behind it.
    ~LoopbackNginx() { stop(); }
    LoopbackNginx(const LoopbackNginx&) = delete;
    LoopbackNginx& operator=(const LoopbackNginx&) = delete;

    std::filesystem::path objects() const { return root_ / "objects"; }
    int port() const { return port_; }
    bool running() const { return port_ != 0; }
    std::string url(const std::string& file) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + file; }

    // Before start: also serve https on a port of its own, with a
    // certificate made now in <root>/tls.
    void serveTLS() { certificate_ = makeSelfSignedCertificate(root_ / "tls"); }
    const std::filesystem::path& certificate() const { return certificate_->certificate; }
    int tlsPort() const { return tlsPort_; }
    std::string tlsURL(const std::string& file) const {
        return "https://127.0.0.1:" + std::to_string(tlsPort_) + "/" + file;
    }

    // Before start: answer every request (both ports) as an S3 store
    // answers the requests of an upload (200, an entity tag, an upload id),
    // reading and throwing away the request bodies, in place of serving files.
    void acceptUploads() { uploads_ = true; }

    // Before start: also take PUTs into the served folder (WebDAV's PUT:
    // the body goes to a temporary file beside it and is renamed into place,
    // with no sync), so what was put can be read back.
    void acceptPuts() { puts_ = true; }

    // Before start: log every request to access.log, so that a benchmark can
    // count what was sent to it.
    void logRequests() { logRequests_ = true; }
    // The requests logged so far.
    std::size_t requestsLogged() const {
        std::ifstream log(root_ / "access.log");
        std::size_t lines = 0;
        for (std::string line; std::getline(log, line);) ++lines;
        return lines;
    }

    // Returns once nginx answers a HEAD of `probeFile`.
    void start(const std::string& probeFile) {
        port_ = freePort();
        if (certificate_) tlsPort_ = freePort();
        // Serving files, or the upload sink.
        std::string body = "    root " + objects().string() + ";\n";
        if (puts_)
            body +=
                "    client_max_body_size 0;\n"
                "    location / {\n      dav_methods PUT;\n      create_full_put_path on;\n    }\n";
        if (uploads_)
            body =
                "    client_max_body_size 0;\n"
                "    location / {\n      add_header ETag '\"sink-part\"' always;\n"
                "      return 200 '<InitiateMultipartUploadResult><UploadId>sink-upload</UploadId>"
                "</InitiateMultipartUploadResult>';\n    }\n";
        std::ofstream conf(root_ / "nginx.conf");
        conf << "worker_processes " << workers_ << ";\n"
             << "pid " << (root_ / "nginx.pid").string() << ";\n"
             << "error_log " << (root_ / "error.log").string() << ";\n"
             << "events { worker_connections 256; }\n"
             << "http {\n"
             << "  access_log " << (logRequests_ ? (root_ / "access.log").string() : std::string("off")) << ";\n"
             << "  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 100000;\n"
             << "  client_body_temp_path " << (root_ / "tmp").string() << ";\n"
             << "  proxy_temp_path " << (root_ / "tmp").string() << ";\n"
             << "  fastcgi_temp_path " << (root_ / "tmp").string() << ";\n"
             << "  uwsgi_temp_path " << (root_ / "tmp").string() << ";\n"
             << "  scgi_temp_path " << (root_ / "tmp").string() << ";\n"
             << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
             << body << "  }\n";
        // Each worker takes https connections from a queue of its own: left
        // to one shared queue, the worker that woke last took most new
        // connections, and two uploads decrypted on one worker held back
        // every run that met it.
        if (certificate_)
            conf << "  server {\n    listen 127.0.0.1:" << tlsPort_ << " ssl reuseport;\n"
                 << "    ssl_certificate " << certificate_->certificate.string() << ";\n"
                 << "    ssl_certificate_key " << certificate_->key.string() << ";\n"
                 << body << "  }\n";
        conf << "}\n";
        conf.close();
        std::filesystem::create_directories(root_ / "tmp");
        // nginx started by root runs its workers as another user, which
        // must write the bodies it takes.
        if (puts_)
            for (const auto& folder : {objects(), root_ / "tmp"})
                std::filesystem::permissions(folder, std::filesystem::perms::all);
        run("");
        for (int attempt = 0; attempt < 100; ++attempt) {
            try {
                HTTPRequest request;
                request.method = "HEAD";
                request.url = url(probeFile);
                if (HTTPSession::shared().send(request).status == 200) return;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("nginx did not come up");
    }

    // Stopping only signals nginx: it still writes its folder (the pid file,
    // the log) until it has exited, so this waits for the pid file to go.
    void stop() noexcept {
        if (!running()) return;
        try {
            run("-s stop");
            for (int attempt = 0; attempt < 100 && std::filesystem::exists(root_ / "nginx.pid"); ++attempt)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } catch (const std::exception&) {
        }
        port_ = 0;
        tlsPort_ = 0;
    }

  private:
    void run(const std::string& arguments) const {
        std::string command = "nginx -e " + (root_ / "error.log").string() + " -p " + root_.string() + " -c " +
                              (root_ / "nginx.conf").string() + " " + arguments;
        if (std::system(command.c_str()) != 0) throw std::runtime_error("nginx failed: " + command);
    }

    const std::filesystem::path root_;
    const int workers_;
    std::optional<Certificate> certificate_;
    bool uploads_ = false;
    bool puts_ = false;
    bool logRequests_ = false;
    int port_ = 0;
    int tlsPort_ = 0;
};

// Seals `size` random bytes that begin with `head` with `sealer` (whose
// layout must be of that size), chunk by chunk straight to `path`, so the
// plaintext is never held whole.
inline void sealObject(const std::filesystem::path& path, const ChunkCipher& sealer, ByteView head,
                       std::uint64_t seed) {
    const auto& layout = sealer.layout();
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(seed);
    Bytes plain;
    std::uint64_t position = 0;
    for (std::uint64_t i = 0; i < layout.chunkCount(); ++i) {
        plain.resize(layout.plaintextLength(i));
        for (std::size_t j = 0; j + 8 <= plain.size(); j += 8) {
            std::uint64_t word = random();
            std::memcpy(plain.data() + j, &word, 8);
        }
        if (position < head.size()) {
            std::size_t count = std::min<std::size_t>(plain.size(), head.size() - position);
            std::memcpy(plain.data(), head.data() + position, count);
        }
        position += plain.size();
        Bytes sealed = sealer.seal(plain, i);
        out.write(reinterpret_cast<const char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
    }
    if (!out.flush()) throw std::runtime_error("could not write " + path.string());
}

// The bytes a plain libcurl GET of `url` received, all discarded. An https
// peer is verified against `certificate` (its own) when one is given.
inline std::uint64_t plainGET(const std::string& url, const std::filesystem::path& certificate = {}) {
    std::uint64_t received = 0;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (!certificate.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, certificate.c_str());
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void* total) {
            *static_cast<std::uint64_t*>(total) += size * count;
            return size * count;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    auto result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK) throw std::runtime_error("plain GET failed");
    return received;
}

}  // namespace tarnu::bench
