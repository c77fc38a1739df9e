/*
 * Tests the sheet that redoes a team's upgrade when a key version was left out, for an owner alone
 * and for two admins who need a request and an approval. The fixture stores a migrated team with a
 * missing key and counts how often a sheet asks to close. Tests fill the fields, press a button
 * and wait for the call to end, then compare the backend's call log, the clipboard and the error
 * shown. The request and the approval travel between sheets as plain text, as they would between
 * two people.
 */
#include <gtest/gtest.h>

#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Trust/Screens/RedoUpgradeSheet.h"
#include "Tarnu/Trust/Screens/TrustSheetHost.h"
#include "TarnuTrust/RecordingTrust.h"

namespace tarnu::test {
namespace {

using Role = TeamWorkspace::Role;

// 32 bytes of a key version's hash.
const std::string keyHash = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Every sheet opened here shares the one model, clipboard and close counter, so a test with two
// sheets open reads combined results from them.
class RedoUpgradeTest : public PreviewTrustTest {
  protected:
    void SetUp() override {
        PreviewTrustTest::SetUp();
        TeamTrustState state;
        state.migration = TeamTrustState::Migration{};
        state.migration->migrated = true;
        // Version 7 is the one the stored state reports as missing, so the key hash a test enters
        // starts with "7=" to match it.
        state.migration->missingKey = TeamTrustState::MissingKey{7, keyHash};
        show(ws, state);
    }
    // The role is set on a copy, so the fixture's team stays an admin's and one test can open
    // sheets under different roles. The close callback points at the fixture, so a sheet must not
    // outlive it.
    std::unique_ptr<RedoUpgradeSheet> open(Role role) {
        TeamWorkspace as = ws;
        as.role = role;
        auto sheet = std::make_unique<RedoUpgradeSheet>(*this, as, [this] { ++closed; });
        showOffscreen(sheet.get());
        return sheet;
    }
    // Presses and waits; while the call runs every button is off.
    void press(RedoUpgradeSheet& sheet, QAbstractButton* button) {
        // A click on a disabled button does nothing in Qt, so pressing while a call is already
        // running only waits for that call.
        button->click();
        // The call may have ended by the time the click returns, so the disabled buttons are
        // checked only if it is still running.
        if (sheet.working()) {
            // An owner's sheet has no ask button, so the pointer is tested before it is used; the
            // redo button is there for both roles.
            EXPECT_FALSE(sheet.askButton() && sheet.askButton()->isEnabled());
            EXPECT_FALSE(sheet.redoButton()->isEnabled());
        }
        ASSERT_TRUE(runUntil([&] { return !sheet.working(); }));
        drain();
    }
    QString error() const { return model->lastError() ? QString::fromStdString(*model->lastError()) : QString(); }

