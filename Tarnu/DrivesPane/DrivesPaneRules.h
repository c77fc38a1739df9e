#pragma once

// What the Drives pane, its drive rows and its two sheets decide without a
// screen: the row's status line, its connection control and its More menu,
// whether a workspace's drives may be changed here, the count line, the
// footnotes, and the sheets' texts and conditions. Plain values in, plain
// text out, so each table is tested without a window. Names are put in as
// they are; nothing here is markup.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/DriveAccess/DriveAccess.h"
#include "TarnuCore/Workspace/DriveList.h"

namespace tarnu::DrivesPaneRules {

// " · ", the separator of the status line's pieces.
inline constexpr std::string_view separator = " \u00B7 ";

// The word a personal workspace goes by where a team's name would stand.
inline constexpr std::string_view personalName = "Personal";

// ---- The drive row -----------------------------------------------------------------

// "Forked from <name>", the source looked up among every drive of the list
// (deleted ones included), "another drive" when it is not there or no list
// has loaded; nothing for a drive that is not a fork.
std::optional<std::string> forkedFromLine(const DriveInfo& drive, const std::optional<DriveList>& list);

// Who can open the drive: "Still readable by everyone in <team>" while it is
// being made private, else the people line of a private drive ("Only you",
// "Only 3 people", ...); nothing for a drive everyone opens.
std::optional<std::string> whoLine(const DriveAccessState& access, const std::optional<std::string>& team,
                                   const std::optional<std::string>& me);

// What the row's status line is made from.
struct StatusFacts {
    bool canOpen = true;
    // Private, with its people not read here yet.
    bool accessUnread = false;
    bool busy = false;
    bool connected = false;
    // Where it is mounted, as the mount-location text writes it.
    std::optional<std::string> location;
    // The personal workspace's main drive.
    bool personalMain = false;
    bool moduleOn = true;
    bool preview = false;
    std::optional<std::string> who;
    std::optional<std::string> forkedFrom;
};
std::string statusLine(const StatusFacts& facts);

enum class Connection { locked, eject, permissions, connect };
// The control at the row's trailing end: the lock of a drive I am not on,
// Eject while connected, Permissions while the file-system module is off
// (outside demo data), else Connect.
Connection connection(bool canOpen, bool connected, bool moduleOn, bool preview);

enum class MenuItem {
    fork,
    rename,
    look,
    people,
    makePrivate,
    reveal,
    proxies,
    removeProxies,
    freeUpSpace,
    deleteDrive,
};
struct MenuEntry {
    MenuItem item;
    bool enabled = true;
    bool operator==(const MenuEntry&) const = default;
};
struct MenuFacts {
    bool canOpen = true;
    bool teamViewer = false;
    // canChange of the section and an editor's role on the drive.
    bool canEditHere = true;
    bool team = false;
    bool accessBackend = false;
    bool canManageAccess = false;
    bool restricted = false;
    bool connected = false;
    bool main = false;
    std::uint64_t cacheUsage = 0;
    // This computer is re-encrypting the drive right now.
    bool restrictingHere = false;
};
// The More menu's items in order, those whose condition fails left out.
std::vector<MenuEntry> menu(const MenuFacts& facts);
// The item's title as the menu shows it.
std::string menuTitle(MenuItem item);

// The proxy-removal confirmation for `count` proxies of `bytes` in total.
std::string removalTitle(const std::string& drive, std::int64_t count);
std::string removalButton(std::int64_t count);
std::string removalMessage(std::int64_t count, std::uint64_t bytes);

// ---- The pane ----------------------------------------------------------------------

struct ChangeFacts {
    bool team = false;
    bool viewer = false;
    bool preview = false;
    bool teamService = false;
    // The vault is unlocked and an object store can be made.
    bool personalReady = false;
};
// Whether drives of a workspace may be made, changed and restored from here.
bool canChange(const ChangeFacts& facts);

// "3 drives · 1 mounted".
std::string countLine(std::int64_t shown, std::int64_t mounted);

// "Files kept until <date>": 30 days after the deletion (after `now` for a
// drive without a deletion time), as the locale's abbreviated date.
std::string keptUntilLine(const DriveInfo& drive, std::chrono::system_clock::time_point now);

// "You're a viewer in <team>: ..." as Markdown, the team's name escaped.
std::string viewerNote(const std::string& escapedTeam);

// Where this computer puts drives, under the sections: under the mount
// helper's root and in the file manager's sidebar, or in the home folder.
std::string whereFootnote(bool helperEnabled, bool hasTeams);
// The note that the main drive moves once the helper mounts it; nothing
// unless the helper is enabled and the drive is mounted in the home folder.
std::optional<std::string> moveNote(bool helperEnabled, const std::optional<std::filesystem::path>& mainMountedAt,
                                    const std::filesystem::path& homeMountPoint);

// ---- The delete sheet --------------------------------------------------------------

// The typed text names the drive: canonically equivalent to it (NFC), with
// case, spaces at either end and every other character counting.
bool deleteNameMatches(const std::string& typed, const std::string& name);

// ---- The drive-name sheet ----------------------------------------------------------

enum class Naming { create, fork, rename };

std::string nameTitle(Naming naming, const std::optional<std::string>& team, const std::string& drive);
std::string nameExplanation(Naming naming, const std::optional<std::string>& team, bool managesAccess,
                            bool accessBackend, const std::string& drive);
std::string nameAction(Naming naming);
// Everyone, or chosen people with at least one editor among them.
bool audienceValid(const DriveAudience& audience);
// Whether the sheet asks who can open the new drive.
bool asksAudience(Naming naming, bool managesAccess);
// The action button (and Return) may submit: not working, a name left once
// spaces and tabs are trimmed, and a valid audience where one is asked.
bool canSubmit(Naming naming, bool working, const std::string& name, bool managesAccess, const DriveAudience& audience);

}  // namespace tarnu::DrivesPaneRules
