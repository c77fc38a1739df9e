// The Encryption pane and its passphrase change card over the root model,
// with the master key in a Secret Service of the test's own (a private
// message bus) and the account's copy on the fake service.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Tarnu/Account/AccountTasks.h"
#include "Tarnu/Account/EncryptionPane.h"
#include "Tarnu/Account/PassphraseChangeCard.h"
#include "Tarnu/App/AppVaultPanes.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Renderer.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Onboarding/RecoveryKeyView.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Settings/Window/SettingsWindow.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuApp/AppTest.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuDesign/DesignTest.h"
#include "support/SecretServiceSession.h"
#include "support/ServiceFixture.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string right = "correct horse battery";

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void type(Field* field, const QString& text) { field->edit()->setText(text); }
void pressReturn(Field* field) { emit field->edit()->returnPressed(); }

// What `widget` draws, on the window's canvas of `appearance`.
QImage onCanvasImage(QWidget* widget, Appearance appearance) {
    setAppearance(widget, appearance);
    QApplication::processEvents();
    const QImage top = grabAlone(widget);
    QImage image(top.size(), QImage::Format_ARGB32_Premultiplied);
    QColor canvas = Palette::canvas.resolve(appearance);
    canvas.setAlphaF(1);
    image.fill(canvas);
    QPainter painter(&image);
    painter.drawImage(0, 0, top);
    return image;
}

class EncryptionPaneTest : public DesignTest {
  protected:
    void SetUp() override {
        DesignTest::SetUp();
        app.api = service.makeClient(true);
        // The person's own store keys: no sign-in is needed, so whether
        // drives may connect is the vault's say alone.
        app.ownKeys = true;
        model = &app.start();
        host = std::make_unique<AppVaultPanes>(*model);
    }
    void TearDown() override {
        pane.reset();
        drain();
        DesignTest::TearDown();
    }

    std::string createVault() {
        std::optional<AppModel::VaultOutcome> outcome;
        model->createVault(right, std::nullopt, [&](const AppModel::VaultOutcome& done) { outcome = done; });
        EXPECT_TRUE(runUntil([&] { return outcome.has_value(); }));
        EXPECT_FALSE(outcome->error) << describeFailure(outcome->error);
        return outcome->saved.recoveryKey;
    }
    void makePane() {
        pane = std::make_unique<EncryptionPane>(*host);
        pane->resize(640, 720);
        showOffscreen(pane.get());
    }
    // Waits until the pane's unlock, reveal or change is back.
    void settle() {
        ASSERT_TRUE(
            runUntil([&] { return !pane->working() && !(pane->changeCard() && pane->changeCard()->working()); }));
        drain();
    }
    bool keyStored() { return SharedKeychain(app.container).read(personalKeyAccount).data.has_value(); }
    // Whether vault.json opens with `passphrase`.
    bool opens(const std::string& passphrase) {
        try {
            model->vault()->openLocalVault(passphrase);
            return true;
        } catch (const VaultError&) {
            return false;
        }
    }
    std::optional<json> accountBlob() {
        std::lock_guard guard(service.model.mutex);
        if (!service.model.vaultBlob) return std::nullopt;
        return json::parse(*service.model.vaultBlob);
    }
    std::int64_t accountVersion() {
        std::lock_guard guard(service.model.mutex);
        return service.model.vaultVersion;
    }

    // The master key lives in the Secret Service. The key store picks the
    // session's service once per process, so one service serves every test
    // of a run (each test of the suite runs in a process of its own).
    static SecretServiceSession& secrets() {
        static SecretServiceSession session;
        return session;
    }
    SecretServiceSession& session = secrets();
    ServiceFixture service;
    AppHarness app;
    AppModel* model = nullptr;
    std::unique_ptr<AppVaultPanes> host;
    std::unique_ptr<EncryptionPane> pane;
};

