/*
 * Works out the folders drives are served from and mounted under, keeps each drive's drive.json
 * record in its source folder, and changes single elements of the observed collections. The main
 * drive's record lies directly in the source folder and other drives' records in subfolders of it,
 * yet both are read through the same function. Element changes touch memory and then notify; the
 * record functions work on disk and notify nobody.
 */
#include "Tarnu/Mounting/MounterState.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Store/StoreJSON.h"
#include "TarnuCore/Platform/AtomicFile.h"

namespace tarnu {

namespace {

constexpr std::string_view recordName = "drive.json";
constexpr std::string_view defaultMainName = "Tarnu";

std::filesystem::path defaultSourceDir() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is passed over like an unset or empty one, since it would make the
    // folder depend on the working directory.
    if (data && *data && std::filesystem::path(data).is_absolute()) return std::filesystem::path(data) / "tarnu-volume";
    return homeFolder() / ".local" / "share" / "tarnu-volume";
}

}  // namespace

std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, so `found` is tested too. The entry's
    // strings live in `buffer`; the return converts the folder to a path before the buffer is
    // freed.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return found->pw_dir;
    return "/";
}

MounterState::MounterState() : MounterState(defaultSourceDir()) {}

MounterState::MounterState(std::filesystem::path sourceDir) : sourceDir_(std::move(sourceDir)) {}

void MounterState::insertBusyDrive(const UUID& drive) {
    busyDrives_.insert(drive);
    changed(MounterField::busyDrives);
}

void MounterState::removeBusyDrive(const UUID& drive) {
    busyDrives_.erase(drive);
    changed(MounterField::busyDrives);
}

void MounterState::addEjectMark(const std::string& path, std::chrono::system_clock::time_point when) {
    // Marking a path that is already marked replaces its time.
    ejecting_[path] = when;
    changed(MounterField::ejecting);
}

void MounterState::removeEjectMark(const std::string& path) {
    ejecting_.erase(path);
    changed(MounterField::ejecting);
}

std::filesystem::path MounterState::driveSource(const UUID& drive) const {
    return sourceDir_ / "Drives" / drive.lowercased();
}

const std::filesystem::path& MounterState::homeDrivesFolder() {
    // Worked out on the first call and kept, so a later change of HOME has no effect here.
    static const std::filesystem::path folder = homeFolder() / "Tarnu Drives";
    return folder;
}

std::optional<MountedDrive> MounterState::driveRecord(const UUID& drive) const {
    return readDriveRecord(driveSource(drive));
}

void MounterState::writeDriveRecord(std::optional<std::int64_t> generation) {
    auto file = sourceDir_ / recordName;
    if (!generation) {
        if (auto stored = readDriveRecord(sourceDir_)) generation = stored->mountGeneration;
    }
    std::string name = mainName_.value_or(std::string(defaultMainName));
    // With the default name, generation 0 or none removes the file while generation 1 writes it; a
    // drive named "Work" is written even without a generation.
    if (name == defaultMainName && (!generation || *generation < 1)) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        return;
    }
    MountedDrive{.id = DriveScope::main.id, .name = std::move(name), .mountGeneration = generation}.write(file);
}

std::optional<std::string> MounterState::prepareDriveFolder(const MountedDrive& record,
                                                            const std::filesystem::path& folder) {
    const std::string failure = "Couldn't prepare the drive: ";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return failure + error.message();
    std::string data;
    try {
        data = record.encode();
    } catch (const StoreError& encoding) {
        return failure + encoding.what();
    }
    auto bytes = ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    // The result converts to true on failure. Mode 0600 leaves the record to its owner alone.
    if (auto written = writeFileAtomically(folder / recordName, bytes, 0600)) return failure + written.message();
    return std::nullopt;
}

std::optional<MountedDrive> MounterState::readDriveRecord(const std::filesystem::path& folder) {
    return MountedDrive::read(folder / recordName);
}

}  // namespace tarnu
