/*
 * Builds each error through a named function, as the constructor is private, so a case always
 * comes with its own sentence. The sentence goes to std::runtime_error and is read with what(),
 * while the case and the team name are kept apart for callers that need to tell errors from each
 * other.
 */
#include "TarnuCore/Teams/ForkError.h"

namespace tarnu {

ForkError ForkError::noFork(const std::string& n) {
    return ForkError(Case::noFork, n, n + " has one history here; there's nothing to resolve.");
}

// This system has no trust command: the team's trust section shows both heads.
ForkError ForkError::notAHistory(const std::string& n) {
    // The name is put in as given and followed directly by "'s", so it must be the plain team
    // name.
    return ForkError(
        Case::notAHistory, n,
        "That isn't one of " + n + "'s two histories on this computer. The team's trust section shows both heads.");
}

ForkError ForkError::notEligible(const std::string& n) {
    return ForkError(Case::notEligible, n,
                     "Only " + n +
                         "'s owner, or an admin since before the histories split who wasn't taken out or changed on "
                         "either, can approve this.");
}

ForkError ForkError::noSuchRequest(const std::string& n) {
    return ForkError(Case::noSuchRequest, n, "There's no such request in " + n + "'s resolve thread.");
}

ForkError ForkError::staleRequest(const std::string& n) {
    // The name is still stored, so equality tells the same failure in two teams apart.
    return ForkError(Case::staleRequest, n,
                     "That request keeps a history this computer doesn't have (it moved since). Ask for a new one.");
}

ForkError ForkError::noOffer(const std::string& n) {
    return ForkError(Case::noOffer, n,
                     "There's nothing to switch to in " + n +
                         ", or the history its admins kept isn't confirmed yet by the owner or another admin.");
}

ForkError ForkError::serviceHasOther(const std::string& n) {
    return ForkError(Case::serviceHasOther, n,
                     "Tarnu's service holds " + n +
                         "'s other history, so it won't take this one. Keep the history the service has, or ask "
                         "Tarnu.");
}

ForkError ForkError::recordsPresent() {
    // The empty braces leave the team name empty, so two errors of the same records case compare
    // equal.
    return ForkError(Case::recordsPresent, {}, "This computer has your records; there's nothing to restore.");
}

ForkError ForkError::badRecords() {
    return ForkError(Case::badRecords, {}, "Those records don't open with your vault (another account's, or damaged).");
}

ForkError ForkError::recordsSuperseded() {
    return ForkError(Case::recordsSuperseded, {},
                     "Those records have keys a team's history has since replaced. Export them again from a computer "
                     "that's up to date.");
}

}  // namespace tarnu
