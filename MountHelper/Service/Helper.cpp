/*
 * Makes and removes mount point folders under the root for one user, answering with nothing on
 * success or a readable message. A request goes from handle to a public method, which checks a
 * name if one was given, lets prepare or remove do the work and logs the outcome. Both consult the
 * mount table first and then work through a descriptor of the root. The settings are held by
 * reference and must outlive the helper.
 */
#include "MountHelper/Service/Helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "TarnuCore/Platform/UnifiedLog.h"
#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu {

namespace {

constexpr mode_t mountPointMode = 0755;

const UnifiedLog& helperLog() {
    // A local static is initialised once even when several connection threads get here together.
    static const UnifiedLog log("helper");
    return log;
}

std::string errorText(int error) { return std::system_category().message(error); }

std::string resultText(const std::optional<std::string>& result) { return result ? *result : "ok"; }

// The root, made when missing and never followed when it is a link.
UniqueFd openRoot(const std::filesystem::path& root, bool create, int& error) {
    // An existing root is fine. If something other than a folder has that name, mkdir also says
    // EEXIST, and the open below refuses it.
    if (create && ::mkdir(root.c_str(), mountPointMode) != 0 && errno != EEXIST) {
        error = errno;
        return {};
    }
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) error = errno;
    return fd;
}

// Empty only when the listing works and holds nothing but "." and "..".
bool isEmptyFolder(int root, const std::string& name) {
    int fd = ::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // From here the stream owns the descriptor and closedir closes it; it is closed by hand only
    // when fdopendir fails.
    DIR* folder = ::fdopendir(fd);
    if (!folder) {
        ::close(fd);
        return false;
    }
    bool empty = true;
    // A null from readdir means either the end or an error, and errno alone tells them apart, so
    // it has to be zero before the loop.
    errno = 0;
    while (const dirent* entry = ::readdir(folder)) {
        std::string_view entryName = entry->d_name;
        if (entryName != "." && entryName != "..") {
            empty = false;
            break;
        }
    }
    // A listing that broke off proves nothing, so the folder counts as not empty and isn't handed
    // over.
    if (empty && errno != 0) empty = false;
    ::closedir(folder);
    return empty;
}

}  // namespace

std::optional<std::string> Helper::prepareMountPoint() {
    // The main drive's name is a constant, so it goes to prepare without the volumePath check that
    // names from a request need.
    auto result = prepare(std::string(mainVolumeName));
    helperLog().info(fmt::format("prepare for uid {}: {}", uid_, resultText(result)));
    return result;
}

std::optional<std::string> Helper::removeMountPoint() {
    auto result = remove(std::string(mainVolumeName));
    helperLog().info(fmt::format("remove for uid {}: {}", uid_, resultText(result)));
    return result;
}

std::optional<std::string> Helper::prepareMountPoint(const std::string& name) {
    auto path = volumePath(settings_.root, name);
    if (!path) return fmt::format("that name can't be a folder in {}", settings_.root.string());
    auto result = prepare(name);
    helperLog().info(fmt::format("prepare {} for uid {}: {}", path->string(), uid_, resultText(result)));
    return result;
}

std::optional<std::string> Helper::removeMountPoint(const std::string& name) {
    auto path = volumePath(settings_.root, name);
    if (!path) return fmt::format("that name can't be a folder in {}", settings_.root.string());
    auto result = remove(name);
    helperLog().info(fmt::format("remove {} for uid {}: {}", path->string(), uid_, resultText(result)));
    return result;
}

std::optional<std::string> Helper::handle(const MountHelperRequest& request) {
    bool prepareRequest = request.operation == MountHelperRequest::Operation::prepare;
    if (!request.name) return prepareRequest ? prepareMountPoint() : removeMountPoint();
    return prepareRequest ? prepareMountPoint(*request.name) : removeMountPoint(*request.name);
}

std::optional<std::string> Helper::prepare(const std::string& name) {
    const std::string path = (settings_.root / name).string();
    // Further down, owner 0 marks a folder not yet given to anyone, a meaning that would clash
    // with a peer whose uid is 0.
    if (uid_ == 0) return "refusing to prepare a mount point for root";

    // The mount table comes first: root cannot even look at another user's
    // FUSE volume (no allow_other), so an lstat would only say EACCES.
    if (auto mounted = mountAt(settings_.mountTable(), path)) {
        // The user's own volume already being mounted counts as done, so repeating the request
        // does no harm. Another type or another owner at the same path is refused.
        if (mounted->type == tarnuMountType && mounted->owner == uid_) return std::nullopt;
        return fmt::format("another volume is mounted at {}", path);
    }

    int error = 0;
    UniqueFd root = openRoot(settings_.root, true, error);
    if (!root) return fmt::format("lstat {}: {}", path, errorText(error));

    struct stat info {};
    if (::fstatat(root.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return fmt::format("lstat {}: {}", path, errorText(errno));
        // A folder made here belongs to root and goes on to the hand-over below, like an empty one
        // that was found. The umask may narrow the mode given here, which the later fchmod makes
        // exact.
        if (::mkdirat(root.get(), name.c_str(), mountPointMode) != 0)
            return fmt::format("mkdir {}: {}", path, errorText(errno));
    } else if (!S_ISDIR(info.st_mode)) {
        return fmt::format("{} exists and isn't a folder", path);
    } else if (info.st_uid == uid_) {
        // A folder that is the user's already is left as it is, whatever it holds.
        return std::nullopt;
    } else if (info.st_uid != 0) {
        return fmt::format("{} belongs to another user", path);
    } else if (!isEmptyFolder(root.get(), name)) {
        // An empty folder of root's may be taken over, such as one left when an earlier run ended
        // between mkdirat and fchown. One with contents stays root's.
        return fmt::format("{} isn't empty", path);
    }

    // The entry could have changed since fstatat, so the flags again insist on a real folder and
    // not a link.
    UniqueFd folder(::openat(root.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return fmt::format("open {}: {}", path, errorText(errno));
    if (::fchown(folder.get(), uid_, gid_) != 0 || ::fchmod(folder.get(), mountPointMode) != 0)
        return fmt::format("chown {}: {}", path, errorText(errno));
    return std::nullopt;
}

std::optional<std::string> Helper::remove(const std::string& name) {
    const std::string path = (settings_.root / name).string();
    // As in prepare, the table is read before the path is looked at.
    if (mountAt(settings_.mountTable(), path)) return fmt::format("{} is still mounted", path);

    int error = 0;
    // Nothing is created on this path. A missing root, like a missing entry further down, means
    // there is nothing left to remove and counts as success.
    UniqueFd root = openRoot(settings_.root, false, error);
    if (!root) {
        if (error == ENOENT) return std::nullopt;
        return fmt::format("lstat {}: {}", path, errorText(error));
    }
    struct stat info {};
    if (::fstatat(root.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return fmt::format("lstat {}: {}", path, errorText(errno));
    }
    if (!S_ISDIR(info.st_mode)) return fmt::format("{} isn't a folder", path);
    // Only a folder handed to this user qualifies; one still owned by root is refused too.
    if (info.st_uid != uid_) return fmt::format("{} isn't yours to remove", path);
    // AT_REMOVEDIR makes this an rmdir, which fails on a folder that isn't empty, so a user's
    // files are never deleted along with it.
    if (::unlinkat(root.get(), name.c_str(), AT_REMOVEDIR) != 0)
        return fmt::format("rmdir {}: {}", path, errorText(errno));
    return std::nullopt;
}

}  // namespace tarnu
