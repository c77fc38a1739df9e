#pragma once

#include <QIcon>
#include <QImage>
#include <QString>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Launcher/LauncherRows.h"

// What tells launcher rows apart at a glance: each row's symbol, the word or
// chip at its trailing end, and the getting-started items' symbols and hints.
namespace tarnu {

// The symbol name of a row's tile ("doc" for the kinds drawn with a file icon).
std::string rowSymbol(const LauncherRow& row);
// The trailing word of a row, or none.
std::optional<std::string> kindLabel(const LauncherRow& row);
std::string checklistSymbol(ChecklistItem item);
std::string checklistHint(ChecklistItem item);

// The row's trailing end: a state chip, the key chip of a selected set-up
// row, a word, or nothing.
struct TrailingLabel {
    enum class Kind { none, chip, key, word };
    Kind kind = Kind::none;
    std::string text;
    Chip::Tone tone = Chip::Tone::neutral;
    bool dot = false;
    bool operator==(const TrailingLabel&) const = default;
};
TrailingLabel trailingLabel(const LauncherRow& row, bool selected);

// File, folder and application icons, one per key: a file's type key (see
// `typeKey`), "/folder", or an application's entry path. Fetched once and
// never replaced. A type's theme icon, then its generic one; a null icon when
// the theme has neither (the row then draws the "doc" symbol). Main thread
// only: the cache is not locked.
class IconCache {
  public:
    static IconCache& shared();

    QIcon icon(const LauncherRow& row);
    QIcon iconForName(const std::string& name);
    // The key a row's icon is kept under.
    static std::string key(const LauncherRow& row);
    static std::string extensionKey(const std::string& name);
    // The key of a file name's icon: its lower-cased extension, or, for a name
    // without one, "name/" and the whole lower-cased name. The type database
    // matches names such as "Makefile" and "README" whole, so they cannot
    // share one key; the "/" keeps them apart from every extension and path.
    static std::string typeKey(const std::string& name);
    // The name the type is looked up by for a `typeKey`: "x." and the
    // extension, or the whole name. The lookup reads exactly what the key
    // holds, so every name under one key gets the icon it would get alone.
    static std::string typeLookupName(const std::string& key);
    std::size_t size() const { return icons_.size(); }

    // A file type's icon from the theme by a name's type, without the cache.
    static QIcon typeIcon(const std::string& name);
    // An application's icon from its entry's Icon=: a theme name, or an image
    // file decoded within `imageLimitMB` (a huge or broken file gives null).
    static QIcon applicationIcon(const std::filesystem::path& entry);
    static constexpr int imageLimitMB = 16;

  private:
    std::map<std::string, QIcon> icons_;
};

}  // namespace tarnu
