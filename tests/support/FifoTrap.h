#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace tarnu::test {

// A FIFO put where a file of the container is expected, the way any program
// of the user could. Opening it for reading without O_NONBLOCK waits for a
// writer, and reading it waits for bytes, so a reader that does not refuse
// it hangs.
inline bool makeFifo(const std::filesystem::path& at) {
    std::filesystem::create_directories(at.parent_path());
    std::error_code ignored;
    std::filesystem::remove(at, ignored);
    return ::mkfifo(at.c_str(), 0600) == 0;
}

inline bool isFifo(const std::filesystem::path& at) {
    struct stat info {};
    return ::lstat(at.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// Runs `work` on a thread of its own and tells whether it ended within
// `limit`. A reader still stuck then is set free by opening every FIFO in
// the folder of `fifo` from both ends (its open or read returns; a reader
// may have renamed the FIFO to claim it), so a hang fails the test instead
// of stalling the run.
inline bool endsWithin(const std::function<void()>& work, const std::filesystem::path& fifo,
                       std::chrono::seconds limit = std::chrono::seconds(10)) {
    // A writer set free that way writes with no reader left: an error, not
    // the end of the test program.
    ::signal(SIGPIPE, SIG_IGN);
    std::promise<void> ended;
    auto done = ended.get_future();
    std::thread runner([&] {
        try {
            work();
        } catch (...) {
            // A refusal may be thrown; only a hang matters here.
        }
        ended.set_value();
    });
    const bool inTime = done.wait_for(limit) == std::future_status::ready;
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        // A writer that closes at once: a waiting open returns, and a waiting
        // read sees the end of the file.
        std::error_code error;
        for (std::filesystem::directory_iterator it(fifo.parent_path(), error), last; !error && it != last;
             it.increment(error)) {
            if (!isFifo(it->path())) continue;
            int end = ::open(it->path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (end >= 0) ::close(end);
        }
    }
    runner.join();
    return inTime;
}

}  // namespace tarnu::test
