// The Permissions pane with the root model's facts played by the test and
// this system's own read from folders the test lays out, pkexec included.

#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <cstdlib>
#include <fstream>

#include "Tarnu/Account/PermissionsPane.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Renderer.h"
#include "Tarnu/Settings/Kit/SettingsFormat.h"
#include "TarnuDesign/DesignTest.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using State = PermissionItem::State;
using Helper = PermissionsHost::HelperStatus;

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class FakePermissionsHost final : public PermissionsHost {
  public:
    bool driveUsable() const override { return drive; }
    std::string driveProblem() const override { return problem; }
    HelperStatus helperStatus() const override { return helper; }
    bool helperServesThisProgram() const override { return installed; }
    bool openAtLogin() const override { return login; }
    void setOpenAtLogin(bool on) override {
        asked.push_back(on ? "login on" : "login off");
        login = on;
        changed();
    }
    void setLastError(std::optional<std::string> error) override { lastError = std::move(error); }
    void refresh() override {
        asked.push_back("refresh");
        if (onRefresh) onRefresh();
        changed();
    }
    void observe(QObject* context, std::function<void()> changed) override {
        observers.emplace_back(context, std::move(changed));
    }
    void changed() {
        for (auto& [context, call] : observers)
            if (context) call();
    }

    bool drive = true;
    std::string problem;
    HelperStatus helper = HelperStatus::enabled;
    bool installed = true;
    bool login = true;
    std::optional<std::string> lastError;
    std::vector<std::string> asked;
    std::function<void()> onRefresh;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> observers;
};

// A system of the test's own: the Nautilus extension folder, a bin folder
// for nautilus and a pkexec that records its arguments and answers `status`.
class TestSystem {
  public:
    TestSystem() {
        fs::create_directories(extensions);
        fs::create_directories(bin);
    }
    void installModule() { std::ofstream(extensions / fileManagerExtensionName) << "module"; }
    void removeModule() { fs::remove(extensions / fileManagerExtensionName); }
    void installNautilus() { script("nautilus", "exit 0\n"); }
    void installPkexec(int status) {
        script("pkexec", "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                             (folder.path() / "ran").string() + "'\nexit " + std::to_string(status) + "\n");
    }
    // Each run's argument 0 and arguments, one a line.
    std::string ran() const { return readText(folder.path() / "ran"); }
    std::shared_ptr<SystemPermissions> permissions() const {
        return std::make_shared<SystemPermissions>(
            SystemPermissions::Places{std::vector<fs::path>{extensions}, "/nonexistent:" + bin.string()});
    }

  private:
    void script(const std::string& name, const std::string& body) {
        std::ofstream(bin / name) << "#!/bin/sh\n" << body;
        fs::permissions(bin / name, fs::perms::owner_all);
    }

  public:
    TemporaryFolder folder;
    const fs::path extensions = folder.path() / "extensions";
    const fs::path bin = folder.path() / "bin";
};

class PermissionsPaneTest : public DesignTest {
  protected:
    void TearDown() override {
        pane.reset();
        drain();
        DesignTest::TearDown();
    }
    void makePane() {
        pane = std::make_unique<PermissionsPane>(host, system.permissions(), &clock());
        pane->resize(680, 640);
        showOffscreen(pane.get());
    }
    const PermissionItem& item(int row) const { return pane->shownItems().at(row); }

