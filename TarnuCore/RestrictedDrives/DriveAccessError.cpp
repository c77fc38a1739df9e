/*
 * Builds each refusal from its case, a payload and the finished sentence that what() returns. An
 * argument goes into the sentence exactly as given, so callers pass text fit to show to a person.
 * The sentence takes no part in equality: rewording it changes no comparison, while changing a
 * payload does.
 */
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"

namespace tarnu {

DriveAccessError DriveAccessError::notOnDrive(const std::string& driveName) {
    return {Case::notOnDrive, driveName, "You're not on " + driveName + ". Ask someone on it to add you."};
}

DriveAccessError DriveAccessError::alreadyRestricted(const std::string& driveName) {
    return {Case::alreadyRestricted, driveName, driveName + " is already private. Change who's on it instead."};
}

DriveAccessError DriveAccessError::stillRestricting(const std::string& driveName) {
    return {Case::stillRestricting, driveName, driveName + " is still being made private. Try again when that's done."};
}

DriveAccessError DriveAccessError::notInTeam(const std::string& userId) {
    return {Case::notInTeam, userId, userId + " isn't in this team yet, or their app hasn't finished joining."};
}

// For "ana" the sentence starts "ana's key changed", and payload() and driveName() both return
// "ana".
DriveAccessError DriveAccessError::keyChanged(const std::string& person) {
    return {Case::keyChanged, person,
            person + "'s key changed since they were added to this drive. Check it with them, then add them again."};
}

// With no payload, two of these compare equal whichever drive was asked about.
DriveAccessError DriveAccessError::mainDrive() {
    return {Case::mainDrive, "", "The team's main drive is open to everyone in the team."};
}

DriveAccessError DriveAccessError::lastPerson() {
    return {Case::lastPerson, "", "That's the last person on this drive. Delete the drive instead."};
}

DriveAccessError DriveAccessError::notManager() {
    return {Case::notManager, "", "Only the team's owner and admins can change who's on a drive."};
}

DriveAccessError DriveAccessError::noPeople() { return {Case::noPeople, "", "Pick who can open this drive."}; }

}  // namespace tarnu
