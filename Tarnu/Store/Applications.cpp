/*
 * Finds the installed applications from their desktop entries and makes them searchable by name.
 * refresh() compares the folders' modification times with those of the last scan and, if needed,
 * scans on a worker thread, which then swaps in a new index and lookup map. lock_ guards the
 * index, the map, the stamps and the loading flag, so readers can ask at any time and get the last
 * finished scan. The thread itself is not under lock_: refresh(), wait() and destruction must not
 * run at the same time.
 */
#include "Tarnu/Store/Applications.h"

#include <cstdlib>
#include <fstream>
#include <set>

namespace tarnu {
namespace fs = std::filesystem;
namespace {

// Desktop entries are small; anything larger is not read.
constexpr std::uintmax_t maxEntryBytes = 1 << 20;

// The person's own folder comes first, then the system's in their order. The order matters, as
// scan() keeps the first file of each id.
std::vector<fs::path> defaultFolders() {
    std::vector<fs::path> folders;
    auto absolute = [](const char* value) { return value && *value && value[0] == '/'; };
    if (const char* dataHome = std::getenv("XDG_DATA_HOME"); absolute(dataHome))
        folders.push_back(fs::path(dataHome) / "applications");
    else if (const char* home = std::getenv("HOME"); absolute(home))
        folders.push_back(fs::path(home) / ".local" / "share" / "applications");
    std::string dirs = "/usr/local/share:/usr/share";
    if (const char* dataDirs = std::getenv("XDG_DATA_DIRS"); dataDirs && *dataDirs) dirs = dataDirs;
    std::size_t start = 0;
    // Takes the list apart at the colons and skips empty and relative pieces. "/a::b:/c" gives
    // /a/applications and /c/applications. With a colon at the end the last round starts at
    // dirs.size() and finds an empty piece.
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        auto piece = dirs.substr(start, end - start);
        if (!piece.empty() && piece[0] == '/') folders.push_back(fs::path(piece) / "applications");
        start = end + 1;
    }
    return folders;
}

struct DesktopEntry {
    std::string name;
    std::string type;
    std::string exec;
    bool noDisplay = false;
    bool hidden = false;
};

// Reads the few keys that scan() needs; nothing when the file can't be read or is too large. If a
// key is repeated, the last value counts.
std::optional<DesktopEntry> readDesktopEntry(const fs::path& file) {
    std::error_code error;
    auto size = fs::file_size(file, error);
    if (error || size > maxEntryBytes) return std::nullopt;
    std::ifstream in(file);
    if (!in) return std::nullopt;
    DesktopEntry entry;
    bool inGroup = false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Only the main group counts. Other groups can have their own Name and Exec, which
            // would overwrite the application's.
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inGroup) continue;
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        // Keys are compared whole, so a translated name such as "Name[de]" is passed over and the
        // plain one is used.
        auto key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        auto value = line.substr(equals + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        if (key == "Name")
            entry.name = value;
        else if (key == "Type")
            entry.type = value;
        else if (key == "Exec")
            entry.exec = value;
        else if (key == "NoDisplay")
            entry.noDisplay = value == "true";
        else if (key == "Hidden")
            entry.hidden = value == "true";
    }
    return entry;
}

bool isDesktopFile(const fs::path& path) { return path.extension() == ".desktop"; }

bool isHidden(const fs::path& path) {
    auto name = path.filename().string();
    return !name.empty() && name[0] == '.';
}

}  // namespace

Applications::Applications() : Applications(defaultFolders()) {}

Applications::Applications(std::vector<fs::path> folders)
    : folders_(std::move(folders)), index_(std::make_shared<SearchIndex>()) {}

// The worker uses this object's members, so it must end before they are destroyed.
Applications::~Applications() { wait(); }

// The caller shares the index and can go on searching it while a refresh puts another in its
// place. Before the first scan it is an empty index, not null.
std::shared_ptr<const SearchIndex> Applications::index() const {
    std::lock_guard guard(lock_);
    return index_;
}

std::map<std::string, Applications::App> Applications::lookup() const {
    std::lock_guard guard(lock_);
    return lookup_;
}

bool Applications::loading() const {
    std::lock_guard guard(lock_);
    return loading_;
}

// One entry per folder, in the folders' order. A missing folder has an empty entry, so its later
// appearance counts as a change.
Applications::Stamps Applications::readStamps() const {
    Stamps stamps;
    for (auto& folder : folders_) {
        std::error_code error;
        auto time = fs::last_write_time(folder, error);
        stamps.push_back(error ? std::nullopt : std::optional(time));
    }
    return stamps;
}

