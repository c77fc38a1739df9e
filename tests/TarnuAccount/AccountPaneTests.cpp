#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "Tarnu/Account/AccountPane.h"
#include "Tarnu/Account/DeleteAccountSheet.h"
#include "Tarnu/Account/PhotoStore.h"
#include "Tarnu/Account/SignInApproval.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "TarnuAccount/AccountPaneTest.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

using nlohmann::json;

class PaneTest : public AccountPaneTest {
  protected:
    std::unique_ptr<AccountPane> open() {
        auto pane = std::make_unique<AccountPane>(*host, &photos);
        showOffscreen(pane.get());
        return pane;
    }
    // The titles of a group's rows, in order.
    static std::vector<QString> rowTitles(QWidget* group) {
        std::vector<QString> titles;
        // Row has no meta-object of its own, so it is told apart by its type.
        for (auto* widget : group->findChildren<QWidget*>())
            if (auto* row = dynamic_cast<Row*>(widget))
                titles.push_back(row->findChild<Text*>(QString(), Qt::FindDirectChildrenOnly)->text());
        return titles;
    }

    TemporaryFolder caches;
    PhotoStore photos{caches.path()};
};

TEST_F(PaneTest, ListsTheMethodsAndComputersTheServiceSends) {
    {
        std::lock_guard lock(account.mutex);
        account.signInMethods = json::array({{{"provider", "apple"}, {"email", "ada@icloud.example"}},
                                             {{"provider", "google"}},
                                             {{"provider", "Apple"}},
                                             {{"provider", "password"}},
                                             {{"provider", "code"}, {"email", "ada@example.com"}}});
    }
    account.addDevice("d2", "<i>Studio</i>");
    signIn();
    auto pane = open();
    // Nothing shows before the first reply.
    EXPECT_FALSE(pane->methodsGroup());
    ASSERT_TRUE(eventually([&] { return pane->devicesGroup() != nullptr; }));
    EXPECT_EQ(rowTitles(pane->methodsGroup()),
              (std::vector<QString>{"Apple", "Google", "Email and password", "Email and password", "Sign-in code"}));
    EXPECT_EQ(rowTitles(pane->devicesGroup()), (std::vector<QString>{"Here", "<i>Studio</i>"}));
    // This computer has no button; the other one has.
    EXPECT_FALSE(pane->deviceButton("d1"));
    ASSERT_TRUE(pane->deviceButton("d2"));
    EXPECT_FALSE(pane->deviceErrorLabel()->isVisibleTo(pane.get()));

    // A failed load empties both lists again.
    fake.on("GET", "/v1/me", FakeResponse{500, json{{"error", "down"}, {"message", "Down."}}.dump()});
    pane->load();
    ASSERT_TRUE(eventually([&] { return pane->devices().empty(); }));
    EXPECT_FALSE(pane->methodsGroup());
    EXPECT_FALSE(pane->devicesGroup());
}

