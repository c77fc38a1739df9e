#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

// The file manager's sidebar favourites: the GTK bookmarks file, one
// "URI[ label]" per line. A mounted drive is listed there, and entries of
// ours that went stale are taken out again. Every call reads the file afresh
// and rewrites it atomically only when it changes, keeping every other line
// (and its order) exactly as it was; nothing is reported, since the sidebar
// is a convenience and never stops mounting.
namespace FinderSidebar {

// $XDG_CONFIG_HOME/gtk-3.0/bookmarks, by default ~/.config/gtk-3.0/bookmarks.
std::filesystem::path bookmarksFile();

// One favourite as the file holds it.
struct Item {
    std::string uri;
    std::optional<std::string> label;
    // The local folder it names; nothing for other schemes.
    std::optional<std::filesystem::path> path;
    // The folder exists now; favourites of other schemes always count as
    // resolving, so they are never taken for ours.
    bool resolves = true;

    // The label, else the folder's name, else the URI.
    std::string displayName() const;
};

// The favourite of one bookmarks line; nothing for a blank line.
std::optional<Item> parseLine(std::string_view line);
// file://<path, percent-encoded>.
std::string fileURI(const std::filesystem::path& path);

// The item names one of the mount points (compared as normalised paths,
// exactly); an item that does not resolve is ours when its display name is
// `name`. An empty list of mount points leaves only the second rule.
bool isOurs(const Item& item, const std::vector<std::filesystem::path>& mountPoints, std::string_view name);

// Whether the file manager lists a mount at `mountPoint` by itself, under
// its folder's name, as GIO does with the mounts a person may open: those
// under /media/ (whose folder the person can enter), /run/media/<user>/ and
// the home folder, and none under a hidden folder at the root. A favourite
// of ours beside it would show the drive twice.
bool listedByFileManager(const std::filesystem::path& mountPoint, const std::filesystem::path& home,
                         std::string_view user);

// Lists `mountPoint` after the last favourite and removes the other
// favourites of ours (`replacing`, or unresolvable ones named "Tarnu").
// A list without any favourite, and a file that is not there yet (nothing at
// all at the path, not even a link), start with this one entry; a new file's
// missing folders are made 0700. A file that stands there but cannot be read
// is left alone.
void add(const std::filesystem::path& file, const std::filesystem::path& mountPoint,
         const std::vector<std::filesystem::path>& replacing);
// Removes every favourite that isOurs(item, mountPoints, name).
void remove(const std::filesystem::path& file, const std::vector<std::filesystem::path>& mountPoints,
            std::string_view name);

}  // namespace FinderSidebar

}  // namespace tarnu
