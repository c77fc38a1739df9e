// The collaboration family in process over a throwaway team root: what the
// set-up puts into the demo collaboration service, what each scene's view
// shows, the whole run's files, and a run that cannot find its team.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QImage>
#include <QPlainTextEdit>
#include <QStringList>
#include <algorithm>
#include <fstream>

#include "Tarnu/Collaboration/Screens/ActivityPane.h"
#include "Tarnu/Collaboration/Screens/CommentsView.h"
#include "Tarnu/Collaboration/Screens/NotificationsPane.h"
#include "Tarnu/Collaboration/Screens/TeamOrActivityPane.h"
#include "Tarnu/Design/DesignMenu.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Render/CollabRender.h"
#include "Tarnu/Render/NotificationsMenuPreview.h"
#include "Tarnu/Render/TeamsRenderRoot.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "TarnuCore/Demo/PreviewCollaborationService.h"
#include "TarnuCore/Demo/PreviewSample.h"
#include "TarnuCore/Demo/PreviewTeamService.h"
#include "support/TemporaryFolder.h"

namespace tarnu::render {
namespace {

namespace fs = std::filesystem;

// Every text a view shows, in the order of its widget tree.
QStringList textsOf(QWidget* view) {
    if (auto* panel = dynamic_cast<CommentsView*>(view)) return panel->shownTexts();
    QStringList texts;
    for (auto* each : view->findChildren<QWidget*>()) {
        if (auto* text = dynamic_cast<Text*>(each))
            texts << text->text();
        else if (auto* styled = dynamic_cast<StyledText*>(each))
            texts << styled->text();
    }
    return texts;
}

int countContaining(const QStringList& texts, const QString& part) {
    return static_cast<int>(
        std::count_if(texts.begin(), texts.end(), [&](const QString& t) { return t.contains(part); }));
}

std::string joined(const QStringList& texts) { return texts.join(" | ").toStdString(); }

class CollabRender : public ::testing::Test {
  protected:
    CollabRender() : root(folder.path()) {}

    CollabSetUp& setUp() {
        if (!made) {
            auto result = setUpCollab(root);
            if (auto* why = std::get_if<std::string>(&result)) throw std::runtime_error(*why);
            made = std::make_unique<CollabSetUp>(std::move(std::get<CollabSetUp>(result)));
            scenes = collabScenes({&root, made->collab.get(), &made->demo, made->icon});
        }
        return *made;
    }
    std::unique_ptr<QWidget> build(const std::string& stem) {
        setUp();
        for (const auto& scene : scenes)
            if (scene.stem == stem) return scene.build();
        throw std::runtime_error("no scene " + stem);
    }

