/*
 * Edits the GTK bookmarks file line by line so that mounted drives appear in the sidebar and
 * outdated entries go. Adding and removing take the same path: follow a symbolic link, split the
 * file into lines, parse each one, drop those judged ours, and write the rest back only if
 * something changed. Parsing works on a view of the line, so kept lines return byte for byte. No
 * state is held between calls; whether an entry resolves is asked of the file system each time.
 */
#include "Tarnu/Mounting/FinderSidebar.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Tarnu/Mounting/MountLog.h"
#include "Tarnu/Mounting/MounterState.h"
#include "TarnuCore/Net/URL.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Service/ServicePath.h"

namespace tarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view productName = "Tarnu";
constexpr std::string_view fileScheme = "file://";

struct Lines {
    std::vector<std::string> lines;
    bool endsWithNewline = true;
};

// The file itself, or the target of a symbolic link standing there:
// dotfile managers keep the bookmarks elsewhere, and the link and its target
// both stay in place.
fs::path resolved(const fs::path& file) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(file, error))) return file;
    // A dangling link cannot be resolved, so the link's own path is returned; reading it then
    // fails without counting as missing, and nothing is written over the link.
    auto target = fs::canonical(file, error);
    return error ? file : target;
}

// Nothing when the file cannot be read; `missing` tells whether that is
// because nothing at all stands at the path (not even a dangling link).
std::optional<Lines> readLines(const fs::path& file, bool* missing = nullptr) {
    std::error_code error;
    auto bytes = readFile(file, error);
    if (!bytes) {
        if (missing && error == std::errc::no_such_file_or_directory) {
            std::error_code ignored;
            *missing = fs::symlink_status(file, ignored).type() == fs::file_type::not_found;
        }
        return std::nullopt;
    }
    Lines result;
    std::string text(bytes->begin(), bytes->end());
    // Remembers whether the last line was terminated, so that "a\nb" and "a\nb\n", which both
    // split into two lines, are written back as they were. An empty file counts as terminated and
    // has no lines.
    result.endsWithNewline = text.empty() || text.back() == '\n';
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = std::min(text.find('\n', start), text.size());
        result.lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

// The folders leading to `folder` that are missing, made 0700 as a new
// configuration folder of the desktop's own would be. False when one cannot
// be made.
bool makeFolders(const fs::path& folder) {
    std::vector<fs::path> missing;
    // Climbs from the deepest folder to the first one that exists, so the list runs from child to
    // parent and has to be created in reverse.
    for (fs::path at = folder; !at.empty() && at != at.root_path(); at = at.parent_path()) {
        std::error_code error;
        if (fs::symlink_status(at, error).type() != fs::file_type::not_found) break;
        missing.push_back(at);
    }
    for (auto at = missing.rbegin(); at != missing.rend(); ++at)
        if (::mkdir(at->c_str(), 0700) != 0 && errno != EEXIST) return false;
    return true;
}

void writeLines(const fs::path& target, const Lines& content) {
    std::string text;
    for (std::size_t i = 0; i < content.lines.size(); ++i) {
        text += content.lines[i];
        if (i + 1 < content.lines.size() || content.endsWithNewline) text += '\n';
    }
    mode_t mode = 0644;
    struct stat info {};
    // An existing file keeps its permission bits; the mask strips the file type from st_mode. A
    // new file gets 0644.
    if (::stat(target.c_str(), &info) == 0) mode = info.st_mode & 07777;
    writeFileAtomically(target, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

}  // namespace

bool FinderSidebar::listedByFileManager(const fs::path& mountPoint, const fs::path& home, std::string_view user) {
    const std::string path = mountPoint.lexically_normal().string();
    auto below = [&](std::string folder) {
        if (folder.empty()) return false;
        // The closing slash keeps a sibling from matching: /home/anna/x is not below /home/ann.
        // The folder itself is not below itself either.
        if (folder.back() != '/') folder += '/';
        return path.size() > folder.size() && path.starts_with(folder);
    };
    if (path.starts_with("/.")) return false;
    // With an empty user the prefix shrinks to /run/media/, which would match every user's mounts,
    // so the answer is then false.
    if (below("/run/media/" + std::string(user))) return !user.empty();
    // For /media/tarnu/Tarnu the folder tested is /media/tarnu: the person must be able to list
    // and enter it.
    if (below("/media/")) return ::access(mountPoint.parent_path().c_str(), R_OK | X_OK) == 0;
    return below(home.lexically_normal().string());
}

fs::path FinderSidebar::bookmarksFile() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // An unset, empty or relative XDG_CONFIG_HOME falls back to .config in the home folder.
    fs::path base = config && *config && fs::path(config).is_absolute() ? fs::path(config) : homeFolder() / ".config";
    return base / "gtk-3.0" / "bookmarks";
}

std::string FinderSidebar::Item::displayName() const {
    if (label) return *label;
    if (path) return path->filename().string();
    return uri;
}

std::optional<FinderSidebar::Item> FinderSidebar::parseLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return std::nullopt;
    Item item;
    auto space = line.find(' ');
    item.uri = std::string(line.substr(0, space));
    if (space != std::string_view::npos) item.label = std::string(line.substr(space + 1));
    if (item.uri.compare(0, fileScheme.size(), fileScheme) == 0) {
        std::string rest = percentDecode(std::string_view(item.uri).substr(fileScheme.size()));
        // file://localhost/path names a local path as well.
        if (rest.compare(0, 9, "localhost") == 0) rest.erase(0, 9);
        if (!rest.empty() && rest.front() == '/') {
            item.path = fs::path(rest);
            struct stat info {};
            // Any failure of stat counts as not resolving, not only a missing folder.
            item.resolves = ::stat(rest.c_str(), &info) == 0;
        }
    }
    return item;
}

