#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu {

// The inotify watch of the home folder: one watch per folder the scan
// covers, added by the walk before it reads a folder so that nothing made
// meanwhile is missed. Watches and the record parsing are safe from any
// thread (the walks add watches from their workers).
class HomeWatch {
  public:
    enum class Added { watched, capped, failed };
    struct Batch {
        // Paths that changed, in the order met; a folder that gained a
        // ".git" entry is named itself.
        std::vector<std::string> paths;
        // The kernel dropped events, or the home folder itself went away:
        // only a whole walk brings the lists back in line.
        bool rescan = false;
    };

    // None when inotify cannot be had. `maxWatches` 0: as many as the system grants.
    static std::shared_ptr<HomeWatch> open(std::string home, std::size_t maxWatches);

    int descriptor() const { return fd_.get(); }
    // Watches `folder`; `capped` once the system (or the cap) refuses more.
    Added add(const std::string& folder);
    bool capped() const;
    std::size_t count() const;
    // Turns raw records into paths; watches the kernel dropped are forgotten.
    Batch parse(std::span<const std::byte> bytes);

  private:
    HomeWatch(UniqueFd fd, std::string home, std::size_t maxWatches);

    UniqueFd fd_;
    const std::string home_;
    const std::size_t maxWatches_;
    mutable std::mutex mutex_;
    std::map<int, std::string> folders_;  // guarded by mutex_
    int homeWatch_ = -1;                  // guarded by mutex_
    bool capped_ = false;                 // guarded by mutex_
};

}  // namespace tarnu
