#include "TarnuCore/Catalog/NameCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu::NameCache {

namespace {

// The components of a relative path; nothing when any of them is not a
// single safe entry name (which also refuses leading, trailing and doubled '/').
std::optional<std::vector<std::string_view>> components(std::string_view path) {
    std::vector<std::string_view> parts;
    if (path.empty()) return parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::string_view part =
            path.substr(start, slash == std::string_view::npos ? path.size() - start : slash - start);
        if (!isSafePathComponent(part)) return std::nullopt;
        parts.push_back(part);
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

// Opens the volume's root. The root is the mount point the caller chose, so a
// symbolic link there is followed; below it none is.
UniqueFd openRoot(const std::filesystem::path& root) {
    return UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Opens the folder reached by `parts` below the open folder `root`, never
// following a symbolic link on the way.
UniqueFd openFolder(int root, const std::vector<std::string_view>& parts) {
    UniqueFd folder(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::error_code error;
    for (std::string_view part : parts) {
        if (!folder) break;
        folder = openDirectoryAt(folder.get(), part, /*create=*/false, 0, error);
    }
    return folder;
}

std::optional<std::vector<std::string>> listFolder(int folder) {
    // A descriptor of its own: readdir moves the offset and closedir closes it.
    int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

std::size_t depth(std::string_view path) {
    std::size_t pieces = 0;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) ++pieces;
        start = slash + 1;
    }
    return pieces;
}

}  // namespace

std::vector<OldName> oldNames(const std::vector<Change>& changes, const PathOf& pathOf) {
    std::vector<OldName> names;
    for (const Change& change : changes) {
        const Entry* old = nullptr;
        if (change.kind == Change::Kind::remove) {
            old = change.expected ? &*change.expected : &change.item;
        } else {
            if (!change.expected) continue;
            old = &*change.expected;
            if (composedForm(old->name) == composedForm(change.item.name) && old->parentId == change.item.parentId)
                continue;
        }
        if (!isSafePathComponent(old->name)) continue;
        std::string parentPath = old->parentId ? pathOf(*old->parentId) : std::string();
        names.push_back({parentPath.empty() ? old->name : parentPath + "/" + old->name, old->folder});
    }
    std::stable_sort(names.begin(), names.end(),
                     [](const OldName& a, const OldName& b) { return depth(a.path) > depth(b.path); });
    return names;
}

std::vector<std::string> folders(const std::vector<Change>& changes, const PathOf& pathOf) {
    std::set<std::optional<UUID>> parents;
    for (const Change& change : changes) {
        parents.insert(change.item.parentId);
        if (change.kind == Change::Kind::update && change.expected) parents.insert(change.expected->parentId);
    }
    for (const Change& change : changes) {
        if (change.kind == Change::Kind::remove && change.item.folder) parents.erase(change.item.id);
    }
    std::vector<std::pair<std::string, std::string>> paths;  // composed form, path
    for (const auto& parent : parents) {
        std::string path = parent ? pathOf(*parent) : std::string();
        paths.emplace_back(composedForm(path), std::move(path));
    }
    std::stable_sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    paths.erase(
        std::unique(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
        paths.end());
    std::vector<std::string> out;
    for (auto& [key, path] : paths) out.push_back(std::move(path));
    return out;
}

void forgetRemovedNames(const std::vector<OldName>& names, const std::filesystem::path& root) {
    forgetRemovedNames(names, root, listFolder);
}

void forgetRemovedNames(const std::vector<OldName>& names, const std::filesystem::path& root, const ListFolder& list) {
    UniqueFd rootFolder = openRoot(root);
    if (!rootFolder) return;
    for (const OldName& old : names) {
        auto parts = components(old.path);
        if (!parts || parts->empty()) continue;
        const std::string name(parts->back());
        parts->pop_back();

        UniqueFd parent = openFolder(rootFolder.get(), *parts);
        if (!parent) continue;
        auto listed = list(parent.get());
        if (!listed) continue;
        const std::string wanted = composedForm(name);
        if (std::any_of(listed->begin(), listed->end(),
                        [&](const std::string& n) { return composedForm(n) == wanted; })) {
            continue;  // a new or moved entry took the name again
        }
        // The check and the removal are not atomic: an entry of this name that
        // appears in between would be removed. Both work on the same folder
        // descriptor, so at worst that one entry is affected, never anything
        // outside the folder.
        struct stat info;
        if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        removeAt(parent.get(), name, old.folder);
    }
}

bool forgetMissingNames(const std::filesystem::path& root, std::string_view folderPath) {
    auto parts = components(folderPath);
    if (!parts) return false;
    UniqueFd rootFolder = openRoot(root);
    if (!rootFolder) return false;
    UniqueFd folder = openFolder(rootFolder.get(), *parts);
    if (!folder) return false;
    removeAt(folder.get(), probeName);
    std::error_code error;
    UniqueFd created = openAt(folder.get(), probeName, O_WRONLY | O_CREAT | O_EXCL, 0600, error);
    if (!created) return false;
    created.reset();
    removeAt(folder.get(), probeName);
    return true;
}

}  // namespace tarnu::NameCache
