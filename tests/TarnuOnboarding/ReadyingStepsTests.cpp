// The steps that ready this computer: the drive step's rows, the mount
// helper's registration, the encryption step's rules, the recovery key and
// the search step, over the recording host.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QLineEdit>
#include <QMimeData>
#include <fstream>
#include <map>
#include <set>

#include "Tarnu/Account/SignInView.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Mounting/HelperRegistration.h"
#include "Tarnu/Onboarding/RecoveryKeyView.h"
#include "Tarnu/Onboarding/Window/DriveStep.h"
#include "Tarnu/Onboarding/Window/EncryptionStep.h"
#include "Tarnu/Onboarding/Window/MoveSteps.h"
#include "Tarnu/Onboarding/Window/OnboardingSteps.h"
#include "Tarnu/Onboarding/Window/OnboardingWindow.h"
#include "Tarnu/Onboarding/Window/RecoveryStep.h"
#include "Tarnu/Onboarding/Window/SearchStep.h"
#include "Tarnu/Onboarding/Window/StepMotion.h"
#include "TarnuOnboarding/OnboardingTest.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using Step = OnboardingStep;
using Mode = EncryptionForm::Mode;

class NoSignIn final : public SignInHost {
  public:
    std::shared_ptr<TarnuAPI> api() override { return nullptr; }
    void refresh() override {}
    std::optional<std::string> pendingJoinURL() const override { return std::nullopt; }
};

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A window at a fixed step, drawn in both looks; the pictures go to
// $TARNU_ONBOARDING_PNG when set.
struct StepWindowTest : ::testing::Test {
    ManualViewClock clock;
    RecordingHost host;
    NoSignIn signIn;
    std::unique_ptr<OnboardingWindow> window;

    void SetUp() override { ViewClock::setShared(&clock); }
    void TearDown() override {
        window.reset();
        ViewClock::setShared(nullptr);
        overrideReduceMotion(std::nullopt);
    }
    void open(Step step) {
        window = std::make_unique<OnboardingWindow>(host, signIn, std::vector<std::string>{"tarnu"},
                                                    OnboardingFlow::Preview{step}, 7);
        window->setAttribute(Qt::WA_DontShowOnScreen);
        window->show();
        settle();
    }
    void settle() {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 40) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    QImage draw(Appearance look, const std::string& name) {
        setAppearance(window.get(), look);
        settle();
        QImage image = window->grab().toImage();
        if (const char* folder = std::getenv("TARNU_ONBOARDING_PNG"))
            image.save(QString::fromStdString(
                (fs::path(folder) / (name + (look == Appearance::dark ? "-dark.png" : "-light.png"))).string()));
        return image;
    }
    template <typename T = QWidget>
    T* find(const char* name) const {
        return dynamic_cast<T*>(window->stepScreen()->findChild<QWidget*>(name));
    }
    // The colour at a point of a widget (its fill, away from its text) in
    // the window's picture.
    QColor colourAt(const QImage& image, QWidget* widget, QPoint inside) const {
        const QPoint at = widget->mapTo(window.get(), inside);
        const double ratio = image.devicePixelRatio();
        return image.pixelColor(static_cast<int>(at.x() * ratio), static_cast<int>(at.y() * ratio));
    }
    std::string styled(const char* name) const {
        auto* text = find<StyledText>(name);
        return text ? text->text().toStdString() : "(missing)";
    }
};

// ---- Drive step ---------------------------------------------------------------------

TEST_F(StepWindowTest, DriveStepFollowsFuseTheHelperAndTheLoginItem) {
    struct Case {
        const char* name;
        bool module;
        HelperStatus helper;
        bool guidance, onChip, turnOn;
        const char* fuseDetail;
        const char* helperDetail;
    };
    const Case cases[] = {
        {"drive-fuse-off", false, HelperStatus::notRegistered, true, false, true,
         "Required. Lets the file manager open files from your drive.", "Recommended. Shows Tarnu under /media/tarnu."},
        {"drive-helper-on", true, HelperStatus::enabled, false, true, false,
         "On. Tarnu can show your drive in the file manager.", "Tarnu appears under /media/tarnu in the file manager."},
        {"drive-helper-missing", true, HelperStatus::notFound, false, true, true,
         "On. Tarnu can show your drive in the file manager.", "Install tarnu-mount-helper.socket, then Turn On."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.module = c.module;
        host.helper = c.helper;
        host.problem = c.module ? "" : "fusermount3 isn't installed (the fuse3 package).";
        open(Step::drive);
        EXPECT_EQ(find("guidance") != nullptr, c.guidance);
        EXPECT_EQ(styled("fuseDetail"), c.fuseDetail);
        EXPECT_EQ(styled("helperDetail"), c.helperDetail);
        EXPECT_EQ(find("turnOnHelper") != nullptr, c.turnOn);
        // The footer: Continue only with FUSE, Later only without.
        const auto buttons = window->flow().buttons();
        ASSERT_FALSE(buttons.empty());
        EXPECT_EQ(buttons.back().enabled, c.module);
        EXPECT_EQ(buttons.front().title == "Later", !c.module);
        if (c.guidance) {
            std::vector<std::string> lines;
            for (auto* line : find("guidance")->findChildren<StyledText*>("guidanceLine"))
                lines.push_back(line->text().toStdString());
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0], "fusermount3 isn't installed (the fuse3 package).");
            EXPECT_EQ(lines[1], "Install fuse3 (sudo apt install fuse3); Tarnu notices by itself.");
        }
        for (auto look : {Appearance::light, Appearance::dark}) {
            const QImage image = draw(look, c.name);
            // The FUSE tile: green while on, amber while off.
            const QColor tile = colourAt(image, find("fuseRow")->findChild<StepIcon*>(), {5, 18});
            if (c.module)
                EXPECT_GT(tile.green(), tile.red() + 5) << tile.name().toStdString();
            else
                EXPECT_GT(tile.red(), tile.green() + 2) << tile.name().toStdString();
        }
        // "Turn On" asks the host, which runs the registration on a worker.
        host.calls.clear();
        if (auto* turnOn = find<QAbstractButton>("turnOnHelper")) {
            turnOn->click();
            EXPECT_EQ(host.calls, std::vector<std::string>{"registerHelper"});
        }
    }
    // A "Turn On" that failed says why under the row, until one succeeds.
    host.module = true;
    host.helper = HelperStatus::notRegistered;
    host.helperProblem = "The mount helper wasn't turned on: permission was not given.";
    open(Step::drive);
    EXPECT_EQ(styled("helperFailure"), "The mount helper wasn't turned on: permission was not given.");
    EXPECT_TRUE(find("turnOnHelper"));
    draw(Appearance::light, "drive-helper-refused");
    host.helperProblem.reset();
    window->flow().hostChanged();
    settle();
    EXPECT_EQ(find("helperFailure"), nullptr);

    // A change of the host's values rebuilds the rows in place.
    host.module = false;
    host.helper = HelperStatus::notRegistered;
    open(Step::drive);
    host.module = true;
    window->flow().hostChanged();
    settle();
    EXPECT_EQ(find("guidance"), nullptr);
    EXPECT_EQ(styled("fuseDetail"), "On. Tarnu can show your drive in the file manager.");

    // The open-at-login switch shows what is true: a refused registration
    // puts it back, an accepted one keeps it.
    for (const bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "refused" : "accepted");
        host.login = false;
        host.loginFails = fails;
        window->flow().hostChanged();
        settle();
        host.calls.clear();
        auto* toggle = find<QAbstractButton>("loginSwitch");
        ASSERT_TRUE(toggle);
        toggle->click();
        settle();
        EXPECT_EQ(host.calls, std::vector<std::string>{"loginItem on"});
        EXPECT_EQ(find<QAbstractButton>("loginSwitch")->isChecked(), !fails);
    }
}

