#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCore/Collaboration/Trust.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// One thing that happened in a team drive or a team.
struct ActivityEvent {
    enum class Kind {
        add,
        edit,
        move,
        rename,
        remove,  // "delete"
        restore,
        versionRestore,
        fork,
        driveCreate,
        driveDelete,
        join,
        leave,
        role,
    };

    // Extra facts some kinds carry; every field optional.
    struct Details {
        std::optional<bool> folder;
        std::optional<std::string> from;
        std::optional<std::chrono::system_clock::time_point> versionSaved;
        std::optional<std::string> source;
        std::optional<std::string> drive;
        std::optional<std::string> role;
        std::optional<std::string> actor;

        bool operator==(const Details&) const = default;
    };

    Kind kind = Kind::add;
    std::optional<UUID> itemId;
    std::optional<UUID> driveId;
    std::string name;
    std::string path;
    std::string by;
    std::chrono::system_clock::time_point at{};
    std::optional<Details> details;

    // The folders of `path`: everything before its last "/", or "" when it
    // holds none.
    std::string folderPath() const;

    bool operator==(const ActivityEvent&) const = default;
};

// An activity event as read back: where it came from and how far it was
// checked. `id` is unique within one read (a batch's key, "#" and the
// event's index in it).
struct ActivityEntry {
    std::string id;
    ActivityEvent event;
    // The name of the device that wrote it; empty for the service's events.
    std::string deviceName;
    Trust trust = Trust::unconfirmed;

    bool operator==(const ActivityEntry&) const = default;
};

// The stored text of a kind ("drive-create", ...), and back (exact match).
std::string_view rawValue(ActivityEvent::Kind kind);
std::optional<ActivityEvent::Kind> parseActivityKind(std::string_view raw);

namespace ActivityKeys {

// The UTC day of an instant, "YYYY-MM-DD", whatever this computer's zone.
std::string day(std::chrono::system_clock::time_point at);
// The events grouped by the UTC day of their time, each day's events in the
// given order.
std::map<std::string, std::vector<ActivityEvent>> byDay(const std::vector<ActivityEvent>& events);

}  // namespace ActivityKeys

}  // namespace tarnu
