/*
 * Reads, writes and orders a workspace's list of drives, and names the objects that hold their
 * manifests. decode() parses JSON and hands it to the from_json functions, which throw nlohmann
 * exceptions on missing or mistyped fields; encode() goes the other way through to_json. The
 * readers of a drive and of a list fill a local value and assign it last, so a throw leaves the
 * target as it was. Decoding does not repair a list: normalized() is the separate step that
 * enforces the main drive's rules and stamps the workspace id.
 */
#include "TarnuCore/Workspace/DriveList.h"

#include <algorithm>
#include <stdexcept>

#include "TarnuCore/Platform/ISO8601.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

namespace {

using Date = std::chrono::system_clock::time_point;

// Used when a list starts out or lacks a main drive; a main drive already in the list keeps its
// own name.
const std::string mainDriveName = "Tarnu";

// A missing key or a value that isn't text already throws inside nlohmann. Text that doesn't parse
// raises the library's own type error as well, so a caller can catch one family of exceptions for
// every malformed field.
UUID readUUID(const nlohmann::json& json, const char* key) {
    const auto& text = json.at(key).get_ref<const std::string&>();
    auto id = UUID::parse(text);
    if (!id) {
        throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" is not a UUID", &json);
    }
    return *id;
}

Date readDate(const nlohmann::json& json, const char* key) {
    auto date = parseWholeSecondISO8601(json.at(key).get_ref<const std::string&>());
    if (!date) {
        throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" is not an ISO 8601 time", &json);
    }
    return *date;
}

}  // namespace

WorkspaceID WorkspaceID::personalOf(const Vault& vault) { return {vault.keyID(), true}; }

void to_json(nlohmann::json& json, const WorkspaceID& id) {
    json = nlohmann::json{{"id", id.id}, {"personal", id.personal}};
}

void from_json(const nlohmann::json& json, WorkspaceID& id) {
    id.id = json.at("id").get<std::string>();
    id.personal = json.at("personal").get<bool>();
}

// The main drive has this id in every workspace. manifestKey() compares against it, so another
// value would move the main drive's manifest away from its short path.
const UUID DriveInfo::mainId = *UUID::parse("00000000-0000-4000-8000-000000000001");

// A drive given no modification time counts as modified when it was created.
DriveInfo::DriveInfo(UUID id, std::string name, std::optional<UUID> forkedFrom, Date created,
                     std::optional<Date> deleted, std::optional<Date> modified, std::optional<std::string> workspaceId)
    : id(id),
      workspaceId(std::move(workspaceId)),
      name(std::move(name)),
      forkedFrom(forkedFrom),
      created(created),
      deleted(deleted),
      modified(modified.value_or(created)) {}

// The creation time is the clock's epoch rather than the present, so main drives built separately
// under the same name carry the same time.
DriveInfo DriveInfo::main(std::string name) { return DriveInfo(mainId, std::move(name), std::nullopt, Date{}); }

// No workspace is passed on, so this gives the path without a workspace prefix even when
// workspaceId is set.
std::string DriveInfo::manifestKey() const { return manifestKey(id, std::nullopt); }

std::string DriveInfo::manifestKey(const UUID& driveId, const std::optional<WorkspaceID>& workspace) {
    std::string prefix = workspace && !workspace->personal ? "workspaces/" + workspace->id + "/" : "";
    // The short name needs both an empty prefix and the main id. In a team workspace T the main
    // drive gets "workspaces/T/drives/<id>/manifest.enc", while another drive of a personal
    // workspace gets "drives/<id>/manifest.enc".
    if (prefix.empty() && driveId == mainId) return "manifest.enc";
    return prefix + "drives/" + driveId.lowercased() + "/manifest.enc";
}

// Empty optionals are left out rather than written as null. Ids are upper-case here but lower-case
// in manifest keys.
void to_json(nlohmann::json& json, const DriveInfo& drive) {
    json = nlohmann::json::object();
    json["id"] = drive.id.uppercased();
    if (drive.workspaceId) json["workspaceId"] = *drive.workspaceId;
    json["name"] = drive.name;
    if (drive.forkedFrom) json["forkedFrom"] = drive.forkedFrom->uppercased();
    json["created"] = wholeSecondISO8601(drive.created);
    if (drive.deleted) json["deleted"] = wholeSecondISO8601(*drive.deleted);
    json["modified"] = wholeSecondISO8601(drive.modified);
    if (drive.keyId) json["keyId"] = drive.keyId->uppercased();
    if (drive.access) json["access"] = drive.access->uppercased();
    if (drive.restricting) json["restricting"] = *drive.restricting;
    if (drive.icon) json["icon"] = *drive.icon;
    if (drive.color) json["color"] = *drive.color;
}

