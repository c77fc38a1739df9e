/*
 * Works out the wording and controls of the Drives pane from values passed in; the one thing kept
 * between calls is a date formatter per thread. For a drive row, statusLine and connection test
 * overlapping facts in a fixed order where the first match wins, so moving a test changes what the
 * row says, while menu appends entries one condition after another. The texts of whoLine and
 * forkedFromLine fit the who and forkedFrom fields that statusLine joins. In the name sheet,
 * canSubmit demands a valid audience just where asksAudience returns true.
 */
#include "Tarnu/DrivesPane/DrivesPaneRules.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

#include "Tarnu/Settings/Kit/SettingsFormat.h"
#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCore/Workspace/Workspace.h"

namespace tarnu::DrivesPaneRules {

namespace {

// A missing piece is left out together with its separator, so "Not connected", nothing and "Forked
// from A" give "Not connected · Forked from A". The separator is added only once some text stands
// before it.
std::string joined(const std::vector<std::optional<std::string>>& pieces) {
    std::string text;
    for (const auto& piece : pieces) {
        if (!piece) continue;
        if (!text.empty()) text += separator;
        text += *piece;
    }
    return text;
}

bool horizontalSpace(char c) { return c == ' ' || c == '\t'; }

// The path without "." and ".." steps and without a trailing separator.
std::filesystem::path plain(const std::filesystem::path& path) {
    auto normal = path.lexically_normal();
    // Normalising "/home/a/Tarnu/" keeps the trailing slash, which leaves an empty filename, and
    // parent_path then gives "/home/a/Tarnu". The root "/" has no relative part and stays whole.
    // The work is on the text alone, so symbolic links are not followed.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

}  // namespace

// ---- The drive row -----------------------------------------------------------------

std::optional<std::string> forkedFromLine(const DriveInfo& drive, const std::optional<DriveList>& list) {
    if (!drive.forkedFrom) return std::nullopt;
    if (list)
        for (const auto& source : list->drives)
            if (source.id == *drive.forkedFrom) return "Forked from " + source.name;
    return std::string("Forked from another drive");
}

std::optional<std::string> whoLine(const DriveAccessState& access, const std::optional<std::string>& team,
                                   const std::optional<std::string>& me) {
    // Tested before the summary, because while the restriction is still running the team's members
    // can read the drive whatever audience has been chosen.
    if (access.restricting) return "Still readable by everyone in " + team.value_or(std::string(personalName));
    return access.audienceSummary(me);
}

std::string statusLine(const StatusFacts& facts) {
    // An unread access list matters only when the drive can't be opened. It has to come before the
    // next line, which would otherwise tell a person still waiting for a key that they are not on
    // the drive.
    if (!facts.canOpen && facts.accessUnread) return "Waiting for its key on this computer";
    if (!facts.canOpen) return joined({std::string("You're not on this drive"), facts.who});
    // Busy comes before connected: a busy drive that is still connected is being ejected, so its
    // location is no longer shown.
    if (facts.busy) return facts.connected ? "Ejecting…" : "Connecting…";
    if (facts.connected && facts.location) return joined({facts.location, facts.who, facts.forkedFrom});
    // Just the personal main drive gets this hint. Another drive with the module off reads "Not
    // connected", and its Permissions control comes from connection().
    if (facts.personalMain && !facts.moduleOn && !facts.preview) return "Off. Turn on the drive in Permissions.";
    return joined({std::string("Not connected"), facts.who, facts.forkedFrom});
}

Connection connection(bool canOpen, bool connected, bool moduleOn, bool preview) {
    if (!canOpen) return Connection::locked;
    // Comes before the module test, so a drive that is already connected can still be ejected
    // after the module is turned off.
    if (connected) return Connection::eject;
    if (!moduleOn && !preview) return Connection::permissions;
    return Connection::connect;
}

// Some conditions leave an entry out and others only disable it. For an openable personal main
// drive that is editable, not connected and has an empty cache, the result is fork, rename, look
// and proxies enabled, with reveal, removeProxies and freeUpSpace disabled, and no delete entry.
std::vector<MenuEntry> menu(const MenuFacts& facts) {
    std::vector<MenuEntry> entries;
    const bool mine = facts.canOpen && !facts.teamViewer;
    if (mine) {
        entries.push_back({MenuItem::fork, facts.canEditHere});
        entries.push_back({MenuItem::rename, facts.canEditHere});
        entries.push_back({MenuItem::look, facts.canEditHere});
    }
    if (facts.team && facts.accessBackend) {
        entries.push_back({MenuItem::people, true});
        // Left out once the drive is restricted, as there is nothing more to make private; people
        // stays for both kinds of team drive.
        if (facts.canManageAccess && !facts.restricted) entries.push_back({MenuItem::makePrivate, true});
    }
    entries.push_back({MenuItem::reveal, facts.connected});
    if (mine) {
        entries.push_back({MenuItem::proxies, true});
        entries.push_back({MenuItem::removeProxies, facts.connected});
    }
    if (!facts.team && facts.main) entries.push_back({MenuItem::freeUpSpace, facts.cacheUsage != 0});
    // The main drive never gets this entry. For other drives it stays visible but disabled while
    // this computer is re-encrypting them.
    if (!facts.main && mine) entries.push_back({MenuItem::deleteDrive, facts.canEditHere && !facts.restrictingHere});
    return entries;
}

std::string menuTitle(MenuItem item) {
    switch (item) {
        case MenuItem::fork:
            return "Fork…";
        case MenuItem::rename:
            return "Rename…";
        case MenuItem::look:
            return "Icon and colour…";
        case MenuItem::people:
            return "People…";
        case MenuItem::makePrivate:
            return "Make private…";
        case MenuItem::reveal:
            return "Show in File Manager";
        case MenuItem::proxies:
            return "Make proxies for editing";
        case MenuItem::removeProxies:
            return "Turn off and remove proxies…";
        case MenuItem::freeUpSpace:
            return "Free up space";
        case MenuItem::deleteDrive:
            return "Delete drive…";
    }
    return {};
}

std::string removalTitle(const std::string& drive, std::int64_t count) {
    return (count != 0 ? "Remove proxies from " : "Turn off proxies for ") + drive + "?";
}

std::string removalButton(std::int64_t count) { return count != 0 ? "Remove proxies" : "Turn off"; }

// With a count of zero the bytes are ignored and nothing is said to be deleted. A count of 1 gives
// "the proxy", a count of 3 "the 3 proxies".
std::string removalMessage(std::int64_t count, std::uint64_t bytes) {
    if (count == 0) return "Tarnu stops making proxies on this drive. It hasn't made any yet.";
    const std::string what = count == 1 ? "proxy" : std::to_string(count) + " proxies";
    return "Tarnu deletes the " + what + " it made on this drive (" + byteCountText(bytes) +
           ") and stops making new ones. Your original videos aren't touched, and proxies you made yourself stay.";
}

// ---- The pane ----------------------------------------------------------------------

bool canChange(const ChangeFacts& facts) {
    // The viewer test stands before the preview test, so a team viewer is refused even in a
    // preview. For a personal workspace the viewer flag has no effect.
    if (facts.team && facts.viewer) return false;
    if (facts.preview) return true;
    if (facts.team) return facts.teamService;
    return facts.personalReady;
}

std::string countLine(std::int64_t shown, std::int64_t mounted) {
    return std::to_string(shown) + (shown == 1 ? " drive" : " drives") + std::string(separator) +
           std::to_string(mounted) + " mounted";
}

std::string keptUntilLine(const DriveInfo& drive, std::chrono::system_clock::time_point now) {
    const auto until = drive.deleted.value_or(now) + Workspace::deletedDriveLifetime;
    // One formatter per thread: making one reads the locale's data.
    thread_local std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, icu::Locale::getDefault()));
    std::string text;
    if (format) {
        icu::UnicodeString shown;
        // ICU takes a date as a double of milliseconds since the epoch. The formatter keeps the
        // default locale found at the thread's first call, so a later change of locale doesn't
        // reach it.
        format->format(double(std::chrono::duration_cast<std::chrono::milliseconds>(until.time_since_epoch()).count()),
                       shown);
        shown.toUTF8String(text);
    }
    return "Files kept until " + text;
}

