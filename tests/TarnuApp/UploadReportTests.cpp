#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "Tarnu/App/UploadReport.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveResult.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "Tarnu/Uploads/UploadRules.h"
#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "support/InMemoryObjectStore.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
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
        // Seen waiting, then uploaded between two looks: its start is told
        // before the end.
        {26, {{}, {}, {}, 5}, {"Uploading 1 file, 1.5 MB…", "All files are uploaded."}},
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
// be uploaded until the copy, its upload and its file list are done; the
// wait is told once while the store is away, and its return once.
TEST(UploadReport, NothingIsUploadedWhileCopiedInOrWhileTheStoreIsAway) {
    const std::string away = "Couldn't connect to server";
    const std::string waiting = "Waiting for the store (" + away + "); files are kept on this computer";
    const std::string back = "The store answers again.";
    const std::string conflict = "Couldn't save the drive's file list: another writer changed it each time.";
    struct Step {
        int second;
        UploadActivity activity;
        std::vector<std::string> lines;
    };
    const Step steps[] = {
        {2,
         {.running = {note()}, .staged = {film(0)}},
         {"Uploading 2 files, 101.5 MB so far; 1 of them is still being copied in…"}},
        {4, {.uploaded = 1, .staged = {film(0)}}, {}},
        {6, {.uploaded = 1, .staged = {film(0)}, .storeAway = away}, {waiting}},
        {8, {.waiting = {film(0)}, .uploaded = 1, .storeAway = away}, {}},
        // Away with nothing left to send: the files still wait for it.
        {10, {.uploaded = 1, .listing = true, .storeAway = away}, {}},
        {12, {.running = {film(0)}, .uploaded = 1}, {back}},
        {14, {.uploaded = 2, .listing = true}, {}},
        {16, {.uploaded = 2, .listing = true, .listConflict = conflict}, {conflict}},
        {18, {.uploaded = 2, .listing = true, .listConflict = conflict}, {}},
        {20, {.uploaded = 2}, {"All files are uploaded."}},
        // Away again later, with everything stored: told again, and its
        // return without an upload as well.
        {22, {.uploaded = 2, .storeAway = away}, {waiting}},
        {24, {.uploaded = 2}, {back}},
        {26, {.uploaded = 2}, {}},
        // Uploaded between two looks, its file list taking it a look later.
        {28, {.uploaded = 3, .listing = true}, {}},
        {30, {.uploaded = 3}, {"All files are uploaded."}},
    };
    UploadReport report;
    const auto start = UploadReport::Clock::time_point{};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.second);
        EXPECT_EQ(report.update(step.activity, start + std::chrono::seconds(step.second)), step.lines);
    }
}

