/*
 * Makes the errors people read about teams, with one factory for each case. A factory hands its
 * case, its first payload and the finished sentence to the private constructor; std::runtime_error
 * offers no way to replace the text later, so the sentence must be complete at that point. Two of
 * the upgrade cases then fill in further payload fields. Equality and isKeyWait() don't look at
 * the sentence, so wording can change without affecting either.
 */
#include "TarnuCore/Teams/TeamError.h"

#include "TarnuCore/Teams/TeamNames.h"

namespace tarnu {

// Not a key wait, unlike waitingForNewestKey(): the sentence sends the person for a new invite,
// and nothing arrives by itself.
TeamError TeamError::noKey(const std::string& n) {
    return TeamError(Case::noKey, n, "You don't have the key for " + n + " yet. Ask an admin to invite you again.");
}

TeamError TeamError::notFound(const std::string& n) {
    return TeamError(Case::notFound, n, "There's no team called " + n + ".");
}

TeamError TeamError::readOnly(const std::string& n) {
    return TeamError(Case::readOnly, n, "You can view " + n + " but not change it. Ask an admin to make you a member.");
}

TeamError TeamError::keyChanged(const std::string& n) {
    return TeamError(Case::keyChanged, n,
                     n + "'s key changed since it was shown. Check the new key with them before adding them.");
}

// Here the new key has yet to be made, so the whole team waits; in waitingForNewestKey() it exists
// and has yet to be added for this member.
TeamError TeamError::waitingForNewKey(const std::string& n) {
    return TeamError(Case::waitingForNewKey, n,
                     "Waiting for a new key for " + n +
                         ". Files can be read; changes can be made once an admin's Tarnu has made it.");
}

TeamError TeamError::waitingForNewestKey(const std::string& n) {
    return TeamError(Case::waitingForNewestKey, n,
                     "Waiting for " + n + "'s newest key. An admin's Tarnu adds it for you the next time it opens.");
}

TeamError TeamError::serviceTrouble(const std::string& n) {
    return TeamError(
        Case::serviceTrouble, n,
        "Tarnu's service isn't answering correctly for " + n + ". Your files are safe; nothing was changed.");
}

// Close to unverifiedLegacy(), which adds that this computer hasn't seen the team before. Only
// that one is a key wait, so the two are not interchangeable.
TeamError TeamError::notSigned(const std::string& n) {
    return TeamError(Case::notSigned, n, n + "'s member list isn't signed yet. An admin can upgrade it.");
}

TeamError TeamError::waitingForConfirmation(const std::string& n) {
    return TeamError(Case::waitingForConfirmation, n, "Waiting for " + n + "'s new key to be confirmed.");
}

// The sentence promises that new files wait, which relies on this case being listed in
// isKeyWait().
TeamError TeamError::waitingForCheck(const std::string& n) {
    return TeamError(Case::waitingForCheck, n,
                     "Waiting for a check: you joined " + n + " by email, so compare its team code with someone in " +
                         n + " first. Until then you can read, and new files wait on this computer.");
}

TeamError TeamError::notFresh(const std::string& n) {
    return TeamError(Case::notFresh, n,
                     "Nobody has confirmed what this computer sees of " + n +
                         " lately. Compare its history code with the owner or an admin first.");
}

// Time alone doesn't end this state: the owner or admins must choose a side, which is what the
// resolve entry built by ResolveDraft records. It is still a key wait, so uploads are held
// meanwhile.
TeamError TeamError::historiesDiffer(const std::string& n) {
    return TeamError(Case::historiesDiffer, n,
                     n +
                         "'s history doesn't match what other members' computers verified. Your files are safe and "
                         "readable; nothing new is saved to " +
                         n + " until its owner or admins keep one history.");
}

TeamError TeamError::rejoinNeeded(const std::string& n) {
    return TeamError(Case::rejoinNeeded, n,
                     "Your keys for " + n + " changed on this computer. Ask an admin of " + n +
                         " to take you out and add you again (or to send you a new link).");
}

// "six-digit" is plain text, not taken from a constant, so a change of code length has to be made
// here by hand.
TeamError TeamError::codeNeeded(const std::string& n) {
    return TeamError(Case::codeNeeded, n,
                     "Ask " + n + " for the six-digit code their Tarnu shows, and type it to add them.");
}

// The typed code goes into neither the sentence nor the payload, so two wrong tries for the same
// person compare equal.
TeamError TeamError::wrongCode(const std::string& n) {
    return TeamError(Case::wrongCode, n,
                     "That isn't the code " + n + "'s Tarnu shows. Nobody was added; check the code with them again.");
}

// Despite its name this is not a key wait: it holds up adding a person, not this computer's own
// writes.
TeamError TeamError::waitingForCode(const std::string& n) {
    return TeamError(
        Case::waitingForCode, n,
        "Waiting for " + n + "'s Tarnu: ask them to open their invite again, then read you the code it shows.");
}

TeamError TeamError::codeStartedElsewhere(const std::string& n) {
    return TeamError(Case::codeStartedElsewhere, n,
                     "Another admin's Tarnu started " + n + "'s code. Add them from there.");
}

TeamError TeamError::olderTarnu(const std::string& n) {
    return TeamError(Case::olderTarnu, n,
                     n + " is on an older Tarnu, which can't show a code. Ask them to update Tarnu and open their "
                         "invite again, then add them with the code it shows.");
}

// The 16 is part of the text too and must follow the length of the key people read out.
TeamError TeamError::keyNotTyped(const std::string& n) {
    return TeamError(Case::keyNotTyped, n,
                     "Type all 16 characters of the key " + n + " reads to you from their Tarnu.");
}

// Differs from waitingForCheck() in its cause: the team gained signed history, instead of the
// person having joined by email. Both hold new files until a comparison is made.
TeamError TeamError::waitingForUpgradeCheck(const std::string& n) {
    return TeamError(Case::waitingForUpgradeCheck, n,
                     "Waiting for a check: " + n +
                         " now has signed history. Compare its history code with the owner once (or with an admin, "
                         "if the owner hasn't confirmed the upgrade yet). Until then you can read, and new files "
                         "wait on this computer.");
}

TeamError TeamError::unverifiedLegacy(const std::string& n) {
    return TeamError(Case::unverifiedLegacy, n,
                     n + "'s member list isn't signed, and this computer hasn't seen " + n +
                         " before, so Tarnu can't check who's in it. You can read; new files wait on this computer "
                         "until an admin upgrades " +
                         n + ".");
}

TeamError TeamError::upgradeInProgress(const std::string& n) {
    return TeamError(Case::upgradeInProgress, n,
                     "Waiting for the upgrade of " + n + " to finish. You can read; new files wait on this computer.");
}

TeamError TeamError::upgradeRefused(const std::string& n, const std::string& reason) {
    // `reason` lands inside brackets in mid-sentence, so it reads best as a short phrase without a
    // full stop: "keys differ" gives "(keys differ). Nothing was changed".
    TeamError error(Case::upgradeRefused, n,
                    n + "'s signed history doesn't match what this computer has (" + reason +
                        "). Nothing was changed; ask an admin to redo the upgrade.");
    // The constructor takes only the first payload, so the rest is set afterwards. Without this
    // line reason() would be empty and refusals for different reasons would compare equal.
    error.reason_ = reason;
    return error;
}

TeamError TeamError::upgradeMissingKey(const std::string& n, std::int64_t version, const std::string& hash) {
    // Version and hash are spelled out because the person is asked to pass them on: version 3 with
    // hash ab12 reads "(version 3, hash ab12)". The fields set below give code the same values
    // without parsing the text.
    TeamError error(Case::upgradeMissingKey, n,
                    "This computer has a key version the upgrade of " + n + " didn't include (version " +
                        std::to_string(version) + ", hash " + hash + "). Send this to an admin so they can redo it.");
    error.version_ = version;
    error.hash_ = hash;
    return error;
}

// The sentence is a question, so it belongs where the person can answer it. Not a key wait, as it
// calls for a decision.
TeamError TeamError::upgradeRedone(const std::string& n) {
    return TeamError(Case::upgradeRedone, n,
                     n + "'s upgrade was redone by its owner or admins. Switch to the new history?");
}

// From here on the cases have no payload: `{}` leaves teamName() empty, and two errors of the same
// case compare equal.
TeamError TeamError::badLink() {
    return TeamError(Case::badLink, {},
                     "That isn't a complete invite link. Copy the whole link, including the part after #.");
}

TeamError TeamError::inviteGone() {
    return TeamError(Case::inviteGone, {}, "This invite was used, revoked or has expired. Ask for a new one.");
}

TeamError TeamError::ownerRole() {
    return TeamError(Case::ownerRole, {}, "A team has one owner. To leave, make an admin the owner first.");
}

// One case for both an empty and an overlong name. The limit comes from TeamNames::maxLength, so
// the sentence follows that constant.
TeamError TeamError::badName() {
    return TeamError(
        Case::badName, {},
        "Team names can't be empty or longer than " + std::to_string(TeamNames::maxLength) + " characters.");
}

TeamError TeamError::notSignedIn() { return TeamError(Case::notSignedIn, {}, "Sign in to Tarnu first."); }

TeamError TeamError::recordsMissing() {
    return TeamError(Case::recordsMissing, {},
                     "Tarnu can't find your Teams keys for this account. Restore from another computer, or start "
                     "over (admins will need to add you again).");
}

// Means no Teams keys have been made yet, so making or joining a team is the way on.
// recordsMissing() and keysOnAnotherMac() are for an account that already has keys this computer
// lacks, and point to restoring them.
TeamError TeamError::teamsNotSetUp() {
    return TeamError(Case::teamsNotSetUp, {},
                     "Teams isn't set up on this computer yet. Make or join a team to set it up.");
}

TeamError TeamError::keysOnAnotherMac() {
    return TeamError(Case::keysOnAnotherMac, {},
                     "This account already has Teams keys on another computer. Restore from it, or ask an admin to "
                     "add you again.");
}

// The default makes a new case count as no wait, and it also silences the compiler's warning about
// unhandled enumerators. A case whose sentence says that files wait has to be added to this list
// by hand.
bool TeamError::isKeyWait() const {
    switch (case_) {
        case Case::waitingForNewKey:
        case Case::waitingForNewestKey:
        // Not about a key as such, but listed so that uploads wait while the service answers
        // wrongly.
        case Case::serviceTrouble:
        case Case::waitingForConfirmation:
        case Case::waitingForCheck:
        case Case::historiesDiffer:
        case Case::waitingForUpgradeCheck:
        case Case::unverifiedLegacy:
        case Case::upgradeInProgress:
            return true;
        default:
            return false;
    }
}

}  // namespace tarnu
