/*
 * Works a profile card against the fake service: saving the name, uploading and removing the
 * photo, and the texts around them. A test acts on the card, waits until saving() or uploading()
 * is over, and then compares the recorded requests, the host's account and what the card shows. An
 * uploaded photo also goes into the photo store that the card was given. Menus and dialogs are
 * answered by a function put in place of their event loop, which can also sign out while they are
 * open.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFileDialog>
#include <QImageWriter>
#include <QMenu>
#include <fstream>

#include "Tarnu/Account/AccountPane.h"
#include "Tarnu/Account/PhotoStore.h"
#include "Tarnu/Account/ProfileCard.h"
#include "TarnuAccount/AccountPaneTest.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ProfileTest : public AccountPaneTest {
  protected:
    void SetUp() override {
        AccountPaneTest::SetUp();
        signIn();
        card = std::make_unique<ProfileCard>(*host, &photos);
    }
    void TearDown() override {
        // The card was built on the host of the base fixture, so it has to go before the base is
        // torn down.
        card.reset();
        AccountPaneTest::TearDown();
    }
    // Returns once no save is running, which is at once when the name needed none. A wait that
    // fails ends this helper, not the test that called it.
    void submit(const QString& name) {
        card->nameField()->setText(name);
        card->saveName();
        ASSERT_TRUE(eventually([&] { return !card->saving(); }));
    }
    std::vector<json> profileBodies() {
        std::vector<json> bodies;
        for (const auto& request : fake.requests("PUT", "/v1/me/profile")) bodies.push_back(json::parse(request.body));
        return bodies;
    }
    // The picture is 300 × 200, not square, so there is something to cut; it is written as PNG
    // whatever the name ends in.
    fs::path picture(const char* name) {
        QImage image(300, 200, QImage::Format_ARGB32);
        image.fill(Qt::darkCyan);
        const fs::path file = folder.path() / name;
        image.save(QString::fromStdString(file.string()), "PNG");
        return file;
    }

    TemporaryFolder folder;
    // The order of these members matters: the store needs the folder's path when it is built, and
    // the card, destroyed first, points to the store.
    PhotoStore photos{folder.path() / "Photos"};
    std::unique_ptr<ProfileCard> card;
};

TEST_F(ProfileTest, TheNameSavesTrimmedAndOnlyWhenChanged) {
    EXPECT_EQ(card->nameField()->text(), "Ada");
    // Changed and changed back: nothing is sent.
    card->nameField()->setText("Ada L");
    card->nameField()->setText("Ada");
    card->saveName();
    // Trimmed, this is the name the account already has, so it counts as unchanged.
    submit("  Ada  ");
    EXPECT_TRUE(profileBodies().empty());

    submit("  Ada Lovelace \n");
    ASSERT_EQ(profileBodies().size(), 1u);
    EXPECT_EQ(profileBodies()[0], (json{{"name", "Ada Lovelace"}}));
    EXPECT_EQ(host->account()->name, "Ada Lovelace");
    // One reload for the one name saved so far; the saves that sent nothing caused none.
    EXPECT_EQ(host->teamRefreshes, 1);

    // Spaces only clear the name: sent without one, the prompt shows again.
    submit("   ");
    ASSERT_EQ(profileBodies().size(), 2u);
    EXPECT_FALSE(profileBodies()[1].contains("name"));
    EXPECT_FALSE(host->account()->name);
    EXPECT_TRUE(card->nameField()->text().isEmpty());
    EXPECT_EQ(card->nameField()->placeholderText(), "Add your name");
}

TEST_F(ProfileTest, RefusalsOfTheNameAreShown) {
    // "bad_name" shows the service's sentence alone.
    submit(QString(70, QChar('x')));
    EXPECT_EQ(card->error(), account.badNameMessage);
    // The refused text stays in the field, where it can be corrected.
    EXPECT_EQ(card->nameField()->text(), QString(70, QChar('x')));
    // Another refusal has the prefix.
    fake.on("PUT", "/v1/me/profile", FakeResponse{500, json{{"error", "x"}, {"message", "Broken."}}.dump()});
    submit("Grace");
    EXPECT_EQ(card->error(), "Couldn't save your name. Broken.");
    // A save in flight starts no second one.
    card->nameField()->setText("Grace H");
    card->saveName();
    card->saveName();
    ASSERT_TRUE(eventually([&] { return !card->saving(); }));
    // The 70 letters, "Grace" and "Grace H" make three; a second save started in flight would make
    // it four.
    EXPECT_EQ(profileBodies().size(), 3u);
}

TEST_F(ProfileTest, APhotoIsCutUploadedAndShownWithoutADownload) {
    EXPECT_EQ(card->menuTitles(), (QStringList{QString::fromUtf8("Choose photo\u2026")}));
    // Files that are no photo, and links that are no local file.
    const fs::path text = folder.path() / "notes.txt";
    std::ofstream(text) << "hello";
    // The return value tells whether the drop was taken, not whether it was a photo: an unreadable
    // file gives true and an error, an empty list false.
    EXPECT_TRUE(card->dropFiles({QUrl::fromLocalFile(QString::fromStdString(text.string()))}));
    EXPECT_EQ(card->error(), ProfileCard::unreadable);
    EXPECT_TRUE(card->dropFiles({QUrl("https://example.com/a.jpg")}));
    EXPECT_EQ(card->error(), ProfileCard::unreadable);
    EXPECT_FALSE(card->dropFiles({}));
    EXPECT_TRUE(fake.requests("PUT", "/v1/me/photo").empty());

    // Of several, the first is uploaded.
    EXPECT_TRUE(card->dropFiles({QUrl::fromLocalFile(QString::fromStdString(picture("a.png").string())),
                                 QUrl::fromLocalFile(QString::fromStdString(picture("b.png").string()))}));
    // The upload has begun when dropFiles returns: the earlier error is cleared and the button is
    // locked until the answer is in.
    EXPECT_TRUE(card->uploading());
    EXPECT_FALSE(card->error());
    EXPECT_FALSE(card->photoButton()->isEnabled());
    ASSERT_TRUE(eventually([&] { return !card->uploading(); }));
    ASSERT_EQ(fake.requests("PUT", "/v1/me/photo").size(), 1u);
    // The store's key joins the user, a hyphen and this identifier. With its slash the key names
    // no file, so the photo is looked for in memory below.
    EXPECT_EQ(host->account()->photo, "photos/user-1.jpg");
    // In the store under the new key, without a fetch.
    EXPECT_TRUE(photos.images().count("user-1-photos/user-1.jpg"));
    EXPECT_EQ(card->menuTitles(), (QStringList{QString::fromUtf8("Change photo\u2026"), "Remove photo"}));

    card->removePhoto();
    ASSERT_TRUE(eventually([&] { return !card->uploading(); }));
    EXPECT_FALSE(host->account()->photo);
    // The account has no photo by now, yet the removal is still sent, and the service's sentence
    // follows the card's own prefix.
    fake.on("DELETE", "/v1/me/photo", FakeResponse{503, json{{"error", "x"}, {"message", "Later."}}.dump()});
    card->removePhoto();
    ASSERT_TRUE(eventually([&] { return !card->uploading(); }));
    EXPECT_EQ(card->error(), "Couldn't remove your photo. Later.");
}

// The photo menu and the open dialog run their own event loops. Signed out
// meanwhile, the pane deletes the card inside that loop; nothing of the card
// is used afterwards, and its menu and dialog go with it once.
TEST_F(ProfileTest, ThePaneMayDeleteTheCardWhileItsMenuOrDialogIsOpen) {
    // When the sign-out happens: not at all, while the menu is open, or while the file dialog is.
    enum class Gone { never, inTheMenu, inTheDialog };
    for (const Gone gone : {Gone::never, Gone::inTheMenu, Gone::inTheDialog}) {
        SCOPED_TRACE(static_cast<int>(gone));
        // The round that signs out in the menu leaves no account for the round after it.
        if (!host->account()) signIn();
        // The fake's record runs on through all rounds, so each one compares with the count at its
        // start.
        const std::size_t uploads = fake.requests("PUT", "/v1/me/photo").size();
        AccountPane pane(*host, &photos);
        // The guarded pointer turns null when the card is deleted, which lets the test ask about
        // it without touching it.
        QPointer<ProfileCard> shown = pane.profileCard();
        ASSERT_TRUE(shown);
        const fs::path photo = picture("a.png");
        const auto signOut = [&] {
            api->signOut();
            host->refresh();
            // Carries out the deferred deletion here, inside the card's own call, instead of at
            // some later turn of the event loop.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_FALSE(shown);
        };
        int dialogs = 0;
        // Called with the menu first and, once its first action is triggered, with the file
        // dialog.
        shown->setModalLoop([&](QWidget& modal, QPoint) {
            if (auto* menu = qobject_cast<QMenu*>(&modal)) {
                if (gone == Gone::inTheMenu) {
                    signOut();
                    return false;
                }
                menu->actions().front()->trigger();
                return true;
            }
            ++dialogs;
            // The file is chosen before signing out, because the dialog is deleted together with
            // the card and may not be touched afterwards.
            static_cast<QFileDialog&>(modal).selectFile(QString::fromStdString(photo.string()));
            if (gone == Gone::inTheDialog) signOut();
            return true;
        });
        shown->photoButton()->click();
        EXPECT_EQ(dialogs, gone == Gone::inTheMenu ? 0 : 1);
        if (gone == Gone::never) {
            ASSERT_TRUE(shown);
            EXPECT_FALSE(shown->findChild<QMenu*>());
            EXPECT_FALSE(shown->findChild<QFileDialog*>());
            ASSERT_TRUE(eventually([&] { return !shown->uploading(); }));
            EXPECT_EQ(fake.requests("PUT", "/v1/me/photo").size(), uploads + 1);
        } else {
            EXPECT_FALSE(shown);
            EXPECT_FALSE(pane.profileCard());
            // An upload started in spite of the sign-out would be recorded by the time this wait
            // is over.
            waitForAccountTasks();
            drain();
            EXPECT_EQ(fake.requests("PUT", "/v1/me/photo").size(), uploads);
        }
    }
}

TEST_F(ProfileTest, TheDetailLineAndTheKeysChip) {
    AccountHost::Account user;
    user.id = "u";
    EXPECT_EQ(ProfileCard::detailText(user, std::nullopt), "Signed in with Apple \u00b7 Signed in \u00b7 Personal");
    user.email = "ada@example.com";
    EXPECT_EQ(ProfileCard::detailText(user, "Studio"), "ada@example.com \u00b7 Signed in \u00b7 Studio");
    EXPECT_FALSE(card->showsKeysChip());
    host->storeKeys = true;
    host->team = "Studio";
    // Built after the host's keys and team are set, unlike the fixture's card, which showed no
    // chip before.
    ProfileCard other(*host, &photos);
    EXPECT_TRUE(other.showsKeysChip());
    EXPECT_EQ(other.detailLine(), QString::fromUtf8("ada@example.com \u00b7 Signed in \u00b7 Studio"));
}

}  // namespace
}  // namespace tarnu::test
