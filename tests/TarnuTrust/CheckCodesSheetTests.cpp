/*
 * Opens the code check sheet over a fake trust service, presses its buttons and compares what it
 * shows with the calls the service recorded. The trust state is loaded into the model first,
 * because the sheet takes its blocks and change numbers from there. Pressing "They match" sends
 * the marks one after another, and the sheet calls its close callback once they have succeeded.
 * Taking the recorded calls also empties the record, so each check sees what came since the last
 * one.
 */
#include <gtest/gtest.h>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Trust/Screens/CheckCodesSheet.h"
#include "Tarnu/Trust/Screens/TrustViews.h"
#include "TarnuTrust/TrustTest.h"

namespace tarnu::test {
namespace {

using Mode = TeamTrust::CheckMode;
// Written in lower case here; the recorded drive call carries the same id in upper case.
const UUID photos = *UUID::parse("6f1c2a3b-4d5e-4f60-8172-839405a6b7c8");

// A state with something to show in each mode. The change numbers differ, 7 for the team history
// and 3 for the drive, so a label or call that took the wrong one would be noticed.
TeamTrustState fullState() {
    TeamTrustState state;
    state.teamCode = codeOf(1);
    state.historyCode = codeOf(2);
    state.seq = 7;
    state.migration = TeamTrustState::Migration{};
    // Just the code is set, no change number, which is why the upgrade case expects "at change 0"
    // and sends 0.
    state.migration->code = codeOf(3);
    state.drives = {{photos, "Photos", TeamError::waitingForCheck("Northwind"), codeOf(4), 3}};
    return state;
}

class CheckCodesSheetTest : public TrustTest {
  protected:
    // The close callback counts in the fixture, so a sheet must not outlive its test.
    std::unique_ptr<CheckCodesSheet> open(Mode mode) {
        auto sheet = std::make_unique<CheckCodesSheet>(*this, ws, mode, [this] { ++closed; });
        showOffscreen(sheet.get());
        return sheet;
    }
    // Presses "They match" and waits for the sheet to settle.
    void match(CheckCodesSheet& sheet) {
        sheet.matchButton()->click();
        // The click has to start the work at once. Otherwise the wait below would end before
        // anything was sent.
        EXPECT_TRUE(sheet.working());
        ASSERT_TRUE(runUntil([&] { return !sheet.working(); }));
        drain();
    }
    std::vector<QString> labels(const CheckCodesSheet& sheet) {
        std::vector<QString> out;
        for (auto* block : sheet.blocks()) out.push_back(block->label());
        return out;
    }

