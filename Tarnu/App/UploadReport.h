#pragma once

// What the terminal says of the upload engine's work, so that a person knows
// when the files copied into the drive are safely stored: built from
// snapshots of the engine's activity taken every two seconds or so, and as
// soon as an upload or a file list's sync ends. A pure value over the
// snapshots and the time it is given; used on one thread.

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
        // Between two lines of the whole stretch of uploads.
        std::chrono::seconds summaryEvery{30};
    };

    UploadReport() = default;
    explicit UploadReport(Settings settings) : settings_(settings) {}

    // The lines this snapshot calls for, in order:
    //  - "Uploading 12 files, 212 MB…" when uploads start after none ran
    //    (count and size of the running, waiting and still copied files),
    //    or when files the last look saw waiting or copied in were uploaded
    //    before any look saw them run;
    //    "Uploading 201 files, 10.5 MB so far; 61 of them are still being
    //    copied in…" while some are copied in, whose sizes still grow;
    //  - "Uploading film.mov: 48 MB of 212 MB, 6.1 MB/s" for each large file
    //    once it has run for `progressEvery`, and again each time as long;
    //    the rate is what the file's count of sent bytes rose by since the
    //    last line (or since it was first seen), and a file with nothing
    //    sent since it (re)started gets no line;
    //  - "Uploaded 400 of 1001 files so far, 180 MB to go, 5.1 MB/s" every
    //    `summaryEvery` while uploads run: the files uploaded since the
    //    stretch began against those and the ones running and waiting now,
    //    the bytes not yet sent, and the rate of the bytes sent since the
    //    last such line;
    //  - each failure's message, once until that file's message changes;
    //    a file that waits for the store to answer again is no failure:
    //    the store's line below tells of all of them at once;
    //  - "Waiting for the store (why); files are kept on this computer" once
    //    the store is away, and again if the reason changes; "The store answers
    //    again." once it is back;
    //  - the file list's conflict sentence, once it is given;
    //  - "All files are uploaded." when nothing runs, waits, is still copied
    //    in or waits for its file list any more after uploads ran (or more
    //    were counted), the store is not away and no file's last upload
    //    failed; once until something runs or waits again.
    std::vector<std::string> update(const UploadActivity& activity, Clock::time_point now);

    // The files the activity has not uploaded yet: running, waiting and
    // still copied in.
    static std::size_t notUploaded(const UploadActivity& activity);

    // Files of this computer's drives that are not in the store.
    struct NotStored {
        std::size_t files = 0;
        std::uint64_t bytes = 0;
        bool operator==(const NotStored&) const = default;
    };
    // Every file of every drive in the shared container's drive folder that
    // is not stored, whatever the upload engine knows of it: being written,
    // written and waiting, under way or failed. A file whose upload record
    // waits for the file-system program to take it is stored. Reads the
    // catalogues now; nothing without a container.
    static NotStored notStoredOnDisk();
    // The larger of what the drives' catalogues and the engine's activity
    // tell (the engine may know of a file the file-system program has not
    // saved yet, and the catalogues of files the engine has not read yet).
    static NotStored notStored(const NotStored& onDisk, const UploadActivity& activity, std::size_t underWay);
    // What a stop says: "stopping", or how many files are not uploaded yet,
    // their size, and that they go up at the next start.
    static std::string stoppingLine(const NotStored& left);
    // What the end of a stop says: "stopped", or what is left when more is
    // left than the stop's first line said (a copy that went on meanwhile).
    static std::string stoppedLine(const NotStored& left, const NotStored& said);

  private:
    Settings settings_;
    // Between the start of uploads and the moment nothing runs or waits.
    bool uploading_ = false;
    int uploaded_ = 0;
    // Uploads were counted since "All files are uploaded." was last said.
    bool untold_ = false;
    // "All files are uploaded." was said and nothing ran or waited since.
    bool toldAllUploaded_ = false;
    // The store's absence and the conflict sentence last said.
    std::optional<std::string> storeAway_;
    std::optional<std::string> listConflict_;
    // Large files under way: when their next line is due, and what they had
    // sent when their rate was last measured.
    struct Progress {
        Clock::time_point due;
        Clock::time_point since;
        std::uint64_t doneSince = 0;
        std::uint64_t total = 0;
    };
    std::map<UUID, Progress> progress_;
    // The stretch of uploads: the engine's count when it began, the next
    // summary, and the bytes sent at the last one.
    int uploadedBefore_ = 0;
    Clock::time_point summaryDue_{};
    Clock::time_point summarySince_{};
    std::uint64_t sentAtSummary_ = 0;
    // The size of every file seen running or waiting in this stretch.
    std::map<UUID, std::uint64_t> known_;
    // The files waiting or copied in at the last look while no upload ran.
    std::map<UUID, std::uint64_t> seenIdle_;
    // The last message said of each failing file.
    std::map<UUID, std::string> failures_;
};

}  // namespace tarnu
