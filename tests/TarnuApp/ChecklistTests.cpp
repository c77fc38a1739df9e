/*
 * Checks which steps the checklist still shows, what ticks each one and what picking one does.
 * Progress comes from two places: the caller passes in the drive extension and vault state, while
 * the other steps are flags in the shared defaults. The fixture's checklist and defaults use the
 * same folder, so a flag written through one is seen by the other. Tests that need a root model
 * start an AppHarness of their own.
 */
#include <gtest/gtest.h>

#include "AppTest.h"
#include "Tarnu/App/Checklist.h"
#include "TarnuCore/Platform/SharedDefaults.h"

namespace tarnu::test {
namespace {

using Item = Checklist::Item;

// folder comes first because the other members are built from its path. The members are public so
// that the lambdas in the table of cases can reach them through a ChecklistTest reference.
class ChecklistTest : public ::testing::Test {
  public:
    TemporaryFolder folder;
    Checklist checklist{folder.path()};
    SharedDefaults defaults{folder.path()};
    Checklist::Progress fresh;
};

TEST_F(ChecklistTest, FreshInstallHasEveryStepLeftInOrder) {
    EXPECT_EQ(checklist.remaining(fresh),
              (std::vector<Item>{Item::driveExtension, Item::vault, Item::firstMove, Item::findFile, Item::shortcut}));
    EXPECT_EQ(checklist.doneCount(fresh), 0);
    std::vector<std::string_view> raw;
    for (Item item : Checklist::allItems()) raw.push_back(Checklist::rawValue(item));
    EXPECT_EQ(raw, (std::vector<std::string_view>{"driveExtension", "vault", "firstMove", "findFile", "shortcut"}));
}

TEST_F(ChecklistTest, WhatTicksEachStep) {
    const struct {
        Item item;
        std::function<void(ChecklistTest&, Checklist::Progress&)> tick;
    } cases[] = {
        {Item::driveExtension, [](ChecklistTest&, Checklist::Progress& p) { p.fskitEnabled = true; }},
        {Item::vault, [](ChecklistTest&, Checklist::Progress& p) { p.vaultState = VaultState::locked; }},
        {Item::vault, [](ChecklistTest&, Checklist::Progress& p) { p.vaultState = VaultState::unlocked; }},
        {Item::firstMove, [](ChecklistTest& t, Checklist::Progress&) { t.checklist.setMovedFile(true); }},
        {Item::findFile,
         [](ChecklistTest& t, Checklist::Progress&) { t.defaults.setBool("checklistFoundFile", true); }},
        {Item::shortcut,
         [](ChecklistTest& t, Checklist::Progress&) { t.defaults.setBool("checklistUsedShortcut", true); }},
    };
    // A locked vault counts as much as an unlocked one: the step asks that a vault exists, not
    // that it is open.
    for (const auto& c : cases) {
        // Clears the three stored flags, so a step ticked by an earlier case can't count in this
        // one.
        checklist.setMovedFile(false);
        defaults.remove("checklistFoundFile");
        defaults.remove("checklistUsedShortcut");
        Checklist::Progress progress;
        c.tick(*this, progress);
        const auto left = checklist.remaining(progress);
        // One of five steps is ticked, which leaves four.
        EXPECT_EQ(left.size(), 4u) << Checklist::rawValue(c.item);
        EXPECT_EQ(std::count(left.begin(), left.end(), c.item), 0) << Checklist::rawValue(c.item);
        EXPECT_EQ(checklist.doneCount(progress), 1) << Checklist::rawValue(c.item);
    }
}

TEST_F(ChecklistTest, HiddenListStillCountsAndAPreviewOverridesBoth) {
    Checklist::Progress progress{true, VaultState::unlocked};
    defaults.setBool("checklistHidden", true);
    EXPECT_TRUE(checklist.remaining(progress).empty());
    // Hiding empties the list but not the count: the extension and the vault are still done.
    EXPECT_EQ(checklist.doneCount(progress), 2);

    checklist.setPreviewPending(std::vector<Item>{Item::findFile, Item::shortcut});
    EXPECT_EQ(checklist.remaining(progress), (std::vector<Item>{Item::findFile, Item::shortcut}));
    // The count follows the preview too: five steps less two pending make three, although the real
    // progress has two.
    EXPECT_EQ(checklist.doneCount(progress), 3);
}

TEST_F(ChecklistTest, PickingAStepRunsIt) {
    AppHarness app;
    AppModel& model = app.start();
    Checklist steps(app.container);
    std::vector<std::string> ran;
    steps.openOnboarding = [&] { ran.push_back("onboarding"); };
    // Notes the pane at the moment settings open, so "settings general" below proves that the pane
    // is switched before the callback runs.
    steps.openSettings = [&] { ran.push_back("settings " + std::string(rawValue(model.settingsPane()))); };
    steps.openExtensionSettings = [&] { ran.push_back("extension"); };
    const auto showMove = [&] { ran.push_back("move"); };

    // Starts on another pane, so that ending on general is a real change.
    model.setSettingsPane(AppModel::SettingsPane::drives);
    for (Item item : Checklist::allItems()) steps.perform(item, model, showMove);
    // Five steps give four entries, because findFile calls none of these callbacks and turns on
    // hinting instead.
    EXPECT_EQ(ran, (std::vector<std::string>{"extension", "onboarding", "move", "settings general"}));
    EXPECT_EQ(model.settingsPane(), AppModel::SettingsPane::general);

    int hinting = 0;
    QObject::connect(&steps, &Checklist::hintingChanged, [&] { ++hinting; });
    steps.perform(Item::findFile, model, showMove);
    EXPECT_TRUE(steps.hinting());
    EXPECT_EQ(hinting, 0);  // already on from the loop above
    steps.setHinting(false);
    steps.perform(Item::findFile, model, showMove);
    steps.perform(Item::findFile, model, showMove);
    EXPECT_EQ(hinting, 2);  // off once, on once
}

TEST_F(ChecklistTest, ProgressIsReadFromTheRootModel) {
    AppHarness app;
    AppModel& model = app.start();
    model.setFskitEnabled(true);
    EXPECT_TRUE(Checklist::progressOf(model).fskitEnabled);
    // This checklist has the fixture's own empty folder, so just the extension is ticked and the
    // vault comes first.
    EXPECT_EQ(checklist.remaining(model).front(), Item::vault);
}

}  // namespace
}  // namespace tarnu::test
