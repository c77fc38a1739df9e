/*
 * Checks the volume's background work, which is taking in upload results and remote changes and
 * warming media files, without waiting for real seconds. The test clock stands in for time: a test
 * waits until the volume's thread sleeps on it, advances it, and then polls with eventually() for
 * the effect. Records are handed over as files in the scope's folders, and their disappearance
 * shows that they were taken in. For warming, each source adds its name to a list shared with the
 * fixture, so the order of the calls can be checked.
 */
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "FileSystemExtension/PlaybackWarming.h"
#include "Tarnu/Store/DriveResult.h"
#include "Tarnu/Store/RemoteChanges.h"
#include "tests/FileSystemExtension/VolumeFixture.h"
#include "tests/FileSystemExtension/VolumeTestSupport.h"

namespace tarnu::test {
namespace {

using State = DriveEntry::State;

// A streamed source whose warming answers what the test says.
class WarmingSource final : public ByteSource, public PlaybackWarming {
  public:
    // The list is held by reference and belongs to the fixture. TearDown resets the volume before
    // the fixture's members go.
    WarmingSource(std::vector<std::string>& warmed, std::string name, Warmed answer)
        : warmed_(warmed), name_(std::move(name)), answer_(answer) {}
    std::uint64_t size() const override { return 0; }
    void read(std::uint64_t, std::int64_t, ReadCompletion completion) override { completion(Bytes{}); }
    // Adds its name on each call, so the list shows which files were warmed and in what order. The
    // sizes expected are 4 MiB each, 4 x 1,048,576 = 4,194,304.
    Warmed warmForPlayback(std::uint64_t headBytes, std::int64_t pieceBytes, double quietSeconds,
                           std::stop_token) override {
        EXPECT_EQ(headBytes, 4'194'304u);
        EXPECT_EQ(pieceBytes, 4'194'304);
        EXPECT_EQ(quietSeconds, 3.0);
        warmed_.push_back(name_);
        return answer_;
    }

  private:
    std::vector<std::string>& warmed_;
    std::string name_;
    Warmed answer_;
};

// Waits, bounded, for something a background thread does after the test
// moved the clock.
template <typename Condition>
bool eventually(Condition condition) {
    // A thousand pauses of 10 ms give the thread about ten seconds before the test fails. A
    // condition that holds at once costs no pause.
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Asked once more, so that something that came true during the last pause still counts.
    return condition();
}

class VolumeTimerTest : public VolumeOperationsTest {
  protected:
    std::vector<std::string> warmed;  // touched only by the one warming thread until it has finished

    void SetUp() override {
        VolumeOperationsTest::SetUp();
        std::filesystem::create_directories(folder.path() / "container");
        // The volume gets this same object in loadWarming, so a test can change a setting after
        // the load and have the next tick see it.
        defaults = std::make_shared<SharedDefaults>(folder.path() / "container");
    }

    std::shared_ptr<TarnuVolume> loadWarming(std::function<PlaybackWarming::Warmed(const DriveEntry&)> answer) {
        TarnuVolume::Options options;
        options.scope = scope;
        options.clock = clock;
        options.defaults = defaults;
        // The answer is worked out when the source is made, not when it is warmed. The function is
        // captured by copy because the volume can call makeRemote after loadWarming has returned.
        options.makeRemote = [this, answer](const DriveEntry& entry) -> std::shared_ptr<ByteSource> {
            return std::make_shared<WarmingSource>(warmed, entry.name, answer(entry));
        };
        std::filesystem::create_directories(folder.path() / "source");
        options.log = std::make_shared<RangeLog>(folder.path() / "source" / "ranges.log");
        volume = TarnuVolume::make(std::move(options));
        return volume;
    }

