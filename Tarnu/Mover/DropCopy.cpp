#include "Tarnu/Mover/DropCopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "Tarnu/Mover/Mover.h"
#include "TarnuCore/Platform/PathSafety.h"

namespace tarnu::DropCopy {
namespace {

constexpr std::size_t copyBlock = 1 << 20;
// Numbered names tried before a folder is taken to be full of them.
constexpr int maxNumber = 100'000;

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t wrote = ::write(fd, data, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        data += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return true;
}

// Copies the open regular file `input` into the new file `output`.
bool copyBytes(int input, UniqueFd output, const std::stop_token& stop) {
    std::vector<std::uint8_t> buffer(copyBlock);
    for (;;) {
        if (stop.stop_requested()) return false;
        const ssize_t got = ::read(input, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        if (!writeAll(output.get(), buffer.data(), static_cast<std::size_t>(got))) return false;
    }
    // The volume stages a file on its last close: a failed close is a failed copy.
    return ::close(output.release()) == 0;
}

bool copyFolder(int source, int target, int depth, const std::stop_token& stop);

// Copies the entry `name` of the folder `source` into the folder `target`
// under the same name, which must be free.
bool copyEntry(int source, const std::string& name, int target, int depth, const std::stop_token& stop) {
    struct stat info {};
    if (::fstatat(source, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    std::error_code error;
    if (S_ISREG(info.st_mode)) {
        UniqueFd input = openRegularAt(source, name, O_RDONLY, 0, error);
        if (!input) return false;
        UniqueFd output = openAt(target, name, O_WRONLY | O_CREAT | O_EXCL, 0644, error);
        return output && copyBytes(input.get(), std::move(output), stop);
    }
    if (S_ISDIR(info.st_mode)) {
        if (depth >= maxDepth) return false;
        UniqueFd inner = openDirectoryAt(source, name, false, 0, error);
        if (!inner) return false;
        if (::mkdirat(target, name.c_str(), 0755) != 0) return false;
        UniqueFd made = openDirectoryAt(target, name, false, 0, error);
        return made && copyFolder(inner.get(), made.get(), depth + 1, stop);
    }
    // Links, FIFOs, sockets and devices: the volume keeps none of them.
    return false;
}

bool copyFolder(int source, int target, int depth, const std::stop_token& stop) {
    for (const auto& name : listNames(source)) {
        if (stop.stop_requested()) return false;
        if (!copyEntry(source, name, target, depth, stop)) return false;
    }
    return true;
}

// The item's own name: its last component, trailing slashes aside.
std::string itemName(const std::filesystem::path& item) {
    std::string text = item.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return std::filesystem::path(text).filename().string();
}

// Copies one dropped item into `target` under its name or the first free
// numbered variant; the name taken, or nothing on failure.
std::optional<std::string> copyItem(const std::filesystem::path& item, int target, const std::stop_token& stop) {
    const std::string wanted = itemName(item);
    if (!isSafePathComponent(wanted)) return std::nullopt;
    struct stat info {};
    if (::lstat(item.c_str(), &info) != 0) return std::nullopt;
    std::error_code error;
    if (S_ISREG(info.st_mode)) {
        UniqueFd input = openRegular(item, O_RDONLY, 0, error);
        if (!input) return std::nullopt;
        for (int n = 1; n < maxNumber; ++n) {
            const std::string name = n == 1 ? wanted : Mover::numberedName(wanted, n);
            UniqueFd output = openAt(target, name, O_WRONLY | O_CREAT | O_EXCL, 0644, error);
            if (output) return copyBytes(input.get(), std::move(output), stop) ? std::optional(name) : std::nullopt;
            if (error != std::errc::file_exists) return std::nullopt;
        }
        return std::nullopt;
    }
    if (S_ISDIR(info.st_mode)) {
        UniqueFd source = openDirectory(item, error);
        if (!source) return std::nullopt;
        for (int n = 1; n < maxNumber; ++n) {
            const std::string name = n == 1 ? wanted : Mover::numberedName(wanted, n);
            if (::mkdirat(target, name.c_str(), 0755) != 0) {
                if (errno == EEXIST) continue;
                return std::nullopt;
            }
            UniqueFd made = openDirectoryAt(target, name, false, 0, error);
            return made && copyFolder(source.get(), made.get(), 1, stop) ? std::optional(name) : std::nullopt;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

Outcome copyItems(const std::vector<std::filesystem::path>& items, const std::filesystem::path& root,
                  const std::string& folderPath, std::stop_token stop) {
    std::error_code error;
    UniqueFd top = openDirectory(root, error);
    if (!top) return {Outcome::Kind::gone, {}, {}};
    UniqueFd destination =
        folderPath.empty() ? std::move(top) : openBeneath(top.get(), folderPath, O_RDONLY | O_DIRECTORY, 0, error);
    if (!destination) return {Outcome::Kind::gone, {}, {}};
    Outcome outcome;
    for (const auto& item : items) {
        auto name = copyItem(item, destination.get(), stop);
        if (!name) return {Outcome::Kind::failed, "Couldn't add " + itemName(item), std::move(outcome.names)};
        outcome.names.push_back(std::move(*name));
    }
    return outcome;
}

}  // namespace tarnu::DropCopy