    TeamWorkspace ws = sampleTeam(Role::admin);
    int closed = 0;
};

// The owner has one field and one button, enabled with every field empty,
// and redoes without a request.
TEST_F(RedoUpgradeTest, TheOwnerRedoesAlone) {
    auto sheet = open(Role::owner);
    EXPECT_EQ(plainText(sheet->frame()->title()->runs()), "Redo Northwind's upgrade");
    EXPECT_FALSE(sheet->tokenField());
    EXPECT_FALSE(sheet->reasonField());
    EXPECT_FALSE(sheet->askButton());
    EXPECT_FALSE(sheet->approveButton());
    EXPECT_TRUE(sheet->redoButton()->isEnabled());
    // The text is the version, an equals sign and the hash in base64. One such entry is logged
    // below as keyHashes=1, next to an empty token and no approvals.
    sheet->keyHashesField()->setText(QString::fromStdString("7=" + keyHash));
    press(*sheet, sheet->redoButton());
    EXPECT_EQ(trust->take(), (std::vector<std::string>{"redoUpgrade t1 token= approvals=0 keyHashes=1"}));
    EXPECT_EQ(closed, 1);
    // The redo has to change the stored trust state too, not just close the sheet.
    EXPECT_FALSE(stored(ws).migration->missingKey);
}

// Two admins: A asks, B approves (one line on the clipboard), A pastes it
// and redoes with the request A asked for.
TEST_F(RedoUpgradeTest, TwoAdminsAskApproveAndRedo) {
    auto a = open(Role::admin);
    EXPECT_FALSE(a->approveButton()->isEnabled());
    EXPECT_FALSE(a->redoButton()->isEnabled());
    a->reasonField()->setText("left out Dee's key");
    // This click starts the request, and the press below finds the button already disabled. The
    // log then holds one proposeAbandon, which shows that a second click does not ask twice.
    a->askButton()->click();
    EXPECT_TRUE(a->working());
    press(*a, a->askButton());
    ASSERT_TRUE(a->made());
    EXPECT_TRUE(shows(a.get(), RedoUpgradeSheet::sendCaption));
    EXPECT_TRUE(shows(a.get(), *a->made()));
    EXPECT_TRUE(clip->given.empty());  // the request is copied by hand
    EXPECT_EQ(trust->take(), (std::vector<std::string>{"proposeAbandon t1 left out Dee's key"}));

    // B, on another computer of the same team.
    auto other = std::make_shared<RecordingTrust>("u-bo");
    // Swapping the model's backend turns the next actions into those of another person, whose
    // calls go to a log of their own. The first sheet stays open and keeps its request.
    model->setTrustOverride(other);
    auto b = open(Role::admin);
    b->tokenField()->setText(*a->made());
    EXPECT_TRUE(b->approveButton()->isEnabled());
    press(*b, b->approveButton());
    ASSERT_EQ(clip->given.size(), 1u);
    const std::string approval = clip->given[0].first;
    EXPECT_FALSE(clip->given[0].second);
    EXPECT_EQ(approval.find('\n'), std::string::npos);
    // The prefix is the id the second backend was built with, which tells whose approval the line
    // carries.
    EXPECT_TRUE(approval.starts_with("u-bo:"));
    EXPECT_EQ(b->made(), QString::fromStdString(approval));
    EXPECT_EQ(other->take(), (std::vector<std::string>{"approveAbandon t1"}));

    // The first person's backend must be back before the redo, or the call would be logged as the
    // second person's.
    model->setTrustOverride(trust);
    a->approvalsField()->setText(QString::fromStdString(approval));
    EXPECT_TRUE(a->redoButton()->isEnabled());
    press(*a, a->redoButton());
    // The request was never pasted into the first sheet: it sends the one it made itself. The
    // single pasted line counts as approvals=1.
    EXPECT_EQ(trust->take(), (std::vector<std::string>{"redoUpgrade t1 token=" + a->made()->toStdString() +
                                                       " approvals=1 keyHashes=0"}));
    EXPECT_EQ(closed, 1);
}

// Text that does not read gives its sentence and reaches nothing; a request
// of another team is refused before anything is signed or copied.
TEST_F(RedoUpgradeTest, BadPastesAreRefusedWithNothingSent) {
    // Made through the inner preview and not the recording backend, so it adds nothing to the log
    // that each case compares exactly.
    const std::string ours = trust->preview->proposeAbandon(ws, "x");
    struct Case {
        const char* name;
        std::string token, approvals, keyHashes;
        bool approve;
        QString sentence;
        std::vector<std::string> calls;
    };
    auto t9 = sampleTeam(Role::admin);
    t9.id = "t9";
    const std::string elsewhere = trust->preview->proposeAbandon(t9, "x");
    // Each case spoils one input and keeps any others valid: 86 letters and "==" are well-formed
    // base64 for 64 bytes, so only "7=short" can be refused there. Approvals and key hashes are
    // read before the backend is called, so no call is logged. The token is judged behind the
    // call, so approveAbandon appears even though it is refused.
    const std::vector<Case> cases = {
        {"approvals",
         ours,
         "u-bo:not-a-signature",
         "",
         false,
         "Those approvals aren't complete. Each one looks like someone's id, a colon, and a long code.",
         {}},
        {"key hashes",
         ours,
         "u-bo:" + std::string(86, 'A') + "==",
         "7=short",
         false,
         QString::fromUtf8("That isn't what Tarnu reports for a missing key version. It looks like 2=\u2026"),
         {}},
        {"token",
         "not a request",
         "",
         "",
         true,
         "That isn't a request to redo the upgrade from Tarnu. Copy all of it.",
         {"approveAbandon t1"}},
        {"another team", elsewhere, "", "", true, "That request is for another team.", {"approveAbandon t1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sheet = open(Role::admin);
        sheet->tokenField()->setText(QString::fromStdString(c.token));
        sheet->approvalsField()->setText(QString::fromStdString(c.approvals));
        sheet->keyHashesField()->setText(QString::fromStdString(c.keyHashes));
        press(*sheet, c.approve ? sheet->approveButton() : sheet->redoButton());
        // The sentence must be both in the model and on the sheet itself, and the sheet must stay
        // open with nothing made.
        EXPECT_EQ(error(), c.sentence);
        ASSERT_TRUE(sheet->frame()->error());
        EXPECT_EQ(plainText(sheet->frame()->error()->runs()), c.sentence);
        EXPECT_EQ(trust->take(), c.calls);
        EXPECT_TRUE(clip->given.empty());
        EXPECT_FALSE(sheet->made());
        EXPECT_EQ(closed, 0);
    }
}

// Separators go between rows, one fewer than the people: none for one person, two for three.
TEST_F(RedoUpgradeTest, ThePeopleList) {
    PeopleList one({{"ann@example.com", Role::owner, "A1B2"}});
    EXPECT_EQ(one.separators(), 0);
    PeopleList three({{"ann@example.com", Role::owner, "A1"},
                      {"bo@example.com", Role::admin, "B2"},
                      {"cy@example.com", Role::viewer, "C3"}});
    EXPECT_EQ(three.separators(), 2);
    EXPECT_TRUE(shows(&three, "Viewer"));
    EXPECT_TRUE(shows(&three, "Admin"));
}

// Pictures: the redo sheet as owner and as admin after asking; the people
// list.
TEST_F(RedoUpgradeTest, Renders) {
    renderBoth([&] { return std::unique_ptr<QWidget>(open(Role::owner).release()); }, "redo-sheet-owner");
    renderBoth(
        [&] {
            // The builder asks for a request each time it runs and waits for it, so the picture
            // shows the sheet after asking. The short approval is only there to be seen; nothing
            // is pressed after it.
            auto sheet = open(Role::admin);
            sheet->reasonField()->setText("left out Dee's key");
            sheet->askButton()->click();
            runUntil([&] { return !sheet->working(); });
            sheet->approvalsField()->setText("u-bo:AAAA");
            return std::unique_ptr<QWidget>(sheet.release());
        },
        "redo-sheet-admin");
    renderBoth(
        [&] {
            // The second address is far wider than the 440 pixels given to the list, so the
            // picture shows how a row copes with text that does not fit.
            auto list = std::make_unique<PeopleList>(std::vector<UpgradePlan::Person>{
                {"ann@example.com", Role::owner, "A1B2 C3D4 E5F6 0718"},
                {"a-very-long-address-that-does-not-fit-the-row@example-of-a-long-domain.com", Role::admin,
                 "B1B2 C3D4 E5F6 0718"},
                {"cy@example.com", Role::member, "C1B2 C3D4 E5F6 0718"}});
            list->setFixedWidth(440);
            return list;
        },
        "people-list");
}

}  // namespace
}  // namespace tarnu::test