    FakePermissionsHost host;
    TestSystem system;
    std::unique_ptr<PermissionsPane> pane;
};

TEST_F(PermissionsPaneTest, TheSummaryAndRowsFollowTheFacts) {
    struct Case {
        const char* name;
        bool drive;
        Helper helper;
        bool badges;
        bool login;
        const char* title;
        const char* chip;
        PermissionsSummary::Look look;
        // Per row: the chip, whether a hint shows, the button.
        std::vector<std::tuple<const char*, bool, const char*>> rows;
    } cases[] = {
        {"all on",
         true,
         Helper::enabled,
         true,
         true,
         "Everything is allowed",
         "4 of 4 on",
         PermissionsSummary::Look::allOn,
         {{"On", false, "Show me"}, {"On", false, "Show me"}, {"On", false, "Show me"}, {"On", false, "Show me"}}},
        {"no FUSE",
         false,
         Helper::enabled,
         true,
         true,
         "The drive needs one switch",
         "3 of 4 on",
         PermissionsSummary::Look::requiredOff,
         {{"Off", true, "Show me"}, {"On", false, "Show me"}, {"On", false, "Show me"}, {"On", false, "Show me"}}},
        {"no login item",
         true,
         Helper::enabled,
         true,
         false,
         "1 optional switch is off",
         "3 of 4 on",
         PermissionsSummary::Look::optionalOff,
         {{"On", false, "Show me"}, {"On", false, "Show me"}, {"On", false, "Show me"}, {"Off", false, "Turn On"}}},
        {"helper waiting",
         true,
         Helper::requiresApproval,
         true,
         true,
         "1 optional switch is off",
         "3 of 4 on",
         PermissionsSummary::Look::optionalOff,
         {{"On", false, "Show me"},
          {"Waiting for approval", true, "Show me"},
          {"On", false, "Show me"},
          {"On", false, "Show me"}}},
        {"helper and badges off",
         true,
         Helper::notRegistered,
         false,
         true,
         "2 optional switches are off",
         "2 of 4 on",
         PermissionsSummary::Look::optionalOff,
         {{"On", false, "Show me"}, {"Off", false, "Turn On"}, {"Off", true, "Show me"}, {"On", false, "Show me"}}},
    };
    system.installNautilus();
    system.installPkexec(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.drive = c.drive;
        host.problem = c.drive ? "" : "/dev/fuse is missing: install fuse3.";
        host.helper = c.helper;
        host.login = c.login;
        if (c.badges)
            system.installModule();
        else
            system.removeModule();
        makePane();
        if (const char* out = std::getenv("TARNU_RENDER_OUT"))
            for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
                auto copy = std::make_unique<PermissionsPane>(host, system.permissions(), &clock());
                copy->setFixedWidth(680);
                renderImage(std::move(copy), scheme)
                    .save(QString::fromUtf8(out) + "/permissions-" + QString(c.name).replace(' ', '-') +
                          (scheme == ColorScheme::dark ? "-dark.png" : "-light.png"));
            }
        EXPECT_EQ(pane->summary().title, c.title);
        EXPECT_EQ(pane->summary().chipText, c.chip);
        EXPECT_EQ(pane->summary().look, c.look);
        ASSERT_EQ(pane->shownItems().size(), 4u);
        for (int row = 0; row < 4; ++row) {
            const auto& [chip, hint, button] = c.rows[row];
            EXPECT_EQ(pane->chipText(row), chip) << row;
            EXPECT_EQ(pane->hintLabel(row) != nullptr, hint) << row;
            EXPECT_EQ(static_cast<Text*>(pane->actionButton(row)->label())->text(), button) << row;
        }
    }
    // The drive's row says what the module report found missing.
    host.drive = false;
    host.problem = "/dev/fuse is missing: install fuse3.";
    makePane();
    EXPECT_EQ(item(0).detail, "FUSE. Required: without it there is no drive.");
    EXPECT_EQ(item(0).hint, "/dev/fuse is missing: install fuse3.");
    EXPECT_TRUE(item(0).required);
}

TEST_F(PermissionsPaneTest, TurnOnRunsTheFixedCommandThroughPkexec) {
    system.installModule();
    system.installNautilus();
    host.helper = Helper::notRegistered;

    // Without pkexec: nothing runs, the hint gives the command.
    makePane();
    ASSERT_TRUE(pane->hintLabel(1));
    EXPECT_TRUE(item(1).hint->contains("sudo systemctl enable --now tarnu-mount-helper.socket"));
    pane->actionButton(1)->click();
    drain();
    EXPECT_EQ(system.ran(), "");

    // A refused run: the failure becomes the last error, the row stays off.
    system.installPkexec(126);
    makePane();
    EXPECT_FALSE(pane->hintLabel(1));
    pane->actionButton(1)->click();
    ASSERT_TRUE(runUntil([&] { return host.lastError.has_value(); }));
    EXPECT_EQ(host.lastError, "The mount helper wasn't turned on: permission was not given.");
    EXPECT_EQ(pane->chipText(1), "Off");

    // An accepted run: exactly pkexec systemctl enable --now the socket,
    // then the root model reads the helper again and the error clears.
    fs::remove(system.folder.path() / "ran");
    system.installPkexec(0);
    host.onRefresh = [&] { host.helper = Helper::enabled; };
    host.asked.clear();
    pane->actionButton(1)->click();
    ASSERT_TRUE(runUntil([&] { return !host.lastError.has_value(); }));
    EXPECT_EQ(system.ran(),
              (system.bin / "pkexec").string() + "\n/usr/bin/systemctl\nenable\n--now\ntarnu-mount-helper.socket\n");
    EXPECT_EQ(host.asked, std::vector<std::string>{"refresh"});
    EXPECT_EQ(pane->chipText(1), "On");

    // Open at login turns on through the root model.
    host.login = false;
    makePane();
    pane->actionButton(3)->click();
    EXPECT_EQ(host.asked.back(), "login on");
    EXPECT_EQ(pane->chipText(3), "On");
}