TEST_F(EncryptionPaneTest, RevealsTheKeyOnlyForThePassphraseAndLockEjectsTheDrives) {
    const std::string recoveryKey = createVault();
    ASSERT_TRUE(keyStored());
    const std::string sealed = readText(app.container / "vault.json");
    makePane();
    EXPECT_EQ(pane->chipText(), "Unlocked");
    EXPECT_EQ(pane->shieldSymbol(), "checkmark.shield");
    EXPECT_EQ(pane->cardTitle()->text(), "Recovery key");
    ASSERT_TRUE(pane->changeCard());
    ASSERT_TRUE(pane->lockButton());

    // An empty field: the button and Return do nothing.
    EXPECT_FALSE(pane->submitButton()->isEnabled());
    pressReturn(pane->passphraseField());
    EXPECT_FALSE(pane->working());

    // A wrong passphrase: the sentence, an empty field and no key.
    type(pane->passphraseField(), "not it");
    EXPECT_TRUE(pane->submitButton()->isEnabled());
    pane->submitButton()->click();
    EXPECT_TRUE(pane->working());
    settle();
    EXPECT_EQ(pane->error(), "That passphrase doesn't match.");
    ASSERT_TRUE(pane->errorText());
    EXPECT_EQ(pane->errorText()->text(), "That passphrase doesn't match.");
    EXPECT_EQ(pane->passphraseField()->edit()->text(), "");
    EXPECT_FALSE(pane->revealed());
    EXPECT_TRUE(keyStored());

    // The right one shows the key of the vault file and writes nothing.
    type(pane->passphraseField(), QString::fromStdString(right));
    pressReturn(pane->passphraseField());
    settle();
    ASSERT_TRUE(pane->keyView());
    EXPECT_EQ(pane->keyView()->key().toStdString(), recoveryKey);
    EXPECT_FALSE(pane->error());
    EXPECT_EQ(readText(app.container / "vault.json"), sealed);
    EXPECT_EQ(model->vaultState(), VaultState::unlocked);
    if (const char* out = std::getenv("TARNU_RENDER_OUT"))
        for (auto appearance : {Appearance::light, Appearance::dark})
            onCanvasImage(pane.get(), appearance)
                .save(QString::fromUtf8(out) + "/encryption-revealed-" +
                      (appearance == Appearance::dark ? "dark.png" : "light.png"));

    // Lock while the key shows: locked at once, the key stays until Hide.
    const auto before = app.journal.size();
    pane->lockButton()->click();
    EXPECT_FALSE(keyStored());
    EXPECT_EQ(pane->chipText(), "Locked");
    EXPECT_EQ(pane->shieldSymbol(), "shield");
    EXPECT_EQ(pane->cardTitle()->text(), "Unlock this computer");
    ASSERT_TRUE(pane->keyView());
    EXPECT_FALSE(pane->changeCard());
    EXPECT_FALSE(pane->lockButton());
    // The drives are ejected with a reason of their own, and held back.
    ASSERT_TRUE(runUntil([&] {
        const auto lines = app.since(before);
        return std::find(lines.begin(), lines.end(), "log locked: ejected every drive") != lines.end();
    }));
    const auto lines = app.since(before);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "mounter.eject main"), lines.end());
    EXPECT_TRUE(model->mounter().state().locked());
    model->refresh();
    EXPECT_TRUE(model->mounter().state().locked());
    pane->hideButton()->click();
    drain();
    EXPECT_FALSE(pane->keyView());
    ASSERT_TRUE(pane->submitButton());
    EXPECT_EQ(static_cast<Text*>(pane->submitButton()->label())->text(), "Unlock");

    // Unlocking: a wrong passphrase keeps it locked; the right one opens it
    // and lets drives connect again.
    type(pane->passphraseField(), "wrong again");
    pane->submit();
    settle();
    EXPECT_EQ(pane->error(), "That passphrase doesn't match.");
    EXPECT_EQ(pane->passphraseField()->edit()->text(), "");
    EXPECT_EQ(model->vaultState(), VaultState::locked);
    EXPECT_FALSE(keyStored());
    type(pane->passphraseField(), QString::fromStdString(right));
    pane->submit();
    settle();
    EXPECT_EQ(model->vaultState(), VaultState::unlocked);
    EXPECT_TRUE(keyStored());
    EXPECT_EQ(pane->chipText(), "Unlocked");
    EXPECT_FALSE(pane->error());
    EXPECT_FALSE(model->mounter().state().locked());
}

