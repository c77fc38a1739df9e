#pragma once

#include <filesystem>
#include <string>

#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu {

// Tells a reader of the shared defaults asked on every write whether the
// settings file may have changed since it last asked, without a look at the
// disk while nothing happened: an inotify watch on the folder that holds the
// file, drained without waiting. Every change replaces the file by a rename
// in that folder, and the kernel queues the event before the rename returns,
// so a change made before a question is always seen by it.
//
// Where no watch can be kept (no inotify, the folder missing or moved, the
// watch dropped) every question answers yes and the reader looks at the file
// as it would without the watch. Not thread-safe: the reader serialises.
class DefaultsWatch {
  public:
    explicit DefaultsWatch(const std::filesystem::path& file);
    DefaultsWatch(const DefaultsWatch&) = delete;
    DefaultsWatch& operator=(const DefaultsWatch&) = delete;

    // True once for each batch of events that touched the file (or when
    // events were lost), and always when there is no watch.
    bool mayHaveChanged();

  private:
    UniqueFd fd_;
    std::string name_;
    bool lost_ = false;
};

}  // namespace tarnu
