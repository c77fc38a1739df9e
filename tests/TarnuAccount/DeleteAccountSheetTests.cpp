/*
 * Runs the account deletion sheet against a fake service and checks its rows, its confirmation
 * word, the request it sends and what is left afterwards. A test fills the fake account, signs in
 * and calls open(); the sheet then asks for the teams by itself, and loaded() waits for the
 * answer. Only after that can the typed word enable the button. The fake's account is shared state
 * behind account.mutex, so changes to it are made under that lock. Replies arrive asynchronously,
 * which is why outcomes are awaited with eventually().
 */
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "Tarnu/Account/DeleteAccountSheet.h"
#include "TarnuAccount/AccountPaneTest.h"
#include "support/SecretServiceSession.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

using nlohmann::json;
using Consequence = DeleteAccountSheet::Consequence;

// The role and member count pick the sentence a team gets: owned teams are deleted, the others are
// left.
json team(const std::string& id, const std::string& name, const std::string& role, int members) {
    auto row = FakeTarnuService::teamRow(id, name);
    row["role"] = role;
    row["members"] = members;
    return row;
}

class DeleteSheetTest : public AccountPaneTest {
  protected:
    void SetUp() override {
        AccountPaneTest::SetUp();
        // The list of teams left is written in English here.
        UErrorCode status = U_ZERO_ERROR;
        // ICU's default locale is process-wide, so it is set before each test and not taken from
        // whichever ran earlier.
        icu::Locale::setDefault(icu::Locale::getUS(), status);
    }
    // Affects only lists requested afterwards; a sheet that has loaded keeps its rows until it
    // reloads.
    void teams(std::vector<json> rows) {
        std::lock_guard lock(account.mutex);
        account.teams = std::move(rows);
    }
    std::unique_ptr<DeleteAccountSheet> open() {
        auto sheet = std::make_unique<DeleteAccountSheet>(*host, [this] { ++dones; });
        return sheet;
    }
    void loaded(DeleteAccountSheet& sheet) {
        // An empty list counts as loaded; only a missing value means the answer is still due.
        ASSERT_TRUE(eventually([&] { return sheet.teams().has_value(); }));
    }
    // Calls of the sheet's completion callback: still 0 after a refusal, 1 after a finished
    // deletion.
    int dones = 0;
};

TEST(JoinedList, FollowsTheEnglishListForm) {
    // No fixture here, so the test sets the locale itself.
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale::getUS(), status);
    EXPECT_EQ(joinedWithAnd({"A"}), "A");
    EXPECT_EQ(joinedWithAnd({"A", "B"}), "A and B");
    EXPECT_EQ(joinedWithAnd({"A", "B", "C"}), "A, B, and C");
}

TEST_F(DeleteSheetTest, TheConfirmationWordMustBeTypedExactlyOnceTeamsLoaded) {
    signIn();
    // The list is held until the test has looked at the loading state.
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    // Registered before open(), because opening the sheet is what sends the request. The wait is
    // capped at 20 seconds so a failed test cannot hold the reply forever.
    fake.on("GET", "/v1/workspaces", [&](const FakeRequest&) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        return FakeResponse{200, json{{"workspaces", json::array()}}.dump()};
    });
    auto sheet = open();
    EXPECT_EQ(sheet->confirmWord(), "ada@example.com");
    EXPECT_EQ(sheet->confirmField()->placeholderText(), "Type ada@example.com to confirm");
    sheet->confirmField()->setText("ada@example.com");
    EXPECT_EQ(sheet->consequences().back().text, QString::fromUtf8("Checking your teams\u2026"));
    // Loading: disabled even with the word typed, and Return does nothing.
    EXPECT_FALSE(sheet->deleteButton()->isEnabled());
    // Emitting the signal goes round the disabled button, so Return needs its own check of the
    // same rule.
    emit sheet->confirmField()->returnPressed();
    EXPECT_FALSE(sheet->working());
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    loaded(*sheet);
    // An empty list: the two fixed rows only.
    EXPECT_EQ(sheet->consequences().size(), 2u);
    EXPECT_EQ(sheet->consequences()[0].text,
              QString::fromUtf8("Every file in your drives is deleted, on every computer."));
    // No trimming and no case folding; "delete" is refused too, because this account has an email.
    for (const char* typed : {" ada@example.com", "ada@example.com ", "Ada@example.com", "delete"}) {
        sheet->confirmField()->setText(QString::fromUtf8(typed));
        EXPECT_FALSE(sheet->deleteButton()->isEnabled()) << typed;
        emit sheet->confirmField()->returnPressed();
        EXPECT_FALSE(sheet->working()) << typed;
    }
    sheet->confirmField()->setText("ada@example.com");
    EXPECT_TRUE(sheet->deleteButton()->isEnabled());
    // Covers the whole test: neither the early Returns nor the enabled button sent anything.
    EXPECT_TRUE(fake.requests("DELETE", "/v1/me").empty());
}

TEST_F(DeleteSheetTest, WithoutAnEmailTheWordIsDelete) {
    {
        std::lock_guard lock(account.mutex);
        // Removed before signing in, so there is no address for the sheet to pick up.
        account.user.erase("email");
    }
    signIn();
    auto sheet = open();
    EXPECT_EQ(sheet->confirmWord(), "delete");
    loaded(*sheet);
    sheet->confirmField()->setText("delete");
    EXPECT_TRUE(sheet->deleteButton()->isEnabled());
}