    test::TemporaryFolder folder;
    TeamsRenderRoot root;
    std::unique_ptr<CollabSetUp> made;
    std::vector<Scene> scenes;
};

TEST_F(CollabRender, TheDemoServiceHoldsTheMainThreadTheNeutralComputerAndOneMoment) {
    const CollabSetUp& s = setUp();
    const CollabDemo& demo = s.demo;
    // Only comments 1 to 4 are stored; 5 to 8 exist in the scenes' threads.
    std::vector<std::string> stored;
    for (const auto& comment : s.service->comments(CommentTarget{demo.brand, demo.budgetId}, demo.owned))
        stored.push_back(comment.id);
    EXPECT_EQ(stored, (std::vector<std::string>{"1", "2", "3", "4"}));
    // Comment 2 names the user only in its text; n1 is the mention.
    EXPECT_EQ(demo.mainThread[1].text, "@sam can you check the March numbers? Row 14 looks high.");
    EXPECT_TRUE(demo.mainThread[1].mentions.empty());
    EXPECT_EQ(demo.mainThread[3].text, "Thanks. I'll update the summary tab @ada");
    EXPECT_EQ(demo.mainThread[1].reactions.at(Reaction::thumbsUp),
              (std::vector<std::string>{std::string(PreviewSample::member.id), std::string(demoUserID)}));

    // The computer every entry names is the demo's neutral one; the team
    // events come from the service and name none.
    const auto entries = s.service->activity(demo.owned, demo.now - std::chrono::hours(24 * 14), std::nullopt);
    ASSERT_EQ(entries.size(), 23u);
    for (const auto& entry : entries) {
        if (entry.trust == Trust::service)
            EXPECT_EQ(entry.deviceName, "") << entry.event.path;
        else
            EXPECT_EQ(entry.deviceName, PreviewCollaborationService::deviceName) << entry.event.path;
    }
    // One drive everywhere: the budget item, its file's scope and the two
    // file notifications all use the Brand drive found in the demo list.
    EXPECT_NE(demo.brand, DriveInfo::mainId);
    EXPECT_EQ(demo.budgetItem.driveId, demo.brand);
    EXPECT_EQ(demo.budgetFile.drive.id, TeamRules::driveScopeID(demo.owned.id, demo.brand));
    EXPECT_EQ(demo.notifications[0].driveId, demo.brand);
    EXPECT_EQ(demo.notifications[1].itemId, demo.budgetId);
    // The photos and the notes file: five hours back, the notes between the
    // first and the second photo.
    const auto at = [&](std::size_t i) { return demo.activity[i].first.at; };
    EXPECT_GT(at(22), at(9));
    EXPECT_LT(at(22), at(8));
    EXPECT_EQ(demo.now - at(8), std::chrono::seconds(18000));

    // The file's history: its one edit, then the fixed line last, on the
    // set-up's clock reading.
    ASSERT_EQ(demo.historyLines.size(), 2u);
    EXPECT_EQ(demo.historyLines.front().itemId, demo.budgetId);
    EXPECT_EQ(demo.historyLines.back().id, "a");
    EXPECT_EQ(demo.historyLines.back().text, "Bo added Budget.xlsx");
    EXPECT_EQ(demo.now - demo.historyLines.back().at, std::chrono::seconds(93900));

    // The model's switches: the other team quiet, the digest on mentions,
    // the owned team marked unreported.
    ASSERT_TRUE(demo.other);
    EXPECT_FALSE(s.collab->mentions(*demo.other));
    EXPECT_TRUE(s.collab->mentions(demo.owned));
    EXPECT_EQ(s.collab->digest(), EmailDigest::mentions);
    EXPECT_TRUE(s.collab->unreported().at(demo.owned.id));
}

TEST_F(CollabRender, ThirteenScenesShowWhatTheirStatesSet) {
    setUp();
    std::vector<std::string> stems;
    for (const auto& scene : scenes) stems.push_back(scene.stem);
    EXPECT_EQ(stems, (std::vector<std::string>{"comments-thread", "comments-mention", "comments-mention-typed",
                                               "comments-reply", "comments-unverified", "comments-tombstone",
                                               "comments-empty", "notifications-menu", "team-activity",
                                               "team-activity-filtered", "settings-activity-window",
                                               "settings-notifications", "settings-notifications-window"}));

    struct Case {
        std::string stem;
        std::vector<QString> shown;
        std::vector<QString> absent;
    };
    const Case cases[] = {
        {"comments-thread",
         {"First pass of the March budget is in.", "Row 14 looks high.", "It moves to April.", "update the summary tab",
          "Bo added Budget.xlsx"},
         {"Approved, send it to finance.", "Old figures"}},
        {"comments-unverified",
         {"Approved, send it to finance.", "Old figures from the Q4 deck are in the second tab.", "Hal"},
         {"It moves to April."}},
        {"comments-tombstone", {"Agreed, let's keep it out of this file."}, {"It moves to April."}},
        {"comments-empty", {"Bo added Budget.xlsx"}, {"Row 14 looks high.", "First pass"}},
    };
    for (const auto& c : cases) {
        auto view = build(c.stem);
        const auto texts = textsOf(view.get());
        for (const auto& part : c.shown)
            EXPECT_GE(countContaining(texts, part), 1) << c.stem << ": " << part.toStdString() << "\n" << joined(texts);
        for (const auto& part : c.absent)
            EXPECT_EQ(countContaining(texts, part), 0) << c.stem << ": " << part.toStdString();
        // Every scene names the demo person again.
        ASSERT_TRUE(root.teamModel().me()) << c.stem;
        EXPECT_EQ(root.teamModel().me()->id, demoUserID);
        ASSERT_TRUE(root.account()) << c.stem;
    }

    // "comments-empty": only the history lines, the fixed one last.
    {
        auto view = build("comments-empty");
        auto* panel = static_cast<CommentsView*>(view.get());
        EXPECT_TRUE(panel->rows().empty());
        const auto texts = textsOf(view.get());
        EXPECT_LT(texts.indexOf(QString::fromStdString(made->demo.historyLines.front().text)),
                  texts.indexOf("Bo added Budget.xlsx"))
            << joined(texts);
    }
    // The drafts differ only by the two letters typed after "@".
    {
        auto mention = build("comments-mention");
        auto typed = build("comments-mention-typed");
        EXPECT_EQ(static_cast<CommentsView*>(mention.get())->field()->toPlainText(), "Moving it now. @");
        EXPECT_EQ(static_cast<CommentsView*>(typed.get())->field()->toPlainText(), "Moving it now. @bo");
        auto reply = build("comments-reply");
        EXPECT_EQ(static_cast<CommentsView*>(reply.get())->field()->toPlainText(), "Sounds good");
        EXPECT_GE(countContaining(textsOf(reply.get()), "Ada"), 1);
    }
    // The thread: four rows, the first on the earlier version.
    {
        auto view = build("comments-thread");
        EXPECT_EQ(static_cast<CommentsView*>(view.get())->rows().size(), 4u);
        EXPECT_TRUE(made->demo.mainThread[0].isOnEarlierVersion(made->demo.currentVersion));
        EXPECT_TRUE(made->demo.mainThread[2].isEdited());
    }
    // The menu: four rows in the model's order, the unread two marked.
    {
        auto view = build("notifications-menu");
        auto* menu = view->findChild<NotificationsMenuPreview*>();
        ASSERT_NE(menu, nullptr);
        QStringList rows;
        for (const char* id : {"n1", "n2", "n3", "n4"}) {
            auto* row = menu->findChild<QWidget*>(QString("notification-") + id);
            ASSERT_NE(row, nullptr) << id;
            rows << textsOf(row).join("");
        }
        EXPECT_TRUE(rows[0].startsWith("\u25CF ")) << joined(rows);
        EXPECT_TRUE(rows[1].startsWith("\u25CF ")) << joined(rows);
        EXPECT_FALSE(rows[2].startsWith("\u25CF ")) << joined(rows);
        EXPECT_FALSE(rows[3].startsWith("\u25CF ")) << joined(rows);
        EXPECT_EQ(textsOf(menu).last(), "Mark All as Read");
    }
    // Both feeds carry the notice of a computer that does not report.
    for (const char* stem : {"team-activity", "team-activity-filtered"}) {
        auto view = build(stem);
        auto* pane = view->findChild<ActivityPane*>();
        ASSERT_NE(pane, nullptr) << stem;
        ASSERT_NE(pane->notice(), nullptr) << stem;
        EXPECT_EQ(ActivityPane::noticeText(made->demo.owned).left(67),
                  "Some changes came from a computer that doesn't report activity yet.");
    }
    // The filtered feed: the member's lines only.
    {
        auto view = build("team-activity-filtered");
        auto* pane = view->findChild<ActivityPane*>();
        ASSERT_NE(pane, nullptr);
        ASSERT_FALSE(pane->shownLines().empty());
        for (const auto& line : pane->shownLines()) EXPECT_EQ(line.by, PreviewSample::member.id) << line.text;
    }
    // The notification settings: the other team's switch off, the owned
    // team's on, the digest on mentions.
    {
        auto view = build("settings-notifications");
        auto* pane = view->findChild<NotificationsPane*>();
        ASSERT_NE(pane, nullptr);
        auto* own = pane->findChild<QAbstractButton*>(QString::fromStdString("notifications." + made->demo.owned.id));
        auto* other =
            pane->findChild<QAbstractButton*>(QString::fromStdString("notifications." + made->demo.other->id));
        ASSERT_TRUE(own && other);
        EXPECT_TRUE(own->isChecked());
        EXPECT_FALSE(other->isChecked());
        ASSERT_NE(pane->digestPicker(), nullptr);
        EXPECT_EQ(pane->digestPicker()->current(), static_cast<int>(EmailDigest::mentions));
    }
}

TEST_F(CollabRender, TheRunWritesItsTwentySixFilesAndKeepsTheChoiceInItsOwnDefaults) {
    const auto out = folder.path() / "out";
    EXPECT_EQ(renderCollab(root, out), 0);
    std::vector<std::string> expected, written;
    for (const char* stem :
         {"comments-thread", "comments-mention", "comments-mention-typed", "comments-reply", "comments-unverified",
          "comments-tombstone", "comments-empty", "notifications-menu", "team-activity", "team-activity-filtered",
          "settings-activity-window", "settings-notifications", "settings-notifications-window"})
        for (const char* scheme : {"light", "dark"}) expected.push_back(std::string(stem) + "-" + scheme + ".png");
    for (const auto& entry : fs::directory_iterator(out)) written.push_back(entry.path().filename().string());
    std::sort(expected.begin(), expected.end());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, expected);

