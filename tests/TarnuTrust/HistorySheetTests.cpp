#include <gtest/gtest.h>

#include <QScrollBar>
#include <QTimer>

#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Trust/Screens/HistorySheet.h"
#include "TarnuTrust/TrustTest.h"

namespace tarnu::test {
namespace {

TeamHistoryEntry entry(std::int64_t seq, std::string by, std::string summary) {
    TeamHistoryEntry made;
    made.seq = seq;
    made.by = by;
    made.byEmail = by + "@example.com";
    made.summary = std::move(summary);
    made.at = Date(std::chrono::seconds(1741089600 + seq * 3600));
    return made;
}

class HistorySheetTest : public TrustTest {
  protected:
    // Opens a sheet and waits for its load to land in the model.
    std::unique_ptr<HistorySheet> openLoaded() {
        drain();
        int landed = 0;
        QObject context;
        for (auto signal : {&TeamsModel::historiesChanged, &TeamsModel::lastErrorChanged})
            QObject::connect(model.get(), signal, &context, [&] { ++landed; });
        auto sheet = std::make_unique<HistorySheet>(*this, ws, [this] { ++closed; });
        EXPECT_TRUE(runUntil([&] { return landed > 0; }));
        drain();
        return sheet;
    }
    void script(std::vector<TeamHistoryEntry> entries) {
        std::lock_guard guard(trust->lock);
        trust->entries = std::move(entries);
    }
    TeamWorkspace ws = sampleTeam(TeamWorkspace::Role::member);
    int closed = 0;
};

// Rows in the backend's order, separators after all but the last, "You" for
// the signed-in member's own changes and the log's texts as plain text.
TEST_F(HistorySheetTest, RowsFollowTheListAndNameTheSigner) {
    load(ws);
    script({entry(3, "me", "added **bob**"), entry(2, "ann", "renamed the team"), entry(1, "ann", "made the team")});
    for (bool signedIn : {true, false}) {
        model->setMe(signedIn ? std::optional(TeamsModel::Me{"me", "me@example.com"}) : std::nullopt);
        auto sheet = openLoaded();
        ASSERT_TRUE(sheet->list());
        EXPECT_FALSE(sheet->emptyLine());
        HistoryModel* rows = sheet->list()->historyModel();
        ASSERT_EQ(rows->rowCount(), 3);
        auto line = [&](int row) { return rows->index(row).data(HistoryModel::lineRole).toString(); };
        EXPECT_EQ(line(0), signedIn ? "You added **bob**" : "me@example.com added **bob**");
        EXPECT_EQ(line(1), "ann@example.com renamed the team");
        std::vector<bool> separators;
        for (int row = 0; row < 3; ++row)
            separators.push_back(rows->index(row).data(HistoryModel::separatorRole).toBool());
        EXPECT_EQ(separators, (std::vector<bool>{true, true, false}));
        EXPECT_EQ(sheet->area()->height(), 300);
        EXPECT_EQ(sheet->frame()->title()->runs(), (TextRuns{{"Northwind", true}, {"'s history", false}}));
        sheet->frame()->cancelButton()->click();
    }
    EXPECT_EQ(closed, 2);
}

// A long history: its list paints only the rows in view, on opening and on a
// scroll step, and a line too long for the width wraps and makes its row taller.
TEST_F(HistorySheetTest, ALongHistoryPaintsOnlyTheRowsInView) {
    std::vector<TeamHistoryEntry> many;
    for (int seq = 10000; seq >= 1; --seq) many.push_back(entry(seq, "ann", "changed a key"));
    many[1].summary = std::string(40, 'x') + " " + std::string(200, 'y');
    HistoryList list(many, std::nullopt);
    list.resize(420, 300);
    showOffscreen(&list);
    QImage image(list.size(), QImage::Format_ARGB32_Premultiplied);
    list.render(&image);
    const int firstPaint = list.delegate()->paintedRows();
    EXPECT_GT(firstPaint, 3);
    EXPECT_LT(firstPaint, 20);
    EXPECT_GT(list.visualRect(list.model()->index(1, 0)).height(),
              2 * list.visualRect(list.model()->index(0, 0)).height() - 10);

    list.delegate()->resetPainted();
    list.verticalScrollBar()->setValue(list.verticalScrollBar()->maximum() / 2);
    list.render(&image);
    EXPECT_GT(list.delegate()->paintedRows(), 3);
    EXPECT_LT(list.delegate()->paintedRows(), 20);
}

// Empty, failed and after-close loads: "Nothing yet." with the error, and a
// late answer changes nothing of a closed sheet.
TEST_F(HistorySheetTest, EmptyAndFailedLoadsShowNothingYet) {
    load(ws);
    auto sheet = openLoaded();
    ASSERT_TRUE(sheet->emptyLine());
    EXPECT_EQ(sheet->emptyLine()->text(), "Nothing yet.");
    EXPECT_FALSE(sheet->list());

    trust->failing = "history";
    sheet = openLoaded();
    EXPECT_TRUE(sheet->emptyLine());
    ASSERT_TRUE(sheet->frame()->error());
    EXPECT_EQ(sheet->frame()->error()->text(), "There's no team called Zed.");
    trust->failing.reset();

    // The list held shows at once when the sheet opens again; closing before
    // the new one arrives is harmless.
    script({entry(1, "ann", "made the team")});
    sheet = openLoaded();
    ASSERT_TRUE(sheet->list());
    EXPECT_EQ(sheet->list()->historyModel()->rowCount(), 1);
    auto again = std::make_unique<HistorySheet>(*this, ws, [] {});
    ASSERT_TRUE(again->list());
    EXPECT_EQ(again->list()->historyModel()->rowCount(), 1);
    again.reset();
    drain();
}

TEST_F(HistorySheetTest, DatesUseTheLocalesAbbreviatedDateAndShortTime) {
    const QString text = HistoryRow::dateFor(Date(std::chrono::seconds(1741089600)), "en_US", "UTC");
    EXPECT_TRUE(text.startsWith("Mar 4, 2025")) << text.toStdString();
    EXPECT_TRUE(text.contains("12:00")) << text.toStdString();
}

TEST_F(HistorySheetTest, RendersLightAndDark) {
    load(ws);
    model->setMe(TeamsModel::Me{"me", "me@example.com"});
    script({entry(3, "me", "added bob@example.com as a member"), entry(2, "ann", "renamed the team to Northwind"),
            entry(1, "ann", "made the team")});
    openLoaded();
    renderBoth([&] { return std::make_unique<HistorySheet>(*this, ws, [] {}); }, "history-three");
    std::vector<TeamHistoryEntry> many;
    for (int seq = 10000; seq >= 1; --seq) many.push_back(entry(seq, seq % 3 ? "ann" : "me", "changed a key"));
    script(many);
    openLoaded();
    renderBoth(
        [&] {
            auto sheet = std::make_unique<HistorySheet>(*this, ws, [] {});
            // Once the renderer has laid the sheet out, halfway down.
            HistoryList* list = sheet->list();
            QTimer::singleShot(
                20, list, [list] { list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() / 2); });
            return sheet;
        },
        "history-scrolled");
    script({});
    openLoaded();
    renderBoth([&] { return std::make_unique<HistorySheet>(*this, ws, [] {}); }, "history-empty");
}

}  // namespace
}  // namespace tarnu::test
