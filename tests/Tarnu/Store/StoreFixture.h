#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "Tarnu/Store/StoreJSON.h"
#include "TarnuCrypto/UUID.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {

// Every test of the store runs against a fresh container of its own.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override { ::setenv("TARNU_CONTAINER", container_.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("TARNU_CONTAINER"); }

    const std::filesystem::path& container() const { return container_.path(); }
    std::filesystem::path driveFolder() const { return container_.path() / "Drive"; }

  private:
    TemporaryFolder container_;
};

inline UUID uuid(const char* text) { return *UUID::parse(text); }

inline StoreDate date(const char* text) { return *parseWholeSecondISO8601(text, ISO8601Zones::anyOffset); }

inline std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

inline void writeText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A file's inode: every whole-file write makes a new one, so an unchanged
// inode means the file was not written.
inline std::optional<ino_t> inode(const std::filesystem::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return std::nullopt;
    return info.st_ino;
}

}  // namespace tarnu::test