TEST_F(PaneTest, SignsOtherComputersOutOneAtATime) {
    account.addDevice("d2", "Studio");
    account.addDevice("d3", "Laptop");
    signIn();
    auto pane = open();
    ASSERT_TRUE(eventually([&] { return pane->devices().size() == 3; }));

    // The service holds the first sign-out until the test lets it go.
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    fake.on("DELETE", "/v1/devices/d2", [&](const FakeRequest&) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        return FakeResponse{404, json{{"error", "unknown_device"}, {"message", "No such device."}}.dump()};
    });
    pane->deviceButton("d2")->click();
    EXPECT_EQ(pane->signingOut(), "d2");
    EXPECT_FALSE(pane->deviceButton("d2")->isEnabled());
    EXPECT_FALSE(pane->deviceButton("d3")->isEnabled());
    EXPECT_EQ(pane->deviceButton("d2")->findChild<Text*>()->text(), QString::fromUtf8("Signing out\u2026"));
    EXPECT_EQ(pane->deviceButton("d3")->findChild<Text*>()->text(), "Sign out");
    pane->signOutDevice(pane->devices()[2]);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    // A 404 means already gone: the row leaves without a sentence.
    ASSERT_TRUE(eventually([&] { return !pane->signingOut(); }));
    EXPECT_EQ(fake.requests("DELETE", "/v1/devices/d3").size(), 0u);
    ASSERT_EQ(pane->devices().size(), 2u);
    EXPECT_EQ(pane->devices()[1].id, "d3");
    EXPECT_FALSE(pane->deviceError());

    // Any other refusal keeps the row and says why under the list.
    fake.on("DELETE", "/v1/devices/d3",
            FakeResponse{500, json{{"error", "internal"}, {"message", "The service had a problem."}}.dump()});
    pane->deviceButton("d3")->click();
    ASSERT_TRUE(eventually([&] { return !pane->signingOut(); }));
    EXPECT_EQ(pane->devices().size(), 2u);
    EXPECT_EQ(pane->deviceError(), "The service had a problem.");
    // The list is built anew with the sentence, and Qt shows a widget added
    // to a shown one from the event loop, not at once.
    EXPECT_TRUE(eventually([&] { return pane->deviceErrorLabel()->isVisibleTo(pane.get()); }));
    EXPECT_EQ(pane->deviceErrorLabel()->text(), "The service had a problem.");

    // The fake's own route removes the device and the next load agrees.
    account.addDevice("d3", "Laptop");
    pane->deviceButton("d3")->click();
    ASSERT_TRUE(eventually([&] { return !pane->signingOut(); }));
    EXPECT_EQ(pane->devices().size(), 1u);
    EXPECT_FALSE(pane->deviceError());
}

TEST_F(PaneTest, SigningThisComputerOutLeavesTheAccountRow) {
    signIn();
    auto pane = open();
    ASSERT_TRUE(eventually([&] { return !pane->devices().empty(); }));
    ASSERT_TRUE(pane->showsSignedIn());
    ASSERT_EQ(pane->devices().size(), 1u);
    EXPECT_TRUE(pane->devices()[0].current);
    pane->signOutButton()->click();
    EXPECT_TRUE(pane->leaving());
    EXPECT_FALSE(pane->signOutButton()->isEnabled());
    ASSERT_TRUE(eventually([&] { return !pane->showsSignedIn(); }));
    EXPECT_TRUE(pane->accountRow());
    EXPECT_FALSE(pane->profileCard());
    EXPECT_TRUE(pane->devices().empty());
    EXPECT_FALSE(api->isSignedIn());
    EXPECT_EQ(fake.requests("POST", "/v1/auth/signout").size(), 1u);
}

TEST_F(PaneTest, AnApprovalReloadsTheComputers) {
    signIn();
    auto pane = open();
    ASSERT_TRUE(eventually([&] { return !pane->devices().empty(); }));
    const auto loads = fake.requests("GET", "/v1/me").size();
    {
        std::lock_guard lock(account.mutex);
        account.userCode = "BDFH-KMNP";
    }
    auto* card = pane->approvalCard();
    card->codeField()->setText("bdfh kmnp");
    card->lookUp();
    ASSERT_TRUE(eventually([&] { return card->found().has_value(); }));
    account.addDevice("d9", "Linux desktop");
    card->decide(true);
    ASSERT_TRUE(eventually([&] { return pane->devices().size() == 2; }));
    EXPECT_EQ(fake.requests("GET", "/v1/me").size(), loads + 1);

    // The usual order: the approved computer fetches its tokens a few
    // seconds after the approval, and the list follows.
    card->codeField()->setText("bdfh kmnp");
    card->lookUp();
    ASSERT_TRUE(eventually([&] { return card->found().has_value(); }));
    card->decide(true);
    ASSERT_TRUE(eventually([&] { return fake.requests("GET", "/v1/me").size() >= loads + 2; }));
    account.addDevice("d10", "Laptop");
    ASSERT_TRUE(eventually([&] { return pane->devices().size() == 3; }));
}

}  // namespace
}  // namespace tarnu::test
