/*
 * Works out how a launcher row looks: a symbol name, the label at its end, and the icon of a file,
 * folder or application. The symbol and label functions are plain mappings without state.
 * IconCache instead turns a row into a key, the key into a name to look up, and keeps the
 * resulting icon in icons_. Rows with equal keys share one icon, so a key must hold everything the
 * lookup depends on.
 */
#include "Tarnu/Launcher/LauncherLabels.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QMimeDatabase>
#include <QPixmap>
#include <algorithm>
#include <cctype>
#include <string_view>

namespace tarnu {

namespace {

// The last enumerator breaks out to the final return instead of returning in its case, so every
// path through the function yields a symbol. The other symbol switches here and checklistHint()
// are built the same way.
std::string commandSymbol(LauncherCommand command) {
    switch (command) {
        case LauncherCommand::openDrive:
        case LauncherCommand::connect:
            return "externaldrive";
        case LauncherCommand::disconnect:
            return "eject";
        case LauncherCommand::moveBigFiles:
            return "tray.and.arrow.down";
        case LauncherCommand::uploadActivity:
            return "arrow.up.circle";
        case LauncherCommand::showOnboarding:
            return "hand.wave";
        case LauncherCommand::checkForUpdates:
            return "arrow.triangle.2.circlepath";
        case LauncherCommand::quit:
            break;
    }
    return "power";
}

std::string teamSymbol(LauncherTeamCommand::Action action) {
    using Action = LauncherTeamCommand::Action;
    switch (action) {
        case Action::open:
            return "externaldrive";
        case Action::eject:
            return "eject";
        case Action::invite:
            return "person.badge.plus";
        case Action::recent:
            return "clock";
        case Action::setUp:
            return "checklist";
        case Action::onboarding:
            break;
    }
    return "hand.wave";
}

std::string itemSymbol(PageItem::Case which) {
    switch (which) {
        case PageItem::Case::drive:
            return "externaldrive";
        case PageItem::Case::member:
            return "person";
        case PageItem::Case::invited:
            return "envelope";
        case PageItem::Case::newDrive:
            return "plus";
        case PageItem::Case::invite:
            break;
    }
    return "person.badge.plus";
}

// The .desktop entry's Icon= of its main group. Entries are small; a file
// past the bound is not an entry worth reading.
std::optional<std::string> iconEntry(const std::filesystem::path& entry) {
    QFile file(QString::fromStdString(entry.string()));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    constexpr qint64 bound = 256 * 1024;
    // Reads at most 262144 bytes. A longer file is cut there, not refused, so an Icon= within the
    // first part is still found.
    const QByteArray bytes = file.read(bound);
    bool inMain = false;
    for (const QByteArray& raw : bytes.split('\n')) {
        // Trimming also removes the carriage return of a file with CRLF line ends, which would
        // otherwise defeat the comparison with the group name.
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            // Other groups, such as the "[Desktop Action ...]" ones, can carry an Icon= of their
            // own. Each header sets the flag anew, so lines under those groups are passed over.
            inMain = line == "[Desktop Entry]";
            continue;
        }
        // "Icon=" is five characters long, so "Icon=editor" leaves "editor". The first match wins;
        // an empty value comes back as an empty string, which applicationIcon() treats like none.
        if (inMain && line.startsWith("Icon=")) return line.mid(5).trimmed().toStdString();
    }
    return std::nullopt;
}

}  // namespace

// The kind picks the case, and as<>() then yields the payload or null. A row whose payload does
// not fit its kind breaks out to "doc", the same symbol as kinds without a case of their own.
std::string rowSymbol(const LauncherRow& row) {
    using Kind = LauncherRow::Kind;
    switch (row.kind) {
        case Kind::command:
            if (const auto* command = row.as<LauncherCommand>()) return commandSymbol(*command);
            break;
        case Kind::drive:
            if (const auto* action = row.as<LauncherRow::DriveAction>()) {
                if (action->first == DriveCommand::eject) return "eject";
                if (action->first == DriveCommand::fork) return "arrow.triangle.branch";
                // Any drive action besides eject and fork gets the plain drive symbol.
                return "externaldrive";
            }
            break;
        case Kind::team:
            if (const auto* command = row.as<LauncherTeamCommand>()) return teamSymbol(command->action);
            break;
        case Kind::settings:
            if (const auto* pane = row.as<SettingsPane>()) return std::string(symbol(*pane));
            break;
        case Kind::collection:
            return "square.stack";
        case Kind::page:
            if (const auto* page = row.as<LauncherPage>())
                return page->which == LauncherPage::Case::team ? "person.2" : "tray.2";
            break;
        case Kind::item:
            if (const auto* item = row.as<PageItem>()) return itemSymbol(item->which);
            break;
        default:
            break;
    }
    return "doc";
}

