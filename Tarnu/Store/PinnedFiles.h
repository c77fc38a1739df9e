#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "Tarnu/Store/DriveScope.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// pinned.json of a drive: the files the person asked to keep on this
// computer. Written by the application, read by the file-system program.
struct PinnedFiles {
    std::set<UUID> fileIds;

    // <drive folder>/pinned.json, or absent without a container.
    static std::optional<std::filesystem::path> url(const DriveScope& scope);
    // The drive's pinned files; none without a container, or when the file
    // is missing, unreadable or has no "fileIds" list of UUIDs.
    static PinnedFiles read(const DriveScope& scope);
    // Replaces the file whole (sorted keys, indented), making the drive's
    // folder; false when there is no container or it failed.
    bool write(const DriveScope& scope) const;

    bool operator==(const PinnedFiles&) const = default;
};

// {"fileIds": ["<UPPER-CASE UUID>", ...]}; other keys are ignored. Reading
// throws StoreError when "fileIds" is missing or holds anything but UUIDs.
void to_json(nlohmann::json& out, const PinnedFiles& pinned);
void from_json(const nlohmann::json& in, PinnedFiles& pinned);

}  // namespace tarnu