TEST_F(DeleteSheetTest, OwnedTeamsDecideTheConsent) {
    const struct {
        std::vector<json> teams;
        std::vector<Consequence> rows;  // after the two fixed ones
        // True only when an owned team has other people in it. Notes has 1 member, so its row is
        // plain and the flag false; Studio has 3, so its row is strong and the flag true.
        bool deleteTeams;
    } cases[] = {
        {{team("t1", "Notes", "owner", 1), team("t2", "A", "member", 4), team("t3", "B", "viewer", 2)},
         {{"Notes and its files are deleted.", false}, {"You leave A and B. Your comments there stay.", false}},
         false},
        {{team("t1", "Studio", "owner", 3)},
         {{"Studio and its files are deleted for all 3 people in it.", true}},
         true},
    };
    signIn();
    for (const auto& each : cases) {
        teams(each.teams);
        auto sheet = open();
        loaded(*sheet);
        auto rows = sheet->consequences();
        // Guards the begin() + 2 below, which would run past the end of a shorter list.
        ASSERT_GE(rows.size(), 2u);
        EXPECT_EQ(std::vector<Consequence>(rows.begin() + 2, rows.end()), each.rows);
        // The strong row is drawn in the danger colour.
        EXPECT_EQ(sheet->findChildren<QLabel*>("strongConsequence").size(), each.deleteTeams ? 1u : 0u);
        // A refusal stops the request here, so every case can run on one account.
        fake.on("DELETE", "/v1/me", [&](const FakeRequest& request) {
            return FakeResponse{403, json{{"error", "nope"}, {"message", "Not now."}}.dump()};
        });
        sheet->confirmField()->setText("ada@example.com");
        sheet->deleteButton()->click();
        // Relies on click() setting working() before it returns; otherwise this would pass at
        // once, before the reply.
        ASSERT_TRUE(eventually([&] { return !sheet->working(); }));
        EXPECT_EQ(sheet->error(), "Not now.");
        auto requests = fake.requests("DELETE", "/v1/me");
        ASSERT_FALSE(requests.empty());
        // The newest request belongs to this round, whatever earlier rounds sent.
        EXPECT_EQ(json::parse(requests.back().body), (json{{"deleteTeams", each.deleteTeams}}));
        // The typed word stays for a retry.
        EXPECT_EQ(sheet->confirmField()->text(), "ada@example.com");
    }
}

TEST_F(DeleteSheetTest, ARefusalForSharedTeamsReloadsThemAndTheRetryWorks) {
    SecretServiceSession secrets;
    TemporaryFolder container;
    host->keychain.emplace(container.path(), std::string(SharedKeychain::fileKeysService), secrets.keychain());
    // Stored up front so that the end of the test can show the deletion removed it.
    ASSERT_EQ(host->keychain->write(Bytes(32, 7), "nrrko-kqbjwi"), KeychainStatusCode::success);
    signIn();
    // With one member the sheet sees nobody else affected, so the first attempt sends deleteTeams
    // as false.
    teams({team("t1", "Studio", "owner", 1)});
    auto sheet = open();
    loaded(*sheet);
    // Someone joined Studio since the list was read.
    teams({team("t1", "Studio", "owner", 2)});
    sheet->confirmField()->setText("ada@example.com");
    sheet->deleteButton()->click();
    ASSERT_TRUE(eventually([&] { return !sheet->working(); }));
    EXPECT_EQ(sheet->error(), account.sharedTeamsMessage);
    EXPECT_EQ(account.lastDeleteBody, (json{{"deleteTeams", false}}));
    // Index 2 is the first row after the two fixed ones. There is no further wait, so the reload
    // has to be finished before working() turns false.
    EXPECT_EQ(sheet->consequences()[2],
              (Consequence{"Studio and its files are deleted for all 2 people in it.", true}));
    EXPECT_TRUE(api->isSignedIn());
    EXPECT_EQ(dones, 0);

    // The word is not typed again: the kept text still enables the button, and the reloaded strong
    // row turns the flag to true.
    sheet->deleteButton()->click();
    ASSERT_TRUE(eventually([&] { return dones == 1; }));
    EXPECT_EQ(account.lastDeleteBody, (json{{"deleteTeams", true}}));
    EXPECT_FALSE(api->isSignedIn());
    EXPECT_FALSE(host->account());
    EXPECT_EQ(host->forgets, 1);
    EXPECT_EQ(host->keychain->read("nrrko-kqbjwi").status, KeychainStatusCode::itemNotFound);
}

TEST_F(DeleteSheetTest, ClosingTheSheetLeavesTheDeletionToFinish) {
    signIn();
    auto sheet = open();
    loaded(*sheet);
    sheet->confirmField()->setText("ada@example.com");
    sheet->deleteButton()->click();
    // Destroyed right after the click, so finishing the deletion must not depend on the sheet. The
    // wait therefore watches the host, which outlives it.
    sheet.reset();
    ASSERT_TRUE(eventually([&] { return host->forgets == 1; }));
    EXPECT_FALSE(api->isSignedIn());
    EXPECT_FALSE(host->account());
}

}  // namespace
}  // namespace tarnu::test
