/*
 * Answers which drives are mounted and where by filtering the kernel's mount table and reading the
 * drive out of each volume's source path. systemMounts narrows the table to the user's own
 * volumes, driveID tells additional drives from the main one, and the other lookups build on these
 * two. ownMount goes further and picks the mount that belongs to this copy of the application, by
 * source folder first and by recorded mount point second. The overloads that take a table or a
 * list work on it alone; the short ones read the live table.
 */
#include "Tarnu/Mounting/MountTable.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "Tarnu/Mounting/MountHelperClient.h"
#include "Tarnu/Mounting/MountLog.h"
#include "Tarnu/Mounting/MounterState.h"
#include "TarnuCore/Net/URL.h"

namespace tarnu {

namespace {

// The path of a "file://" URL without its percent-encoding; nothing when the
// text is no such URL.
std::optional<std::string> fileURLPath(std::string_view text) {
    constexpr std::string_view scheme = "file://";
    if (text.size() < scheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != scheme[i]) return std::nullopt;
    }
    text.remove_prefix(scheme.size());
    // An authority ("localhost" or empty) comes before the path.
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    text.remove_prefix(slash);
    return percentDecode(text.substr(0, text.find_first_of("?#")));
}

}  // namespace

std::vector<MountTable::Entry> MountTable::systemMounts(const std::vector<MountInfoEntry>& table) {
    std::vector<Entry> mounts;
    const uid_t user = ::getuid();
    for (const auto& entry : table) {
        if (entry.type != tarnuMountType || entry.owner != user) continue;
        mounts.push_back({entry.source, entry.mountPoint});
    }
    return mounts;
}

std::vector<MountTable::Entry> MountTable::systemMounts() { return systemMounts(readMountInfo()); }

std::optional<UUID> MountTable::driveID(std::string_view source) {
    std::string path = fileURLPath(source).value_or(std::string(source));
    std::vector<std::string_view> pieces;
    std::string_view rest = path;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto piece = rest.substr(0, slash);
        // Empty pieces are dropped, so doubled or trailing slashes don't shift the count:
        // /x/Drives//ID/ gives x, Drives and ID.
        if (!piece.empty()) pieces.push_back(piece);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (pieces.size() < 2 || pieces[pieces.size() - 2] != "Drives") return std::nullopt;
    return UUID::parse(pieces.back());
}

std::map<UUID, std::filesystem::path> MountTable::systemDriveMounts(const std::vector<Entry>& mounts) {
    std::map<UUID, std::filesystem::path> drives;
    for (const auto& mount : mounts) {
        if (auto id = driveID(mount.source)) drives[*id] = mount.mountPoint;
    }
    return drives;
}

std::map<UUID, std::filesystem::path> MountTable::systemDriveMounts() { return systemDriveMounts(systemMounts()); }

std::optional<std::filesystem::path> MountTable::systemMainMount(const std::vector<Entry>& mounts) {
    for (const auto& mount : mounts) {
        // Any source that names no additional drive counts as the main drive, even when another
        // copy of the application mounted it; ownMount tells the copies apart.
        if (!driveID(mount.source)) return mount.mountPoint;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> MountTable::ownMount(const UUID& drive, const std::vector<Entry>& mounts,
                                                          const std::filesystem::path& sourceDir,
                                                          const std::optional<DriveMounts>& record) {
    const MounterState state(sourceDir);
    std::vector<std::string> sources;
    if (drive == DriveScope::main.id) {
        // mountMain may have mounted from the alias after a busy source, so either path marks a
        // main mount of this copy.
        sources = {standardisedPath(sourceDir), standardisedPath(sourceAliasFolder(state))};
    } else {
        sources = {standardisedPath(state.driveSource(drive))};
    }
    // Stays empty without a record, or when the record doesn't list the drive; atRecorded is then
    // false for each mount. If the drive is listed twice, the last path counts.
    std::optional<std::string> recorded;
    if (record)
        for (const auto& mount : record->drives)
            if (mount.id == drive) recorded = standardisedPath(mount.path);

    // Two fallbacks are kept while the table is read: the first mount from this copy's folder, and
    // the first other one at the recorded place. With own mounts at /m1 and then /m2, and /m2
    // recorded, /m1 is remembered but /m2 is returned.
    std::optional<std::filesystem::path> first;
    std::optional<std::filesystem::path> atRecord;
    for (const auto& mount : mounts) {
        const bool atRecorded = recorded && standardisedPath(mount.mountPoint) == *recorded;
        const auto source = standardisedPath(mount.source);
        if (std::find(sources.begin(), sources.end(), source) == sources.end()) {
            // A mounter given a source folder of its own (not the default)
            // is known only by its record: the volume it recorded, serving
            // the same drive.
            const auto served = driveID(mount.source);
            if (atRecorded && !atRecord && (drive == DriveScope::main.id ? !served : served == drive))
                atRecord = mount.mountPoint;
            continue;
        }
        // Own source and recorded place both fit, so nothing later in the table could be a better
        // answer.
        if (atRecorded) return mount.mountPoint;
        if (!first) first = mount.mountPoint;
    }
    return first ? first : atRecord;
}

std::optional<std::filesystem::path> MountTable::ownMount(const UUID& drive) {
    std::optional<DriveMounts> record;
    // Without a container the record stays empty and the source folder alone decides.
    if (auto location = DriveMounts::url()) record = DriveMounts::read(*location);
    return ownMount(drive, systemMounts(), MounterState().sourceDir(), record);
}

std::vector<std::string> MountTable::mountedPaths() {
    std::vector<std::string> paths;
    for (const auto& mount : systemMounts()) paths.push_back(mount.mountPoint.string());
    return paths;
}

}  // namespace tarnu
