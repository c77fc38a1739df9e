#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu {

// Tells the volume soon after the upload engine placed result records in the
// drive's Results folder, so a finished upload is shown as stored without
// waiting for the next one-second tick. An inotify watch on the folder, read
// on a thread of its own: the first record of a batch starts a short settle
// (the engine places a batch one rename after another), then `wake` is called
// once for everything seen by then.
//
// Records are renamed into place, so only a rename into the folder or a close
// after writing counts, and only under a record's name: the volume's own
// claims of records (hidden names) never wake it. A full event queue wakes
// it too, as any record may have been among the events lost.
//
// Where no watch can be kept (no inotify, the folder missing, or later moved
// or removed) `wake` is never called again and the timer alone takes results
// in, as without the watch.
class ResultsWatch {
  public:
    ResultsWatch(const std::filesystem::path& folder, std::chrono::milliseconds settle, std::function<void()> wake);
    ResultsWatch(const ResultsWatch&) = delete;
    ResultsWatch& operator=(const ResultsWatch&) = delete;
    ~ResultsWatch();

    // Whether the watch was set up (it may have ended since).
    bool watching() const { return thread_.joinable(); }

  private:
    struct Drained {
        bool records = false;
        bool lost = false;
    };
    Drained drain();
    void run(std::chrono::milliseconds settle);

    UniqueFd inotify_;
    UniqueFd stop_;
    std::function<void()> wake_;
    std::jthread thread_;
};

}  // namespace tarnu
