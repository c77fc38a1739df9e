/*
 * Turns untrusted names into paths or open descriptors without letting them leave the folder they
 * were meant for. Two layers do this: a lexical one, where a single-component rule underlies the
 * joins, and a descriptor-relative one, which applies that rule before each system call and adds
 * kernel flags against symbolic links. openDirectory and makePrivateFolders take whole paths and
 * check no components, so their argument must already be trusted. Failures come back as error
 * codes or empty results, and a refused name gives EINVAL without reaching the kernel.
 */
#include "TarnuCore/Platform/PathSafety.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace tarnu {
namespace {

// Reads errno, so it must run straight after the failed call, before another call can overwrite
// it.
std::error_code lastError() { return {errno, std::generic_category()}; }

std::error_code refused() { return std::make_error_code(std::errc::invalid_argument); }

}  // namespace

bool isSafePathComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<std::filesystem::path> containedJoin(const std::filesystem::path& root,
                                                   std::initializer_list<std::string_view> components) {
    // With an empty root, joining "a" would give the relative path "a", which depends on the
    // working directory.
    if (root.empty()) return std::nullopt;
    std::filesystem::path result = root;
    for (auto component : components) {
        if (!isSafePathComponent(component)) return std::nullopt;
        // The check has to come first: appending an absolute component replaces the whole path, so
        // "/srv" joined with "/etc" would become "/etc".
        result /= std::filesystem::path(std::string(component));
    }
    // Safe components cannot climb, but the check stays as the last word in
    // case the rules above are ever loosened.
    auto base = root.lexically_normal();
    auto joined = result.lexically_normal();
    auto relative = joined.lexically_relative(base);
    // For root "/srv/t", "/srv/t/a" gives "a" and passes, while "/srv/x" would give "../x" and be
    // refused.
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    // The normalised forms serve only the check; the caller gets the root as it was spelled, since
    // removing ".." lexically can name another folder when links are involved.
    return result;
}

std::optional<std::filesystem::path> containedJoinPath(const std::filesystem::path& root, std::string_view path) {
    std::filesystem::path joined = root;
    std::size_t start = 0;
    // The bound is inclusive so that an empty last component is still checked. For "a/" the second
    // round starts at 2, the size, finds an empty name and refuses it; for "a/b" the start ends at
    // 4 and the loop stops.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto next = containedJoin(joined, {path.substr(start, end - start)});
        if (!next) return std::nullopt;
        joined = std::move(*next);
        start = end + 1;
    }
    return joined;
}

std::error_code makePrivateFolders(const std::filesystem::path& folder) {
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) return {};
    // Recurses up to the nearest existing folder, then creates downwards as the calls return; the
    // first failure stops the rest.
    if (folder.has_parent_path() && folder.parent_path() != folder)
        if (auto parent = makePrivateFolders(folder.parent_path())) return parent;
    if (::mkdir(folder.c_str(), 0700) != 0) {
        // Another process may have made the folder since the check above, which counts as success;
        // a file of that name does not.
        if (errno == EEXIST && std::filesystem::is_directory(folder, error)) return {};
        return {errno, std::generic_category()};
    }
    ::chmod(folder.c_str(), 0700);
    return {};
}

UniqueFd openDirectory(const std::filesystem::path& path, std::error_code& error) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    error = fd ? std::error_code() : lastError();
    return fd;
}

UniqueFd openDirectoryAt(int directory, std::string_view name, bool create, mode_t mode, std::error_code& error) {
    if (!isSafePathComponent(name)) {
        error = refused();
        return {};
    }
    std::string n(name);
    // An existing entry is accepted here whatever its type and keeps its own mode; the open below
    // then refuses it if it is a link or not a folder.
    if (create && ::mkdirat(directory, n.c_str(), mode) != 0 && errno != EEXIST) {
        error = lastError();
        return {};
    }
    UniqueFd fd(::openat(directory, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    error = fd ? std::error_code() : lastError();
    return fd;
}

UniqueFd openAt(int directory, std::string_view name, int flags, mode_t mode, std::error_code& error) {
    if (!isSafePathComponent(name)) {
        error = refused();
        return {};
    }
    UniqueFd fd(::openat(directory, std::string(name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    error = fd ? std::error_code() : lastError();
    return fd;
}

UniqueFd openBeneath(int root, std::string_view path, int flags, mode_t mode, std::error_code& error) {
    // Only the verdict of the join matters, so "/" stands in for the real root. A path of 4095
    // bytes still passes, leaving room for the closing NUL within 4096.
    if (!containedJoinPath("/", path) || path.size() >= maxPathBytes) {
        error = refused();
        return {};
    }
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    // Links in the middle of the path are still followed as long as they stay beneath the root;
    // O_NOFOLLOW covers only the last component.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const std::string text(path);
    // glibc 2.36 has no wrapper for openat2.
    UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, root, text.c_str(), &how, sizeof how)));
    error = fd ? std::error_code() : lastError();
    return fd;
}

UniqueFd openRegularAt(int directory, std::string_view name, int flags, mode_t mode, std::error_code& error) {
    // Without O_NONBLOCK the open of a FIFO waits for a writer that may never
    // come; with it the open returns at once and the check below refuses it.
    UniqueFd fd = openAt(directory, name, flags | O_NONBLOCK, mode, error);
    if (!fd) return fd;
    // Examines the opened descriptor, not the name, so swapping the entry afterwards cannot change
    // the answer.
    if (auto refusal = regularFileCheck(fd.get())) {
        error = refusal;
        return {};
    }
    // O_NONBLOCK stays: a regular file's reads and writes ignore it.
    return fd;
}

UniqueFd openRegular(const std::filesystem::path& path, int flags, mode_t mode, std::error_code& error) {
    auto parent = path.parent_path();
    // A bare "a.txt" has no parent part and means the working directory.
    if (parent.empty()) parent = ".";
    // Links in the parent path are followed here. A path ending in '/' has an empty filename,
    // which openAt refuses.
    UniqueFd directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) {
        error = lastError();
        return {};
    }
    return openRegularAt(directory.get(), path.filename().string(), flags, mode, error);
}

std::error_code regularFileCheck(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return lastError();
    if (S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::is_a_directory);
    if (!S_ISREG(info.st_mode)) return std::make_error_code(std::errc::invalid_argument);
    return {};
}

std::vector<std::string> listNames(int directory) {
    std::vector<std::string> names;
    // Opening "." gives a separate read position, which a dup would share with the caller's
    // descriptor, so each listing starts from the beginning. Once fdopendir succeeds, the stream
    // owns this descriptor and closedir closes it.
    int copy = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return names;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return names;
    }
    while (auto* item = ::readdir(listing)) {
        std::string_view name = item->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

std::error_code removeAt(int directory, std::string_view name, bool isDirectory) {
    if (!isSafePathComponent(name)) return refused();
    // The flag must match the entry: without it a folder is not removed, and with it a file fails
    // with ENOTDIR.
    if (::unlinkat(directory, std::string(name).c_str(), isDirectory ? AT_REMOVEDIR : 0) != 0) return lastError();
    return {};
}

std::error_code renameAt(int fromDirectory, std::string_view from, int toDirectory, std::string_view to, bool replace) {
    if (!isSafePathComponent(from) || !isSafePathComponent(to)) return refused();
    // The kernel tests for an existing target and renames in one step, so no other process can
    // create it in between, as it could after a separate check.
    if (::renameat2(fromDirectory, std::string(from).c_str(), toDirectory, std::string(to).c_str(),
                    replace ? 0 : RENAME_NOREPLACE) != 0)
        return lastError();
    return {};
}

}  // namespace tarnu
