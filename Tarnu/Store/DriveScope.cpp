/*
 * Turns a drive's id into paths inside the shared container and keeps the process-wide current
 * drive behind a mutex. folder() is the base that url() and file() build on, so a missing
 * container comes out as an absent path at both levels, and the folder making and key-access code
 * then do nothing. The key-access file is read and written here as plain UUID text.
 */
#include "Tarnu/Store/DriveScope.h"

#include <algorithm>
#include <mutex>

#include "Tarnu/Store/StoreJSON.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/PathSafety.h"

namespace tarnu {

const DriveScope DriveScope::main{*UUID::parse("00000000-0000-4000-8000-000000000001")};

namespace {
std::mutex currentLock;
// Must stay below the definition of main: within one source file such objects are initialised in
// the order they are defined, and this one copies main.
DriveScope currentScope = DriveScope::main;  // guarded by currentLock
}  // namespace

DriveScope DriveScope::current() {
    std::lock_guard guard(currentLock);
    return currentScope;
}

void DriveScope::setCurrent(const DriveScope& scope) {
    std::lock_guard guard(currentLock);
    currentScope = scope;
}

std::optional<std::filesystem::path> sharedDriveFolder() {
    auto container = sharedContainerURL();
    if (!container) return std::nullopt;
    return *container / "Drive";
}

std::optional<std::filesystem::path> DriveScope::folder() const {
    auto drive = sharedDriveFolder();
    if (!drive || *this == main) return drive;
    return *drive / id.lowercased();
}

std::optional<std::filesystem::path> DriveScope::url(std::string_view name) const {
    auto base = folder();
    if (!base) return std::nullopt;
    return containedJoin(*base, name);
}

std::optional<std::filesystem::path> DriveScope::file(const UUID& fileId, std::string_view folderName,
                                                      std::string_view suffix) const {
    auto base = folder();
    if (!base) return std::nullopt;
    return containedJoin(*base, folderName, fileId.lowercased() + std::string(suffix));
}

void DriveScope::makeFolders() const {
    for (auto location : {stagingFolder(), resultsFolder(), uploadStateFolder(), streamsFolder()})
        if (location) StoreFiles::makeFolder(*location);
}

std::optional<UUID> DriveScope::keyAccess() const {
    auto location = keyAccessURL();
    if (!location) return std::nullopt;
    std::error_code error;
    auto bytes = readFile(*location, error);
    if (!bytes) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    static constexpr std::string_view space = " \t\n\r\v\f";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return std::nullopt;
    // With the bytes " ab\n", first is 1 and the last kept byte is 2, so the length is 2 and the
    // text becomes "ab".
    text = text.substr(first, text.find_last_not_of(space) - first + 1);
    return UUID::parse(text);
}

void DriveScope::writeKeyAccess(const UUID& access) const {
    // An absent or unparsable value compares unequal to access, so a missing or damaged file is
    // written anew.
    if (keyAccess() == access) return;
    auto location = keyAccessURL();
    auto base = folder();
    if (!location || !base) return;
    // Working out the location creates nothing, so the drive's folder has to be made before the
    // file.
    StoreFiles::makeFolder(*base);
    StoreFiles::writeWhole(*location, access.lowercased());
}

void to_json(nlohmann::json& out, const DriveScope& scope) { out = {{"id", scope.id.uppercased()}}; }

void from_json(const nlohmann::json& in, DriveScope& scope) {
    scope.id = StoreFields::uuid(StoreFields::required(StoreFields::object(in, "a drive"), "id"), "id");
}

bool isSystemClutter(std::string_view name) {
    return name.starts_with("._") || name == ".DS_Store" || name.starts_with(".fseventsd");
}

bool onlySystemClutter(const std::vector<std::string>& names) {
    return std::all_of(names.begin(), names.end(), [](const std::string& name) { return isSystemClutter(name); });
}

}  // namespace tarnu