std::string viewerNote(const std::string& escapedTeam) {
    return "You're a viewer in " + escapedTeam +
           ": its drives open read-only. To edit a file, make a copy in your drive from the file manager's menu on it "
           "or the launcher.";
}

std::string whereFootnote(bool helperEnabled, bool hasTeams) {
    // hasTeams changes the text only with the helper enabled; the home folder wording is the same
    // either way.
    if (helperEnabled)
        return std::string("Drives appear in /media/tarnu and in the file manager's sidebar") +
               (hasTeams ? ", a team's as “Client work (Acme)”" : "") + ".";
    return "Drives appear in your home folder, in Tarnu and Tarnu Drives, and the file manager lists each in its "
           "sidebar.";
}

std::optional<std::string> moveNote(bool helperEnabled, const std::optional<std::filesystem::path>& mainMountedAt,
                                    const std::filesystem::path& homeMountPoint) {
    if (!helperEnabled || !mainMountedAt) return std::nullopt;
    // Both sides go through plain(), so a trailing separator or a "." step on one of them doesn't
    // hide the note.
    if (plain(*mainMountedAt) != plain(homeMountPoint)) return std::nullopt;
    return std::string("Moves to /media/tarnu/Tarnu the next time the drive connects.");
}

// ---- The delete sheet --------------------------------------------------------------