TEST_F(PermissionsPaneTest, ABuildTreeIsToldTheHelperServesOnlyAnInstalledTarnu) {
    system.installModule();
    system.installNautilus();
    system.installPkexec(0);
    host.installed = false;
    for (auto helper : {Helper::notRegistered, Helper::notFound, Helper::requiresApproval}) {
        host.helper = helper;
        makePane();
        EXPECT_EQ(pane->chipText(1), "Off");
        EXPECT_EQ(item(1).detail, "Mount helper. It serves only an installed Tarnu.");
        ASSERT_TRUE(pane->hintLabel(1));
        EXPECT_TRUE(item(1).hint->contains("build tree"));
        EXPECT_EQ(static_cast<Text*>(pane->actionButton(1)->label())->text(), "Show me");
        pane->actionButton(1)->click();
        drain();
        EXPECT_EQ(system.ran(), "");
    }
    // A helper somebody enabled by hand still shows as on.
    host.helper = Helper::enabled;
    makePane();
    EXPECT_EQ(pane->chipText(1), "On");
}

TEST_F(PermissionsPaneTest, ReadsAgainOnItsTimerAndOnActivationWithoutStartingAProcess) {
    system.installNautilus();
    system.installPkexec(0);
    host.helper = Helper::notRegistered;
    makePane();
    EXPECT_EQ(pane->chipText(2), "Off");

    // The module installed: the next tick shows it, and ticks run nothing.
    system.installModule();
    clock().advance(2.9);
    EXPECT_EQ(pane->chipText(2), "Off");
    clock().advance(0.2);
    EXPECT_EQ(pane->chipText(2), "On");
    for (int tick = 0; tick < 5; ++tick) clock().advance(PermissionsPane::rereadSeconds);
    drain();
    EXPECT_EQ(system.ran(), "");
    EXPECT_TRUE(host.asked.empty());

    // Coming back to the application: the root model refreshes first, and
    // the rows follow at once, without waiting for the timer.
    system.removeModule();
    host.onRefresh = [&] { host.drive = false; };
    pane->applicationBecameActive();
    EXPECT_EQ(host.asked, std::vector<std::string>{"refresh"});
    EXPECT_EQ(pane->chipText(0), "Off");
    EXPECT_EQ(pane->chipText(2), "Off");

    // Badges need Nautilus as well as the module.
    fs::remove(system.bin / "nautilus");
    system.installModule();
    EXPECT_FALSE(system.permissions()->fileManagerBadges());
    system.installNautilus();
    EXPECT_TRUE(system.permissions()->fileManagerBadges());
}

TEST_F(PermissionsPaneTest, ShowMeRevealsHowARowIsTurnedOn) {
    system.installModule();
    system.installNautilus();
    makePane();
    for (int row = 0; row < 4; ++row) {
        ASSERT_FALSE(pane->hintLabel(row)) << row;
        pane->actionButton(row)->click();
        drain();
        EXPECT_TRUE(pane->hintLabel(row)) << row;
    }
    EXPECT_TRUE(item(2).hint->contains("nautilus -q"));
}

TEST_F(PermissionsPaneTest, PkexecIsLookedForOnlyInTheSystemsOwnFolders) {
    // A folder of the person's own first on PATH, holding a pkexec of its
    // own: it is not the one the helper would run with the admin password.
    system.installPkexec(0);
    const char* was = std::getenv("PATH");
    const std::optional<std::string> previous = was ? std::optional<std::string>(was) : std::nullopt;
    ::setenv("PATH", (system.bin.string() + ":" + previous.value_or("/usr/bin:/bin")).c_str(), 1);
    const auto found =
        SystemPermissions(SystemPermissions::Places{std::vector<fs::path>{system.extensions}, {}}).pkexec();
    if (previous)
        ::setenv("PATH", previous->c_str(), 1);
    else
        ::unsetenv("PATH");
    EXPECT_NE(found, system.bin / "pkexec");
    if (found) {
        EXPECT_TRUE(found->parent_path() == "/usr/bin" || found->parent_path() == "/bin") << *found;
    }
}

// A system whose pkexec went away after the pane looked.
class VanishedPkexec final : public SystemPermissions {
  public:
    using SystemPermissions::SystemPermissions;
    std::optional<std::filesystem::path> pkexec() const override { return std::nullopt; }
};

TEST_F(PermissionsPaneTest, TurningOnAlwaysAnswersWhenItCannotRunOrWait) {
    // pkexec gone since the check: an answer all the same, not a row left
    // turning on.
    std::optional<std::optional<std::string>> answer;
    VanishedPkexec().enableHelper([&](std::optional<std::string> failure) { answer = failure; });
    ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, "Couldn't turn on the mount helper: pkexec was not found.");

    // A run that cannot be waited for (children reaped behind its back) is
    // not taken for a success.
    system.installPkexec(0);
    answer.reset();
    struct sigaction ignore = {};
    struct sigaction previous = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &previous);
    system.permissions()->enableHelper([&](std::optional<std::string> failure) { answer = failure; });
    const bool answered = runUntil([&] { return answer.has_value(); });
    ::sigaction(SIGCHLD, &previous, nullptr);
    ASSERT_TRUE(answered);
    ASSERT_TRUE(answer->has_value());
    EXPECT_TRUE(answer->value().starts_with("Couldn't turn on the mount helper: ")) << answer->value();
}

}  // namespace
}  // namespace tarnu::test
