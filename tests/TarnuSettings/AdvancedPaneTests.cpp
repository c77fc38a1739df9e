/*
 * Checks the advanced settings pane and the uninstall behind it at three depths. The first test
 * calls the pane's static text functions with plain values. The next two put a pane over
 * FakeSettings, change the fake's fields and look at rows, buttons and drawn pixels in both colour
 * schemes. The fixture tests leave the pane out and drive AppComputerSettings over a started
 * model, where mounter calls, commands and the quit land in one journal so their order can be
 * compared. Everything runs on one thread, so queued work happens only when a test drains or runs
 * the event loop.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <cstdlib>

#include "../TarnuApp/AppTest.h"
#include "FakeComputerSettings.h"
#include "SettingsTest.h"
#include "Tarnu/App/AppComputerSettings.h"
#include "Tarnu/App/Updater.h"
#include "Tarnu/Mounting/FinderSidebar.h"
#include "Tarnu/Settings/Kit/SettingsFormat.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Settings/Window/AdvancedPane.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Reader/DiskChunkCache.h"
#include "support/TestMounts.h"

namespace tarnu::test {
namespace {

using Tone = Chip::Tone;

TEST(AdvancedPaneTest, StatusRowsByState) {
    // Passed in every case below, but it shows up only in the text for the off state.
    const std::string problem = "/dev/fuse is missing: the FUSE kernel module isn't loaded.";
    struct Case {
        bool on, mounted;
        AdvancedPane::Status status;
    };
    // The first case is off yet mounted and still reads Off, so the switch is looked at before the
    // mount.
    const Case cases[] = {
        {false, true, {QString::fromStdString("Off. Turn it on in Permissions. " + problem), "Off", Tone::warn}},
        {true, true, {"Running. The drive is at ~/Tarnu.", "Running", Tone::good}},
        {true, false, {"On. The drive isn't connected.", "On", Tone::good}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AdvancedPane::driveExtension(c.on, problem, c.mounted, "~/Tarnu"), c.status) << c.on << c.mounted;
    // With an empty problem the sentence ends at its full stop, with no trailing space.
    EXPECT_EQ(AdvancedPane::driveExtension(false, "", false, "~/Tarnu").detail, "Off. Turn it on in Permissions.");
    EXPECT_EQ(AdvancedPane::driveMounting(true),
              (AdvancedPane::Status{"Mount helper puts the drive at /media/tarnu/Tarnu.", "Helper on", Tone::good}));
    EXPECT_EQ(
        AdvancedPane::driveMounting(false),
        (AdvancedPane::Status{"Without the mount helper the drive goes in ~/Tarnu.", "Home folder", Tone::neutral}));

    // One instant serves as both the sync time and the present, so the relative times in the
    // expected and actual text can't drift apart.
    const auto now = std::chrono::system_clock::now();
    // With neither an account nor keys the sync time is left out, although one is passed.
    EXPECT_EQ(AdvancedPane::accountDetail(false, false, now, now), "Not signed in. New files stay on this computer.");
    EXPECT_EQ(AdvancedPane::accountDetail(false, true, std::nullopt, now),
              QString::fromUtf8("Uploads go to R2 with this computer's keys · not synced yet"));
    // Both flags are true here and the account wording wins over the one about own keys. The age
    // comes from relativeTimeText with the same two times, so this checks the joining of the parts
    // and not the wording of the age.
    EXPECT_EQ(AdvancedPane::accountDetail(true, true, now - std::chrono::seconds(5), now),
              QString::fromUtf8("Uploads go through your account · synced ") +
                  QString::fromStdString(relativeTimeText(now - std::chrono::seconds(5), now)));
}

TEST(AdvancedPaneTest, RendersTheRowsAndCopiesTheMountOutput) {
    // Each scheme gets its own fake and pane, so counters and row texts start afresh.
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        FakeSettings settings;
        settings.extension = false;
        settings.problem = "/dev/fuse can't be opened by this user.";
        settings.helper = true;
        auto* pane = new AdvancedPane(settings);
        EXPECT_EQ(pane->detailOf("Drive extension")->text(),
                  "Off. Turn it on in Permissions. /dev/fuse can't be opened by this user.");
        EXPECT_EQ(pane->detailOf("Drive mounting")->text(), "Mount helper puts the drive at /media/tarnu/Tarnu.");
        EXPECT_EQ(pane->detailOf("Last mount output")->text(), "Nothing yet.");
        // There is no output yet, so there is nothing to copy.
        EXPECT_FALSE(pane->copy()->isEnabled());

        // The row and the button use different fields: the row shows the short status, while the
        // clipboard gets the raw output with its final newline.
        settings.output = "tarnu-fs: mounted at /home/ada/Tarnu\n";
        settings.status = "Connected.";
        // Setting a field on the fake tells nobody; the pane reads the values again on this
        // signal.
        emit settings.changed();
        EXPECT_EQ(pane->detailOf("Last mount output")->text(), "Connected.");
        pane->copy()->click();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(settings.output));
        bool copied = false;
        // The caption is a Text child of the button, so the children are searched instead of
        // asking the button for its text.
        for (auto* text : pane->copy()->findChildren<Text*>()) copied = copied || text->text() == "Copied";
        EXPECT_TRUE(copied);
        pane->showLogs()->click();
        pane->recheck()->click();
        EXPECT_EQ(settings.logShows, 1);
        EXPECT_EQ(settings.rechecks, 1);

        const Drawn drawn(pane, scheme, 560);
        // The Off chip is in the warning colour.
        auto* chip = pane->chipOf("Drive extension");
        ASSERT_NE(chip, nullptr);
        // The chip's rectangle in pane coordinates is used directly as image pixels. Cropping to
        // it keeps a warning colour elsewhere in the pane from passing the check.
        const QRect place(chip->mapTo(pane, QPoint(0, 0)), chip->size());
        EXPECT_TRUE(shows(drawn.image.copy(place), onCanvas(Palette::warn, toAppearance(scheme)), 60));
        // Pictures are written only when the variable names a folder. That folder must already
        // exist, since saving an image doesn't create it.
        if (const char* out = std::getenv("TARNU_RENDER_OUT"))
            drawn.image.save(QString::fromUtf8(out) + (scheme == ColorScheme::dark ? "/settings-advanced-dark.png"
                                                                                   : "/settings-advanced-light.png"));

        // Helper off, on and mounted, signed out with own keys.
        settings.extension = true;
        settings.helper = false;
        settings.account = false;
        emit settings.changed();
        // Nothing here sets the mounted flag, so this text rests on the fake being mounted by
        // default.
        EXPECT_EQ(pane->detailOf("Drive extension")->text(), "Running. The drive is at ~/Tarnu.");
        EXPECT_EQ(pane->detailOf("Drive mounting")->text(), "Without the mount helper the drive goes in ~/Tarnu.");
        EXPECT_EQ(pane->detailOf("Tarnu account")->text(),
                  QString::fromUtf8("Uploads go to R2 with this computer's keys · not synced yet"));
    }
}

TEST(AdvancedPaneTest, UninstallWaitsForEveryFileAndAsksFirst) {
    using Wait = ComputerSettings::UninstallWait;
    const QString removes =
        "Ejects every drive and removes the login entry, mount helper, sidebar bookmarks and cache from this "
        "computer. Your files stay in your account. Removing the tarnu package finishes it.";
    // Each wait is a file count and whether some list is unreadable. The count is reported first:
    // {2, true} speaks of 2 files, and the unreadable list is named only when the count is 0.
    const std::pair<Wait, QString> details[] = {
        {{0, false}, removes},
        {{1, false}, "Wait until 1 file finish uploading."},
        {{3, false}, "Wait until 3 files finish uploading."},
        {{0, true}, "Wait until every drive's file list can be read."},
        {{2, true}, "Wait until 2 files finish uploading."},
    };
    for (const auto& [wait, detail] : details)
        EXPECT_EQ(AdvancedPane::uninstallDetail(wait), detail) << wait.files << wait.unreadable;

    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        FakeSettings settings;
        settings.wait = {1, false};
        auto* pane = new AdvancedPane(settings);
        std::vector<QString> asked;
        bool answer = false;
        std::function<void()> whileAsking;
        // Stands in for the dialog. It notes the question, lets whileAsking change the world as if
        // time passed with the dialog open, and only then answers. It holds this iteration's
        // locals by reference, so the pane must not ask after the iteration ends.
        pane->setConfirm([&](QWidget*, const QString& title, const QString& message) {
            asked.push_back(title + " / " + message);
            if (whileAsking) whileAsking();
            return answer;
        });
        // Until the first read the row offers the uninstall; then it waits.
        EXPECT_EQ(pane->detailOf("Uninstall Tarnu")->text(), removes);
        // The first read of the wait is queued and not done in the constructor, so the event loop
        // has to turn before the row changes.
        drain();
        EXPECT_GE(settings.waitReads, 1);
        EXPECT_EQ(pane->detailOf("Uninstall Tarnu")->text(), "Wait until 1 file finish uploading.");
        EXPECT_FALSE(pane->uninstallButton()->isEnabled());
        // Clicking a disabled button does nothing in Qt, so the question must not have been asked.
        pane->uninstallButton()->click();
        EXPECT_TRUE(asked.empty());

        settings.wait = {3, false};
        // This read updates the row before it returns, so no drain is needed.
        pane->readUninstallWait();
        EXPECT_EQ(pane->detailOf("Uninstall Tarnu")->text(), "Wait until 3 files finish uploading.");
        const Drawn drawn(pane, scheme, 560);
        if (const char* out = std::getenv("TARNU_RENDER_OUT"))
            drawn.image.save(QString::fromUtf8(out) + (scheme == ColorScheme::dark ? "/settings-danger-dark.png"
                                                                                   : "/settings-danger-light.png"));
        // The button's label is in the danger colour, at the disabled opacity.
        const QRect button(pane->uninstallButton()->mapTo(pane, QPoint(0, 0)), pane->uninstallButton()->size());
        const auto look = toAppearance(scheme);
        // Half-transparent text never appears in its own colour. The expected pixel is built in
        // layers: surface over canvas, then the faded danger colour over that.
        const QColor behind = over(Palette::surface.resolve(look), Palette::canvas.resolve(look));
        QColor faded = Palette::danger.resolve(look);
        faded.setAlphaF(DangerButton::disabledOpacity);
        EXPECT_TRUE(shows(drawn.image.copy(button), over(faded, behind), 40));

        // Cancelled: nothing happens.
        settings.wait = {};
        pane->readUninstallWait();
        ASSERT_TRUE(pane->uninstallButton()->isEnabled());
        if (const char* out = std::getenv("TARNU_RENDER_OUT")) {
            // Drawn again in the same host once the layout has settled.
            drain();
            pane->window()->grab().toImage().save(QString::fromUtf8(out) + (scheme == ColorScheme::dark
                                                                                ? "/settings-danger-ready-dark.png"
                                                                                : "/settings-danger-ready-light.png"));
        }
        pane->uninstallButton()->click();
        // The answer is still false, so the question was put once and the uninstall was never
        // called.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0],
                  "Uninstall Tarnu from this computer? / Every drive disconnects and Tarnu quits. Your "
                  "files stay in your account. Removing the tarnu package finishes it.");
        EXPECT_EQ(settings.uninstallAsks, 0);

        // A file that became pending while the dialog was open stops it, and
        // the row shows why at once.
        answer = true;
        whileAsking = [&] { settings.wait = {1, false}; };
        pane->uninstallButton()->click();
        // The two counters differ on purpose: uninstallAsks counts the calls and uninstalls counts
        // those that went ahead. Here the pane did call after the yes, and the refusal came from
        // the settings, which look at the wait again.
        EXPECT_EQ(settings.uninstallAsks, 1);
        EXPECT_EQ(settings.uninstalls, 0);
        EXPECT_EQ(pane->detailOf("Uninstall Tarnu")->text(), "Wait until 1 file finish uploading.");
        EXPECT_FALSE(pane->uninstallButton()->isEnabled());

        // Confirmed with nothing waiting: it runs once and says so.
        whileAsking = nullptr;
        settings.wait = {};
        // The button is still disabled from the refusal, so the wait must be read again before a
        // click can count.
        pane->readUninstallWait();
        pane->uninstallButton()->click();
        EXPECT_EQ(settings.uninstalls, 1);
        EXPECT_FALSE(pane->uninstallButton()->isEnabled());
        bool says = false;
        for (auto* text : pane->uninstallButton()->findChildren<Text*>())
            says = says || text->text() == QString::fromUtf8("Uninstalling…");
        EXPECT_TRUE(says);
    }
}

// The uninstall over the root model: what it reads to wait, and what it
// removes, runs and keeps once nothing waits.
class UninstallModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Lists both drives as mounted at places inside the temporary home. The hook has to be set
        // before start() for the mounter to be prepared with it.
        app.prepareMounter = [this](FakeMounter& mounter) {
            mounter.tableMain = app.folder.path() / "home/Tarnu";
            mounter.tableDrives[drive] = app.folder.path() / "home/Tarnu Drives/Takes";
        };
        app.system->loginItem = true;
        // Signed out without keys of its own, the model would eject everything at start.
        app.ownKeys = true;
        app.start();
        app.mounter->reconcileMounts();
        drain();
        Uninstall::Steps steps;
        steps.runner = [this](const std::vector<std::string>& arguments, std::function<void(int)> done) {
            // Joining with a bar keeps the argument boundaries visible in the journal, which
            // spaces would hide.
            app.journal.push_back("run " + fmt::format("{}", fmt::join(arguments, "|")));
            // The helper refuses (no administrator): the rest goes on.
            done(126);
        };
        steps.quit = [this] { app.journal.push_back("quit"); };
        // A bookmarks file in the temporary folder, so the uninstall edits that one and not the
        // list of whoever runs the tests.
        steps.bookmarks = bookmarks;
        settings = std::make_unique<AppComputerSettings>(
            *app.model, Updater::shared(), [] {}, steps);
    }
    void TearDown() override {
        // The settings refer to the model, so they go first; the drain then runs what is still
        // queued while the app is alive.
        settings.reset();
        drain();
    }
    // Replaces the scope's whole list with one entry per state. The entries are otherwise alike,
    // so only the state can affect the count.
    void writeCatalog(const DriveScope& scope, std::vector<DriveEntry::State> states) {
        DriveCatalog catalog;
        for (auto state : states) {
            auto entry = DriveEntry::newFile(UUID::random(), "file", std::nullopt, {});
            entry.state = state;
            catalog.entries.push_back(entry);
        }
        catalog.save(scope);
    }

    // Comes first because the members below build their paths from it. The two variables are then
    // in place before SetUp starts the app, and the settings, declared last, are destroyed before
    // the model they use.
    AppHarness app;
    ScopedEnvironment containerVariable{"TARNU_CONTAINER", app.container.string()};
    ScopedEnvironment homeVariable{"HOME", (app.folder.path() / "home").string()};
    const UUID drive = UUID::random();
    const std::filesystem::path bookmarks = app.folder.path() / "bookmarks";
    std::unique_ptr<AppComputerSettings> settings;
};

// The drive line while the drives are held back: a person's lock asks for
// the unlock; only a missing sign-in asks to sign in.
TEST_F(UninstallModelTest, TheDriveLineSaysWhatHoldsTheDrivesBack) {
    // The stored status stays the same throughout; only the person's lock makes the settings show
    // another line in its place.
    app.model->mounter().state().setStatus("Sign in to connect");
    app.model->mounter().state().setLocked(true);
    SharedDefaults(app.container).setBool("vaultLockedByPerson", true);
    ASSERT_TRUE(app.model->lockedByPerson());
    ASSERT_FALSE(app.model->needsSignIn());
    EXPECT_EQ(settings->mounterStatus(), "Unlock this computer to connect");
    SharedDefaults(app.container).setBool("vaultLockedByPerson", false);
    EXPECT_EQ(settings->mounterStatus(), "Sign in to connect");
}

TEST_F(UninstallModelTest, EveryServedDriveIsCountedAndAnUnreadableListWaits) {
    using State = DriveEntry::State;
    using Wait = ComputerSettings::UninstallWait;
    // A list that doesn't exist counts as empty, not as unreadable.
    EXPECT_EQ(settings->uninstallWait(), (Wait{0, false})) << "no file lists yet";
    writeCatalog(DriveScope::main, {State::uploaded, State::folder, State::pending});
    writeCatalog(DriveScope{drive}, {State::writing, State::pending, State::deleting, State::localOnly});
    // Main adds 1 of its three entries and the other drive 2 of its four, so 1 + 2 = 3.
    EXPECT_EQ(settings->uninstallWait(), (Wait{3, false}));
    // The other drive's list half written: nobody can say what waits there.
    writeFileAtomically(*DriveScope{drive}.catalogURL(), asBytes(std::string(R"({"entries": [)")), 0644);
    // The broken list adds nothing to the count and raises the flag instead, which leaves main's
    // 1.
    EXPECT_EQ(settings->uninstallWait(), (Wait{1, true}));
    // The refusal comes from uninstall() itself, so it holds even without the pane's disabled
    // button.
    EXPECT_FALSE(settings->uninstall());
    // An empty but readable list clears the flag; main's one file still blocks the uninstall.
    writeCatalog(DriveScope{drive}, {});
    EXPECT_EQ(settings->uninstallWait(), (Wait{1, false}));
    EXPECT_FALSE(settings->uninstall());
    EXPECT_EQ(std::count(app.journal.begin(), app.journal.end(), "quit"), 0);
}

TEST_F(UninstallModelTest, EjectsEveryDriveRemovesTheSetUpKeepsTheContainerAndQuits) {
    namespace fs = std::filesystem;
    const fs::path home = app.folder.path() / "home";
    fs::create_directories(home / "Tarnu");
    fs::create_directories(home / "Tarnu Drives/Takes");
    // A bookmark of the person's own, which must come through byte for byte.
    const std::string theirs = "file:///srv/projects Projects\n";
    writeFileAtomically(bookmarks,
                        asBytes(theirs + FinderSidebar::fileURI(home / "Tarnu") + " Tarnu\n" +
                                FinderSidebar::fileURI(home / "Tarnu Drives/Takes") + " Takes\n"),
                        0644);
    const fs::path cache = DiskChunkCache::folderIn(app.container);
    fs::create_directories(cache / "ab");
    writeFileAtomically(cache / "ab/chunk", asBytes(std::string("bytes")), 0644);
    writeFileAtomically(cache / "ab/kept.pinned", asBytes(std::string("bytes")), 0644);
    // An uploaded entry doesn't count as waiting, so the uninstall may start. It also creates the
    // list file whose survival is checked at the end.
    writeCatalog(DriveScope::main, {DriveEntry::State::uploaded});

    // Starting the app has already written to the journal, so only what follows this mark is
    // compared.
    const auto from = app.journal.size();
    ASSERT_TRUE(settings->uninstall());
    EXPECT_FALSE(settings->uninstall()) << "a second press starts nothing";
    // uninstall() returns once the work has started. Quit is its last step, so seeing it means the
    // rest is done.
    ASSERT_TRUE(runUntil([&] { return std::count(app.journal.begin(), app.journal.end(), "quit") == 1; }));
    const auto steps = app.since(from);
    std::vector<std::string> order;
    for (const auto& step : steps)
        if (step.starts_with("mounter.eject") || step.starts_with("run ") || step == "quit") order.push_back(step);
    // The other drive is ejected before main, and both before the helper is switched off. The
    // runner answers 126 to that command, and the quit still follows.
    EXPECT_EQ(order, (std::vector<std::string>{"mounter.eject " + drive.lowercased(), "mounter.eject main",
                                               "run /usr/bin/pkexec|systemctl|disable|--now|tarnu-mount-helper.socket",
                                               "quit"}));
    EXPECT_FALSE(app.model->mounter().isMounted());
    EXPECT_TRUE(app.model->mounter().state().driveMounts().empty());
    // SetUp turned the login item on, so finding it off is the uninstall's doing.
    EXPECT_FALSE(app.system->loginItem);
    std::error_code error;
    auto left = readFile(bookmarks, error);
    ASSERT_TRUE(left);
    EXPECT_EQ(std::string(left->begin(), left->end()), theirs);
    EXPECT_FALSE(fs::exists(cache)) << "pinned chunks go too: nothing reads them any more";
    // The drive's own files stay in the container.
    EXPECT_TRUE(fs::exists(*DriveScope::main.catalogURL()));
}

}  // namespace
}  // namespace tarnu::test
