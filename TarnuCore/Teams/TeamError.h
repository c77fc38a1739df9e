#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tarnu {

// The error of the team membership service. Every case carries the full
// sentence shown to the person, which is its `what()`. Also kept as a plain
// value: the reason a team is blocked or a drive's writes wait; two values
// are equal when they are the same case with equal payloads.
//
// The first payload (`teamName()`) is, as a rule, the affected team's name;
// the cases about a person being added (keyChanged, codeNeeded, wrongCode,
// waitingForCode, codeStartedElsewhere, olderTarnu, keyNotTyped) carry that
// person's e-mail address instead, notFound the text that was looked up, and
// an operation that knows no team yet passes "this invite".
class TeamError : public std::runtime_error {
  public:
    // Cases with payloads first, then those without, each in the order the
    // team screens document them.
    enum class Case {
        noKey,
        notFound,
        readOnly,
        keyChanged,
        waitingForNewKey,
        waitingForNewestKey,
        serviceTrouble,
        notSigned,
        waitingForConfirmation,
        waitingForCheck,
        notFresh,
        historiesDiffer,
        rejoinNeeded,
        codeNeeded,
        wrongCode,
        waitingForCode,
        codeStartedElsewhere,
        olderTarnu,
        keyNotTyped,
        waitingForUpgradeCheck,
        unverifiedLegacy,
        upgradeInProgress,
        upgradeRefused,
        upgradeMissingKey,
        upgradeRedone,
        badLink,
        inviteGone,
        ownerRole,
        badName,
        notSignedIn,
        recordsMissing,
        teamsNotSetUp,
        keysOnAnotherMac,
    };

    static TeamError noKey(const std::string& teamName);
    static TeamError notFound(const std::string& text);
    // A member who may view a team but not change it.
    static TeamError readOnly(const std::string& teamName);
    static TeamError keyChanged(const std::string& email);
    static TeamError waitingForNewKey(const std::string& teamName);
    static TeamError waitingForNewestKey(const std::string& teamName);
    static TeamError serviceTrouble(const std::string& teamName);
    static TeamError notSigned(const std::string& teamName);
    static TeamError waitingForConfirmation(const std::string& teamName);
    static TeamError waitingForCheck(const std::string& teamName);
    static TeamError notFresh(const std::string& teamName);
    static TeamError historiesDiffer(const std::string& teamName);
    static TeamError rejoinNeeded(const std::string& teamName);
    static TeamError codeNeeded(const std::string& email);
    static TeamError wrongCode(const std::string& email);
    static TeamError waitingForCode(const std::string& email);
    static TeamError codeStartedElsewhere(const std::string& email);
    static TeamError olderTarnu(const std::string& email);
    static TeamError keyNotTyped(const std::string& email);
    static TeamError waitingForUpgradeCheck(const std::string& teamName);
    static TeamError unverifiedLegacy(const std::string& teamName);
    static TeamError upgradeInProgress(const std::string& teamName);
    // `reason`: a short text from the caller saying what did not match.
    static TeamError upgradeRefused(const std::string& teamName, const std::string& reason);
    static TeamError upgradeMissingKey(const std::string& teamName, std::int64_t version, const std::string& hash);
    static TeamError upgradeRedone(const std::string& teamName);
    static TeamError badLink();
    // A whole invite link that no longer lets anyone in: used, withdrawn or expired.
    static TeamError inviteGone();
    static TeamError ownerRole();
    static TeamError badName();
    static TeamError notSignedIn();
    static TeamError recordsMissing();
    static TeamError teamsNotSetUp();
    static TeamError keysOnAnotherMac();

    Case kind() const { return case_; }
    // True for the reasons a read-only store gives while the team's keys are
    // not yet received or not yet trusted. Callers pass these on to the
    // person, and uploads wait while one holds.
    bool isKeyWait() const;
    // The first payload (see above); empty for the cases without payload.
    const std::string& teamName() const { return teamName_; }
    // The reason of upgradeRefused; empty otherwise.
    const std::string& reason() const { return reason_; }
    // The key version and hash of upgradeMissingKey; 0 and empty otherwise.
    std::int64_t version() const { return version_; }
    const std::string& hash() const { return hash_; }

    bool operator==(const TeamError& other) const {
        return case_ == other.case_ && teamName_ == other.teamName_ && reason_ == other.reason_ &&
               version_ == other.version_ && hash_ == other.hash_;
    }

  private:
    TeamError(Case kind, std::string teamName, const std::string& text)
        : std::runtime_error(text), case_(kind), teamName_(std::move(teamName)) {}

    Case case_;
    std::string teamName_;
    std::string reason_;
    std::int64_t version_ = 0;
    std::string hash_;
};

}  // namespace tarnu
