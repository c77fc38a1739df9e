#include <fmt/format.h>
#include <gtest/gtest.h>

#include "Tarnu/App/UploadReport.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using File = UploadActivity::File;
using Failure = UploadActivity::Failure;

const UUID noteId = *UUID::parse("0E984725-C51C-4BF4-9960-E1C80E27ABA0");
const UUID filmId = *UUID::parse("1E984725-C51C-4BF4-9960-E1C80E27ABA0");
const UUID listId = *UUID::parse("2E984725-C51C-4BF4-9960-E1C80E27ABA0");

File note() { return {noteId, "note.txt", 1'500'000, 0, 0}; }
File film(std::uint64_t done, double rate = 5e6) { return {filmId, "film.mov", 100'000'000, done, rate}; }
File list() { return {listId, "list.txt", 2'000'000, 0, 0}; }

// Snapshots taken every two seconds, in and the terminal's lines out.
TEST(UploadReport, TellsStartProgressFailuresAndTheEnd) {
    const std::string refused = "Couldn't upload list.txt: The cloud refused the upload's keys.";
    const std::string timedOut = "Couldn't upload list.txt: The connection timed out.";
    struct Step {
        int second;
        UploadActivity activity;
        std::vector<std::string> lines;
    };
    const Step steps[] = {
        {0, {}, {}},
        {2, {{note(), film(10'000'000)}, {list()}, {}, 0}, {"Uploading 3 files, 103.5 MB…"}},
        {4, {{note(), film(20'000'000)}, {list()}, {}, 0}, {}},
        // A large file's progress every six seconds, a small file's never.
        {8, {{film(40'000'000)}, {list()}, {}, 1}, {"Uploading film.mov: 40 MB of 100 MB, 5 MB/s"}},
        {10, {{film(50'000'000, 0)}, {list()}, {{listId, "list.txt", refused}}, 1}, {refused}},
        {12, {{film(60'000'000)}, {list()}, {{listId, "list.txt", refused}}, 1}, {}},
        // The rate is what was sent since the last line, whatever the
        // engine's own figure says.
        {14,
         {{film(70'000'000, 4.26e9)}, {list()}, {{listId, "list.txt", timedOut}}, 1},
         {"Uploading film.mov: 70 MB of 100 MB, 5 MB/s", timedOut}},
        // Drained with a file that failed: not everything is stored.
        {16, {{}, {}, {{listId, "list.txt", timedOut}}, 2}, {}},
        {18, {{list()}, {}, {}, 2}, {"Uploading 1 file, 2 MB…"}},
        {20, {{}, {}, {}, 3}, {"All files are uploaded."}},
        // Counted after its file left the queue: said once all the same.
        {22, {{}, {}, {}, 4}, {}},
        // Waiting files (for the store, for Wi-Fi) are no start of uploads.
        {24, {{}, {note()}, {}, 4}, {}},
        // Uploaded between two looks: the end is told all the same.
        {26, {{}, {}, {}, 5}, {"All files are uploaded."}},
        {28, {{}, {}, {}, 5}, {}},
    };
    UploadReport report;
    const auto start = UploadReport::Clock::time_point{};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.second);
        EXPECT_EQ(report.update(step.activity, start + std::chrono::seconds(step.second)), step.lines);
    }
}

// The store goes away while a file is still copied in: nothing is said to
// be uploaded until the copy, its upload and its file list are done, and the
// wait is told once while the store is away.
TEST(UploadReport, NothingIsUploadedWhileCopiedInOrWhileTheStoreIsAway) {
    const std::string away = "Couldn't connect to server";
    const std::string waiting = "Waiting for the store (" + away + "); files are kept on this computer";
    const std::string conflict = "Couldn't save the drive's file list: another writer changed it each time.";
    struct Step {
        int second;
        UploadActivity activity;
        std::vector<std::string> lines;
    };
    const Step steps[] = {
        {2, {.running = {note()}, .staged = {film(0)}}, {"Uploading 1 file, 1.5 MB…"}},
        {4, {.uploaded = 1, .staged = {film(0)}}, {}},
        {6, {.uploaded = 1, .staged = {film(0)}, .storeAway = away}, {waiting}},
        {8, {.waiting = {film(0)}, .uploaded = 1, .storeAway = away}, {}},
        // Away with nothing left to send: the files still wait for it.
        {10, {.uploaded = 1, .listing = true, .storeAway = away}, {}},
        {12, {.running = {film(0)}, .uploaded = 1}, {}},
        {14, {.uploaded = 2, .listing = true}, {}},
        {16, {.uploaded = 2, .listing = true, .listConflict = conflict}, {conflict}},
        {18, {.uploaded = 2, .listing = true, .listConflict = conflict}, {}},
        {20, {.uploaded = 2}, {"All files are uploaded."}},
        // Away again later, with everything stored: told again.
        {22, {.uploaded = 2, .storeAway = away}, {waiting}},
    };
    UploadReport report;
    const auto start = UploadReport::Clock::time_point{};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.second);
        EXPECT_EQ(report.update(step.activity, start + std::chrono::seconds(step.second)), step.lines);
    }
}

