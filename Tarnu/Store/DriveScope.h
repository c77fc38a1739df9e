#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCrypto/UUID.h"

namespace tarnu {

// One drive as this computer knows it, and where its files lie in the shared
// container. The main drive's folder is <container>/Drive itself; any other
// drive's is <container>/Drive/<lower-case id>, so the other drives and the
// files that belong to no single drive sit inside the main drive's folder.
//
// Who writes what inside a drive's folder (one writer per file):
//   catalog.json, xattrs.plist, Staging/<id>, Streams/<id>.json,
//   opened, activity, pinned-applied.json        file-system program
//   Results/<id>.json, Results/<id>.rechunk.json, UploadState/,
//   Streams/<id>.sent.json, Rechunk/<id>, remote-changes.json,
//   sync-base.json, key-access, pinned.json      application
//
// Every location is absent when there is no container; none of the location
// helpers touches the disk beyond finding the container.
struct DriveScope {
    UUID id;

    // The main (personal) drive: 00000000-0000-4000-8000-000000000001.
    static const DriveScope main;

    // The drive this process serves: the main drive until the file-system
    // program loads a drive record and sets it. Safe from any thread.
    static DriveScope current();
    static void setCurrent(const DriveScope& scope);

    std::optional<std::filesystem::path> folder() const;

    // The drive's folder with `name` appended; absent as well when `name` is
    // not exactly one safe path component.
    std::optional<std::filesystem::path> url(std::string_view name) const;

    std::optional<std::filesystem::path> catalogURL() const { return url("catalog.json"); }
    std::optional<std::filesystem::path> xattrsURL() const { return url("xattrs.plist"); }
    std::optional<std::filesystem::path> stagingFolder() const { return url("Staging"); }
    std::optional<std::filesystem::path> resultsFolder() const { return url("Results"); }
    std::optional<std::filesystem::path> uploadStateFolder() const { return url("UploadState"); }
    std::optional<std::filesystem::path> streamsFolder() const { return url("Streams"); }
    std::optional<std::filesystem::path> rechunkFolder() const { return url("Rechunk"); }
    std::optional<std::filesystem::path> remoteChangesURL() const { return url("remote-changes.json"); }
    std::optional<std::filesystem::path> syncBaseURL() const { return url("sync-base.json"); }
    std::optional<std::filesystem::path> openedURL() const { return url("opened"); }
    std::optional<std::filesystem::path> keyAccessURL() const { return url("key-access"); }
    std::optional<std::filesystem::path> activityURL() const { return url("activity"); }

    // <drive folder>/<folder>/<lower-case file id><suffix>; absent when the
    // folder or the resulting name is not one safe component.
    std::optional<std::filesystem::path> file(const UUID& fileId, std::string_view folder,
                                              std::string_view suffix = {}) const;

    std::optional<std::filesystem::path> stagingFile(const UUID& fileId) const { return file(fileId, "Staging"); }
    std::optional<std::filesystem::path> resultURL(const UUID& fileId) const {
        return file(fileId, "Results", ".json");
    }
    std::optional<std::filesystem::path> rechunkResultURL(const UUID& fileId) const {
        return file(fileId, "Results", ".rechunk.json");
    }
    std::optional<std::filesystem::path> streamURL(const UUID& fileId) const {
        return file(fileId, "Streams", ".json");
    }
    std::optional<std::filesystem::path> sentURL(const UUID& fileId) const {
        return file(fileId, "Streams", ".sent.json");
    }
    std::optional<std::filesystem::path> rechunkFile(const UUID& fileId) const { return file(fileId, "Rechunk"); }

    // Makes Staging, Results, UploadState and Streams (in that order) with any
    // missing parents. Failures are ignored: the next pass tries again.
    void makeFolders() const;

    // The access id in "key-access": trimmed, either case; absent when the
    // file is missing, unreadable or holds anything but one UUID.
    std::optional<UUID> keyAccess() const;
    // Records `access` as lower-case text with no line end, atomically. When
    // the file already holds it, nothing is written, so the file's date moves
    // only when the value changes. Failures are ignored.
    void writeKeyAccess(const UUID& access) const;

    bool operator==(const DriveScope&) const = default;
};

// {"id": "<UPPER-CASE UUID>"}; reading takes either case and throws StoreError
// when "id" is missing or not a UUID.
void to_json(nlohmann::json& out, const DriveScope& scope);
void from_json(const nlohmann::json& in, DriveScope& scope);

// <container>/Drive, or absent without a container.
std::optional<std::filesystem::path> sharedDriveFolder();

// Names the file manager and the system leave behind; they never leave this
// computer: names starting with "._" or ".fseventsd", and ".DS_Store".
bool isSystemClutter(std::string_view name);
// True when every name is clutter (so also for no names).
bool onlySystemClutter(const std::vector<std::string>& names);

}  // namespace tarnu

template <>
struct std::hash<tarnu::DriveScope> {
    std::size_t operator()(const tarnu::DriveScope& scope) const noexcept { return std::hash<tarnu::UUID>()(scope.id); }
};
