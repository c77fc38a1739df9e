/*
 * Builds the agents scenes from demo data and checks the widgets and the state behind them,
 * without comparing pictures. Building a scene writes its state into the shared RenderRoot and
 * returns a view, so a test builds first and then reads the root, the view's texts or the view's
 * own type. Each test gets a fresh root, demo and scene list from the fixture.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QStringList>
#include <QWidget>

#include "Tarnu/Agents/GiveFolderSheet.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Render/AgentsRender.h"
#include "Tarnu/Render/RenderRoot.h"
#include "Tarnu/Settings/Window/SettingsWindow.h"

namespace tarnu::render {
namespace {

// Every text a scene's view shows, in the order of its widget tree.
QStringList textsOf(QWidget* view) {
    QStringList texts;
    // The search goes through all depths but leaves out `view` itself. Each widget adds at most
    // one text, from the first type that matches.
    for (auto* each : view->findChildren<QWidget*>()) {
        if (auto* text = dynamic_cast<Text*>(each))
            texts << text->text();
        else if (auto* styled = dynamic_cast<StyledText*>(each))
            texts << styled->text();
        else if (auto* label = qobject_cast<QLabel*>(each))
            texts << label->text();
    }
    return texts;
}

// For texts with a changing or longer remainder; QStringList's own contains and indexOf match
// whole entries only.
bool containsPart(const QStringList& texts, const QString& part) {
    for (const auto& text : texts)
        if (text.contains(part)) return true;
    return false;
}

class AgentsRender : public ::testing::Test {
  protected:
    // Members are initialised in the order they are declared, not the order written here: root and
    // demo must stay above scenes, which is made from both.
    AgentsRender() : demo(AgentsDemo::make(std::chrono::system_clock::now())), scenes(agentsScenes(root, demo)) {}

    const Scene& scene(const std::string& stem) {
        for (const auto& each : scenes)
            if (each.stem == stem) return each;
        // An unknown stem fails the test that asked, as googletest reports the exception. The
        // reference returned otherwise points into `scenes`.
        throw std::runtime_error("no scene " + stem);
    }

    RenderRoot root;
    AgentsDemo demo;
    std::vector<Scene> scenes;
};

TEST_F(AgentsRender, SevenScenesInTheirOrder) {
    std::vector<std::string> stems;
    for (const auto& each : scenes) stems.push_back(each.stem);
    EXPECT_EQ(stems, (std::vector<std::string>{"agents", "agents-none", "give", "give-token", "give-confirm",
                                               "give-joined", "settings-agents-window"}));
}

TEST_F(AgentsRender, ThePaneListsFiveLiveRowsAndTheRevokedOneUnderEnded) {
    auto view = scene("agents").build();
    EXPECT_TRUE(root.agents().previewing());
    ASSERT_TRUE(root.account());
    const auto texts = textsOf(view.get());
    const auto ended = texts.indexOf("Ended");
    // indexOf gives -1 for a missing text. With the heading known to be present, a missing
    // "old-site" can't pass the comparison below.
    ASSERT_GE(ended, 0) << texts.join(" | ").toStdString();
    for (const char* live : {"website", "invoices", "builds", "reports", "photo-inbox"}) {
        const auto at = texts.indexOf(live);
        // Needed beside the next check, since a missing row's -1 would also be less than `ended`.
        EXPECT_GE(at, 0) << live;
        EXPECT_LT(at, ended) << live;
    }
    EXPECT_GT(texts.indexOf("old-site"), ended);
    // The one failure shown: the service client's own offline sentence.
    EXPECT_TRUE(containsPart(texts, "Tarnu's service didn't answer (HTTP transfer failed: "))
        << texts.join(" | ").toStdString();
}

TEST_F(AgentsRender, AnEmptyListIsNotLoading) {
    auto view = scene("agents-none").build();
    // Rows that are present but empty mean a list with nothing in it; the first check tells that
    // apart from no list at all.
    ASSERT_TRUE(root.agents().rows());
    EXPECT_TRUE(root.agents().rows()->empty());
    EXPECT_TRUE(textsOf(view.get()).contains("No folders given yet."));
}

TEST_F(AgentsRender, TheSheetShowsEachStepOverTheInvoicesRow) {
    struct Case {
        const char* stem;
        GiveFolderSheet::Step step;
        const char* shown;
    };
    // A null `shown` skips the text check, so the first two steps are judged by the sheet's state
    // alone.
    const Case cases[] = {{"give", GiveFolderSheet::Step::form, nullptr},
                          {"give-token", GiveFolderSheet::Step::command, nullptr},
                          {"give-confirm", GiveFolderSheet::Step::keyCheck, "Let it in"},
                          {"give-joined", GiveFolderSheet::Step::done, "Done"}};
    for (const auto& c : cases) {
        auto view = scene(c.stem).build();
        // The sheet is the scene's top widget, not a child of it, so the view itself is cast.
        auto* sheet = dynamic_cast<GiveFolderSheet*>(view.get());
        ASSERT_NE(sheet, nullptr) << c.stem;
        EXPECT_EQ(sheet->step(), c.step) << c.stem;
        if (c.shown) {
            EXPECT_TRUE(textsOf(view.get()).contains(c.shown)) << c.stem;
        }
        EXPECT_FALSE(sheet->working()) << c.stem;
        EXPECT_FALSE(sheet->copied()) << c.stem;
    }
    // The filled form of the first sheet scene.
    auto form = scene("give").build();
    auto* sheet = dynamic_cast<GiveFolderSheet*>(form.get());
    EXPECT_EQ(sheet->path(), "Finance/Invoices");
    EXPECT_EQ(sheet->label(), "invoices");
    // The confirming step names the computer that joined.
    auto confirm = scene("give-confirm").build();
    EXPECT_TRUE(containsPart(textsOf(confirm.get()), "invoice-bot"));
}

TEST_F(AgentsRender, EachSceneSetsItsOwnStateSoTheOrderDoesNotMatter) {
    // The joined record of one scene is gone in the next, and the list as
    // built is never changed.
    scene("give-joined").build();
    // The view was dropped as soon as it was built, yet its state is still in the root; this is
    // what the next scene has to undo. An unset `confirmed` counts as false.
    ASSERT_TRUE(root.agents().row(demo.made.id)->record.confirmed.value_or(false));
    auto pane = scene("agents").build();
    // Looked up again after the second build, so that the check reads the list this scene has set.
    const auto* invoices = root.agents().row(demo.made.id);
    ASSERT_NE(invoices, nullptr);
    EXPECT_FALSE(invoices->record.agent.has_value());
    EXPECT_FALSE(root.agents().made());
    // Compares the whole list with the demo's, so a change left in any row would show.
    EXPECT_EQ(*root.agents().rows(), demo.rows);

    // Starts from a different pane, so the check below can pass only if building the scene
    // switches it.
    root.setSettingsPane(SettingsPane::general);
    auto window = scene("settings-agents-window").build();
    EXPECT_EQ(root.settingsPane(), SettingsPane::agents);
    auto* settings = dynamic_cast<SettingsView*>(window.get());
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->shownPane(), SettingsPane::agents);
    EXPECT_TRUE(settings->query().isEmpty());
}

TEST(AgentsDemoData, KeysAreZeroAndTheTokenLooksLikeOne) {
    const auto demo = AgentsDemo::make(std::chrono::system_clock::now());
    // The five live rows and the revoked one.
    ASSERT_EQ(demo.rows.size(), 6u);
    for (const auto& row : demo.rows) {
        // The single key is stored under 1, so at(1) finds it although the size is 1.
        ASSERT_EQ(row.record.keys.size(), 1u);
        EXPECT_EQ(row.record.keys.at(1), Bytes(32, 0));
    }
    EXPECT_EQ(demo.made.token.size(), 74u);
    // rfind from position 0 can match only at the very start, which makes this a prefix test. The
    // prefix takes 11 of the 74 characters.
    EXPECT_EQ(demo.made.token.rfind("TARNU-JOIN-", 0), 0u);
    EXPECT_EQ(demo.made.label, "invoices");
    ASSERT_TRUE(demo.account);
    // A decimal terabyte, 10 to the power of 12 bytes, not the binary 2 to the power of 40.
    EXPECT_EQ(demo.account->quotaBytes, 1000000000000);
    EXPECT_FALSE(demo.account->name);
}

}  // namespace
}  // namespace tarnu::render
