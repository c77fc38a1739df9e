#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Tarnu/Store/DriveLabels.h"
#include "Tarnu/Store/Media/MediaAnalysis.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// What the analysis of one file needs; tests replace the parts.
struct LabelAnalyzer {
    std::function<MediaAnalysis::PictureResult(const std::filesystem::path&, int)> thumbnail = MediaAnalysis::thumbnail;
    std::function<MediaAnalysis::FramesResult(const std::filesystem::path&)> videoFrames = MediaAnalysis::videoFrames;
    // None ships on these machines (empty): pictures and videos then wait,
    // unread and unrecorded, for a classifier set here later; only the text
    // rules of screenshots run.
    std::function<std::vector<MediaAnalysis::Observation>(const MediaAnalysis::Picture&)> classify;
    std::function<std::vector<std::string>(const MediaAnalysis::Picture&)> recognizeText = MediaAnalysis::recognizeText;
};

// Labels the older photos, screenshots and videos of the main drive that have
// no entry in "labels.json" yet, reading each through the mounted volume, one
// file after the other on a worker thread. The fields are guarded by one
// mutex that is never held across a read, a decode or a file write.
class LabelBackfill {
  public:
    struct Pending {
        // contentId, or fileId without one; its lower-case text is the key.
        UUID contentId;
        std::string name;
        // Inside the drive.
        std::string path;
        std::uint64_t size = 0;
        bool isVideo = false;
        bool operator==(const Pending&) const = default;
    };

    using Analyzer = LabelAnalyzer;

    // The outcome of labelling one file. `read` is false when the bytes could
    // not be read (the volume went away, an I/O error), or when the file waits
    // for a classifier: such a file is not recorded and stays pending. A file that was read and gave nothing has
    // `read` true and no entry.
    struct Labelling {
        bool read = true;
        std::optional<DriveLabels::Entry> entry;
    };

    // Videos larger than this are not labelled.
    static constexpr std::uint64_t maxVideoBytes = 2'147'483'648;
    // What labelling a video downloads at most, for the estimate.
    static constexpr std::uint64_t videoDownloadBytes = 3'145'728;

    using Log = std::function<void(const std::string&)>;

    // `log` takes lines for the uploader's log (by default "uploader.log" in
    // the Drive folder, each line after an ISO 8601 time).
    explicit LabelBackfill(Analyzer analyzer = {}, Log log = {});
    ~LabelBackfill();
    LabelBackfill(const LabelBackfill&) = delete;
    LabelBackfill& operator=(const LabelBackfill&) = delete;

    std::vector<Pending> pending() const;
    bool running() const;
    int done() const;
    int total() const;
    // Called (on any thread) after a field changed value.
    void onChange(std::function<void()> observer);

    // Recomputes the pending files from the main drive's catalogue and labels.
    void refresh();
    // Sum of the pending sizes, a video counting at most 3 MiB.
    std::uint64_t downloadBytes() const;
    // Starts a run over the pending files, reading them below `mountPoint`;
    // only refreshes when a run is under way or nothing is pending.
    void start(const std::filesystem::path& mountPoint);
    // Ends the run after the file being labelled; its result is dropped.
    void cancel();
    // Blocks until the current run (if any) has ended.
    void wait();

    // The labels of one file. Never throws.
    static Labelling labels(const std::filesystem::path& file, std::string_view name, std::uint64_t size,
                            const Analyzer& analyzer = {});
    // The best labels of the pictures: confidence at least 0.3, "_" as " ",
    // highest confidence first (ties by text), at most 10.
    static std::vector<std::string> labelsOf(const std::vector<MediaAnalysis::Picture>& pictures,
                                             const Analyzer& analyzer);

    // "0 bytes", "999 bytes", "12 KB", "3.1 MB", "1.25 GB": decimal units as a
    // file manager shows sizes.
    static std::string formatBytes(std::uint64_t bytes);

  private:
    void run(std::stop_token stop, std::vector<Pending> files, std::filesystem::path mountPoint);
    void changed();

    Analyzer analyzer_;
    Log log_;
    mutable std::mutex lock_;
    std::vector<Pending> pending_;  // guarded by lock_
    bool running_ = false;          // guarded by lock_
    int done_ = 0;                  // guarded by lock_
    int total_ = 0;                 // guarded by lock_
    std::function<void()> observer_;
    // Only touched by start(), cancel(), wait() and the destructor, which the
    // owner calls from one thread.
    std::jthread task_;
};

}  // namespace tarnu