TEST_F(EncryptionPaneTest, WithoutAVaultOnlyTheStatusCardShows) {
    // The settings window makes both panes anew each time they are shown.
    SettingsPanes panes;
    host->place(panes);
    for (auto id : {SettingsPane::encryption, SettingsPane::permissions}) {
        std::unique_ptr<QWidget> made(panes.make(id));
        EXPECT_TRUE(made) << static_cast<int>(id);
    }
    std::unique_ptr<QWidget> made(panes.make(SettingsPane::encryption));
    EXPECT_TRUE(dynamic_cast<EncryptionPane*>(made.get()));
    makePane();
    EXPECT_EQ(pane->chipText(), "Not set up");
    EXPECT_EQ(pane->shieldSymbol(), "shield");
    EXPECT_FALSE(pane->secondCard());
    EXPECT_FALSE(pane->changeCard());
    EXPECT_FALSE(pane->lockButton());
}

// The colour at the middle of the left edge of the tile around `symbol`.
QColor tileColour(QWidget* pane, const QString& symbol, Appearance appearance) {
    setAppearance(pane, appearance);
    QApplication::processEvents();
    auto* glyph = pane->findChild<QWidget*>(symbol);
    if (!glyph) return {};
    QWidget* tile = glyph->parentWidget();
    const QImage image = onCanvasImage(pane, appearance);
    const QPoint at = tile->mapTo(pane, QPoint(3, tile->height() / 2));
    return image.pixelColor(at);
}

TEST_F(EncryptionPaneTest, TheShieldAndChipFollowTheStateInLightAndDark) {
    const char* out = std::getenv("TARNU_RENDER_OUT");
    auto save = [&](const char* name) {
        for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
            if (!out) continue;
            auto copy = std::make_unique<EncryptionPane>(*host);
            copy->setFixedWidth(640);
            setSettingsLook(copy.get(), true);
            renderImage(std::move(copy), scheme)
                .save(QString::fromUtf8(out) + "/encryption-" + name +
                      (scheme == ColorScheme::dark ? "-dark.png" : "-light.png"));
        }
    };
    makePane();
    save("none");
    for (auto appearance : {Appearance::light, Appearance::dark}) {
        const QColor grey = tileColour(pane.get(), "shield", appearance);
        EXPECT_LT(std::abs(grey.red() - grey.blue()), 24) << grey.name().toStdString();
    }
    // Signed in, so that a change reaches the account's copy.
    service.signIn();
    model->refresh();
    createVault();
    drain();
    save("unlocked");
    for (auto appearance : {Appearance::light, Appearance::dark}) {
        const QColor green = tileColour(pane.get(), "checkmark.shield", appearance);
        EXPECT_GT(green.green(), green.red()) << green.name().toStdString();
    }
    // The change card's green confirmation, drawn once it is there.
    PassphraseChangeCard* card = pane->changeCard();
    card->openButton()->click();
    type(card->currentField(), QString::fromStdString(right));
    type(card->newField(), "a new passphrase");
    type(card->confirmField(), "a new passphrase");
    card->submit();
    settle();
    ASSERT_TRUE(card->detailIsSuccess());
    if (out) {
        for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
            setAppearance(pane.get(), toAppearance(scheme));
            QApplication::processEvents();
            onCanvasImage(pane.get(), toAppearance(scheme))
                .save(QString::fromUtf8(out) + "/encryption-changed-" +
                      (scheme == ColorScheme::dark ? "dark.png" : "light.png"));
        }
    }
    pane->lock();
    drain();
    save("locked");
    for (auto appearance : {Appearance::light, Appearance::dark}) {
        const QColor amber = tileColour(pane.get(), "shield", appearance);
        EXPECT_GT(amber.red(), amber.blue()) << amber.name().toStdString();
    }
}

