#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Store/StoreJSON.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// The drive record "drive.json" the application leaves in a volume's source
// folder before mounting it, which tells the file-system program which drive
// it serves and how. Written by the plain encoder (compact, members in field
// order); the same JSON form is used for the lists kept in the shared
// defaults under keys beginning with "mountedDrives".
struct MountedDrive {
    // The drive's DriveScope id on this computer.
    UUID id;
    std::string name;
    // The team the drive belongs to; absent in the personal workspace.
    std::optional<std::string> workspaceId;
    std::optional<UUID> driveId;
    std::optional<bool> readOnly;
    // The drive whose keys seal this drive's content, when not its own.
    std::optional<UUID> keyDriveId;
    // From 1 on, each generation gives the volume a new identity.
    std::optional<std::int64_t> mountGeneration;

    bool isReadOnly() const { return readOnly.value_or(false); }

    // `driveId` itself without a generation (or one below 1); otherwise a
    // name-based identity of "<lower-case id>/volume/<generation>".
    UUID volumeUUID(const UUID& driveId) const;

    // The record in a folder's "drive.json", or nothing when it is missing or
    // unreadable.
    static std::optional<MountedDrive> read(const std::filesystem::path& file);
    // Makes the folder, then replaces the file whole. False on failure.
    bool write(const std::filesystem::path& file) const;

    // The compact text of the file.
    std::string encode() const;

    bool operator==(const MountedDrive&) const = default;
};

// Absent optional fields are left out. Reading requires "id" and "name",
// takes null as absent and ignores other members; throws StoreError.
void to_json(nlohmann::ordered_json& out, const MountedDrive& drive);
void from_json(const nlohmann::json& in, MountedDrive& drive);

// The mounted volumes, "mounts.json" in the Drive folder, which the
// file-manager extension watches: it is rewritten only when the list changes.
struct DriveMounts {
    struct Mount {
        UUID id;
        std::string name;
        // The mount point, not percent-encoded.
        std::string path;
        // Written only as true.
        std::optional<bool> readOnly;

        bool operator==(const Mount&) const = default;
    };

    // The main drive first when it is mounted.
    std::vector<Mount> drives;

    // <Drive folder>/mounts.json, or absent without a container.
    static std::optional<std::filesystem::path> url();

    // Writes the list unless the file already holds the same list, so the
    // file's date moves only on a change; an unreadable file is always
    // replaced. Nothing for an absent location; failures are ignored.
    static void save(const std::vector<Mount>& drives, const std::optional<std::filesystem::path>& location);
    // The list in the file, or nothing when it is missing or unreadable.
    static std::optional<DriveMounts> read(const std::filesystem::path& file);

    bool operator==(const DriveMounts&) const = default;
};

void to_json(nlohmann::json& out, const DriveMounts::Mount& mount);
void from_json(const nlohmann::json& in, DriveMounts::Mount& mount);
void to_json(nlohmann::json& out, const DriveMounts& mounts);
void from_json(const nlohmann::json& in, DriveMounts& mounts);

// How the screens name one file of one drive.
struct DriveFile {
    DriveScope drive;
    UUID fileId;

    bool operator==(const DriveFile&) const = default;
};

// {"drive": {"id": ...}, "fileId": ...}
void to_json(nlohmann::json& out, const DriveFile& file);
void from_json(const nlohmann::json& in, DriveFile& file);

}  // namespace tarnu

template <>
struct std::hash<tarnu::DriveFile> {
    std::size_t operator()(const tarnu::DriveFile& file) const noexcept {
        return std::hash<tarnu::DriveScope>()(file.drive) * 31 + std::hash<tarnu::UUID>()(file.fileId);
    }
};
