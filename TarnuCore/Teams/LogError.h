#pragma once

// The one vocabulary in which everything that checks signed history fails:
// the team and drive replays, their anchor checks, head attestations,
// abandon proposals and the heads carried in activity. A code names what was
// wrong and nothing more; the screens that show one word it themselves.

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

namespace tarnu {

class LogError : public std::exception {
  public:
    // The order is fixed and `allLogErrors` lists the codes in it;
    // `anchorMissing` stays last, since the count is taken from it.
    enum class Case {
        encoding,          // entry or signature not strict base64, or entry not canonical JSON
        schema,            // not the shape a reader requires; or genesis out of place
        seq,               // sequence number is not the count of entries before it plus 1
        prev,              // prev missing or not the previous entry's hash
        team,              // names another team (or drive access) than the log checked
        at,                // dated before the previous entry
        unknownSigner,     // no signing key known for the signer
        badSignature,      // the Ed25519 signature does not verify
        notAuthorized,     // the signer's role does not allow the operation
        teamRefUnknown,    // a drive entry's team reference lies outside the team log
        teamRefMismatch,   // a drive entry's team reference has another hash
        authorityLost,     // the drive entry's signer lost standing between its team references
        teamRefBackwards,  // a drive entry's team reference is older than the previous one
        duplicateInvite,   // an invite id used before
        inviteExpired,     // dated at or after the invite's expiry
        noInvite,          // no open invite of the right kind
        badInviteSig,      // the join's invite-key signature does not verify
        alreadyMember,     // the person to admit is already a member
        notMember,         // the person concerned is not a member
        notTeamMember,     // drive access for someone outside the team
        ownerTarget,       // a role change or removal aimed at the owner
        sameRole,          // a role change to the role already held
        badRole,           // a role not allowed here
        rotationDue,       // an admission or hand-over while a key rotation is due
        pendingOpen,       // a key change is still pending
        badVersion,        // a new key version is not the highest plus 1
        badRecipients,     // key recipients are not exactly the members, ascending
        noPending,         // a key entry without its pending change
        duplicateFork,     // a drive fork recorded twice
        notFork,           // a resolve's losing head is no branch that left this log
        badApproval,       // an approval missing, not entitled or not verifying
        threshold,         // too few approvals
        notMigrated,       // a confirm entry in a team that was not upgraded
        badUpTo,           // a confirm entry's head is not an earlier head of this log
        membersMismatch,   // a confirm entry's members differ from the list at that head
        unconfirmed,       // a hand-over in an upgraded team whose members are unconfirmed
        acceptExpired,     // the hand-over is dated at or after the acceptance expiry
        badAcceptSig,      // the new owner's acceptance signature does not verify
        genesis,           // an abandon proposal names another genesis
        anchorFork,        // the entry at the anchor's position has another hash
        anchorMissing,     // the log is shorter than the anchor
    };

    explicit LogError(Case code) : code_(code) {}

    Case code() const { return code_; }
    // The raw value: the codes carry no sentence of their own.
    const char* what() const noexcept override;

    bool operator==(const LogError& other) const { return code_ == other.code_; }

  private:
    Case code_;
};

// The case's name exactly as written above.
std::string_view rawValue(LogError::Case code);
// Exactly one of the names (letter case included), or nothing.
std::optional<LogError::Case> logErrorFromRawValue(std::string_view text);

inline constexpr std::size_t logErrorCount = static_cast<std::size_t>(LogError::Case::anchorMissing) + 1;
// Every code, in the order of LogError::Case.
inline constexpr std::array<LogError::Case, logErrorCount> allLogErrors = [] {
    std::array<LogError::Case, logErrorCount> out{};
    for (std::size_t i = 0; i < logErrorCount; ++i) out[i] = static_cast<LogError::Case>(i);
    return out;
}();

}  // namespace tarnu

template <>
struct std::hash<tarnu::LogError> {
    std::size_t operator()(const tarnu::LogError& error) const noexcept {
        return std::hash<int>()(static_cast<int>(error.code()));
    }
};
