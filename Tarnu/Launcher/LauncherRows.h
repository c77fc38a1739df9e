#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "Tarnu/Launcher/LauncherHost.h"
#include "Tarnu/Mover/Mover.h"
#include "Tarnu/Settings/Kit/SettingsPane.h"
#include "Tarnu/Store/Applications.h"
#include "Tarnu/Store/Collections.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveIndex.h"
#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Teams/TeamTypes.h"
#include "TarnuCore/Workspace/DriveList.h"
#include "TarnuCore/Workspace/Workspace.h"

// The values the launcher's screens are made of: screens, pages, page items,
// team commands and rows. Rows are built afresh for every list and carry the
// value they were built from, so an action later works on what was shown.
namespace tarnu {

// A team's page, or the page of the personal drives.
struct LauncherPage {
    enum class Case { team, drives };
    Case which = Case::drives;
    // The team workspace's id; empty for the drives page.
    std::string team;

    static LauncherPage teamPage(std::string id) { return {Case::team, std::move(id)}; }
    static LauncherPage drives() { return {Case::drives, {}}; }
    bool operator==(const LauncherPage&) const = default;
};

// One entry of a page.
struct PageItem {
    enum class Case { drive, member, invited, newDrive, invite };
    Case which = Case::newDrive;
    // Set for the matching case only.
    std::optional<DriveInfo> drive;
    std::optional<TeamMember> member;
    std::optional<TeamInvite> invited;
    // The team the item belongs to; none on the drives page.
    std::optional<std::string> workspaceId;
    bool operator==(const PageItem&) const = default;
};

// A team operation shown as a row. (The team screens' own stand-in for the
// set-up commands still holds the shorter name.)
struct LauncherTeamCommand {
    enum class Action { open, eject, invite, recent, setUp, onboarding };
    Action action = Action::open;
    std::string workspaceId;
    std::optional<UUID> driveId;
    std::string title;
    bool viewOnly = false;
    // The file an activity line is about.
    std::optional<UUID> itemId;
    // The team's name for recent and set-up commands, otherwise empty.
    std::string teamName;
    // The relative time of an activity line, or the next set-up step.
    std::optional<std::string> when;
    bool operator==(const LauncherTeamCommand&) const = default;
};
std::string_view rawValue(LauncherTeamCommand::Action action);

// The application commands the launcher offers.
enum class LauncherCommand {
    openDrive,
    connect,
    disconnect,
    moveBigFiles,
    uploadActivity,
    showOnboarding,
    checkForUpdates,
    quit
};
std::string_view rawValue(LauncherCommand command);
std::optional<LauncherCommand> launcherCommandFromRawValue(std::string_view text);
// The drive and file commands, as against the application's own.
bool isDriveCommand(LauncherCommand command);

enum class DriveCommand { open, eject, fork };
std::string_view rawValue(DriveCommand command);
std::optional<DriveCommand> driveCommandFromRawValue(std::string_view text);

// The screen the launcher shows.
struct LauncherScreen {
    enum class Case { collection, page, search, move, activity, naming };
    Case which = Case::search;
    std::optional<UUID> collection;
    std::optional<LauncherPage> page;

    static LauncherScreen search() { return {}; }
    static LauncherScreen of(Case which) { return {which, {}, {}}; }
    static LauncherScreen collectionScreen(UUID id) { return {Case::collection, id, {}}; }
    static LauncherScreen pageScreen(LauncherPage page) { return {Case::page, {}, std::move(page)}; }
    bool operator==(const LauncherScreen&) const = default;
};

// One list entry.
struct LauncherRow {
    enum class Kind { file, folder, local, command, drive, team, setup, application, settings, collection, page, item };
    using DriveAction = std::pair<DriveCommand, DriveInfo>;
    using Payload =
        std::variant<std::monostate, DriveEntry, Mover::Candidate, LauncherCommand, DriveAction, LauncherTeamCommand,
                     ChecklistItem, Applications::App, SettingsPane, Collections::Item, LauncherPage, PageItem>;

    // Unique within one list; the selection follows a row by it.
    std::string id;
    Kind kind = Kind::command;
    // What the row was built from, of the type its kind names (a DriveEntry
    // for files and folders).
    Payload payload;
    std::string title;
    // A file's path inside its drive; a local or application file's path.
    std::string path;
    std::optional<Badge> state;
    std::optional<std::string> detail;
    std::optional<std::string> trailing;
    DriveScope drive = DriveScope::main;
    std::string driveName{Workspace::mainDriveName};
    std::optional<std::string> heading;

    // The line under the row: a local file's folder; for every other row
    // the drive's name, with the folder of `path` after a "/" when there is one.
    std::string location() const;

    template <typename T>
    const T* as() const {
        return std::get_if<T>(&payload);
    }
    bool operator==(const LauncherRow&) const = default;
};

// Spaces, tabs and the other horizontal separators off both ends; line
// breaks stay.
std::string trimHorizontal(std::string_view text);
// Every kind of white space off both ends, line breaks included.
std::string trimWhitespace(std::string_view text);
std::string trimWhere(std::string_view text, bool lineBreaks);

// "File", "Photo", "Video" or "Screenshot" by the name's extension.
std::string mediaWord(std::string_view name);

// The order the file manager shows names in: this locale's collation with
// embedded numbers compared by value ("2" before "10"). Main thread only.
bool localizedLess(std::string_view a, std::string_view b);

}  // namespace tarnu
