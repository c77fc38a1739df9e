#pragma once

// The two items of the provider (its root, named "Tarnu", and the configured
// file), what each answers, the listing of a container and the refusal of
// every change. Plain values: the mounted folder shows them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FileProviderExtension/ProviderError.h"
#include "FileProviderExtension/SpikeConfig.h"

namespace tarnu {

// Content types by file-name extension, from the shared MIME database's
// globs2 files (Debian's shared-mime-info).
class MimeTypes {
  public:
    // A movie's type: what a file gets whose extension names no data type.
    static constexpr std::string_view fallbackType = "video/mp4";

    // The globs2 lines ("weight:type:glob[:flags]") of `text`; only simple
    // "*.ext" globs count, the highest weight winning, case ignored unless a
    // line's flags say "cs".
    static MimeTypes fromGlobs(std::string_view text);
    // The database of $XDG_DATA_DIRS (default /usr/local/share:/usr/share),
    // earlier folders first; empty when none can be read.
    static MimeTypes system();

    // The type of one extension (without its dot), if the database knows a
    // data type for it (not a file-system node such as inode/directory).
    std::optional<std::string> forExtension(std::string_view extension) const;
    // The type of a file name: its extension's, else `fallbackType`.
    std::string forFileName(std::string_view filename) const;

  private:
    void add(std::string extension, std::string type, int weight, bool caseSensitive);
    // Extension to (weight, type); folded ones are lower case.
    std::map<std::string, std::pair<int, std::string>> exact_, folded_;
};

// The text after the last dot of the name's last component; empty when the
// component has no dot.
std::string pathExtension(std::string_view filename);

struct ItemAnswer {
    std::string identifier;
    std::string parentIdentifier;
    std::string filename;
    std::string contentType;
    bool isFolder = false;
    // The file's length; a folder answers none.
    std::optional<std::int64_t> documentSize;
    // Reading only (for a folder, listing it).
    int capabilities = 1;
    // Never change: the framework always sees the same version.
    std::string contentVersion = "v1";
    std::string metadataVersion = "v1";

    bool operator==(const ItemAnswer&) const = default;
};

namespace ProviderItems {

inline constexpr std::string_view rootIdentifier = "NSFileProviderRootContainerItemIdentifier";
inline constexpr std::string_view workingSetIdentifier = "NSFileProviderWorkingSetContainerItemIdentifier";
inline constexpr std::string_view fileIdentifier = "spike-video";
inline constexpr std::string_view rootName = "Tarnu";
inline constexpr std::string_view folderType = "inode/directory";
// The only sync anchor there is.
inline constexpr std::string_view syncAnchor = "1";

ItemAnswer root();
ItemAnswer file(const SpikeConfig& config, const MimeTypes& types);

struct Lookup {
    std::optional<ItemAnswer> item;
    ProviderError error = ProviderError::none;
};
// The root; the file while a configuration is loaded; else no such item.
Lookup item(std::string_view identifier, const std::optional<SpikeConfig>& config, const MimeTypes& types);

struct Listing {
    std::vector<ItemAnswer> items;
    ProviderError error = ProviderError::none;
};
// The root lists the file (nothing without a configuration); the working set
// is always empty; any other container is no such item.
Listing list(std::string_view container, const std::optional<SpikeConfig>& config, const MimeTypes& types);

// Creating, editing, renaming, moving or deleting: refused, nothing changed.
constexpr ProviderError change() { return ProviderError::featureUnsupported; }

}  // namespace ProviderItems
}  // namespace tarnu
