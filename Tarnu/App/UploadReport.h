#pragma once

// What the terminal says of the upload engine's work, so that a person knows
// when the files copied into the drive are safely stored: built from
// snapshots of the engine's activity taken every two seconds or so. A pure
// value over the snapshots and the time it is given; used on one thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Uploads/Uploader.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

class UploadReport {
  public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        // A file this large takes long enough for its progress to be worth a
        // line; smaller ones are done before a line would help.
        std::uint64_t largeFile = 25'000'000;
        // Between two progress lines of one file.
        std::chrono::seconds progressEvery{6};
    };

    UploadReport() = default;
    explicit UploadReport(Settings settings) : settings_(settings) {}

    // The lines this snapshot calls for, in order:
    //  - "Uploading 12 files, 212 MB…" when uploads start after none ran
    //    (count and size of the running and waiting files);
    //  - "Uploading film.mov: 48 MB of 212 MB, 6.1 MB/s" for each large file
    //    once it has run for `progressEvery`, and again each time as long;
    //  - each failure's message, once until that file's message changes;
    //  - "Waiting for the store (why); files are kept on this computer" once
    //    the store is away, and again if the reason changes;
    //  - the file list's conflict sentence, once it is given;
    //  - "All files are uploaded." when nothing runs, waits, is still copied
    //    in or waits for its file list any more after uploads ran (or more
    //    were counted), the store is not away and no file's last upload
    //    failed; once until something runs or waits again.
    std::vector<std::string> update(const UploadActivity& activity, Clock::time_point now);

    // The files the activity has not uploaded yet: running and waiting.
    static std::size_t notUploaded(const UploadActivity& activity);
    // What a stop says: "stopping", or how many files are not uploaded yet
    // and that they go up at the next start.
    static std::string stoppingLine(std::size_t notUploaded);

  private:
    Settings settings_;
    // Between the start of uploads and the moment nothing runs or waits.
    bool uploading_ = false;
    int uploaded_ = 0;
    // "All files are uploaded." was said and nothing ran or waited since.
    bool toldAllUploaded_ = false;
    // The store's absence and the conflict sentence last said.
    std::optional<std::string> storeAway_;
    std::optional<std::string> listConflict_;
    // Large files under way: when their last line was due.
    std::map<UUID, Clock::time_point> progress_;
    // The last message said of each failing file.
    std::map<UUID, std::string> failures_;
};

}  // namespace tarnu
