/*
 * Checks how a typed sign-in code is brought to its normal form, and the card with which a
 * signed-in person lets another computer in. Look-up and decision go to the same address: a body
 * with the code alone asks about the request, one that also has "approve" decides it. The tests
 * therefore read the recorded bodies to prove that nothing is approved by looking. Finding a
 * request hides the code field, a decision brings it back, and an approval also runs the callback
 * that the fixture counts.
 */
#include <gtest/gtest.h>

#include "Tarnu/Account/SignInApproval.h"
#include "TarnuAccount/AccountPaneTest.h"

namespace tarnu::test {
namespace {

using nlohmann::json;

TEST(SignInCode, NormalizesToFourLettersHyphenFourLetters) {
    // After upper-casing, all but the letters A to Z is dropped, and exactly eight must be left.
    // "bdfh-kmnp-2" loses its hyphens and digit and passes; "bdfh-1234" keeps four letters and
    // fails. With ß as SS, "bdfh kmß" has 6 + 2 = 8 letters, "bdfh kmnß" 7 + 2 = 9.
    const struct {
        const char* typed;
        std::optional<std::string> code;
    } cases[] = {
        {"bdfh kmnp", "BDFH-KMNP"},
        {"BDFH-KMNP", "BDFH-KMNP"},
        {"bdfh-kmnp-2", "BDFH-KMNP"},
        {"  b.d,f;h__k m n p ", "BDFH-KMNP"},
        {"bdfhkmn", std::nullopt},    // seven letters
        {"bdfhkmnpq", std::nullopt},  // nine
        {"bdfh-1234", std::nullopt},  // digits are no letters
        // Upper-casing comes first: ß is SS, two letters.
        {"bdfh km\u00df", "BDFH-KMSS"},
        {"bdfh kmn\u00df", std::nullopt},
        // Letters outside ASCII are dropped.
        {"bdfh kmnp \u00e9", "BDFH-KMNP"},
        {"", std::nullopt},
    };
    for (const auto& each : cases)
        EXPECT_EQ(normalizedSignInCode(QString::fromUtf8(each.typed)), each.code) << each.typed;
}

class ApprovalTest : public AccountPaneTest {
  protected:
    void SetUp() override {
        AccountPaneTest::SetUp();
        signIn();
        {
            std::lock_guard lock(account.mutex);
            // The code under which the fake service knows the waiting computer.
            account.userCode = "BDFH-KMNP";
        }
        card = std::make_unique<SignInComputerCard>(*host, [this] { ++approvals; });
    }
    void TearDown() override {
        card.reset();
        AccountPaneTest::TearDown();
    }
    // Waits for the answer but does not judge it, so callers check found() themselves.
    void lookUp(const char* typed) {
        card->codeField()->setText(QString::fromUtf8(typed));
        card->lookUp();
        ASSERT_TRUE(eventually([&] { return !card->working(); }));
    }
    // Holds look-ups and decisions alike, in the order they arrived; back() is the latest of
    // either.
    std::vector<json> approveBodies() {
        std::vector<json> bodies;
        for (const auto& request : fake.requests("POST", "/v1/auth/device/approve"))
            bodies.push_back(json::parse(request.body));
        return bodies;
    }

