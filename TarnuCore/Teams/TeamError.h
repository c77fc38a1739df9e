#pragma once

#include <stdexcept>
#include <string>

namespace tarnu {

// The error of the team membership service. Every case carries the full
// sentence shown to the person, which is its `what()`. Also kept as a plain
// value: the reason a team is blocked or a drive's writes wait.
class TeamError : public std::runtime_error {
  public:
    enum class Case {
        readOnly,
        waitingForNewKey,
        waitingForNewestKey,
        serviceTrouble,
        waitingForConfirmation,
        waitingForCheck,
        historiesDiffer,
        waitingForUpgradeCheck,
        unverifiedLegacy,
        upgradeInProgress,
    };

    // A member who may view a team but not change it.
    static TeamError readOnly(const std::string& teamName) {
        return TeamError(Case::readOnly, teamName,
                         "You can view " + teamName + " but not change it. Ask an admin to make you a member.");
    }
    static TeamError waitingForNewKey(const std::string& teamName) {
        return TeamError(Case::waitingForNewKey, teamName,
                         "Waiting for a new key for " + teamName +
                             ". Files can be read; changes can be made once an admin's Tarnu has made it.");
    }
    static TeamError waitingForNewestKey(const std::string& teamName) {
        return TeamError(
            Case::waitingForNewestKey, teamName,
            "Waiting for " + teamName + "'s newest key. An admin's Tarnu adds it for you the next time it opens.");
    }
    static TeamError serviceTrouble(const std::string& teamName) {
        return TeamError(Case::serviceTrouble, teamName,
                         "Tarnu's service isn't answering correctly for " + teamName +
                             ". Your files are safe; nothing was changed.");
    }
    static TeamError waitingForConfirmation(const std::string& teamName) {
        return TeamError(Case::waitingForConfirmation, teamName,
                         "Waiting for " + teamName + "'s new key to be confirmed.");
    }
    static TeamError waitingForCheck(const std::string& teamName) {
        return TeamError(Case::waitingForCheck, teamName,
                         "Waiting for a check: you joined " + teamName + " by email, so compare its team code with " +
                             "someone in " + teamName +
                             " first. Until then you can read, and new files wait on this computer.");
    }
    static TeamError historiesDiffer(const std::string& teamName) {
        return TeamError(Case::historiesDiffer, teamName,
                         teamName +
                             "'s history doesn't match what other members' computers verified. Your files are safe and "
                             "readable; nothing new is saved to " +
                             teamName + " until its owner or admins keep one history.");
    }
    static TeamError waitingForUpgradeCheck(const std::string& teamName) {
        return TeamError(Case::waitingForUpgradeCheck, teamName,
                         "Waiting for a check: " + teamName +
                             " now has signed history. Compare its history code with the owner once (or with an "
                             "admin, if the owner hasn't confirmed the upgrade yet). Until then you can read, and new "
                             "files wait on this computer.");
    }
    static TeamError unverifiedLegacy(const std::string& teamName) {
        return TeamError(Case::unverifiedLegacy, teamName,
                         teamName + "'s member list isn't signed, and this computer hasn't seen " + teamName +
                             " before, so Tarnu can't check who's in it. You can read; new files wait on this computer "
                             "until an admin upgrades " +
                             teamName + ".");
    }
    static TeamError upgradeInProgress(const std::string& teamName) {
        return TeamError(Case::upgradeInProgress, teamName,
                         "Waiting for the upgrade of " + teamName +
                             " to finish. You can read; new files wait on "
                             "this computer.");
    }

    Case kind() const { return case_; }
    // True for the reasons a read-only store gives while the team's keys are
    // not yet received or not yet trusted: every case but readOnly. Callers
    // pass these on to the person, and uploads wait while one holds.
    bool isKeyWait() const {
        switch (case_) {
            case Case::waitingForNewKey:
            case Case::waitingForNewestKey:
            case Case::serviceTrouble:
            case Case::waitingForConfirmation:
            case Case::waitingForCheck:
            case Case::historiesDiffer:
            case Case::waitingForUpgradeCheck:
            case Case::unverifiedLegacy:
            case Case::upgradeInProgress:
                return true;
            case Case::readOnly:
                return false;
        }
        return false;
    }
    const std::string& teamName() const { return teamName_; }

    bool operator==(const TeamError& other) const { return case_ == other.case_ && teamName_ == other.teamName_; }

  private:
    TeamError(Case kind, std::string teamName, const std::string& text)
        : std::runtime_error(text), case_(kind), teamName_(std::move(teamName)) {}

    Case case_;
    std::string teamName_;
};

}  // namespace tarnu
