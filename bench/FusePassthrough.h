#pragma once

// The plain FUSE passthrough (`bench/passthrough-fs.c`) mounted for an
// object's life: what the mount and small-files benchmarks weigh tarnu-fs
// against, FUSE's round trip with nothing checked or decrypted. Read-only
// unless `writable`. Needs TARNU_PASSTHROUGH_PROGRAM, root and fusermount3.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tarnu::bench {

// A path as one word of a shell command (the benchmarks' own temporary paths,
// which hold no quote).
inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

class FusePassthrough {
  public:
    FusePassthrough(const std::filesystem::path& folder, const std::filesystem::path& at, bool writable) : at_(at) {
        std::filesystem::create_directories(at_);
        const std::string command =
            std::string(TARNU_PASSTHROUGH_PROGRAM) + (writable ? " -w " : " ") + quoted(folder) + " " + quoted(at_);
        if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    }
    ~FusePassthrough() { std::system(("fusermount3 -u " + quoted(at_)).c_str()); }
    FusePassthrough(const FusePassthrough&) = delete;
    FusePassthrough& operator=(const FusePassthrough&) = delete;

    const std::filesystem::path& at() const { return at_; }

  private:
    std::filesystem::path at_;
};

}  // namespace tarnu::bench
