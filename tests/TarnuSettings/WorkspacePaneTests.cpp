// The Workspace pane over a stand-in for the root model, drawn off screen.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <atomic>

#include "SettingsTest.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Settings/Window/WorkspacePane.h"
#include "TarnuCrypto/Vault.h"
#include "support/MainThread.h"

namespace tarnu {
namespace {

using test::Drawn;

// Plain fields a test sets before building a pane. The reader methods return closures that hold
// copies of those fields, so a closure keeps the values from the moment it was asked for and can
// run on another thread without touching this object. A field changed afterwards shows only in
// closures taken later.
struct Source : WorkspaceSource {
    std::optional<Account> signedIn;
    bool unlocked = true;
    int drives = 1;
    std::optional<Bytes> key = Bytes(32, 5);
    std::optional<TarnuAPI::Me> me;
    CatalogStats stats;
    // Held by pointer so that the closures and the test count on the same number, even from a
    // const method. It is atomic because a reader may run off the main thread.
    std::shared_ptr<std::atomic<int>> keyReads = std::make_shared<std::atomic<int>>(0);

    std::optional<Account> account() const override { return signedIn; }
    bool vaultUnlocked() const override { return unlocked; }
    int driveCount() const override { return drives; }
    std::function<std::optional<Bytes>()> vaultKeyReader() const override {
        return [key = key, reads = keyReads] {
            ++*reads;
            return key;
        };
    }
    std::function<std::optional<TarnuAPI::Me>()> meReader() const override {
        return [me = me] { return me; };
    }
    CatalogStatsReader::Load statsLoad() const override {
        return [stats = stats] { return stats; };
    }
};

// Leaving out proxies means the account reports no proxy figure, which is not the same as
// reporting 0.
WorkspaceSource::Account account(std::int64_t used, std::int64_t quota, std::optional<std::int64_t> proxies = {}) {
    WorkspaceSource::Account user;
    user.id = "u1";
    user.usedBytes = used;
    user.quotaBytes = quota;
    user.proxyBytes = proxies;
    return user;
}

// Gives null when there is no such Text, which the signed out test relies on to show that the
// quota is absent.
Text* named(QWidget* root, const char* name) { return root->findChild<Text*>(QString::fromLatin1(name)); }

// Does nothing unless TARNU_RENDER_OUT names a folder. The result of save is not checked, so a
// missing folder does not fail a test.
void keep(const QImage& image, const QString& name) {
    if (const char* out = std::getenv("TARNU_RENDER_OUT")) image.save(QString::fromUtf8(out) + "/" + name);
}

TEST(WorkspacePane, Texts) {
    EXPECT_EQ(WorkspacePane::countLine(3, 2), "Owner · 3 drives · 2 computers");
    EXPECT_EQ(WorkspacePane::countLine(1, 1), "Owner · 1 drive · 1 computer");
    // Groups are four characters long, and a shorter rest stands alone: six characters give "abcd
    // ef".
    EXPECT_EQ(WorkspacePane::grouped("0123456789abcdef0123456789abcdef"), "0123 4567 89ab cdef 0123 4567 89ab cdef");
    EXPECT_EQ(WorkspacePane::grouped("abcdef"), "abcd ef");
    struct Case {
        std::optional<WorkspaceSource::Account> account;
        std::uint64_t used, stats;
        std::optional<QString> line;
    };
    // With an account its own proxy figure counts and stats is ignored, so the second row has no
    // line despite 5 bytes in stats. Proxies of 1,000 are more than a quarter of 3,999 but exactly
    // a quarter of 4,000, and only above the quarter is the limit mentioned. Without an account
    // stats is used, and the wording changes from "Plus" to "Includes".
    const Case cases[] = {
        {account(0, 0), 0, 0, std::nullopt},
        {account(0, 0, 0), 0, 5, std::nullopt},
        {account(0, 0, 1'000), 3'999, 0, "Plus 1 KB of proxies for editing, free up to a quarter of your other files."},
        {account(0, 0, 1'000), 4'000, 0, "Plus 1 KB of proxies for editing, free."},
        {std::nullopt, 0, 0, std::nullopt},
        {std::nullopt, 0, 2'000, "Includes 2 KB of proxies for editing."},
    };
    for (const auto& c : cases) EXPECT_EQ(WorkspacePane::proxyLine(c.account, c.used, c.stats), c.line);
}

TEST(WorkspacePane, SignedInShowsTheQuotaBarAndTheIdentifierCopiesWhole) {
    Source source;
    // 950 of 1,000 puts the bar at 95 percent, and 300 is more than a quarter of 950 (237.5), so
    // the longer proxy line is expected.
    source.signedIn = account(950, 1'000, 300);
    source.drives = 3;
    TarnuAPI::Me me;
    me.devices.resize(2);
    source.me = me;
    source.stats.uploadedFiles = 1;
    // Derived from the same 32 bytes that Source hands out as its key, so the pane must arrive at
    // the same identifier.
    const auto id = QString::fromStdString(Vault(SymmetricKey(Bytes(32, 5))).keyID());
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        auto* pane = new WorkspacePane(source);
        // The identifier and the number of computers come from separate readers, so both must have
        // landed before anything is drawn.
        ASSERT_TRUE(test::runUntil([&] { return pane->workspaceID() && pane->computers(); }));
        EXPECT_EQ(*pane->workspaceID(), id);
        Drawn drawn(pane, scheme, 560);
        EXPECT_EQ(named(pane, "countLine")->text(), "Owner · 3 drives · 2 computers");
        EXPECT_EQ(named(pane, "used")->text(), "950 bytes");
        EXPECT_EQ(named(pane, "quota")->text(), "of 1 KB");
        EXPECT_EQ(pane->findChild<QLabel*>("storageExplanation")->text(), "Shared by every drive in this workspace.");
        EXPECT_EQ(pane->findChild<QLabel*>("proxyLine")->text(),
                  "Plus 300 bytes of proxies for editing, free up to a quarter of your other files.");
        // Above nine tenths the used part is in the warning colour.
        auto* bar = pane->findChild<QWidget*>("usageBar");
        ASSERT_TRUE(bar);
        const auto appearance = test::toAppearance(scheme);
        // Half the width lies well inside the 95 percent that is filled, so the sample cannot hit
        // the empty part of the bar.
        EXPECT_TRUE(test::near(drawn.at(bar, {bar->width() / 2, 3}), Palette::warn.resolve(appearance), 12));
        keep(drawn.image,
             scheme == ColorScheme::dark ? "workspace-signed-in-dark.png" : "workspace-signed-in-light.png");
    }

    WorkspacePane pane(source);
    ASSERT_TRUE(test::runUntil([&] { return pane.workspaceID().has_value(); }));
    auto* copy = pane.findChild<QAbstractButton*>("copyWorkspaceID");
    ASSERT_TRUE(copy);
    copy->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), id);
    // The row may group the identifier for reading, but the copy has no spaces: grouped() would
    // make 39 characters of these 32.
    EXPECT_EQ(QGuiApplication::clipboard()->text().size(), 32);
    // The button must still be there after the click.
    EXPECT_TRUE(pane.findChild<QAbstractButton*>("copyWorkspaceID"));
}

TEST(WorkspacePane, SignedOutShowsThisComputersFiguresAndOneComputer) {
    Source source;
    source.stats.uploadedBytes = 2'000;
    source.stats.uploadedFiles = 2;
    source.stats.proxyBytes = 500;
    source.key = Bytes(16, 1);  // not a vault key: no identifier
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        auto* pane = new WorkspacePane(source);
        pane->statsReader()->appear();
        // A missing identifier gives nothing to wait for, so the wait goes by finished stats reads
        // and the count of key reads.
        ASSERT_TRUE(test::runUntil([&] { return pane->statsReader()->completedReads() > 0 && *source.keyReads > 0; }));
        // The count goes up before the reader returns its key, so work still queued gets a chance
        // to run before the absence is checked.
        test::drain();
        Drawn drawn(pane, scheme, 560);
        EXPECT_FALSE(pane->workspaceID());
        EXPECT_FALSE(pane->findChild<QWidget*>("workspaceIDRow"));
        EXPECT_EQ(named(pane, "countLine")->text(), "Owner · 1 drive · 1 computer");
        EXPECT_EQ(named(pane, "used")->text(), "2 KB");
        // Without an account there is no quota to measure against, so both the figure and the bar
        // are left out.
        EXPECT_FALSE(named(pane, "quota"));
        EXPECT_FALSE(pane->findChild<QWidget*>("usageBar"));
        EXPECT_EQ(pane->findChild<QLabel*>("storageExplanation")->text(),
                  "Uploaded from this computer to your own cloud storage.");
        EXPECT_EQ(pane->findChild<QLabel*>("proxyLine")->text(), "Includes 500 bytes of proxies for editing.");
        keep(drawn.image,
             scheme == ColorScheme::dark ? "workspace-signed-out-dark.png" : "workspace-signed-out-light.png");
    }

    // Signed in, an empty device list or a failed question counts one computer.
    source.signedIn = account(0, 0);
    // A default Me lists no devices. The answer still counts as received, so computers() gets a
    // value.
    source.me = TarnuAPI::Me{};
    WorkspacePane empty(source);
    ASSERT_TRUE(test::runUntil([&] { return empty.computers().has_value(); }));
    EXPECT_EQ(named(&empty, "countLine")->text(), "Owner · 1 drive · 1 computer");
    source.me.reset();
    WorkspacePane failed(source);
    // The condition is never true, so this simply runs the event loop for a second. A failed
    // question leaves no result to wait for.
    test::runUntil([] { return false; }, std::chrono::seconds(1));
    // The pane does not know the number here, yet the line below it still reads one computer.
    EXPECT_FALSE(failed.computers());
    EXPECT_EQ(named(&failed, "countLine")->text(), "Owner · 1 drive · 1 computer");
}

}  // namespace
}  // namespace tarnu
