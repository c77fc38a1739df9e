#pragma once

#include <stdexcept>
#include <string>

namespace tarnu {

// The refusals of restricted-drive operations; `what()` is the sentence
// shown to the person. Two errors are equal when they are the same case with
// the same payload (empty for the cases without one).
class DriveAccessError : public std::runtime_error {
  public:
    enum class Case {
        notOnDrive,
        alreadyRestricted,
        stillRestricting,
        notInTeam,
        keyChanged,
        mainDrive,
        lastPerson,
        notManager,
        noPeople,
    };

    // With the drive's name.
    static DriveAccessError notOnDrive(const std::string& driveName);
    static DriveAccessError alreadyRestricted(const std::string& driveName);
    static DriveAccessError stillRestricting(const std::string& driveName);
    // With the person's user id as it was chosen.
    static DriveAccessError notInTeam(const std::string& userId);
    static DriveAccessError keyChanged(const std::string& person);
    static DriveAccessError mainDrive();
    static DriveAccessError lastPerson();
    static DriveAccessError notManager();
    static DriveAccessError noPeople();

    Case kind() const { return case_; }
    // The payload: the drive's name, or the person for notInTeam and
    // keyChanged; empty for the cases without one.
    const std::string& driveName() const { return payload_; }
    const std::string& payload() const { return payload_; }

    bool operator==(const DriveAccessError& other) const { return case_ == other.case_ && payload_ == other.payload_; }

  private:
    DriveAccessError(Case kind, std::string payload, const std::string& text)
        : std::runtime_error(text), case_(kind), payload_(std::move(payload)) {}

    Case case_;
    std::string payload_;
};

}  // namespace tarnu
