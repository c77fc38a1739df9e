#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MountHelper/Common/MountInfo.h"
#include "Tarnu/Store/DriveMounts.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// Which drives of this system are mounted, and where, read from the kernel's
// mount table every time and never remembered. Reading the table never waits
// for a file system.
namespace MountTable {

// One mounted volume of the system: the folder it was mounted from and its
// mount point.
struct Entry {
    std::string source;
    std::filesystem::path mountPoint;

    bool operator==(const Entry&) const = default;
};

// The volumes of type "fuse.tarnu" that the current user (real uid) mounted,
// in table order. `table` is for tests; the default is this process's table.
std::vector<Entry> systemMounts(const std::vector<MountInfoEntry>& table);
std::vector<Entry> systemMounts();

// The additional drive a source names: a path (or a file URL naming one)
// whose next-to-last component is "Drives" and whose last is a UUID in
// either case. Nothing for any other source: a mount of the main drive.
std::optional<UUID> driveID(std::string_view source);

// Each additional drive found mounted, with its mount point; a later table
// entry for the same drive wins.
std::map<UUID, std::filesystem::path> systemDriveMounts(const std::vector<Entry>& mounts);
std::map<UUID, std::filesystem::path> systemDriveMounts();

// The first mount of the main drive in table order.
std::optional<std::filesystem::path> systemMainMount(const std::vector<Entry>& mounts);

// Every mount point of systemMounts(), main and additional drives alike.
std::vector<std::string> mountedPaths();

// Where this copy of the application has `drive` mounted. The same user may
// run a second copy (another home, another container) whose volumes share the
// table, so a mount counts only when it comes from this copy's own source
// folder for the drive: `sourceDir` for the main drive (or the alias folder
// beside it), sourceDir/Drives/<id> for another. Of several such mounts the
// one at the mount point of the copy's own record (`record`, the mounter's
// mounts.json in the copy's container) is taken, else the first in table
// order. Only when no mount comes from that folder (a mounter given another
// source folder) does the recorded mount point alone tell, provided its
// volume serves the same drive.
std::optional<std::filesystem::path> ownMount(const UUID& drive, const std::vector<Entry>& mounts,
                                              const std::filesystem::path& sourceDir,
                                              const std::optional<DriveMounts>& record);
// The same over the system mount table, the source folder of a mounter of
// this process and the record in this process's container.
std::optional<std::filesystem::path> ownMount(const UUID& drive);

}  // namespace MountTable

}  // namespace tarnu