// Returns without calling `then` when nothing has changed or a scan is already running. Otherwise
// `then` runs on the worker thread, after the new results are in place.
void Applications::refresh(std::function<void()> then) {
    // Read before the scan: a change made to a folder during it differs from these stamps and
    // leads to another scan at the next refresh.
    auto stamps = readStamps();
    {
        std::lock_guard guard(lock_);
        // An empty lookup never counts as up to date, so until an application is found each
        // refresh scans again.
        if (stamps == stamps_ && !lookup_.empty()) return;
        if (loading_) return;
        loading_ = true;
    }
    // The previous scan has ended (loading was false): collect its thread.
    if (task_.joinable()) task_.join();
    task_ = std::jthread([this, stamps = std::move(stamps), then = std::move(then)] {
        auto apps = scan(folders_);
        std::map<std::string, App> lookup;
        std::vector<SearchDocument> documents;
        for (auto& app : apps) {
            // The same id is used for the document and the map, so a search hit can be looked up
            // directly.
            auto id = "app:" + app.url.string();
            lookup.insert_or_assign(id, app);
            documents.push_back(SearchDocument{id, app.name, boost, {}, {}});
        }
        auto index = std::make_shared<const SearchIndex>(std::move(documents));
        {
            // Everything is prepared beforehand, so the lock is held just for the swap.
            std::lock_guard guard(lock_);
            index_ = std::move(index);
            lookup_ = std::move(lookup);
            stamps_ = stamps;
            loading_ = false;
        }
        // Called without lock_, so it may read index() and lookup(). It must not call wait(),
        // which would join its own thread.
        if (then) then();
    });
}

void Applications::wait() {
    if (task_.joinable()) task_.join();
}

// The program without its arguments: `app %U` gives app, and `"/opt/My App/run" %U` gives /opt/My
// App/run. Empty for a blank line.
std::string Applications::execProgram(const std::string& exec) {
    std::size_t at = exec.find_first_not_of(' ');
    if (at == std::string::npos) return {};
    std::string program;
    if (exec[at] != '"') {
        const std::size_t end = exec.find(' ', at);
        return exec.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    for (++at; at < exec.size(); ++at) {
        const char c = exec[at];
        if (c == '"') return program;
        // Within quotes a backslash is dropped and the next character kept as it is, so an escaped
        // quote doesn't end the program.
        if (c == '\\' && at + 1 < exec.size()) {
            program += exec[++at];
            continue;
        }
        program += c;
    }
    // An unclosed quote: no program can be told from it.
    return {};
}

std::vector<Applications::App> Applications::scan(const std::vector<fs::path>& folders) {
    std::set<std::string> seen;
    std::vector<App> apps;
    auto add = [&](const fs::path& file, const std::string& id) {
        // The id is taken before the file is read. An entry that is then left out, say with
        // Hidden=true in the person's folder, still hides a file of the same id in a later folder.
        if (!seen.insert(id).second) return;
        auto entry = readDesktopEntry(file);
        if (!entry || entry->hidden || entry->noDisplay || entry->type != "Application" || entry->name.empty()) return;
        apps.push_back({entry->name, file, execProgram(entry->exec)});
    };
    for (auto& folder : folders) {
        std::error_code error;
        // A missing or unreadable folder sets the error and is passed over; the others are still
        // scanned.
        for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
             it.increment(error)) {
            auto& path = it->path();
            if (isHidden(path)) continue;
            if (isDesktopFile(path)) {
                add(path, path.filename().string());
                continue;
            }
            std::error_code typeError;
            if (!it->is_directory(typeError) || typeError) continue;
            // A separate error, so that a failing subfolder doesn't end the walk through its
            // parent. Folders below this level aren't entered.
            std::error_code innerError;
            for (auto inner = fs::directory_iterator(path, innerError);
                 !innerError && inner != fs::directory_iterator(); inner.increment(innerError)) {
                auto& innerPath = inner->path();
                if (isHidden(innerPath) || !isDesktopFile(innerPath)) continue;
                // The desktop-file id of a file in a subfolder is prefixed
                // with the subfolder's name and "-".
                add(innerPath, path.filename().string() + "-" + innerPath.filename().string());
            }
        }
    }
    return apps;
}

}  // namespace tarnu