    TeamWorkspace ws = sampleTeam(TeamWorkspace::Role::member);
    // Counts how often sheets asked to be closed. It keeps adding up across sheets unless a test
    // sets it back.
    int closed = 0;
};

// Each mode draws its blocks from the trust state and "They match" sends its
// checks at the numbers shown (0 where the state has none), closing the sheet.
TEST_F(CheckCodesSheetTest, EachModeShowsItsBlocksAndSendsItsChecks) {
    // Without a history code there is neither a history block nor a history mark, so the team mode
    // is left with the team mark alone.
    TeamTrustState noSeq = fullState();
    noSeq.seq = 0;
    noSeq.historyCode.reset();
    struct Case {
        const char* name;
        // Empty means that no state is loaded and the sheet is opened for team "t2", which the
        // model doesn't know.
        std::optional<TeamTrustState> state;
        Mode mode;
        std::vector<QString> labels;
        std::vector<std::string> calls;
    };
    // The order of the calls matters: the team mode marks the history at change 7 first and the
    // team second. With no state there are no blocks, yet the history mode still sends its mark at
    // 0.
    const std::vector<Case> cases = {
        // A team the model holds no trust state of.
        {"history, no state", std::nullopt, Mode::history(), {}, {"history t2 0"}},
        {"team", fullState(), Mode::team(), {"Team code", "History code, at change 7"}, {"history t1 7", "team t1"}},
        {"team at 0", noSeq, Mode::team(), {"Team code"}, {"team t1"}},
        {"upgrade without seq", fullState(), Mode::upgrade(), {"History code, at change 0"}, {"upgrade t1 0"}},
        {"drive",
         fullState(),
         Mode::of(photos),
         {"Photos's history code, at change 3"},
         {"drive t1 6F1C2A3B-4D5E-4F60-8172-839405A6B7C8 3"}},
    };
    for (const auto& c : cases) {
        TeamWorkspace shown = ws;
        if (c.state)
            loadTrust(ws, *c.state);
        else
            shown.id = "t2";
        ASSERT_EQ(model->trust().count(shown.id), c.state ? 1u : 0u) << c.name;
        // Throws away calls made while the state was loaded, so the comparison below sees the
        // sheet's own calls.
        trust->take();
        closed = 0;
        auto sheet = std::make_unique<CheckCodesSheet>(*this, shown, c.mode, [this] { ++closed; });
        EXPECT_EQ(labels(*sheet), c.labels) << c.name;
        match(*sheet);
        EXPECT_EQ(closed, 1) << c.name;
        EXPECT_EQ(trust->take(), c.calls) << c.name;
        // The trust state was read again before the sheet closed.
        EXPECT_TRUE(model->trust().count(shown.id)) << c.name;
        sheet.reset();
    }
}

// A failed history mark must not pass for a recorded check: the sheet stays
// open with the error, no team mark is sent, and "They match" sends both
// marks again.
TEST_F(CheckCodesSheetTest, AFailedSecondMarkKeepsTheSheetOpenWithItsError) {
    loadTrust(ws, fullState());
    auto sheet = open(Mode::team());
    // Names the call to fail. The history mark goes out first, so its failure ends the chain
    // before the team mark.
    trust->failing = "history t1";
    match(*sheet);
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(trust->take(), (std::vector<std::string>{"history t1 7"}));
    ASSERT_TRUE(sheet->frame()->error());
    EXPECT_EQ(sheet->frame()->error()->text(), "There's no team called Zed.");
    EXPECT_TRUE(sheet->matchButton()->isEnabled());
    trust->failing.reset();
    match(*sheet);
    EXPECT_EQ(closed, 1);
    // The second try starts again from the history mark and doesn't go on from the team mark.
    EXPECT_EQ(trust->take(), (std::vector<std::string>{"history t1 7", "team t1"}));
}

TEST_F(CheckCodesSheetTest, MismatchAndDetailsChangeOnlyTheSheet) {
    loadTrust(ws, fullState());
    for (auto mode : {Mode::team(), Mode::history()}) {
        auto sheet = open(mode);
        EXPECT_FALSE(sheet->mismatchLine());
        sheet->mismatchButton()->click();
        // The second press must not take the line away again: the button shows it and is no
        // toggle.
        sheet->mismatchButton()->click();
        ASSERT_TRUE(sheet->mismatchLine());
        EXPECT_EQ(sheet->mismatchLine()->text(), CheckCodesSheet::mismatchText(mode, "Northwind"));
        // Compares two truths, so it also checks that the history mode's text does not begin with
        // the warning about adding files.
        EXPECT_EQ(sheet->mismatchLine()->text().startsWith("Don't add files to Northwind for now."),
                  mode == Mode::team());
        EXPECT_EQ(closed, 0);

        for (auto* block : sheet->blocks()) EXPECT_FALSE(block->hexLine());
        sheet->detailsButton()->click();
        EXPECT_EQ(sheet->detailsButton()->findChild<Text*>()->text(), "Hide details");
        // The blocks are asked for again after each click and not kept across a redraw.
        for (auto* block : sheet->blocks()) EXPECT_TRUE(block->hexLine());
        sheet->detailsButton()->click();
        for (auto* block : sheet->blocks()) EXPECT_FALSE(block->hexLine());
        // The mismatch text stays through every redraw.
        EXPECT_TRUE(sheet->mismatchLine());
    }
    // Lets queued work finish, so a mark sent by mistake would be in the record when it is
    // checked.
    drain();
    EXPECT_TRUE(trust->take().empty());
}

// Opening clears another screen's error and loads the people once, when the
// model holds none; the detail then names whom to call.
TEST_F(CheckCodesSheetTest, OpeningClearsAnOldErrorAndLoadsPeopleOnce) {
    {
        // The lock ends with this scope, before the sheet opens and the people are loaded from the
        // same fake.
        std::lock_guard guard(service->lock);
        service->teams = {ws};
        service->people[ws.id] = {person("owner", TeamWorkspace::Role::owner),
                                  person("me", TeamWorkspace::Role::member)};
    }
    model->setMe(TeamsModel::Me{"me", "me@example.com"});
    model->setLastError(std::string("From elsewhere"));
    auto sheet = open(Mode::history());
    EXPECT_FALSE(model->lastError());
    EXPECT_FALSE(sheet->frame()->error());
    // Taken before the loop runs and the people arrive, so the text can be seen to change once the
    // owner is known.
    const QString before = sheet->detailText();
    ASSERT_TRUE(runUntil([&] { return model->members().count(ws.id) > 0; }));
    drain();
    EXPECT_NE(sheet->detailText(), before);
    EXPECT_TRUE(sheet->detailText().contains("owner@example.com"));
}

TEST_F(CheckCodesSheetTest, RendersEachModeLightAndDark) {
    loadTrust(ws, fullState());
    struct Case {
        const char* name;
        Mode mode;
        bool mismatch;
        bool details;
    };
    for (const auto& c :
         {Case{"check-team", Mode::team(), false, true}, Case{"check-team-mismatch", Mode::team(), true, false},
          Case{"check-history-mismatch", Mode::history(), true, false},
          Case{"check-upgrade", Mode::upgrade(), false, false}, Case{"check-drive", Mode::of(photos), false, true}})
        renderBoth(
            [&]() -> std::unique_ptr<QWidget> {
                // Built inside a factory, so each sheet that is drawn starts fresh and gets the
                // case's clicks again. Nothing here closes it, hence the empty callback.
                auto sheet = std::make_unique<CheckCodesSheet>(*this, ws, c.mode, [] {});
                if (c.mismatch) sheet->mismatchButton()->click();
                if (c.details) sheet->detailsButton()->click();
                return sheet;
            },
            c.name);
}

}  // namespace
}  // namespace tarnu::test
