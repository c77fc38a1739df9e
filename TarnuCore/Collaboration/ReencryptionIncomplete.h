#pragma once

#include <stdexcept>
#include <string>

namespace tarnu {

// A drive's records could not all be moved under its new key: `drive` names
// the drive (empty when the step that failed does not know it) and `left`
// says what is left, as a count and a noun. The re-encryption of drives
// raises it; moving a drive's activity out of the team's batches, below the
// re-encryption, raises it too, which is why it lives beside the activity
// records. what() is the sentence the person reads.
class ReencryptionIncomplete : public std::runtime_error {
  public:
    ReencryptionIncomplete(std::string drive, std::string what)
        : std::runtime_error(drive + " isn't fully private yet: " + what +
                             " couldn't be sealed with its key. Try again."),
          drive_(std::move(drive)),
          what_(std::move(what)) {}

    const std::string& drive() const { return drive_; }
    const std::string& left() const { return what_; }

    bool operator==(const ReencryptionIncomplete& other) const {
        return drive_ == other.drive_ && what_ == other.what_;
    }

  private:
    std::string drive_;
    std::string what_;
};

}  // namespace tarnu
