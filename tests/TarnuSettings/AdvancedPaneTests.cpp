#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <cstdlib>

#include "FakeComputerSettings.h"
#include "SettingsTest.h"
#include "Tarnu/Settings/Kit/SettingsFormat.h"
#include "Tarnu/Settings/Window/AdvancedPane.h"

namespace tarnu::test {
namespace {

using Tone = Chip::Tone;

TEST(AdvancedPaneTest, StatusRowsByState) {
    const std::string problem = "/dev/fuse is missing: the FUSE kernel module isn't loaded.";
    struct Case {
        bool on, mounted;
        AdvancedPane::Status status;
    };
    const Case cases[] = {
        {false, true, {QString::fromStdString("Off. Turn it on in Permissions. " + problem), "Off", Tone::warn}},
        {true, true, {"Running. The drive is at ~/Tarnu.", "Running", Tone::good}},
        {true, false, {"On. The drive isn't connected.", "On", Tone::good}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AdvancedPane::driveExtension(c.on, problem, c.mounted, "~/Tarnu"), c.status) << c.on << c.mounted;
    EXPECT_EQ(AdvancedPane::driveExtension(false, "", false, "~/Tarnu").detail, "Off. Turn it on in Permissions.");
    EXPECT_EQ(AdvancedPane::driveMounting(true),
              (AdvancedPane::Status{"Mount helper puts the drive at /media/tarnu/Tarnu.", "Helper on", Tone::good}));
    EXPECT_EQ(
        AdvancedPane::driveMounting(false),
        (AdvancedPane::Status{"Without the mount helper the drive goes in ~/Tarnu.", "Home folder", Tone::neutral}));

    const auto now = std::chrono::system_clock::now();
    EXPECT_EQ(AdvancedPane::accountDetail(false, false, now, now), "Not signed in. New files stay on this computer.");
    EXPECT_EQ(AdvancedPane::accountDetail(false, true, std::nullopt, now),
              QString::fromUtf8("Uploads go to R2 with this computer's keys · not synced yet"));
    EXPECT_EQ(AdvancedPane::accountDetail(true, true, now - std::chrono::seconds(5), now),
              QString::fromUtf8("Uploads go through your account · synced ") +
                  QString::fromStdString(relativeTimeText(now - std::chrono::seconds(5), now)));
}

TEST(AdvancedPaneTest, RendersTheRowsAndCopiesTheMountOutput) {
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
        EXPECT_FALSE(pane->copy()->isEnabled());

        settings.output = "tarnu-fs: mounted at /home/ada/Tarnu\n";
        settings.status = "Connected.";
        emit settings.changed();
        EXPECT_EQ(pane->detailOf("Last mount output")->text(), "Connected.");
        pane->copy()->click();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(settings.output));
        bool copied = false;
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
        const QRect place(chip->mapTo(pane, QPoint(0, 0)), chip->size());
        EXPECT_TRUE(shows(drawn.image.copy(place), onCanvas(Palette::warn, toAppearance(scheme)), 60));
        if (const char* out = std::getenv("TARNU_RENDER_OUT"))
            drawn.image.save(QString::fromUtf8(out) + (scheme == ColorScheme::dark ? "/settings-advanced-dark.png"
                                                                                   : "/settings-advanced-light.png"));

        // Helper off, on and mounted, signed out with own keys.
        settings.extension = true;
        settings.helper = false;
        settings.account = false;
        emit settings.changed();
        EXPECT_EQ(pane->detailOf("Drive extension")->text(), "Running. The drive is at ~/Tarnu.");
        EXPECT_EQ(pane->detailOf("Drive mounting")->text(), "Without the mount helper the drive goes in ~/Tarnu.");
        EXPECT_EQ(pane->detailOf("Tarnu account")->text(),
                  QString::fromUtf8("Uploads go to R2 with this computer's keys · not synced yet"));
    }
}

}  // namespace
}  // namespace tarnu::test