// Team rows prefer their own trailing text and fall back to "Command"; collection, page and item
// rows have no fallback, so theirs may be absent. trailingLabel() then shows nothing.
std::optional<std::string> kindLabel(const LauncherRow& row) {
    using Kind = LauncherRow::Kind;
    switch (row.kind) {
        case Kind::command:
        case Kind::drive:
            return "Command";
        case Kind::team:
            return row.trailing.value_or("Command");
        case Kind::application:
            return "Application";
        case Kind::settings:
            return "Settings";
        case Kind::collection:
        case Kind::page:
        case Kind::item:
            return row.trailing;
        default:
            return std::nullopt;
    }
}

std::string checklistSymbol(ChecklistItem item) {
    switch (item) {
        case ChecklistItem::driveExtension:
            return "puzzlepiece.extension";
        case ChecklistItem::vault:
            return "key";
        case ChecklistItem::firstMove:
            return "tray.and.arrow.down";
        case ChecklistItem::findFile:
            return "magnifyingglass";
        case ChecklistItem::shortcut:
            break;
    }
    return "keyboard";
}

std::string checklistHint(ChecklistItem item) {
    switch (item) {
        case ChecklistItem::driveExtension:
            // What the drive needs here is FUSE, which a distribution's
            // package gives, not a switch in Settings.
            return "Needs FUSE 3 (/dev/fuse): install the fuse3 package";
        case ChecklistItem::vault:
            return "Your files are encrypted with a key only you hold";
        case ChecklistItem::firstMove:
            return "Pick big files on this computer to move to Tarnu";
        case ChecklistItem::findFile:
            return "Search your drive by name, then open a result";
        case ChecklistItem::shortcut:
            break;
    }
    return "Open this panel from any app with your shortcut";
}

// The order of the checks is the order of precedence: a state badge, then the local and setup
// kinds, then the word from kindLabel(). A row of kind local whose state is uploading therefore
// reads "Uploading", not "Only on this computer".
TrailingLabel trailingLabel(const LauncherRow& row, bool selected) {
    using Tone = Chip::Tone;
    if (row.state) {
        switch (*row.state) {
            case Badge::uploading:
                return {TrailingLabel::Kind::chip, "Uploading", Tone::warn, true};
            case Badge::cloud:
                return {TrailingLabel::Kind::chip, "In the cloud", Tone::neutral, false};
            case Badge::local:
                return {TrailingLabel::Kind::chip, "On this computer", Tone::good, false};
            case Badge::comments:
                return {TrailingLabel::Kind::chip, "Comments", Tone::good, false};
            case Badge::mention:
                return {TrailingLabel::Kind::chip, "Mentions you", Tone::good, false};
        }
    }
    if (row.kind == LauncherRow::Kind::local)
        return {TrailingLabel::Kind::chip, "Only on this computer", Tone::outline, false};
    // The key hint belongs to the selected row alone; the other setup rows end in an empty label.
    if (row.kind == LauncherRow::Kind::setup) {
        if (selected) return {TrailingLabel::Kind::key, "↵", Tone::neutral, false};
        return {};
    }
    if (auto word = kindLabel(row)) return {TrailingLabel::Kind::word, *word, Tone::neutral, false};
    return {};
}

// One cache for the whole process, made on the first call. Lookups insert into icons_ without a
// lock and may create pixmaps, so they belong on the GUI thread.
IconCache& IconCache::shared() {
    static IconCache cache;
    return cache;
}

