#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tarnu/Store/DriveMounts.h"
#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Store/PinnedFiles.h"
#include "Tarnu/Store/StoreJSON.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// One action of the file manager's context menu or the launcher, left for
// the application as a small JSON file in <container>/Drive/Requests:
//   {"action": "keep", "created": "2026-03-04T05:06:07Z",
//    "drive": "<UPPER-CASE UUID>", "fileIds": ["<UUID>", ...]}
// pretty-printed with sorted keys; "drive" is left out for the personal
// drive. Each file is written atomically under a fresh name and carried out
// once: the application deletes every request file it reads.
struct FinderRequest {
    enum class Action { keep, freeUp, share, versions, copyToMine, comments };

    Action action = Action::keep;
    // Absent for the personal drive.
    std::optional<UUID> drive;
    std::vector<UUID> fileIds;
    StoreDate created{};

    DriveScope scope() const { return drive ? DriveScope{*drive} : DriveScope::main; }

    // Stores the request as <requests folder>/<new lower-case UUID>.json.
    // Every failure is silent: the request is simply not made.
    void write() const;

    bool operator==(const FinderRequest&) const = default;
};

// "keep", "freeUp", "share", "versions", "copyToMine", "comments".
std::string_view rawValue(FinderRequest::Action action);
std::optional<FinderRequest::Action> finderActionFromRaw(std::string_view text);

void to_json(nlohmann::json& out, const FinderRequest& request);
// Throws StoreError for an unknown action, a date that is not whole-second
// ISO 8601, or a missing key other than "drive".
void from_json(const nlohmann::json& in, FinderRequest& request);

// <container>/Drive/Requests, or absent without a container.
std::optional<std::filesystem::path> requestsFolder();

// The drives with a folder on this computer: the personal drive first, then
// every entry of the Drive folder named by a UUID, by upper-case id.
std::vector<DriveScope> localDrives();

// The chunk cache's folder of one stored object (a file's content id, else
// its file id): the SHA-256 of the lower-case id text, in lower-case hex.
std::string chunkFolderName(const UUID& object);
std::optional<std::filesystem::path> chunkFolder(const UUID& object);

// What carrying out the requests needs of the application's screens. A
// missing handler leaves its action without effect.
struct FinderRequestHandlers {
    std::function<void(const std::vector<DriveFile>&)> share;
    std::function<void(const DriveFile&)> versions;
    std::function<void(const DriveFile&)> comments;
    std::function<void(const std::vector<UUID>&, const DriveScope&)> copyToMine;
};

namespace FinderRequestProcessing {

// Reads, deletes and carries out every waiting request, oldest first, then
// rewrites pinned.json of each drive a keep or freeUp request named.
// Entries whose name does not end exactly in ".json" are left alone; a file
// that does not decode is deleted without effect.
void processRequests(const FinderRequestHandlers& handlers);

// The object ids that drives other than `excluding` keep on this computer;
// `overrides` holds pin sets of this batch by drive id, in place of the
// drives' pinned.json.
std::set<UUID> pinnedElsewhere(const DriveScope& excluding, const std::map<UUID, std::set<UUID>>& overrides);

}  // namespace FinderRequestProcessing

}  // namespace tarnu
