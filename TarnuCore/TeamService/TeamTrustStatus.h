#pragma once

// One snapshot of a team's trust state as the trust screens show it: why new
// writes wait here, which drives wait, how fresh the verified history is, the
// two codes people compare, what was recorded on this computer and how many
// uploads wait on it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Teams/TrustRules.h"
#include "TarnuCrypto/TrustCode.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

struct TeamTrustStatus {
    struct DriveWait {
        UUID driveId;
        std::string name;  // empty when the drive list does not name it
        TeamError reason;
        bool operator==(const DriveWait&) const = default;
    };

    std::optional<TeamError> waiting;  // never set for a viewer
    std::vector<DriveWait> drives;     // by the drive id's text
    TrustRules::Freshness freshness = TrustRules::Freshness::fresh;
    TrustCode teamCode;
    TrustCode historyCode;
    std::int64_t seq = 0;
    bool checked = false;
    bool trustsService = false;
    std::int64_t waitingUploads = 0;

    bool operator==(const TeamTrustStatus&) const = default;

    // The sentence of `waiting`, else of the first waiting drive, else none.
    std::optional<std::string> line() const {
        if (waiting) return std::string(waiting->what());
        if (!drives.empty()) return std::string(drives.front().reason.what());
        return std::nullopt;
    }
};

}  // namespace tarnu
