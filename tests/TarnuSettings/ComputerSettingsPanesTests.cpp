/*
 * Checks the General and Cache settings panes twice over. The first tests put them on
 * FakeSettings, an in-memory ComputerSettings: a test sets its fields, builds a pane, works the
 * controls, and compares texts, control states and sampled pixels with what the fake now holds.
 * The fixture at the end puts the same panes on AppComputerSettings over a started AppHarness and
 * reads the results back from config.json and SharedDefaults. In both cases a control writes to
 * the settings object, and the pane redraws from its changed() signal, so state is expected to
 * follow the settings and not the click.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QSlider>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "../TarnuApp/AppTest.h"
#include "FakeComputerSettings.h"
#include "SettingsTest.h"
#include "Tarnu/App/AppComputerSettings.h"
#include "Tarnu/App/Updater.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Settings/Kit/SettingsFormat.h"
#include "Tarnu/Settings/Window/CacheSettingsPane.h"
#include "Tarnu/Settings/Window/GeneralPane.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "support/TestMounts.h"

namespace tarnu::test {
namespace {

using json = nlohmann::json;
using Appearance = ComputerSettings::Appearance;
using Shortcut = ComputerSettings::LauncherShortcut;

// Writes nothing unless TARNU_RENDER_OUT is set, so an ordinary run leaves no pictures behind. The
// value is used as a folder: a slash and the name are appended to it.
void save(const QImage& image, const char* name) {
    if (const char* out = std::getenv("TARNU_RENDER_OUT")) image.save(QString::fromUtf8(out) + "/" + name);
}

// Looks for an exact match, first among Text widgets and then among plain labels. A Text counts
// only if it would be visible once root is shown, which isVisibleTo answers without a window being
// open.
bool hasText(const QWidget* root, const QString& text) {
    for (auto* found : root->findChildren<Text*>())
        if (found->text() == text && found->isVisibleTo(const_cast<QWidget*>(root))) return true;
    // Labels match whether or not they are hidden, so a hit here proves that the text exists and
    // not that a user sees it.
    for (auto* found : root->findChildren<QLabel*>())
        if (found->text() == text) return true;
    return false;
}

TEST(GeneralPaneTest, TextsOfTheVersionLineAndTheShortcut) {
    // The second argument decides the ending: false adds the sentence about updates, true leaves
    // the bare version. Unknown version parts pass through as they are, giving "Version ? (?)".
    EXPECT_EQ(GeneralPane::versionLine("1.2 (34)", false),
              QString::fromUtf8("Version 1.2 (34) · Updates are off in this build"));
    EXPECT_EQ(GeneralPane::versionLine("? (?)", true), "Version ? (?)");
    EXPECT_EQ(GeneralPane::shortcutDetail(true), "Open the launcher from any app.");
    EXPECT_EQ(GeneralPane::shortcutDetail(false), "Another app already uses this shortcut. Pick a different one.");
    // A desktop without global hot keys is not another app's fault.
    EXPECT_EQ(GeneralPane::shortcutDetail(false, false), "This desktop doesn't let apps use a global shortcut.");
    EXPECT_EQ(GeneralPane::shortcutLabel(Shortcut::optionSpace), "Alt+Space");
    EXPECT_EQ(GeneralPane::shortcutLabel(Shortcut::shiftOptionSpace), "Shift+Alt+Space");
}

TEST(GeneralPaneTest, RendersUpdatesOffTheClashAndTheChosenTheme) {
    // Switch knobs stand where they end, not mid-way.
    overrideReduceMotion(true);
    // Settings and pane are made anew for each scheme, since the body changes the theme, the
    // shortcut and the login item as it goes.
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        FakeSettings settings;
        // Must be set before the shortcut is chosen: the fake consults this set only inside
        // setLauncherShortcut.
        settings.taken = {Shortcut::controlOptionSpace};
        settings.look = Appearance::dark;
        auto* pane = new GeneralPane(settings);
        // Updates are off in this build: the check cannot start.
        EXPECT_FALSE(pane->checkForUpdates()->isEnabled());
        EXPECT_EQ(pane->version()->text(), QString::fromUtf8("Version 1.2 (34) · Updates are off in this build"));
        // A refused hot key stays chosen and the detail says so; Off clears it.
        pane->shortcut()->activated(1);
        // Raising activated(1) plays the user's pick without moving the box itself. The text below
        // reads Ctrl+Alt+Space only if the pane took its selection back from the settings, where
        // optionSpace was the starting value.
        EXPECT_EQ(settings.shortcut, Shortcut::controlOptionSpace);
        EXPECT_EQ(pane->shortcut()->currentText(), QStringLiteral("Ctrl+Alt+Space"));
        EXPECT_EQ(pane->shortcutDetailText()->text(), GeneralPane::shortcutDetail(false));
        // A refused login item shows the system's sentence and the switch stays off.
        settings.refuseLoginItem = true;
        // The click turns the switch on before the settings refuse. The fake leaves loginItem
        // false but still emits changed(), and that signal is what brings the switch back.
        pane->openAtLogin()->click();
        EXPECT_FALSE(pane->openAtLogin()->isChecked());
        // With motion reduced the knob is at its end at once: 0 for the refused login item, 1 for
        // connectAtLogin, which the fake starts as true.
        EXPECT_EQ(pane->openAtLogin()->knobPosition(), 0);
        EXPECT_EQ(pane->connectAtLogin()->knobPosition(), 1);
        EXPECT_TRUE(pane->lastError()->isVisibleTo(pane));
        EXPECT_EQ(pane->lastError()->text(), "The login item could not be registered.");
        EXPECT_TRUE(pane->thumb(Appearance::dark)->selected());
        EXPECT_FALSE(pane->thumb(Appearance::system)->selected());
        EXPECT_EQ(pane->thumb(Appearance::light)->accessibleName(), "Light theme");
        EXPECT_TRUE(hasText(pane, "System follows this computer."));

        // The picture is taken here, with the dark theme chosen and the error showing. The clicks
        // further down no longer affect it, so the pixel checks must match this moment.
        const Drawn drawn(pane, scheme, 560);
        const auto look = toAppearance(scheme);
        // The selected preview's border is the accent; the others' the hairline.
        ThemeThumb* dark = pane->thumb(Appearance::dark);
        // The rectangle is in the thumb's own coordinates, and the middle of its top edge lies on
        // the border. The wide tolerance of 40 leaves room for smoothing of a thin line.
        const QRect preview = dark->previewRect();
        EXPECT_TRUE(
            near(drawn.at(dark, QPoint(preview.center().x(), preview.top())), Palette::accent.resolve(look), 40));
        // The system preview: light on the left, dark on the right.
        ThemeThumb* system = pane->thumb(Appearance::system);
        // Both samples sit 8 pixels in from a side and 6 above the bottom, clear of the border and
        // far from the middle where the two halves meet. These colours are fixed, so they hold in
        // both schemes.
        const QRect sp = system->previewRect();
        EXPECT_TRUE(near(drawn.at(system, QPoint(sp.left() + 8, sp.bottom() - 6)), QColor(0xE8, 0xEC, 0xF3), 6));
        EXPECT_TRUE(near(drawn.at(system, QPoint(sp.right() - 8, sp.bottom() - 6)), QColor(0x0B, 0x12, 0x20), 6));
        // The error line in the warning colour.
        EXPECT_TRUE(
            shows(drawn.image.copy(QRect(pane->lastError()->mapTo(pane, QPoint(0, 0)), pane->lastError()->size())),
                  onCanvas(Palette::warn, look), 40));
        save(drawn.image, scheme == ColorScheme::dark ? "settings-general-dark.png" : "settings-general-light.png");

        // Entry 3 is not the taken shortcut, so the fake reports it as registered and the detail
        // returns to the ordinary sentence.
        pane->shortcut()->activated(3);
        EXPECT_EQ(pane->shortcutDetailText()->text(), GeneralPane::shortcutDetail(true));
        pane->thumb(Appearance::light)->click();
        EXPECT_EQ(settings.look, Appearance::light);
        EXPECT_TRUE(pane->thumb(Appearance::light)->selected());
        pane->welcomeAgain()->click();
        EXPECT_EQ(settings.welcomes, 1);
    }
    // The override is set once for the whole test, outside the loop, and has to be dropped again
    // so that later tests don't inherit it. The body uses only EXPECT checks, so a failed one
    // still reaches this line.
    overrideReduceMotion(std::nullopt);
}

TEST(CachePaneTest, PositionsOfBothSliders) {
    using C = CacheSettingsPane;
    struct Case {
        std::uint64_t limit;
        std::int64_t gigabytes;
        int position;
    };
    // Gigabytes are rounded to the nearest, halves upwards: 1.5 GB gives 2, one byte less gives 1.
    // The slider takes the first choice that is not below the limit, so 7 GB lands on position 3.
    // A limit of 0 is the exception and also gives 3, not the lowest position.
    const Case cache[] = {{0, 0, 3},
                          {20ull << 30, 20, 4},
                          {(3ull << 30) / 2, 2, 1},
                          {7ull << 30, 7, 3},
                          {(1ull << 30) + (1ull << 29) - 1, 1, 0}};
    for (const auto& c : cache) {
        EXPECT_EQ(C::wholeGigabytes(c.limit), c.gigabytes) << c.limit;
        EXPECT_EQ(C::cachePosition(c.limit), c.position) << c.limit;
    }
    // Staging in GB as the root model reads it: the first choice not below it.
    const std::pair<int, int> staging[] = {{10, 3}, {1, 0}, {3, 2}, {200, 3}, {100, 6}, {50, 5}};
    // A value between two choices moves up, as 3 GB does to position 2. 200 GB has no choice at or
    // above it and falls back to position 3, the same place as 10 GB.
    for (auto [gb, position] : staging) EXPECT_EQ(C::stagingPosition(gb), position) << gb;
}

TEST(CachePaneTest, RendersEmptyAndHeldDownAndMovesTheLimits) {
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const auto look = toAppearance(scheme);
        {
            // Nothing used and no drive mounted: the bar has no filled part, there is nothing to
            // free and the note stays hidden. The remaining values are the fake's defaults, such
            // as 10 GB of staging at position 3.
            FakeSettings settings;
            settings.mounted = false;
            auto* pane = new CacheSettingsPane(settings);
            EXPECT_EQ(pane->usage()->text(), "0 bytes");
            EXPECT_FALSE(pane->freeUpSpace()->isEnabled());
            EXPECT_EQ(pane->bar()->filledWidth(), 0);
            EXPECT_FALSE(pane->takesEffectNote()->isVisibleTo(pane));
            EXPECT_EQ(pane->stagingLimitText()->text(), "10 GB");
            EXPECT_EQ(pane->stagingSlider()->value(), 3);
            const Drawn drawn(pane, scheme, 560);
            // The empty bar is the track alone, in the field fill.
            const QPoint middle(pane->bar()->width() / 2, pane->bar()->height() / 2);
            // The expected colour is built up in layers, fill over surface over canvas, because
            // comparing with the fill alone would miss what shows through it.
            const QColor surface = over(Palette::surface.resolve(look), Palette::canvas.resolve(look));
            EXPECT_TRUE(near(drawn.at(pane->bar(), middle), over(Palette::fill.resolve(look), surface), 6));
            save(drawn.image,
                 scheme == ColorScheme::dark ? "settings-cache-empty-dark.png" : "settings-cache-empty-light.png");
        }
        FakeSettings settings;
        settings.usage = 6ull << 30;
        settings.limit = 7ull << 30;  // held down by low free space
        settings.staging = 3;
        auto* pane = new CacheSettingsPane(settings);
        // The label tells the real limit while the slider can only stand on a choice, so 7 GB is
        // shown beside position 3. Staging does the same with 3 GB at position 2.
        EXPECT_EQ(pane->cacheLimitText()->text(), "7 GB");
        EXPECT_EQ(pane->cacheSlider()->value(), 3);
        EXPECT_EQ(pane->stagingLimitText()->text(), "3 GB");
        EXPECT_EQ(pane->stagingSlider()->value(), 2);
        EXPECT_TRUE(pane->takesEffectNote()->isVisibleTo(pane));
        // byteCountText counts in thousands, so 7 << 30, which is 7,516,192,768 bytes, reads as
        // more than 7 GB here although the slider's label says 7 GB. The test calls the formatter
        // instead of fixing the text.
        EXPECT_EQ(pane->limit()->text(), QStringLiteral("of ") + QString::fromStdString(byteCountText(7ull << 30)));
        const Drawn drawn(pane, scheme, 560);
        // Past nine tenths the used part is in the warning colour... 6 of 7 is
        // below it, so the primary text colour.
        const QColor surface = over(Palette::surface.resolve(look), Palette::canvas.resolve(look));
        // 6 of 7 is about 0.86. The point 4 pixels from the left lies well inside that filled
        // part.
        EXPECT_TRUE(near(drawn.at(pane->bar(), QPoint(4, 3)), over(Palette::ink.resolve(look), surface), 12));
        save(drawn.image, scheme == ColorScheme::dark ? "settings-cache-dark.png" : "settings-cache-light.png");

        pane->cacheSlider()->setValue(0);
        // Comparing the whole list proves two things: building the pane with an in-between limit
        // stored nothing, and the refresh after the move did not store the choice a second time.
        EXPECT_EQ(settings.chosen, std::vector<int>{1});
        EXPECT_EQ(pane->cacheLimitText()->text(), "1 GB");
        pane->stagingSlider()->setValue(5);
        // Position 5 stands for 50 GB, the same pairing that stagingPosition gives in the other
        // direction.
        EXPECT_EQ(settings.staging, 50);
        pane->freeUpSpace()->click();
        // The click reaches clearCache, which zeroes the fake's usage and emits changed(); the
        // text follows from that signal.
        EXPECT_EQ(pane->usage()->text(), "0 bytes");
    }
}

// The panes over the root model: what they write lands where the volume and
// the next launch read it.
class ComputerSettingsModelTest : public ::testing::Test {
  protected:
    // The members already exist at this point, so TARNU_CONTAINER points at the test's folder
    // before the application starts. The settings object comes last because it is built on the
    // running model.
    void SetUp() override {
        app.start();
        drain();
        settings = std::make_unique<AppComputerSettings>(*app.model, Updater::shared(), [this] { ++welcomes; });
    }
    void TearDown() override {
        // The settings object is built on the model inside app, so it has to go while app is still
        // alive.
        settings.reset();
        drain();
    }
    // Reads the file afresh on each call. A missing file gives a null value and unparsable text a
    // discarded one, because exceptions are turned off; either way the comparison fails with a
    // message instead of throwing.
    json config() const {
        std::error_code error;
        auto bytes = readFile(app.container / "volume" / "config.json", error);
        return bytes ? json::parse(bytes->begin(), bytes->end(), nullptr, false) : json();
    }

    // Has to stay declared before containerVariable, whose initializer reads app.container, and
    // before settings, which is built on the model.
    AppHarness app;
    // What the model reads through the process's container stays in the test's.
    ScopedEnvironment containerVariable{"TARNU_CONTAINER", app.container.string()};
    std::unique_ptr<AppComputerSettings> settings;
    int welcomes = 0;
};

TEST_F(ComputerSettingsModelTest, CacheAndStagingChoicesAreStored) {
    CacheSettingsPane pane(*settings);
    pane.cacheSlider()->setValue(0);
    // Position 0 is 1 GB, stored as 1024 MB together with the override mark. The empty files list
    // is written along with it.
    EXPECT_EQ(config(), (json{{"files", json::array()}, {"cacheLimitMB", 1024}, {"cacheLimitOverride", true}}));
    pane.cacheSlider()->setValue(2);
    // 5 GB is stored without the override mark, and the whole-object comparison makes sure that
    // the mark left by the 1 GB choice is gone.
    EXPECT_EQ(config(), (json{{"files", json::array()}, {"cacheLimitMB", 5120}}));
    pane.stagingSlider()->setValue(5);
    SharedDefaults defaults(app.container);
    // Staging is stored in megabytes and not in config.json: 50 * 1024 = 51200. It is read through
    // a second SharedDefaults on the same container, so the value must have left the pane's own
    // objects.
    EXPECT_EQ(defaults.getInteger("stagingLimitMB"), 51200);
    EXPECT_EQ(pane.stagingLimitText()->text(), "50 GB");
    for (auto [stored, shown] :
         std::vector<std::pair<int, QString>>{{512, "1 GB"}, {3072, "3 GB"}, {204800, "200 GB"}}) {
        // This write goes past the settings object, so changed() is raised by hand to make the
        // pane read again. 512 MB shows as 1 GB and not 0, and 204800 MB shows as 200 GB although
        // no slider choice is that large.
        defaults.setInteger("stagingLimitMB", stored);
        emit settings->changed();
        EXPECT_EQ(pane.stagingLimitText()->text(), shown) << stored;
    }
    GeneralPane general(*settings);
    // The click travels through AppComputerSettings to the callback handed over in SetUp, which
    // counts it.
    general.welcomeAgain()->click();
    EXPECT_EQ(welcomes, 1);
}

TEST_F(ComputerSettingsModelTest, AnUndecodableConfigurationIsKeptAside) {
    const auto file = app.container / "volume" / "config.json";
    std::filesystem::create_directories(file.parent_path());
    // The text breaks off after a key, so it cannot be parsed, yet it still names a file that
    // would be lost if the configuration were simply overwritten.
    const std::string broken = R"({"files":[{"id":"A"}], "cacheLimitMB": )";
    writeFileAtomically(file, asBytes(broken), 0644);
    // Changing one value means rewriting the file. The unreadable bytes must first be moved to
    // config.json.corrupt, unchanged, and a new configuration started.
    settings->chooseCacheLimit(2);
    std::error_code error;
    auto aside = readFile(app.container / "volume" / "config.json.corrupt", error);
    // Has to be an ASSERT, as the next line dereferences the result.
    ASSERT_TRUE(aside);
    EXPECT_EQ(std::string(aside->begin(), aside->end()), broken);
    // The new file starts from an empty list: the entry with id A is not rescued from the broken
    // text. 2 GB is stored as 2048 MB with the override mark.
    EXPECT_EQ(config(), (json{{"files", json::array()}, {"cacheLimitMB", 2048}, {"cacheLimitOverride", true}}));
}

}  // namespace
}  // namespace tarnu::test