TEST(DriveStepTest, OpenAtLoginIsTurnedOnOnceAndThenLeftAlone) {
    RecordingHost host;
    host.signedIn = RecordingHost::user();
    OnboardingFlow flow(host);
    flow.start({"tarnu", "--preview-step", "2"});
    EXPECT_EQ(flow.step(), Step::drive);
    // The flag first, then the switch.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"activate", "askedLoginItem", "loginItem on"}));
    // The person turns it off; a later visit leaves it off.
    host.setLoginItem(false);
    host.calls.clear();
    flow.press(OnboardingFlow::Button::Action::later);
    EXPECT_EQ(flow.step(), Step::encryption);
    flow.back();
    EXPECT_EQ(flow.step(), Step::drive);
    EXPECT_EQ(host.calls, std::vector<std::string>{});
    EXPECT_FALSE(host.login);

    // Already on at the first visit: the flag is not written.
    RecordingHost on;
    on.login = true;
    OnboardingFlow other(on);
    other.start({"tarnu", "--preview-step", "2"});
    EXPECT_EQ(on.calls, std::vector<std::string>{"activate"});
    EXPECT_FALSE(on.asked);

    // With FUSE already on, the sign-in goes past the drive step; open at
    // login is still turned on that once.
    RecordingHost fuse;
    fuse.signedIn = RecordingHost::user();
    fuse.module = true;
    OnboardingFlow skipping(fuse);
    skipping.start({"tarnu", "--preview-step", "1"});
    ASSERT_EQ(skipping.step(), Step::account);
    fuse.calls.clear();
    skipping.signedIn();
    EXPECT_EQ(skipping.step(), Step::encryption);
    EXPECT_EQ(fuse.calls, (std::vector<std::string>{"askedLoginItem", "loginItem on"}));
    EXPECT_TRUE(fuse.login);
}

// ---- The mount helper's registration ----------------------------------------------------

TEST(HelperRegistrationTest, StatusFromSocketAndUnitsAndTheOneCommand) {
    TemporaryFolder folder;
    auto settings = HelperRegistration::Settings::standard();
    settings.socket = folder.path() / "helper.sock";
    settings.unitFolders = {folder.path() / "etc", folder.path() / "lib"};
    fs::create_directories(folder.path() / "lib");
    EXPECT_EQ(HelperRegistration::status(settings), HelperStatus::notFound);
    // Not installed: said so, and no password is asked for.
    try {
        HelperRegistration::registerHelper(settings);
        ADD_FAILURE() << "no failure without the unit";
    } catch (const HelperRegistrationError& error) {
        EXPECT_STREQ(error.what(),
                     "Couldn't turn on the mount helper: tarnu-mount-helper.socket isn't installed on this computer.");
    }
    std::ofstream(folder.path() / "lib" / "tarnu-mount-helper.socket") << "[Socket]\n";
    EXPECT_EQ(HelperRegistration::status(settings), HelperStatus::notRegistered);

    // pkexec stands in as an executable file; the runner records the argv.
    settings.pkexec = folder.path() / "pkexec";
    std::ofstream(settings.pkexec) << "#!/bin/sh\n";
    fs::permissions(settings.pkexec, fs::perms::owner_all);
    std::vector<std::vector<std::string>> ran;
    int exitStatus = 0;
    settings.run = [&](const std::vector<std::string>& command) {
        ran.push_back(command);
        return ToolResult{exitStatus, ""};
    };
    HelperRegistration::registerHelper(settings);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0], (std::vector<std::string>{settings.pkexec.string(), "systemctl", "enable", "--now",
                                                "tarnu-mount-helper.socket"}));

    struct Failure {
        int status;
        const char* sentence;
    };
    for (const auto& f : {Failure{126, "The mount helper wasn't turned on: permission was not given."},
                          Failure{1, "Couldn't turn on the mount helper (systemctl failed)."}}) {
        exitStatus = f.status;
        try {
            HelperRegistration::registerHelper(settings);
            ADD_FAILURE() << "no failure for " << f.status;
        } catch (const HelperRegistrationError& error) {
            EXPECT_STREQ(error.what(), f.sentence);
        }
    }
    // Without pkexec nothing runs.
    ran.clear();
    settings.pkexec = folder.path() / "missing";
    EXPECT_THROW(HelperRegistration::registerHelper(settings), HelperRegistrationError);
    EXPECT_TRUE(ran.empty());
}

// ---- Encryption step --------------------------------------------------------------------

struct EncryptionTest : ::testing::Test {
    RecordingHost host;
    std::vector<std::string> created;
    int restored = 0;
    std::unique_ptr<EncryptionForm> form;

    void make() {
        form = std::make_unique<EncryptionForm>(
            host, false, [this](std::string key) { created.push_back(key); }, [this] { ++restored; });
        form->checkAccount();
    }
    static AccountVaultRecord record(std::string keyID = "k1", std::int64_t version = 3) {
        return {version, std::move(keyID), "{}", "Ada's laptop"};
    }
    static VaultAnswer found(std::optional<AccountVaultRecord> record) {
        VaultAnswer answer;
        answer.record = std::move(record);
        return answer;
    }
    static VaultAnswer failed(std::string sentence) {
        VaultAnswer answer;
        answer.error = std::move(sentence);
        return answer;
    }
};