// A small file sent between two looks is first counted while its file list
// is still written: the end is told once the list is done.
TEST(UploadReport, AFileSentBetweenTwoLooksIsToldOnceItsListIsDone) {
    UploadReport report;
    const auto start = UploadReport::Clock::time_point{};
    EXPECT_EQ(report.update({.uploaded = 1, .listing = true}, start + std::chrono::seconds(2)),
              std::vector<std::string>{});
    EXPECT_EQ(report.update({.uploaded = 1}, start + std::chrono::seconds(4)),
              std::vector<std::string>{"All files are uploaded."});
    EXPECT_EQ(report.update({.uploaded = 1}, start + std::chrono::seconds(6)), std::vector<std::string>{});
}

// A long stretch is told every half minute from what is really waiting and
// sent: many small files that never get a line of their own, a file that
// grew while it was copied in and started over, and an upload resumed with
// most of its bytes sent before.
TEST(UploadReport, ALongStretchIsCountedFromWhatWaitsAndWhatWasSent) {
    auto small = [](int i) {
        return File{*UUID::parse(fmt::format("AE984725-C51C-4BF4-9960-{:012d}", i)), fmt::format("f{}.txt", i),
                    1'000'000, 0, 0};
    };
    auto waitingFrom = [&](int first, int last) {
        std::vector<File> files;
        for (int i = first; i < last; ++i) files.push_back(small(i));
        return files;
    };
    const File grown{filmId, "film.mov", 734'000'000, 0, 0};
    struct Step {
        int second;
        UploadActivity activity;
        std::vector<std::string> lines;
    };
    // Fifteen files are queued when the first starts; 1,001 arrive in all.
    const Step steps[] = {
        {0, {{small(0)}, waitingFrom(1, 15), {}, 0}, {"Uploading 15 files, 15 MB…"}},
        {2, {{small(1)}, waitingFrom(2, 1001), {}, 1}, {}},
        {30,
         {{small(400)}, waitingFrom(401, 1001), {}, 400},
         {"Uploaded 400 of 1001 files so far, 601 MB to go, 13.3 MB/s"}},
        // The film's upload started over at its full size: no "0 bytes" line.
        {32, {{File{filmId, "film.mov", 369'100'000, 335'500'000, 0}}, waitingFrom(401, 1001), {}, 400}, {}},
        {34, {{grown}, waitingFrom(401, 1001), {}, 400}, {}},
        {40, {{File{filmId, "film.mov", 734'000'000, 0, 0}}, waitingFrom(401, 1001), {}, 400}, {}},
        {46,
         {{File{filmId, "film.mov", 734'000'000, 60'000'000, 9e9}}, waitingFrom(401, 1001), {}, 400},
         {"Uploading film.mov: 60 MB of 734 MB, 5 MB/s"}},
    };
    UploadReport report;
    const auto start = UploadReport::Clock::time_point{};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.second);
        EXPECT_EQ(report.update(step.activity, start + std::chrono::seconds(step.second)), step.lines);
    }
}

TEST(UploadReport, AStopSaysHowManyFilesGoUpNextTime) {
    EXPECT_EQ(UploadReport::notUploaded({{note()}, {list(), film(0)}, {{noteId, "note.txt", "x"}}, 0}), 3u);
    EXPECT_EQ(UploadReport::stoppingLine(0), "stopping");
    EXPECT_EQ(UploadReport::stoppingLine(1), "stopping: 1 file is not uploaded yet; it is uploaded at the next start");
    EXPECT_EQ(UploadReport::stoppingLine(3),
              "stopping: 3 files are not uploaded yet; they are uploaded at the next start");
}

}  // namespace
}  // namespace tarnu
