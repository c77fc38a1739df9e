#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Store/DriveScope.h"

namespace tarnu {

// The big-file mover: it scans the home folder for big files, copies them
// into a drive and puts the originals in the trash. This is its least form:
// a scan finds nothing and nothing is ever moved, so every list stays empty
// until the mover itself is built; the launcher reads it as it will read the
// real one. Main thread only.
class Mover {
  public:
    // A big file on this computer, not yet in a drive.
    struct Candidate {
        std::filesystem::path url;
        std::uint64_t size = 0;
        std::chrono::system_clock::time_point modified{};

        // The parent folder's path, "~/<rest>" inside the home folder.
        std::string folderPath() const;
        bool operator==(const Candidate&) const = default;
    };

    // Called to connect the mover's target drive; set by the launcher.
    std::function<void(const DriveScope&)> connect;

    // Starts the home-folder scan unless a fresh one is cached; the least
    // form finds nothing.
    void scan(bool force);

    bool isMoving() const { return false; }
    // "Moving files · " done " of " total.
    std::string progressTitle() const;
    const std::vector<Candidate>& candidates() const { return localFiles_; }
    // Every file of the last scan, and when it ended (none before the first).
    const std::vector<Candidate>& localFiles() const { return localFiles_; }
    const std::optional<std::chrono::system_clock::time_point>& localFilesAt() const { return localFilesAt_; }

    // What a scan found, handed in by whoever scanned (previews and tests
    // while the mover has no scan of its own).
    void setLocalFiles(std::vector<Candidate> files, std::chrono::system_clock::time_point at);

  private:
    std::vector<Candidate> localFiles_;
    std::optional<std::chrono::system_clock::time_point> localFilesAt_;
};

}  // namespace tarnu