TEST(PassphraseChangeRule, CountsWhatAPersonSeesAndWantsTheSameTwice) {
    const QString eAcute = QString::fromUtf8("e\u0301");  // two code points, one letter
    struct Case {
        QString current, replacement, confirm;
        bool allowed;
    } cases[] = {
        {"old", "1234567", "1234567", false},
        {"old", "12345678", "12345678", true},
        {"", "12345678", "12345678", false},
        {"old", "12345678", "12345679", false},
        {"old", eAcute.repeated(7), eAcute.repeated(7), false},
        {"old", eAcute.repeated(8), eAcute.repeated(8), true},
        {"old", QString::fromUtf8("🔑🔑🔑🔑🔑🔑🔑"), QString::fromUtf8("🔑🔑🔑🔑🔑🔑🔑"), false},
        {"same", "same", "same", false},
        {"samesame", "samesame", "samesame", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PassphraseChangeCard::canSubmit(c.current, c.replacement, c.confirm), c.allowed)
            << c.current.toStdString() << " / " << c.replacement.toStdString() << " / " << c.confirm.toStdString();
}

TEST_F(EncryptionPaneTest, AChangeReplacesTheAccountsCopyAndSaysHowFarItReached) {
    service.signIn();
    model->refresh();
    createVault();
    const auto first = accountBlob();
    ASSERT_TRUE(first);
    const std::int64_t version = accountVersion();
    makePane();
    PassphraseChangeCard* card = pane->changeCard();
    ASSERT_TRUE(card);
    EXPECT_FALSE(card->detailIsSuccess());
    card->openButton()->click();
    ASSERT_TRUE(card->isOpen());

    // The button follows the rule; Return in the confirmation is as inert.
    type(card->currentField(), "wrong current");
    type(card->newField(), "1234567");
    type(card->confirmField(), "1234567");
    EXPECT_FALSE(card->changeButton()->isEnabled());
    type(card->newField(), "new passphrase");
    type(card->confirmField(), "new passphrasf");
    EXPECT_FALSE(card->changeButton()->isEnabled());
    pressReturn(card->confirmField());
    EXPECT_FALSE(card->working());
    type(card->confirmField(), "new passphrase");
    EXPECT_TRUE(card->changeButton()->isEnabled());

    // A wrong current passphrase: the sentence, the card open and filled.
    pressReturn(card->confirmField());
    settle();
    EXPECT_EQ(card->error(), "That passphrase doesn't match.");
    EXPECT_TRUE(card->errorText()->isVisibleTo(card));
    EXPECT_TRUE(card->isOpen());
    EXPECT_EQ(card->currentField()->edit()->text(), "wrong current");
    EXPECT_EQ(card->newField()->edit()->text(), "new passphrase");
    EXPECT_EQ(accountVersion(), version);

    // The right one: vault.json opens only with the new passphrase, and the
    // account's copy moved on a version under the same key.
    type(card->currentField(), QString::fromStdString(right));
    card->changeButton()->click();
    settle();
    EXPECT_FALSE(card->isOpen());
    EXPECT_TRUE(card->detailIsSuccess());
    EXPECT_EQ(card->detailText(), "Changed. Your other computers are signed out and unlock with the new one.");
    EXPECT_TRUE(opens("new passphrase"));
    EXPECT_FALSE(opens(right));
    EXPECT_EQ(accountVersion(), version + 1);
    EXPECT_EQ(accountBlob()->at("keyID"), first->at("keyID"));
    EXPECT_NE(accountBlob()->at("file"), first->at("file"));
    EXPECT_EQ(model->vaultState(), VaultState::unlocked);
    // Opening the card again brings the description back.
    card->openButton()->click();
    EXPECT_FALSE(card->detailIsSuccess());
    card->reset();

    // A refused upload: this computer's vault changed, the refusal shows
    // beside it, and a later pass replaces the account's copy.
    service.service.on("PUT", "/v1/vault", [&](const FakeRequest&) {
        return reply(503, R"({"error":"unavailable","message":"Try again soon."})");
    });
    card->openButton()->click();
    type(card->currentField(), "new passphrase");
    type(card->newField(), "third passphrase");
    type(card->confirmField(), "third passphrase");
    card->submit();
    settle();
    EXPECT_FALSE(card->detailIsSuccess());
    EXPECT_EQ(card->detailText(), "Changed on this computer. Your account's copy follows when Tarnu can reach it.");
    EXPECT_TRUE(card->errorText()->isVisibleTo(card));
    EXPECT_TRUE(card->errorText()->text().startsWith("Couldn't replace your account's copy: "))
        << card->errorText()->text().toStdString();
    EXPECT_TRUE(opens("third passphrase"));
    EXPECT_EQ(accountVersion(), version + 1);

    service.service.on("PUT", "/v1/vault", [&](const FakeRequest& request) {
        const auto body = json::parse(request.body);
        std::lock_guard guard(service.model.mutex);
        if (body.at("baseVersion") != service.model.vaultVersion) return reply(409, R"({"error":"conflict"})");
        service.model.vaultBlob = body.at("blob").get<std::string>();
        return reply(200, json{{"version", ++service.model.vaultVersion}}.dump());
    });
    app.now += AppModel::backfillRetry + std::chrono::seconds(1);
    model->refresh();
    ASSERT_TRUE(runUntil([&] { return accountVersion() == version + 2; }));
    EXPECT_EQ(accountBlob()->at("keyID"), first->at("keyID"));
    EXPECT_EQ(accountBlob()->at("file"), json::parse(readText(app.container / "vault.json")));
}

TEST_F(EncryptionPaneTest, AChangeStaysLocalWhenSignedOutOrTheAccountHoldsAnotherVault) {
    createVault();
    makePane();
    PassphraseChangeCard* card = pane->changeCard();
    auto change = [&](const std::string& from, const std::string& to) {
        card->openButton()->click();
        type(card->currentField(), QString::fromStdString(from));
        type(card->newField(), QString::fromStdString(to));
        type(card->confirmField(), QString::fromStdString(to));
        card->submit();
        settle();
    };
    change(right, "second passphrase");
    EXPECT_FALSE(card->detailIsSuccess());
    EXPECT_EQ(card->detailText(), "Changed on this computer only. Your account's copy stays as it was.");
    EXPECT_FALSE(card->errorText()->isVisibleTo(card));
    EXPECT_TRUE(opens("second passphrase"));
    EXPECT_FALSE(accountBlob());

    // Another vault's copy on the account is left as it is.
    const std::string other =
        json{{"keyID", "another-vault"}, {"file", json::parse(readText(app.container / "vault.json"))}}.dump();
    {
        std::lock_guard guard(service.model.mutex);
        service.model.vaultBlob = other;
        service.model.vaultVersion = 7;
    }
    service.signIn();
    model->refresh();
    change("second passphrase", "third passphrase");
    EXPECT_EQ(card->detailText(), "Changed on this computer only. Your account's copy stays as it was.");
    EXPECT_TRUE(opens("third passphrase"));
    EXPECT_EQ(accountVersion(), 7);
    EXPECT_EQ(accountBlob(), json::parse(other));
}

TEST_F(EncryptionPaneTest, TheRecoveryKeyLeavesAsASecretAndAPrivateFile) {
    const QString key = QString::fromStdString(createVault());
    std::vector<QString> printed;
    TemporaryFolder folder;
    const fs::path file = folder.path() / "Tarnu Recovery Key.txt";
    RecoveryKeyView::Platform platform{[&](QWidget*, const QString& proposed) -> std::optional<fs::path> {
                                           EXPECT_EQ(proposed, "Tarnu Recovery Key.txt");
                                           return file;
                                       },
                                       [&](QWidget*, const QString& text) { printed.push_back(text); }};
    auto view = std::make_unique<RecoveryKeyView>(key, platform);
    const QString expected = "Tarnu recovery key\n\n" + key +
                             "\n\nKeep this somewhere safe. With it, anyone can read your Tarnu files; without it, a "
                             "forgotten passphrase can't be recovered.\n";

    // Copy: marked secret for clipboard managers, taken back after a minute.
    view->copyButton()->click();
    EXPECT_TRUE(view->copied());
    const QMimeData* data = QApplication::clipboard()->mimeData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->text(), key);
    EXPECT_EQ(data->data(RecoveryKeyView::secretHintType), "secret");
    clock().advance(59);
    EXPECT_EQ(QApplication::clipboard()->text(), key);
    // Even with the view gone, the minute clears it.
    view.reset();
    clock().advance(2);
    EXPECT_EQ(QApplication::clipboard()->text(), "");
    // Something the person copied since is theirs: it stays.
    view = std::make_unique<RecoveryKeyView>(key, platform);
    view->copy();
    QApplication::clipboard()->setText("a note of mine");
    clock().advance(61);
    EXPECT_EQ(QApplication::clipboard()->text(), "a note of mine");

    // Save: the text, readable by this user only; a file there is replaced whole.
    std::ofstream(file) << "an older, longer file that must not leave a tail behind";
    view->saveButton()->click();
    EXPECT_EQ(QString::fromStdString(readText(file)), expected);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(view->saveError(), "");
    // A folder that cannot take the file says so under the buttons.
    platform.chooseFile = [&](QWidget*, const QString&) -> std::optional<fs::path> {
        return folder.path() / "missing" / "key.txt";
    };
    auto failing = std::make_unique<RecoveryKeyView>(key, platform);
    failing->saveToFile();
    EXPECT_TRUE(failing->saveError().startsWith("Couldn't save the recovery key: "));

    view->printButton()->click();
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], expected);
}

