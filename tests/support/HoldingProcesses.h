/*
 * Forks children that open the given files and then sleep, so that a test sees them held by
 * another process.
 */
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarnu::test {

// Child processes under chosen names, each holding files open until the test ends.
class HoldingProcesses {
  public:
    // Killed first, since the children never end by themselves, then waited for so no zombies stay
    // behind.
    ~HoldingProcesses() {
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    void hold(const std::string& name, const std::vector<std::filesystem::path>& files) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_NAME, name.c_str());
            for (const auto& file : files) {
                if (::open(file.c_str(), O_RDONLY) < 0) ::_exit(1);
            }
            // Sent only once all files are open. If an open fails, the child exits and the
            // parent's read gets 0 bytes instead of 1.
            [[maybe_unused]] auto written = ::write(ready[1], "x", 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char signal = 0;
        ASSERT_EQ(::read(ready[0], &signal, 1), 1) << name << " could not open its files";
        ::close(ready[0]);
        children_.push_back(pid);
    }

  private:
    std::vector<pid_t> children_;
};

}  // namespace tarnu::test