TEST_F(EncryptionTest, TheAccountCheckPicksTheMode) {
    struct Case {
        const char* name;
        bool signedIn;
        OnboardingVault vault;
        std::optional<AccountVaultRecord> account;
        Mode mode;
        std::vector<std::string> secondary;
        std::string primary;
        EncryptionForm::Notice notice;
    };
    using N = EncryptionForm::Notice;
    const Case cases[] = {
        {"signed out",
         false,
         OnboardingVault::none,
         std::nullopt,
         Mode::create,
         {"I have a recovery key"},
         "Create vault",
         N::none},
        {"no account vault",
         true,
         OnboardingVault::none,
         std::nullopt,
         Mode::create,
         {"I have a recovery key"},
         "Create vault",
         N::none},
        {"account vault",
         true,
         OnboardingVault::locked,
         record(),
         Mode::unlock,
         {"Forgot your passphrase?", "Create a new vault"},
         "Unlock",
         N::none},
        // Unlocked here with the account's own key: create stays, Keep offered.
        {"same key",
         true,
         OnboardingVault::unlocked,
         record("local"),
         Mode::create,
         {"Keep this vault", "Use my passphrase"},
         "Replace vault",
         N::replaceBox},
        // Another key: keeping it would strand files saved here; not offered.
        {"other key",
         true,
         OnboardingVault::unlocked,
         record("other"),
         Mode::create,
         {"Use my passphrase"},
         "Replace vault",
         N::replaceBox},
        {"unlocked, none",
         true,
         OnboardingVault::unlocked,
         std::nullopt,
         Mode::create,
         {"Keep this vault", "I have a recovery key"},
         "Create vault",
         N::localVault},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host = RecordingHost();
        if (c.signedIn) host.signedIn = RecordingHost::user();
        host.vault = c.vault;
        host.localKeyID = "local";
        make();
        if (c.signedIn) {
            EXPECT_TRUE(form->checking());
            EXPECT_EQ(form->headline(), (OnboardingTexts::Headline{" ", " "}));
            EXPECT_FALSE(form->primaryEnabled());
            host.answer(found(c.account));
        }
        EXPECT_FALSE(form->checking());
        EXPECT_EQ(form->mode(), c.mode);
        std::vector<std::string> titles;
        for (const auto& button : form->secondaryButtons()) titles.push_back(button.title);
        EXPECT_EQ(titles, c.secondary);
        EXPECT_EQ(form->primaryTitle(), c.primary);
        EXPECT_EQ(form->notice(), c.notice);
    }
    // "Keep this vault" sends and stores nothing.
    host.vaultCalls.clear();
    form->press(EncryptionForm::Secondary::keep);
    EXPECT_EQ(restored, 1);
    EXPECT_TRUE(host.vaultCalls.empty());
}