TEST_F(EncryptionPaneTest, ALockOutlivesARestartUntilTheVaultIsUnlocked) {
    createVault();
    ASSERT_TRUE(model->lockVault());
    drain();
    // The next run over the same container, the vault still locked.
    host.reset();
    app.model.reset();
    drain();
    model = &app.start();
    model->refresh();
    EXPECT_EQ(model->vaultState(), VaultState::locked);
    EXPECT_TRUE(model->lockedByPerson());
    EXPECT_TRUE(model->mounter().state().locked());
    // The mounter's answers ask for the unlock, not a sign-in.
    EXPECT_EQ(model->mounter().state().lockReason(), MounterState::LockReason::vault);

    std::optional<AppModel::VaultOutcome> unlocked;
    model->unlock(right, [&](const AppModel::VaultOutcome& done) { unlocked = done; });
    ASSERT_TRUE(runUntil([&] { return unlocked.has_value(); }));
    ASSERT_FALSE(unlocked->error) << describeFailure(unlocked->error);
    model->refresh();
    EXPECT_FALSE(model->lockedByPerson());
    EXPECT_FALSE(model->mounter().state().locked());
}

// Without a Secret Service the key is a file in the container; a folder in
// its place is a key the store can neither read nor remove. The key store
// picks its backend once per process, at its first use: after the tests
// above brought up a Secret Service in the same process it would be that.
// So the case runs in a process of its own, started without one.
class EncryptionLockRefusal : public DesignTest {
  protected:
    void refuse();

