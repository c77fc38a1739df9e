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
// on a thread of its own. The engine places a batch one rename after another,
// so `wake` is called once no further record came for `settle`, and while
// records keep coming at most `longest` after the first: each wake costs a
// save of the catalogue, which must not run for every record of a long copy.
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
    ResultsWatch(const std::filesystem::path& folder, std::chrono::milliseconds settle,
                 std::chrono::milliseconds longest, std::function<void()> wake);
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
    void run(std::chrono::milliseconds settle, std::chrono::milliseconds longest);

    UniqueFd inotify_;
    UniqueFd stop_;
    std::function<void()> wake_;
    std::jthread thread_;
};

}  // namespace tarnu
