#include "TarnuCore/Platform/AppGroupContainer.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "TarnuCore/Platform/DataHome.h"

namespace tarnu {
namespace {

std::optional<std::filesystem::path> fromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> homeFolder() {
    if (auto home = fromEnvironment("HOME")) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        !*found->pw_dir)
        return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> dataHome() {
    if (auto data = fromEnvironment("XDG_DATA_HOME"); data && data->is_absolute()) return data;
    if (auto home = homeFolder()) return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> AppGroupContainer::location() {
    if (auto explicitContainer = fromEnvironment("TARNU_CONTAINER"))
        return std::filesystem::absolute(*explicitContainer);
    if (auto data = dataHome()) return *data / "tarnu";
    return std::nullopt;
}

std::optional<std::filesystem::path> sharedContainerURL() {
    auto container = AppGroupContainer::location();
    if (!container) return std::nullopt;
    // Every path of a drive's folder comes through here, several times for
    // each file a program creates: the container made once is only looked
    // at again (one stat), not made level by level each time.
    static std::mutex madeLock;
    static std::filesystem::path made;  // guarded by madeLock
    struct stat info {};
    {
        std::lock_guard guard(madeLock);
        if (made == *container && ::stat(container->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return container;
    }
    // Each missing level is made private; levels that exist keep their mode.
    std::filesystem::path partial;
    for (const auto& part : container->lexically_normal()) {
        partial /= part;
        if (part.empty() || part == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    }
    if (::stat(container->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    std::lock_guard guard(madeLock);
    made = *container;
    return container;
}

}  // namespace tarnu