// The start counts the files still copied in, whose sizes are what they
// have reached, and says so; during an outage each waiting file is no
// failure, and a failure of another kind is still said.
TEST(UploadReport, CopiesUnderWayAreCountedAndFilesWaitingForTheStoreAreNoFailures) {
    const std::string away = "Couldn't connect to server";
    const std::string connectFailed = "Upload of list.txt failed: " + away;
    const std::string noteFailed = "Upload of note.txt failed: You can't reach that team's files.";
    File streamed = film(0);
    streamed.total = 402'700'000;
    streamed.copying = true;
    const auto copies = [](int count) {
        std::vector<File> files;
        for (int i = 0; i < count; ++i)
            files.push_back({*UUID::parse(fmt::format("BE984725-C51C-4BF4-9960-{:012d}", i)), "f", 50'360, 0, 0});
        return files;
    };
    struct Step {
        int second;
        UploadActivity activity;
        std::vector<std::string> lines;
    };
    const Step steps[] = {
        // One large file streamed while it is copied in.
        {2, {.running = {streamed}}, {"Uploading 1 file, 402.7 MB so far; it is still being copied in…"}},
        {4, {.uploaded = 1}, {"All files are uploaded."}},
        // 141 files known, one of them still copied in.
        {6,
         {.running = {note()}, .waiting = copies(139), .uploaded = 1, .staged = {list()}},
         {"Uploading 141 files, 10.5 MB so far; 1 of them is still being copied in…"}},
        // The store goes: every waiting file fails to connect, and is said
        // once, as waiting.
        {8,
         {.waiting = {note(), list()},
          .failures = {{listId, "list.txt", connectFailed, true},
                       {noteId, "note.txt", "Upload of note.txt failed: " + away, true}},
          .uploaded = 140,
          .storeAway = away},
         {UploadRules::waitingForStoreText(away)}},
        {10,
         {.waiting = {note(), list()},
          .failures = {{listId, "list.txt", connectFailed, true}, {noteId, "note.txt", noteFailed, false}},
          .uploaded = 140,
          .storeAway = away},
         {noteFailed}},
        // Back: the waiting file is not said to have failed after all.
        {12,
         {.running = {list()},
          .failures = {{listId, "list.txt", connectFailed, true}, {noteId, "note.txt", noteFailed, false}},
          .uploaded = 140},
         {"The store answers again."}},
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

// A copy of a few seconds: seen only while it is copied in, uploaded by the
// next look. Its start is told with its size, then its end.
TEST(UploadReport, ACopyUploadedBetweenTwoLooksIsStartedAndEnded) {
    UploadReport report;
    const auto start = UploadReport::Clock::time_point{};
    EXPECT_EQ(report.update({.staged = {note(), list()}}, start + 2s), std::vector<std::string>{});
    EXPECT_EQ(report.update({.uploaded = 2}, start + 4s),
              (std::vector<std::string>{"Uploading 2 files, 3.5 MB…", "All files are uploaded."}));
    EXPECT_EQ(report.update({.uploaded = 2}, start + 6s), std::vector<std::string>{});
    // Of two copied in, one was uploaded and the other still waits: both
    // are in the start, and the end waits for the second.
    EXPECT_EQ(report.update({.uploaded = 2, .staged = {note(), list()}}, start + 8s), std::vector<std::string>{});
    EXPECT_EQ(report.update({.waiting = {note()}, .uploaded = 3}, start + 10s),
              std::vector<std::string>{"Uploading 2 files, 3.5 MB…"});
    EXPECT_EQ(report.update({.uploaded = 4}, start + 12s), std::vector<std::string>{"All files are uploaded."});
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

// Links as a real store gives them (the records refuse other schemes).
class LinkStore final : public test::InMemoryObjectStore {
  public:
    std::string downloadURL(const std::string& key, std::int64_t) override { return "https://objects.test/" + key; }
};

// The engine and the terminal's report together: the store stops answering
// while a file is still copied into the drive. Nothing is said to be
// uploaded until the store answers again, which is told, and the file and
// the file list that takes it are stored.
TEST(UploadReport, TheEngineTellsNothingUploadedWhileTheStoreStopsMidCopyAndTellsItsReturn) {
    test::TemporaryFolder container;
    ::setenv("TARNU_CONTAINER", container.path().c_str(), 1);
    const Bytes master(32, 7);
    SharedKeychain keychain(container.path());
    keychain.write(master, personalKeyAccount);
    keychain.write(asBytes(nlohmann::json(R2Credentials{"acct", "key", "secret", "bucket", std::nullopt}).dump()),
                   "r2-credentials");
    auto memory = std::make_shared<LinkStore>();
    auto store = std::make_shared<test::FaultyObjectStore>(memory);
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    store->beforeCall = [stopped](int, const std::string&) {
        if (*stopped) throw HTTPError(HTTPError::Code::cannotConnect, "Couldn't connect to server");
    };
    auto clock = std::make_shared<TestClock>();
    auto uploaderClock = std::make_shared<TestClock>();
    UploadEngine::Environment environment;
    environment.container = container.path();
    environment.clock = clock;
    environment.uploaderClock = uploaderClock;
    environment.makeStore = [store](const R2Credentials&) -> std::shared_ptr<ObjectStore> { return store; };
    environment.clocks = false;
    UploadEngine engine(std::move(environment));

    auto file = [&](const std::string& name, std::size_t size, DriveEntry::State state) {
        DriveEntry entry = DriveEntry::newFile(UUID::random(), name, std::nullopt, clock->date());
        entry.state = state;
        entry.size = size;
        entry.chunkSize = 65'536;
        return entry;
    };
    auto stage = [](const DriveEntry& entry) {
        DriveScope::main.makeFolders();
        writeFileAtomically(*DriveScope::main.stagingFile(entry.fileId), Bytes(entry.size, 5), 0600);
    };
    // The volume's part: it takes each upload's record into the catalogue.
    std::vector<DriveEntry> entries;
    auto takeResults = [&] {
        for (auto& entry : entries)
            if (auto record = DriveScope::main.resultURL(entry.fileId); fs::exists(*record)) {
                std::error_code error;
                auto bytes = readFile(*record, error);
                if (nlohmann::json::parse(bytes->begin(), bytes->end()).get<DriveResult>().kind ==
                    DriveResult::Kind::uploaded) {
                    entry.state = DriveEntry::State::uploaded;
                    entry.contentId = entry.fileId;
                }
                fs::remove(*record);
            }
        DriveCatalog{entries}.save(DriveScope::main);
    };
    // A pass with everything it started finished, and what the terminal
    // says of it two seconds on.
    UploadReport report;
    auto now = UploadReport::Clock::time_point{};
    std::vector<std::string> said;
    auto pass = [&] {
        clock->advance(6s);
        engine.tick();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (engine.busyWorkers() || engine.checkingStore() || engine.runningCount() || engine.streamingCount()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (uploaderClock->sleepers() > 0) uploaderClock->advance(1s);
        }
        test::drain();
        takeResults();
        now += 2s;
        said = report.update(engine.activity(), now);
        return true;
    };
    const auto uploaded = [&] { return std::count(said.begin(), said.end(), "All files are uploaded."); };

    // A note uploads while a film is still copied in.
    entries = {file("note.txt", 1000, DriveEntry::State::pending), file("film.mov", 3000, DriveEntry::State::writing)};
    stage(entries[0]);
    takeResults();
    ASSERT_TRUE(pass());
    ASSERT_TRUE(pass());
    EXPECT_EQ(entries[0].state, DriveEntry::State::uploaded);
    EXPECT_EQ(uploaded(), 0) << "film.mov is still copied in";

    // The store stops; the copy ends and its upload cannot reach it.
    *stopped = true;
    entries[1].state = DriveEntry::State::pending;
    stage(entries[1]);
    takeResults();
    ASSERT_TRUE(pass());
    EXPECT_EQ(uploaded(), 0);
    const auto waiting = std::count_if(said.begin(), said.end(), [](const std::string& line) {
        return line.starts_with("Waiting for the store (") && line.ends_with("); files are kept on this computer");
    });
    EXPECT_EQ(waiting, 1) << fmt::format("{}", fmt::join(said, "\n"));
    // The film waits for the store, and goes up once it answers: no failure.
    const auto failed = [&] {
        return std::count_if(said.begin(), said.end(),
                             [](const std::string& line) { return line.find("failed") != std::string::npos; });
    };
    EXPECT_EQ(failed(), 0) << fmt::format("{}", fmt::join(said, "\n"));
    for (int i = 0; i < 3; ++i) {
        clock->advance(30s);
        ASSERT_TRUE(pass());
        EXPECT_EQ(uploaded(), 0) << i;
        EXPECT_EQ(failed(), 0) << fmt::format("{}", fmt::join(said, "\n"));
    }
    EXPECT_FALSE(memory->contents("v/" + entries[1].fileId.lowercased()));

    // Back: its return is told, and the end only once the film and the file
    // list that takes it are stored.
    *stopped = false;
    std::vector<std::string> lines;
    for (int i = 0; i < 6 && uploaded() == 0; ++i) {
        clock->advance(300s);
        ASSERT_TRUE(pass());
        lines.insert(lines.end(), said.begin(), said.end());
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "The store answers again."), 1)
        << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("failed") != std::string::npos; }),
              0)
        << fmt::format("{}", fmt::join(lines, "\n"));
    ASSERT_EQ(lines.empty() ? "" : lines.back(), "All files are uploaded.")
        << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_EQ(entries[1].state, DriveEntry::State::uploaded);
    EXPECT_TRUE(memory->contents("v/" + entries[1].fileId.lowercased()));
    EXPECT_FALSE(engine.activity().listing);
    ::unsetenv("TARNU_CONTAINER");
}

TEST(UploadReport, AStopSaysHowManyFilesGoUpNextTime) {
    EXPECT_EQ(UploadReport::notUploaded({{note()}, {list(), film(0)}, {{noteId, "note.txt", "x"}}, 0, {film(0)}}), 4u);
    EXPECT_EQ(UploadReport::stoppingLine({}), "stopping");
    EXPECT_EQ(UploadReport::stoppingLine({1, 17}),
              "stopping: 1 file is not uploaded yet (17 bytes); it is uploaded at the next start");
    EXPECT_EQ(UploadReport::stoppingLine({101, 424'600'000}),
              "stopping: 101 files are not uploaded yet (424.6 MB); they are uploaded at the next start");
    // The end repeats it only when a copy that went on left more behind.
    EXPECT_EQ(UploadReport::stoppedLine({3, 300}, {3, 300}), "stopped");
    EXPECT_EQ(UploadReport::stoppedLine({0, 0}, {3, 300}), "stopped");
    EXPECT_EQ(UploadReport::stoppedLine({4, 4'000}, {3, 300}),
              "stopped: 4 files are not uploaded yet (4 KB); they are uploaded at the next start");
}

// A stop counts from the drives' catalogues, not only from what the engine's
// last pass saw: a copy that ended since, one still written, a failed upload,
// a second drive's file. An upload whose record the volume has not taken yet
// is stored, and so is a record of this version only.
TEST(UploadReport, AStopCountsEveryFileOfEveryDriveThatIsNotStored) {
    test::TemporaryFolder container;
    test::ScopedEnvironment variable("TARNU_CONTAINER", container.path().string());
    const DriveScope team{*UUID::parse("5E984725-C51C-4BF4-9960-E1C80E27ABA0")};
    auto entry = [](const std::string& name, std::uint64_t size, DriveEntry::State state) {
        DriveEntry made = DriveEntry::newFile(UUID::random(), name, std::nullopt, StoreDate{});
        made.state = state;
        made.size = size;
        made.version = 2;
        return made;
    };
    using State = DriveEntry::State;
    const auto written = entry("written.bin", 1'000, State::pending);
    const auto copying = entry("copying.bin", 2'000, State::writing);
    const auto failed = entry("failed.bin", 4'000, State::pending);
    const auto sent = entry("sent.bin", 8'000, State::pending);
    const auto older = entry("older.bin", 16'000, State::pending);
    DriveCatalog{{written, copying, failed, sent, older, entry("kept.bin", 32'000, State::uploaded),
                  entry(".DS_Store", 64'000, State::localOnly)}}
        .save(DriveScope::main);
    DriveCatalog{{entry("team.bin", 128'000, State::pending)}}.save(team);
    auto record = [](const DriveEntry& of, DriveResult::Kind kind, std::int64_t version) {
        DriveResult result;
        result.fileId = of.fileId;
        result.kind = kind;
        result.version = version;
        result.url = "https://objects.test/v/x";
        result.message = "The connection timed out.";
        result.write(DriveScope::main);
    };
    record(failed, DriveResult::Kind::failed, 2);
    record(sent, DriveResult::Kind::uploaded, 2);
    // Sent as it was before it changed again.
    record(older, DriveResult::Kind::uploaded, 1);

    const UploadReport::NotStored onDisk{5, 1'000 + 2'000 + 4'000 + 16'000 + 128'000};
    EXPECT_EQ(UploadReport::notStoredOnDisk(), onDisk);
    // The engine knew of one running file only.
    EXPECT_EQ(UploadReport::notStored(UploadReport::notStoredOnDisk(), {{note()}, {}, {}, 0}, 1), onDisk);
    // It knows more than the catalogues say yet.
    EXPECT_EQ(UploadReport::notStored({}, {{note()}, {list()}, {}, 0}, 1), (UploadReport::NotStored{2, 3'500'000}));
}

}  // namespace
}  // namespace tarnu
