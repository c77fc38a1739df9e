/*
 * Tests the uploads pane from its text functions up to the pane as a whole. The functions in
 * UploadsTexts get plain values. UploadsList gets a hand-made UploadsState through setState() and
 * is read back by its texts, rows and buttons, whose clicks must reach the functions the list was
 * made with. UploadsPane stands over a real UploadEngine in a temporary folder, so a choice made
 * in the pane can be followed into the stored settings, the pacer and the log.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "FakeComputerSettings.h"
#include "SettingsTest.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Launcher/FileBar/FileBar.h"
#include "Tarnu/Settings/Kit/SettingsFormat.h"
#include "Tarnu/Settings/Window/UploadsPane.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"

namespace tarnu::test {
namespace {

namespace T = UploadsTexts;
using Job = UploadsState::Job;

// n goes into the name alone. The id is random on every call, so two jobs with equal arguments
// still differ, and a test that needs a match has to copy the id.
Job job(int n, std::uint64_t total, std::uint64_t done = 0) {
    Job made;
    made.id = UUID::random();
    made.name = "file-" + std::to_string(n) + ".mov";
    made.total = total;
    made.done = done;
    return made;
}

// The search goes through all levels and does not ask about visibility, so has() tells that a text
// exists under the root, not that it can be seen.
std::vector<QString> texts(const QWidget* root) {
    std::vector<QString> found;
    for (auto* text : root->findChildren<Text*>()) found.push_back(text->text());
    return found;
}
bool has(const QWidget* root, const QString& text) {
    auto all = texts(root);
    return std::find(all.begin(), all.end(), text) != all.end();
}
// The widgets of one class (these classes have no meta-object of their own).
template <typename W>
std::vector<W*> ofType(const QWidget* root) {
    std::vector<W*> found;
    // findChildren<W*>() goes by the meta-object, and a class without its own would match as its
    // nearest base that has one. So all widgets are listed and dynamic_cast picks the right ones.
    for (auto* widget : root->findChildren<QWidget*>())
        if (auto* typed = dynamic_cast<W*>(widget)) found.push_back(typed);
    return found;
}
// The name must match exactly. When nothing does, the result is empty, and the at(0) of the
// callers throws and fails the test instead of reading past the end.
template <typename W>
std::vector<W*> named(const QWidget* root, const QString& name) {
    std::vector<W*> found;
    for (auto* widget : ofType<W>(root))
        if (widget->accessibleName() == name) found.push_back(widget);
    return found;
}

// Does nothing unless TARNU_RENDER_OUT is set. With it, "settings-uploads-queue" in the dark look
// becomes settings-uploads-queue-dark.png in that folder.
void save(const QImage& image, const std::string& name, ColorScheme scheme) {
    if (const char* out = std::getenv("TARNU_RENDER_OUT"))
        image.save(QString::fromUtf8(out) + "/" + QString::fromStdString(name) +
                   (scheme == ColorScheme::dark ? "-dark.png" : "-light.png"));
}

TEST(UploadsTextsTest, PausedSentenceTakesTheFirstReason) {
    // The flags stand in the argument order of pausedSentence(). A rejection comes first, and
    // there the service flag decides between signing in again and importing new keys. Missing
    // credentials come next, ahead of a locked computer. No sentence means that uploads are not
    // paused.
    struct Case {
        bool rejected, service, credentials, unlocked;
        std::optional<std::string> sentence;
    };
    const Case cases[] = {
        {true, true, true, false, "Uploads are paused until you sign in again."},
        {true, false, true, true,
         "Uploads are paused: R2 rejected your keys. Import new ones with tarnu --import-r2-env FILE."},
        {false, false, false, false, "Uploads are paused until you sign in to Tarnu in Account."},
        {false, false, true, false, "Uploads are paused until you unlock this computer in Encryption."},
        {false, false, true, true, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(T::pausedSentence(c.rejected, c.service, c.credentials, c.unlocked), c.sentence);
}

TEST(UploadsTextsTest, CountsSizesAndTheRecentList) {
    EXPECT_EQ(T::emptySentence(1), "Copy files into the drive, and they upload from here. 1 file is in the cloud.");
    // Zero takes the plural, like two; the singular is for exactly one.
    EXPECT_EQ(T::emptySentence(0), "Copy files into the drive, and they upload from here. 0 files are in the cloud.");
    EXPECT_EQ(T::emptySentence(2), "Copy files into the drive, and they upload from here. 2 files are in the cloud.");
    EXPECT_EQ(T::filesLeftText(1), "in 1 file");
    EXPECT_EQ(T::filesLeftText(2), "in 2 files");

    // Six queued jobs fit, so there is no text for them. The text counts what lies beyond the
    // sixth: first one job of 2,000,000 bytes, then three with 2,000,000 + 500,000 + 500,000 =
    // 3,000,000. The 6,000 bytes of the first six are left out.
    std::vector<Job> queued;
    for (int i = 0; i < 6; ++i) queued.push_back(job(i, 1000));
    EXPECT_EQ(T::moreQueuedText(queued), std::nullopt);
    queued.push_back(job(6, 2'000'000));
    EXPECT_EQ(T::moreQueuedText(queued), "and 1 more, " + byteCountText(2'000'000));
    queued.push_back(job(7, 500'000));
    queued.push_back(job(8, 500'000));
    EXPECT_EQ(T::moreQueuedText(queued), "and 3 more, " + byteCountText(3'000'000));

    // Uploading past its total adds nothing; the rest count whole.
    UploadsState state;
    // The first job has 100 - 40 = 60 bytes to go. The second has done 150 of 100; the counts are
    // unsigned, so a plain subtraction would wrap to a huge number, and it must count as 0.
    state.uploading = {job(0, 100, 40), job(1, 100, 150)};
    state.waiting = {job(2, 10)};
    state.queued = {job(3, 1)};
    UploadEngine::Failure failure;
    failure.job = job(4, 5);
    state.failed = {failure};
    // A failed job still has to be uploaded, so it counts: 60 + 0 + 10 + 1 + 5 = 76 bytes in five
    // files.
    EXPECT_EQ(state.bytesLeft(), 60u + 10 + 1 + 5);
    EXPECT_EQ(state.filesLeft(), 5u);

    // Eight recent, two uploading again: the five newest of the other six.
    std::vector<UploadEngine::Recent> recent(8);
    for (int i = 0; i < 8; ++i) {
        recent[i].id = UUID::random();
        recent[i].name = std::to_string(i);
    }
    Job again = job(9, 1);
    again.id = recent[1].id;
    Job again2 = job(10, 1);
    again2.id = recent[4].id;
    // The match is by id, as the names differ. Without 1 and 4 there remain 0, 2, 3, 5, 6 and 7;
    // the first five end at 6, and 7 drops off.
    auto shown = T::recentShown(recent, {again, again2});
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(shown[0].name, "0");
    EXPECT_EQ(shown[1].name, "2");
    EXPECT_EQ(shown[4].name, "6");
    EXPECT_TRUE(T::recentShown({recent[1]}, {again}).empty());

    UploadEngine::Recent zero;
    const auto now = std::chrono::system_clock::now();
    // The size was never set and reads as 0 bytes. The same now goes into the call, so the age is
    // exactly 30 seconds however slow the test is.
    zero.uploaded = now - std::chrono::seconds(30);
    EXPECT_EQ(T::recentDetail(zero, now), "0 bytes · just now");
}

TEST(UploadsListTest, PausedBannerOverTheEmptyState) {
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        // The actions are left empty, since no button is pressed here.
        auto* list = new UploadsList({});
        UploadsState state;
        state.paused = "Uploads are paused until you unlock this computer in Encryption.";
        state.uploadedCount = 1;
        list->setState(state);
        EXPECT_TRUE(has(list, "Uploads are paused until you unlock this computer in Encryption."));
        EXPECT_TRUE(has(list, "Nothing waiting to upload"));
        EXPECT_TRUE(has(list, QString::fromStdString(T::emptySentence(1))));
        // With nothing left, the totals are not shown at all.
        EXPECT_FALSE(has(list, "Left to upload"));
        const Drawn drawn(list, scheme, 560);
        // The banner lies on the warning tint.
        const auto look = toAppearance(scheme);
        // The tint is looked for in the top 30 rows of pixels alone, which ties the banner to the
        // top of the list. The second colour may be anywhere, and its tolerance is much wider.
        EXPECT_TRUE(shows(drawn.image.copy(0, 0, 560, 30), onCanvas(Palette::warnSoft, look), 4));
        EXPECT_TRUE(shows(drawn.image, onCanvas(Palette::good, look), 40));
        save(drawn.image, "settings-uploads-paused", scheme);
    }
}

TEST(UploadsListTest, FourGroupsSevenQueuedAndTheirActions) {
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        std::vector<UUID> anyway, retried;
        int all = 0;
        // The order of the functions matters: upload one job anyway, upload all of them anyway,
        // retry one job.
        auto* list = new UploadsList({[&](const UUID& id) { anyway.push_back(id); }, [&] { ++all; },
                                      [&](const UUID& id) { retried.push_back(id); }});
        const auto now = std::chrono::system_clock::time_point(std::chrono::hours(500000));
        // The clock stands still, so the time to the retry is exact and the text below can be
        // compared in full.
        list->setClock([now] { return now; });
        UploadsState state;
        // Done and total are both 0, so the fraction of this job cannot come from dividing them.
        Job uploading = job(0, 0);
        uploading.name = "empty.txt";
        state.uploading = {uploading, job(1, 80'000'000, 20'000'000)};
        UploadEngine::Failure failure;
        failure.job = job(2, 3'000'000);
        failure.message = "The store did not answer.";
        // A wait of 59.2 seconds has to read as "1 min"; cutting it down to whole minutes would
        // give 0.
        failure.retryAt = now + std::chrono::milliseconds(59200);
        state.failed = {failure};
        state.waiting = {job(3, 60'000'000)};
        // One more than the list shows: six get rows, and the seventh, of 7,000,000 bytes, goes
        // into the text about the rest.
        for (int i = 0; i < 7; ++i) state.queued.push_back(job(10 + i, 1'000'000 * (i + 1)));
        state.metered = true;
        state.uploadedCount = 12;
        list->setState(state);

        for (const char* label :
             {"Uploading", "Couldn't upload", "Waiting for Wi-Fi", "Up next", "Left to upload", "Metered network"})
            EXPECT_TRUE(has(list, label)) << label;
        // While the network is metered its label is shown and the cloud count is not; the second
        // state below turns this round.
        EXPECT_FALSE(has(list, "12 in the cloud"));
        // Two uploading, one failed, one waiting and seven queued make 11, including the one
        // without a row.
        EXPECT_TRUE(has(list, QString::fromStdString(T::filesLeftText(11))));
        EXPECT_TRUE(has(list, QString::fromStdString("The store did not answer. Trying again in 1 min.")));
        EXPECT_TRUE(has(list, QString::fromStdString(*T::moreQueuedText(state.queued))));
        EXPECT_EQ(ofType<UploadRow>(list).size(), 2u + 1 + 1 + 6);
        // A job of no bytes shows a full bar.
        auto bars = ofType<FileBar>(list);
        // Just the two uploading jobs have a bar; failed, waiting and queued rows have none.
        ASSERT_EQ(bars.size(), 2u);
        EXPECT_EQ(bars[0]->fraction(), 1.0);
        // One waiting job: no "Upload all anyway".
        EXPECT_TRUE(named<QAbstractButton>(list, "Upload all anyway").empty());
        const Drawn drawn(list, scheme, 560);
        save(drawn.image, "settings-uploads-queue", scheme);

        named<QAbstractButton>(list, "Upload anyway").at(0)->click();
        named<QAbstractButton>(list, "Retry").at(0)->click();
        // Comparing whole vectors shows that the click arrived once, with the id of its own row,
        // and that neither button called the other's function.
        EXPECT_EQ(anyway, std::vector<UUID>{state.waiting[0].id});
        EXPECT_EQ(retried, std::vector<UUID>{failure.job.id});

        // A second waiting job is what brings up "Upload all anyway", and the end of metering
        // brings back the cloud count.
        state.waiting.push_back(job(4, 70'000'000));
        state.metered = false;
        list->setState(state);
        // The lookups go through the entire widget tree, so work that the second setState() has
        // posted, such as deletions, is finished first.
        drain();
        EXPECT_TRUE(has(list, "12 in the cloud"));
        named<QAbstractButton>(list, "Upload all anyway").at(0)->click();
        EXPECT_EQ(all, 1);
    }
}

TEST(UploadsPaneTest, SpeedChoicesInOrder) {
    std::vector<std::pair<std::string, std::int64_t>> choices;
    for (const auto& c : UploadsPane::speedChoices()) choices.emplace_back(c.label, c.bytesPerSecond);
    // The order counts as much as the values, because the next test chooses by index: 0 is no
    // limit, 5 is 1 MB/s and 6 is 500 KB/s. The units are decimal, and 0 bytes per second stands
    // for no limit.
    EXPECT_EQ(choices, (std::vector<std::pair<std::string, std::int64_t>>{{"No limit", 0},
                                                                          {"20 MB/s", 20'000'000},
                                                                          {"10 MB/s", 10'000'000},
                                                                          {"5 MB/s", 5'000'000},
                                                                          {"2 MB/s", 2'000'000},
                                                                          {"1 MB/s", 1'000'000},
                                                                          {"500 KB/s", 500'000}}));
}

TEST(UploadsPaneTest, TheSettingsReachTheEngine) {
    TemporaryFolder container;
    // The process's container, where the drive folders go, is another
    // temporary one: the test touches no one's own data folder.
    TemporaryFolder processContainer;
    ScopedEnvironment containerVariable("TARNU_CONTAINER", processContainer.path().string());
    // Made ahead of the engine; the log is read from this folder at the end.
    std::filesystem::create_directories(container.path() / "Drive");
    UploadEngine::Environment environment;
    environment.container = container.path();
    environment.clocks = false;
    UploadEngine engine(std::move(environment));
    FakeSettings settings;
    // Locked from the start, so the pane must come up with a reason for the pause.
    settings.unlocked = false;
    UploadsPane pane(engine, settings);
    // Never stored: the Wi-Fi hold is on, no limit.
    EXPECT_TRUE(pane.waitForWiFi()->isChecked());
    EXPECT_EQ(pane.speed()->currentText(), "No limit");
    EXPECT_TRUE(pane.list()->state().paused.has_value());
    // Nothing has been uploaded in this new folder, and the recent list is then absent, not just
    // empty.
    EXPECT_EQ(pane.recent(), nullptr);

    // No pace at all is expressed as an empty optional, not as 0.
    EXPECT_EQ(engine.pacedBytesPerSecond(), std::nullopt);

    // A combo box emits activated() for a person's choice and not for a change of index made in
    // code, so the signal is emitted by hand. Index 6 is 500 KB/s.
    pane.speed()->activated(6);
    // A separate object over the same folder reads the value back, which shows that it was stored
    // and not just kept by the engine.
    SharedDefaults defaults(container.path());
    EXPECT_EQ(defaults.getInteger("uploadSpeedLimit"), 500000);
    EXPECT_EQ(engine.speedLimit(), 500000);
    // 1 MB/s reaches the pacer the uploads share, and the next start of the
    // engine paces at it from the first upload.
    ASSERT_EQ(pane.speed()->itemText(5), "1 MB/s");
    pane.speed()->activated(5);
    EXPECT_EQ(engine.pacedBytesPerSecond(), 1'000'000.0);
    {
        UploadEngine::Environment again;
        again.container = container.path();
        again.clocks = false;
        // This engine gets nothing from the first but the folder, so its pace must come from the
        // stored limit. It is a temporary and gone after the comparison.
        EXPECT_EQ(UploadEngine(std::move(again)).pacedBytesPerSecond(), 1'000'000.0);
    }
    // "No limit" is stored as 0, but the pacer must take it as no pace: 0 bytes per second taken
    // literally would send nothing.
    pane.speed()->activated(0);
    EXPECT_EQ(defaults.getInteger("uploadSpeedLimit"), 0);
    EXPECT_EQ(engine.pacedBytesPerSecond(), std::nullopt);
    // The box starts checked, so one click turns the hold off, in the engine as well as in the
    // pane.
    pane.waitForWiFi()->click();
    EXPECT_FALSE(engine.waitForWiFi());
    EXPECT_FALSE(pane.waitForWiFi()->isChecked());
    // Stored elsewhere: a limit of no choice selects none.
    engine.setSpeedLimit(123);
    // The limit was set on the engine, yet the pane follows it. An index of -1 is how a combo box
    // says that nothing is selected.
    EXPECT_EQ(pane.speed()->currentIndex(), -1);
    // The engine's log is in the container it was given, as its settings are.
    std::ifstream log(container.path() / "Drive" / "uploader.log");
    // The second iterator, made from nothing, marks the end of the stream, so the entire log is
    // read. If the file could not be opened the string is empty, and the search below fails.
    const std::string logged((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(logged.find("upload speed limit"), std::string::npos) << logged;
    EXPECT_FALSE(std::filesystem::exists(processContainer.path() / "Drive" / "uploader.log"));
}

}  // namespace
}  // namespace tarnu::test