    const auto width = [&](const char* file) { return QImage(QString::fromStdString((out / file).string())).width(); };
    EXPECT_EQ(width("notifications-menu-light.png"), 560);
    for (const char* pane :
         {"team-activity-dark.png", "team-activity-filtered-light.png", "settings-notifications-dark.png"})
        EXPECT_EQ(width(pane), paneFrameWidth) << pane;
    EXPECT_EQ(width("comments-thread-light.png"), CommentsView::panelSize.width());

    // The owned team stays selected only in the root's own defaults.
    auto owned = root.teamModel().selectedTeam();
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->name, PreviewSample::firstTeam);
    EXPECT_EQ(root.defaults().getString("selectedWorkspace"), owned->id);
}

TEST_F(CollabRender, WithoutTheOwnedTeamTheRunStopsBeforeAnyFileNamingIt) {
    const DemoTeamsMaker renamed = [](const std::string& id, const std::string& email) {
        auto service = sampleTeams(id, email);
        for (const auto& team : service->workspaces())
            if (team.name == PreviewSample::firstTeam) service->rename(team, "Someone Else's");
        return service;
    };
    const auto out = folder.path() / "out";
    testing::internal::CaptureStderr();
    EXPECT_EQ(renderCollab(root, out, renamed), 1);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("the owned team \"Halden & Moss\""), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace tarnu::render