bool deleteNameMatches(const std::string& typed, const std::string& name) {
    // Refused before comparing, so an empty field can't confirm a deletion even if the drive's
    // name were empty. Past this line, "e" with a combining accent matches the single letter "é",
    // while "archive" doesn't match "Archive".
    if (typed.empty()) return false;
    return composedForm(typed) == composedForm(name);
}

// ---- The drive-name sheet ----------------------------------------------------------

std::string nameTitle(Naming naming, const std::optional<std::string>& team, const std::string& drive) {
    switch (naming) {
        case Naming::create:
            return team ? "New drive in " + *team : "New drive";
        case Naming::fork:
            return "Fork " + drive;
        case Naming::rename:
            return "Rename " + drive;
    }
    // Reached only by a value outside the enum. The switch has no default, which lets compilers
    // warn when a new case is left without a text.
    return {};
}

std::string nameExplanation(Naming naming, const std::optional<std::string>& team, bool managesAccess,
                            bool accessBackend, const std::string& drive) {
    const std::string teamName = team.value_or(std::string(personalName));
    switch (naming) {
        case Naming::rename:
            return "The new name shows in the file manager the next time the drive connects.";
        case Naming::fork:
            // The promise of an instant fork without copying is left out for a team that has an
            // access backend.
            if (team && accessBackend) return "A new drive in " + teamName + " with everything on " + drive + ".";
            return "A new drive in " + teamName + " with everything on " + drive +
                   ". Made instantly; nothing is copied.";
        case Naming::create:
            // Must precede the other two texts: where access is managed the sheet asks who can
            // open the drive, so "Everyone in … can open it" could be untrue.
            if (managesAccess) return "Shows in the file manager as “Name (" + teamName + ")”.";
            if (!team) return "Shows in the file manager as its own drive.";
            return "Everyone in " + teamName + " can open it. Shows in the file manager as “Name (" + teamName + ")”.";
    }
    return {};
}

std::string nameAction(Naming naming) {
    switch (naming) {
        case Naming::create:
            return "Create";
        case Naming::fork:
            return "Fork";
        case Naming::rename:
            return "Rename";
    }
    return {};
}

// Chosen people who are all viewers fail, and so does an empty list, since the loop then finds no
// editor.
bool audienceValid(const DriveAudience& audience) {
    if (audience.kind == DriveAudience::Kind::everyone) return true;
    for (const auto& person : audience.people)
        if (person.role == DriveRole::editor) return true;
    return false;
}

bool asksAudience(Naming naming, bool managesAccess) { return naming != Naming::rename && managesAccess; }

bool canSubmit(Naming naming, bool working, const std::string& name, bool managesAccess,
               const DriveAudience& audience) {
    if (working) return false;
    // The trimming only measures and leaves the name unchanged. " A " ends with start 1 and end 2
    // and passes; a space followed by a tab ends with both at 2 and is refused.
    std::size_t start = 0, end = name.size();
    while (start < end && horizontalSpace(name[start])) ++start;
    while (end > start && horizontalSpace(name[end - 1])) --end;
    if (start == end) return false;
    // An invalid audience is ignored when the sheet doesn't ask for one, so it can't block a
    // rename.
    return !asksAudience(naming, managesAccess) || audienceValid(audience);
}

}  // namespace tarnu::DrivesPaneRules