TEST_F(EncryptionTest, PassphrasesCountCharactersAsTheyAreSeen) {
    make();
    struct Case {
        const char* name;
        Mode mode;
        std::string passphrase, confirm, recovery;
        bool allowed;
    };
    const std::string combining = "e\xCC\x81";  // e + combining acute: one character, three bytes
    const Case cases[] = {
        {"seven", Mode::create, "1234567", "1234567", "", false},
        {"eight", Mode::create, "12345678", "12345678", "", true},
        {"eight with a mark", Mode::create, "1234567" + combining, "1234567" + combining, "", true},
        {"seven with marks", Mode::create, "12345" + combining + combining, "12345" + combining + combining, "", false},
        {"unconfirmed", Mode::create, "12345678", "12345679", "", false},
        {"unlock, one character", Mode::unlock, "x", "", "", true},
        {"unlock, empty", Mode::unlock, "", "", "", false},
        {"restore without key", Mode::restore, "12345678", "12345678", "", false},
        {"restore", Mode::restore, "12345678", "12345678", "TARNU-AAAA", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        form->setMode(c.mode);
        form->setPassphrase(c.passphrase);
        form->setConfirm(c.confirm);
        form->setRecovery(c.recovery);
        EXPECT_EQ(form->canSubmit(), c.allowed);
    }
    // A drive holding encrypted files keeps create shut, not restore.
    host.encryptedFiles = true;
    EXPECT_TRUE(form->primaryEnabled());
    form->setMode(Mode::create);
    form->setPassphrase("12345678");
    form->setConfirm("12345678");
    EXPECT_TRUE(form->canSubmit());
    EXPECT_FALSE(form->primaryEnabled());
    EXPECT_EQ(form->notice(), EncryptionForm::Notice::driveInUse);
    // Switching modes clears the confirm field and keeps the rest.
    form->setRecovery("TARNU-BBBB");
    form->setMode(Mode::restore);
    EXPECT_EQ(form->confirm(), "");
    EXPECT_EQ(form->passphrase(), "12345678");
    EXPECT_EQ(form->recovery(), "TARNU-BBBB");
}

// A grey button says what it waits for; one that may be pressed says nothing.
TEST_F(EncryptionTest, AGreyButtonSaysWhatItWaitsFor) {
    host.signedIn = RecordingHost::user();
    make();
    host.answer(found(std::nullopt));
    struct Case {
        const char* name;
        Mode mode;
        std::string passphrase, confirm, recovery;
        std::optional<std::string> says;
    };
    const Case cases[] = {
        {"nothing typed", Mode::create, "", "", "", "Choose a passphrase of at least 8 characters."},
        {"seven", Mode::create, "1234567", "1234567", "", "Choose a passphrase of at least 8 characters."},
        {"unconfirmed", Mode::create, "12345678", "", "", "Type the passphrase again to confirm it."},
        {"different", Mode::create, "12345678", "12345679", "", "The two passphrases don't match."},
        {"ready", Mode::create, "12345678", "12345678", "", std::nullopt},
        {"unlock, empty", Mode::unlock, "", "", "", "Type your passphrase to unlock."},
        {"unlock, ready", Mode::unlock, "x", "", "", std::nullopt},
        {"restore without key", Mode::restore, "12345678", "12345678", "", "Type your recovery key."},
        {"restore, short", Mode::restore, "123", "123", "TARNU-AAAA",
         "Choose a new passphrase of at least 8 characters."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        form->setMode(c.mode);
        form->setPassphrase(c.passphrase);
        form->setConfirm(c.confirm);
        form->setRecovery(c.recovery);
        EXPECT_EQ(form->waitingFor(), c.says);
        EXPECT_EQ(form->primaryEnabled(), !c.says);
    }

    // Replacing the account's vault waits for the tick.
    host.vault = OnboardingVault::unlocked;
    host.localKeyID = "local";
    make();
    host.answer(found(record("other")));
    form->setPassphrase("12345678");
    form->setConfirm("12345678");
    EXPECT_EQ(form->waitingFor(), "Tick the box above to replace that vault.");
    form->setReplaceConfirmed(true);
    EXPECT_EQ(form->waitingFor(), std::nullopt);
    // Files of a vault in the drive: the notice says why.
    host.encryptedFiles = true;
    form->setMode(Mode::create);
    EXPECT_EQ(form->waitingFor(), std::nullopt);
}

TEST_F(EncryptionTest, FailuresShowTheirSentenceAndReCheckWhenTheAccountChanged) {
    host.signedIn = RecordingHost::user();
    make();
    host.answer(found(std::nullopt));
    form->setPassphrase("correct horse");
    form->setConfirm("correct horse");
    form->submit();
    ASSERT_EQ(host.vaultCalls.size(), 1u);
    EXPECT_EQ(host.vaultCalls[0].what, "create");
    EXPECT_EQ(host.vaultCalls[0].passphrase, "correct horse");
    EXPECT_FALSE(host.vaultCalls[0].replacing);
    EXPECT_EQ(form->primaryTitle(), "Working…");
    form->submit();  // inert while working
    EXPECT_EQ(host.vaultCalls.size(), 1u);

    // Another computer stored a vault since the check: its sentence, and the
    // check again, which moves to unlock.
    VaultAnswer taken = failed(
        "Your account already has a vault. Unlock it with your passphrase, or confirm "
        "replacing it.");
    taken.accountHasVault = true;
    host.answer(taken);
    ASSERT_EQ(host.vaultCalls.size(), 1u);
    EXPECT_EQ(host.vaultCalls[0].what, "fetch");
    host.answer(found(record()));
    EXPECT_EQ(form->mode(), Mode::unlock);
    EXPECT_EQ(*form->error(), taken.error);
    EXPECT_FALSE(form->working());

    // Unlock: a wrong passphrase shows its sentence; the typed text stays.
    form->submit();
    host.answer(failed("That passphrase doesn't match."));
    EXPECT_EQ(*form->error(), "That passphrase doesn't match.");
    EXPECT_EQ(form->passphrase(), "correct horse");
    EXPECT_FALSE(form->note());
    form->submit();
    EXPECT_EQ(host.vaultCalls[0].what, "unlock");
    host.answer({});
    EXPECT_EQ(restored, 1);
    EXPECT_TRUE(created.empty());

    // Replacing: the tick is needed, and a 409 re-checks and clears it.
    form->setMode(Mode::create);
    form->setConfirm("correct horse");
    EXPECT_FALSE(form->canSubmit());
    form->setReplaceConfirmed(true);
    form->submit();
    ASSERT_EQ(host.vaultCalls.size(), 1u);
    EXPECT_EQ(host.vaultCalls[0].replacing, record());
    VaultAnswer conflict = failed("The vault changed on the service.");
    conflict.conflict = true;
    host.answer(conflict);
    EXPECT_TRUE(form->replaceConfirmed());  // until the check is back
    host.answer(found(record("k2", 4)));
    EXPECT_FALSE(form->replaceConfirmed());
    EXPECT_EQ(form->account(), record("k2", 4));
    EXPECT_EQ(*form->error(), "The vault changed on the service.");

    // Created: the key goes to the flow's callback once.
    form->setMode(Mode::create);
    form->setConfirm("correct horse");
    form->setReplaceConfirmed(true);
    form->submit();
    VaultAnswer made;
    made.recoveryKey = "TARNU-ABCD-EFGH";
    host.answer(made);
    EXPECT_EQ(created, std::vector<std::string>{"TARNU-ABCD-EFGH"});
    EXPECT_EQ(restored, 1);
}

TEST_F(EncryptionTest, AnAnswerForAGoneStepOrAnOlderCheckIsDropped) {
    host.signedIn = RecordingHost::user();
    make();
    form->checkAccount();  // the person changed: a second check
    ASSERT_EQ(host.vaultCalls.size(), 2u);
    host.answer(found(record()));  // the older one
    EXPECT_TRUE(form->checking());
    host.answer(found(std::nullopt));
    EXPECT_FALSE(form->checking());
    EXPECT_EQ(form->mode(), Mode::create);
    form->setPassphrase("12345678");
    form->setConfirm("12345678");
    form->submit();
    form.reset();
    VaultAnswer made;
    made.recoveryKey = "TARNU-ABCD";
    host.answer(made);
    EXPECT_TRUE(created.empty());
}

TEST_F(StepWindowTest, EncryptionScreenRendersEachMode) {
    host.signedIn = RecordingHost::user();
    open(Step::encryption);
    auto* step = dynamic_cast<EncryptionStep*>(window->stepScreen());
    ASSERT_TRUE(step);
    // Checking: a blank headline and no fields.
    EXPECT_FALSE(step->passphraseField()->isVisible());
    host.answer(EncryptionTest::found(std::nullopt));
    settle();
    EXPECT_TRUE(step->passphraseField()->isVisible());
    EXPECT_EQ(step->passphraseField()->edit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(step->recoveryField()->edit()->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(step->primaryButton()->isEnabled());
    // The grey button's reason shows under the fields until it goes.
    auto* waiting = find<CentredNote>("waitingFor");
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(waiting->isVisible());
    EXPECT_EQ(waiting->text(), QStringLiteral("Choose a passphrase of at least 8 characters."));
    step->passphraseField()->edit()->setText("correct horse");
    emit step->passphraseField()->edit()->textEdited("correct horse");
    settle();
    EXPECT_EQ(waiting->text(), QStringLiteral("Type the passphrase again to confirm it."));
    step->confirmField()->edit()->setText("correct horse");
    emit step->confirmField()->edit()->textEdited("correct horse");
    EXPECT_TRUE(step->primaryButton()->isEnabled());
    settle();
    EXPECT_FALSE(waiting->isVisible());
    draw(Appearance::light, "encryption-create");
    draw(Appearance::dark, "encryption-create");
    // Return in the confirm field submits.
    emit step->confirmField()->edit()->returnPressed();
    ASSERT_EQ(host.vaultCalls.size(), 1u);
    host.answer(EncryptionTest::failed("That recovery key isn't valid. Check for typos."));
    settle();
    step->secondaryButtons().back()->click();  // "I have a recovery key"
    settle();
    EXPECT_EQ(step->form().mode(), Mode::restore);
    EXPECT_TRUE(step->recoveryField()->isVisible());
    // The switched-to fields fade in over 0.24 s on the view clock.
    QWidget* fields = step->recoveryField()->parentWidget();
    ASSERT_TRUE(StepMotion::running(fields));
    clock.advance(0.08);
    const double midway = StepMotion::running(fields)->opacityNow();
    EXPECT_GT(midway, 0.2);
    EXPECT_LT(midway, 1);
    clock.advance(0.2);
    settle();
    EXPECT_FALSE(StepMotion::running(fields));
    draw(Appearance::light, "encryption-restore");
    draw(Appearance::dark, "encryption-restore");
}

// A second computer whose unlock was refused, offered a new vault instead:
// the new vault's field starts empty, and the replace box it waits for is
// drawn (its outline stands out from the step's background) in both looks.
TEST_F(StepWindowTest, ANewVaultAfterARefusedPassphraseStartsEmptyBesideADrawnReplaceBox) {
    host.signedIn = RecordingHost::user();
    open(Step::encryption);
    auto* step = dynamic_cast<EncryptionStep*>(window->stepScreen());
    ASSERT_TRUE(step);
    host.answer(EncryptionTest::found(EncryptionTest::record()));
    settle();
    ASSERT_EQ(step->form().mode(), Mode::unlock);
    step->passphraseField()->edit()->setText("not the passphrase");
    emit step->passphraseField()->edit()->textEdited("not the passphrase");
    emit step->passphraseField()->edit()->returnPressed();
    ASSERT_EQ(host.vaultCalls.size(), 1u);
    host.answer(EncryptionTest::failed("That passphrase doesn't match."));
    settle();
    step->secondaryButtons().back()->click();  // "Create a new vault"
    clock.advance(1);
    settle();
    ASSERT_EQ(step->form().mode(), Mode::create);
    EXPECT_EQ(step->form().passphrase(), "");
    EXPECT_EQ(step->passphraseField()->edit()->text(), QString());
    ASSERT_TRUE(step->replaceBox()->isVisible());
    for (auto look : {Appearance::light, Appearance::dark}) {
        SCOPED_TRACE(look == Appearance::light ? "light" : "dark");
        const QImage image = draw(look, "encryption-replace");
        auto* box = step->replaceBox();
        // The sentence starts right of the square, and the square's outline
        // stands out from the gap between them.
        EXPECT_GE(box->label()->geometry().left(), 16);
        const QColor edge = colourAt(image, box, QPoint(0, box->height() / 2));
        const QColor beside = colourAt(image, box, QPoint(16, box->height() / 2));
        const int contrast = std::abs(edge.red() - beside.red()) + std::abs(edge.green() - beside.green()) +
                             std::abs(edge.blue() - beside.blue());
        EXPECT_GE(contrast, 90) << edge.name().toStdString() << " beside " << beside.name().toStdString();
    }
}

// ---- Recovery key -----------------------------------------------------------------------

// A clipboard of the test's own, so that clipboard managers and the
// platform's own clipboard play no part.
class RecordingClipboard final : public SecretClipboard {
  public:
    void putSecret(const QString& text) override {
        held = text;
        secret = true;
        ++puts;
    }
    bool holdsSecret(const QString& text) const override { return secret && held == text; }
    void clear() override {
        held.clear();
        secret = false;
    }
    void personCopies(const QString& text) {
        held = text;
        secret = false;
    }
    QString held;
    bool secret = false;
    int puts = 0;
};

TEST(RecoveryKeyTest, GroupsKeepRepeatsAndDropThePrefix) {
    EXPECT_EQ(RecoveryKeyView::groups("TARNU-AB12-CD34-AB12"), (QStringList{"AB12", "CD34", "AB12"}));
    EXPECT_EQ(RecoveryKeyView::groups("TARNU--AB12-"), (QStringList{"AB12"}));
    EXPECT_TRUE(RecoveryKeyView::groups("TARNU").isEmpty());
    EXPECT_TRUE(RecoveryKeyView::groups("").isEmpty());
}

TEST_F(StepWindowTest, RecoveryStepShowsTheKeyOnceAndLetsItOutSafely) {
    // A real key's form: 54 characters after the prefix, 14 groups.
    window.reset();
    ManualViewClock& manual = clock;
    auto clipboard = std::make_shared<RecordingClipboard>();
    TemporaryFolder folder;
    const fs::path file = folder.path() / "Tarnu Recovery Key.txt";
    std::optional<fs::path> choice = file;
    std::vector<QString> proposed;
    RecoveryKeyView::Platform platform{[&](QWidget*, const QString& name) {
                                           proposed.push_back(name);
                                           return choice;
                                       },
                                       [](QWidget*, const QString&) {}, clipboard};
    const QString key = "TARNU-AB12-CD34-AB12-EF56-GH78-JK90-MN12-PQ34-RS56-TV78-WX90-YZ12-AB34-CD5";
    host.signedIn = RecordingHost::user();
    window = std::make_unique<OnboardingWindow>(host, signIn, std::vector<std::string>{"tarnu"}, std::nullopt, 7);
    window->setKeyPlatform(platform);
    window->setAttribute(Qt::WA_DontShowOnScreen);
    window->show();
    window->flow().press(OnboardingFlow::Button::Action::getStarted);
    window->flow().press(OnboardingFlow::Button::Action::continueOn);  // signed in: on to the drive… or encryption
    while (window->flow().step() != Step::encryption) window->flow().press(OnboardingFlow::Button::Action::later);
    window->flow().vaultCreated(key.toStdString());
    settle();
    manual.advance(1);  // the change of step settles
    settle();
    auto* step = dynamic_cast<RecoveryStep*>(window->stepScreen());
    ASSERT_TRUE(step);
    auto* view = step->keyView();
    ASSERT_EQ(view->cells().size(), 14u);
    // Repeated groups are both there, by position.
    EXPECT_EQ(view->cells()[0]->accessibleName(), "AB12");
    EXPECT_EQ(view->cells()[2]->accessibleName(), "AB12");
    EXPECT_EQ(view->cells()[7]->y(), view->cells()[0]->y() + 36 + 8);  // seven to a row
    // Another computer opens the vault with the passphrase; the key is for
    // a forgotten one.
    auto* note = step->findChild<CentredNote*>("recoveryNote");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->text(), QStringLiteral("If you forget your passphrase, this key is the only way to your files. "
                                           "Your other computers need only the passphrase. We don't have a copy."));
    draw(Appearance::light, "recovery");
    draw(Appearance::dark, "recovery");

    // Copy: marked secret, taken back after a minute on the view clock; the
    // line under the buttons says so.
    EXPECT_EQ(view->notice(), "");
    view->copyButton()->click();
    EXPECT_TRUE(clipboard->holdsSecret(key));
    EXPECT_EQ(view->notice(), "Copied. Tarnu clears it from the clipboard in a minute.");
    manual.advance(59);
    EXPECT_TRUE(clipboard->holdsSecret(key));
    manual.advance(2);
    EXPECT_EQ(clipboard->held, "");
    // Something the person copied meanwhile is left alone.
    view->copyButton()->click();
    view->copyButton()->click();
    EXPECT_TRUE(view->copied());
    EXPECT_EQ(clipboard->puts, 3);
    clipboard->personCopies("a note of mine");
    manual.advance(61);
    EXPECT_EQ(clipboard->held, "a note of mine");

    // Save: exactly the document, 0600; a cancelled save writes nothing.
    view->saveButton()->click();
    ASSERT_EQ(proposed.size(), 1u);
    EXPECT_EQ(proposed[0], "Tarnu Recovery Key.txt");
    EXPECT_EQ(readText(file), "Tarnu recovery key\n\n" + key.toStdString() +
                                  "\n\nKeep this somewhere safe. With it, anyone can read your Tarnu files; without "
                                  "it, a forgotten passphrase can't be recovered.\n");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Where it went, under the buttons, with the home folder as ~.
    EXPECT_EQ(view->notice(), "Saved to " + QString::fromStdString(file.string()) + ".");
    draw(Appearance::light, "recovery-saved");
    EXPECT_EQ(RecoveryKeyView::savedNotice(fs::path(QDir::homePath().toStdString()) / "Tarnu Recovery Key.txt"),
              "Saved to ~/Tarnu Recovery Key.txt.");
    // A save that fails says why, and not that it saved.
    const std::optional<fs::path> saved = choice;
    choice = folder.path() / "missing" / "key.txt";
    view->saveButton()->click();
    EXPECT_TRUE(view->saveError().startsWith("Couldn't save the recovery key: "));
    EXPECT_EQ(view->notice(), "");
    choice = saved;
    fs::remove(file);
    choice.reset();
    view->saveButton()->click();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::is_empty(folder.path()));

    // Closing the window takes a copied key back at once.
    view->copy();
    EXPECT_TRUE(clipboard->holdsSecret(key));
    window->hide();
    EXPECT_EQ(clipboard->held, "");
    EXPECT_TRUE(window->flow().recoveryKey().empty());
}

// Every note of every step, in the window's own size, is given the height of
// all the lines it wraps into at the width it is given: none is drawn with a
// line cut off. The steps' notes as they first show, with the states that
// bring the optional ones (signed out, another account's computer, a mover,
// a viewer's team).
TEST_F(StepWindowTest, EveryNoteHasRoomForAllItsLines) {
    RecordingMover mover;
    mover.files = {{"/home/ada/Movies/Wedding raw A-cam.mov", 12'400'000'000}};
    host.registeredMover = &mover;
    host.setupAccountEmail = "owner@example.com";
    TeamWorkspace viewing{"t1", "Studio"};
    viewing.role = TeamWorkspace::Role::viewer;
    std::vector<OnboardingFlow::Preview> pages;
    for (int raw = 0; raw < onboardingStepCount; ++raw) pages.push_back({*onboardingStep(raw)});
    pages.push_back({Step::ready, viewing});
    std::set<std::string> seen;
    for (bool signedIn : {false, true}) {
        host.signedIn = signedIn ? std::optional(RecordingHost::user()) : std::nullopt;
        for (const auto& page : pages) {
            SCOPED_TRACE(static_cast<int>(page.step));
            window.reset();
            window = std::make_unique<OnboardingWindow>(host, signIn, std::vector<std::string>{"tarnu"}, page, 7);
            window->setAttribute(Qt::WA_DontShowOnScreen);
            window->show();
            settle();
            ASSERT_EQ(window->size(), QSize(880, 544));
            for (auto* widget : window->stepScreen()->findChildren<QWidget*>()) {
                auto* note = dynamic_cast<CentredNote*>(widget);  // no meta-object of its own
                if (!note || !note->isVisibleTo(window.get()) || note->text().isEmpty()) continue;
                seen.insert(note->objectName().toStdString());
                // The lines as the note's painting wraps them, in its font, at its width.
                const int needed = QFontMetrics(note->font())
                                       .boundingRect(QRect(0, 0, note->width(), 100000), Qt::TextWordWrap, note->text())
                                       .height();
                EXPECT_GE(note->height(), needed) << note->objectName().toStdString() << ": "
                                                  << note->text().toStdString() << " at " << note->width();
            }
        }
    }
    for (const char* name : {"headlineTitle", "headlineSubtitle", "accountNote", "otherAccountExplanation",
                             "recoveryNote", "moveNote", "viewerLine"})
        EXPECT_TRUE(seen.count(name)) << name;
    window.reset();
}

TEST(RecoveryKeyTest, TheSystemClipboardMarksTheKeySecret) {
    const QString key = "TARNU-AB12-CD34";
    auto clipboard = SecretClipboard::system();
    clipboard->putSecret(key);
    const QMimeData* data = QApplication::clipboard()->mimeData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->text(), key);
    EXPECT_EQ(data->data(RecoveryKeyView::secretHintType), "secret");
    EXPECT_TRUE(clipboard->holdsSecret(key));
    QApplication::clipboard()->setText(key);  // the same text, copied by the person, is theirs
    EXPECT_FALSE(clipboard->holdsSecret(key));
}

// ---- Search step ------------------------------------------------------------------------

TEST_F(StepWindowTest, SearchStepDrawsTheKeysAndTurnsGreenWhenTheLauncherShows) {
    struct Case {
        LauncherKeys keys;
        std::vector<QString> caps;
        std::string sentence;
    };
    const Case cases[] = {
        {LauncherKeys::altSpace, {"Alt", "Space"}, "You've got it. Press Alt+Space whenever you need a file."},
        {LauncherKeys::controlAltSpace,
         {"Ctrl", "Alt", "Space"},
         "You've got it. Press Ctrl+Alt+Space whenever you need a file."},
        {LauncherKeys::shiftAltSpace,
         {"Shift", "Alt", "Space"},
         "You've got it. Press Shift+Alt+Space whenever you need a file."},
    };
    for (const auto& c : cases) {
        host.keys = c.keys;
        // A showing before the step is on screen does not count.
        open(Step::search);
        auto* step = dynamic_cast<SearchStep*>(window->stepScreen());
        ASSERT_TRUE(step);
        std::vector<QString> caps;
        for (auto* cap : step->keycaps()) caps.push_back(cap->text());
        EXPECT_EQ(caps, c.caps);
        EXPECT_EQ(step->keycaps().back()->width(), 168);
        EXPECT_EQ(find("headlineSubtitle")->accessibleName(), "Find any file, in any app.");
        // "Try it" only asks; the showing is what confirms.
        host.calls.clear();
        step->tryButton()->click();
        EXPECT_EQ(host.calls, std::vector<std::string>{"showLauncher"});
        EXPECT_FALSE(step->done());
        // The Space key's face, away from its label: the green there grows
        // once the launcher has shown.
        auto tint = [&](const QImage& image) {
            const QColor face = colourAt(image, step->keycaps().back(), {12, 32});
            return face.green() - face.blue();
        };
        std::map<Appearance, int> waiting;
        for (auto look : {Appearance::light, Appearance::dark}) waiting[look] = tint(draw(look, "search-waiting"));
        window->flow().launcherShown();
        settle();
        EXPECT_TRUE(step->done());
        EXPECT_EQ(step->tryButton(), nullptr);
        EXPECT_EQ(step->confirmation()->accessibleName().toStdString(), c.sentence);
        // The keys spring to green; the picture is taken once they are there.
        EXPECT_LT(step->keycaps().back()->doneness(), 0.5);
        clock.advance(1);
        settle();
        EXPECT_EQ(step->keycaps().back()->doneness(), 1);
        for (auto look : {Appearance::light, Appearance::dark})
            EXPECT_GT(tint(draw(look, "search-done")), waiting[look] + 4) << static_cast<int>(look);
    }
    // Off: only the headline, with its own subtitle.
    host.keys = LauncherKeys::off;
    open(Step::search);
    auto* step = dynamic_cast<SearchStep*>(window->stepScreen());
    EXPECT_TRUE(step->keycaps().empty());
    EXPECT_EQ(step->tryButton(), nullptr);
    EXPECT_EQ(find("headlineSubtitle")->accessibleName(), "Turn on a shortcut in Settings.");
    EXPECT_EQ(window->flow().buttons().front().title, "Continue");
}

TEST_F(StepWindowTest, EncryptionStepSpinsWhileCheckingAndChecksAgainForAnotherPerson) {
    host.signedIn = RecordingHost::user();
    open(Step::encryption);
    auto* step = dynamic_cast<EncryptionStep*>(window->stepScreen());
    ASSERT_TRUE(step);
    auto* spinner = find<ArcSpinner>("checkingSpinner");
    ASSERT_TRUE(spinner);
    EXPECT_TRUE(spinner->isVisible());
    for (auto look : {Appearance::light, Appearance::dark}) {
        // The arc shows: some of the spinner's pixels are not the canvas.
        const QImage image = draw(look, "encryption-checking");
        const QColor canvas = colourAt(image, step, {2, 2});
        int drawn = 0;
        for (int y = 0; y < spinner->height(); ++y)
            for (int x = 0; x < spinner->width(); ++x) drawn += colourAt(image, spinner, {x, y}) != canvas;
        EXPECT_GT(drawn, 6) << static_cast<int>(look);
    }
    ASSERT_EQ(host.vaultCalls.size(), 1u);
    host.answer(EncryptionTest::found(std::nullopt));
    settle();
    EXPECT_FALSE(spinner->isVisible());
    EXPECT_EQ(step->form().mode(), Mode::create);

    // Something else changed for the same person: nothing is asked again.
    window->flow().hostChanged();
    settle();
    EXPECT_TRUE(host.vaultCalls.empty());
    // Another person signed in while the step shows: their account is checked,
    // and theirs holds a vault.
    host.signedIn = RecordingHost::user("bo@example.com", "Bo");
    host.signedIn->id = "user-2";
    window->flow().hostChanged();
    settle();
    ASSERT_EQ(window->stepScreen(), step);
    ASSERT_EQ(host.vaultCalls.size(), 1u);
    EXPECT_EQ(host.vaultCalls[0].what, "fetch");
    EXPECT_TRUE(step->form().checking());
    EXPECT_TRUE(spinner->isVisible());
    host.answer(EncryptionTest::found(EncryptionTest::record()));
    settle();
    EXPECT_EQ(step->form().mode(), Mode::unlock);
    EXPECT_EQ(step->form().account(), EncryptionTest::record());
}

TEST_F(StepWindowTest, SearchStepKeysFollowAShortcutChangedWhileItShows) {
    host.keys = LauncherKeys::altSpace;
    open(Step::search);
    auto* step = dynamic_cast<SearchStep*>(window->stepScreen());
    ASSERT_TRUE(step);
    auto caps = [&] {
        std::vector<QString> texts;
        for (auto* cap : step->keycaps()) texts.push_back(cap->text());
        return texts;
    };
    host.keys = LauncherKeys::controlAltSpace;
    window->flow().hostChanged();
    settle();
    ASSERT_EQ(window->stepScreen(), step);
    EXPECT_EQ(caps(), (std::vector<QString>{"Ctrl", "Alt", "Space"}));
    ASSERT_TRUE(step->tryButton());
    EXPECT_FALSE(step->done());

    // Done stays done through a change: the new keys are green at once.
    window->flow().launcherShown();
    clock.advance(1);
    settle();
    host.keys = LauncherKeys::shiftAltSpace;
    window->flow().hostChanged();
    settle();
    EXPECT_EQ(caps(), (std::vector<QString>{"Shift", "Alt", "Space"}));
    for (auto* cap : step->keycaps()) EXPECT_EQ(cap->doneness(), 1);
    EXPECT_EQ(step->tryButton(), nullptr);
    EXPECT_TRUE(step->confirmation()->isVisibleTo(step));
    EXPECT_EQ(step->confirmation()->accessibleName(), "You've got it. Press Shift+Alt+Space whenever you need a file.");
    const QImage image = draw(Appearance::light, "search-changed");
    const QColor face = colourAt(image, step->keycaps().back(), {12, 32});
    EXPECT_GT(face.green() - face.blue(), 4);

    // Turned off: only the headline, with its own subtitle.
    host.keys = LauncherKeys::off;
    window->flow().hostChanged();
    settle();
    EXPECT_TRUE(step->keycaps().empty());
    EXPECT_EQ(find("headlineSubtitle")->accessibleName(), "Turn on a shortcut in Settings.");
}

// Keys another program holds: the step says so and offers the next
// shortcut, never one already found taken; none left, or a desktop that
// binds nothing, points to the tray. No sentence promises keys that do
// nothing.
TEST_F(StepWindowTest, SearchStepSaysWhenTheKeysAreTakenAndOffersAnother) {
    auto note = [&]() -> std::string {
        auto* step = dynamic_cast<SearchStep*>(window->stepScreen());
        return step->problemNote() ? step->problemNote()->accessibleName().toStdString() : "";
    };
    auto offer = [&]() -> std::string {
        auto* step = dynamic_cast<SearchStep*>(window->stepScreen());
        return step->otherKeysButton() ? step->otherKeysButton()->accessibleName().toStdString() : "";
    };
    host.keys = LauncherKeys::altSpace;
    host.keysState = LauncherKeysState::taken;
    open(Step::search);
    EXPECT_EQ(note(), "Alt+Space is taken by another program here, so it can't open Tarnu.");
    EXPECT_EQ(offer(), "Use Ctrl+Alt+Space");
    draw(Appearance::light, "search-taken");
    draw(Appearance::dark, "search-taken");

    // Taking the offer: the step asks for the keys; they are taken too, so
    // the next one is offered, not Alt+Space again.
    host.calls.clear();
    dynamic_cast<SearchStep*>(window->stepScreen())->otherKeysButton()->click();
    EXPECT_EQ(host.calls, std::vector<std::string>{"launcherKeys 1"});
    window->flow().hostChanged();
    settle();
    EXPECT_EQ(note(), "Ctrl+Alt+Space is taken by another program here, so it can't open Tarnu.");
    EXPECT_EQ(offer(), "Use Shift+Alt+Space");
    host.keys = LauncherKeys::shiftAltSpace;
    window->flow().hostChanged();
    settle();
    EXPECT_EQ(note(), "Every shortcut Tarnu offers is taken here. Search from the tray.");
    EXPECT_EQ(offer(), "");
    // The launcher opened another way: the confirmation names the tray.
    window->flow().launcherShown();
    settle();
    auto* step = dynamic_cast<SearchStep*>(window->stepScreen());
    EXPECT_EQ(step->confirmation()->accessibleName(), "You've got it. Search from the tray whenever you need a file.");
    draw(Appearance::light, "search-all-taken");

    // Bound at last: no note, and the sentence names the keys.
    host.keysState = LauncherKeysState::bound;
    window->flow().hostChanged();
    settle();
    EXPECT_EQ(note(), "");
    EXPECT_EQ(step->confirmation()->accessibleName(), "You've got it. Press Shift+Alt+Space whenever you need a file.");

    // A desktop that binds no keys at all offers none in their place.
    host.keys = LauncherKeys::altSpace;
    host.keysState = LauncherKeysState::unavailable;
    open(Step::search);
    EXPECT_EQ(note(), "Alt+Space doesn't open Tarnu on this desktop yet. Search from the tray meanwhile.");
    EXPECT_EQ(offer(), "");
    // Off asks nothing of the desktop.
    host.keys = LauncherKeys::off;
    window->flow().hostChanged();
    settle();
    EXPECT_EQ(note(), "");
    EXPECT_EQ(MoveTexts::trayHint(LauncherKeys::altSpace, LauncherKeysState::taken), "Tarnu lives in the tray.");
    EXPECT_EQ(MoveTexts::trayHint(LauncherKeys::altSpace, LauncherKeysState::bound),
              "Tarnu lives in the tray. Press Alt+Space to search.");
    // A desktop without a tray is not sent to one.
    EXPECT_EQ(MoveTexts::trayHint(LauncherKeys::altSpace, LauncherKeysState::bound, false),
              "No tray on this desktop. Press Alt+Space to search.");
    EXPECT_EQ(MoveTexts::trayHint(LauncherKeys::altSpace, LauncherKeysState::taken, false),
              "This desktop shows no tray, so Tarnu has no icon here.");
}

TEST_F(StepWindowTest, SearchStepConfirmationFadesInAndReduceMotionShowsItAtOnce) {
    for (bool reduced : {false, true}) {
        SCOPED_TRACE(reduced ? "reduced" : "moving");
        overrideReduceMotion(reduced);
        open(Step::search);
        auto* step = dynamic_cast<SearchStep*>(window->stepScreen());
        ASSERT_TRUE(step);
        window->flow().launcherShown();
        settle();
        auto* confirmation = step->confirmation();
        if (reduced) {
            EXPECT_EQ(step->keycaps().front()->doneness(), 1);
            EXPECT_FALSE(StepMotion::running(confirmation));
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_FALSE(step->findChild<QWidget*>("tryIt"));
            continue;
        }
        // Partway: the keys between their colours, the confirmation faint and
        // a little small, "Try it" fading where it was.
        clock.advance(0.06);
        const double keys = step->keycaps().front()->doneness();
        EXPECT_GT(keys, 0.05);
        EXPECT_LT(keys, 0.95);
        auto* motion = StepMotion::running(confirmation);
        ASSERT_TRUE(motion);
        EXPECT_GT(motion->opacityNow(), 0);
        EXPECT_LT(motion->opacityNow(), 1);
        EXPECT_GE(motion->scaleNow(), 0.96);
        EXPECT_LT(motion->scaleNow(), 1);
        auto* leaving = step->findChild<QWidget*>("tryIt");
        ASSERT_TRUE(leaving);
        ASSERT_TRUE(StepMotion::running(leaving));
        EXPECT_LT(StepMotion::running(leaving)->opacityNow(), 1);
        // Done: the effect gone, the button gone.
        clock.advance(1);
        settle();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(StepMotion::running(confirmation));
        EXPECT_FALSE(step->findChild<QWidget*>("tryIt"));
        EXPECT_EQ(step->keycaps().front()->doneness(), 1);
    }
}

}  // namespace
}  // namespace tarnu::test
