#include "Tarnu/Mounting/MountLog.h"

#include <fcntl.h>
#include <unistd.h>

#include "Tarnu/Mounting/MounterState.h"
#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Store/StoreJSON.h"
#include "TarnuCore/Platform/ISO8601.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu {

namespace {

std::string withoutTrailingSlash(std::string path) {
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::optional<std::filesystem::path> MountLog::url() {
    auto folder = sharedDriveFolder();
    if (!folder) return std::nullopt;
    return *folder / "mount.log";
}

void MountLog::log(std::string_view message, std::chrono::system_clock::time_point now) {
    auto file = url();
    if (!file) return;
    StoreFiles::makeFolder(file->parent_path());
    std::string line = wholeSecondISO8601(now);
    line += ' ';
    line += message;
    line += '\n';
    // One write of an O_APPEND file: lines never interleave, and the file is
    // made by its first line. Only a regular file is written: a FIFO in its
    // place would hold the writer.
    std::error_code error;
    UniqueFd fd = openRegular(*file, O_WRONLY | O_APPEND | O_CREAT, 0600, error);
    if (!fd) return;
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t written = ::write(fd.get(), rest.data(), rest.size());
        if (written <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string standardisedPath(const std::filesystem::path& path) {
    return withoutTrailingSlash(path.lexically_normal().string());
}

std::string displayPath(const std::filesystem::path& path) {
    std::string text = withoutTrailingSlash(path.string());
    std::string home = withoutTrailingSlash(homeFolder().string());
    if (text.size() > home.size() && text.compare(0, home.size(), home) == 0 && text[home.size()] == '/')
        return "~" + text.substr(home.size());
    return text;
}

}  // namespace tarnu
