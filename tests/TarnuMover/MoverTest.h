#pragma once

// A temporary home and container for the mover, with files of a chosen size
// and allocation made without writing their bytes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Mover/Mover.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"

namespace tarnu::test {

class MoverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(container);
        homeVariable.emplace("HOME", home.string());
    }

    Mover::Environment environment() {
        Mover::Environment environment;
        environment.home = home;
        environment.container = container;
        environment.clock = clock;
        environment.log = [this](std::string_view line) { logged.emplace_back(line); };
        environment.eventLatency = std::chrono::milliseconds(50);
        return environment;
    }

    // A file of `size` bytes of which `allocated` are on disk; false when the
    // file system cannot allocate without writing.
    static bool makeFile(const std::filesystem::path& path, std::uint64_t size, std::uint64_t allocated) {
        std::filesystem::create_directories(path.parent_path());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        bool ok = allocated == 0 || ::fallocate(fd, 0, 0, static_cast<off_t>(allocated)) == 0;
        ok = ok && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
        ::close(fd);
        return ok;
    }

    // Paths of the candidates, in order.
    static std::vector<std::string> paths(const std::vector<Mover::Candidate>& candidates) {
        std::vector<std::string> out;
        for (const auto& candidate : candidates) out.push_back(candidate.url.string());
        return out;
    }

    // Walks and waits for the walk to be applied.
    static bool walked(Mover& mover) {
        mover.scan(true);
        return runUntil([&] { return !mover.scanning(); }, std::chrono::seconds(60));
    }

    TemporaryFolder folder;
    const std::filesystem::path home = folder.path() / "home";
    const std::filesystem::path container = folder.path() / "container";
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::vector<std::string> logged;
    std::optional<ScopedEnvironment> homeVariable;
};

}  // namespace tarnu::test
