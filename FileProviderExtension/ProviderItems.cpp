/*
 * Turns a configuration and the MIME database into the provider's answers. Glob lines are parsed
 * into two extension tables, one matched as written and one in lower case, and a file name is
 * reduced to its last extension and looked up in both. The item functions then build plain values
 * from fixed identifiers, the configuration and that type. Nothing here keeps state between calls:
 * the tables and the optional configuration are passed in, and an unknown identifier comes back as
 * an error value, not an exception.
 */
#include "FileProviderExtension/ProviderItems.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarnu {

namespace {

// Folds ASCII A to Z only, whatever the locale, so the bytes of a UTF-8 extension pass through
// unchanged. Keys and lookups must both go through it to meet.
std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

// Yields at least one field, empty ones included: "50:video/mp4:*.mp4" gives three. The views
// point into the caller's text and must not outlive it.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto colon = line.find(':', start);
        out.push_back(line.substr(start, colon == std::string_view::npos ? line.npos : colon - start));
        if (colon == std::string_view::npos) return out;
        start = colon + 1;
    }
}

}  // namespace

void MimeTypes::add(std::string extension, std::string type, int weight, bool caseSensitive) {
    auto& table = caseSensitive ? exact_ : folded_;
    if (!caseSensitive) extension = lowered(extension);
    // The type is copied here, not moved, because the next line may still need it to replace an
    // existing entry.
    auto [at, inserted] = table.try_emplace(std::move(extension), weight, type);
    if (!inserted && weight > at->second.first) at->second = {weight, std::move(type)};
}

MimeTypes MimeTypes::fromGlobs(std::string_view text) {
    MimeTypes types;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        auto parts = fields(line);
        if (parts.size() < 3) continue;
        const auto glob = parts[2];
        // At least one character must follow "*.", so a bare "*." is no extension.
        if (glob.size() < 3 || !glob.starts_with("*.")) continue;
        const auto extension = glob.substr(2);
        // An inner dot rules out globs such as "*.tar.gz": lookups carry only the text after the
        // last dot, so such a key could never match.
        if (extension.find_first_of("*?[.") != std::string_view::npos) continue;
        const std::string weightText(parts[0]);
        char* stop = nullptr;
        const long weight = std::strtol(weightText.c_str(), &stop, 10);
        // Accepts a weight only if strtol used up the whole field; "50x" stops at the x and the
        // line is dropped. The empty field needs its own test, since there the stop is already at
        // the end.
        if (weightText.empty() || *stop != '\0') continue;
        bool caseSensitive = false;
        if (parts.size() > 3) {
            std::string flags(parts[3]);
            std::stringstream list(flags);
            for (std::string flag; std::getline(list, flag, ',');) caseSensitive = caseSensitive || flag == "cs";
        }
        types.add(std::string(extension), std::string(parts[1]), static_cast<int>(weight), caseSensitive);
    }
    return types;
}

MimeTypes MimeTypes::system() {
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    // An empty variable counts as unset.
    std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    // Earlier folders take precedence, so they are read last.
    std::vector<std::string> folders;
    std::stringstream split(list);
    for (std::string folder; std::getline(split, folder, ':');)
        if (!folder.empty() && folder.front() == '/') folders.push_back(folder);
    std::string all;
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        std::ifstream file(std::filesystem::path(*it) / "mime" / "globs2");
        if (!file) continue;
        std::stringstream text;
        text << file.rdbuf();
        all += text.str();
        // Keeps the last line of a file without a final newline from running into the first line
        // of the next.
        all += '\n';
    }
    return fromGlobs(all);
}

// Looks up the spelling as given in one table and its lower-case form in the other: "MP4" is tried
// as "MP4" and as "mp4". The case-insensitive match must be strictly heavier to win, so a tie goes
// to the exact one.
std::optional<std::string> MimeTypes::forExtension(std::string_view extension) const {
    if (extension.empty()) return std::nullopt;
    const std::pair<int, std::string>* best = nullptr;
    if (auto at = exact_.find(std::string(extension)); at != exact_.end()) best = &at->second;
    if (auto at = folded_.find(lowered(extension)); at != folded_.end() && (!best || at->second.first > best->first))
        best = &at->second;
    // A file-system node is no kind of data.
    if (!best || best->second.starts_with("inode/")) return std::nullopt;
    return best->second;
}

std::string MimeTypes::forFileName(std::string_view filename) const {
    return forExtension(pathExtension(filename)).value_or(std::string(fallbackType));
}

// Trailing slashes and leading folders are dropped first: "a/b.tar.gz/" gives "gz". A name whose
// only dot comes first, such as ".hidden", has no extension, and "name." gives an empty one too.
std::string pathExtension(std::string_view filename) {
    while (filename.size() > 1 && filename.back() == '/') filename.remove_suffix(1);
    if (auto slash = filename.rfind('/'); slash != std::string_view::npos) filename.remove_prefix(slash + 1);
    auto dot = filename.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(filename.substr(dot + 1));
}

namespace ProviderItems {

// The root names itself as its parent, which ends any walk upwards.
ItemAnswer root() {
    ItemAnswer answer;
    answer.identifier = rootIdentifier;
    answer.parentIdentifier = rootIdentifier;
    answer.filename = rootName;
    answer.contentType = folderType;
    answer.isFolder = true;
    return answer;
}

ItemAnswer file(const SpikeConfig& config, const MimeTypes& types) {
    ItemAnswer answer;
    answer.identifier = fileIdentifier;
    answer.parentIdentifier = rootIdentifier;
    answer.filename = config.filename;
    answer.contentType = types.forFileName(config.filename);
    answer.documentSize = config.size;
    return answer;
}

// Without a configuration the file's identifier is as unknown as any other, so callers need no
// separate check for that case.
Lookup item(std::string_view identifier, const std::optional<SpikeConfig>& config, const MimeTypes& types) {
    if (identifier == rootIdentifier) return {root()};
    if (identifier == fileIdentifier && config) return {file(*config, types)};
    return {std::nullopt, ProviderError::noSuchItem};
}

Listing list(std::string_view container, const std::optional<SpikeConfig>& config, const MimeTypes& types) {
    if (container == rootIdentifier) {
        Listing listing;
        if (config) listing.items.push_back(file(*config, types));
        return listing;
    }
    // An empty listing with no error: the container exists but holds nothing, unlike the unknown
    // container below.
    if (container == workingSetIdentifier) return {};
    return {{}, ProviderError::noSuchItem};
}

}  // namespace ProviderItems
}  // namespace tarnu
