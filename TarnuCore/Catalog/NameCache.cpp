#include "TarnuCore/Catalog/NameCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>

namespace tarnu::NameCache {

namespace {

// Canonical composition (NFC), so that a name stored decomposed and the same
// name listed precomposed compare equal. Ill-formed UTF-8 is compared as it is.
std::string composed(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    icu::UnicodeString result = nfc->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    result.toUTF8String(out);
    return out;
}

// One entry name inside a folder: not empty, not "." or "..", no '/' or NUL.
bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The components of a relative path; nothing when any of them is not a
// plain name (which also refuses leading, trailing and doubled '/').
std::optional<std::vector<std::string_view>> components(std::string_view path) {
    std::vector<std::string_view> parts;
    if (path.empty()) return parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::string_view part =
            path.substr(start, slash == std::string_view::npos ? path.size() - start : slash - start);
        if (!isPlainName(part)) return std::nullopt;
        parts.push_back(part);
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

// Opens the folder reached by `parts` below the open folder `root`, never
// following a symbolic link on the way.
Descriptor openFolder(int root, const std::vector<std::string_view>& parts) {
    Descriptor folder(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::string_view part : parts) {
        if (!folder) break;
        std::string name(part);
        folder = Descriptor(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
            if (composed(old->name) == composed(change.item.name) && old->parentId == change.item.parentId) continue;
        }
        if (!isPlainName(old->name)) continue;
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
        paths.emplace_back(composed(path), std::move(path));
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
    Descriptor rootFolder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFolder) return;
    for (const OldName& old : names) {
        auto parts = components(old.path);
        if (!parts || parts->empty()) continue;
        const std::string name(parts->back());
        parts->pop_back();

        Descriptor parent = openFolder(rootFolder.get(), *parts);
        if (!parent) continue;
        auto listed = list(parent.get());
        if (!listed) continue;
        const std::string wanted = composed(name);
        if (std::any_of(listed->begin(), listed->end(), [&](const std::string& n) { return composed(n) == wanted; })) {
            continue;  // a new or moved entry took the name again
        }
        // The check and the removal are not atomic: an entry of this name that
        // appears in between would be removed. Both work on the same folder
        // descriptor, so at worst that one entry is affected, never anything
        // outside the folder.
        struct stat info;
        if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        ::unlinkat(parent.get(), name.c_str(), old.folder ? AT_REMOVEDIR : 0);
    }
}

bool forgetMissingNames(const std::filesystem::path& root, std::string_view folderPath) {
    auto parts = components(folderPath);
    if (!parts) return false;
    Descriptor rootFolder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFolder) return false;
    Descriptor folder = openFolder(rootFolder.get(), *parts);
    if (!folder) return false;
    const std::string probe(probeName);
    ::unlinkat(folder.get(), probe.c_str(), 0);
    Descriptor created(
        ::openat(folder.get(), probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!created) return false;
    created = Descriptor();
    ::unlinkat(folder.get(), probe.c_str(), 0);
    return true;
}

}  // namespace tarnu::NameCache
