/*
 * Writes a fresh key pair, forks and runs the given program with port 0, then learns its address
 * by polling the output file the child writes to. The constructor returns only after a signed PUT
 * has made the bucket, so a finished object is ready for requests. Signing and credentials draw on
 * the same keys and endpoint. The destructor and both failure paths after the fork end in one
 * stop(), which leaves the folder on disk.
 */
#pragma once

// tarnu-store started by a benchmark: its own folder, keys (mode 0600) and
// bucket, on a port the kernel chose; stopped when it goes.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/ObjectStore/SigV4.h"

namespace tarnu::bench {

inline const std::string storeBucket = "tarnu-bench";

// tarnu-store in a folder of its own, on a port the kernel chose.
class StoreProcess {
  public:
    // `program`: the tarnu-store to run (another build of it, to compare).
    explicit StoreProcess(const std::filesystem::path& root, const std::string& program = TARNU_STORE_PROGRAM)
        : root_(root) {
        std::filesystem::create_directories(root_);
        std::random_device random;
        std::mt19937_64 bits(random());
        const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        auto text = [&](int length) {
            std::string made;
            // sizeof counts the terminating zero too, so one is taken off: 62 characters to pick
            // from, never the zero.
            for (int i = 0; i < length; ++i) made += alphabet[bits() % (sizeof alphabet - 1)];
            return made;
        };
        keyId_ = "BENCH" + text(15);
        secret_ = text(40);
        const std::filesystem::path keys = root_ / "keys";
        // Written and closed before the fork, so the program finds both lines complete when it
        // starts.
        const int fd = ::open(keys.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::string lines = keyId_ + "\n" + secret_ + "\n";
        if (fd < 0 || ::write(fd, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size()))
            throw std::runtime_error("could not write the store's keys");
        ::close(fd);

        const std::filesystem::path out = root_ / "store.out";
        pid_ = ::fork();
        if (pid_ == 0) {
            // The child's standard output becomes store.out, which the parent polls below. Its own
            // session keeps a terminal's Ctrl-C from reaching it, and _exit skips the exit
            // handlers copied from the parent.
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::setsid();
            const std::string data = (root_ / "data").string();
            const std::string keysPath = keys.string();
            ::execl(program.c_str(), "tarnu-store", "--data", data.c_str(), "--keys", keysPath.c_str(), "--port", "0",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const std::string ready = "tarnu-store listening on ";
        // Up to 600 looks 50 ms apart, so about 30 seconds before giving up.
        for (int attempt = 0; attempt < 600 && endpoint_.empty(); ++attempt) {
            std::ifstream in(out);
            std::string line;
            // getline sets eof when it meets no newline, so a half-written line is not taken: a
            // port 43210 seen as "432" waits for the next look.
            if (std::getline(in, line) && line.rfind(ready, 0) == 0 && !in.eof()) endpoint_ = line.substr(ready.size());
            if (endpoint_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (endpoint_.empty()) {
            stop();
            throw std::runtime_error("tarnu-store did not say it listens");
        }
        // A constructor that throws runs no destructor: the process it
        // started is stopped here.
        try {
            HTTPRequest request;
            request.method = "PUT";
            request.url = endpoint_ + "/" + storeBucket;
            signer().sign(request, SigV4::emptyPayloadSHA256());
            if (HTTPSession::shared().send(std::move(request)).status != 200)
                throw std::runtime_error("tarnu-store did not make the bucket");
        } catch (...) {
            stop();
            throw;
        }
    }
    StoreProcess(const StoreProcess&) = delete;
    StoreProcess& operator=(const StoreProcess&) = delete;
    ~StoreProcess() { stop(); }

    pid_t pid() const { return pid_; }
    SigV4 signer() const { return SigV4{keyId_, secret_, "auto", "s3"}; }
    R2Credentials credentials() const {
        const auto colon = endpoint_.rfind(':');
        return R2Credentials{"bench", keyId_, secret_, storeBucket,
                             R2Endpoint{"http", "127.0.0.1", std::stoi(endpoint_.substr(colon + 1))}};
    }

    // Can be called again: pid_ is cleared once the child is reaped, so a later call cannot signal
    // a reused number. The guard also covers a failed fork, whose -1 would make kill address every
    // process it may signal. Blocks until the child has exited.
    void stop() noexcept {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }

  private:
    std::filesystem::path root_;
    std::string keyId_;
    std::string secret_;
    std::string endpoint_;
    pid_t pid_ = 0;
};

}  // namespace tarnu::bench