    std::shared_ptr<SharedDefaults> defaults;
};

TEST_F(VolumeTimerTest, EachSecondTakesInResultsAndRemoteChanges) {
    load();
    auto item = writeFile("a.txt", "hello");
    volume->startResultsTimer();
    // The thread has to be asleep on the clock before time moves. If the clock moved first, the
    // sleep would be counted from the later time and the tick would not come.
    clock->waitForSleepers(1);
    auto entry = *savedEntry("a.txt");
    DriveResult{.fileId = entry.fileId, .kind = DriveResult::Kind::uploaded, .version = entry.version}.write(scope);
    auto folderItem = SyncItem{};
    folderItem.id = UUID::random();
    folderItem.name = "From elsewhere";
    folderItem.folder = true;
    folderItem.deviceName = "Laptop";
    ASSERT_TRUE(writeRemoteChanges(scope, {CatalogChange{CatalogChange::Kind::add, folderItem, std::nullopt}}));
    EXPECT_FALSE(find("From elsewhere")) << "remote changes wait for the first second";

    clock->advance(std::chrono::seconds(1));
    // The checks after this one don't wait, so both the result and the remote changes must be
    // fully taken in by the time the file is gone.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(*scope.remoteChangesURL()); }));
    EXPECT_EQ(savedEntry("a.txt")->state, State::uploaded);
    EXPECT_TRUE(find("From elsewhere"));

    // A damaged record never stops the timer.
    writeText(*scope.resultURL(UUID::random()), "{");
    // The record is a lone brace that can't be parsed. It has to be removed as well, or the folder
    // would never become empty.
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(*scope.resultsFolder()); }));
    // A good record after the damaged one shows that the intake goes on.
    DriveResult{.fileId = entry.fileId, .kind = DriveResult::Kind::failed, .version = entry.version}.write(scope);
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(*scope.resultsFolder()); }));
    // The record gives no reason for the failure, and the line has a question mark in its place.
    EXPECT_TRUE(logged("drive: upload of a.txt failed: ? (will retry)"));
    volume.reset();  // stops the timer
}

TEST_F(VolumeTimerTest, ResultRecordsAreTakenInBetweenTicksOneBatchAtATime) {
    // Counts the catalogue's saves: an intake that changes entries saves once.
    auto saves = std::make_shared<std::atomic<int>>(0);
    // Built by hand because neither load helper sets catalogSaved, which this test needs for
    // counting.
    TarnuVolume::Options options;
    options.scope = scope;
    options.clock = clock;
    // The lambda shares ownership of the counter, and the counter is atomic because saves can come
    // from the timer's thread as well as from the test's.
    options.catalogSaved = [saves](const CatalogSave&) { ++*saves; };
    std::filesystem::create_directories(folder.path() / "source");
    options.log = std::make_shared<RangeLog>(folder.path() / "source" / "ranges.log");
    volume = TarnuVolume::make(std::move(options));
    scope.makeFolders();
    std::vector<DriveResult> batch;
    for (auto name : {"a.txt", "b.txt", "c.txt"}) {
        writeFile(name, "hello");
        auto entry = *savedEntry(name);
        batch.push_back({.fileId = entry.fileId, .kind = DriveResult::Kind::uploaded, .version = entry.version});
    }
    volume->startResultsTimer();
    clock->waitForSleepers(1);
    // Taken after the three files are written, since writing them saves the catalogue too.
    const int before = *saves;

    // The test clock never reaches the first tick: only the watch can wake it.
    writeDriveResults(scope, batch);
    ASSERT_TRUE(eventually([&] { return std::filesystem::is_empty(*scope.resultsFolder()); }));
    for (auto name : {"a.txt", "b.txt", "c.txt"}) EXPECT_EQ(savedEntry(name)->state, State::uploaded) << name;
    // Three records taken in one by one would give 3 here.
    EXPECT_EQ(*saves - before, 1) << "the batch is taken in by one intake";

    // The timer sleeps on towards its tick, and wakes again for the next record.
    clock->waitForSleepers(1);
    writeFile("d.txt", "hello");
    auto entry = *savedEntry("d.txt");
    DriveResult{.fileId = entry.fileId, .kind = DriveResult::Kind::uploaded, .version = entry.version}.write(scope);
    // Writing d.txt saves the catalogue as well, so this part looks at the entry's state and not
    // at the count.
    EXPECT_TRUE(eventually([&] { return savedEntry("d.txt")->state == State::uploaded; }));
    volume.reset();  // stops the watch and the timer
}

