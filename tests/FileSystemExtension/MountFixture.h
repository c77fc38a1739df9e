#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"

namespace tarnu::test {

struct Outcome {
    int status;
    std::string output;
};

// Runs a shell command line and collects what it printed.
inline Outcome run(const std::string& command) {
    Outcome outcome{-1, {}};
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return outcome;
    std::array<char, 4096> buffer{};
    while (auto count = std::fread(buffer.data(), 1, buffer.size(), pipe)) outcome.output.append(buffer.data(), count);
    int status = ::pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// A temporary source folder mounted with the built tarnu-fs, driven with
// ordinary tools. Needs /dev/fuse and fusermount3; skipped with a message
// where they are missing.
class MountFixture : public ::testing::Test {
  protected:
    TemporaryFolder folder;
    std::filesystem::path source = folder.path() / "source";
    std::filesystem::path mountPoint = folder.path() / "mnt";
    std::filesystem::path container = folder.path() / "container";
    int server = -1;  // pidfd of the serving tarnu-fs

    void SetUp() override {
        if (!*TARNU_FS_PROGRAM)
            GTEST_SKIP() << "tarnu-fs was not built (libfuse3 missing), so the mount cannot be tested";
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is not available: no usable /dev/fuse";
        if (run("command -v fusermount3").status != 0) GTEST_SKIP() << "FUSE is not available: no fusermount3";
        ::setenv("TARNU_CONTAINER", container.c_str(), 1);
        std::filesystem::create_directories(source);
        std::filesystem::create_directories(mountPoint);
    }

    void TearDown() override {
        if (isMounted()) run("fusermount3 -uz " + quoted(mountPoint));
        waitForServer();
        ::unsetenv("TARNU_CONTAINER");
    }

    bool isMounted() const {
        std::ifstream table("/proc/self/mountinfo");
        std::string line;
        while (std::getline(table, line)) {
            if (line.find(" " + mountPoint.string() + " ") != std::string::npos &&
                line.find(" fuse.tarnu ") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Starts tarnu-fs, which returns once the mount is up; keeps a handle on
    // the process left serving it.
    void mount() {
        auto started = run(std::string(TARNU_FS_PROGRAM) + " " + quoted(source) + " " + quoted(mountPoint));
        ASSERT_EQ(started.status, 0) << started.output;
        ASSERT_TRUE(isMounted());
        server = serverHandle();
        ASSERT_GE(server, 0) << "no tarnu-fs process serves the mount";
    }

    int serverHandle() const {
        auto handles = volumeHandles({mountPoint});
        return handles.empty() ? -1 : handles.front();
    }

    // Waits (bounded) until the serving process has exited.
    bool waitForServer() {
        if (server < 0) return true;
        pollfd exited{server, POLLIN, 0};
        bool done = ::poll(&exited, 1, 120'000) == 1;
        ::close(server);
        server = -1;
        return done;
    }

    void unmount() {
        auto result = run("fusermount3 -u " + quoted(mountPoint));
        ASSERT_EQ(result.status, 0) << result.output;
        ASSERT_TRUE(waitForServer()) << "tarnu-fs did not stop after the unmount";
        EXPECT_FALSE(isMounted());
    }

    // Runs a command line inside the mount and expects it to succeed.
    std::string sh(const std::string& command) {
        auto result = run("cd " + quoted(mountPoint) + " && " + command);
        EXPECT_EQ(result.status, 0) << command << ":\n" << result.output;
        return result.output;
    }
};

}  // namespace tarnu::test