std::string FinderSidebar::fileURI(const fs::path& path) {
    std::string uri(fileScheme);
    // Each component is encoded by itself, so the slashes between them stay literal.
    for (const auto& part : fs::path(standardisedPath(path)).relative_path()) {
        uri += '/';
        uri += percentEncodeQueryValue(part.string());
    }
    return uri;
}

bool FinderSidebar::isOurs(const Item& item, const std::vector<fs::path>& mountPoints, std::string_view name) {
    // An entry that no longer resolves is judged by its shown name alone, even if its path equals
    // a mount point. A dead entry to which the person gave another label is therefore kept.
    if (!item.resolves) return item.displayName() == name;
    if (!item.path) return false;
    std::string path = standardisedPath(*item.path);
    for (const auto& mountPoint : mountPoints)
        if (standardisedPath(mountPoint) == path) return true;
    return false;
}

void FinderSidebar::add(const fs::path& bookmarks, const fs::path& mountPoint, const std::vector<fs::path>& replacing) {
    const fs::path file = resolved(bookmarks);
    // On a new account the desktop has not written the list yet; the drive
    // still belongs in the sidebar, so the list starts with it.
    bool missing = false;
    auto content = readLines(file, &missing);
    if (!content) {
        if (!missing || !makeFolders(file.parent_path())) return;
        content = Lines{};
    }
    const std::string wanted = standardisedPath(mountPoint);
    bool present = false;
    bool changed = false;
    std::vector<std::string> kept;
    for (auto& line : content->lines) {
        auto item = parseLine(line);
        if (item) {
            // Tested before isOurs so that the wanted folder keeps its entry, label and position
            // even when it is also listed in `replacing`. The folder must exist by now, or its
            // entry is not recognised as present.
            if (item->resolves && item->path && standardisedPath(*item->path) == wanted) {
                if (present) {
                    // One entry is enough; a second one of the same folder is ours to drop.
                    changed = true;
                    continue;
                }
                present = true;
            } else if (isOurs(*item, replacing, productName)) {
                changed = true;
                continue;
            }
        }
        kept.push_back(std::move(line));
    }
    if (!present) {
        // After the last favourite, not after trailing blank lines.
        auto last = kept.end();
        while (last != kept.begin() && !parseLine(*(last - 1))) --last;
        // With the lines "a", "b" and a blank one, the entry lands between "b" and the blank; if
        // there are only blank lines, it goes first.
        kept.insert(last, fileURI(mountPoint));
        changed = true;
    }
    if (!changed) return;
    content->lines = std::move(kept);
    // The new entry may now be the last line, so the file is closed with a newline even if it had
    // none.
    content->endsWithNewline = true;
    writeLines(file, *content);
}

void FinderSidebar::remove(const fs::path& bookmarks, const std::vector<fs::path>& mountPoints, std::string_view name) {
    const fs::path file = resolved(bookmarks);
    auto content = readLines(file);
    if (!content) return;
    std::vector<std::string> kept;
    for (auto& line : content->lines) {
        auto item = parseLine(line);
        if (item && isOurs(*item, mountPoints, name)) continue;
        kept.push_back(std::move(line));
    }
    // Lines are only ever dropped here, so equal counts mean nothing matched and the file can stay
    // untouched. Moving the strings out leaves the old vector's size as it was.
    if (kept.size() == content->lines.size()) return;
    content->lines = std::move(kept);
    writeLines(file, *content);
}

}  // namespace tarnu
