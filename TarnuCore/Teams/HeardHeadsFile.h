#pragma once

// The file in which the anchor gate keeps, per signed-in person, the heads
// other members reported and when this computer last announced its own:
// "heard-" + the encoded user id + ".json" in the team service's state folder.
//
// One JSON object with two members, both required:
//   "heard":     {team id: [HeardHead, ...]}
//   "announced": {announcement key: {"seq": integer, "at": integer}}
// written compact. The file is private (0600 in a 0700 folder) and replaced
// whole by rename. A file that is missing, damaged or of another shape reads
// as empty tables; the next change writes it anew.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "TarnuCore/Teams/HeardHead.h"

namespace tarnu {

struct HeardHeadsFile {
    // A head this computer announced: its seq and when, in seconds since 1970.
    struct Announced {
        std::int64_t seq = 0;
        std::int64_t at = 0;

        bool operator==(const Announced&) const = default;
    };

    std::map<std::string, std::vector<HeardHead>> heard;
    std::map<std::string, Announced> announced;

    bool operator==(const HeardHeadsFile&) const = default;

    // The file of `userId` in `stateDirectory`; nothing when the name would
    // not stay in the folder (it always does: the id is encoded).
    static std::optional<std::filesystem::path> path(const std::filesystem::path& stateDirectory,
                                                     std::string_view userId);
    // Empty tables for a missing or unreadable file.
    static HeardHeadsFile load(const std::filesystem::path& file);
    // Makes the folder (0700) when it is missing and replaces the file (0600).
    std::error_code save(const std::filesystem::path& file) const;
};

}  // namespace tarnu