// Only the last suffix counts, in lower case and without its dot: "Photo.JPG" gives "jpg" and
// "archive.tar.gz" gives "gz". "README" gives an empty string, and so does ".profile", because
// std::filesystem takes a leading dot as part of the stem.
std::string IconCache::extensionKey(const std::string& name) {
    const std::filesystem::path path(name);
    std::string extension = path.extension().string();
    if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // bytes of non-ASCII text can be where char is signed.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

namespace {
// An extension cannot contain a slash, so a key with this prefix never equals an extension key.
constexpr std::string_view wholeNamePrefix = "name/";
}

// Names without an extension are keyed by the whole name, since that may be what tells their type:
// "Makefile" gives "name/makefile", while "notes.TXT" gives "txt".
std::string IconCache::typeKey(const std::string& name) {
    std::string extension = extensionKey(name);
    if (!extension.empty()) return extension;
    std::string whole = std::filesystem::path(name).filename().string();
    std::transform(whole.begin(), whole.end(), whole.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::string(wholeNamePrefix) + whole;
}

// Turns a key from typeKey() back into a file name that the type lookup understands: "txt" becomes
// "x.txt" and "name/makefile" becomes "makefile". Looking up the key's form rather than the
// original name makes the icon independent of which file of that type came first.
std::string IconCache::typeLookupName(const std::string& key) {
    if (key.starts_with(wholeNamePrefix)) return key.substr(wholeNamePrefix.size());
    return "x." + key;
}

std::string IconCache::key(const LauncherRow& row) {
    if (row.kind == LauncherRow::Kind::folder) return "/folder";
    // Applications are keyed by the path of their entry, as two of them may share a title.
    if (row.kind == LauncherRow::Kind::application)
        if (const auto* app = row.as<Applications::App>()) return app->url.string();
    return typeKey(row.title);
}

QIcon IconCache::typeIcon(const std::string& name) {
    static const QMimeDatabase types;
    // MatchExtension goes by the name alone and opens no file, which is why the made-up names from
    // typeLookupName() work.
    const QMimeType type = types.mimeTypeForFile(QString::fromStdString(name), QMimeDatabase::MatchExtension);
    QIcon icon = QIcon::fromTheme(type.iconName());
    // A theme may lack the exact type's icon and still have the broader one, as with "text-plain"
    // and "text-x-generic". If it has neither, the icon stays null.
    if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
    return icon;
}

QIcon IconCache::applicationIcon(const std::filesystem::path& entry) {
    const auto name = iconEntry(entry);
    if (!name || name->empty()) return {};
    const QString value = QString::fromStdString(*name);
    // A value without a leading slash is an icon name for the theme; only an absolute path goes on
    // to be read as an image.
    if (!value.startsWith('/')) return QIcon::fromTheme(value);
    // An entry is anyone's file: its image is decoded within a bound and
    // scaled as it is read, never taken whole.
    QImageReader reader(value);
    // The limit is in megabytes and static in QImageReader: once set here, it applies to every
    // reader in the process.
    reader.setAllocationLimit(imageLimitMB);
    // The size is asked for before any pixels are decoded. An image that does not report one is
    // turned down, as is one with a side above 8192; exactly 8192 still passes.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > 8192 || size.height() > 8192) return {};
    // Must be set before read() to take effect. The longer side becomes 64 and the shape is kept:
    // 512 by 256 becomes 64 by 32, and a 16 by 16 image is enlarged to 64 by 64.
    reader.setScaledSize(size.scaled(64, 64, Qt::KeepAspectRatio));
    const QImage image = reader.read();
    if (image.isNull()) return {};
    return QIcon(QPixmap::fromImage(image));
}

QIcon IconCache::icon(const LauncherRow& row) {
    const std::string cacheKey = key(row);
    // A hit may be a null icon: failed lookups are stored as well, so they are not repeated each
    // time the row is drawn.
    if (auto found = icons_.find(cacheKey); found != icons_.end()) return found->second;
    QIcon fetched;
    if (row.kind == LauncherRow::Kind::folder) {
        fetched = QIcon::fromTheme("folder");
    } else if (row.kind == LauncherRow::Kind::application) {
        if (const auto* app = row.as<Applications::App>()) fetched = applicationIcon(app->url);
    } else {
        // For these rows key() returned typeKey() of the title, the form typeLookupName() expects:
        // "Report.PDF" becomes "pdf", then "x.pdf".
        fetched = typeIcon(typeLookupName(cacheKey));
    }
    return icons_.emplace(cacheKey, fetched).first->second;
}

// Uses the same map and key form as icon(), so a bare name and a file row of the same type share
// one entry, whichever asks first.
QIcon IconCache::iconForName(const std::string& name) {
    const std::string cacheKey = typeKey(name);
    if (auto found = icons_.find(cacheKey); found != icons_.end()) return found->second;
    return icons_.emplace(cacheKey, typeIcon(typeLookupName(cacheKey))).first->second;
}

}  // namespace tarnu