    void TearDown() override {
        pane.reset();
        host.reset();
        drain();
        DesignTest::TearDown();
    }

    AppHarness app;
    std::unique_ptr<AppVaultPanes> host;
    std::unique_ptr<EncryptionPane> pane;
};

void EncryptionLockRefusal::refuse() {
    app.ownKeys = true;
    AppModel& model = app.start();
    host = std::make_unique<AppVaultPanes>(model);
    std::optional<AppModel::VaultOutcome> created;
    model.createVault(right, std::nullopt, [&](const AppModel::VaultOutcome& done) { created = done; });
    ASSERT_TRUE(runUntil([&] { return created.has_value(); }));
    ASSERT_FALSE(created->error) << describeFailure(created->error);
    const SharedKeychain keychain(app.container);
    const fs::path item =
        app.container / "keychain" / keychain.service() / SharedKeychain::encodeAccount(personalKeyAccount);
    ASSERT_TRUE(fs::is_regular_file(item));
    pane = std::make_unique<EncryptionPane>(*host);
    ASSERT_TRUE(pane->lockButton());

    fs::remove(item);
    fs::create_directories(item / "kept");
    const auto before = app.journal.size();
    pane->lockButton()->click();
    drain();
    const std::string sentence = "Couldn't lock this computer: its vault key could not be removed.";
    EXPECT_EQ(model.lastError(), sentence);
    EXPECT_EQ(pane->error(), QString::fromStdString(sentence));
    ASSERT_TRUE(pane->errorText());
    EXPECT_EQ(pane->errorText()->text().toStdString(), sentence);
    EXPECT_FALSE(model.lockedByPerson());
    const auto lines = app.since(before);
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "mounter.eject main"), lines.end());
}

TEST_F(EncryptionLockRefusal, AKeyTheStoreKeepsIsReportedAndNothingIsEjected) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            refuse();
            std::fflush(stderr);
            ::_exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnu::test
