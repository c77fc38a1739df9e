/*
 * Renders account widgets in the light and the dark scheme and looks for palette colours in the
 * resulting images. One test fills the fake account, then for each scheme draws the pane signed
 * out, signs in, waits for loaded data and draws the pane, the delete sheet and two avatars. The
 * account and the photo store are shared by both passes, so each pass has to end signed out.
 */
#include <gtest/gtest.h>

#include <QBoxLayout>

#include "Tarnu/Account/AccountPane.h"
#include "Tarnu/Account/DeleteAccountSheet.h"
#include "Tarnu/Account/PersonPhoto.h"
#include "Tarnu/Account/PhotoStore.h"
#include "Tarnu/Account/SignInApproval.h"
#include "TarnuAccount/AccountPaneTest.h"

namespace tarnu::test {
namespace {

using nlohmann::json;

// Everything the pane shows, drawn off screen in both looks: the pane signed
// in and out, the sheet with a strong row, the approval card's warning and
// avatars with a photo and with an initial.
class AccountRenderTest : public AccountPaneTest {
  protected:
    // One matching pixel is enough. Every channel must be less than 24 away and alpha above 200,
    // so for a red of 0x20, which is 32, values from 9 to 55 pass.
    static bool hasColour(const QImage& image, QColor colour) {
        for (int y = 0; y < image.height(); y += 1)
            for (int x = 0; x < image.width(); x += 1) {
                const QColor c = image.pixelColor(x, y);
                if (std::abs(c.red() - colour.red()) < 24 && std::abs(c.green() - colour.green()) < 24 &&
                    std::abs(c.blue() - colour.blue()) < 24 && c.alpha() > 200)
                    return true;
            }
        return false;
    }
    // Widgets are given this store's address, so it has to outlive them.
    PhotoStore photos{std::nullopt};
};

TEST_F(AccountRenderTest, ThePaneTheSheetTheCardAndTheAvatars) {
    account.addDevice("d2", "Studio workstation");
    {
        // The braces release the lock before any pane or sheet starts to load from the account.
        std::lock_guard lock(account.mutex);
        account.signInMethods = json::array({{{"provider", "apple"}, {"email", "ada@icloud.example"}}});
        account.teams = {FakeTarnuService::teamRow("t1", "Studio"), FakeTarnuService::teamRow("t2", "Notes")};
        account.teams[0]["role"] = "owner";
        account.teams[0]["members"] = 3;
        account.userCode = "BDFH-KMNP";
    }
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        const Appearance look = toAppearance(scheme);
        // Signed out: the account row alone.
        {
            auto pane = std::make_unique<AccountPane>(*host, &photos);
            pane->resize(560, 400);
            EXPECT_TRUE(pane->accountRow());
            // Moving the pane hands it over for good, so whatever is checked on it must be checked
            // before this call.
            render(std::move(pane), "account-pane-signed-out", scheme);
        }
        signIn();
        auto pane = std::make_unique<AccountPane>(*host, &photos);
        pane->resize(560, 900);
        ASSERT_TRUE(eventually([&] { return pane->devices().size() == 2; }));
        // The pane owns this card, so the pointer mustn't be used once the pane is moved into
        // render.
        auto* card = pane->approvalCard();
        // Lower case with a space must still find BDFH-KMNP.
        card->codeField()->setText("bdfh kmnp");
        card->lookUp();
        ASSERT_TRUE(eventually([&] { return card->found().has_value(); }));
        const QImage drawn = render(std::move(pane), "account-pane", scheme);
        // The warning box's mark in the warning colour.
        EXPECT_TRUE(hasColour(drawn, Palette::warn.resolve(look))) << int(scheme);

        auto sheet = std::make_unique<DeleteAccountSheet>(*host, [] {});
        ASSERT_TRUE(eventually([&] { return sheet->teams().has_value(); }));
        // The height is taken after the teams have arrived, so it includes their rows.
        sheet->resize(440, sheet->sizeHint().height());
        const QImage sheetImage = render(std::move(sheet), "delete-account-sheet", scheme);
        // The strong row's text is in the danger colour.
        EXPECT_TRUE(hasColour(sheetImage, Palette::danger.resolve(look))) << int(scheme);

        // Avatars: a photo the store holds, and an initial.
        QImage face(64, 64, QImage::Format_RGB32);
        face.fill(QColor(0x20, 0xa0, 0x60));
        // The key joins the two strings given to the first PersonPhoto below, ab12 and 01, with a
        // hyphen. The second avatar has no such second string and falls back to its initial.
        photos.setImages({{"ab12-01", face}});
        auto avatars = std::make_unique<QWidget>();
        auto* line = new QHBoxLayout(avatars.get());
        line->setContentsMargins(4, 4, 4, 4);
        line->setSpacing(12);
        line->addWidget(new PersonPhoto(
            {QString("ab12"), QString("01"), "A", 48, Palette::onSolid, Palette::solid, std::nullopt, &photos}));
        line->addWidget(new PersonPhoto(
            {QString("cd34"), std::nullopt, "G", 48, Palette::onSolid, Palette::solid, std::nullopt, &photos}));
        const QImage faces = render(std::move(avatars), "person-photos", scheme);
        EXPECT_TRUE(hasColour(faces, QColor(0x20, 0xa0, 0x60)));
        // The second avatar starts at 4 margin + 48 width + 12 spacing = 64 across and 4 down.
        // Changing the layout numbers means changing this rectangle too.
        EXPECT_FALSE(hasColour(faces.copy(64, 4, 48, 48), QColor(0x20, 0xa0, 0x60)));
        EXPECT_TRUE(hasColour(faces.copy(64, 4, 48, 48), Palette::solid.resolve(look)));
        // Returns to the signed-out state that the next scheme's first pane expects.
        api->signOut();
        host->refresh();
    }
}

}  // namespace
}  // namespace tarnu::test
