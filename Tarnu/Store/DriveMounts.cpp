/*
 * Turns mount records, the mount list and file references into JSON and back, and keeps the first
 * two in files. Writing encodes the value to text first, then makes the folder, then hands the
 * text to StoreFiles to replace the file. Reading parses the file and converts the document; a
 * missing file or a StoreError from the conversion becomes an absent value. The readers fill a
 * local object and assign it last, so a document refused halfway leaves the caller's object as it
 * was.
 */
#include "Tarnu/Store/DriveMounts.h"

#include <fmt/format.h>

namespace tarnu {

using nlohmann::json;
namespace F = StoreFields;

// The parameter hides the member of the same name, so the result depends on the id passed in and
// this record's generation. Generations 0 and -1 return the id unchanged; generation 3 hashes a
// name ending in "/volume/3". Changing the case or wording of that name would change the identity
// of such volumes.
UUID MountedDrive::volumeUUID(const UUID& driveId) const {
    if (!mountGeneration || *mountGeneration < 1) return driveId;
    return UUID::derived(fmt::format("{}/volume/{}", driveId.lowercased(), *mountGeneration));
}

// The ordered type keeps members in the order they are assigned, where plain nlohmann::json would
// sort them by name. Moving a line here therefore changes the text of the file.
void to_json(nlohmann::ordered_json& out, const MountedDrive& drive) {
    out = nlohmann::ordered_json::object();
    out["id"] = drive.id.uppercased();
    out["name"] = drive.name;
    if (drive.workspaceId) out["workspaceId"] = *drive.workspaceId;
    if (drive.driveId) out["driveId"] = drive.driveId->uppercased();
    if (drive.readOnly) out["readOnly"] = *drive.readOnly;
    if (drive.keyDriveId) out["keyDriveId"] = drive.keyDriveId->uppercased();
    if (drive.mountGeneration) out["mountGeneration"] = *drive.mountGeneration;
}

void from_json(const json& in, MountedDrive& drive) {
    F::object(in, "a drive record");
    MountedDrive d;
    d.id = F::uuid(F::required(in, "id"), "id");
    d.name = F::text(F::required(in, "name"), "name");
    d.workspaceId = F::optionalValue(in, "workspaceId", F::text);
    d.driveId = F::optionalValue(in, "driveId", F::uuid);
    d.readOnly = F::optionalValue(in, "readOnly", F::flag);
    d.keyDriveId = F::optionalValue(in, "keyDriveId", F::uuid);
    d.mountGeneration = F::optionalValue(in, "mountGeneration", F::integer);
    drive = std::move(d);
}

std::string MountedDrive::encode() const {
    nlohmann::ordered_json value;
    to_json(value, *this);
    return makePlainJSONEncoder().encode(value);
}

std::optional<MountedDrive> MountedDrive::read(const std::filesystem::path& file) {
    auto document = StoreFiles::readJSON(file);
    if (!document) return std::nullopt;
    try {
        return document->get<MountedDrive>();
    } catch (const StoreError&) {
        return std::nullopt;
    }
}

bool MountedDrive::write(const std::filesystem::path& file) const {
    std::string data;
    try {
        // Encoding comes before any disk access, so a record that cannot be encoded leaves the old
        // file in place.
        data = encode();
    } catch (const StoreError&) {
        return false;
    }
    StoreFiles::makeFolder(file.parent_path());
    return StoreFiles::writeWhole(file, data);
}

void to_json(json& out, const DriveMounts::Mount& mount) {
    out = {{"id", mount.id.uppercased()}, {"name", mount.name}, {"path", mount.path}};
    if (mount.readOnly) out["readOnly"] = *mount.readOnly;
}

void from_json(const json& in, DriveMounts::Mount& mount) {
    F::object(in, "a mount");
    DriveMounts::Mount m;
    m.id = F::uuid(F::required(in, "id"), "id");
    m.name = F::text(F::required(in, "name"), "name");
    m.path = F::text(F::required(in, "path"), "path");
    m.readOnly = F::optionalValue(in, "readOnly", F::flag);
    mount = std::move(m);
}

// nlohmann turns a braced list of text-led pairs into an object, so no mounts gives {"drives":
// []}, which reads back as an empty list.
void to_json(json& out, const DriveMounts& mounts) { out = {{"drives", mounts.drives}}; }

void from_json(const json& in, DriveMounts& mounts) {
    F::object(in, "the mount list");
    auto& list = F::required(in, "drives");
    // Iterating a JSON object visits its values, so without this check {"drives": {}} would pass
    // as an empty list.
    if (!list.is_array()) throw StoreError(StoreError::Case::dataCorrupted, "drives is not a list");
    DriveMounts m;
    for (auto& element : list) m.drives.push_back(element.get<DriveMounts::Mount>());
    mounts = std::move(m);
}

std::optional<std::filesystem::path> DriveMounts::url() {
    auto folder = sharedDriveFolder();
    if (!folder) return std::nullopt;
    return *folder / "mounts.json";
}

std::optional<DriveMounts> DriveMounts::read(const std::filesystem::path& file) {
    auto document = StoreFiles::readJSON(file);
    if (!document) return std::nullopt;
    try {
        return document->get<DriveMounts>();
    } catch (const StoreError&) {
        return std::nullopt;
    }
}

// The comparison is of decoded values in order, not of bytes: the same mounts in another order
// count as a change, and so does readOnly going from absent to false.
void DriveMounts::save(const std::vector<Mount>& drives, const std::optional<std::filesystem::path>& location) {
    if (!location) return;
    // An unreadable file is replaced even by an empty list, so no damaged
    // file outlives a save.
    if (auto current = read(*location); current && current->drives == drives) return;
    std::string data;
    try {
        data = makeJSONEncoder().encode(json(DriveMounts{drives}));
    } catch (const StoreError&) {
        return;
    }
    StoreFiles::makeFolder(location->parent_path());
    StoreFiles::writeWhole(*location, data);
}

void to_json(json& out, const DriveFile& file) { out = {{"drive", file.drive}, {"fileId", file.fileId.uppercased()}}; }

void from_json(const json& in, DriveFile& file) {
    F::object(in, "a drive file");
    DriveFile f;
    f.drive = F::required(in, "drive").get<DriveScope>();
    f.fileId = F::uuid(F::required(in, "fileId"), "fileId");
    file = f;
}

}  // namespace tarnu
