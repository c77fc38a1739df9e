#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SearchIndex/SearchIndex.h"

namespace tarnu {

// The installed applications the launcher can open: the desktop entries of
// the XDG data folders, with a search index over their names. A scan runs on
// a worker thread, and only when one of the folders changed since the last.
class Applications {
  public:
    struct App {
        // The entry's Name=.
        std::string name;
        // The .desktop file as found.
        std::filesystem::path url;
        // The program its Exec= starts: the command's first word, unquoted,
        // as written (a bare name is looked up on PATH by whoever runs it);
        // empty when the entry has none.
        std::string exec;
        bool operator==(const App&) const = default;
    };

    // Documents of applications rank above files of equal score.
    static constexpr int boost = 80;

    // The folders are fixed when the object is made: applications/ in
    // $XDG_DATA_HOME (or ~/.local/share) and then in each of $XDG_DATA_DIRS
    // (or /usr/local/share and /usr/share), in that order of precedence.
    Applications();
    explicit Applications(std::vector<std::filesystem::path> folders);
    ~Applications();
    Applications(const Applications&) = delete;
    Applications& operator=(const Applications&) = delete;

    const std::vector<std::filesystem::path>& folders() const { return folders_; }
    std::shared_ptr<const SearchIndex> index() const;
    // Document id ("app:" and the file's path) to application.
    std::map<std::string, App> lookup() const;
    bool loading() const;

    // Rescans when a folder's date changed or nothing was found yet, unless
    // a scan is under way. `then` is called (on the scanning thread) once the
    // new index is in place, and only for the call that started the scan.
    void refresh(std::function<void()> then);
    // Blocks until a scan under way has ended.
    void wait();

    // The applications of the folders: for each folder, its desktop entries
    // and those one folder down, skipping hidden names, entries marked
    // NoDisplay or Hidden, and entries that are not applications. The first
    // entry met for a desktop-file id wins; a hidden one still takes its id.
    static std::vector<App> scan(const std::vector<std::filesystem::path>& folders);
    // The program of an Exec= value: its first word, with the entry format's
    // double quotes and backslash escapes taken off.
    static std::string execProgram(const std::string& exec);

  private:
    using Stamps = std::vector<std::optional<std::filesystem::file_time_type>>;
    Stamps readStamps() const;

    std::vector<std::filesystem::path> folders_;
    mutable std::mutex lock_;
    std::shared_ptr<const SearchIndex> index_;  // guarded by lock_
    std::map<std::string, App> lookup_;         // guarded by lock_
    Stamps stamps_;                             // guarded by lock_
    bool loading_ = false;                      // guarded by lock_
    // Only touched by refresh(), wait() and the destructor, from the owner's thread.
    std::jthread task_;
};

}  // namespace tarnu
