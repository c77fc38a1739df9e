#pragma once

// Runs of like activity entries folded into one line, and the English
// sentence that tells each line. Pure: no state, no input or output.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TarnuCore/Collaboration/ActivityEvent.h"

namespace tarnu {

struct ActivityGroup {
    // Newest first, as group() builds them; group() never makes an empty one.
    std::vector<ActivityEntry> entries;

    bool operator==(const ActivityGroup&) const = default;

    // The first (newest) entry's id; "" for a group without entries.
    std::string id() const;
    // Read from the first entry; defined only for a group with entries.
    ActivityEvent::Kind kind() const;
    const std::string& by() const;
    std::chrono::system_clock::time_point at() const;
    const std::optional<UUID>& driveId() const;
    std::string folderPath() const;
    std::size_t count() const { return entries.size(); }
    // The weakest trust of the group: unreadable, then unconfirmed, then
    // verified, then service; verified for a group without entries.
    Trust trust() const;

    // The entries (any order) newest first, each run of like events of one
    // person in one folder whose neighbours lie at most `window` seconds
    // apart made one group; newest group first. Each entry is compared with
    // the entry before it only, so a group may span more than the window.
    static std::vector<ActivityGroup> group(const std::vector<ActivityEntry>& entries, double window);

    // The group told as one sentence; `name` turns a user id into the text
    // shown for that person and is not kept. For a group with entries.
    std::string sentence(const std::function<std::string(const std::string&)>& name) const;
};

// Kinds that are never merged with another entry.
bool standsAlone(ActivityEvent::Kind kind);

}  // namespace tarnu