    std::unique_ptr<SignInComputerCard> card;
    // Counts the card's callback, which runs for an approval but not for a look-up, a refusal or a
    // failed decision.
    int approvals = 0;
};

TEST_F(ApprovalTest, ReturnOnlyLooksUpAndApprovingTakesTheButton) {
    EXPECT_FALSE(card->lookUpButton()->isEnabled());
    card->codeField()->setText("bdfh kmn");
    EXPECT_FALSE(card->lookUpButton()->isEnabled());
    // Return with a code that does not normalize does nothing.
    emit card->codeField()->returnPressed();
    // Gives a request sent by mistake the time to arrive before the record is checked to be empty.
    waitForAccountTasks();
    drain();
    EXPECT_TRUE(fake.requests("POST", "/v1/auth/device/approve").empty());

    card->codeField()->setText("bdfh kmnp");
    EXPECT_TRUE(card->lookUpButton()->isEnabled());
    emit card->codeField()->returnPressed();
    ASSERT_TRUE(eventually([&] { return card->found().has_value(); }));
    ASSERT_EQ(approveBodies().size(), 1u);
    // The look-up sends the normal form and no decision.
    EXPECT_EQ(approveBodies()[0], (json{{"userCode", "BDFH-KMNP"}}));
    EXPECT_EQ(card->requestLine(), QString::fromUtf8("BDFH-KMNP \u00b7 from Berlin"));
    // Before Approve: which account the computer would join, this one's.
    EXPECT_EQ(card->accountLine(),
              QString::fromUtf8("Approving signs \u201cLinux desktop\u201d in to your account, ada@example.com."));
    // The card itself is never shown here, so isVisible() would be false in any case;
    // isVisibleTo() asks whether the field would appear with the card.
    EXPECT_FALSE(card->codeField()->isVisibleTo(card.get()));
    // Return while the request shows only looks it up again; nothing is approved.
    emit card->codeField()->returnPressed();
    ASSERT_TRUE(eventually([&] { return !card->working(); }));
    // Goes through all bodies so far, so neither the first look-up nor the repeated one may carry
    // a decision, not even false.
    for (const auto& body : approveBodies()) EXPECT_FALSE(body.contains("approve"));
    EXPECT_TRUE(card->found());
    EXPECT_EQ(approvals, 0);

    card->approveButton()->click();
    ASSERT_TRUE(eventually([&] { return !card->found() && !card->working(); }));
    EXPECT_EQ(approveBodies().back(), (json{{"userCode", "BDFH-KMNP"}, {"approve", true}}));
    EXPECT_EQ(card->detailText(), QString::fromUtf8("Approved: \u201cLinux desktop\u201d is signed in. It still needs "
                                                    "your passphrase to open files."));
    EXPECT_TRUE(card->codeField()->text().isEmpty());
    EXPECT_EQ(approvals, 1);

    // A new look-up brings the instruction back.
    card->codeField()->setText("BDFH-KMNP");
    card->lookUp();
    // Checked without waiting: the instruction returns when the look-up starts, not when it is
    // answered.
    EXPECT_EQ(card->detailText(), QString::fromStdString(card->instruction()));
    EXPECT_EQ(card->instruction(), SignInComputerCard::instructionFor(host->api()->baseURL()));
    EXPECT_NE(card->instruction().find("scripts/run --service http"), std::string::npos) << card->instruction();
}

TEST_F(ApprovalTest, DecliningReloadsNothingAndAFailedDecisionKeepsTheCode) {
    lookUp("bdfh-kmnp");
    ASSERT_TRUE(card->found());
    card->declineButton()->click();
    ASSERT_TRUE(eventually([&] { return !card->working(); }));
    // Declining sends an explicit false; leaving "approve" out would be just another look-up.
    EXPECT_EQ(approveBodies().back(), (json{{"userCode", "BDFH-KMNP"}, {"approve", false}}));
    EXPECT_EQ(card->detailText(), QString::fromUtf8("Declined \u201cLinux desktop\u201d."));
    EXPECT_EQ(approvals, 0);

    lookUp("bdfh-kmnp");
    ASSERT_TRUE(card->found());
    // Replaced after the look-up, since both use this address and the look-up would otherwise get
    // the 410 itself.
    fake.on("POST", "/v1/auth/device/approve",
            FakeResponse{410, json{{"error", "expired"}, {"message", "That code expired."}}.dump()});
    card->approveButton()->click();
    ASSERT_TRUE(eventually([&] { return !card->working(); }));
    EXPECT_EQ(card->error(), "That code expired.");
    EXPECT_FALSE(card->found());
    // Unlike an approval, which empties the field, a failed decision keeps the code as it was
    // typed.
    EXPECT_EQ(card->codeField()->text(), "bdfh-kmnp");
    EXPECT_TRUE(card->codeField()->isVisibleTo(card.get()));
    EXPECT_EQ(approvals, 0);
}

TEST_F(ApprovalTest, TheRequestIsShownAsPlainTextWithItsWarning) {
    fake.on(
        "POST", "/v1/auth/device/approve",
        FakeResponse{200, json{{"userCode", "BDFH-KMNP"}, {"deviceName", "<b>box</b>"}, {"approved", false}}.dump()});
    lookUp("BDFH KMNP");
    ASSERT_TRUE(card->found());
    // Without a place the code stands alone.
    EXPECT_EQ(card->requestLine(), "BDFH-KMNP");
    // The labels are found by object name, so renaming one in the card makes these searches return
    // null.
    auto* name = card->findChild<QLabel*>("approvalDeviceName");
    ASSERT_TRUE(name);
    // As plain text the tags in a computer's name appear as characters and cannot change how the
    // request looks.
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    EXPECT_EQ(name->text(), "<b>box</b>");
    auto* account = card->findChild<QLabel*>("approvalAccount");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->textFormat(), Qt::PlainText);
    EXPECT_EQ(account->text(),
              QString::fromUtf8("Approving signs \u201c<b>box</b>\u201d in to your account, ada@example.com."));
    auto* warning = card->findChild<QLabel*>("approvalWarning");
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->text(), QString::fromUtf8(SignInComputerCard::warning));
}

}  // namespace
}  // namespace tarnu::test
