#pragma once

// What the key-granting code needs from verified logs: which key versions in
// force each current member has not been shown as given to their current
// key-agreement key, for the team and for a restricted drive, and the member
// list a team's log implies. Keys themselves travel outside the logs; the
// logs only record who was to receive each new version.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "TarnuCore/Teams/DriveLog.h"
#include "TarnuCore/Teams/MemberList.h"
#include "TarnuCore/Teams/TeamLog.h"
#include "TarnuCrypto/Bytes.h"

namespace tarnu::LogKeys {

// Whom a key version was given to. A person who changed identity keys is
// another recipient: a version given to the old key does not count.
struct Recipient {
    std::string userId;
    Bytes x25519;

    bool operator==(const Recipient&) const = default;
};

// User id to the key versions still to be given; only non-empty sets.
using Missing = std::map<std::string, std::set<std::int64_t>, LogKeyLess>;

Missing teamRecipients(const TeamLog& log);
// `team` is the last state of the verified team log.
Missing driveRecipients(const DriveLog& log, const TeamState& team);
// Nothing when the log has no states.
std::optional<MemberList> memberList(const TeamLog& log);

}  // namespace tarnu::LogKeys

template <>
struct std::hash<tarnu::LogKeys::Recipient> {
    std::size_t operator()(const tarnu::LogKeys::Recipient& recipient) const noexcept {
        std::string_view key(reinterpret_cast<const char*>(recipient.x25519.data()), recipient.x25519.size());
        return std::hash<std::string>()(recipient.userId) * 31 + std::hash<std::string_view>()(key);
    }
};
