/*
 * Gives each test a temporary container, points TARNU_CONTAINER at it, and makes volumes over the
 * main drive there. A test first lays down what the mount should find, with writeCatalog and
 * stage, then calls load, and afterwards reads the files and the range log back. The free
 * functions at the top do plain file reading and writing and turn the asynchronous read into a
 * waiting one.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FileSystemExtension/TarnuVolume.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {

// A file that is missing or cannot be opened gives an empty string, so a caller cannot tell it
// from an empty file.
inline std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

inline void writeText(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

inline std::string text(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// A read through the asynchronous interface, waited for.
inline ReadResult readNow(ByteSource& source, std::uint64_t offset, std::int64_t length) {
    // The callback refers to this local promise, so the function must not return before the answer
    // arrives. A source that does not call back blocks the test here, and a second call would
    // throw.
    std::promise<ReadResult> box;
    auto answer = box.get_future();
    source.read(offset, length, [&box](ReadResult result) { box.set_value(std::move(result)); });
    return answer.get();
}

// A volume over a fresh container of its own (the main drive's folder is
// <container>/Drive), with a range log in a source folder beside it.
class VolumeTest : public ::testing::Test {
  protected:
    void SetUp() override { ::setenv("TARNU_CONTAINER", (root_.path() / "container").c_str(), 1); }
    void TearDown() override { ::unsetenv("TARNU_CONTAINER"); }

    std::filesystem::path driveFolder() const { return root_.path() / "container" / "Drive"; }
    std::filesystem::path logFile() const { return root_.path() / "source" / "ranges.log"; }
    std::filesystem::path stagingFile(const UUID& id) const { return driveFolder() / "Staging" / id.lowercased(); }

    // The id must parse as a UUID, because the result is dereferenced without a check.
    static DriveEntry entry(const char* id, std::string name, DriveEntry::State state,
                            std::optional<UUID> parent = std::nullopt) {
        DriveEntry e;
        e.fileId = *UUID::parse(id);
        e.name = std::move(name);
        e.parentId = parent;
        e.state = state;
        e.chunkSize = DriveEntry::newFileChunkSize;
        e.created = e.modified = Date(std::chrono::seconds(1'700'000'000));
        return e;
    }

    void writeCatalog(const std::vector<DriveEntry>& entries) { DriveCatalog{entries}.save(DriveScope::main); }
    void stage(const UUID& id, std::string_view bytes) { writeText(stagingFile(id), bytes); }

    // Made once per test, so volumes loaded one after the other share one object and a setting
    // changed by the test reaches them.
    std::shared_ptr<SharedDefaults> defaults() {
        std::filesystem::create_directories(root_.path() / "container");
        if (!defaults_) defaults_ = std::make_shared<SharedDefaults>(root_.path() / "container");
        return defaults_;
    }

    // Fills in what the options leave out. The scope is set to main whatever the caller gave, and
    // the system clock is replaced by the test clock even when it was passed on purpose.
    std::shared_ptr<TarnuVolume> load(TarnuVolume::Options options = {}) {
        std::filesystem::create_directories(logFile().parent_path());
        if (!options.log) options.log = std::make_shared<RangeLog>(logFile());
        options.scope = DriveScope::main;
        if (!options.defaults) options.defaults = defaults();
        if (options.clock == Clock::system()) options.clock = clock;
        return TarnuVolume::make(std::move(options));
    }

    // The range log's lines without their time stamps.
    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        std::istringstream in(readText(logFile()));
        // The stamp is the first 14 characters: a line of 20 keeps its last 6, and one of 14 or
        // fewer is kept whole.
        for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 14 ? line.substr(14) : line);
        return lines;
    }
    // Compares whole lines without their stamp; a part of a line does not match.
    bool logged(std::string_view line) const {
        auto lines = logLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();

  private:
    // Declared before defaults_, so it is destroyed after it.
    TemporaryFolder root_;
    std::shared_ptr<SharedDefaults> defaults_;
};

}  // namespace tarnu::test
