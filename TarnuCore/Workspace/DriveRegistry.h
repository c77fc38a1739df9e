#pragma once

#include <stdexcept>
#include <string>

#include "TarnuCore/Workspace/DriveList.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// Where forks of restricted drives are recorded (the source drive's signed
// log). Implementations are safe to call from any thread.
class DriveRegistry {
  public:
    virtual ~DriveRegistry() = default;

    // Records that `newDriveId` was forked from the restricted `source` in
    // the workspace with the given id text. Blocks; throws on failure.
    virtual void registerFork(const UUID& newDriveId, const DriveInfo& source, const std::string& workspaceId) = 0;
};

// The failures of restricted drives; `what()` is the sentence shown.
class DriveAccessError : public std::runtime_error {
  public:
    enum class Case { notOnDrive, stillRestricting };

    static DriveAccessError notOnDrive(const std::string& driveName) {
        return DriveAccessError(Case::notOnDrive, driveName,
                                "You're not on " + driveName + ". Ask someone on it to add you.");
    }
    static DriveAccessError stillRestricting(const std::string& driveName) {
        return DriveAccessError(Case::stillRestricting, driveName,
                                driveName + " is still being made private. Try again when that's done.");
    }

    Case kind() const { return case_; }
    const std::string& driveName() const { return driveName_; }

    bool operator==(const DriveAccessError& other) const {
        return case_ == other.case_ && driveName_ == other.driveName_;
    }

  private:
    DriveAccessError(Case kind, std::string driveName, const std::string& text)
        : std::runtime_error(text), case_(kind), driveName_(std::move(driveName)) {}

    Case case_;
    std::string driveName_;
};

}  // namespace tarnu
