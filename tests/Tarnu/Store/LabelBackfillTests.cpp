/*
 * Labelling of pictures and videos is tested in three layers. The first runs the ffmpeg and
 * Tesseract steps on rendered media, the second checks the labelling rules with an analyzer made
 * of lambdas, and the third runs whole backfills over a saved catalogue. In a backfill, the
 * catalogue and the saved labels decide which files are pending, each one is opened below the
 * mount folder, and the outcome is written to DriveLabels. A file that could not be read is told
 * apart from one that was read and gave nothing, because only the first is tried again. After
 * start(), a test calls wait() before it looks at results.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "StoreFixture.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Store/LabelBackfill.h"

namespace tarnu::test {
namespace {

using MediaAnalysis::Picture;
using MediaAnalysis::Read;

// The shell returns 0 only if the program was found and ran well. The output is thrown away
// because the status is all that counts.
bool haveFFmpeg() { return std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0; }

// Runs an ffmpeg command line that makes `out`.
bool render(const std::string& arguments, const std::filesystem::path& out) {
    // The output path is quoted because names such as "Screenshot 1.png" hold a space. The
    // arguments reach the shell as they stand, so callers quote their own filters. -y keeps ffmpeg
    // from asking before it overwrites.
    auto command = "ffmpeg -hide_banner -loglevel error -y " + arguments + " '" + out.string() + "'";
    return std::system(command.c_str()) == 0 && std::filesystem::exists(out);
}

TEST(MediaAnalysisTest, TesseractReadsTextRenderedIntoAPicture) {
    if (!haveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    TemporaryFolder folder;
    // The name matters: a file named as a screenshot has its text read whatever the classifier
    // says.
    auto file = folder.path() / "Screenshot 1.png";
    std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    // When the font file is absent the option is left out, and ffmpeg chooses a font itself.
    std::string fontOption = std::filesystem::exists(font) ? "fontfile=" + font + ":" : "";
    ASSERT_TRUE(render("-f lavfi -i color=c=white:s=1200x240 -frames:v 1 -vf \"drawtext=" + fontOption +
                           "text='INVOICE TOTAL 4217':fontsize=72:fontcolor=black:x=40:y=80\"",
                       file));
    // No analyzer is passed, so this goes through the default one and not a fake.
    auto labelling = LabelBackfill::labels(file, "Screenshot 1.png", std::filesystem::file_size(file));
    ASSERT_TRUE(labelling.read);
    ASSERT_TRUE(labelling.entry);
    ASSERT_TRUE(labelling.entry->text);
    // A search and not an equality check, as recognition may add other characters around the text.
    EXPECT_NE(labelling.entry->text->find("INVOICE TOTAL 4217"), std::string::npos) << *labelling.entry->text;
}

TEST(MediaAnalysisTest, FFmpegGivesThreeFramesOfAClipAndThumbnailsFit) {
    if (!haveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    TemporaryFolder folder;
    auto clip = folder.path() / "clip.mp4";
    // Three seconds at 10 frames a second give 30 frames, of which three are expected back.
    ASSERT_TRUE(render("-f lavfi -i testsrc=duration=3:size=1920x1080:rate=10 -c:v mpeg4", clip));
    auto frames = MediaAnalysis::videoFrames(clip);
    EXPECT_EQ(frames.read, Read::ok);
    ASSERT_EQ(frames.frames.size(), 3u);
    for (auto& frame : frames.frames) {
        // Frames are scaled to 1024 wide with their shape kept: 1080 x 1024 / 1920 = 576.
        EXPECT_EQ(frame.width, 1024);
        EXPECT_EQ(frame.height, 576);
    }

    auto picture = folder.path() / "big.png";
    ASSERT_TRUE(render("-f lavfi -i testsrc=size=3000x1500 -frames:v 1", picture));
    // The longer side is brought down to the limit: 3000 x 1500 becomes 1024 x 512.
    auto thumb = MediaAnalysis::thumbnail(picture, 1024);
    ASSERT_TRUE(thumb.picture);
    EXPECT_EQ(thumb.picture->width, 1024);
    EXPECT_EQ(thumb.picture->height, 512);

    // Bytes that are no picture were read; a missing file was not.
    writeText(folder.path() / "junk.jpg", "not a picture at all");
    // The difference decides what a backfill does: a file that reads ok without a picture is
    // recorded and finished, while an unreadable one stays pending.
    auto junk = MediaAnalysis::thumbnail(folder.path() / "junk.jpg", 1024);
    EXPECT_EQ(junk.read, Read::ok);
    EXPECT_FALSE(junk.picture);
    EXPECT_EQ(MediaAnalysis::thumbnail(folder.path() / "gone.jpg", 1024).read, Read::unreadable);
    EXPECT_EQ(MediaAnalysis::videoFrames(folder.path() / "gone.mov").read, Read::unreadable);
}

// An analyzer whose every picture is a 10 x 10 grey square.
LabelAnalyzer fakeAnalyzer(std::vector<MediaAnalysis::Observation> observations, std::vector<std::string> lines = {},
                           int* textReads = nullptr) {
    LabelAnalyzer analyzer;
    // 10 x 10 pixels at three bytes each make the 300 bytes.
    Picture square{10, 10, std::vector<std::uint8_t>(300, 128)};
    // The square is captured by copy, so the analyzer stays valid after this function returns.
    analyzer.thumbnail = [square](auto&, int) { return MediaAnalysis::PictureResult{Read::ok, square}; };
    analyzer.videoFrames = [square](auto&) { return MediaAnalysis::FramesResult{Read::ok, {square, square}}; };
    analyzer.classify = [observations](auto&) { return observations; };
    // The counter is optional and held by pointer, so the caller's variable must outlive the
    // analyzer.
    analyzer.recognizeText = [lines, textReads](auto&) {
        if (textReads) ++*textReads;
        return lines;
    };
    return analyzer;
}

TEST(LabelBackfillRulesTest, LabelsKeepConfidentObservationsBestFirst) {
    // The cut lies between 0.29 and 0.31: "blur" is dropped and the "thing" labels stay. "sky"
    // occurs twice and counts once with its better score, 0.7, which puts it ahead of "beach" at
    // 0.5.
    std::vector<MediaAnalysis::Observation> observations{
        {"sky", 0.5f}, {"golden_retriever", 0.9f}, {"beach", 0.5f}, {"blur", 0.29f}, {"sky", 0.7f}};
    for (int i = 0; i < 12; ++i) observations.push_back({"thing" + std::to_string(i), 0.31f});
    auto labels = LabelBackfill::labelsOf({Picture{}}, fakeAnalyzer(observations));
    // Fifteen different labels pass the cut and the list stops at ten. Equal scores keep their
    // incoming order, so thing0 comes first among the rest.
    ASSERT_EQ(labels.size(), 10u);
    // Underscores in classifier names become spaces.
    EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.begin() + 4),
              (std::vector<std::string>{"golden retriever", "sky", "beach", "thing0"}));

    // With no label over the cut and no reason to read text, there is nothing to record.
    EXPECT_FALSE(LabelBackfill::labels("x", "IMG_1.jpg", 10, fakeAnalyzer({{"blur", 0.2f}})).entry);
}

TEST(LabelBackfillRulesTest, TextIsReadOnScreenshotsAndDocumentLikePhotos) {
    int reads = 0;
    // The path "x" need not exist, because the fake analyzer opens no files. The label "landscape"
    // does not suggest a document, so the text step is skipped.
    auto landscape = LabelBackfill::labels("x", "IMG_1.jpg", 10, fakeAnalyzer({{"landscape", 0.9f}}, {"a"}, &reads));
    EXPECT_EQ(reads, 0);
    EXPECT_FALSE(landscape.entry->text);
    auto paper = LabelBackfill::labels("x", "IMG_1.jpg", 10, fakeAnalyzer({{"paper", 0.9f}}, {"Dear", "Sir"}, &reads));
    // Recognized lines are joined with a single space.
    EXPECT_EQ(paper.entry->text, "Dear Sir");
    std::string longLine(2500, 'x');
    auto shot = LabelBackfill::labels("x", "Screenshot.png", 10, fakeAnalyzer({}, {longLine}, &reads));
    // The counter runs across all three calls: none for the landscape, one for the paper, one for
    // the screenshot.
    EXPECT_EQ(reads, 2);
    // Text is cut at 2000 characters, here from 2500.
    EXPECT_EQ(shot.entry->text->size(), 2000u);
    // Text alone is enough for an entry; labels may be empty.
    EXPECT_TRUE(shot.entry->labels.empty());
}

TEST(LabelBackfillRulesTest, VideosOverTwoGigabytesAreSkipped) {
    auto analyzer = fakeAnalyzer({{"dog", 0.9f}});
    // The limit is inclusive: a clip of exactly maxVideoBytes is labelled, one byte more is not.
    EXPECT_TRUE(LabelBackfill::labels("x", "clip.mov", LabelBackfill::maxVideoBytes, analyzer).entry);
    auto over = LabelBackfill::labels("x", "clip.mov", LabelBackfill::maxVideoBytes + 1, analyzer);
    // An oversized clip counts as read, so it is settled and does not wait for another run.
    EXPECT_TRUE(over.read);
    EXPECT_FALSE(over.entry);
    EXPECT_FALSE(LabelBackfill::labels("x", "notes.txt", 10, analyzer).entry);
}

// Without a classifier nothing is read to be recorded as labelled-empty:
// photos and videos wait unread, and a screenshot is read for its text and
// recorded only when some was found.
TEST(LabelBackfillRulesTest, WithoutAClassifierPicturesWaitForOne) {
    int reads = 0;
    auto analyzer = fakeAnalyzer({}, {}, &reads);
    int opened = 0;
    // The original function is copied out first. A wrapper that called analyzer.thumbnail would
    // call itself without end.
    auto thumbnail = analyzer.thumbnail;
    analyzer.thumbnail = [&, thumbnail](const std::filesystem::path& path, int limit) {
        ++opened;
        return thumbnail(path, limit);
    };
    analyzer.videoFrames = [&](auto&) {
        ++opened;
        return MediaAnalysis::FramesResult{};
    };
    // An empty function is how an analyzer says that it has no classifier.
    analyzer.classify = nullptr;
    for (const char* name : {"IMG_1.jpg", "clip.mov"}) {
        auto waiting = LabelBackfill::labels("x", name, 10, analyzer);
        EXPECT_FALSE(waiting.read) << name;
        EXPECT_FALSE(waiting.entry) << name;
    }
    // The decision to wait comes before any file is opened, which on a network volume saves the
    // download.
    EXPECT_EQ(opened, 0);
    EXPECT_FALSE(LabelBackfill::labels("x", "Screenshot.png", 10, analyzer).read) << "no text: waits";
    // The one text read belongs to the screenshot; the photo and the clip did not get that far.
    EXPECT_EQ(reads, 1);

    auto withText = fakeAnalyzer({}, {"Total", "12.50"});
    withText.classify = nullptr;
    auto shot = LabelBackfill::labels("x", "Screenshot.png", 10, withText);
    EXPECT_TRUE(shot.read);
    EXPECT_EQ(shot.entry->text, "Total 12.50");
}

// Units are decimal, in steps of 1000. Kilobytes are shown whole, 12,345 as 12 KB, megabytes with
// one decimal, 13,145,728 as 13.1 MB, and a zero decimal is dropped, as in 2 GB.
TEST(LabelBackfillRulesTest, ByteCounts) {
    EXPECT_EQ(LabelBackfill::formatBytes(0), "0 bytes");
    EXPECT_EQ(LabelBackfill::formatBytes(999), "999 bytes");
    EXPECT_EQ(LabelBackfill::formatBytes(12'345), "12 KB");
    EXPECT_EQ(LabelBackfill::formatBytes(13'145'728), "13.1 MB");
    EXPECT_EQ(LabelBackfill::formatBytes(2'000'000'000), "2 GB");
}

// Adds an empty folder that plays the mounted volume and a list that collects the log lines of a
// backfill.
class LabelBackfillTest : public StoreTest {
  protected:
    // The state defaults to uploaded because an entry still in the pending state is not offered
    // for labelling.
    DriveEntry file(const char* id, std::string name, std::uint64_t size, std::optional<UUID> parent = std::nullopt,
                    DriveEntry::State state = DriveEntry::State::uploaded) {
        auto e = DriveEntry::newFile(uuid(id), std::move(name), parent, date("2024-01-01T00:00:00Z"));
        e.state = state;
        e.size = size;
        return e;
    }

    TemporaryFolder mount_;
    std::vector<std::string> log_;
};

TEST_F(LabelBackfillTest, PendingFilesAndTheDownloadEstimate) {
    auto photo = file("aaaaaaaa-0000-4000-8000-000000000001", "IMG.jpg", 10'000'000);
    photo.contentId = uuid("cccccccc-0000-4000-8000-000000000001");
    DriveCatalog catalog{{
        photo,
        file("aaaaaaaa-0000-4000-8000-000000000002", "big.mov", 10'000'000),
        file("aaaaaaaa-0000-4000-8000-000000000003", "small.mov", 1'000'000),
        file("aaaaaaaa-0000-4000-8000-000000000004", "notes.txt", 5),
        file("aaaaaaaa-0000-4000-8000-000000000005", "new.jpg", 5, std::nullopt, DriveEntry::State::pending),
    }};
    catalog.save(DriveScope::main);
    // Another drive's files are never pending.
    DriveCatalog{{file("aaaaaaaa-0000-4000-8000-000000000009", "team.jpg", 5)}}.save(
        DriveScope{uuid("bbbbbbbb-0000-4000-8000-000000000001")});

    LabelBackfill backfill(fakeAnalyzer({}), [&](auto& line) { log_.push_back(line); });
    // The pending list is built from the saved files by refresh(), so it has to run after each
    // save for the change to show.
    backfill.refresh();
    auto pending = backfill.pending();
    // The photo and the two videos remain; the text file and the entry not yet uploaded are left
    // out.
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].contentId, uuid("cccccccc-0000-4000-8000-000000000001"));
    EXPECT_TRUE(pending[1].isVideo);
    // A photo counts with its full size, a video with at most 3,145,728 bytes. big.mov is capped
    // and small.mov is below the cap, so the sum is 14,145,728.
    EXPECT_EQ(backfill.downloadBytes(), 10'000'000u + 3'145'728u + 1'000'000u);

    DriveLabels labels;
    // Labels are keyed by content id in lower case when a file has one. Even an empty entry marks
    // the photo as done.
    labels.entries["cccccccc-0000-4000-8000-000000000001"] = {};
    labels.save();
    backfill.refresh();
    EXPECT_EQ(backfill.pending().size(), 2u);
}

TEST_F(LabelBackfillTest, ARunRecordsOnlyFilesThatWereRead) {
    auto folder = DriveEntry::newFolder(uuid("aaaaaaaa-0000-4000-8000-0000000000f0"), "Trip", std::nullopt,
                                        date("2024-01-01T00:00:00Z"));
    DriveCatalog catalog{{
        folder,
        file("aaaaaaaa-0000-4000-8000-000000000001", "there.jpg", 10, folder.fileId),
        file("aaaaaaaa-0000-4000-8000-000000000002", "gone.jpg", 10, folder.fileId),
        file("aaaaaaaa-0000-4000-8000-000000000003", "nothing.png", 10),
        // A folder named ".." in a catalogue must not lead out of the volume.
        DriveEntry::newFolder(uuid("aaaaaaaa-0000-4000-8000-0000000000f1"), "..", std::nullopt,
                              date("2024-01-01T00:00:00Z")),
        file("aaaaaaaa-0000-4000-8000-000000000004", "escape.jpg", 10, uuid("aaaaaaaa-0000-4000-8000-0000000000f1")),
    }};
    catalog.save(DriveScope::main);
    // The volume serves "there.jpg" and "nothing.png"; "gone.jpg" fails to
    // read, as when the network drops.
    std::vector<std::filesystem::path> opened;
    auto analyzer = fakeAnalyzer({{"beach", 0.9f}});
    auto base = analyzer.thumbnail;
    // Records each path the run opens, then plays the three outcomes: unreadable, read without a
    // picture, and read with one.
    analyzer.thumbnail = [&, base](const std::filesystem::path& path, int limit) {
        opened.push_back(path);
        if (path.filename() == "gone.jpg") return MediaAnalysis::PictureResult{Read::unreadable, std::nullopt};
        if (path.filename() == "nothing.png") return MediaAnalysis::PictureResult{Read::ok, std::nullopt};
        return base(path, limit);
    };
    LabelBackfill backfill(analyzer, [&](auto& line) { log_.push_back(line); });
    backfill.start(mount_.path());
    backfill.wait();

    EXPECT_FALSE(backfill.running());
    // The total includes escape.jpg, which is pending like the others. Done counts there.jpg and
    // nothing.png.
    EXPECT_EQ(backfill.total(), 4);
    EXPECT_EQ(backfill.done(), 2);
    // rfind with position 0 tests for a prefix. The added slash keeps a sibling folder whose name
    // merely begins the same from passing.
    for (auto& path : opened) EXPECT_EQ(path.string().rfind(mount_.path().string() + "/", 0), 0u) << path;
    // Four files were pending but three were opened: escape.jpg was refused before the analyzer
    // saw its path.
    EXPECT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[0], mount_.path() / "Trip" / "there.jpg");

    auto labels = DriveLabels::load();
    // These entries have no content id, so the labels are stored under the file id.
    EXPECT_EQ(labels.entries.at("aaaaaaaa-0000-4000-8000-000000000001").labels, std::vector<std::string>{"beach"});
    // An empty entry is kept on purpose, so that the file is not downloaded again on the next run.
    EXPECT_TRUE(labels.entries.at("aaaaaaaa-0000-4000-8000-000000000003").isEmpty());
    EXPECT_FALSE(labels.entries.contains("aaaaaaaa-0000-4000-8000-000000000002"));
    // The unread file stays pending for the next run.
    ASSERT_EQ(backfill.pending().size(), 2u);
    EXPECT_EQ(backfill.pending()[0].name, "gone.jpg");
    // The path is still listed with its "..", since the refusal comes when the file would be
    // opened.
    EXPECT_EQ(backfill.pending()[1].path, "../escape.jpg");
    // Four files of 10 bytes give the 40 in the first line.
    EXPECT_EQ(log_, (std::vector<std::string>{"label backfill: 4 file(s), about 40 bytes to download",
                                              "label backfill: labelled 2 of 4"}));
}

TEST_F(LabelBackfillTest, WithoutAClassifierOnlyScreenshotsArePending) {
    DriveCatalog{{
                     file("aaaaaaaa-0000-4000-8000-000000000001", "IMG.jpg", 10),
                     file("aaaaaaaa-0000-4000-8000-000000000002", "clip.mov", 10),
                     file("aaaaaaaa-0000-4000-8000-000000000003", "Screenshot 2024.png", 10),
                 }}
        .save(DriveScope::main);
    auto analyzer = fakeAnalyzer({});
    analyzer.classify = nullptr;
    LabelBackfill backfill(analyzer, [&](auto& line) { log_.push_back(line); });
    backfill.refresh();
    // The photo and the clip would only wait, so they are neither listed nor counted in the
    // download estimate.
    ASSERT_EQ(backfill.pending().size(), 1u);
    EXPECT_EQ(backfill.pending()[0].name, "Screenshot 2024.png");
    EXPECT_EQ(backfill.downloadBytes(), 10u);
}

TEST_F(LabelBackfillTest, NothingPendingStartsNothing) {
    LabelBackfill backfill(fakeAnalyzer({}), [&](auto& line) { log_.push_back(line); });
    backfill.start(mount_.path());
    // wait() must also return when start() found no work and began no run.
    backfill.wait();
    EXPECT_FALSE(backfill.running());
    EXPECT_TRUE(log_.empty());
}

}  // namespace
}  // namespace tarnu::test
