#include "TarnuCore/Teams/LogError.h"

#include <algorithm>

namespace tarnu {

namespace {

// Indexed by the case.
constexpr std::array<std::string_view, logErrorCount> names = {
    "encoding",
    "schema",
    "seq",
    "prev",
    "team",
    "at",
    "unknownSigner",
    "badSignature",
    "notAuthorized",
    "teamRefUnknown",
    "teamRefMismatch",
    "authorityLost",
    "teamRefBackwards",
    "duplicateInvite",
    "inviteExpired",
    "noInvite",
    "badInviteSig",
    "alreadyMember",
    "notMember",
    "notTeamMember",
    "ownerTarget",
    "sameRole",
    "badRole",
    "rotationDue",
    "pendingOpen",
    "badVersion",
    "badRecipients",
    "noPending",
    "duplicateFork",
    "notFork",
    "badApproval",
    "threshold",
    "notMigrated",
    "badUpTo",
    "membersMismatch",
    "unconfirmed",
    "acceptExpired",
    "badAcceptSig",
    "genesis",
    "anchorFork",
    "anchorMissing",
};
// A case added to the enumeration without its name here leaves an empty one.
static_assert(std::ranges::none_of(names, [](std::string_view name) { return name.empty(); }));

}  // namespace

const char* LogError::what() const noexcept {
    // The names are literals, so their views end in a NUL.
    return rawValue(code_).data();
}

std::string_view rawValue(LogError::Case code) { return names[static_cast<std::size_t>(code)]; }

std::optional<LogError::Case> logErrorFromRawValue(std::string_view text) {
    for (auto code : allLogErrors)
        if (rawValue(code) == text) return code;
    return std::nullopt;
}

}  // namespace tarnu