TEST_F(VolumeTimerTest, WarmsTheNewestStoredMediaFiles) {
    std::vector<DriveEntry> entries;
    // Each clip is one second newer than the one before, so clip249 is the newest of them and the
    // expected order has no ties.
    for (int i = 0; i < 250; ++i) {
        auto entry = uploadedEntry(fmt::format("clip{:03}.mp4", i), 100);
        entry.modified = Date(std::chrono::seconds(1'700'000'000 + i));
        entries.push_back(entry);
    }
    // Newer than the clips, so it has to come first. Its upper-case extension must be recognised
    // too.
    auto mov = uploadedEntry("Clip.MOV", 3'000'000);
    mov.modified = Date(std::chrono::seconds(1'800'000'000));
    auto mkv = uploadedEntry("clip.mkv", 100);
    auto empty = uploadedEntry("empty.mp4", 0);
    auto pending = uploadedEntry("pending.mp4", 100);
    pending.state = State::pending;
    entries.insert(entries.end(), {mov, mkv, empty});
    seed(entries);
    // The three fields are whether the file was warm already, the bytes read, and whether a
    // keyframe index was found. One file lacks the index and one is already warm, so that both
    // show in the log.
    loadWarming([](const DriveEntry& entry) {
        if (entry.name == "Clip.MOV") return PlaybackWarming::Warmed{false, 3'000'000, false};
        if (entry.name == "clip249.mp4") return PlaybackWarming::Warmed{true, 0, true};
        return PlaybackWarming::Warmed{false, 1'048'576, true};
    });
    volume->warm();
    clock->waitForSleepers(1);
    // The run waits on the clock before it starts. After this step the clock stands still, which
    // is why the last line reports 0 s.
    clock->advance(std::chrono::seconds(5));
    // The line also marks the point from which the list may be read here, as the warming thread
    // has stopped adding to it.
    ASSERT_TRUE(eventually([&] { return logged("warm: done,"); }));
    // The run stops at 200 files: Clip.MOV and the 199 clips from 249 down to 51.
    ASSERT_EQ(warmed.size(), 200u);
    EXPECT_EQ(warmed.front(), "Clip.MOV");
    EXPECT_EQ(warmed[1], "clip249.mp4");
    EXPECT_EQ(warmed.back(), "clip051.mp4") << "the 200 most recently modified, newest first";
    // KB are whole units of 1024 bytes, rounded down: 3,000,000 / 1024 is 2929.7.
    EXPECT_TRUE(logged("warm: Clip.MOV 2929 KB (no keyframe index)"));
    EXPECT_TRUE(logged("warm: clip248.mp4 1024 KB"));
    // The 199 are Clip.MOV and 198 clips of 1 MiB each, together 210,618,048 bytes or 200 whole
    // MB. The file that was already warm is counted apart.
    EXPECT_TRUE(logged(
        fmt::format("warm: done, 199 warmed ({} MB), 1 already warm, 0 s", (3'000'000 + 198 * 1'048'576) / 1'048'576)));
}

TEST_F(VolumeTimerTest, WarmingSettings) {
    seed({uploadedEntry("a.mp4", 100)});
    defaults->setBool("debugNoWarming", true);
    loadWarming([](const DriveEntry&) { return PlaybackWarming::Warmed{}; });
    volume->warm();
    // Checked without waiting or moving the clock: the setting is looked at inside warm() itself,
    // before anything is put off to later.
    EXPECT_TRUE(logged("warm: off (debugNoWarming)"));

    defaults->setInteger("debugWarmGeneration", 3);
    // tick() is called directly, with no timer started, so its effect is there when it returns.
    volume->tick();
    EXPECT_FALSE(logged("warm: again")) << "the first tick only notes the value";
    volume->tick();
    EXPECT_FALSE(logged("warm: again"));
    // Only a value different from the one noted starts another run, which is why the second tick
    // with 3 did nothing.
    defaults->setInteger("debugWarmGeneration", 4);
    volume->tick();
    EXPECT_TRUE(logged("warm: again (debugWarmGeneration 4)"));
    EXPECT_TRUE(warmed.empty()) << "debugNoWarming still holds for the run it starts";
}

TEST_F(VolumeTimerTest, NothingToWarmWritesNoLine) {
    seed({uploadedEntry("notes.txt", 100)});
    loadWarming([](const DriveEntry&) { return PlaybackWarming::Warmed{}; });
    volume->warm();
    // A run with files to warm would be asleep on the clock by now, as in the test of the newest
    // files. A text file is not media, so no run is started.
    EXPECT_EQ(clock->sleepers(), 0u);
    EXPECT_FALSE(logged("warm:"));
}

}  // namespace
}  // namespace tarnu::test