// The id, name and both times are required, and a list with one drive lacking them fails as a
// whole. Unknown fields are ignored, so they are lost when the drive is written again.
void from_json(const nlohmann::json& json, DriveInfo& drive) {
    DriveInfo read;
    read.id = readUUID(json, "id");
    read.name = json.at("name").get<std::string>();
    read.created = readDate(json, "created");
    read.modified = readDate(json, "modified");
    // An explicit null reads as absent, as the stored form never writes one.
    auto present = [&](const char* key) { return json.contains(key) && !json.at(key).is_null(); };
    if (present("workspaceId")) read.workspaceId = json.at("workspaceId").get<std::string>();
    if (present("forkedFrom")) read.forkedFrom = readUUID(json, "forkedFrom");
    if (present("deleted")) read.deleted = readDate(json, "deleted");
    if (present("keyId")) read.keyId = readUUID(json, "keyId");
    if (present("access")) read.access = readUUID(json, "access");
    if (present("restricting")) read.restricting = json.at("restricting").get<bool>();
    if (present("icon")) read.icon = json.at("icon").get<std::string>();
    if (present("color")) read.color = json.at("color").get<std::string>();
    drive = std::move(read);
}

DriveList DriveList::initial() { return DriveList({DriveInfo::main(mainDriveName)}); }

std::vector<DriveInfo> DriveList::live() const {
    std::vector<DriveInfo> result;
    for (const auto& drive : drives) {
        if (!drive.deleted) result.push_back(drive);
    }
    // The main drive comes first, then the oldest. The id settles equal creation times, so the
    // result doesn't depend on the order in which the list holds its drives.
    std::stable_sort(result.begin(), result.end(), [](const DriveInfo& a, const DriveInfo& b) {
        if (a.isMain() != b.isMain()) return a.isMain();
        if (a.created != b.created) return a.created < b.created;
        // The byte order of an id is the order of its upper-case text.
        return a.id < b.id;
    });
    return result;
}

std::vector<DriveInfo> DriveList::recentlyDeleted() const {
    std::vector<DriveInfo> result;
    for (const auto& drive : drives) {
        if (drive.deleted) result.push_back(drive);
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const DriveInfo& a, const DriveInfo& b) { return *a.deleted > *b.deleted; });
    return result;
}

DriveList DriveList::normalized(const WorkspaceID& workspace) const {
    DriveList result = *this;
    bool hasMain = std::any_of(drives.begin(), drives.end(), [](const DriveInfo& d) { return d.isMain(); });
    // A main drive marked as deleted still counts as present, so no second one is added; the loop
    // below clears its deletion instead.
    if (!hasMain) result.drives.insert(result.drives.begin(), DriveInfo::main(mainDriveName));
    for (auto& drive : result.drives) {
        if (drive.isMain()) {
            // The main drive can't be deleted, a fork or restricted, whatever the stored list
            // says.
            drive.deleted.reset();
            drive.forkedFrom.reset();
            drive.access.reset();
            drive.restricting.reset();
        } else if (drive.restricting == false) {
            // The comparison holds only for an explicit false, not for an empty value. Dropping it
            // makes false and absent encode alike, while true is kept.
            drive.restricting.reset();
        }
        // This overwrites any workspace id the drive came with.
        drive.workspaceId = workspace.id;
    }
    result.workspaceId = workspace.id;
    return result;
}

Bytes DriveList::encode() const {
    nlohmann::json json = *this;
    // nlohmann's objects keep their keys sorted; dump() writes no white space.
    return toBytes(json.dump());
}

// Text that isn't JSON throws a parse error, and nothing is returned in part.
DriveList DriveList::decode(ByteView plaintext) {
    auto json = nlohmann::json::parse(plaintext.begin(), plaintext.end());
    return json.get<DriveList>();
}

void to_json(nlohmann::json& json, const DriveList& list) {
    json = nlohmann::json::object();
    json["format"] = list.format;
    if (list.workspaceId) json["workspaceId"] = *list.workspaceId;
    json["drives"] = list.drives;
}

void from_json(const nlohmann::json& json, DriveList& list) {
    DriveList read;
    const auto& format = json.at("format");
    // A number too large for an integer is read as a float, and turning that
    // into an integer is undefined: such a list is malformed like any other.
    if (!format.is_number_integer()) {
        throw nlohmann::json::type_error::create(302, "the drive list's format is not an integer", &format);
    }
    // The number is kept as read, and encode() writes the same one back.
    read.format = format.get<std::int64_t>();
    if (json.contains("workspaceId") && !json.at("workspaceId").is_null()) {
        read.workspaceId = json.at("workspaceId").get<std::string>();
    }
    read.drives = json.at("drives").get<std::vector<DriveInfo>>();
    list = std::move(read);
}

}  // namespace tarnu
