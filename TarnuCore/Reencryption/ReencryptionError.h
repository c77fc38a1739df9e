#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tarnu {

// The failures of moving content under new keys that the design leaves to
// this system: numbers or names from another computer that cannot be used
// as they are, and a disk too full for a file's staged copy. `what()` is the
// sentence shown to the person.
class ReencryptionError : public std::runtime_error {
  public:
    enum class Case { badContent, badWorkspaceId, noSpace };

    // A content's chunk size or size from the drive's catalogue describes no
    // stored object; the drive is named so the person knows where to look.
    static ReencryptionError badContent(const std::string& drive, std::int64_t chunkSize, std::uint64_t size) {
        return {Case::badContent, drive,
                (drive.empty() ? std::string("A drive") : drive) +
                    " lists a file whose stored layout can't be read (chunk size " + std::to_string(chunkSize) +
                    ", size " + std::to_string(size) + "). Ask whoever added it to add it again."};
    }
    // The workspace id would not make one folder name of the staging area.
    static ReencryptionError badWorkspaceId(const std::string& drive) {
        return {Case::badWorkspaceId, drive,
                "Couldn't make " + drive + " private: its workspace's id can't name a folder on this computer."};
    }
    // Before a download: the staged copy would not fit.
    static ReencryptionError noSpace(const std::string& drive, std::uint64_t needed, std::uint64_t available) {
        return {Case::noSpace, drive,
                "Not enough free space to move a file of " + (drive.empty() ? std::string("a drive") : drive) +
                    " under its new key: it needs " + std::to_string(needed) + " bytes, and " +
                    std::to_string(available) + " are free. Free some space, then try again."};
    }

    Case kind() const { return case_; }
    const std::string& drive() const { return drive_; }
    bool operator==(const ReencryptionError& other) const { return case_ == other.case_ && drive_ == other.drive_; }

  private:
    ReencryptionError(Case kind, std::string drive, const std::string& text)
        : std::runtime_error(text), case_(kind), drive_(std::move(drive)) {}
    Case case_;
    std::string drive_;
};

}  // namespace tarnu
