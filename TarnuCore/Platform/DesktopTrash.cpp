#include "TarnuCore/Platform/DesktopTrash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "TarnuCore/Platform/DataHome.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu::DesktopTrash {

namespace fs = std::filesystem;

namespace {

std::error_code errnoCode(int value) { return {value, std::generic_category()}; }

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// One Trash: its `files` and `info` folders open, and how an original's path
// is written there (whole, or from the top folder of its file system).
struct Place {
    UniqueFd files;
    UniqueFd info;
    fs::path top;  // empty: the home Trash, whose paths are absolute
};

bool openParts(int trash, Place& place, std::error_code& error) {
    place.files = openDirectoryAt(trash, "files", true, 0700, error);
    if (!place.files) return false;
    place.info = openDirectoryAt(trash, "info", true, 0700, error);
    return static_cast<bool>(place.info);
}

// The home Trash, made (0700) where it is missing.
std::optional<Place> homePlace(std::error_code& error) {
    auto trash = homeTrash();
    if (!trash) {
        error = errnoCode(ENOENT);
        return std::nullopt;
    }
    if ((error = makePrivateFolders(*trash))) return std::nullopt;
    // The person's own data folder may be a link to another disk.
    const fs::path real = fs::canonical(*trash, error);
    if (error) return std::nullopt;
    UniqueFd folder = openDirectory(real, error);
    Place place;
    if (!folder || !openParts(folder.get(), place, error)) return std::nullopt;
    return place;
}

// The top folder of the file system `device` that holds `folder`.
fs::path topFolder(fs::path folder, dev_t device) {
    while (folder.has_relative_path()) {
        struct stat info {};
        const fs::path parent = folder.parent_path();
        if (::stat(parent.c_str(), &info) != 0 || info.st_dev != device) break;
        folder = parent;
    }
    return folder;
}

// The top folder's `.Trash/<uid>` when an administrator made `.Trash` a
// sticky folder that is no link, else `.Trash-<uid>` of this user's own.
std::optional<Place> topPlace(const fs::path& top, std::error_code& error) {
    std::error_code ignored;
    UniqueFd root = openDirectory(top, error);
    if (!root) return std::nullopt;
    const std::string uid = std::to_string(::getuid());
    Place place;
    place.top = top;
    struct stat info {};
    if (::fstatat(root.get(), ".Trash", &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) &&
        (info.st_mode & S_ISVTX)) {
        UniqueFd shared = openDirectoryAt(root.get(), ".Trash", false, 0, ignored);
        UniqueFd own = shared ? openDirectoryAt(shared.get(), uid, true, 0700, ignored) : UniqueFd();
        if (own && ::fstat(own.get(), &info) == 0 && info.st_uid == ::getuid() && openParts(own.get(), place, ignored))
            return place;
    }
    UniqueFd own = openDirectoryAt(root.get(), ".Trash-" + uid, true, 0700, error);
    if (!own) return std::nullopt;
    if (::fstat(own.get(), &info) != 0 || info.st_uid != ::getuid()) {
        error = errnoCode(EPERM);
        return std::nullopt;
    }
    if (!openParts(own.get(), place, error)) return std::nullopt;
    return place;
}

std::string localDate(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[32];
    const auto length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return std::string(text, length);
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// "name", then "name.2", "name.3", ... the way file managers number them.
std::string candidate(const std::string& name, int n) { return n == 1 ? name : name + "." + std::to_string(n); }

}  // namespace

std::optional<fs::path> homeTrash() {
    auto data = dataHome();
    if (!data) return std::nullopt;
    return *data / "Trash";
}

std::string escapedPath(std::string_view path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (isUnreserved(byte) || c == '/') {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        }
    }
    return out;
}

std::string unescapedPath(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size()) {
            const int high = hexValue(value[i + 1]), low = hexValue(value[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += value[i];
    }
    return out;
}

std::error_code moveToTrash(const fs::path& given, std::chrono::system_clock::time_point deleted) {
    std::error_code error;
    const fs::path absolute = fs::absolute(given, error).lexically_normal();
    if (error) return error;
    const std::string name = absolute.filename().string();
    if (!isSafePathComponent(name)) return errnoCode(EINVAL);
    // The folder as it really is, so that the recorded place outlives a link
    // on the way and the top folder is the file system's own.
    const fs::path file = fs::canonical(absolute.parent_path(), error) / name;
    if (error) return error;
    UniqueFd parent = openDirectory(file.parent_path(), error);
    if (!parent) return error;
    struct stat original {};
    if (::fstatat(parent.get(), name.c_str(), &original, AT_SYMLINK_NOFOLLOW) != 0) return errnoCode(errno);

    // The home Trash when it shares the file's file system; a rename cannot
    // leave one, and a copy of a large original is no move.
    std::optional<Place> place = homePlace(error);
    struct stat home {};
    if (!place || ::fstat(place->files.get(), &home) != 0 || home.st_dev != original.st_dev) {
        const fs::path top = topFolder(file.parent_path(), original.st_dev);
        place = topPlace(top, error);
        if (!place || ::fstat(place->files.get(), &home) != 0 || home.st_dev != original.st_dev)
            return errnoCode(EXDEV);
    }
    const fs::path recorded = place->top.empty() ? file : file.lexically_relative(place->top);
    const std::string info =
        "[Trash Info]\nPath=" + escapedPath(recorded.string()) + "\nDeletionDate=" + localDate(deleted) + "\n";

    for (int n = 1; n < 100'000; ++n) {
        const std::string trashed = candidate(name, n);
        const std::string infoName = trashed + ".trashinfo";
        UniqueFd out = openAt(place->info.get(), infoName, O_WRONLY | O_CREAT | O_EXCL, 0600, error);
        if (!out) {
            if (error == std::errc::file_exists) continue;
            return error;
        }
        struct stat taken {};
        if (::fstatat(place->files.get(), trashed.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
            // A leftover without its info file: its name stays taken.
            out.reset();
            removeAt(place->info.get(), infoName);
            continue;
        }
        if (!writeAll(out.get(), info) || ::fsync(out.get()) != 0 || ::close(out.release()) != 0) {
            const int failed = errno;
            removeAt(place->info.get(), infoName);
            return errnoCode(failed);
        }
        error = renameAt(parent.get(), name, place->files.get(), trashed, false);
        if (!error) return {};
        removeAt(place->info.get(), infoName);
        if (error != std::errc::file_exists) return error;
    }
    return errnoCode(EEXIST);
}

}  // namespace tarnu::DesktopTrash
